#ifndef OTHERUSERSQLITEWRITER_H
#define OTHERUSERSQLITEWRITER_H

// A process of another user (the web server's, www-data, by default) that
// writes an SQLite database as a daemon of that user writes its store, with
// the SQLite library itself, beside the test's own reads as root. Needs root,
// to become that user. Tests that use it link SQLite::SQLite3.
#include "ForkedChild.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

class OtherUserSqliteWriter
{
public:
    static const uid_t WebServerUser = 33;

    /// The writer's side: its connection and the test's signals.
    class Side
    {
    public:
        Side(sqlite3* db, int fromTest) : _db(db), _fromTest(fromTest) {}
        sqlite3* db() const { return _db; }
        /// Runs one statement; false (said on standard error) when it fails.
        bool exec(const QString& sql) const
        {
            char* error = nullptr;
            if (sqlite3_exec(_db, sql.toUtf8().constData(), nullptr, nullptr, &error) == SQLITE_OK)
                return true;
            std::fprintf(stderr, "writer: %s: %s\n", sql.toUtf8().constData(), error ? error : "?");
            sqlite3_free(error);
            return false;
        }
        /// Waits for a signal the test gives (`signal`) after this call:
        /// those given before are passed over. False when none came within
        /// `timeoutMs`, or the test let go or went away.
        bool waitForNextSignal(int timeoutMs = 60000) const
        {
            char buffer[256];
            pollfd p{_fromTest, POLLIN, 0};
            while (::poll(&p, 1, 0) == 1) {
                const ssize_t n = ::read(_fromTest, buffer, sizeof buffer);
                if (n <= 0 || std::memchr(buffer, kRelease, size_t(n)) != nullptr)
                    return false;
            }
            return next(timeoutMs) == kSignal;
        }
        /// Waits for the test to let go (release): true when it did within
        /// `timeoutMs`; its signals meanwhile are passed over.
        bool waitForRelease(int timeoutMs = 120000) const
        {
            char c;
            while ((c = next(timeoutMs)) == kSignal) {
            }
            return c == kRelease;
        }

    private:
        /// The test's next byte; 0 at a time-out or end of file.
        char next(int timeoutMs) const
        {
            pollfd p{_fromTest, POLLIN, 0};
            int ready;
            while ((ready = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
            }
            char c = 0;
            return ready == 1 && ::read(_fromTest, &c, 1) == 1 ? c : 0;
        }

        sqlite3* _db;
        int _fromTest;
    };
    /// What the writer does once it has run its set-up statements and told
    /// the test; its exit code. The default holds the connection (and so the
    /// write-ahead log and shared memory it keeps) until the test lets go: a
    /// body that should do the same ends with Side::waitForRelease.
    using Body = std::function<int(const Side&)>;

    /// Starts the writer: it becomes `uid` (its group the same number),
    /// opens `file` (made when missing), runs `setup` and tells the test.
    OtherUserSqliteWriter(const QString& file, const QStringList& setup, const Body& body = Body(),
                          uid_t uid = WebServerUser)
    {
        // A socket, not a pipe: a signal to a writer that has ended fails
        // rather than ending the test with SIGPIPE.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, _toWriter) != 0)
            return;
        const QByteArray native = QFile::encodeName(file);
        _pid = ForkedChild::start([&]() {
            _ready.closeReadEnd();
            ::close(_toWriter[1]);
            const gid_t gid = gid_t(uid);
            if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                std::perror("writer: become the store's user");
                return 90;
            }
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(native.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
                SQLITE_OK) {
                std::fprintf(stderr, "writer: open %s: %s\n", native.constData(), sqlite3_errmsg(db));
                return 91;
            }
            sqlite3_busy_timeout(db, 20000);
            const Side side(db, _toWriter[0]);
            for (const QString& sql : setup) {
                if (!side.exec(sql))
                    return 92;
            }
            _ready.open();
            const int rc = body ? body(side) : (side.waitForRelease() ? 0 : 93);
            if (sqlite3_close(db) != SQLITE_OK) {
                std::fprintf(stderr, "writer: close: %s\n", sqlite3_errmsg(db));
                return 94;
            }
            return rc;
        });
        _ready.closeWriteEnd();
        ::close(_toWriter[0]);
        _toWriter[0] = -1;
        _isReady = _pid > 0 && _ready.waitOpen(30000);
    }
    ~OtherUserSqliteWriter()
    {
        release();
        if (_toWriter[1] >= 0)
            ::close(_toWriter[1]);
    }
    OtherUserSqliteWriter(const OtherUserSqliteWriter&) = delete;
    OtherUserSqliteWriter& operator=(const OtherUserSqliteWriter&) = delete;

    /// True once the set-up statements ran.
    bool ready() const { return _isReady; }
    /// The writer's process, until it has ended.
    pid_t pid() const { return _pid; }
    /// Gives the writer a signal (Side::waitForNextSignal).
    void signal() const { send(kSignal); }
    /// True once the writer has ended (release() then gives its exit code).
    bool hasEnded()
    {
        if (_pid <= 0)
            return true;
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) != _pid)
            return false;
        _exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        _pid = -1;
        return true;
    }
    /// Lets the writer go on and waits for it: its exit code (0: everything
    /// it was to do went through).
    int release()
    {
        if (_pid <= 0)
            return _exitCode;
        send(kRelease);
        _exitCode = ForkedChild::wait(_pid, 60000);
        _pid = -1;
        return _exitCode;
    }

private:
    static const char kSignal = 's';
    static const char kRelease = 'r';

    void send(char c) const
    {
        if (_toWriter[1] >= 0)
            (void)::send(_toWriter[1], &c, 1, MSG_NOSIGNAL);
    }

    ForkedChild::Gate _ready;
    int _toWriter[2] = {-1, -1};
    pid_t _pid = -1;
    bool _isReady = false;
    int _exitCode = -1;
};

#endif // OTHERUSERSQLITEWRITER_H
