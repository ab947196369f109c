// The job store's connection, schema work and caches.
#include "JqDb.h"

#include "JqDbInitData.h"
#include "JqDbOperation.h"
#include "JqQueriesXml.h"
#include "JqStoreConfig.h"
#include "JqStoreHelpers.h"
#include "JqWalSync.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KFileUtils.h"
#include "KSafeSqlQuery.h"
#include "KService.h"
#include "KovoServerInfo.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QThread>
#include <QtCore/QWaitCondition>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

KDbConnectionPtr JqDb::globalDbConn;
KDb* JqDb::_db = nullptr;
bool JqDb::lastInitSucced = false;
bool JqDb::needCheckSchema = true;
JqStoreConfig* JqDb::lastConfig = nullptr;
QMap<qint64, JqQueueInfo> JqDb::_queueCacheById;
QHash<QString, JqQueueInfo> JqDb::_queueCacheByName;
QDateTime JqDb::_queueCacheLastUpdated = QDateTime::currentDateTime();
QHash<QString, int> JqDb::_applicationCache;

namespace
{
/// The text of the last failure to open the store, cleared by an opening.
QString lastConnectFailure;

void closeAtExit()
{
    JqDb::close();
}

/// Job rows carry a job's variables and HTTP headers, which may hold
/// credentials: the store is made for the owner and its group only before
/// SQLite would make it with the process's umask (SQLite gives its
/// write-ahead log, index and journal the store's mode). Files left readable
/// by everyone by an older installation lose the others' access.
void prepareSqliteFiles(const QByteArray& path)
{
    const QString file = QFile::decodeName(path);
    if (!KFileUtils::createFileIfMissing(file, 0660, unsigned(-1)))
        kDebugWarning(JqStoreLog::stream) << "Cannot create the database file" << path << ":" << std::strerror(errno);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        KFileUtils::withdrawOthersAccess(file + QLatin1String(suffix));
}

std::atomic<bool> stopping{false};
QMutex backOffMutex;
QWaitCondition backOffWake;

/// The pause after a failed opening: up to `ms`, ended by a stop. The main
/// thread also ends it for a signal waiting to be acted on, which its loop
/// acts on once the failed opening has returned.
void backOff(int ms)
{
    if (stopping)
        return;
    const QCoreApplication* application = QCoreApplication::instance();
    if (KService::signalFd() >= 0 && application && QThread::currentThread() == application->thread()) {
        pollfd entry{KService::signalFd(), POLLIN, 0};
        ::poll(&entry, 1, ms);
        return;
    }
    QMutexLocker locker(&backOffMutex);
    QDeadlineTimer deadline(ms);
    while (!stopping && !deadline.hasExpired())
        backOffWake.wait(&backOffMutex, deadline);
}
} // namespace

QMutex* JqDb::dbMutex()
{
    static QMutex mutex(QMutex::Recursive);
    return &mutex;
}

QMutex* JqDb::queueCacheMutex()
{
    static QMutex mutex(QMutex::Recursive);
    return &mutex;
}

void JqDb::ensureOpen()
{
    JqStoreConfig* config = JqStoreConfig::instance();
    if (config)
        init(config);
}

