#include "OxlenToken.h"

#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KovoDbSQliteInfo.h"
#include "KovoServerInfo.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtSql/QSqlRecord>

OxlenToken::OxlenToken(const QSqlRecord& row)
    : _id(row.value(0).toLongLong()),
      _tokenId(row.value(1).toByteArray()),
      _allowedHosts(row.value(2).toByteArray()),
      _ttl(row.value(3).toLongLong()),
      _baseURL(row.value(4).toByteArray()),
      _title(row.value(5).toByteArray())
{
}

QList<QByteArray> OxlenToken::getAllowedHostsAsList() const
{
    return _allowedHosts.split(',');
}

OxlenToken::List_t OxlenToken::loadValidTokens(KDebug::StreamId log)
{
    return loadValidTokens(log, QDateTime::currentSecsSinceEpoch());
}

OxlenToken::List_t OxlenToken::loadValidTokens(KDebug::StreamId log, qint64 now)
{
    KLOG(log, KDebug::KDBG1) << "Loading valid tokens from the database";
    const QString statement = QStringLiteral("SELECT * FROM reqbar_tokens where ttl > %1").arg(now);
    List_t tokens;
    const KovoServerInfo info{QString(), QString()};
    const KovoDbSQliteInfo& files = KovoDbSQliteInfo::get(info.getRoot());
    // The file the standalone layout made; opening a missing one would
    // leave an empty file there.
    const QString path = info.getDbDir() + QStringLiteral("/reqbar.db");
    QSqlDatabase db;
    try {
        if (!QFile::exists(path))
            throw KException(QStringLiteral("Unable to connect to sqlite database: %1. No such file").arg(path));
        db = files.connection(path, QStringLiteral("reqbar_azure"));
        {
            KSafeSqlQuery pragma(db, true);
            pragma.QSqlQuery::exec(QStringLiteral("pragma synchronous = off"));
            pragma.QSqlQuery::exec(QStringLiteral("pragma temp_store = memory"));
        }
        KSafeSqlQuery query(db, true);
        if (!query.prepare(statement))
            throw KException(QStringLiteral("Cannot prepare: %1").arg(statement));
        query.execWithRetries(log, 10);
        while (query.next())
            tokens.push_back(KSmartPtr<OxlenToken>(new OxlenToken(query.record())));
    } catch (const KException& e) {
        KLOG(log, KDebug::KERROR) << "Error while loading OxlenTokens from the database:" << e.what();
    }
    if (db.isValid())
        files.close(db);
    return tokens;
}
