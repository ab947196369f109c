#ifndef DAEMONSTANDIN_H
#define DAEMONSTANDIN_H

// The daemon stand-in (DaemonStandin.cpp) run as a user of the test's choosing
// from a file of the test's choosing: the installation's own program (a copy
// put at bin/<program>, as the install step puts the daemon there), or a plant
// that merely names itself as the daemon, under any argv[0]. Needs root to
// run as another user. Tests that use it call kovo_use_daemon_standin.
#include "ForkedChild.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

class DaemonStandin
{
public:
    struct Options
    {
        QString file;          ///< the file run (the stand-in itself when empty)
        QByteArray argv0;      ///< its argv[0] (the file's path when empty)
        uid_t uid = uid_t(-1); ///< the user it runs as (the test's own when -1)
        gid_t gid = gid_t(-1);
        QByteArray comm;    ///< the name it gives itself, when not empty
        QString pidFile;    ///< the pid file it writes and locks, when not empty
        QStringList listen; ///< the sockets it listens at
    };

    /// The built stand-in.
    static QString binary() { return QStringLiteral(KOVO_DAEMON_STANDIN); }
    /// Copies the stand-in to `path` with `mode` (root's file, as installed).
    static bool install(const QString& path, mode_t mode = 0755)
    {
        QFile::remove(path);
        return QFile::copy(binary(), path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
    }

    explicit DaemonStandin(const Options& options)
    {
        const QByteArray file = QFile::encodeName(options.file.isEmpty() ? binary() : options.file);
        std::vector<QByteArray> args{options.argv0.isEmpty() ? file : options.argv0};
        const auto add = [&](const char* option, const QString& value) {
            args.push_back(option);
            args.push_back(QFile::encodeName(value));
        };
        if (!options.comm.isEmpty())
            add("--comm", QString::fromLatin1(options.comm));
        if (!options.pidFile.isEmpty())
            add("--pid-file", options.pidFile);
        for (const QString& path : options.listen)
            add("--listen", path);
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return;
        }
        _pid = ForkedChild::start([&]() {
            std::vector<char*> argv;
            for (QByteArray& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            if (::dup2(input[0], 0) != 0 || ::dup2(output[1], 1) != 1)
                return 97;
            if (options.uid != uid_t(-1) && (::setgroups(1, &options.gid) != 0 || ::setgid(options.gid) != 0 ||
                                             ::setuid(options.uid) != 0))
                return 98;
            ::execv(file.constData(), argv.data());
            std::perror("exec the daemon stand-in");
            return 99;
        });
        ::close(input[0]);
        ::close(output[1]);
        _release = input[1];
        _report = output[0];
        _ready = _pid > 0 && readLine(30000) == "ready";
    }
    ~DaemonStandin()
    {
        stop();
        if (_report >= 0)
            ::close(_report);
    }
    DaemonStandin(const DaemonStandin&) = delete;
    DaemonStandin& operator=(const DaemonStandin&) = delete;

    /// True once it holds what it was given.
    bool ready() const { return _ready; }
    pid_t pid() const { return _pid; }

    /// Lets it go and takes its account; false when it gave none (it died,
    /// or did not end in time).
    bool stop()
    {
        if (_pid <= 0)
            return _stopped;
        // A byte, not only the end: another child forked meanwhile may hold
        // this end too.
        if (::write(_release, "x", 1) != 1)
            std::perror("release the daemon stand-in");
        ::close(_release);
        _release = -1;
        const QByteArray account = readLine(30000);
        const int code = ForkedChild::wait(_pid, 30000);
        _pid = -1;
        const QList<QByteArray> numbers = account.split(' ');
        _stopped = code == 0 && numbers.size() == 2;
        if (_stopped) {
            _connections = numbers.at(0).toInt();
            _received = numbers.at(1).toLongLong();
        }
        return _stopped;
    }
    /// After stop(): the connections made to it, and the bytes they brought.
    int connections() const { return _connections; }
    qint64 received() const { return _received; }

private:
    /// One line of its standard output, within `timeoutMs`.
    QByteArray readLine(int timeoutMs)
    {
        QByteArray line;
        char c;
        pollfd entry{_report, POLLIN, 0};
        while (::poll(&entry, 1, timeoutMs) > 0 && ::read(_report, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    pid_t _pid = -1;
    int _release = -1;
    int _report = -1;
    bool _ready = false;
    bool _stopped = false;
    int _connections = -1;
    qint64 _received = -1;
};

#endif // DAEMONSTANDIN_H