bool JqDb::init(JqStoreConfig* config)
{
    JQMutexLocker lock(dbMutex(), JqStoreLog::stream, kJqDbMutexTimeout);
    if (!lock.isLocked())
        return false;
    if (globalDbConn) {
        kDebug3(JqStoreLog::stream) << "JqDb already initialized";
        lastInitSucced = true;
        return true;
    }
    // The way down does not wait out another time-out for a store that could
    // not be opened, nor try one whose server it gave up: what it would store
    // waits for the next start.
    if (stopping && (!lastConnectFailure.isEmpty() || KDbMysqlWait::givenUp()))
        return false;
    KSafeSqlQuery::initDebugMode(config->installDir());
    const QByteArray sqliteFile = QFile::encodeName(KovoServerInfo::sqliteDbFile(
        QFile::decodeName(config->dataDir()) + QStringLiteral("/db"), QStringLiteral("jobqueue.db")));
    const QString mysqlXml = jqCreateMysqlQueriesXml(QString::fromUtf8(jqSqliteQueriesXml),
                                                     QString::fromUtf8(jqMysqlQueriesXmlDiff));
    JqDbInitData data;
    if (config->dbType().toLower() != QLatin1String("sqlite")) {
        data.dbType = QStringLiteral("QMYSQL");
        data.hostName = config->dbHostName();
        data.port = config->dbPort();
        data.userName = config->dbUser();
        data.password = config->dbPassword();
        data.databaseName = config->dbName();
        data.journalMode = config->sqliteJournalMode();
        data.queriesXml = mysqlXml;
        data.settingsOrigin = config->dbSettingsOrigin();
    } else {
        data.dbType = QStringLiteral("QSQLITE");
        data.sqliteFile = sqliteFile;
        data.journalMode = config->sqliteJournalMode();
        data.queriesXml = QString::fromUtf8(jqSqliteQueriesXml);
        const QString scriptPath = config->installDir() + QStringLiteral("/share/jobqueue_sqlite_create_database.sql");
        QFile script(scriptPath);
        if (!script.open(QIODevice::ReadOnly)) {
            lastInitSucced = false;
            throw KException(QStringLiteral("Cannot open sqlite schema file at %1. %2").arg(scriptPath, script.errorString()));
        }
        data.schemaScript = QString::fromUtf8(script.readAll());
        data.cacheSize = config->dbCacheSize();
        prepareSqliteFiles(sqliteFile);
    }
    kDebug2(JqStoreLog::stream) << "Reconnecting to DB";
    kDebug2(JqStoreLog::stream) << (needCheckSchema ? "Will check schema" : "Will not check schema");

    delete _db;
    _db = new KDb(&data);
    try {
        globalDbConn = _db->getTemporaryConnection();
        // The shared handle is made at program load, so at exit it would go
        // after Qt's SQL layer: a process that ends with the store open (by
        // exit() from a shutdown, or with no close) closes it from a handler
        // registered now that the SQL layer exists, which runs first.
        static const bool closedAtExit = std::atexit(closeAtExit) == 0;
        Q_UNUSED(closedAtExit);
        if (!globalDbConn->isSQlite())
            QSqlQuery(globalDbConn->getDatabase()).exec(QStringLiteral("SET SESSION sql_mode = ''"));
    } catch (KException& e) {
        globalDbConn = KDbConnectionPtr();
        delete _db;
        _db = nullptr;
        // Every later operation tries again: the same failure is an error
        // once, until the database could be opened or fails otherwise.
        const QString failure = QString::fromLatin1(e.what());
        if (failure != lastConnectFailure) {
            kDebugError(JqStoreLog::stream) << "Cannot connect to DB:" << failure;
            KService::sayDatabaseUnreachable(JqStoreLog::stream, failure);
        } else {
            kDebug1(JqStoreLog::stream) << "Cannot connect to DB:" << failure;
        }
        lastConnectFailure = failure;
        backOff(5000);
        lastInitSucced = false;
        return false;
    }

    lastConnectFailure.clear();
    KService::databaseReached();

    JqDBHandler* handler = JqDBHandler::instance();
    if (!handler->init(globalDbConn, config->nodeId(), data, needCheckSchema)) {
        kDebugError(JqStoreLog::stream)
            << QStringLiteral("Error initializing database at %1. %2").arg(QString::fromLatin1(sqliteFile), handler->lastError());
        lastInitSucced = false;
        return false;
    }
    reloadConfig(config);
    handler->refreshTimeOffsetFromDb(globalDbConn);

    if (needCheckSchema) {
        needCheckSchema = false;
        const QString version = handler->getSchemaVersion(globalDbConn);
        if (globalDbConn->isSQlite() && version == QLatin1String("1.0.0")) {
            QSqlDatabase db = globalDbConn->getDatabase();
            QSqlQuery(db).exec(QStringLiteral("ALTER TABLE job ADD timeout INTEGER"));
            QSqlQuery(db).exec(QStringLiteral("ALTER TABLE schedule ADD timeout INTEGER"));
            QSqlQuery(db).exec(QStringLiteral("ALTER TABLE queue ADD status INTEGER"));
            const int queueId = getQueueId(globalDbConn, jqQueueNameNormalized(config->defaultQueueName()));
            // An unknown default queue would move these rows to queue -1.
            if (queueId > 0) {
                QSqlQuery(db).exec(QStringLiteral("UPDATE job SET queue_id = %1 WHERE queue_id = 0").arg(queueId));
                QSqlQuery(db).exec(QStringLiteral("UPDATE schedule SET queue_id = %1 WHERE queue_id = 0").arg(queueId));
            }
        }
        updateAppCache(globalDbConn);
    }
    if (!lastInitSucced)
        recoverJobs(config->nodeId());
    lastInitSucced = true;
    return true;
}

void JqDb::stopWaiting()
{
    QMutexLocker locker(&backOffMutex);
    stopping = true;
    backOffWake.wakeAll();
}

