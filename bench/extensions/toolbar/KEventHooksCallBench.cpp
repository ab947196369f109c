// An unwatched call with the hook layer installed and enabled, against the
// same call with no hook (the reference), in one run: a user function and an
// internal function. Blocks of each in turn, the first alternating, so a
// change of the machine's load falls on both alike. Counters: "ratio"
// (hooked over bare, per call, median of the pairs; goal: at most 1.5) and
// the medians per call of each, with "clock_ns", what the two time-of-day
// stamps a hooked call takes cost here by themselves, and "ratio_without_clock".
// bench/extensions/toolbar/event-hooks-instructions.sh counts the instructions of the same two
// cases under callgrind (--instructions=...), steady where the timed ratio
// wanders with the machine's load.

#include "KEventHooks.h"
#include "KList.h"
#include "KTime.h"
#include "kovo_internal.h"

#include <benchmark/benchmark.h>

#include <QtCore/QByteArrayList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void kif_bench_internal(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    RETURN_LONG(kovo_long(KOVO_NUM_ARGS()));
}

const kovo_function_entry bench_functions[] = {{"bench_internal", kif_bench_internal, nullptr, 0, 0}, KOVO_FE_END};

struct Engine {
    kovo_op_array* user;
    kovo_function* internal;
    Engine()
    {
        KovoRecord::recordCalls = false;
        kovo_engine_startup();
        kovo_engine_register_core_ini();
        kovo_request_activate();
        kovo_string* file = kovo_string_init_interned("/bench.php", 10, 1);
        user = kovo_new_op_array(file, kovo_string_init_interned("work", 4, 1), 1);
        user->opcodes[0].opcode = KOVO_RETURN;
        KVAL_NULL(&user->opcodes[0].op1);
        kovo_register_functions(nullptr, bench_functions, nullptr, KOVO_MODULE_PERSISTENT);
        internal = kovo_hash_find_function(EG(function_table), "bench_internal", 14);
        KEventHooks::setResourceID(0);
        KEventHooks* hooks = KEventHooks::getInstance();
        hooks->saveOrigHandlers(KDebug::STDERR);
    }
};

Engine& engine()
{
    static Engine e;
    return e;
}

const int CallsPerBlock = 2000;

double timeBlock(kovo_function* fn, uint32_t argc, kval* args)
{
    kval rv;
    const auto started = std::chrono::steady_clock::now();
    for (int n = 0; n < CallsPerBlock; n++) {
        KVAL_UNDEF(&rv);
        kovo_call_known_function(fn, nullptr, nullptr, &rv, argc, args, 1);
        benchmark::DoNotOptimize(rv);
        kovo_val_release(&rv);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count()
        / CallsPerBlock;
}

// Nanoseconds of the two stamps a hooked call takes.
double timeClock()
{
    TimeVal_t tv;
    const auto started = std::chrono::steady_clock::now();
    for (int n = 0; n < CallsPerBlock; n++) {
        KTime::getTimestamp(tv);
        benchmark::DoNotOptimize(tv);
        KTime::getTimestamp(tv);
        benchmark::DoNotOptimize(tv);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count()
        / CallsPerBlock;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void hooked(bool on)
{
    KEventHooks* hooks = KEventHooks::getInstance();
    if (on) {
        hooks->hookKovoExecute(KDebug::STDERR);
        KEventHooks::setEnabled(true);
        hooks->requestInit();
    } else {
        hooks->requestShutdown();
        hooks->unHookKovoExecute(KDebug::STDERR);
    }
}

void compare(benchmark::State& state, kovo_function* fn, uint32_t argc, kval* args)
{
    std::vector<double> bare, withHooks, ratios, clock, withoutClock;
    bool hookedFirst = false;
    for (auto _ : state) {
        double times[2];
        for (int turn = 0; turn < 2; turn++) {
            const bool on = (turn == 0) == hookedFirst;
            hooked(on);
            times[on ? 1 : 0] = timeBlock(fn, argc, args);
            if (on)
                hooked(false);
        }
        bare.push_back(times[0]);
        withHooks.push_back(times[1]);
        ratios.push_back(times[1] / times[0]);
        clock.push_back(timeClock());
        withoutClock.push_back((times[1] - clock.back()) / times[0]);
        hookedFirst = !hookedFirst;
    }
    if (ratios.empty())
        return;
    state.counters["ratio"] = median(ratios);
    state.counters["bare_ns"] = median(bare);
    state.counters["hooked_ns"] = median(withHooks);
    state.counters["clock_ns"] = median(clock);
    state.counters["ratio_without_clock"] = median(withoutClock);
}

void BM_UnwatchedUserCall(benchmark::State& state)
{
    Engine& e = engine();
    compare(state, reinterpret_cast<kovo_function*>(e.user), 0, nullptr);
}
BENCHMARK(BM_UnwatchedUserCall)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

void BM_UnwatchedInternalCall(benchmark::State& state)
{
    Engine& e = engine();
    kval args[2];
    KVAL_LONG(&args[0], 1);
    KVAL_LONG(&args[1], 2);
    compare(state, e.internal, 2, args);
}
BENCHMARK(BM_UnwatchedInternalCall)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

// The calls counted under callgrind (collected only inside this function).
// With `floor`, each call also does what the hook layer must do for every
// hooked call whatever watches it: a time stamp at entry and one at exit and
// an entry on the call stack.
__attribute__((noinline)) void instructionBlock(kovo_function* fn, uint32_t argc, kval* args, int calls, bool floor)
{
    static KList<kovo_function> stack;
    kval rv;
    for (int n = 0; n < calls; n++) {
        TimeVal_t stamp;
        if (floor) {
            KTime::getTimestamp(stamp);
            benchmark::DoNotOptimize(stamp);
            stack.push(fn);
        }
        KVAL_UNDEF(&rv);
        kovo_call_known_function(fn, nullptr, nullptr, &rv, argc, args, 1);
        benchmark::DoNotOptimize(rv);
        kovo_val_release(&rv);
        if (floor) {
            KTime::getTimestamp(stamp);
            benchmark::DoNotOptimize(stamp);
            stack.pop();
        }
    }
}

// "--instructions=user|internal,hooks|bare|floor[,CALLS]": one block of calls, then exit.
int countInstructions(const char* spec)
{
    const QByteArrayList parts = QByteArray(spec).split(',');
    if (parts.size() < 2 || (parts[0] != "user" && parts[0] != "internal")
        || (parts[1] != "hooks" && parts[1] != "bare" && parts[1] != "floor")) {
        fprintf(stderr, "--instructions=user|internal,hooks|bare|floor[,CALLS]\n");
        return 2;
    }
    Engine& e = engine();
    kval args[2];
    KVAL_LONG(&args[0], 1);
    KVAL_LONG(&args[1], 2);
    const bool user = parts[0] == "user";
    kovo_function* fn = user ? reinterpret_cast<kovo_function*>(e.user) : e.internal;
    const uint32_t argc = user ? 0 : 2;
    const int calls = parts.size() > 2 ? parts[2].toInt() : 100000;
    const bool on = parts[1] == "hooks";
    const bool floor = parts[1] == "floor";
    if (on)
        hooked(true);
    // Once outside the counted block: the first calls make the record and fill caches.
    instructionBlock(fn, argc, args, 10, floor);
    instructionBlock(fn, argc, args, calls, floor);
    if (on)
        hooked(false);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--instructions=", 15) == 0)
            return countInstructions(argv[i] + 15);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
