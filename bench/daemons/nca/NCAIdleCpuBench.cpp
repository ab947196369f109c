// CPU of the idle node agent: `nca <install>/etc/nca.ini -e` on a fresh
// SQLite installation with no task, measured from /proc over a window
// (default 60 s; `--idle_seconds=N` sets it) once its initialization is
// complete, beside references measured over the same window: an idle
// `sleep` process, and the floor that the agent's design sets for an idle
// second, run in this process on a copy of the same nca.db: the heartbeat's
// stamp and the main loop's pass (its task probe and the read of the node's
// status row, which every pass makes), each on a SQLite connection opened
// for it and closed after it, once a second, with the pragmas the agent
// gives those connections (no sync; the stamp's journal kept), each in a
// thread of its own on a second of its own as in the agent (run back to back
// in one thread, the second connection finds the caches warm). Part of that
// floor is apart (connections_floor_percent): the two connections alone,
// opened, made to read the schema (SQLite parses the whole schema on a
// connection's first statement) and closed. The threads that used any CPU in
// the window are printed on standard error with their CPU in ms per second
// (from schedstat), to show where an idle agent's time goes; the CPU of the
// programs it ran and waited for (web-server configuration tests) is given
// apart. The figure is printed beside both floors and the goal: at most
// 0.1 % of one core, below the floor the design sets.
#include "IdleCpuBench.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestWait.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace
{
double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// Statements on a connection opened for them and closed after them.
void onTemporaryConnection(const QString& file, const QString& name, const QStringList& statements)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery query(db);
            for (const QString& statement : statements) {
                query.exec(statement);
                while (query.next()) {
                }
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

/// CPU seconds of this thread for `seconds` connections running `statements`, one a second.
double everySecond(const QString& file, const QString& name, const QStringList& statements, int seconds)
{
    const double before = threadCpuSeconds();
    for (int i = 0; i < seconds; ++i) {
        onTemporaryConnection(file, name, statements);
        QThread::sleep(1);
    }
    return threadCpuSeconds() - before;
}

/// CPU percent of one core over `seconds` of the design's idle second or, with
/// `connectionsOnly`, of its two connections with nothing but the schema read.
double floorPercent(const QString& file, int seconds, bool connectionsOnly)
{
    const QString schema = QStringLiteral("pragma synchronous  = off");
    const QStringList stamp = connectionsOnly
        ? QStringList{schema}
        : QStringList{schema, QStringLiteral("pragma journal_mode = persist"),
                      QStringLiteral("REPLACE INTO NCA_TIMESTAMP (NODE_ID, LAST_UPDATED) VALUES "
                                     "(0, (SELECT strftime('%s','now')))")};
    const QStringList probe = connectionsOnly
        ? QStringList{schema}
        : QStringList{schema, QStringLiteral("pragma temp_store   = memory"),
                      QStringLiteral("SELECT * FROM NCA_TASKS WHERE NODE_ID IN(0, -1) AND "
                                     "IN_PROGRESS=0 ORDER BY NCA_TASKS_SEQUENCE ASC LIMIT 1"),
                      QStringLiteral("select * from NCA_NODES where NODE_ID=0")};
    // The pass starts half a second after the stamp, as two threads that keep their own time would.
    double stampSeconds = 0;
    std::thread heartbeat([&] { stampSeconds = everySecond(file, QStringLiteral("floor-stamp"), stamp, seconds); });
    QThread::msleep(500);
    const double probeSeconds = everySecond(file, QStringLiteral("floor-probe"), probe, seconds);
    heartbeat.join();
    return 100.0 * (stampSeconds + probeSeconds) / seconds;
}

bool waitForInitialization(const TestInstallation& install, const QProcess& nca)
{
    return TestWait::waitUntil(
               [&] {
                   return nca.state() == QProcess::NotRunning ||
                          install.readFile(QStringLiteral("var/log/nca.log"))
                              .contains("Kovo Server Daemon completed initialization");
               },
               60000) &&
           nca.state() != QProcess::NotRunning;
}

void BM_NCAIdleCpu_vs_IdleSleep(benchmark::State& state)
{
    const int seconds = int(state.range(0));
    const double ticksPerSecond = double(sysconf(_SC_CLK_TCK));
    double ncaPercent = 0, sleepPercent = 0, childrenPercent = 0, designFloor = 0, connectionsFloor = 0;
    for (auto _ : state) {
        TestInstallation install;
        // Verbosity 3 is the lowest that shows the completion line; the window runs at the shipped level.
        const QString ini = install.path(QStringLiteral("etc/nca.ini"));
        TestFiles::setIniDirectives(ini, {{"kovo_server_daemon.log_verbosity_level", "3"}});
        // Its lock and files in its own tmp/, as the control script runs it:
        // another agent on the machine does not refuse it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), install.path(QStringLiteral("tmp")));
        QProcess nca;
        nca.setProcessEnvironment(env);
        nca.setStandardOutputFile(QProcess::nullDevice());
        nca.setStandardErrorFile(QProcess::nullDevice());
        nca.start(QStringLiteral(NCA_PROGRAM), {install.path(QStringLiteral("etc/nca.ini")), QStringLiteral("-e")});
        const bool started = nca.waitForStarted(30000) && waitForInitialization(install, nca);
        const QString eventdControl = install.path(QStringLiteral("bin/eventd.sh"));
        if (!started) {
            idlecpu::stop(nca);
            if (QFileInfo::exists(eventdControl))
                QProcess::execute(eventdControl, {QStringLiteral("stop")});
            state.SkipWithError("nca did not complete its initialization");
            return;
        }
        // Start-up work that follows the line (first checks, first heartbeat) is not idleness.
        QThread::sleep(2);
        QProcess sleeper;
        sleeper.start(QStringLiteral("sleep"), {QString::number(seconds + 60)});
        sleeper.waitForStarted(30000);

        const qint64 ncaBefore = idlecpu::processTicks(nca.processId());
        const qint64 childrenBefore = idlecpu::processTicks(nca.processId(), true);
        const qint64 sleepBefore = idlecpu::processTicks(sleeper.processId());
        const QMap<QString, qint64> threadsBefore = idlecpu::threadRunNs(nca.processId());
        QThread::sleep(ulong(seconds));
        const qint64 ncaAfter = idlecpu::processTicks(nca.processId());
        const qint64 childrenAfter = idlecpu::processTicks(nca.processId(), true);
        const qint64 sleepAfter = idlecpu::processTicks(sleeper.processId());
        const QMap<QString, qint64> threadsAfter = idlecpu::threadRunNs(nca.processId());
        idlecpu::stop(nca);
        idlecpu::stop(sleeper);
        if (QFileInfo::exists(eventdControl))
            QProcess::execute(eventdControl, {QStringLiteral("stop")});
        const QString copy = install.path(QStringLiteral("tmp/floor.db"));
        QFile::copy(install.path(QStringLiteral("var/db/nca.db")), copy);
        designFloor = floorPercent(copy, seconds, false);
        connectionsFloor = floorPercent(copy, seconds, true);
        if (ncaBefore < 0 || ncaAfter < 0) {
            state.SkipWithError("nca ended during the window");
            return;
        }
        idlecpu::printThreads(threadsBefore, threadsAfter, seconds);
        ncaPercent = 100.0 * double(ncaAfter - ncaBefore) / ticksPerSecond / seconds;
        sleepPercent = 100.0 * double(sleepAfter - sleepBefore) / ticksPerSecond / seconds;
        childrenPercent = 100.0 * double(childrenAfter - childrenBefore) / ticksPerSecond / seconds;
    }
    std::printf("\nIdle nca: %.3f %% of a core (and %.3f %% in the programs it ran); floor of its design %.3f %%, of "
                "its two connections alone %.3f %%; goal 0.1 %%; %.2fx the design's floor\n\n",
                ncaPercent, childrenPercent, designFloor, connectionsFloor,
                designFloor > 0 ? ncaPercent / designFloor : 0.0);
    state.counters["nca_cpu_percent"] = ncaPercent;
    state.counters["sleep_cpu_percent"] = sleepPercent;
    state.counters["children_cpu_percent"] = childrenPercent;
    state.counters["design_floor_percent"] = designFloor;
    state.counters["connections_floor_percent"] = connectionsFloor;
    state.counters["nca_to_floor_ratio"] = designFloor > 0 ? ncaPercent / designFloor : 0;
    state.counters["goal_percent"] = 0.1;
    // Clock ticks are 10 ms: the ratio to an idle process, floored at one tick.
    const double floor = 100.0 / ticksPerSecond / seconds;
    state.counters["nca_to_sleep_ratio"] = ncaPercent / qMax(sleepPercent, floor);
}
} // namespace

int main(int argc, char** argv)
{
    return idlecpu::runMain(argc, argv, "BM_NCAIdleCpu_vs_IdleSleep", BM_NCAIdleCpu_vs_IdleSleep);
}
