#include "PageCacheStoredItem.h"

#include <QtCore/QDataStream>

#include <cstdlib>
#include <limits>

const quint32 PAGECACHE_FILE_FORMAT_VERSION = 2019;

namespace
{
void prepare(QDataStream& stream)
{
    // Version 16 (Qt 5.4 and 5.5): the encoding of the stored files.
    stream.setVersion(QDataStream::Qt_5_5);
    stream.setByteOrder(QDataStream::BigEndian);
}
} // namespace

PageCacheStoredItem::PageCacheStoredItem() : _formatVersion(0), _statusCode(0) {}

void PageCacheStoredItem::toByteArray(QByteArray* data)
{
    QDataStream stream(data, QIODevice::ReadWrite);
    prepare(stream);
    stream << _formatVersion;
    if (_creationTime.isNull())
        _creationTime = QDateTime::currentDateTime();
    stream << _creationTime;
    stream << _url << _statusCode << quint32(_responseHeaders.size());
    for (const QByteArray& header : _responseHeaders)
        stream << header;
    stream << _body;
}

void PageCacheStoredItem::fromByteArray(const QByteArray& data)
{
    QDataStream stream(data);
    prepare(stream);
    stream >> _formatVersion >> _creationTime >> _url >> _statusCode;
    _responseHeaders.clear();
    quint32 count = 0;
    stream >> count;
    for (quint32 i = 0; i < count; ++i) {
        QByteArray header;
        stream >> header;
        _responseHeaders.push_back(header);
        if (stream.atEnd())
            break;
    }
    stream >> _body;
}

PageCacheStoredItem PageCacheStoredItem::fromData(char* str, size_t strlen)
{
    PageCacheStoredItem item;
    if (str && strlen > 0 && strlen <= size_t(std::numeric_limits<int>::max()))
        item.fromByteArray(QByteArray::fromRawData(str, int(strlen)));
    std::free(str);
    return item;
}
