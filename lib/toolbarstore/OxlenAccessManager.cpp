#include "OxlenAccessManager.h"

#include "KException.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

QList<OxlenAccessToken> OxlenAccessManager::load(QSqlDatabase db, KDebug::StreamId log)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("select id, name, token, run_actions, inject, allowed_hosts, base_url, ttl "
                                   "from reqbar_access_tokens order by id"))) {
        KLOG(log, KDebug::KERROR) << "Cannot read the toolbar access tokens:" << query.lastError().text();
        throw KException(QStringLiteral("Cannot read the toolbar access tokens: %1").arg(query.lastError().text()));
    }
    QList<OxlenAccessToken> tokens;
    while (query.next()) {
        OxlenAccessToken token;
        token._id = query.value(0).toLongLong();
        token._name = query.value(1).toString();
        token._token = query.value(2).toString();
        token._runActions = query.value(3).toInt() != 0;
        token._inject = query.value(4).toInt() != 0;
        token._allowedHosts = query.value(5).toString();
        token._baseUrl = query.value(6).toString();
        token._ttl = query.value(7).toLongLong();
        tokens.append(token);
    }
    return tokens;
}

bool OxlenAccessManager::_canRunActions = false;
bool OxlenAccessManager::_isAllowed = false;
bool OxlenAccessManager::_canInject = false;
QList<OxlenAccessToken> OxlenAccessManager::_tokens;
QString OxlenAccessManager::_path;
qint64 OxlenAccessManager::_loadedAt = 0;

void OxlenAccessManager::reloadIfNeeded(const QString& path, KDebug::StreamId log, int intervalSeconds)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (path == _path && _loadedAt != 0 && now - _loadedAt < qMax(0, intervalSeconds))
        return;
    _path = path;
    _loadedAt = now;
    _tokens.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        KLOG(log, KDebug::KDBG2) << "No selective access file" << path;
        return;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (!doc.isArray()) {
        KLOG(log, KDebug::KWARNING) << "Cannot read the selective access file" << path << error.errorString();
        return;
    }
    for (const QJsonValue& value : doc.array()) {
        const QJsonObject o = value.toObject();
        OxlenAccessToken token;
        token._name = o.value(QLatin1String("name")).toString();
        token._token = o.value(QLatin1String("token")).toString();
        token._runActions = o.value(QLatin1String("run_actions")).toVariant().toInt() != 0;
        token._inject = o.value(QLatin1String("inject")).toVariant().toInt() != 0;
        QStringList hosts;
        for (const QJsonValue& host : o.value(QLatin1String("allowed_hosts")).toArray())
            hosts << host.toString();
        token._allowedHosts = hosts.join(QLatin1Char(','));
        token._baseUrl = o.value(QLatin1String("base_url")).toString();
        token._ttl = qint64(o.value(QLatin1String("ttl")).toDouble());
        if (!token._token.isEmpty())
            _tokens.append(token);
    }
}

void OxlenAccessManager::reset()
{
    _isAllowed = false;
    _canInject = false;
    _canRunActions = false;
}

void OxlenAccessManager::requestInit(const KovoServerInfo&, const QByteArray& remoteAddr, const QByteArray& url,
                                     const QByteArray& token, KDebug::StreamId log)
{
    reset();
    if (token.isEmpty())
        return;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const OxlenAccessToken& t : _tokens) {
        if (t._token.toUtf8() != token)
            continue;
        if (t._ttl > 0 && t._ttl < now) {
            KLOG(log, KDebug::KDBG2) << "Selective access token expired:" << t._name;
            continue;
        }
        const QStringList hosts = t._allowedHosts.split(QLatin1Char(','), Qt::SkipEmptyParts);
        bool hostAllowed = hosts.isEmpty();
        for (const QString& host : hosts)
            hostAllowed = hostAllowed || host.trimmed().toUtf8() == remoteAddr;
        if (!hostAllowed || (!t._baseUrl.isEmpty() && !url.startsWith(t._baseUrl.toUtf8())))
            continue;
        _isAllowed = true;
        _canInject = t._inject;
        _canRunActions = t._runActions;
        return;
    }
}
