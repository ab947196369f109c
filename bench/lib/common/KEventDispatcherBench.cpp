// Dispatch on the event bus is a map lookup and a walk over a short list,
// with no allocation; queued delivery moves the list out in one step.
#include "KEvent.h"
#include "KEventDispatcher.h"
#include "KEventHandler.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{

std::atomic<long> g_allocations{0};

class Counter : public KEventHandler
{
public:
    explicit Counter(KEventDispatcher* bus) : KEventHandler(bus) {}
    void onEvent(KEvent&) { ++_calls; }
    long _calls = 0;
};

} // namespace

void* operator new(std::size_t size)
{
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

static void BM_ProcessEvent(benchmark::State& state)
{
    KEventDispatcher bus;
    Counter a(&bus), b(&bus), c(&bus);
    // Forty ids with handlers, as in a daemon with its event slots.
    for (int id = 0; id < 40; ++id) {
        a.connectEvent(id, &a, &Counter::onEvent);
        b.connectEvent(id, &b, &Counter::onEvent);
    }
    c.connectEvent(21, &c, &Counter::onEvent);
    KEvent event(21);
    const long before = g_allocations;
    for (auto _ : state)
        bus.processEvent(event);
    state.counters["allocations_per_dispatch"] =
        benchmark::Counter(double(g_allocations - before), benchmark::Counter::kAvgIterations);
    benchmark::DoNotOptimize(c._calls);
}
BENCHMARK(BM_ProcessEvent);

static void BM_PendingEvents(benchmark::State& state)
{
    KEventDispatcher bus;
    Counter a(&bus);
    a.connectEvent(5, &a, &Counter::onEvent);
    KEvent event(5);
    for (auto _ : state) {
        for (int i = 0; i < state.range(0); ++i)
            bus.addPendingEvent(event);
        bus.processPendingEvent();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PendingEvents)->Arg(1)->Arg(64);

KOVO_BENCHMARK_MAIN();
