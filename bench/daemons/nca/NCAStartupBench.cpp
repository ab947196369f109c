// Start-up of the node agent program on SQLite: wall time from starting
// `nca <install>/etc/nca.ini -e` to its log line "Kovo Server Daemon
// completed initialization", on a fresh installation (nca.db created from
// the schema scripts) and again on the same installation (nca.db present),
// beside the bare cost of starting the same program: `nca -e` without its ini,
// which loads the same libraries, prints its usage line and ends. Log
// verbosity 3, the lowest that shows the line. Each run is stopped with
// SIGTERM and the event daemon it starts is stopped before the next.
#include "TestFiles.h"
#include "TestInstallation.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QThread>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
const char kCompleted[] = "Kovo Server Daemon completed initialization";

/// Milliseconds from the start of `nca` to the completion line; -1 when it did not come within 60 s.
double timeToInitialization(const TestInstallation& install)
{
    // Its lock and files in its own tmp/, as the control script runs it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KOVO_TMPDIR"), install.path(QStringLiteral("tmp")));
    QProcess nca;
    nca.setProcessEnvironment(env);
    nca.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    nca.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    nca.start(QStringLiteral(NCA_PROGRAM), {install.path(QStringLiteral("etc/nca.ini")), QStringLiteral("-e")});
    double ms = -1;
    while (timer.elapsed() < 60000 && nca.state() != QProcess::NotRunning) {
        const qint64 at = timer.nsecsElapsed();
        if (install.readFile(QStringLiteral("var/log/nca.log")).contains(kCompleted)) {
            ms = double(at) / 1e6;
            break;
        }
        QThread::usleep(500);
    }
    nca.terminate();
    if (!nca.waitForFinished(30000)) {
        nca.kill();
        nca.waitForFinished(5000);
    }
    const QString control = install.path(QStringLiteral("bin/eventd.sh"));
    if (QFileInfo::exists(control))
        QProcess::execute(control, {QStringLiteral("stop")});
    return ms;
}

std::unique_ptr<TestInstallation> freshInstallation()
{
    std::unique_ptr<TestInstallation> install(new TestInstallation);
    TestFiles::setIniDirectives(install->path(QStringLiteral("etc/nca.ini")),
                                {{"kovo_server_daemon.log_verbosity_level", "3"}});
    return install;
}

void BM_NCAStartupToCompletedInitialization_vs_BareProgramStart(benchmark::State& state)
{
    double fresh = 0, again = 0, bare = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<TestInstallation> install = freshInstallation();
        state.ResumeTiming();
        const double first = timeToInitialization(*install);
        state.PauseTiming();
        // The same installation again: nca.db and its rows exist.
        QFile::remove(install->path(QStringLiteral("var/log/nca.log")));
        const double second = timeToInitialization(*install);

        QElapsedTimer timer;
        QProcess usage;
        usage.setStandardOutputFile(QProcess::nullDevice());
        usage.setStandardErrorFile(QProcess::nullDevice());
        timer.start();
        usage.start(QStringLiteral(NCA_PROGRAM), {QStringLiteral("-e")});
        usage.waitForFinished(10000);
        const double bareMs = double(timer.nsecsElapsed()) / 1e6;
        state.ResumeTiming();
        if (first < 0 || second < 0) {
            state.SkipWithError("nca did not complete its initialization");
            return;
        }
        fresh += first;
        again += second;
        bare += bareMs;
        ++runs;
    }
    state.counters["fresh_install_ms"] = fresh / runs;
    state.counters["existing_db_ms"] = again / runs;
    state.counters["bare_program_start_ms"] = bare / runs;
    state.counters["ratio_fresh_vs_bare"] = bare > 0 ? fresh / bare : 0;
    state.counters["ratio_existing_vs_bare"] = bare > 0 ? again / bare : 0;
}
} // namespace

BENCHMARK(BM_NCAStartupToCompletedInitialization_vs_BareProgramStart)->Iterations(5)->Unit(benchmark::kMillisecond);
KOVO_BENCHMARK_MAIN();
