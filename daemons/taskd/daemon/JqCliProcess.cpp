#include "JqCliProcess.h"

#include "KSpawnAttributes.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

const char* const JqCliProcess::JobProcessSwitch = "--job-process";

namespace
{
// The descriptor on which the job process reports a failed exec.
const int kStartReportFd = 3;

/// Stops watching a descriptor and closes it.
void closeChannel(int& fd, QSocketNotifier*& notifier)
{
    if (notifier) {
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

/// Owns the C strings of an argument or environment vector.
class CStrings
{
public:
    void add(const QByteArray& text) { _texts.push_back(text); }
    char** data()
    {
        _pointers.clear();
        for (QByteArray& text : _texts)
            _pointers.push_back(text.data());
        _pointers.push_back(nullptr);
        return _pointers.data();
    }

private:
    std::vector<QByteArray> _texts;
    std::vector<char*> _pointers;
};

/// The child's environment from a list of "name=value" entries, as QProcess
/// builds it: a later entry replaces an earlier one of the same name (the
/// execution thread puts the daemon's own variables last, so they keep
/// their values), and an entry without "=" after its first character is left
/// out. A list with duplicate names must never reach the exec: the child's
/// getenv would take the first.
std::vector<QByteArray> reducedEnvironment(const QStringList& list)
{
    std::vector<QByteArray> entries;
    QHash<QByteArray, size_t> positions;
    for (const QString& entry : list) {
        const int equals = entry.indexOf(QLatin1Char('='), 1);
        if (equals < 1)
            continue;
        const QByteArray text = entry.toLocal8Bit();
        const QByteArray name = entry.left(equals).toLocal8Bit();
        const auto known = positions.constFind(name);
        if (known != positions.constEnd()) {
            entries[*known] = text;
        } else {
            positions.insert(name, entries.size());
            entries.push_back(text);
        }
    }
    return entries;
}
} // namespace

JqCliProcess::JqCliProcess(QObject* parent, unsigned int uid, unsigned int gid)
    : QObject(parent)
    , _uid(uid)
    , _gid(gid)
    , _daemonPid(::getpid())
{
}

JqCliProcess::~JqCliProcess()
{
    if (_pid > 0 && _state != QProcess::NotRunning) {
        ::kill(pid_t(_pid), SIGKILL);
        int status = 0;
        while (::waitpid(pid_t(_pid), &status, 0) < 0 && errno == EINTR) {
        }
    }
    releaseChannels();
}

void JqCliProcess::setState(QProcess::ProcessState state)
{
    if (_state == state)
        return;
    _state = state;
    if (stateChangedHandler)
        stateChangedHandler(state);
}

void JqCliProcess::failToStart(const QString& text)
{
    releaseChannels();
    _error = QProcess::FailedToStart;
    _errorString = text;
    _pid = 0;
    // As from QProcess: the outcome reaches the caller after start() returned.
    QTimer::singleShot(0, this, [this] {
        setState(QProcess::NotRunning);
        if (endedHandler)
            endedHandler();
    });
}

void JqCliProcess::start(const QString& program, const QStringList& arguments)
{
    _program = program;
    _error = QProcess::UnknownError;
    _errorString.clear();
    _exitCode = 0;
    _exitStatus = QProcess::NormalExit;
    _out.clear();
    _err.clear();
    setState(QProcess::Starting);

    const QString path = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
        failToStart(QStringLiteral("execvp: No such file or directory"));
        return;
    }
    int out[2], err[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return failToStart(QString::fromLocal8Bit(std::strerror(errno)));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return failToStart(QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            ::close(fd);
        return failToStart(QString::fromLocal8Bit(std::strerror(errno)));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, report[1], kStartReportFd);
    // Nothing else of the daemon's reaches the job.
    posix_spawn_file_actions_addclosefrom_np(&actions, kStartReportFd + 1);
    const QByteArray directory = QFile::encodeName(_workingDirectory);
    if (!_workingDirectory.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.constData());

    const KSpawnAttributes attributes(POSIX_SPAWN_SETSID);

    CStrings argv;
    argv.add("taskd");
    argv.add(JobProcessSwitch);
    argv.add(QByteArray::number(_uid));
    argv.add(QByteArray::number(_gid));
    argv.add(QByteArray::number(_daemonPid));
    argv.add(QFile::encodeName(path));
    for (const QString& argument : arguments)
        argv.add(argument.toLocal8Bit());
    CStrings envp;
    for (const QByteArray& variable : reducedEnvironment(_environment))
        envp.add(variable);

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, attributes.get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {out[1], err[1], report[1]})
        ::close(fd);
    _outFd = out[0];
    _errFd = err[0];
    _startFd = report[0];
    if (spawned != 0) {
        // A working directory that is not there ends up here too.
        failToStart(QStringLiteral("Process failed to start: %1").arg(QString::fromLocal8Bit(std::strerror(spawned))));
        return;
    }
    _pid = pid;
    _group = pid; // the job leads its own session and group

    for (int fd : {_outFd, _errFd, _startFd})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    _outNotifier = new QSocketNotifier(_outFd, QSocketNotifier::Read, this);
    connect(_outNotifier, &QSocketNotifier::activated, this, [this] { readChannel(_outFd, _out, _outNotifier); });
    _errNotifier = new QSocketNotifier(_errFd, QSocketNotifier::Read, this);
    connect(_errNotifier, &QSocketNotifier::activated, this, [this] { readChannel(_errFd, _err, _errNotifier); });
    _startNotifier = new QSocketNotifier(_startFd, QSocketNotifier::Read, this);
    connect(_startNotifier, &QSocketNotifier::activated, this, [this] { readStartStatus(false); });
    _pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (_pidFd >= 0) {
        _pidNotifier = new QSocketNotifier(_pidFd, QSocketNotifier::Read, this);
        connect(_pidNotifier, &QSocketNotifier::activated, this, [this] { reap(false); });
    } else {
        // A kernel without process descriptors: the end is looked for.
        _reapTimer = new QTimer(this);
        connect(_reapTimer, &QTimer::timeout, this, [this] { reap(false); });
        _reapTimer->start(50);
    }
}

void JqCliProcess::readChannel(int& fd, QByteArray& buffer, QSocketNotifier*& notifier)
{
    char chunk[65536];
    while (fd >= 0) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            buffer.append(chunk, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of the channel (or a broken one): nothing more comes.
        closeChannel(fd, notifier);
    }
}

void JqCliProcess::readStartStatus(bool block)
{
    if (_startFd < 0)
        return;
    if (block)
        ::fcntl(_startFd, F_SETFL, ::fcntl(_startFd, F_GETFL) & ~O_NONBLOCK);
    int code = 0;
    ssize_t n;
    do {
        n = ::read(_startFd, &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    closeChannel(_startFd, _startNotifier);
    if (n == sizeof code) {
        _error = QProcess::FailedToStart;
        _errorString = QStringLiteral("execvp: %1").arg(QString::fromLocal8Bit(std::strerror(code)));
        return;
    }
    // The report descriptor closed by the exec: the job runs.
    if (_state == QProcess::Starting)
        setState(QProcess::Running);
}

bool JqCliProcess::reap(bool block)
{
    if (_pid <= 0 || _state == QProcess::NotRunning)
        return false;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_t(_pid), &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != pid_t(_pid))
        return false;
    finish(status);
    return true;
}

void JqCliProcess::finish(int status)
{
    // The process is gone: its report and what it wrote last are complete.
    readStartStatus(true);
    readChannel(_outFd, _out, _outNotifier);
    readChannel(_errFd, _err, _errNotifier);
    releaseChannels();
    if (_error == QProcess::FailedToStart) {
        setState(QProcess::NotRunning);
        if (endedHandler)
            endedHandler();
        return;
    }
    const bool crashed = WIFSIGNALED(status);
    _exitCode = crashed ? WTERMSIG(status) : WEXITSTATUS(status);
    _exitStatus = crashed ? QProcess::CrashExit : QProcess::NormalExit;
    if (crashed) {
        _error = QProcess::Crashed;
        _errorString = QStringLiteral("Process crashed");
    }
    setState(QProcess::NotRunning);
    if (endedHandler)
        endedHandler();
}

void JqCliProcess::releaseChannels()
{
    closeChannel(_pidFd, _pidNotifier);
    closeChannel(_outFd, _outNotifier);
    closeChannel(_errFd, _errNotifier);
    closeChannel(_startFd, _startNotifier);
    if (_reapTimer) {
        _reapTimer->stop();
        _reapTimer->deleteLater();
        _reapTimer = nullptr;
    }
}

QByteArray JqCliProcess::takeChannel(int& fd, QByteArray& buffer, QSocketNotifier*& notifier)
{
    readChannel(fd, buffer, notifier);
    QByteArray data;
    data.swap(buffer);
    return data;
}

QByteArray JqCliProcess::readAllStandardOutput()
{
    return takeChannel(_outFd, _out, _outNotifier);
}

QByteArray JqCliProcess::readAllStandardError()
{
    return takeChannel(_errFd, _err, _errNotifier);
}

bool JqCliProcess::waitForFinished(int msecs)
{
    if (_state == QProcess::NotRunning)
        return false;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (reap(false))
            return true;
        const qint64 left = msecs < 0 ? -1 : msecs - timer.elapsed();
        if (msecs >= 0 && left <= 0)
            return false;
        // The channels are read meanwhile: a job that fills its pipe must not stall.
        std::vector<pollfd> fds;
        for (int fd : {_pidFd, _outFd, _errFd, _startFd})
            if (fd >= 0)
                fds.push_back(pollfd{fd, POLLIN, 0});
        const int wait = _pidFd >= 0 ? int(left < 0 ? -1 : left) : int(left < 0 || left > 20 ? 20 : left);
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), wait);
        if (ready < 0 && errno != EINTR)
            return false;
        readChannel(_outFd, _out, _outNotifier);
        readChannel(_errFd, _err, _errNotifier);
        readStartStatus(false);
    }
}

