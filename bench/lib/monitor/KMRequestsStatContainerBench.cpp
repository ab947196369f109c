// One finished PHP request recorded into the shared per-URL statistics, lock
// included, with 1k and 10k URLs already known.
#include "KMRequestsStatContainer.h"

#include <QtCore/QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

void BM_LogRequestStat(benchmark::State& state)
{
    QTemporaryDir dir;
    qputenv("KOVO_TMPDIR", dir.path().toLocal8Bit());
    qunsetenv("INSTALLATION_UID");
    const int urls = int(state.range(0));

    auto* config = new KMRequestsStatContainer::Config;
    config->_shmSize = 4194304; // the extension's default
    config->_maxRequestLifetime = 300;
    config->_prefix = QStringLiteral("monitor_");
    std::unique_ptr<KMRequestsStatContainer> container(new KMRequestsStatContainer(config));
    container->startup();

    QList<QByteArray> keys;
    for (int i = 0; i < urls; ++i)
        keys.append("/app/catalog/item.php/" + QByteArray::number(i * 7919));
    for (const QByteArray& key : keys)
        container->logRequestStat(key.constData(), quint64(key.size()), 120, 2048, 16, 500);

    const double exec = 130, memory = 2100, output = 17;
    int i = 0;
    for (auto _ : state) {
        const QByteArray& key = keys.at(i);
        benchmark::DoNotOptimize(
            container->logRequestStat(key.constData(), quint64(key.size()), exec, memory, output, 500));
        if (++i == urls)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    container.reset(); // the lock's file goes with the directory
}
BENCHMARK(BM_LogRequestStat)->Arg(1000)->Arg(10000);

} // namespace

KOVO_BENCHMARK_MAIN();
