#ifndef PAGECACHESTOREDITEM_H
#define PAGECACHESTOREDITEM_H

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <list>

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
    /// Reads the fields in order. Bytes that end before the fields' declared
    /// lengths, or a creation time of an unknown time spec, leave a default
    /// item (format version 0: no entry).
    void fromByteArray(const QByteArray& data);
    /// Reads `strlen` bytes at `str` and then frees `str` (it came from malloc).
    static PageCacheStoredItem fromData(char* str, size_t strlen);

    QByteArray getOutput() const { return _body; }
    quint32 getResponseCode() const { return _statusCode; }
    const std::list<QByteArray>& getResponseHeaders() const { return _responseHeaders; }
    QByteArray getUrl() const { return _url; }

    quint32 getFormatVersion() const { return _formatVersion; }
    void setFormatVersion(quint32 version) { _formatVersion = version; }
    /// Read from the stored bytes on first use: a local time costs the
    /// time-zone lookup of the C library, which a plain hit does not need.
    const QDateTime& getCreationTime() const;
    void setCreationTime(const QDateTime& time)
    {
        _creationTime = time;
        _creationTimeBytes = 0;
    }
    void setUrl(const QByteArray& url) { _url = url; }
    quint32 getStatusCode() const { return _statusCode; }
    void setStatusCode(quint32 code) { _statusCode = code; }
    void setResponseHeaders(const std::list<QByteArray>& headers) { _responseHeaders = headers; }
    const QByteArray& getBody() const { return _body; }
    void setBody(const QByteArray& body) { _body = body; }

private:
    quint32 _formatVersion;
    mutable QDateTime _creationTime;
    // The creation time as stored, while not read yet (0 bytes: read).
    mutable char _creationTimeData[17];
    mutable int _creationTimeBytes = 0;
    QByteArray _url;
    quint32 _statusCode;
    std::list<QByteArray> _responseHeaders;
    QByteArray _body;
};

#endif // PAGECACHESTOREDITEM_H
