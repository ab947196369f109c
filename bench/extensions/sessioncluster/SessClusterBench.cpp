// A request that reads and writes a 4 KB session through the "cluster" save
// handler beside the same requests with the host's "files" handler, in one
// host run each, on the same session id and data. The session daemon's
// stand-in runs in a process of its own, reached over its Unix socket as the
// real daemon is. Prints ms/request and the ratio (cluster / files).
#include "TestSessionDaemon.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Divides the run times into per-request figures, so it must stay above zero.
const int RequestCount = 300;
const char* const SessionId = "11111111-22222222-00000000-00000000-00000001-0123456789abcdef0123456789abcdef";

// Without a session the requests keep their number and cookie but run an empty script. That run
// gives the cost to subtract from the other two.
QJsonArray requests(bool withSession)
{
    QJsonArray out;
    for (int i = 0; i < RequestCount; ++i) {
        // Changed every request, so that every request writes.
        const QString blob = QString::number(i).rightJustified(4096, QLatin1Char('s'));
        // The old blob is read before the new one is set. For i = 7 the new one is 4095 letters s
        // and then "7", so the size stays 4096 for every request.
        const QJsonArray script = withSession
            ? QJsonArray{QJsonObject{{"session_start", true}}, QJsonObject{{"read", "_SESSION"}, {"key", "blob"}},
                         QJsonObject{{"set", "_SESSION"}, {"key", "blob"}, {"value", blob}}}
            : QJsonArray{};
        out.append(QJsonObject{{"cookies", QJsonObject{{"PHPSESSID", SessionId}}}, {"script", script}});
    }
    return out;
}

// Nanoseconds of one host run, -1 on failure.
double hostRun(const QTemporaryDir& dir, const QJsonArray& scenario, const QStringList& defines)
{
    const QString path = dir.filePath("scenario.json");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    file.write(QJsonDocument(QJsonObject{{"requests", scenario}}).toJson(QJsonDocument::Compact));
    // Closing flushes the scenario to disk before the host process opens it.
    file.close();
    // The extension is passed in the "files" runs too, so what it adds to the host's startup falls
    // out of the subtraction.
    QStringList arguments{"--no-call-record", "--sapi", "apache2handler", "-z", KOVO_SESSCLUSTER_EXT,
                          "-d", "kovo.temp_dir=" + dir.path(), "-d", "kovo.log_dir=" + dir.path(),
                          "-d", QStringLiteral("kovo.httpd_uid=%1").arg(getuid()),
                          "-d", QStringLiteral("kovo.httpd_gid=%1").arg(getgid()),
                          "-d", "session.gc_probability=0", "-d", "kovo_sc.log_verbosity_level=1"};
    for (const QString& d : defines)
        arguments << "-d" << d;
    arguments << path;
    QProcess host;
    host.setStandardOutputFile(QProcess::nullDevice());
    // The span covers the host's process start, startup and exit as well as its requests, hence
    // the need for an empty run.
    QElapsedTimer timer;
    timer.start();
    host.start(KOVO_HOST_PROGRAM, arguments);
    // Waits up to ten minutes; a host that could not be started also ends here, as the wait then
    // returns false.
    if (!host.waitForFinished(600000) || host.exitCode() != 0)
        return -1;
    return double(timer.nsecsElapsed());
}

/// The session daemon's stand-in in a child process, serving `socketPath`
/// until stop(), which answers the size of the stored session's data.
class SessionDaemonProcess
{
public:
    explicit SessionDaemonProcess(const QString& socketPath)
    {
        // The child sends one start byte and later a qint32 size over `ready`; `control` carries
        // no data, only its end of file. Each side closes the ends it does not use, since a write
        // end left open in the child would keep that end of file from coming.
        int ready[2], control[2];
        if (::pipe(ready) != 0)
            return;
        if (::pipe(control) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::close(ready[0]);
            ::close(control[1]);
            qint32 size = -1;
            {
                // The inner scope destroys the daemon before the size is sent, as _exit() runs no
                // destructors.
                TestSessionDaemon daemon;
                const char started = daemon.listenUnix(socketPath) && daemon.start() ? '1' : '0';
                if (::write(ready[1], &started, 1) == 1 && started == '1') {
                    char byte;
                    // The parent's stop (or its end) closes the control pipe.
                    while (::read(control[0], &byte, 1) > 0) {
                    }
                    // The session lives in this process's memory, so its size has to be taken here
                    // and sent to the parent.
                    size = qint32(daemon.sessionData(SessionId).size());
                }
            }
            const bool written = ::write(ready[1], &size, sizeof(size)) == ssize_t(sizeof(size));
            ::_exit(written ? 0 : 1);
        }
        ::close(ready[1]);
        ::close(control[0]);
        _answers = ready[0];
        _control = control[1];
        char started = '0';
        // A failed fork leaves _pid at -1 and skips the wait; stop() still closes both pipe ends.
        _running = _pid > 0 && readWithin(&started, 1, 30000) && started == '1';
    }
    ~SessionDaemonProcess() { stop(); }

