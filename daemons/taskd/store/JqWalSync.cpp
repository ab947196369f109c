#include "JqWalSync.h"

#include "JqStoreLog.h"
#include "KException.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlQuery>

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace
{
/// SQLite's own threshold for copying the log into the file.
const int kCheckpointPages = 1000;

/// The one connection whose log is taken over (the store has one), the size
/// of its log after the last commit, and the size at which to copy it next.
std::atomic<sqlite3*> s_handle{nullptr};
std::atomic<int> s_logPages{0};
std::atomic<int> s_nextCopy{kCheckpointPages};

sqlite3* handleOf(const QSqlDatabase& db)
{
    const QSqlDriver* driver = db.driver();
    if (!driver)
        return nullptr;
    const QVariant handle = driver->handle();
    if (!handle.isValid() || std::strcmp(handle.typeName(), "sqlite3*") != 0)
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
    sqlite3* handle = handleOf(db);
    sqlite3_file* log = nullptr;
    int rc = sqlite3_file_control(handle, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
    // The log is open for as long as the connection writes ahead.
    if (rc == SQLITE_OK && (!log || !log->pMethods))
        rc = SQLITE_IOERR_FSYNC;
    if (rc == SQLITE_OK)
        rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK)
        throw JqSyncFailed(QStringLiteral("Cannot sync the job database: %1").arg(QString::fromUtf8(sqlite3_errstr(rc))));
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
