/*
 * Runs an Apache server of the test's own under a prefix directory and talks to it over loopback.
 * start() writes the configuration, calls apache2ctl and then polls the pid file and every port,
 * because a successful apache2ctl does not yet mean a server that accepts. The process id found
 * there is kept in _pid, and graceful(), stop() and isRunning() judge the server by it through
 * signal 0 and /proc. These four hold _mutex while they work; the helpers they call take no lock.
 * The static request functions at the end use no object state.
 */
#include "TestApache.h"

#include "TestFiles.h"
#include "TestWait.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QMutexLocker>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace
{
// Bounds each wait on its own, not a whole call: start() may spend up to a minute on apache2ctl,
// another on the pid file and another on each port.
const int kWaitMs = 60000;
const int kStepMs = 20;
const QString kModules = QStringLiteral("/usr/lib/apache2/modules");

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

/// A loopback port nobody listens on now (the kernel's choice).
quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    // The zeroed address leaves sin_port at 0, which asks the kernel to choose; getsockname() then
    // tells what it chose. Closing the socket frees the port for Apache to bind. A result of 0
    // means that some step failed.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

/// A connected socket to 127.0.0.1:`port` within `ms`, or -1.
int connectTo(quint16 port, int ms)
{
    // Non-blocking, so that connect() returns at once and poll() sets the bound. The socket stays
    // non-blocking for the caller, which is why get() has to expect EAGAIN.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Readiness for writing only says that the attempt ended, not how. A refused connection
        // also makes poll() return 1, and only SO_ERROR then shows the failure.
        pollfd entry{fd, POLLOUT, 0};
        int failure = 0;
        socklen_t length = sizeof failure;
        if (errno != EINPROGRESS || ::poll(&entry, 1, ms) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

bool alive(qint64 pid)
{
    // Signal 0 delivers nothing and only asks whether the process exists. Ids of 0 and below are
    // refused first, since kill() takes them for process groups; this also makes a _pid of 0 mean
    // "not running".
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    // An ended child its parent has not reaped yet serves nothing.
    const QByteArray stat = TestFiles::read(QStringLiteral("/proc/%1/stat").arg(pid));
    // The command name stands in parentheses and may hold spaces or a ')' itself, so the last one
    // is sought. In "57 (apache2) S 42" the state "S" is two characters after it. Without a ')'
    // the word of kill() stands and the process counts as alive.
    const int close = stat.lastIndexOf(')');
    return close < 0 || stat.mid(close + 2, 1) != "Z";
}

bool waitFor(const std::function<bool()>& condition, int ms)
{
    return TestWait::waitUntil(condition, ms, kStepMs);
}
} // namespace

TestApache::TestApache(const QString& prefix, const QString& includeDir, int ports)
    : _prefix(prefix), _includeDir(includeDir)
{
    // Each probe socket is closed before the next is opened, so the kernel may offer the same port
    // again; a repeat is dropped and another drawn. A failed probe ends the loop with fewer ports
    // than asked for, and port() gives 0 for the absent ones.
    while (_ports.size() < ports) {
        const quint16 port = freePort();
        if (port == 0)
            break;
        if (!_ports.contains(port))
            _ports << port;
    }
}

TestApache::~TestApache()
{
    stop();
}

QString TestApache::configFile() const
{
    return _prefix + QStringLiteral("/httpd.conf");
}

QStringList TestApache::controlArguments() const
{
    return {QStringLiteral("-f"), configFile()};
}

QStringList TestApache::accessLog() const
{
    return QString::fromUtf8(TestFiles::read(_prefix + QStringLiteral("/access.log"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString TestApache::errorLog() const
{
    return _prefix + QStringLiteral("/error.log");
}

bool TestApache::control(const QString& action, QString* error) const
{
    // Takes no lock, because start(), graceful() and stop() call it with _mutex held and that
    // mutex is not recursive.
    QProcess process;
    process.setProcessEnvironment(controlEnvironment(_prefix));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("apache2ctl"), controlArguments() << QStringLiteral("-k") << action);
    const bool ended = process.waitForFinished(kWaitMs);
    const QString output = QString::fromLocal8Bit(process.readAll());
    if (!ended) {
        // The output was read before this, so the message has what was said until the time ran
        // out. The second wait reaps the killed process before QProcess is destroyed.
        process.kill();
        process.waitForFinished(kWaitMs);
        setError(error, QStringLiteral("apache2ctl -k %1 did not end: %2").arg(action, output));
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        setError(error, QStringLiteral("apache2ctl -k %1 failed: %2").arg(action, output));
        return false;
    }
    return true;
}

QProcessEnvironment TestApache::controlEnvironment(const QString& prefix)
{
    // The pid file named here must stay the one that start() writes as PidFile and that pid()
    // reads.
    const QByteArray p = prefix.toUtf8();
    TestFiles::write(prefix + QStringLiteral("/envvars"),
                     "export APACHE_RUN_DIR=" + p + "\nexport APACHE_LOCK_DIR=" + p + "\nexport APACHE_LOG_DIR=" + p +
                         "\nexport APACHE_PID_FILE=" + p + "/httpd.pid\nexport APACHE_RUN_USER=" +
                         (::geteuid() == 0 ? QByteArray("root") : qgetenv("USER")) + "\n");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("APACHE_CONFDIR"), prefix);
    environment.insert(QStringLiteral("APACHE_ENVVARS"), prefix + QStringLiteral("/envvars"));
    return environment;
}

qint64 TestApache::pid() const
{
    // Empty text or text that is no number converts to 0, which start() reads as "not written
    // yet".
    return TestFiles::read(_prefix + QStringLiteral("/httpd.pid")).trimmed().toLongLong();
}

QList<qint64> TestApache::children(qint64 parent) const
{
    // Finds direct children only, by the parent id in each process's stat line: "57 (apache2) S
    // 42" splits after the name into "S" and "42", so 57 is a child of 42. Ended children not yet
    // reaped are left out, as in alive().
    QList<qint64> found;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 candidate = name.toLongLong(&number);
        if (!number)
            continue;
        const QByteArray stat = TestFiles::read(QStringLiteral("/proc/%1/stat").arg(name));
        const int close = stat.lastIndexOf(')');
        // After the name: state, then the parent's id.
        const QList<QByteArray> fields = close < 0 ? QList<QByteArray>() : stat.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == parent && fields.at(0) != "Z")
            found << candidate;
    }
    return found;
}

bool TestApache::isRunning() const
{
    // A call made during start(), graceful() or stop() waits here until that action is over.
    QMutexLocker locker(&_mutex);
    return alive(_pid);
}

bool TestApache::start(QString* error)
{
    QMutexLocker locker(&_mutex);
    if (_ports.isEmpty()) {
        setError(error, QStringLiteral("no free port"));
        return false;
    }
    QDir().mkpath(_prefix + QStringLiteral("/docroot"));
    // Becomes %3 of the configuration. The arg() call with several arguments fills %1 to %4 in one
    // pass, and the log format's %v, %m, %U and %>s have no digit after the percent sign, so they
    // reach Apache unchanged.
    QString listen;
    for (quint16 port : _ports)
        listen += QStringLiteral("Listen 127.0.0.1:%1\n").arg(port);
    // Few threads (the suite runs many servers at once), no keep-alive so
    // that a graceful restart's old children end as soon as they are idle.
    TestFiles::write(configFile(),
                     QStringLiteral("ServerRoot \"%1\"\nDefaultRuntimeDir \"%1\"\nPidFile \"%1/httpd.pid\"\n"
                                    "ErrorLog \"%1/error.log\"\nMutex file:%1 default\nServerName localhost\n%3"
                                    "LoadModule mpm_event_module %2/mod_mpm_event.so\n"
                                    "LoadModule authz_core_module %2/mod_authz_core.so\n"
                                    "LoadModule alias_module %2/mod_alias.so\n"
                                    "LoadModule dir_module %2/mod_dir.so\n"
                                    "CustomLog \"%1/access.log\" \"%v %m %U %>s\"\n"
                                    "StartServers 1\nServerLimit 4\nThreadsPerChild 4\nMaxRequestWorkers 16\n"
                                    "MinSpareThreads 4\nMaxSpareThreads 16\nKeepAlive Off\n"
                                    "DocumentRoot \"%1/docroot\"\nIncludeOptional \"%4/*.conf\"\n")
                         .arg(_prefix, kModules, listen, _includeDir)
                         .toUtf8());
    // A pid file left from an earlier run would satisfy the wait below at once with an old number.
    QFile::remove(_prefix + QStringLiteral("/httpd.pid"));
    if (!control(QStringLiteral("start"), error))
        return false;
    // The server writes its pid file once it has detached.
    if (!waitFor([&] { return pid() > 0; }, kWaitMs)) {
        setError(error, QStringLiteral("no pid file: %1").arg(QString::fromUtf8(TestFiles::read(errorLog()))));
        return false;
    }
    _pid = pid();
    for (quint16 port : _ports) {
        // The wait ends on a connection or on the server's death, so a server that quits early
        // does not use up the full minute. That is why the result alone is not enough and alive()
        // is asked again afterwards.
        const bool accepting = waitFor(
            [&] {
                const int fd = alive(_pid) ? connectTo(port, 1000) : -1;
                if (fd >= 0)
                    ::close(fd);
                return fd >= 0 || !alive(_pid);
            },
            kWaitMs);
        if (!accepting || !alive(_pid)) {
            setError(error, QStringLiteral("Apache does not accept on port %1: %2")
                                .arg(port)
                                .arg(QString::fromUtf8(TestFiles::read(errorLog()))));
            return false;
        }
    }
    return true;
}

bool TestApache::graceful(QString* error)
{
    QMutexLocker locker(&_mutex);
    if (!alive(_pid)) {
        setError(error, QStringLiteral("Apache is not running"));
        return false;
    }
    // Both marks must be taken before the restart. Later the list of children would mix old and
    // new ones, and the log already holds a "resuming normal operations" from the start. With 900
    // bytes logged so far, only what follows byte 900 is searched.
    const QList<qint64> old = children(_pid);
    const qint64 logged = TestFiles::read(errorLog()).size();
    if (!control(QStringLiteral("graceful"), error))
        return false;
    const bool done = waitFor(
        [&] {
            // Ends the wait early; the check after it turns a dead server into a failure.
            if (!alive(_pid))
                return true;
            if (!TestFiles::read(errorLog()).mid(int(logged)).contains("resuming normal operations"))
                return false;
            for (qint64 child : old)
                if (alive(child))
                    return false;
            return true;
        },
        kWaitMs);
    if (!done || !alive(_pid)) {
        setError(error, QStringLiteral("the graceful restart did not complete: %1")
                            .arg(QString::fromUtf8(TestFiles::read(errorLog()).mid(int(logged)))));
        return false;
    }
    return true;
}

void TestApache::stop()
{
    QMutexLocker locker(&_mutex);
    if (!alive(_pid))
        return;
    // Listed while the parent lives: once it has ended, its children get another parent and can no
    // longer be found by its id.
    const QList<qint64> workers = children(_pid);
    // The outcome is ignored, since the wait below decides whether the server has really ended.
    control(QStringLiteral("stop"), nullptr);
    if (!waitFor([&] { return !alive(_pid); }, kWaitMs)) {
        // The server this object started, and its children, by their ids.
        for (qint64 child : workers)
            ::kill(pid_t(child), SIGKILL);
        ::kill(pid_t(_pid), SIGKILL);
        waitFor([&] { return !alive(_pid); }, kWaitMs);
    }
    // Makes a further stop() return at once and keeps a later process that reuses the number from
    // being taken for this server.
    _pid = 0;
}

QByteArray TestApache::get(quint16 port, const QByteArray& path, const QByteArray& host)
{
    const int fd = connectTo(port, kWaitMs);
    if (fd < 0)
        return QByteArray();
    // With HTTP/1.0 and "Connection: close" the server's closing marks the end of the answer, so
    // no length needs to be parsed.
    const QByteArray request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    QByteArray answer;
    qint64 sent = 0;
    QElapsedTimer timer;
    timer.start();
    bool complete = false;
    while (timer.elapsed() < kWaitMs) {
        // Waits for one direction at a time, first to write the whole request, then to read.
        // Slices of 200 ms let the loop check the overall time even when nothing happens.
        pollfd entry{fd, short(sent < request.size() ? POLLOUT : POLLIN), 0};
        if (::poll(&entry, 1, kStepMs * 10) < 0 && errno != EINTR)
            break;
        if (sent < request.size()) {
            // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a
            // SIGPIPE that would end the test process.
            const ssize_t written = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
            if (written < 0 && errno != EAGAIN && errno != EINTR)
                break;
            sent += qMax<ssize_t>(written, 0);
            continue;
        }
        char buffer[16384];
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received == 0) {
            complete = true;
            break;
        }
        if (received < 0 && errno != EAGAIN && errno != EINTR)
            break;
        if (received > 0)
            answer.append(buffer, int(received));
    }
    ::close(fd);
    // An answer cut off by an error or by the time limit is dropped whole, so a caller never takes
    // a part for the full text.
    return complete ? answer : QByteArray();
}

int TestApache::statusOf(const QByteArray& answer)
{
    // "HTTP/1.1 200 OK"
    if (!answer.startsWith("HTTP/"))
        return 0;
    // In "HTTP/1.1 404 Not Found" the first space is at index 8, so the three characters from
    // index 9 give 404.
    return answer.mid(answer.indexOf(' ') + 1, 3).toInt();
}

QByteArray TestApache::bodyOf(const QByteArray& answer)
{
    // The first empty line ends the headers; any later one belongs to the body.
    const int end = answer.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}
