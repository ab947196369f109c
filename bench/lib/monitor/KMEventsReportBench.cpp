/*
 * Times the two directions separately: a filled report turned into bytes, and such bytes read back
 * into a report. Both take their content from the same filler, so for a given event count the two
 * figures describe the same data.
 */
#include "KMEventsReport.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

// The event daemon reads every report a PHP worker sends; this is the cost of
// one report of a typical request (a few events with backtraces) each way.
namespace
{
void fillReport(KMEventsReport& report, int events)
{
    report.getRequest().setRequestData("/var/www/index.php", "srv", "example.com", "/shop/cart?id=12", true, true);
    report.getRequest().setVarExportSuperGlobals("{\"id\":\"12\"}", "", "{\"HTTP_HOST\":\"example.com\"}", "");
    for (int i = 0; i < events; ++i) {
        KMEvent& e = report.newEvent();
        e.setEventType(KMonitorDefines::ET_KOVO_ERROR);
        e.setAttErrorString("Undefined index: user in /var/www/lib/Cart.php");
        e.setLocation("/var/www/lib/Cart.php", 120, "load", "Cart");
        for (int frame = 0; frame < 10; ++frame)
            e.addBacktrace("/var/www/lib/Cart.php", 100 + frame, "Cart", "cart", "load", false);
    }
}

void BM_SerializeReport(benchmark::State& state)
{
    KMEventsReport report(0, 0);
    fillReport(report, static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(report.serialize());
}
BENCHMARK(BM_SerializeReport)->Arg(1)->Arg(5)->Arg(50);

void BM_UnserializeReport(benchmark::State& state)
{
    KMEventsReport source(0, 0);
    fillReport(source, static_cast<int>(state.range(0)));
    // Serialized once before the loop, so only the reading side is timed.
    const EventsReportBuffer_t bytes = source.serialize();
    KMEventsReport report(0, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(report.unserialize(bytes));
        // Each pass must start from an empty report; the clearing is inside the timed loop and so
        // part of the figure.
        report.clear();
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_UnserializeReport)->Arg(1)->Arg(5)->Arg(50);
} // namespace

KOVO_BENCHMARK_MAIN();
