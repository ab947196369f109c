// A request that reads and writes a 4 KB session through the "cluster" save
// handler (the session daemon's stand-in on a Unix socket) beside the same
// requests with the host's "files" handler, in one host run each, on the same
// session id and data. Prints ms/request and the ratio (cluster / files).
#include "TestSessionDaemon.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace
{
// Runs the host three times over 300 requests: without a session, with the cluster handler and
// with the files handler. requests() builds the scenario, and hostRun() writes it to a file,
// starts the host on it and returns the wall time. The run without a session is subtracted from
// the other two, so host start-up and plain request handling drop out of both figures. One
// temporary directory serves as the place for the scenario, the socket and the session files.
const int RequestCount = 300;
const char* const SessionId = "11111111-22222222-00000000-00000000-00000001-0123456789abcdef0123456789abcdef";

QJsonArray requests(bool withSession)
{
    QJsonArray out;
    for (int i = 0; i < RequestCount; ++i) {
        // Changed every request, so that every request writes.
        const QString blob = QString::number(i).rightJustified(4096, QLatin1Char('s'));
        // Each request reads the value its predecessor stored and then replaces it; for request 12
        // the new value is 4094 times the letter s followed by 12. Without a session the script is
        // empty but the cookie stays, so the requests differ only in the session work.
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
    // Closing flushes the buffered text, which must be on file before the host reads it.
    file.close();
    // The cluster extension is loaded in all three runs, so its loading cost cancels out. Session
    // garbage collection is switched off because it would strike requests at random.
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
    QElapsedTimer timer;
    timer.start();
    host.start(KOVO_HOST_PROGRAM, arguments);
    // Also false when the host could not be started or ran past ten minutes.
    if (!host.waitForFinished(600000) || host.exitCode() != 0)
        return -1;
    return double(timer.nsecsElapsed());
}

void BM_ClusterSessionBesideFilesHandler(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir dir;
        TestSessionDaemon daemon;
        // No define names the daemon's address; its socket lies in the directory that hostRun()
        // passes as kovo.temp_dir.
        if (!daemon.listenUnix(dir.filePath("sessd.sock")) || !daemon.start()) {
            state.SkipWithError("the session daemon stand-in did not start");
            return;
        }
        const QString files = "session.save_path=" + dir.path();
        const double empty = hostRun(dir, requests(false), {"session.save_handler=files", files});
        const double cluster = hostRun(dir, requests(true), {"session.save_handler=cluster"});
        const double local = hostRun(dir, requests(true), {"session.save_handler=files", files});
        // The size check shows that the session really reached the daemon; a run that stored
        // nothing there would otherwise pass as a fast one.
        if (empty < 0 || cluster < 0 || local < 0 || daemon.sessionData(SessionId).size() < 4096) {
            state.SkipWithError("a host run failed");
            return;
        }
        // Nanoseconds to milliseconds per request: 900 ms with the handler and 600 ms without a
        // session leave 3e8 ns, over 300 requests 1 ms each.
        const double clusterMs = (cluster - empty) / RequestCount / 1e6;
        const double filesMs = (local - empty) / RequestCount / 1e6;
        state.counters["cluster_ms"] = clusterMs;
        state.counters["files_ms"] = filesMs;
        state.counters["ratio"] = clusterMs / filesMs;
        std::printf("4 KB session read and written: cluster %.3f ms/request, files %.3f ms/request, ratio %.2f\n",
                    clusterMs, filesMs, clusterMs / filesMs);
    }
}
BENCHMARK(BM_ClusterSessionBesideFilesHandler)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
