#include "KovoDB.h"

#include "KDb.h"
#include "KDbGuard.h"
#include "KDbInitData.h"
#include "KDbMysqlWait.h"
#include "KDbStoreVfs.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KService.h"
#include "KovoServerInfo.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QUrl>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace
{
// A user that holds a lock on its store keeps a reader of it waiting this
// long at most.
const int kStoreBusyTimeoutMs = 3000;

bool g_logSet = false;
KDebug::StreamId g_log;

KDebug::StreamId refusalLog()
{
    return g_logSet ? g_log : KService::serviceLog();
}

/// Logs why another user's store was not read, once for as long as the
/// same reason holds: the reader tries again at every check.
void noteStoreRead(const QString& file, const QString& refusal)
{
    static QMutex mutex;
    static QHash<QString, QString> told;
    const QMutexLocker lock(&mutex);
    if (refusal.isEmpty()) {
        told.remove(file);
        return;
    }
    if (told.value(file) == refusal)
        return;
    told.insert(file, refusal);
    KLOG(refusalLog(), KDebug::KWARNING)
        << QStringLiteral("The database %1 of another user's store is not read, and counts as unreadable until "
                          "that changes: %2")
               .arg(file, refusal);
}
} // namespace

void KovoDB::setLogStream(KDebug::StreamId log)
{
    g_log = log;
    g_logSet = true;
}

void KovoDB::noteAnotherUsersStoreRead(const QString& file, const QString& reason)
{
    noteStoreRead(file, reason);
}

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

QString KovoDB::sqliteFile(DB_NAME dbName, const KovoServerInfo& info)
{
    const bool isSqlite = info.getDbType().contains(QLatin1String("SQLITE"), Qt::CaseInsensitive);
    // The purge rules stay in a local file even when the rest lives in the cluster.
    if (!isSqlite && dbName != PAGECACHE_PURGE_RULES)
        return QString();
    return KovoServerInfo::sqliteDbFile(info.getDbDir(), getSqliteDbFileName(dbName));
}

QSqlDatabase KovoDB::get(DB_NAME dbName, const QString& connectionName, const KovoServerInfo& info)
{
    const bool isSqlite = info.getDbType().contains(QLatin1String("SQLITE"), Qt::CaseInsensitive);
    const QString file = sqliteFile(dbName, info);
    const bool overSqlite = !file.isEmpty();
    const QString connectOptions = info.getDbConnectOptions();
    QSqlDatabase db;
    bool readOnly = false;
    if (overSqlite) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        QString options =
            connectOptions.isEmpty() ? QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(60000) : connectOptions;
        readOnly = KovoServerInfo::isAnotherUsersStore(file);
        if (readOnly) {
            // That user may put anything at any name of the database: it is
            // only read, under SQLite's locking with the writer, through a
            // VFS that opens nothing there but that user's plain files and
            // makes none (KDbStoreVfs).
            KDbStoreVfs::takeRefusal();
            db.setDatabaseName(QStringLiteral("file:%1?mode=ro&vfs=%2")
                                   .arg(QString::fromLatin1(QUrl::toPercentEncoding(file, "/")),
                                        QLatin1String(KDbStoreVfs::name())));
            // The last busy time-out given is the one in effect.
            const QString own = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1;QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI")
                                    .arg(kStoreBusyTimeoutMs);
            options = connectOptions.isEmpty() ? own : connectOptions + QLatin1Char(';') + own;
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
    if (readOnly) {
        openAnotherUsersStore(db, file);
        return db;
    }
    if (!KDbGuard::open(db)) {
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
    if (isSqlite && !info.getDbSqliteJournalMode().isEmpty()) {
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

void KovoDB::openAnotherUsersStore(QSqlDatabase& db, const QString& file)
{
    // The log and shared memory are opened at the first read, not at the
    // open: what they are is known once one has been read.
    QString failure;
    if (!KDbStoreVfs::isInstalled()) {
        const QString refusal = QStringLiteral("this program has no reader of another user's store");
        noteStoreRead(file, refusal);
        throw KException(QStringLiteral("Unable to connect to sqlite database at %1. %2").arg(file, refusal));
    }
    if (!KDbGuard::open(db)) {
        failure = QStringLiteral("Unable to connect to sqlite database at %1. %2").arg(file, db.lastError().text());
    } else {
        QSqlQuery probe(db);
        if (!probe.exec(QStringLiteral("PRAGMA schema_version"))) {
            const QSqlError error = probe.lastError();
            failure = error.nativeErrorCode() == QLatin1String("26")
                          ? QStringLiteral("The database file %1 is not an SQLite database (file is not a database)")
                                .arg(file)
                          : QStringLiteral("Unable to connect to sqlite database at %1. %2").arg(file, error.text());
        }
    }
    const QString refusal = KDbStoreVfs::takeRefusal();
    noteStoreRead(file, failure.isEmpty() ? QString() : refusal);
    if (failure.isEmpty())
        return;
    db.close();
    throw KException(failure);
}
