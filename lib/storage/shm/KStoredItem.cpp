#include "KStoredItem.h"

#include <cstdlib>
#include <cstring>

KStoredItem::KStoredItem()
    : _ttl(std::time(nullptr)), _data(nullptr), _dataLen(0), _serializedData(nullptr), _rawData(nullptr)
{
}

KStoredItem::KStoredItem(const char* data, size_t length, time_t ttl)
    : _ttl(ttl), _data(data), _dataLen(quint32(length)), _serializedData(nullptr), _rawData(nullptr)
{
}

KStoredItem::~KStoredItem()
{
    std::free(_serializedData);
    _rawData = nullptr;
}

void KStoredItem::serialize(char*& out, quint32& length)
{
    length = _dataLen + HeaderSize;
    std::free(_serializedData);
    _serializedData = static_cast<char*>(std::malloc(length));
    const qint64 expiry = qint64(_ttl);
    std::memcpy(_serializedData, &expiry, 8);
    std::memcpy(_serializedData + 8, &_dataLen, 4);
    if (_dataLen)
        std::memcpy(_serializedData + HeaderSize, _data, _dataLen);
    out = _serializedData;
}

bool KStoredItem::unserialize(const QByteArray& record)
{
    return unserialize(record.constData(), record.size());
}

bool KStoredItem::unserialize(const char* record, int size)
{
    _data = nullptr;
    _dataLen = 0;
    _rawData = nullptr;
    if (!record || size < HeaderSize)
        return false;
    qint64 expiry = 0;
    quint32 length = 0;
    std::memcpy(&expiry, record, 8);
    std::memcpy(&length, record + 8, 4);
    // The mapping is shared with every process: a length beyond the record
    // is damage, not data.
    if (length > quint32(size - HeaderSize))
        return false;
    _ttl = time_t(expiry);
    _dataLen = length;
    _data = record + HeaderSize;
    _rawData = const_cast<char*>(record);
    return true;
}

void KStoredItem::updateTTLInMemory(time_t ttl)
{
    _ttl = ttl;
    if (_rawData) {
        const qint64 expiry = qint64(ttl);
        std::memcpy(_rawData, &expiry, 8);
    }
}
