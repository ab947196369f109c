// Latency from a deployment task row inserted into deployment_tasks to its
// pickup by a running `apd -e` (the row is gone once the task step ran),
// beside the poll interval `kovo_deployment.tasks_check_interval` (1 s
// here), which is the floor the design allows: a row waits for the next
// pass. Rows of an unknown type are used, so the work itself costs nothing.
// Each row is inserted at a random phase of the daemon's cycle (a pause
// drawn evenly from one interval after the previous pickup; a fixed seed), so
// the mean is comparable with half the interval, the mean wait the design
// allows, and the worst with the whole interval. Prints the mean and worst
// latency and their ratios to those.
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

namespace
{
const int kIntervalSeconds = 1;

bool waitFor(const std::function<bool()>& condition, int ms)
{
    return TestWait::waitUntil(condition, ms, 2);
}

void BM_ApdTaskPickup_vs_PollInterval(benchmark::State& state)
{
    TestInstallation install;
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")),
                                {{"kovo_deployment.tasks_check_interval", QByteArray::number(kIntervalSeconds)},
                                 {"kovo_deployment.detect_apps", "0"}});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KOVO_TMPDIR"), install.path(QStringLiteral("tmp")));
    QProcess apd;
    apd.setProcessEnvironment(env);
    apd.setStandardOutputFile(QProcess::nullDevice());
    apd.setStandardErrorFile(QProcess::nullDevice());
    apd.start(QStringLiteral(APD_PROGRAM), {QStringLiteral("-e"), install.path(QStringLiteral("etc/apd.ini"))});
    const auto started = [&] { return install.readFile(QStringLiteral("var/log/apd.log")).contains("Starting up..."); };
    if (!apd.waitForStarted(30000) || !waitFor(started, 60000)) {
        state.SkipWithError("apd did not start");
        apd.kill();
        apd.waitForFinished(5000);
        return;
    }
    double totalMs = 0, worstMs = 0;
    int rows = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        db.setDatabaseName(install.path(QStringLiteral("var/db/deployment.db")));
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        if (!db.open()) {
            state.SkipWithError("cannot open deployment.db");
        } else {
            std::mt19937 random(20261228);
            std::uniform_int_distribution<int> phaseMs(0, kIntervalSeconds * 1000 - 1);
            for (auto _ : state) {
                // Right after a pickup the daemon has just begun its pause: a row put then waits a whole interval.
                QThread::msleep(ulong(phaseMs(random)));
                QSqlQuery insert(db);
                insert.exec(QStringLiteral("INSERT INTO deployment_tasks (node_id, type) VALUES (0, 'BENCH_NOOP')"));
                const qint64 id = insert.lastInsertId().toLongLong();
                QElapsedTimer timer;
                timer.start();
                const bool taken = waitFor(
                    [&] {
                        QSqlQuery query(db);
                        query.exec(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks WHERE task_id = %1").arg(id));
                        return query.next() && query.value(0).toInt() == 0;
                    },
                    30000);
                if (!taken) {
                    state.SkipWithError("the task was not picked up within 30 s");
                    break;
                }
                const double ms = double(timer.nsecsElapsed()) / 1e6;
                totalMs += ms;
                worstMs = qMax(worstMs, ms);
                ++rows;
            }
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    apd.terminate();
    if (!apd.waitForFinished(30000)) {
        apd.kill();
        apd.waitForFinished(5000);
    }
    if (rows == 0)
        return;
    const double intervalMs = kIntervalSeconds * 1000.0;
    state.counters["pickup_mean_ms"] = totalMs / rows;
    state.counters["pickup_worst_ms"] = worstMs;
    state.counters["poll_interval_ms"] = intervalMs;
    state.counters["mean_to_half_interval_ratio"] = totalMs / rows / (intervalMs / 2);
    state.counters["worst_to_interval_ratio"] = worstMs / intervalMs;
    std::printf("\nPickup of %d rows put at random phases: mean %.1f ms (%.2fx half the %.0f ms interval), worst %.1f ms "
                "(%.2fx the interval)\n\n",
                rows, totalMs / rows, totalMs / rows / (intervalMs / 2), intervalMs, worstMs, worstMs / intervalMs);
}
BENCHMARK(BM_ApdTaskPickup_vs_PollInterval)->Iterations(20)->Unit(benchmark::kMillisecond);
} // namespace

KOVO_BENCHMARK_MAIN();
