#ifndef KSTOREDITEM_H
#define KSTOREDITEM_H

#include <QtCore/QByteArray>

#include <cstdlib>
#include <cstring>
#include <ctime>

/// One stored record of the shared-memory store: expiry (signed 64-bit),
/// data length (unsigned 32-bit) and the data, in host order, no padding.
class KStoredItem
{
public:
    /// Expiry now, no data.
    KStoredItem();
    KStoredItem(const char* data, size_t length, time_t ttl)
        : _ttl(ttl), _data(data), _dataLen(quint32(length)), _serializedData(nullptr), _rawData(nullptr)
    {
    }
    ~KStoredItem()
    {
        if (_serializedData)
            std::free(_serializedData);
    }

    /// The record in a buffer the item owns.
    void serialize(char*& out, quint32& length);
    /// Reads a record in place (no copy); false when `record` is too short
    /// for its own length field, which leaves the item empty.
    bool unserialize(const QByteArray& record);
    bool unserialize(const char* record, int size)
    {
        // Inline: every cache read passes here.
        _data = nullptr;
        _dataLen = 0;
        _rawData = nullptr;
        if (!record || size < HeaderSize)
            return false;
        qint64 expiry = 0;
        quint32 length = 0;
        std::memcpy(&expiry, record, 8);
        std::memcpy(&length, record + 8, 4);
        // The mapping is shared with every process: a length beyond the
        // record is damage, not data.
        if (length > quint32(size - HeaderSize))
            return false;
        _ttl = time_t(expiry);
        _dataLen = length;
        _data = record + HeaderSize;
        _rawData = const_cast<char*>(record);
        return true;
    }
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
