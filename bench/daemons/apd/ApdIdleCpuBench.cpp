// CPU of the idle deployment daemon: `apd -e <install>/etc/apd.ini` on a
// fresh SQLite installation with no task, measured from /proc over a window
// (default 60 s; `--idle_seconds=N` sets it), beside an idle `sleep` process
// measured over the same window. The threads that used any CPU in the window
// are printed on standard error with their CPU in ms per second. Goal: under
// 0.1 % of one core.
#include "IdleCpuBench.h"
#include "TestInstallation.h"
#include "TestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QThread>

#include <benchmark/benchmark.h>

#include <cstring>
#include <unistd.h>

namespace
{
bool waitForStart(const TestInstallation& install)
{
    return TestWait::waitUntil(
        [&] { return install.readFile(QStringLiteral("var/log/apd.log")).contains("Starting up..."); }, 60000);
}

void BM_ApdIdleCpu_vs_IdleSleep(benchmark::State& state)
{
    const int seconds = int(state.range(0));
    const double ticksPerSecond = double(sysconf(_SC_CLK_TCK));
    double apdPercent = 0, sleepPercent = 0;
    for (auto _ : state) {
        TestInstallation install;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), install.path(QStringLiteral("tmp")));
        QProcess apd;
        apd.setProcessEnvironment(env);
        apd.setStandardOutputFile(QProcess::nullDevice());
        apd.setStandardErrorFile(QProcess::nullDevice());
        apd.start(QStringLiteral(APD_PROGRAM), {QStringLiteral("-e"), install.path(QStringLiteral("etc/apd.ini"))});
        if (!apd.waitForStarted(30000) || !waitForStart(install)) {
            state.SkipWithError("apd did not start");
            idlecpu::stop(apd);
            return;
        }
        QProcess sleeper;
        sleeper.start(QStringLiteral("sleep"), {QString::number(seconds + 60)});
        sleeper.waitForStarted(30000);

        const qint64 apdBefore = idlecpu::processTicks(apd.processId());
        const qint64 sleepBefore = idlecpu::processTicks(sleeper.processId());
        const QMap<QString, qint64> threadsBefore = idlecpu::threadRunNs(apd.processId());
        QThread::sleep(ulong(seconds));
        const qint64 apdAfter = idlecpu::processTicks(apd.processId());
        const qint64 sleepAfter = idlecpu::processTicks(sleeper.processId());
        const QMap<QString, qint64> threadsAfter = idlecpu::threadRunNs(apd.processId());
        idlecpu::printThreads(threadsBefore, threadsAfter, seconds);
        idlecpu::stop(apd);
        idlecpu::stop(sleeper);
        if (apdBefore < 0 || apdAfter < 0) {
            state.SkipWithError("apd ended during the window");
            return;
        }
        apdPercent = 100.0 * double(apdAfter - apdBefore) / ticksPerSecond / seconds;
        sleepPercent = 100.0 * double(sleepAfter - sleepBefore) / ticksPerSecond / seconds;
    }
    state.counters["apd_cpu_percent"] = apdPercent;
    state.counters["sleep_cpu_percent"] = sleepPercent;
    state.counters["goal_percent"] = 0.1;
    // Clock ticks are 10 ms: the ratio to an idle process, floored at one tick.
    const double floor = 100.0 / ticksPerSecond / seconds;
    state.counters["apd_to_sleep_ratio"] = apdPercent / qMax(sleepPercent, floor);
}
} // namespace

int main(int argc, char** argv)
{
    return idlecpu::runMain(argc, argv, "BM_ApdIdleCpu_vs_IdleSleep", BM_ApdIdleCpu_vs_IdleSleep);
}
