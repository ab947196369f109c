// Cost of a log statement: suppressed by its stream's level (on every hot
// path of the system), cached, and written to a file, from one thread, from
// several and from several processes on one file, and while another process
// holds a lock on the file for good or lets it go now and then.
#include "KDebug.h"
#include "KGlobals.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// ---------------------------------------------------------------------------
// Several writers on one file, each line as BM_WrittenLine's, beside the
// floor: write(2) of a line as long, from as many threads or processes.

namespace
{
const int LinesPerWriter = 20000;
// As long as a line of the statement below.
const QByteArray PlainLine = QByteArray(64, 'p') + '\n';

void writeLines(KDebug::StreamId id)
{
    for (int i = 0; i < LinesPerWriter; ++i)
        kDebugError(id) << "item" << i << Text << 2.5;
}

void writePlainLines(int fd)
{
    for (int i = 0; i < LinesPerWriter; ++i) {
        if (::write(fd, PlainLine.constData(), size_t(PlainLine.size())) != PlainLine.size())
            break;
    }
}

/// Runs `write` in `writers` threads released together; the wall time in ns.
template <typename Write>
qint64 inThreads(int writers, Write write)
{
    std::atomic<int> ready(0);
    std::atomic<bool> go(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([&]() {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            write();
        });
    }
    while (ready.load() < writers)
        std::this_thread::yield();
    QElapsedTimer timer;
    timer.start();
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    return timer.nsecsElapsed();
}

/// Runs `write` in `writers` forked processes, each after `prepare` (its own
/// open file, as separate programs have), released together; the wall time
/// in ns, -1 when a process failed.
template <typename Prepare, typename Write>
qint64 inProcesses(int writers, Prepare prepare, Write write)
{
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0)
        return -1;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            auto prepared = prepare();
            char c = 'r';
            if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 0)
                ::_exit(1);
            write(prepared);
            ::_exit(0);
        }
        if (pid > 0)
            children.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    bool ok = int(children.size()) == writers;
    char c;
    for (int w = 0; ok && w < writers; ++w)
        ok = ::read(ready[0], &c, 1) == 1;
    QElapsedTimer timer;
    timer.start();
    // Released all at once: the gate's end seen by every reader.
    ::close(go[1]);
    for (pid_t child : children) {
        int status = 0;
        ok = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    const qint64 elapsed = timer.nsecsElapsed();
    ::close(ready[0]);
    return ok ? elapsed : -1;
}

void reportLines(benchmark::State& state, qint64 lines, double oursNs, double plainNs)
{
    state.SetItemsProcessed(state.iterations() * lines);
    state.counters["ns_per_line"] = benchmark::Counter(oursNs / double(lines), benchmark::Counter::kAvgIterations);
    state.counters["ratio_to_write"] = oursNs / plainNs;
}
} // namespace

