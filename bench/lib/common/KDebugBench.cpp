// Cost of a log statement: suppressed by its stream's level (on every hot
// path of the system), cached, and written to a file.
#include "KDebug.h"
#include "KGlobals.h"

#include <QtCore/QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

namespace
{
struct LogFile
{
    QTemporaryDir dir;
    KDebug::StreamId id;

    explicit LogFile(const char* name)
    {
        qputenv("KOVO_TMPDIR", QFile::encodeName(dir.path()));
        id = KDebug::registerStream(name, QFile::encodeName(dir.filePath(QString::fromLatin1(name) + ".log")).constData());
    }
    ~LogFile()
    {
        KDebug::unregisterStream(id);
        KGlobals::cleanupSemaphore(QStringLiteral("bench_rotationSem"), KDebug::DEVNULL);
    }
};

const QString Text = QStringLiteral("a QString item");
} // namespace

// The floor: one comparison of a level held in memory.
static void BM_LevelComparisonOnly(benchmark::State& state)
{
    volatile int level = KDebug::KERROR;
    int written = 0;
    for (auto _ : state) {
        if (level >= KDebug::KDBG3)
            ++written;
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(BM_LevelComparisonOnly);

// A DBG3 statement on a stream at ERROR with the cache ring off.
static void BM_SuppressedStatement(benchmark::State& state)
{
    LogFile log("bench");
    int i = 0;
    for (auto _ : state) {
        kDebug3(log.id) << "item" << ++i << Text << 2.5;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SuppressedStatement);

// The same line started without the logging site's test: an inactive line
// that still skips the text of its items.
static void BM_SuppressedInactiveLine(benchmark::State& state)
{
    LogFile log("bench");
    int i = 0;
    for (auto _ : state) {
        KDebug::startLine(log.id, KDebug::KDBG3) << "item" << ++i << Text << 2.5;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SuppressedInactiveLine);

// With the cache ring on, a suppressed line is formatted into the ring.
static void BM_SuppressedStatementIntoCacheRing(benchmark::State& state)
{
    LogFile log("bench");
    KDebug::setCacheLogifEnabledValue(log.id, true);
    int i = 0;
    for (auto _ : state)
        kDebug3(log.id) << "item" << ++i << Text << 2.5;
}
BENCHMARK(BM_SuppressedStatementIntoCacheRing);

// A written line: header, items, one write and a flush.
static void BM_WrittenLine(benchmark::State& state)
{
    LogFile log("bench");
    int i = 0;
    for (auto _ : state)
        kDebugError(log.id) << "item" << ++i << Text << 2.5;
}
BENCHMARK(BM_WrittenLine);

// A written line on a stream with size rotation: adds the semaphore and the size check.
static void BM_WrittenLineWithRotationCheck(benchmark::State& state)
{
    LogFile log("bench");
    KDebug::setRotationSize(log.id, 1000);
    int i = 0;
    for (auto _ : state)
        kDebugError(log.id) << "item" << ++i << Text << 2.5;
}
BENCHMARK(BM_WrittenLineWithRotationCheck);

KOVO_BENCHMARK_MAIN();
