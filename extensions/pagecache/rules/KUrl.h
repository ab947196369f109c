#ifndef KURL_H
#define KURL_H

#include <QtCore/QByteArray>

/// The URL of a cache rule; its text "%1://%2/%3" is the rule key. The text
/// is made on first use and kept, so the parts are set before it is asked for.
class KUrl
{
public:
    virtual ~KUrl();

    void setSchema(const QByteArray& schema) { _schema = schema; }
    void setHost(const QByteArray& host) { _host = host; }
    void setPath(const QByteArray& path) { _path = path; }
    QByteArray getSchema() const { return _schema; }
    QByteArray getHost() const { return _host; }
    QByteArray getPath() const { return _path; }
    QByteArray toString() const;

private:
    QByteArray _schema;
    QByteArray _host;
    QByteArray _path;
    mutable QByteArray _toString;
};

#endif // KURL_H