// Threads of one process on one stream (and so one open file).
static void BM_LinesFromThreads(benchmark::State& state)
{
    const int writers = int(state.range(0));
    LogFile log("bench");
    if (state.range(1) != 0)
        KDebug::setRotationSize(log.id, 1000);
    const QByteArray plainPath = QFile::encodeName(log.dir.filePath(QStringLiteral("plain.log")));
    const int plain = ::open(plainPath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    double oursNs = 0;
    double plainNs = 0;
    for (auto _ : state) {
        const qint64 ours = inThreads(writers, [&]() { writeLines(log.id); });
        plainNs += double(inThreads(writers, [&]() { writePlainLines(plain); }));
        oursNs += double(ours);
        state.SetIterationTime(double(ours) / 1e9);
    }
    ::close(plain);
    reportLines(state, qint64(writers) * LinesPerWriter, oursNs, plainNs);
}
BENCHMARK(BM_LinesFromThreads)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"threads", "rotation_check"})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Processes each with a stream of its own on one file.
static void BM_LinesFromProcesses(benchmark::State& state)
{
    const int writers = int(state.range(0));
    const bool rotationCheck = state.range(1) != 0;
    LogFile log("bench");
    const QByteArray path = QFile::encodeName(log.dir.filePath(QStringLiteral("bench.log")));
    const QByteArray plainPath = QFile::encodeName(log.dir.filePath(QStringLiteral("plain.log")));
    double oursNs = 0;
    double plainNs = 0;
    for (auto _ : state) {
        const qint64 ours = inProcesses(
            writers,
            [&]() {
                const KDebug::StreamId id = KDebug::registerStream("bench", path.constData());
                if (rotationCheck)
                    KDebug::setRotationSize(id, 1000);
                return id;
            },
            [](KDebug::StreamId id) { writeLines(id); });
        const qint64 floor = inProcesses(
            writers, [&]() { return ::open(plainPath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); },
            [](int fd) { writePlainLines(fd); });
        if (ours < 0 || floor < 0) {
            state.SkipWithError("a writer failed");
            return;
        }
        oursNs += double(ours);
        plainNs += double(floor);
        state.SetIterationTime(double(ours) / 1e9);
    }
    reportLines(state, qint64(writers) * LinesPerWriter, oursNs, plainNs);
}
BENCHMARK(BM_LinesFromProcesses)
    ->ArgsProduct({{4}, {0, 1}})
    ->ArgNames({"processes", "rotation_check"})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// A lock that another process holds for good on the log: whoever may open
// the file may lock it. Another open file of the log, in this process, locks
// as another process's would.

