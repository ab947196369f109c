#include "KDbGuard.h"

#include "KDbUntrustedFile.h"
#include "KService.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QSet>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// How often a running statement asks whether the daemon was asked to stop.
const qint64 kStopLookEveryMs = 50;
// The function whose destructor frees a guarded connection's state when the
// connection closes; no statement may call it from the schema.
const char kStateFunction[] = "kovo_guarded_connection";

std::atomic<bool> g_installed{false};
std::atomic<int> g_deadlineMs{0};
std::atomic<gid_t> g_webGroup{0};
std::atomic<bool> g_logSet{false};
KDebug::StreamId g_log;

qint64 nowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

KDebug::StreamId guardLog()
{
    return g_logSet ? g_log : KService::serviceLog();
}

/// One guarded connection, used by the thread that runs its statements.
struct Guarded
{
    sqlite3* db = nullptr;
    QString file;
    QString why;
    qint64 startMs = 0;
    qint64 nextStopLookMs = 0;
    /// Whether the lock waits are held to the deadline yet, since when the
    /// statement under way (or the preparation before it) waits for locks
    /// (-1: it has not waited), and whether its wait gave up, after which
    /// SQLite asks no handler again until one is set anew.
    bool waitsBounded = false;
    qint64 waitingSinceMs = -1;
    bool gaveUp = false;
};

/// Says once per file and reason that a statement was ended there.
void tellEnded(const Guarded& guarded, bool atStop, qint64 ranMs)
{
    static QMutex mutex;
    static QSet<QString> told;
    {
        const QMutexLocker lock(&mutex);
        const QString key = guarded.file + (atStop ? QLatin1String("\nstop") : QLatin1String("\ndeadline"));
        if (told.contains(key))
            return;
        told.insert(key);
    }
    const QString what =
        atStop ? QStringLiteral("was still running %1 ms after the daemon was asked to stop")
                     .arg(KService::msSinceStopSignal())
               : QStringLiteral("ran for %1 ms, past the deadline of %2 ms of a statement on such a file")
                     .arg(QString::number(ranMs), QString::number(g_deadlineMs.load()));
    KLOG(guardLog(), KDebug::KWARNING)
        << QStringLiteral("A statement on the database %1, which %2, %3, and was ended: it fails as an interrupted "
                          "statement (said once for this file and reason)")
               .arg(guarded.file, guarded.why, what);
}

int onProgress(void* data)
{
    auto* guarded = static_cast<Guarded*>(data);
    const qint64 now = nowMs();
    const qint64 ran = now - guarded->startMs;
    if (ran >= g_deadlineMs.load(std::memory_order_relaxed)) {
        tellEnded(*guarded, false, ran);
        return 1;
    }
    if (now < guarded->nextStopLookMs)
        return 0;
    guarded->nextStopLookMs = now + kStopLookEveryMs;
    if (KService::msSinceStopSignal() < KDbGuard::StopGraceMs)
        return 0;
    tellEnded(*guarded, true, ran);
    return 1;
}

/// A lock that another connection holds (that user's own, for as long as it
/// likes) is waited for as SQLite's busy time-out waits, but for no longer
/// than the deadline of a statement and not past the stop's grace: then the
/// statement fails as a locked database does. The wait is timed on its own,
/// since a statement's preparation may wait for the schema's lock before
/// the statement starts.
int onBusy(void* data, int count)
{
    static const int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    const int pauses = int(sizeof kPausesMs / sizeof kPausesMs[0]);
    auto* guarded = static_cast<Guarded*>(data);
    const qint64 now = nowMs();
    if (guarded->waitingSinceMs < 0)
        guarded->waitingSinceMs = now;
    const qint64 left = g_deadlineMs.load(std::memory_order_relaxed) - (now - guarded->waitingSinceMs);
    if (left <= 0 || KService::msSinceStopSignal() >= KDbGuard::StopGraceMs) {
        guarded->gaveUp = true;
        return 0;
    }
    sqlite3_sleep(int(qMin<qint64>(left, kPausesMs[count < pauses ? count : pauses - 1])));
    return 1;
}

/// The guarded connections by their handles, so that the code that opened
/// one can hold its lock waits to the deadline as soon as the driver has set
/// its own busy time-out (opened).
QMutex g_connectionsMutex;
QHash<sqlite3*, Guarded*> g_connections;

/// Holds the connection's lock waits to the deadline instead of the busy
/// time-out the driver set once the connection was open.
void boundWaits(Guarded* guarded)
{
    if (guarded->waitsBounded && !guarded->gaveUp)
        return;
    sqlite3_busy_handler(guarded->db, &onBusy, guarded);
    guarded->waitsBounded = true;
    guarded->gaveUp = false;
}

int onTrace(unsigned type, void* data, void* statement, void* text)
{
    // A statement starts with its own text; a trigger's program, or a
    // statement run inside another, comes as a comment of the running one.
    if (type == SQLITE_TRACE_STMT && text == sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) {
        auto* guarded = static_cast<Guarded*>(data);
        guarded->startMs = nowMs();
        guarded->nextStopLookMs = 0;
        guarded->waitingSinceMs = -1;
        // The driver sets its busy time-out once the connection is open,
        // after the guard looked at it: at the latest the first statement
        // puts the waits under the deadline instead (opened does at once).
        boundWaits(guarded);
    }
    return 0;
}

