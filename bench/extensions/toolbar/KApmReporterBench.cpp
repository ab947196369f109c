#include "KApmReporter.h"
#include "KovoHost.h"
#include "StatisticsGlobals.h"
#include "kovo_engine.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <chrono>

// The per-URL statistics reporter's cost per request: one request through the
// request host with a module whose request start and end drive the reporter
// (as the statistics module does), against the same request with the
// reporter switched off in the same host. Each iteration runs a block of
// requests each way, alternating, so both see the same load; the counters
// are per request: "bare_us", "reporter_us", "overhead_us" and their
// "ratio". Arg: distinct URLs per slot (10, or 10^4 filling the slot). The
// reporter's clock stays in one slot, so no dump file is written: the
// dump's cost is BM_SlotDump's, once per slot.
namespace
{
KApmReporter* s_reporter = nullptr;
bool s_active = false;

KOVO_RINIT_FUNCTION(apm_bench)
{
    (void)type;
    (void)module_number;
    if (s_active)
        s_reporter->requestStarted();
    return KOVO_SUCCESS;
}

KOVO_RSHUTDOWN_FUNCTION(apm_bench)
{
    (void)type;
    (void)module_number;
    if (s_active)
        s_reporter->requestEnded();
    return KOVO_SUCCESS;
}

const kovo_function_entry no_functions[] = {KOVO_FE_END};

kovo_module_entry bench_module = {KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
                                  "url statistics bench",
                                  no_functions,
                                  nullptr,
                                  nullptr,
                                  KOVO_RINIT(apm_bench),
                                  KOVO_RSHUTDOWN(apm_bench),
                                  nullptr,
                                  "1.0",
                                  KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)};

QJsonObject benchRequest(int url)
{
    return QJsonObject{{"uri", QStringLiteral("/shop/item%1.php?qty=1&ref=mail").arg(url)},
                       {"file", "/var/www/shop/index.php"},
                       {"headers", QJsonObject{{"Host", "shop.example"}, {"User-Agent", "Mozilla/5.0"}}},
                       {"script", QJsonArray{QJsonObject{{"echo", "<html><body>item</body></html>"}}}}};
}

KApmReporter::Config benchConfig(const QString& dir)
{
    KApmReporter::Config config;
    config.dataDir = dir;
    config.dailyInterval = 60;
    config.oxlenAlwaysOn = true;
    config.oxlenDumpInterval = 1800;
    config.oxlenDumpProbability = 1000;
    config.oxlenEnabled = true;
    return config;
}

KovoHost::Options hostOptions(const QString& dir)
{
    KovoHost::Options options;
    options.recordCalls = false;
    options.extensionManager = false;
    options.defines << QStringLiteral("kovo_url_scope.data_dir=%1").arg(dir);
    return options;
}

/// Starts the host with the bench module and binds the reporter to it, its
/// clock inside one slot.
bool startHost(KovoHost& host, KApmReporter& reporter, const QString& dir, benchmark::State& state)
{
    APM_LOG = KDebug::DEVNULL;
    QString error;
    if (!host.startup(&error)) {
        state.SkipWithError(error.toUtf8().constData());
        return false;
    }
    kovo_register_module_ex(&bench_module);
    kovo_startup_module_ex(&bench_module);
    reporter.setConfig(benchConfig(dir), KovoServerInfo());
    reporter.setClock([] { return qint64(1797681601); });
    s_reporter = &reporter;
    return true;
}

double microsecondsOf(KovoHost& host, int first, int count, int urls)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        host.runRequest(benchRequest((first + i) % urls));
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
}

void BM_RequestWithReporter(benchmark::State& state)
{
    QTemporaryDir dir;
    KovoHost host(hostOptions(dir.path()));
    KApmReporter reporter;
    if (!startHost(host, reporter, dir.path(), state))
        return;

    const int urls = int(state.range(0));
    const int block = 200;
    // The slot holds every URL before timing starts.
    s_active = true;
    microsecondsOf(host, 0, urls, urls);
    double bare = 0;
    double withReporter = 0;
    int blocks = 0;
    int next = 0;
    for (auto _ : state) {
        const bool reporterFirst = blocks % 2 == 1;
        for (int pass = 0; pass < 2; ++pass) {
            s_active = (pass == 0) == reporterFirst;
            (s_active ? withReporter : bare) += microsecondsOf(host, next, block, urls);
        }
        next += block;
        ++blocks;
    }
    s_active = false;
    s_reporter = nullptr;
    host.shutdown();
    if (blocks > 0) {
        bare /= blocks;
        withReporter /= blocks;
        state.counters["bare_us"] = bare;
        state.counters["reporter_us"] = withReporter;
        state.counters["overhead_us"] = withReporter - bare;
        state.counters["ratio"] = bare > 0 ? withReporter / bare : 0;
    }
}
BENCHMARK(BM_RequestWithReporter)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond)->Iterations(25);

// The end of a slot: top lists over the slot's keys and the dump file.
void BM_SlotDump(benchmark::State& state)
{
    QTemporaryDir dir;
    KovoHost host(hostOptions(dir.path()));
    KApmReporter reporter;
    if (!startHost(host, reporter, dir.path(), state))
        return;
    const int urls = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        s_active = true;
        microsecondsOf(host, 0, urls, urls);
        s_active = false;
        state.ResumeTiming();
        reporter.dumpAggregatedApmData(true);
    }
    s_reporter = nullptr;
    host.shutdown();
}
BENCHMARK(BM_SlotDump)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace

KOVO_BENCHMARK_MAIN();
