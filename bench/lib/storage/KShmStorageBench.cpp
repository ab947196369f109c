// Fetch and store per operation in the shared-memory store at 100,000 keys of
// 100 bytes, in one and in eight worker processes at once, beside APCu doing
// the same under php8.2-cli (apc.enable_cli=1) on the same keys and values,
// its own PHP loop overhead subtracted. Prints our ns/op, APCu's and the ratio.
//
// APCu in the command-line interpreter keeps one cache per process, so its
// eight processes do not contend as ours do on the one writer lock (our
// readers take none); and its numbers include the PHP call, which ours (the
// engine alone) do not.
#include "KShmStorage.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
const int KeyCount = 100000;
const qint64 MappingSize = 64 * 1024 * 1024;
const QByteArray Value(100, 'v');

QList<QByteArray> makeKeys()
{
    QList<QByteArray> keys;
    keys.reserve(KeyCount);
    for (int i = 0; i < KeyCount; ++i)
        keys.append("key" + QByteArray::number(qint64(i) * 7919));
    return keys;
}

const char* const ApcuScript = R"(<?php
$n = (int)$argv[1];
$keys = [];
for ($i = 0; $i < $n; $i++) { $keys[] = "key" . ($i * 7919); }
$v = str_repeat('v', 100);
$t = hrtime(true); foreach ($keys as $k) { $x = $k; } $loop = hrtime(true) - $t;
$t = hrtime(true); foreach ($keys as $k) { apcu_store($k, $v); } $store = hrtime(true) - $t;
$t = hrtime(true); foreach ($keys as $k) { $x = apcu_fetch($k); } $fetch = hrtime(true) - $t;
printf("%F %F\n", ($store - $loop) / $n, ($fetch - $loop) / $n);
)";

struct Reference
{
    double storeNs = 0;
    double fetchNs = 0;
    bool ok = false;
};

/// APCu's ns/op, averaged over `processes` interpreters run at once; once per count.
Reference apcu(int processes)
{
    static std::map<int, Reference> done;
    auto found = done.find(processes);
    if (found != done.end())
        return found->second;
    QTemporaryDir dir;
    const QString script = dir.filePath("apcu.php");
    QFile file(script);
    file.open(QIODevice::WriteOnly);
    file.write(ApcuScript);
    file.close();
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < processes; ++i) {
        runs.emplace_back(new QProcess);
        runs.back()->start("php8.2", {"-n", "-d", "extension=apcu.so", "-d", "apc.enable_cli=1", "-d",
                                      "apc.shm_size=256M", script, QString::number(KeyCount)});
    }
    Reference result;
    result.ok = true;
    for (auto& run : runs) {
        if (!run->waitForFinished(300000) || run->exitCode() != 0) {
            result.ok = false;
            continue;
        }
        const QList<QByteArray> parts = run->readAllStandardOutput().trimmed().split(' ');
        if (parts.size() != 2) {
            result.ok = false;
            continue;
        }
        result.storeNs += parts[0].toDouble() / processes;
        result.fetchNs += parts[1].toDouble() / processes;
    }
    done[processes] = result;
    return result;
}

/// Runs the pass in `processes` forked workers at once, each over every key
/// with its own engine on the same mappings; their mean ns/op, -1 on failure.
template <typename Pass>
double ourNsPerOp(int processes, Pass pass)
{
    std::vector<std::pair<pid_t, int>> workers;
    for (int i = 0; i < processes; ++i) {
        int fds[2];
        if (::pipe(fds) != 0)
            return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            KShmStorage engine(KShmStorage::KShmStorageInit("bench_cache", MappingSize, 1, "KShmStorage"),
                               KDebug::DEVNULL);
            engine.setErrorStream(KDebug::DEVNULL);
            const QList<QByteArray> keys = makeKeys();
            QElapsedTimer timer;
            timer.start();
            const bool ok = pass(engine, keys);
            const double ns = double(timer.nsecsElapsed()) / KeyCount;
            const double out = ok ? ns : -1;
            ::_exit(::write(fds[1], &out, sizeof out) == sizeof out ? 0 : 1);
        }
        ::close(fds[1]);
        workers.emplace_back(pid, fds[0]);
    }
    double total = 0;
    bool ok = true;
    for (auto& worker : workers) {
        double ns = -1;
        if (::read(worker.second, &ns, sizeof ns) != sizeof ns || ns < 0)
            ok = false;
        total += ns;
        ::close(worker.second);
        int status = 0;
        ::waitpid(worker.first, &status, 0);
    }
    return ok ? total / processes : -1;
}

struct Setup
{
    Setup()
    {
        qputenv("KOVO_TMPDIR", dir.path().toLocal8Bit());
        qunsetenv("INSTALLATION_UID");
        engine.reset(new KShmStorage(KShmStorage::KShmStorageInit("bench_cache", MappingSize, 1, "KShmStorage"),
                                     KDebug::DEVNULL));
        engine->setErrorStream(KDebug::DEVNULL);
    }
    ~Setup() { engine->deleteShm(KDebug::DEVNULL); }
    QTemporaryDir dir;
    std::unique_ptr<KShmStorage> engine;
};

bool storeAll(KShmStorage& engine, const QList<QByteArray>& keys)
{
    bool cleared = false;
    for (const QByteArray& key : keys)
        if (!engine.insert("bench", key, Value.constData(), size_t(Value.size()), cleared, 0, false))
            return false;
    return !cleared;
}

bool fetchAll(KShmStorage& engine, const QList<QByteArray>& keys)
{
    size_t size = 0;
    for (const QByteArray& key : keys)
        if (!engine.value("bench", key, &size) || size != size_t(Value.size()))
            return false;
    return true;
}

void report(benchmark::State& state, double ours, double theirs, bool theirsOk)
{
    state.counters["ns_per_op"] = ours;
    if (theirsOk && theirs > 0) {
        state.counters["apcu_ns_per_op"] = theirs;
        state.counters["ratio_to_apcu"] = ours / theirs;
    } else {
        state.SetLabel("APCu reference unavailable (php8.2-apcu)");
    }
}

/// Times passes of every worker over the keys; `prefill` stores them first,
/// `clearFirst` empties the namespace before each pass.
template <typename Pass>
void measure(benchmark::State& state, Pass pass, bool prefill, bool clearFirst, bool storing)
{
    const int processes = int(state.range(0));
    Setup setup;
    if (prefill && !storeAll(*setup.engine, makeKeys())) {
        state.SkipWithError("prefill failed");
        return;
    }
    double ours = 0;
    for (auto _ : state) {
        if (clearFirst)
            setup.engine->clear("bench");
        QElapsedTimer timer;
        timer.start();
        ours = ourNsPerOp(processes, pass);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (ours < 0)
            state.SkipWithError("a worker failed");
    }
    const Reference ref = apcu(processes);
    report(state, ours, storing ? ref.storeNs : ref.fetchNs, ref.ok);
}

void BM_ShmStore(benchmark::State& state)
{
    measure(state, storeAll, false, true, true);
}

void BM_ShmFetch(benchmark::State& state)
{
    measure(state, fetchAll, true, false, false);
}
} // namespace

BENCHMARK(BM_ShmStore)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShmFetch)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

KOVO_BENCHMARK_MAIN();
