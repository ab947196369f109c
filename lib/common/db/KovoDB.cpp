#include "KovoDB.h"

#include "KDb.h"
#include "KDbInitData.h"
#include "KDbMysqlWait.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KovoServerInfo.h"

#include <QtCore/QUrl>
#include <QtSql/QSqlError>

QString KovoDB::getSqliteDbFileName(DB_NAME dbName)
{
    switch (dbName) {
    case DEPLOYMENT: return QStringLiteral("deployment.db");
    case MONITOR: return QStringLiteral("monitor.db");
    case JOBQUEUE: return QStringLiteral("jobqueue.db");
    case NCA: return QStringLiteral("nca.db");
    case GEO: return QStringLiteral("geo.db");
    case STATISTICS: return QStringLiteral("statistics.db");
    case GUI: return QStringLiteral("gui.db");
    case CODE_TRACING: return QStringLiteral("calltrace.db");
    case OXLEN: return QStringLiteral("reqbar.db");
    case URL_SCOPE: return QStringLiteral("urlscope.db");
    case JOBQUEUE_INSIGHTS: return QStringLiteral("statistics.db");
    case DATACACHE_STATISTICS: return QStringLiteral("datacache_statistics.db");
    case PAGECACHE_PURGE_RULES: return QStringLiteral("pagecache_purge.db");
    }
    return QString();
}

QSqlDatabase KovoDB::get(DB_NAME dbName, const QString& connectionName, const KovoServerInfo& info)
{
    const bool isSqlite = info.getDbType().contains(QLatin1String("SQLITE"), Qt::CaseInsensitive);
    // The purge rules stay in a local file even when the rest lives in the cluster.
    const bool overSqlite = isSqlite || dbName == PAGECACHE_PURGE_RULES;
    const QString connectOptions = info.getDbConnectOptions();
    QSqlDatabase db;
    bool readOnly = false;
    if (overSqlite) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        const QString file = KovoServerInfo::sqliteDbFile(info.getDbDir(), getSqliteDbFileName(dbName));
        QString options =
            connectOptions.isEmpty() ? QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(60000) : connectOptions;
        readOnly = KovoServerInfo::isAnotherUsersStore(file);
        if (readOnly) {
            // That user may put a link at any name of the database: it is
            // only read, and no journal, lock or shared-memory file is made
            // beside it, so that nothing written here goes where a link leads.
            db.setDatabaseName(QStringLiteral("file:%1?mode=ro&immutable=1")
                                   .arg(QString::fromLatin1(QUrl::toPercentEncoding(file, "/"))));
            options += QStringLiteral(";QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI");
        } else {
            db.setDatabaseName(file);
        }
        db.setConnectOptions(options);
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), connectionName);
        db.setHostName(info.getDbHostName());
        db.setPort(info.getDbPort());
        db.setUserName(info.getDbUsername());
        db.setPassword(info.getDbPassword());
        db.setDatabaseName(info.getDbName());
        db.setConnectOptions(KDb::mysqlConnectOptions(connectOptions));
        KDbMysqlWait::beforeOpening(db);
        if (KDbMysqlWait::givenUp())
            throw KException(QStringLiteral("Unable to connect to mysql database '%1' at %2: the daemon is stopping "
                                            "and its server does not answer")
                                 .arg(db.databaseName(), db.hostName()));
    }
    if (!db.open()) {
        if (!overSqlite)
            KDbMysqlWait::openingFailed();
        if (db.driverName() == QLatin1String("QSQLITE"))
            throw KException(QStringLiteral("Unable to connect to sqlite database at %1. %2")
                                 .arg(db.databaseName(), db.lastError().text()));
        throw KException(QStringLiteral("Unable to connect to mysql database '%1' at %2: %3")
                             .arg(db.databaseName(), db.hostName(), db.lastError().text()) +
                         KDb::mysqlSettingsText(db.hostName(), db.port(), db.databaseName(), db.userName(),
                                                info.getDbSettingsOrigin().isEmpty() ? KDbInitData::databaseIni()
                                                                                     : info.getDbSettingsOrigin()));
    }
    if (overSqlite) {
        const QString problem = KDb::sqliteFileProblem(db);
        if (!problem.isEmpty()) {
            db.close();
            throw KException(problem);
        }
    }
    if (isSqlite && !readOnly && !info.getDbSqliteJournalMode().isEmpty()) {
        KSafeSqlQuery query(db, true);
        query.exec(QStringLiteral("PRAGMA journal_mode=%1").arg(info.getDbSqliteJournalMode()));
    } else if (!overSqlite && dbName == JOBQUEUE) {
        KSafeSqlQuery query(db, true);
        query.exec(QStringLiteral("SET SESSION sql_mode = ''"));
    }
    return db;
}

QSqlDatabase KovoDB::get(DB_NAME dbName, const QString& connectionName, const QString& kovoInstallDir)
{
    return get(dbName, connectionName, KovoServerInfo(kovoInstallDir, QString()));
}
