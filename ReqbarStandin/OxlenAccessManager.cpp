#include "OxlenAccessManager.h"

#include "KException.h"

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
