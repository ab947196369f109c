#ifndef OXLENTOKEN_H
#define OXLENTOKEN_H

#include "KDebug.h"
#include "KSmartPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QtGlobal>

#include <list>

class QSqlRecord;

/// One access token of a standalone site's toolbar database (a row of
/// `reqbar_tokens`, read by column position): the hosts it admits and its
/// expiry time.
class OxlenToken
{
public:
    typedef std::list<KSmartPtr<OxlenToken>> List_t;

    OxlenToken() = default;
    explicit OxlenToken(const QSqlRecord& row);

    const qint64& getId() const { return _id; }
    const QByteArray& getTokenId() const { return _tokenId; }
    const QByteArray& getAllowedHosts() const { return _allowedHosts; }
    const qint64& getTtl() const { return _ttl; }
    const QByteArray& getBaseURL() const { return _baseURL; }
    const QByteArray& getTitle() const { return _title; }
    void setId(qint64 id) { _id = id; }
    void setTokenId(const QByteArray& tokenId) { _tokenId = tokenId; }
    void setAllowedHosts(const QByteArray& hosts) { _allowedHosts = hosts; }
    void setTtl(qint64 ttl) { _ttl = ttl; }
    void setBaseURL(const QByteArray& url) { _baseURL = url; }
    void setTitle(const QByteArray& title) { _title = title; }

    /// The allowed hosts split at every ","; nothing trimmed or dropped.
    QList<QByteArray> getAllowedHostsAsList() const;

    /// The tokens whose expiry lies after now, from the standalone layout's
    /// toolbar database. Errors are logged; the tokens read so far are returned.
    static List_t loadValidTokens(KDebug::StreamId log);
    /// The same, valid after `now` (Unix seconds).
    static List_t loadValidTokens(KDebug::StreamId log, qint64 now);

private:
    qint64 _id = 0;
    QByteArray _tokenId;
    QByteArray _allowedHosts;
    qint64 _ttl = 0;
    QByteArray _baseURL;
    QByteArray _title;
};

#endif // OXLENTOKEN_H
