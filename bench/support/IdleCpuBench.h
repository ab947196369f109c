// What the idle-daemon CPU benchmarks share: clock ticks of a process and the
// run time of its threads from /proc, stopping a process, and a main that
// takes the measured window (`--idle_seconds=N`, 60 s unless given) and runs
// one benchmark once, ending with 1 when it could not run.
#ifndef IDLECPUBENCH_H
#define IDLECPUBENCH_H

#include "BenchMain.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QProcess>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace idlecpu
{
/// User plus system clock ticks of a /proc stat file (fields 14 and 15), or
/// with `children` those of the children it waited for (16 and 17); -1 when it is gone.
inline qint64 ticksOf(const QString& statPath, bool children = false)
{
    QFile stat(statPath);
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const int first = children ? 13 : 11;
    if (fields.size() < first + 2)
        return -1;
    return fields.at(first).toLongLong() + fields.at(first + 1).toLongLong();
}

inline qint64 processTicks(qint64 pid, bool children = false)
{
    return ticksOf(QStringLiteral("/proc/%1/stat").arg(pid), children);
}

/// Nanoseconds each thread ran, from schedstat, keyed by "tid name".
inline QMap<QString, qint64> threadRunNs(qint64 pid)
{
    QMap<QString, qint64> ns;
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(base + QLatin1Char('/') + tid + QStringLiteral("/comm"));
        QFile schedstat(base + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
        if (!comm.open(QIODevice::ReadOnly) || !schedstat.open(QIODevice::ReadOnly))
            continue;
        const QString name = QString::fromLocal8Bit(comm.readAll()).trimmed();
        ns.insert(tid + QLatin1Char(' ') + name, schedstat.readAll().split(' ').value(0).toLongLong());
    }
    return ns;
}

/// Prints on standard error each thread that ran between the two readings, in ms per second.
inline void printThreads(const QMap<QString, qint64>& before, const QMap<QString, qint64>& after, int seconds)
{
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const qint64 used = it.value() - before.value(it.key(), 0);
        if (used > 0)
            std::fprintf(stderr, "thread %s: %.3f ms/s\n", qPrintable(it.key()), double(used) / 1e6 / seconds);
    }
}

inline void stop(QProcess& process)
{
    process.terminate();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

/// Runs `function` once under `name` with the window in seconds as its argument.
inline int runMain(int argc, char** argv, const char* name, void (*function)(benchmark::State&))
{
    int seconds = 60;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--idle_seconds=", 15) == 0)
            seconds = std::max(1, std::atoi(argv[i] + 15));
        else
            rest.push_back(argv[i]);
    }
    int restCount = int(rest.size());
    benchmark::RegisterBenchmark(name, function)->Arg(seconds)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data()))
        return 1;
    const bool allRan = benchRunSpecifiedAllRan();
    benchmark::Shutdown();
    return allRan ? 0 : 1;
}
} // namespace idlecpu

#endif // IDLECPUBENCH_H
