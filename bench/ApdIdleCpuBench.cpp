// CPU of the idle deployment daemon: `apd -e <install>/etc/apd.ini` on a
// fresh SQLite installation with no task, measured from /proc over a window
// (default 60 s; `--idle_seconds=N` sets it), beside an idle `sleep` process
// measured over the same window. Goal: under 0.1 % of one core.
#include "TestInstallation.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QThread>

#include <benchmark/benchmark.h>

#include <cstring>
#include <unistd.h>

namespace
{
int g_idleSeconds = 60;

/// User plus system clock ticks of a process; -1 when it is gone.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return fields.at(11).toLongLong() + fields.at(12).toLongLong();
}

bool waitForStart(const TestInstallation& install)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60000) {
        if (install.readFile(QStringLiteral("var/log/apd.log")).contains("Starting up..."))
            return true;
        QThread::msleep(20);
    }
    return false;
}

void stop(QProcess& process)
{
    process.terminate();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
    }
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
            stop(apd);
            return;
        }
        QProcess sleeper;
        sleeper.start(QStringLiteral("sleep"), {QString::number(seconds + 60)});
        sleeper.waitForStarted(30000);

        const qint64 apdBefore = cpuTicks(apd.processId());
        const qint64 sleepBefore = cpuTicks(sleeper.processId());
        QThread::sleep(ulong(seconds));
        const qint64 apdAfter = cpuTicks(apd.processId());
        const qint64 sleepAfter = cpuTicks(sleeper.processId());
        stop(apd);
        stop(sleeper);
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
    // --idle_seconds=N: the measured window (60 s unless given).
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--idle_seconds=", 15) == 0)
            g_idleSeconds = qMax(1, std::atoi(argv[i] + 15));
        else
            rest.push_back(argv[i]);
    }
    int restCount = int(rest.size());
    benchmark::RegisterBenchmark("BM_ApdIdleCpu_vs_IdleSleep", BM_ApdIdleCpu_vs_IdleSleep)
        ->Arg(g_idleSeconds)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
