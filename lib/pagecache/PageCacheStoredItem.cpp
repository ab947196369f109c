#include "PageCacheStoredItem.h"

#include <QtCore/QDataStream>
#include <QtCore/QIODevice>
#include <QtCore/QTimeZone>
#include <QtCore/QtEndian>

#include <cstdlib>
#include <cstring>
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

// The stored bytes read in place as the data stream of version 16 reads
// them (big-endian numbers, byte arrays as a length and their bytes), without
// the stream's device and copies: a hit reads one page at every request.
// A read beyond the end fails the cursor and every read after it.
class StoredBytes
{
public:
    StoredBytes(const char* data, int size) : _data(data), _size(size) {}

    bool ok() const { return _ok; }
    int pos() const { return _pos; }
    const char* at() const { return _data + _pos; }
    bool skip(int count)
    {
        if (!_ok || count < 0 || _size - _pos < count)
            return _ok = false;
        _pos += count;
        return true;
    }
    quint32 number()
    {
        const char* bytes = at();
        return skip(4) ? qFromBigEndian<quint32>(bytes) : 0;
    }
    // A byte array's bytes, in place: null for a null array (all ones as
    // its length), false when its bytes go beyond the end.
    bool bytes(const char** start, int* length)
    {
        const quint32 declared = number();
        *start = nullptr;
        *length = 0;
        if (!_ok || declared == 0xFFFFFFFFu)
            return _ok;
        if (quint64(declared) > quint64(_size - _pos))
            return _ok = false;
        *start = at();
        *length = int(declared);
        return skip(int(declared));
    }
    QByteArray byteArray()
    {
        const char* start;
        int length;
        return bytes(&start, &length) && start ? QByteArray(start, length) : QByteArray();
    }

private:
    const char* _data;
    int _size;
    int _pos = 0;
    bool _ok = true;
};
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
    stream << getUrl() << _statusCode << quint32(_responseHeaders.size());
    for (const QByteArray& header : _responseHeaders)
        stream << header;
    stream << getBody();
}

bool PageCacheStoredItem::readFields(const char* data, int size, PageCacheStoredItem* into, const char** body,
                                     int* bodySize)
{
    // A time spec Qt does not know, or a zone whose id it does not know, is
    // read without complaint but makes the time crash Qt when it is written
    // again: such a copy is refused here.
    // The spec follows the version, the 64-bit day and the 32-bit time of day.
    const int specAt = 4 + 8 + 4;
    const quint8 spec = size > specAt ? quint8(data[specAt]) : 0;
    if (spec > quint8(Qt::TimeZone))
        return false;
    StoredBytes in(data, size);
    into->_formatVersion = in.number();
    // The creation time's bytes are kept to be read when asked for: its day
    // (64-bit), its time of day (32-bit), its spec, and for an offset from
    // UTC that offset (32-bit). A time of a named zone is read at once.
    if (spec == quint8(Qt::TimeZone)) {
        QDataStream stream(QByteArray::fromRawData(in.at(), size - in.pos()));
        prepare(stream);
        stream >> into->_creationTime;
        if (stream.status() != QDataStream::Ok || !into->_creationTime.timeZone().isValid()
            || !in.skip(int(stream.device()->pos())))
            return false;
    } else {
        const int timeBytes = spec == quint8(Qt::OffsetFromUTC) ? 17 : 13;
        const char* time = in.at();
        if (!in.skip(timeBytes))
            return false;
        std::memcpy(into->_creationTimeData, time, size_t(timeBytes));
        into->_creationTimeBytes = timeBytes;
    }
    // The URL stays in the bytes: fromData reads it when asked for.
    if (!in.bytes(&into->_storedUrl, &into->_storedUrlSize))
        return false;
    into->_urlPending = true;
    into->_statusCode = in.number();
    // The count is never trusted: lines are taken only while there are bytes to read them from.
    const quint32 count = in.number();
    for (quint32 i = 0; i < count && in.ok(); ++i)
        into->_responseHeaders.push_back(in.byteArray());
    // A copy whose fields do not account for its bytes exactly (cut short
    // on disk, a block of it zeroed, or not a stored page at all) is no page:
    // it stays a default item, which callers take as no entry, and the page
    // is built again.
    return in.bytes(body, bodySize) && in.pos() == size;
}

void PageCacheStoredItem::fromByteArray(const QByteArray& data)
{
    PageCacheStoredItem read;
    const char* body = nullptr;
    int bodySize = 0;
    if (!readFields(data.constData(), data.size(), &read, &body, &bodySize)) {
        *this = PageCacheStoredItem();
        return;
    }
    if (body)
        read._body = QByteArray(body, bodySize);
    read.readUrl();
    *this = std::move(read);
}

PageCacheStoredItem PageCacheStoredItem::fromData(char* str, size_t strlen)
{
    std::shared_ptr<const char> owner(str, [](const char* bytes) { std::free(const_cast<char*>(bytes)); });
    PageCacheStoredItem item;
    if (!str || strlen == 0 || strlen > size_t(std::numeric_limits<int>::max()))
        return item;
    const char* body = nullptr;
    int bodySize = 0;
    if (!readFields(str, int(strlen), &item, &body, &bodySize))
        return PageCacheStoredItem();
    // The body stays in the stored bytes until it is asked for.
    if (body && bodySize > 0) {
        item._stored = std::move(owner);
        item._storedBody = body;
        item._storedBodySize = bodySize;
    } else {
        item.readUrl();
        if (body)
            item._body = QByteArray(body, 0);
    }
    return item;
}

const QByteArray& PageCacheStoredItem::getBody() const
{
    if (_storedBody) {
        _body = QByteArray(_storedBody, _storedBodySize);
        releaseStored();
    }
    return _body;
}

QByteArray PageCacheStoredItem::getUrl() const
{
    readUrl();
    return _url;
}

void PageCacheStoredItem::readUrl() const
{
    if (!_urlPending)
        return;
    _url = _storedUrl ? QByteArray(_storedUrl, _storedUrlSize) : QByteArray();
    _urlPending = false;
    _storedUrl = nullptr;
    _storedUrlSize = 0;
}

void PageCacheStoredItem::releaseStored() const
{
    readUrl();
    _storedBody = nullptr;
    _storedBodySize = 0;
    _stored.reset();
}

void PageCacheStoredItem::getCreationWallTime(QDate* date, QTime* time, Qt::TimeSpec* spec) const
{
    if (_creationTimeBytes == 0) {
        *date = _creationTime.date();
        *time = _creationTime.time();
        *spec = _creationTime.timeSpec();
        return;
    }
    // The stored day (64-bit), time of day (32-bit, all ones for none) and spec.
    const uchar* bytes = reinterpret_cast<const uchar*>(_creationTimeData);
    const quint32 msecs = qFromBigEndian<quint32>(bytes + 8);
    *date = QDate::fromJulianDay(qFromBigEndian<qint64>(bytes));
    *time = msecs < quint32(86400000) ? QTime::fromMSecsSinceStartOfDay(int(msecs)) : QTime();
    if (date->isValid() && !time->isValid())
        *time = QTime(0, 0);
    *spec = Qt::TimeSpec(qint8(bytes[12]));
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