void JqDb::close()
{
    JQMutexLocker lock(dbMutex(), JqStoreLog::stream, kJqDbMutexTimeout);
    if (!lock.isLocked())
        return;
    // A sync handed to the log's thread ends before the log can close.
    JqWalSync::drain();
    if (globalDbConn) {
        kDebug2(JqStoreLog::stream) << "Disconnecting from DB";
        // The last connection copies the log into the file and deletes it:
        // at the full level, so that the copy is on disk before the log goes.
        if (JqWalSync::isInstalled(globalDbConn->getDatabase()) && !globalDbConn->isInTransaction())
            QSqlQuery(globalDbConn->getDatabase()).exec(QStringLiteral("pragma synchronous = full"));
        globalDbConn = KDbConnectionPtr();
    } else {
        kDebug2(JqStoreLog::stream) << "JqDb already disconnected";
    }
    delete _db;
    _db = nullptr;
}

void JqDb::reloadConfig(JqStoreConfig* config)
{
    if (config != lastConfig)
        needCheckSchema = true;
    lastConfig = config;
}

QDateTime JqDb::getTime()
{
    return JqDBHandler::instance()->getCurrentDbTime();
}

KDbConnectionPtr JqDb::getDbConnection()
{
    return globalDbConn;
}

void JqDb::updateQueueCache(bool force)
{
    jqRead([force](JqDBHandler&, KDbConnectionPtr conn) { doUpdateQueueCache(conn, force); });
}

void JqDb::doUpdateQueueCache(KDbConnectionPtr conn, bool force)
{
    // A fresh cache is kept without reading the queues at all.
    if (!force) {
        JQMutexLocker lock(queueCacheMutex(), JqStoreLog::stream, kJqDbMutexTimeout);
        if (!lock.isLocked())
            return;
        if (_queueCacheLastUpdated.secsTo(QDateTime::currentDateTime()) <= 1) {
            kDebug3(JqStoreLog::stream) << "JqDb::doUpdateQueueCache: last updated less than a second ago";
            return;
        }
    }
    try {
        const QMap<qint64, JqQueueInfo> queues = JqDBHandler::instance()->getQueues(conn);
        JQMutexLocker lock(queueCacheMutex(), JqStoreLog::stream, kJqDbMutexTimeout);
        if (!lock.isLocked())
            return;
        _queueCacheLastUpdated = QDateTime::currentDateTime();
        _queueCacheById.clear();
        _queueCacheByName.clear();
        for (const JqQueueInfo& queue : queues) {
            kDebug2(JqStoreLog::stream) << QStringLiteral("Updating queue hash: queue \"%1\" with id %2")
                                               .arg(queue.name, QString::number(queue.id));
            _queueCacheByName.insert(queue.name, queue);
            _queueCacheById.insert(queue.id, queue);
        }
    } catch (KException& e) {
        kDebugError(JqStoreLog::stream) << "Cannot update queues cache:" << e.what();
        close();
        throw;
    }
}

int JqDb::getQueueId(KDbConnectionPtr conn, const QString& name)
{
    JQMutexLocker lock(queueCacheMutex(), JqStoreLog::stream, kJqDbMutexTimeout);
    if (!lock.isLocked())
        return -1;
    auto it = _queueCacheByName.constFind(name);
    if (it != _queueCacheByName.constEnd() && it->id != -1)
        return int(it->id);
    try {
        doUpdateQueueCache(conn, true);
    } catch (KException&) {
        return -1;
    }
    it = _queueCacheByName.constFind(name);
    if (it == _queueCacheByName.constEnd())
        return -1;
    kDebug1(JqStoreLog::stream) << "Detected a change in the queues list";
    return int(it->id);
}

QMap<qint64, JqQueueInfo> JqDb::getQueues()
{
    JQMutexLocker lock(queueCacheMutex(), JqStoreLog::stream, kJqDbMutexTimeout);
    if (!lock.isLocked())
        return {};
    return _queueCacheById;
}

QMap<qint64, JqQueueInfo> JqDb::getActiveQueues()
{
    JQMutexLocker lock(queueCacheMutex(), JqStoreLog::stream, kJqDbMutexTimeout);
    QMap<qint64, JqQueueInfo> active;
    if (!lock.isLocked())
        return active;
    for (auto it = _queueCacheById.cbegin(); it != _queueCacheById.cend(); ++it)
        if (it->status == 1)
            active.insert(it.key(), *it);
    return active;
}

void JqDb::updateAppCache(KDbConnectionPtr conn)
{
    const QHash<qint64, QByteArray> apps = JqDBHandler::instance()->getApplications(conn);
    for (auto it = apps.cbegin(); it != apps.cend(); ++it) {
        const int nul = it->indexOf('\0');
        const QString name = QString::fromLatin1(it->constData(), nul < 0 ? it->size() : nul);
        kDebug1(JqStoreLog::stream) << QStringLiteral("Updating application hash: application \"%1\" with id %2")
                                           .arg(name, QString::number(it.key()));
        _applicationCache.insert(name, int(it.key()));
    }
}

QHash<QString, int> JqDb::applicationCache()
{
    return _applicationCache;
}
