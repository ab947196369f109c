// One dispatch of a daemon event on the node agent's bus to 20 connected
// handlers, beside 20 direct member calls doing the same work; the ratio is
// the bus's overhead per event (lookup, audit stamp, the walk and the veto check).
#include "KEventHandler.h"
#include "NCAEvent.h"
#include "NCAEventDispatcher.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace
{
const int kHandlers = 20;
// Events sent in one timed call, so that the two clock reads are spread over 10000 dispatches and
// hardly weigh on the figure per event.
const int kRounds = 10000;

class Handler : public KEventHandler
{
public:
    explicit Handler(KEventDispatcher* bus) : KEventHandler(bus) {}
    // Reads the event, so the call depends on its argument, and adds one more so that the sum
    // moves even while the audit id is 0.
    void onEvent(NCAEvent& event) { _sum += event._auditId + 1; }
    long _sum = 0;
};

double dispatchSeconds(NCAEventDispatcher& bus, NCAEvent& event)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i)
        bus.processEvent(event);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double directSeconds(std::vector<std::unique_ptr<Handler>>& handlers, NCAEvent& event)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        for (auto& handler : handlers) {
            // Makes the compiler treat the pointer as used in each step, which keeps it from
            // folding the 10000 rounds of additions into a single one.
            benchmark::DoNotOptimize(handler.get());
            handler->onEvent(event);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

static void BM_DispatchTo20HandlersVsDirectCalls(benchmark::State& state)
{
    NCAEventDispatcher bus;
    // Declared after the bus, so the handlers are destroyed before the bus they were constructed
    // with.
    std::vector<std::unique_ptr<Handler>> handlers;
    for (int i = 0; i < kHandlers; ++i) {
        handlers.emplace_back(new Handler(&bus));
        // The number must equal the one the event below is built with, or the bus would be timed
        // without reaching these handlers.
        handlers.back()->connectEvent(56, handlers.back().get(), &Handler::onEvent);
    }
    NCAEvent event(56, nullptr, nullptr);
    double bus_s = 0, direct_s = 0;
    for (auto _ : state) {
        bus_s += dispatchSeconds(bus, event);
        direct_s += directSeconds(handlers, event);
    }
    // Counts events, not handler calls: 3 iterations make 30000, and each stands for 20 calls on
    // either side.
    const double n = double(state.iterations()) * kRounds;
    state.counters["bus_ns_per_event"] = bus_s / n * 1e9;
    state.counters["direct_ns_per_event"] = direct_s / n * 1e9;
    state.counters["ratio_bus_to_direct"] = direct_s > 0 ? bus_s / direct_s : 0;
    long sum = 0;
    for (auto& handler : handlers)
        sum += handler->_sum;
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_DispatchTo20HandlersVsDirectCalls)->Unit(benchmark::kMillisecond);

KOVO_BENCHMARK_MAIN();
