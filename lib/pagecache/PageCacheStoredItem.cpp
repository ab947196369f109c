#include "PageCacheStoredItem.h"

#include <QtCore/QDataStream>
#include <QtCore/QIODevice>
#include <QtCore/QtEndian>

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
    getCreationTime();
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
    *this = PageCacheStoredItem();
    // A time spec Qt does not know is read without complaint but makes the
    // time crash Qt when it is written again: such a copy is refused here.
    // The spec follows the version, the 64-bit day and the 32-bit time of day.
    const int specAt = 4 + 8 + 4;
    if (data.size() > specAt && quint8(data.at(specAt)) > quint8(Qt::TimeZone))
        return;
    QDataStream stream(data);
    prepare(stream);
    PageCacheStoredItem read;
    stream >> read._formatVersion;
    // The creation time's bytes are kept to be read when asked for: its day
    // (64-bit), its time of day (32-bit), its spec, and for an offset from
    // UTC that offset (32-bit). A time of a named zone is read at once.
    const quint8 spec = data.size() > specAt ? quint8(data.at(specAt)) : 0;
    if (spec == quint8(Qt::TimeZone)) {
        stream >> read._creationTime;
    } else {
        const int timeBytes = spec == quint8(Qt::OffsetFromUTC) ? 17 : 13;
        if (stream.status() != QDataStream::Ok || stream.readRawData(read._creationTimeData, timeBytes) != timeBytes)
            return;
        read._creationTimeBytes = timeBytes;
    }
    stream >> read._url >> read._statusCode;
    quint32 count = 0;
    stream >> count;
    // The count is never trusted: lines are taken only while there are bytes to read them from.
    for (quint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
        QByteArray header;
        stream >> header;
        read._responseHeaders.push_back(header);
    }
    // A copy that ends before its declared lengths (cut short on disk, or
    // not a stored page at all) is no page: it stays a default item, which
    // callers take as no entry, and the page is built again.
    if (stream.status() != QDataStream::Ok)
        return;
    // The body, the bulk of the page, is taken from the bytes in one copy,
    // as the stream reads a byte array: its length (all ones: a null
    // array), then that many bytes.
    const qint64 at = stream.device()->pos();
    if (at < 0 || data.size() - at < 4)
        return;
    const quint32 length = qFromBigEndian<quint32>(data.constData() + at);
    if (length != 0xFFFFFFFFu) {
        if (quint64(length) > quint64(data.size() - at - 4))
            return;
        read._body = QByteArray(data.constData() + at + 4, int(length));
    }
    *this = read;
}

PageCacheStoredItem PageCacheStoredItem::fromData(char* str, size_t strlen)
{
    PageCacheStoredItem item;
    if (str && strlen > 0 && strlen <= size_t(std::numeric_limits<int>::max()))
        item.fromByteArray(QByteArray::fromRawData(str, int(strlen)));
    std::free(str);
    return item;
}

const QDateTime& PageCacheStoredItem::getCreationTime() const
{
    if (_creationTimeBytes > 0) {
        QDataStream stream(QByteArray::fromRawData(_creationTimeData, _creationTimeBytes));
        prepare(stream);
        stream >> _creationTime;
        _creationTimeBytes = 0;
    }
    return _creationTime;
}
