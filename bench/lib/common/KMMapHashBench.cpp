// Lookups and inserts in the shared-memory hash at 1k, 10k and 100k keys,
// next to an in-process QHash as the floor.
#include "KMMapHash.h"

#include <QtCore/QHash>
#include <QtCore/QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

namespace {

// Each key is unique because i * 7919 stays within int for the sizes used here: the last key at n
// = 100000 ends in 791892081. The product would overflow once i passes 271181, so larger arguments
// need a wider type.
QList<QByteArray> makeKeys(int n)
{
    QList<QByteArray> keys;
    keys.reserve(n);
    for (int i = 0; i < n; ++i)
        keys.append("/app/url/" + QByteArray::number(i * 7919));
    return keys;
}

const QByteArray kValue(32, 'v');

// Room for every key of a run, with some slack for replaced values.
size_t roomFor(int n)
{
    // The cast comes first, so the whole product is computed in size_t. The 32 matches the length
    // of kValue and has to follow it. For n = 1000 this gives 1000 * 208 + 4096 = 212096 bytes.
    return size_t(n) * (48 + 32 + 24) * 2 + 4096;
}

// Declare it before the KMMapHash: the environment is then set before create() runs, and the
// directory is removed only after the hash has been destroyed.
struct Segment
{
    Segment()
    {
        qputenv("KOVO_TMPDIR", dir.path().toLocal8Bit());
        qunsetenv("INSTALLATION_UID");
    }
    QTemporaryDir dir;
};

void BM_KMMapHashInsert(benchmark::State& state)
{
    const int n = int(state.range(0));
    const QList<QByteArray> keys = makeKeys(n);
    Segment segment;
    KMMapHash hash;
    if (!hash.create("bench_insert", roomFor(n))) {
        state.SkipWithError("cannot create the segment");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Emptying the table off the clock makes each iteration insert new keys instead of
        // replacing the values of the previous round.
        hash.clear();
        state.ResumeTiming();
        for (const QByteArray& k : keys)
            benchmark::DoNotOptimize(hash.insert(k, kValue));
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_KMMapHashLookup(benchmark::State& state)
{
    const int n = int(state.range(0));
    const QList<QByteArray> keys = makeKeys(n);
    Segment segment;
    KMMapHash hash;
    if (!hash.create("bench_lookup", roomFor(n))) {
        state.SkipWithError("cannot create the segment");
        return;
    }
    for (const QByteArray& k : keys)
        hash.insert(k, kValue);
    int i = 0;
    char* data = nullptr;
    int size = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hash.value(keys[i], data, size));
        // Walks the keys in insertion order and wraps without a division in the timed loop: with n
        // = 1000, index 999 is followed by 0.
        if (++i == n)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_QHashInsert(benchmark::State& state)
{
    const int n = int(state.range(0));
    const QList<QByteArray> keys = makeKeys(n);
    for (auto _ : state) {
        // Built and destroyed inside the timed loop, so growth from empty and the freeing of all
        // entries count towards the insert time.
        QHash<QByteArray, QByteArray> hash;
        for (const QByteArray& k : keys)
            hash.insert(k, kValue);
        benchmark::DoNotOptimize(hash.size());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_QHashLookup(benchmark::State& state)
{
    const int n = int(state.range(0));
    const QList<QByteArray> keys = makeKeys(n);
    QHash<QByteArray, QByteArray> hash;
    for (const QByteArray& k : keys)
        hash.insert(k, kValue);
    int i = 0;
    for (auto _ : state) {
        // constFind never detaches the hash, so only the search is measured.
        benchmark::DoNotOptimize(hash.constFind(keys[i]));
        if (++i == n)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_KMMapHashInsert)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_KMMapHashLookup)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_QHashInsert)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_QHashLookup)->Arg(1000)->Arg(10000)->Arg(100000);

KOVO_BENCHMARK_MAIN();