void JqCliProcess::kill()
{
    if (_pid > 0 && _state != QProcess::NotRunning)
        ::kill(pid_t(_pid), SIGKILL);
}

void JqCliProcess::close()
{
    if (_state == QProcess::NotRunning)
        return;
    kill();
    waitForFinished(30000);
}

void JqCliProcess::signalGroup(int signal)
{
    if (_group > 0)
        ::kill(pid_t(-_group), signal);
}

void JqCliProcess::runJobProcess(int argc, char** argv)
{
    // A fresh single-threaded process, made by posix_spawn: the calls below
    // meet no lock another thread may have held.
    ::fcntl(kStartReportFd, F_SETFD, FD_CLOEXEC);
    if (argc < 6)
        ::_exit(127);
    const uid_t uid = uid_t(std::strtoul(argv[2], nullptr, 10));
    const gid_t gid = gid_t(std::strtoul(argv[3], nullptr, 10));
    const pid_t daemon = pid_t(std::strtol(argv[4], nullptr, 10));
    if (::geteuid() == 0 && uid != 0) {
        // A child that cannot give up root must not run the job as root.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
    }
    // The job dies with the daemon that started it: a daemon that ends
    // without its shutdown leaves its running jobs to be recovered and run
    // again, by itself after a restart or by another node of the cluster,
    // and the job must not then run twice at once. Set after the change of
    // user, which clears it; a daemon already gone by now ends the job too.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != daemon)
        ::_exit(126);
    ::execv(argv[5], argv + 5);
    const int code = errno;
    (void)!::write(kStartReportFd, &code, sizeof code);
    ::_exit(127);
}
