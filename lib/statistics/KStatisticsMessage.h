#ifndef KSTATISTICSMESSAGE_H
#define KSTATISTICSMESSAGE_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"
#include "KMessageBase.h"

#include <cstring>

/// The message type numbers of statistics messages.
enum eStatisticsMessageType
{
    kStatsMsgTypeDataCache = 0,
    kStatsMsgTypePageCache = 1
};

/// One counted event for the statistics daemon; subclasses write the body.
class KStatisticsMessage : public KMessageBase
{
public:
    explicit KStatisticsMessage(Type_t messageType);
    ~KStatisticsMessage() override;

    /// Writes the message as one row of `table` for the time frame from the
    /// time stamp to the time stamp plus `interval`.
    virtual void store(KDbConnectionPtr connection, const QString& table, qint64 interval, KDebug::StreamId stream) = 0;

    const qint64& getTimestamp() const { return _timestamp; }
    void setTimestamp(const qint64& timestamp) { _timestamp = timestamp; }
    const qint32& getDbId() const { return _dbId; }
    void setDbId(const qint32& dbId) { _dbId = dbId; }
    const qint32& getAppId() const { return _appId; }
    void setAppId(const qint32& appId) { _appId = appId; }
    const qint32& getNodeId() const { return _nodeId; }
    void setNodeId(const qint32& nodeId) { _nodeId = nodeId; }
    const qint32& getCounterType() const { return _counterType; }
    void setCounterType(const qint32& counterType) { _counterType = counterType; }
    const qint64& getCounterValue() const { return _counterValue; }
    void setCounterValue(const qint64& counterValue) { _counterValue = counterValue; }
    const QByteArray& getKey() const { return _key; }
    void setKey(const QByteArray& key) { _key = key; }
    /// Copies `size` bytes into the key, in the key's own buffer when that
    /// is large enough (for a message filled anew for each event); a null
    /// `data` makes the key null. Inline: every cache call fills one.
    void setKey(const char* data, int size)
    {
        if (!data) {
            _key = QByteArray();
            return;
        }
        // A key of the same length keeps its buffer as it is; an empty one
        // must still not be null.
        if (_key.size() != size || (size == 0 && _key.isNull()))
            _key.resize(size);
        if (size > 0)
            copyKeyBytes(_key.data(), data, size_t(size));
    }

protected:
    // Most keys are short: two overlapping fixed-size copies, no call.
    static void copyKeyBytes(char* out, const char* data, size_t size)
    {
        if (size >= 16 && size <= 32) {
            std::memcpy(out, data, 16);
            std::memcpy(out + size - 16, data + size - 16, 16);
        } else if (size >= 8 && size < 16) {
            std::memcpy(out, data, 8);
            std::memcpy(out + size - 8, data + size - 8, 8);
        } else {
            std::memcpy(out, data, size);
        }
    }

    qint64 _timestamp;
    qint32 _dbId;
    qint32 _appId;
    qint32 _nodeId;
    qint32 _counterType;
    qint64 _counterValue;
    QByteArray _key;
};

#endif // KSTATISTICSMESSAGE_H
