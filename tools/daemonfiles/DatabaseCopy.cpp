/*
 * Copies an SQLite database in a forked child, so that a hang or crash while reading it stays out
 * of the calling process. The child copies through SQLite's backup and exits with 0 on success, or
 * writes one reason to a pipe and exits with 1. The parent waits for the child to end, kills it
 * when it overstays, and only then turns exit status, signal and pipe text into the outcome. A
 * failed copy leaves the target file in place.
 */
#include "DatabaseCopy.h"

#include "SafeFolder.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace DaemonFiles
{
namespace
{
using Clock = std::chrono::steady_clock;

/// Why SQLite's result `code` (extended) kept a whole copy from being made.
QByteArray reasonOf(int code, const char* message)
{
    // The low byte of an extended code is its primary code: SQLITE_BUSY_RECOVERY, 261, gives 5,
    // SQLITE_BUSY.
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "another process holds a lock on it";
    case SQLITE_READONLY:
        return "a hot journal lies beside it, which a reader cannot roll back";
    case SQLITE_NOTADB:
        return "it is not a database";
    case SQLITE_CORRUPT:
        return "it is damaged";
    case SQLITE_CANTOPEN:
        return "it cannot be opened";
    default:
        return QByteArray(message && *message ? message : sqlite3_errstr(code));
    }
}

/// The child's part: the copy, its reason on `report` when there is none.
int copyInChild(const QByteArray& source, const QByteArray& target, int seconds, int report)
{
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(unsigned(seconds));
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // Must precede the first open, which initialises the library: sqlite3_config is refused after
    // that.
    sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, sqlite3_int64(0), sqlite3_int64(0));
    sqlite3* from = nullptr;
    sqlite3* into = nullptr;
    int code = sqlite3_open_v2(source.constData(), &from, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Reads `code` and both handles as they stand when called. The message belongs to the
    // connection, so it is taken before the closes; closing a null handle does nothing.
    const auto fail = [&](sqlite3* db) {
        const QByteArray why = reasonOf(code, db ? sqlite3_errmsg(db) : nullptr);
        if (::write(report, why.constData(), size_t(why.size())) < 0) {
            // Nothing to say it with: the exit code says it failed.
        }
        sqlite3_close(from);
        sqlite3_close(into);
        return 1;
    };
    if (code != SQLITE_OK)
        return fail(from);
    sqlite3_extended_result_codes(from, 1);
    sqlite3_db_config(from, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(from, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_busy_timeout(from, CopyLockWaitMs);
    // Without SQLITE_OPEN_CREATE the target must already exist.
    code = sqlite3_open_v2(target.constData(), &into, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (code != SQLITE_OK)
        return fail(into);
    sqlite3_db_config(into, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // The new file is synced by the parent; no journal beside it.
    code = sqlite3_exec(into, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return fail(into);
    sqlite3_backup* backup = sqlite3_backup_init(into, "main", from, "main");
    if (!backup) {
        // A failed init leaves its error in the destination's handle, whichever side caused it.
        code = sqlite3_extended_errcode(into);
        return fail(into);
    }
    for (;;) {
        code = sqlite3_backup_step(backup, -1);
        const bool waiting = (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
        // A step may wait out the whole lock timeout, so another starts only while 2.5 seconds
        // remain: with 10 seconds, none after 7.5. The child can then still report the lock before
        // its alarm ends it.
        if (!waiting || Clock::now() + std::chrono::milliseconds(CopyLockWaitMs + 500) > deadline)
            break;
        sqlite3_sleep(50);
    }
    // Kept because finish returns SQLITE_OK after a step that was merely busy, which would pass
    // for a whole copy.
    const int stepped = code;
    code = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) {
        code = stepped;
        return fail(from);
    }
    if (code != SQLITE_OK)
        return fail(into);
    code = sqlite3_close(into);
    // Cleared so that fail does not close it a second time.
    into = nullptr;
    if (code != SQLITE_OK)
        return fail(nullptr);
    sqlite3_close(from);
    return 0;
}
} // namespace

CopyOutcome copyWhole(const QByteArray& source, const QByteArray& target, int seconds)
{
    CopyOutcome outcome;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        outcome.why = "no process could be started to read it: " + QByteArray(std::strerror(errno));
        return outcome;
    }
    UniqueFd reading(report[0]);
    UniqueFd writing(report[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        outcome.why = "no process could be started to read it: " + QByteArray(std::strerror(errno));
        return outcome;
    }
    if (child == 0) {
        reading = UniqueFd();
        ::_exit(copyInChild(source, target, seconds, writing.get()));
    }
    // While the parent held this end open, the read below would block for ever on a child that
    // wrote nothing.
    writing = UniqueFd();
    // The child's own alarm ends it; this bound holds should it ignore that.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds + 2);
    int status = 0;
    bool killed = false;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child || (ended < 0 && errno != EINTR))
            break;
        if (Clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            // Remembered apart from the status, so that SIGKILL is told as a timeout and not as a
            // crash of the reader.
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char text[512];
    const ssize_t length = ::read(reading.get(), text, sizeof text);
    if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        outcome.whole = true;
    } else if (killed || (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)) {
        outcome.why = "it was not read whole in " + QByteArray::number(seconds) + " seconds";
    } else if (WIFSIGNALED(status)) {
        outcome.why = "its reader ended on signal " + QByteArray::number(WTERMSIG(status)) +
                      " (a file of it changed under the reader)";
    } else {
        outcome.why = length > 0 ? QByteArray(text, int(length)) : QByteArray("its reader failed");
    }
    return outcome;
}
} // namespace DaemonFiles