namespace
{
/// Holds a lock of its own open file on the whole log for its lifetime.
struct HeldLock
{
    int fd;
    HeldLock(const QByteArray& path, short type) : fd(::open(path.constData(), O_RDWR | O_CLOEXEC))
    {
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~HeldLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

// 100 lines (from 1 or 4 threads) while another holds a write lock: a sink
// that waited once goes on without it.
static void BM_HundredLinesUnderAWriteLockHeldForGood(benchmark::State& state)
{
    const int writers = int(state.range(0));
    LogFile log("bench");
    // Taken before the stream's first line, as it is once taken for good.
    const HeldLock held(QFile::encodeName(log.dir.filePath(QStringLiteral("bench.log"))), F_WRLCK);
    if (held.fd < 0) {
        state.SkipWithError("cannot lock the log");
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        const qint64 ns = inThreads(writers, [&]() {
            for (int i = 0; i < 100 / writers; ++i)
                kDebugError(log.id) << "item" << i << Text << 2.5;
        });
        seconds += double(ns) / 1e9;
        state.SetIterationTime(double(ns) / 1e9);
    }
    state.counters["seconds"] = benchmark::Counter(seconds, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HundredLinesUnderAWriteLockHeldForGood)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("threads")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Three rotations of a 1 MB log, each in a second of its own (copies are
// named by the second), timed over the line that rotates; while another
// holds a read lock on the log, and without.
static void BM_ThreeRotationsUnderAReadLockHeldForGood(benchmark::State& state)
{
    LogFile log("bench");
    KDebug::setRotationSize(log.id, 1);
    const QByteArray path = QFile::encodeName(log.dir.filePath(QStringLiteral("bench.log")));
    kDebugError(log.id) << "first";
    std::unique_ptr<HeldLock> held;
    if (state.range(0) != 0) {
        held.reset(new HeldLock(path, F_RDLCK));
        if (held->fd < 0) {
            state.SkipWithError("cannot lock the log");
            return;
        }
    }
    const QByteArray filler = QByteArray(1023, 'f') + '\n';
    int rotations = 0;
    for (auto _ : state) {
        qint64 ns = 0;
        for (int r = 0; r < 3; ++r) {
            // Past the limit, with whole lines written around the stream.
            const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
            for (int k = 0; k < 1025 && fd >= 0; ++k) {
                if (::write(fd, filler.constData(), size_t(filler.size())) != filler.size())
                    break;
            }
            if (fd >= 0)
                ::close(fd);
            // The clock the copy names come from.
            const time_t second = ::time(nullptr);
            while (::time(nullptr) == second)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            QElapsedTimer timer;
            timer.start();
            kDebugError(log.id) << "rotates";
            ns += timer.nsecsElapsed();
            struct stat info;
            if (::stat(path.constData(), &info) == 0 && info.st_size < 1048576)
                ++rotations;
        }
        state.SetIterationTime(double(ns) / 1e9);
    }
    state.counters["rotations"] = benchmark::Counter(double(rotations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ThreeRotationsUnderAReadLockHeldForGood)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("read_lock_held")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// A lock of another process that comes and goes: let go for 50 ms every 4 s,
// within the sink's 5 s wait. A thread of this process toggles it through an
// open file of its own.

namespace
{
class ToggledLock
{
public:
    /// A write lock on every time slot to come, as a sink counts them (the
    /// byte 2^40 + the 10 ms slot of the monotonic clock), or a read lock on
    /// the whole log.
    ToggledLock(const QByteArray& path, bool slotsToCome)
        : _fd(::open(path.constData(), O_RDWR | O_CLOEXEC)), _stop(false), _held(false)
    {
        if (_fd >= 0)
            _thread = std::thread([this, slotsToCome]() { toggle(slotsToCome); });
        while (_fd >= 0 && !_held.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ToggledLock()
    {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        if (_fd >= 0)
            ::close(_fd);
    }
    bool held() const { return _held.load(); }

private:
    void toggle(bool slotsToCome)
    {
        while (!_stop.load()) {
            struct flock lock;
            std::memset(&lock, 0, sizeof lock);
            lock.l_whence = SEEK_SET;
            lock.l_type = slotsToCome ? F_WRLCK : F_RDLCK;
            for (;;) {
                struct timespec now;
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                lock.l_start = slotsToCome ? (off_t(1) << 40) + (qint64(now.tv_sec) * 1000000000 + now.tv_nsec) / 10000000 + 1 : 0;
                if (::fcntl(_fd, F_OFD_SETLK, &lock) == 0 || _stop.load())
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            _held = true;
            sleepUnlessStopped(4000);
            lock.l_type = F_UNLCK;
            lock.l_start = 0;
            ::fcntl(_fd, F_OFD_SETLK, &lock);
            sleepUnlessStopped(50);
        }
    }
    void sleepUnlessStopped(int ms)
    {
        for (int slept = 0; slept < ms && !_stop.load(); slept += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    int _fd;
    std::atomic<bool> _stop;
    std::atomic<bool> _held;
    std::thread _thread;
};
} // namespace

// 600 lines a millisecond apart under a write lock on the slots to come, and
// 2,000 lines of 2 kB half a millisecond apart across 1 MB rotations (three
// of them) under a read lock on the whole log: the seconds they take, with
// the lock and without.
static void BM_LinesUnderALockThatComesAndGoes(benchmark::State& state)
{
    const bool writeLock = state.range(0) != 0;
    const bool locked = state.range(1) != 0;
    LogFile log("bench");
    const QByteArray path = QFile::encodeName(log.dir.filePath(QStringLiteral("bench.log")));
    if (!writeLock)
        KDebug::setRotationSize(log.id, 1);
    kDebugError(log.id) << "first";
    const int lines = writeLock ? 600 : 2000;
    const QByteArray item(writeLock ? 40 : 2014, 'i');
    double seconds = 0;
    for (auto _ : state) {
        std::unique_ptr<ToggledLock> toggled;
        if (locked)
            toggled.reset(new ToggledLock(path, writeLock));
        if (toggled && !toggled->held()) {
            state.SkipWithError("cannot lock the log");
            return;
        }
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < lines; ++i) {
            kDebugError(log.id) << item;
            std::this_thread::sleep_for(std::chrono::microseconds(writeLock ? 1000 : 500));
        }
        const qint64 ns = timer.nsecsElapsed();
        seconds += double(ns) / 1e9;
        state.SetIterationTime(double(ns) / 1e9);
    }
    state.counters["seconds"] = benchmark::Counter(seconds, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LinesUnderALockThatComesAndGoes)
    ->ArgsProduct({{1, 0}, {1, 0}})
    ->ArgNames({"write_lock", "locked"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

KOVO_BENCHMARK_MAIN();