    bool isRunning() const { return _running; }
    /// Ends the child; the session's data size, -1 when it did not answer.
    int stop()
    {
        // A second call, such as the destructor's, finds nothing left to release and returns -1.
        qint32 size = -1;
        if (_control >= 0) {
            ::close(_control);
            _control = -1;
            if (!_running || !readWithin(&size, sizeof(size), 30000))
                size = -1;
        }
        if (_answers >= 0) {
            ::close(_answers);
            _answers = -1;
        }
        if (_pid > 0) {
            // Polls for about 3 s (300 times 10 ms). Once the child is reaped here, the next
            // waitpid() returns -1 instead of 0, so the kill is reached only while the child still
            // runs.
            for (int i = 0; i < 300 && ::waitpid(_pid, nullptr, WNOHANG) == 0; ++i)
                ::usleep(10000);
            if (::waitpid(_pid, nullptr, WNOHANG) == 0) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, nullptr, 0);
            }
            _pid = -1;
        }
        _running = false;
        return size;
    }

private:
    bool readWithin(void* buffer, size_t size, int ms)
    {
        struct pollfd fd = {_answers, POLLIN, 0};
        // A closed pipe also wakes poll(), but read() then returns 0 and the size test fails.
        return ::poll(&fd, 1, ms) == 1 && ::read(_answers, buffer, size) == ssize_t(size);
    }

    pid_t _pid = -1;
    int _answers = -1;
    int _control = -1;
    bool _running = false;
};

void BM_ClusterSessionBesideFilesHandler(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir dir;
        // Declared after `dir`, so the daemon is stopped before the directory with its socket is
        // removed.
        SessionDaemonProcess daemon(dir.filePath("sessd.sock"));
        if (!daemon.isRunning()) {
            state.SkipWithError("the session daemon stand-in did not start");
            return;
        }
        const QString files = "session.save_path=" + dir.path();
        const double empty = hostRun(dir, requests(false), {"session.save_handler=files", files});
        const double cluster = hostRun(dir, requests(true), {"session.save_handler=cluster"});
        const double local = hostRun(dir, requests(true), {"session.save_handler=files", files});
        // stop() is evaluated only after all three runs succeeded. Less than 4096 bytes means the
        // blob did not reach the daemon, so the cluster run did not measure a stored session.
        if (empty < 0 || cluster < 0 || local < 0 || daemon.stop() < 4096) {
            state.SkipWithError("a host run failed");
            return;
        }
        // With 900 ms for the cluster run and 300 ms for the empty one, 6e8 ns / 300 / 1e6 gives 2
        // ms per request.
        const double clusterMs = (cluster - empty) / RequestCount / 1e6;
        const double filesMs = (local - empty) / RequestCount / 1e6;
        state.counters["cluster_ms"] = clusterMs;
        state.counters["files_ms"] = filesMs;
        state.counters["ratio"] = clusterMs / filesMs;
        std::printf("4 KB session read and written: cluster %.3f ms/request, files %.3f ms/request, ratio %.2f\n",
                    clusterMs, filesMs, clusterMs / filesMs);
    }
}
// One iteration already holds three full host runs; the results are the counters, not the time the
// library reports.
BENCHMARK(BM_ClusterSessionBesideFilesHandler)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

KOVO_BENCHMARK_MAIN();
