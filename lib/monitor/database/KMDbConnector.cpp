#include "KMDbConnector.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KMDatabase.h"
#include "KMDbInitData.h"
#include "KMDbTexts.h"
#include "KSafeSqlQuery.h"
#include "KService.h"
#include "MonitorLog.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtSql/QSqlQuery>

#include <atomic>

#include <unistd.h>

const char* const KMDbConnector::SUPPORTED_SCHEMA_VERSION = "9.2.0";

namespace
{
QAtomicInt s_retryDelay(60);
std::atomic<bool> s_stopWaiting(false);
std::atomic<void (*)()> s_waitTick(nullptr);
// A wrong cluster schema version is reported once per period of failure.
bool s_versionFailureOnRecord = false;
// Why the last opening failed, for whoever reports the failed start.
QMutex s_failureLock;
QString s_lastFailure;

void recordFailure(const QString& text)
{
    QMutexLocker locker(&s_failureLock);
    s_lastFailure = text;
}

// Only a database server can be away for a while: an SQLite file that cannot
// be opened stays so (its directory, its mode or the file itself is wrong),
// and waiting for it would hide the fault behind endless retries.
bool isUnreachable(const KException& e, const KMDbInitData* description)
{
    return !description->isSqlite() && QString::fromLatin1(e.what()).contains(QLatin1String("Unable to connect"));
}

// A foreground start that waits for the server says why on the terminal
// too, once: not again at each retry.
void sayUnreachable(const KException& e)
{
    KService::sayDatabaseUnreachable(MON_LOG, QString::fromLatin1(e.what()));
}

// Indexes that the issues module's reads need and that cluster databases laid
// out before them lack; the SQLite script creates its own with IF NOT EXISTS.
struct ClusterIndex {
    const char* table;
    const char* name;
    const char* columns;
};
const ClusterIndex ClusterIndexes[] = {
    {"events", "EVENTS_AGG_KEY_IDX", "agg_key"},
    {"issues", "ISSUES_AGG_KEY_IDX", "agg_key"},
};
} // namespace

int KMDbConnector::retryDelay()
{
    return s_retryDelay.loadAcquire();
}

void KMDbConnector::setRetryDelay(int seconds)
{
    s_retryDelay.storeRelease(seconds < 0 ? 0 : seconds);
}

QString KMDbConnector::lastFailure()
{
    QMutexLocker locker(&s_failureLock);
    return s_lastFailure;
}

void KMDbConnector::stopWaiting()
{
    s_stopWaiting = true;
}

void KMDbConnector::setWaitTick(void (*tick)())
{
    s_waitTick = tick;
}

void KMDbConnector::waitBeforeRetry()
{
    // Slices of 200 ms, so that a stop is noticed at once and not after a
    // minute of sleep: an operator stopping the daemon while the server is
    // down must not wait for it (nothing was accepted yet at start-up).
    const int slices = retryDelay() * 5;
    for (int i = 0;; ++i) {
        if (void (*tick)() = s_waitTick.load())
            tick();
        if (s_stopWaiting)
            throw KException("Stopped while waiting for the database server");
        if (i >= slices)
            return;
        ::usleep(200000);
    }
}

bool KMDbConnector::connectToDb(KMDbInitData* dbInitData, KMDbInitData* deploymentDbInitData,
                                KMDbInitData* tracingDbInitData, bool waitForServer)
{
    KDb::KDbLog = MON_LOG;
    recordFailure(QString());
    kDebug1(MON_LOG) << "Connecting to DB:" << dbInitData->toString();
    KMDatabase* registry = KMDatabase::instance();
    registry->init(KMDatabase::KM_DB_DEPLOYMENT, deploymentDbInitData);
    registry->init(KMDatabase::KM_DB_EVENTS, dbInitData);

    for (;;) {
        try {
            // A missing SQLite file gives no connection and is no failure.
            registry->getDb(KMDatabase::KM_DB_DEPLOYMENT)->getReadOnlyConnection();
        } catch (KException& e) {
            if (isUnreachable(e, deploymentDbInitData)) {
                kDebugWarning(MON_LOG) << "Failed to initialize DB (Deployment) Connection with the following "
                                          "connection info:"
                                       << deploymentDbInitData->toString() << "." << e.what();
                sayUnreachable(e);
                if (!waitForServer)
                    return false;
                waitBeforeRetry();
                continue;
            }
            kDebugError(MON_LOG) << "Failed to initialize DB (Deployment) Connection with the following "
                                    "connection info:"
                                 << deploymentDbInitData->toString() << "." << e.what();
        }
        try {
            registry->init(KMDatabase::KM_DB_EVENTS, dbInitData);
            registry->getDb(KMDatabase::KM_DB_EVENTS)->getConnection();
            KService::databaseReached();
            break;
        } catch (KException& e) {
            if (isUnreachable(e, dbInitData)) {
                kDebugWarning(MON_LOG) << "Failed to initialize DB Connection with the following connection info:"
                                       << dbInitData->toString() << "." << e.what();
                sayUnreachable(e);
                if (!waitForServer)
                    return false;
                waitBeforeRetry();
                continue;
            }
            kDebugError(MON_LOG) << "Failed to initialize DB Connection with the following connection info:"
                                 << dbInitData->toString() << "." << e.what();
            recordFailure(QString::fromLatin1(e.what()));
            return false;
        }
    }

    if (dbInitData->isSqlite())
        createSchema();
    else
        createMissingIndexes();
    if (tracingDbInitData->isSqlite()) {
        const QString dir = QFileInfo(dbInitData->getDbName()).absolutePath();
        tracingDbInitData->_name = QDir(dir).absoluteFilePath(QStringLiteral("calltrace.db"));
    }
    kDebug1(MON_LOG) << "Connecting to Tracing DB:" << tracingDbInitData->toString();
    try {
        registry->init(KMDatabase::KM_DB_TRACING, tracingDbInitData);
        registry->getDb(KMDatabase::KM_DB_TRACING)->getConnection();
    } catch (KException& e) {
        kDebugError(MON_LOG) << "Failed to initialize Tracing DB Connection with the following connection info:"
                             << tracingDbInitData->toString();
        recordFailure(QString::fromLatin1(e.what()));
        return false;
    }
    if (dbInitData->isSqlite())
        createTracingDbSchema();
    return true;
}

