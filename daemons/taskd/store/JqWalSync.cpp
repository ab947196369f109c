#include "JqWalSync.h"

#include "JqStoreLog.h"
#include "KException.h"

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlQuery>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
/// SQLite's own threshold for copying the log into the file.
const int kCheckpointPages = 1000;

/// The one connection whose log is taken over (the store has one), the size
/// of its log after the last commit, and the size at which to copy it next.
std::atomic<sqlite3*> s_handle{nullptr};
std::atomic<int> s_logPages{0};
std::atomic<int> s_nextCopy{kCheckpointPages};

/// The first sync after an opening also syncs the log's folder (SQLite does
/// that once per file): it stays on the committing thread.
std::atomic<bool> s_syncedSinceOpening{false};

thread_local JqWalSync::Deferral* t_deferral = nullptr;

/// The connection's log file; null when it has none open.
sqlite3_file* logOf(sqlite3* handle)
{
    sqlite3_file* log = nullptr;
    const int rc = sqlite3_file_control(handle, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
    return rc == SQLITE_OK && log && log->pMethods ? log : nullptr;
}

/// Syncs the log; a missing one cannot be synced.
int syncLog(sqlite3_file* log)
{
    return log ? log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) : SQLITE_IOERR_FSYNC;
}

QString syncFailure(int rc)
{
    return QStringLiteral("Cannot sync the job database: %1").arg(QString::fromUtf8(sqlite3_errstr(rc)));
}

/// The thread that syncs the log for deferred commits, one sync for all the
/// commits handed over while the one before ran.
class LogSyncer
{
public:
    quint64 opening()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _opening;
    }

    void add(sqlite3_file* log, quint64 opening, std::function<void(const QString&)> done)
    {
        {
            std::unique_lock<std::mutex> lock(_mutex);
            if (opening == _opening) {
                if (!_thread.joinable())
                    _thread = std::thread([this] { run(); });
                _log = log;
                _waiting.push_back(std::move(done));
                lock.unlock();
                _wake.notify_all();
                return;
            }
        }
        done(QStringLiteral("Cannot sync the job database: the database was closed before its log was synced"));
    }

    /// No sync left in flight or waiting; with `closing` later ones refused.
    void drain(bool closing)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (closing)
            ++_opening;
        _idle.wait(lock, [this] { return _waiting.empty() && !_syncing; });
        if (closing)
            _log = nullptr;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return !_waiting.empty(); });
            std::vector<std::function<void(const QString&)>> batch;
            batch.swap(_waiting);
            sqlite3_file* log = _log;
            _syncing = true;
            lock.unlock();
            // Every commit of the batch was made before it was handed over,
            // so before this sync starts. The log stays open until drain()
            // has seen this sync end.
            const int rc = syncLog(log);
            const QString error = rc == SQLITE_OK ? QString() : syncFailure(rc);
            for (const auto& done : batch)
                done(error);
            lock.lock();
            _syncing = false;
            _idle.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::vector<std::function<void(const QString&)>> _waiting;
    sqlite3_file* _log = nullptr;
    quint64 _opening = 0;
    bool _syncing = false;
    std::thread _thread;
};

LogSyncer& syncer()
{
    // Never destroyed: the store closes from a handler at exit, which may
    // run after the program's statics are gone; the thread ends with the
    // process (nothing is in flight once the store is closed).
    static LogSyncer* const instance = new LogSyncer;
    return *instance;
}

/// The type id of the SQLite driver's handle, once one was seen.
std::atomic<int> s_handleType{QMetaType::UnknownType};

/// The connection's SQLite handle; null for another driver. The type is told
/// by its id once known, not by its name: the store closes from a handler at
/// exit, and Qt's registry of type names, first built when the driver hands
/// out its handle (after that handler was registered), is gone by then.
sqlite3* handleOf(const QSqlDatabase& db)
{
    const QSqlDriver* driver = db.driver();
    if (!driver)
        return nullptr;
    const QVariant handle = driver->handle();
    if (!handle.isValid())
        return nullptr;
    if (s_handleType == QMetaType::UnknownType) {
        if (qstrcmp(handle.typeName(), "sqlite3*") != 0)
            return nullptr;
        s_handleType = handle.userType();
    }
    if (handle.userType() != s_handleType)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

/// Called by SQLite after each commit in place of its own checkpoint.
int noteLogSize(void*, sqlite3*, const char*, int pages)
{
    // A log started again after a whole copy.
    if (pages < s_logPages)
        s_nextCopy = kCheckpointPages;
    s_logPages = pages;
    return SQLITE_OK;
}
} // namespace

void JqWalSync::install(const QSqlDatabase& db)
{
    sqlite3* handle = handleOf(db);
    QSqlQuery mode(db);
    const bool wal = handle && mode.exec(QStringLiteral("PRAGMA journal_mode")) && mode.next() &&
                     mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
    mode.finish();
    if (!wal) {
        if (s_handle == handle)
            s_handle = nullptr;
        return;
    }
    sqlite3_wal_hook(handle, &noteLogSize, nullptr);
    s_syncedSinceOpening = false;
    s_logPages = 0;
    s_nextCopy = kCheckpointPages;
    s_handle = handle;
}

bool JqWalSync::isInstalled(const QSqlDatabase& db)
{
    sqlite3* handle = s_handle;
    return handle && handleOf(db) == handle;
}

void JqWalSync::syncCommitted(const QSqlDatabase& db)
{
    // The log is open for as long as the connection writes ahead.
    const int rc = syncLog(logOf(handleOf(db)));
    if (rc != SQLITE_OK)
        throw JqSyncFailed(syncFailure(rc));
    s_syncedSinceOpening = true;
}

JqWalSync::Deferral::Deferral() : _outer(t_deferral)
{
    t_deferral = this;
}

JqWalSync::Deferral::~Deferral()
{
    t_deferral = _outer;
}

bool JqWalSync::deferSync(const QSqlDatabase& db)
{
    Deferral* deferral = t_deferral;
    if (!deferral || !s_syncedSinceOpening || !isInstalled(db))
        return false;
    sqlite3_file* log = logOf(handleOf(db));
    if (!log)
        return false;
    deferral->_log = log;
    deferral->_opening = syncer().opening();
    return true;
}

void JqWalSync::syncLater(const Deferral& deferral, std::function<void(const QString& error)> done)
{
    if (!deferral.owed()) {
        done(QString());
        return;
    }
    syncer().add(deferral._log, deferral._opening, std::move(done));
}

void JqWalSync::waitForSyncs()
{
    syncer().drain(false);
}

void JqWalSync::drain()
{
    syncer().drain(true);
}

void JqWalSync::checkpointIfDue(const QSqlDatabase& db)
{
    if (s_logPages < s_nextCopy || !isInstalled(db))
        return;
    sqlite3* handle = s_handle;
    if (!sqlite3_get_autocommit(handle))
        return;
    // The connection's level governs the copy's syncs: full for the copy
    // only, as SQLite takes a level only outside a transaction.
    QSqlQuery(db).exec(QStringLiteral("pragma synchronous = full"));
    int logPages = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied);
    QSqlQuery(db).exec(QStringLiteral("pragma synchronous = off"));
    // A reader holding part of the log (the GUI, a status query) leaves it to
    // a copy a thousand pages later: each copy syncs twice.
    s_nextCopy = rc == SQLITE_OK && copied >= logPages ? kCheckpointPages : s_logPages + kCheckpointPages;
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
        kDebugError(JqStoreLog::stream) << "Cannot copy the job database's log:" << sqlite3_errstr(rc);
}
