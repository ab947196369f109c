#ifndef KSTOREDITEM_H
#define KSTOREDITEM_H

#include <QtCore/QByteArray>

#include <ctime>

/// One stored record of the shared-memory store: expiry (signed 64-bit),
/// data length (unsigned 32-bit) and the data, in host order, no padding.
class KStoredItem
{
public:
    /// Expiry now, no data.
    KStoredItem();
    KStoredItem(const char* data, size_t length, time_t ttl);
    ~KStoredItem();

    /// The record in a buffer the item owns.
    void serialize(char*& out, quint32& length);
    /// Reads a record in place (no copy); false when `record` is too short
    /// for its own length field, which leaves the item empty.
    bool unserialize(const QByteArray& record);
    bool unserialize(const char* record, int size);
    /// Sets the expiry, in the mapping too when the item was read from one.
    void updateTTLInMemory(time_t ttl);

    time_t getTTL() const { return _ttl; }
    const char* getBuffer() const { return _data; }
    quint32 getBufferLen() const { return _dataLen; }

    static constexpr int HeaderSize = 12;

private:
    KStoredItem(const KStoredItem&) = delete;
    KStoredItem& operator=(const KStoredItem&) = delete;

    time_t _ttl;
    const char* _data;
    quint32 _dataLen;
    char* _serializedData;
    char* _rawData;
};

#endif // KSTOREDITEM_H