bool KMDbConnector::runSchema(int dbType, const char* schema)
{
    try {
        // A connection of its own, closed afterwards: the fast pragmas of
        // schema creation must never reach the pool's batch writers.
        KDbConnectionPtr conn = KMDatabase::instance()->getDb(dbType)->getTemporaryConnection();
        const QStringList statements = QString::fromUtf8(schema).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        QSqlQuery query(conn->getDatabase());
        query.exec(QStringLiteral("pragma synchronous = off"));
        query.exec(QStringLiteral("pragma temp_store = memory"));
        for (const QString& statement : statements) {
            // Existing indexes fail on every start after the first: expected.
            if (!statement.trimmed().isEmpty())
                query.exec(statement);
        }
        return true;
    } catch (KException& e) {
        kDebugError(MON_LOG) << e.what();
        return false;
    }
}

bool KMDbConnector::createSchema()
{
    return runSchema(KMDatabase::KM_DB_EVENTS, KMDbTexts::SqlString);
}

bool KMDbConnector::createTracingDbSchema()
{
    return runSchema(KMDatabase::KM_DB_TRACING, KMDbTexts::SqlStringTracing);
}

void KMDbConnector::createMissingIndexes()
{
    // Only a schema this code knows: another version's tables may differ.
    if (schemaVersion() != QLatin1String(SUPPORTED_SCHEMA_VERSION))
        return;
    try {
        KDbConnectionPtr conn = KMDatabase::instance()->getDb(KMDatabase::KM_DB_EVENTS)->getTemporaryConnection();
        for (const ClusterIndex& index : ClusterIndexes) {
            KSafeSqlQuery probe(conn->getDatabase(), true);
            probe.prepare(QStringLiteral("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = "
                                         "DATABASE() AND table_name = ? AND index_name = ?"));
            probe.addBindValue(QString::fromLatin1(index.table));
            probe.addBindValue(QString::fromLatin1(index.name));
            probe.execWithRetries(MON_LOG, 10);
            if (probe.next() && probe.value(0).toInt() > 0)
                continue;
            kDebugNotice(MON_LOG) << "Creating index" << index.name << "on" << index.table;
            KSafeSqlQuery create(conn->getDatabase(), true);
            create.execWithRetries(QStringLiteral("CREATE INDEX %1 ON %2 (%3)")
                                       .arg(QLatin1String(index.name), QLatin1String(index.table),
                                            QLatin1String(index.columns)),
                                   MON_LOG, 10);
        }
    } catch (KException& e) {
        // Reads stay correct without the index, only slower.
        kDebugError(MON_LOG) << "Unable to create the indexes of the monitor database:" << e.what();
    }
}

QString KMDbConnector::schemaVersion()
{
    try {
        KDb* db = KMDatabase::instance()->getDb(KMDatabase::KM_DB_EVENTS);
        if (!db)
            return QString();
        KDbConnectionPtr conn = db->getConnection();
        kDebug3(MON_LOG) << "== > Using connection: " << conn->getDatabase().connectionName();
        KSafeSqlQuery query(conn->getDatabase(), true);
        query.execWithRetries(
            conn->isSQlite() ? QStringLiteral("SELECT version FROM version WHERE key = 'SCHEMA_VERSION'")
                             : QStringLiteral("SELECT property_value FROM schema_properties WHERE property = "
                                              "'MONITOR_SCHEMA_VERSION'"),
            MON_LOG, 10);
        if (query.next())
            return query.value(0).toString();
    } catch (KException&) {
    }
    return QString();
}

bool KMDbConnector::verifyDbVersion()
{
    const QString version = schemaVersion();
    kDebug1(MON_LOG) << "KMEventProcessorDatabase::verifyDbVersion - Database schema version is" << version;
    if (version != QLatin1String(SUPPORTED_SCHEMA_VERSION)) {
        if (!s_versionFailureOnRecord) {
            kDebugError(MON_LOG) << "Unsupported database schema version. Expected:" << SUPPORTED_SCHEMA_VERSION
                                 << "Found:" << version;
            s_versionFailureOnRecord = true;
        }
        return false;
    }
    if (s_versionFailureOnRecord) {
        kDebugNotice(MON_LOG) << "Database schema version was adjusted to" << version
                              << " - will resume normal operation";
        s_versionFailureOnRecord = false;
    }
    return true;
}