void nothing(sqlite3_context* context, int, sqlite3_value**)
{
    sqlite3_result_null(context);
}

void forget(void* data)
{
    auto* guarded = static_cast<Guarded*>(data);
    {
        const QMutexLocker lock(&g_connectionsMutex);
        g_connections.remove(guarded->db);
    }
    delete guarded;
}

/// Called by SQLite as each connection of the process opens, its main
/// database open.
int onOpen(sqlite3* db, char** error, const sqlite3_api_routines*)
{
    const char* name = sqlite3_db_filename(db, "main");
    const QString file = name ? QFile::decodeName(name) : QString();
    const QString why = KDbGuard::untrustedReason(file);
    if (why.isEmpty())
        return SQLITE_OK;
    auto* guarded = new Guarded;
    guarded->db = db;
    guarded->file = file;
    guarded->why = why;
    guarded->startMs = nowMs();
    if (sqlite3_create_function_v2(db, kStateFunction, 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, guarded, &nothing, nullptr,
                                   nullptr, &forget) != SQLITE_OK) {
        // SQLite calls the destructor of a function it failed to add. An
        // untrusted file is not opened unguarded.
        *error = sqlite3_mprintf("the statements on %s cannot be held to a deadline", name);
        return SQLITE_ERROR;
    }
    KDbUntrustedFile::defend(db);
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &onTrace, guarded);
    sqlite3_progress_handler(db, KDbUntrustedFile::StepsBetweenLooks, &onProgress, guarded);
    const QMutexLocker lock(&g_connectionsMutex);
    g_connections.insert(db, guarded);
    return SQLITE_OK;
}

sqlite3* handleOf(const QSqlDatabase& db)
{
    const QSqlDriver* driver = db.driver();
    if (!driver || !db.isOpen())
        return nullptr;
    const QVariant handle = driver->handle();
    if (qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.data());
}

QString modeText(mode_t mode)
{
    return QStringLiteral("0%1").arg(uint(mode & 07777), 3, 8, QLatin1Char('0'));
}
} // namespace

void KDbGuard::install(int deadlineMs)
{
    // Tests wait seconds, not a minute, for a statement to be ended; only a
    // shorter deadline is taken from there, read as decimal milliseconds (a
    // leading 0 or 0x is no octal or hexadecimal number).
    bool given = false;
    const int shorter = qgetenv("KOVO_DB_GUARD_DEADLINE_MS").toInt(&given, 10);
    if (given && shorter > 0 && shorter < deadlineMs)
        deadlineMs = shorter;
    g_deadlineMs = deadlineMs > 0 ? deadlineMs : 1;
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&onOpen));
        g_installed = true;
    });
}

bool KDbGuard::isInstalled()
{
    return g_installed;
}

int KDbGuard::deadlineMs()
{
    return g_deadlineMs;
}

void KDbGuard::setWebServerGroup(gid_t gid)
{
    g_webGroup = gid;
}

void KDbGuard::setLogStream(KDebug::StreamId log)
{
    g_log = log;
    g_logSet = true;
}

QString KDbGuard::untrustedReason(uid_t owner, gid_t group, mode_t mode, uid_t self, gid_t selfGroup, gid_t webGroup)
{
    if (!S_ISREG(mode))
        return QStringLiteral("is no plain file");
    if (owner != self && owner != 0)
        return QStringLiteral("is user %1's").arg(owner);
    if ((mode & S_IWOTH) != 0)
        return QStringLiteral("every user may write (mode %1)").arg(modeText(mode));
    if ((mode & S_IWGRP) != 0 && webGroup != 0 && group == webGroup && selfGroup != webGroup)
        return QStringLiteral("the web server's group %1 may write (mode %2)").arg(QString::number(group), modeText(mode));
    return QString();
}

QString KDbGuard::untrustedReason(const QString& path)
{
    // A database in memory or a temporary one has no name.
    if (path.isEmpty())
        return QString();
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("cannot be looked at (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return untrustedReason(info.st_uid, info.st_gid, info.st_mode, ::getuid(), ::getgid(), g_webGroup.load());
}

bool KDbGuard::guards(const QSqlDatabase& db)
{
    sqlite3* connection = handleOf(db);
    const QMutexLocker lock(&g_connectionsMutex);
    return connection && g_connections.contains(connection);
}

bool KDbGuard::open(QSqlDatabase& db)
{
    if (!db.open())
        return false;
    // A process that never installed the guard (a PHP worker) holds no
    // connection to it: no look at the handle, no lock.
    if (!g_installed)
        return true;
    sqlite3* connection = handleOf(db);
    if (!connection)
        return true;
    const QMutexLocker lock(&g_connectionsMutex);
    if (Guarded* guarded = g_connections.value(connection))
        boundWaits(guarded);
    return true;
}
