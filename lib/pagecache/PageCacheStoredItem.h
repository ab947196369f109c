#ifndef PAGECACHESTOREDITEM_H
#define PAGECACHESTOREDITEM_H

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <list>
#include <memory>

#include <cstddef>

/// The format version of every stored page this system writes.
extern const quint32 PAGECACHE_FILE_FORMAT_VERSION;

/// One stored page: status, header lines and body, with the URL it was made
/// for and when it was stored. Serialised big-endian in data-stream version
/// 16: version, creation time, URL, status, header count, headers, body.
class PageCacheStoredItem
{
public:
    PageCacheStoredItem();

    /// Writes the serialised form into `data`; a null creation time becomes now.
    void toByteArray(QByteArray* data);
    /// Reads the fields in order. Bytes that the fields do not account for
    /// exactly (ending before their declared lengths or going on after the
    /// body), or a creation time of a time spec or zone Qt does not know,
    /// leave a default item (format version 0: no entry).
    void fromByteArray(const QByteArray& data);
    /// Reads `strlen` bytes at `str` and frees `str` (it came from malloc)
    /// once the item and its copies are gone: the body is read from the
    /// bytes when it is first asked for, and bodyData() points into them.
    static PageCacheStoredItem fromData(char* str, size_t strlen);

    QByteArray getOutput() const { return getBody(); }
    quint32 getResponseCode() const { return _statusCode; }
    const std::list<QByteArray>& getResponseHeaders() const { return _responseHeaders; }
    /// Read from the stored bytes on first use, as the creation time is: a
    /// hit does not ask for it.
    QByteArray getUrl() const;

    quint32 getFormatVersion() const { return _formatVersion; }
    void setFormatVersion(quint32 version) { _formatVersion = version; }
    /// Read from the stored bytes on first use: a local time costs the
    /// time-zone lookup of the C library, which a plain hit does not need.
    const QDateTime& getCreationTime() const;
    /// The creation time's date and time of day as written and its spec,
    /// read as getCreationTime reads them (a date without a valid time of
    /// day at midnight) but without placing a local time in the zone.
    void getCreationWallTime(QDate* date, QTime* time, Qt::TimeSpec* spec) const;
    void setCreationTime(const QDateTime& time)
    {
        _creationTime = time;
        _creationTimeBytes = 0;
    }
    void setUrl(const QByteArray& url)
    {
        _url = url;
        _urlPending = false;
    }
    quint32 getStatusCode() const { return _statusCode; }
    void setStatusCode(quint32 code) { _statusCode = code; }
    void setResponseHeaders(const std::list<QByteArray>& headers) { _responseHeaders = headers; }
    const QByteArray& getBody() const;
    /// The body's bytes without a copy of them, valid while the item lives
    /// and is not changed: a page served from the cache is written out from
    /// the bytes it was read from.
    const char* bodyData() const { return _storedBody ? _storedBody : _body.constData(); }
    int bodySize() const { return _storedBody ? _storedBodySize : _body.size(); }
    void setBody(const QByteArray& body)
    {
        releaseStored();
        _body = body;
    }

private:
    /// Reads the URL out of the stored bytes if it is still in them, then
    /// lets the bytes go.
    void releaseStored() const;
    void readUrl() const;
    /// Reads every field but the body into `into`; true with the body's
    /// place in the bytes (null for a null body) when they hold a whole item.
    static bool readFields(const char* data, int size, PageCacheStoredItem* into, const char** body, int* bodySize);

    quint32 _formatVersion;
    mutable QDateTime _creationTime;
    // The creation time as stored, while not read yet (0 bytes: read).
    mutable char _creationTimeData[17];
    mutable int _creationTimeBytes = 0;
    mutable QByteArray _url;
    // The URL's place in the stored bytes while it is not read (pending),
    // null for a null URL; only while those bytes are held.
    mutable bool _urlPending = false;
    mutable const char* _storedUrl = nullptr;
    mutable int _storedUrlSize = 0;
    quint32 _statusCode;
    std::list<QByteArray> _responseHeaders;
    mutable QByteArray _body;
    // The stored bytes the item was read from by fromData, while its body
    // has not been copied out of them (null: the body is in _body).
    mutable std::shared_ptr<const char> _stored;
    mutable const char* _storedBody = nullptr;
    mutable int _storedBodySize = 0;
};

#endif // PAGECACHESTOREDITEM_H
