#include "KStoredItem.h"

#include <cstdlib>
#include <cstring>

KStoredItem::KStoredItem()
    : _ttl(std::time(nullptr)), _data(nullptr), _dataLen(0), _serializedData(nullptr), _rawData(nullptr)
{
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

void KStoredItem::updateTTLInMemory(time_t ttl)
{
    _ttl = ttl;
    if (_rawData) {
        const qint64 expiry = qint64(ttl);
        std::memcpy(_rawData, &expiry, 8);
    }
}
