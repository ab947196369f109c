// An unwatched call with the hook layer installed and enabled, against the
// same call with no hook (the reference), in one run: a user function and an
// internal function. Blocks of each in turn, the first alternating, so a
// change of the machine's load falls on both alike. Counters: "ratio"
// (hooked over bare, per call, median of the pairs) and the medians per call
// of each, with "record_floor_ns" and "record_floor_ratio", the bare call
// with what every hooked call must do (two time-of-day stamps, a stack entry
// and its call record's count and stopwatches: no hooked call costs less)
// and "hooked_per_record_floor",
// "clock_ns", what the two stamps cost here by themselves, and
// "ratio_without_clock".
// bench/extensions/toolbar/event-hooks-instructions.sh counts the instructions of the same two
// cases under callgrind (--instructions=...), steady where the timed ratio
// wanders with the machine's load.

#include "KEventHooks.h"
#include "KTime.h"
#include "PHPFunction.h"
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

enum class Beside { Nothing, Floor, Record };
void instructionBlock(kovo_function* fn, uint32_t argc, kval* args, int calls, Beside beside);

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

// Nanoseconds per bare call with what every hooked call must do beside it.
double timeFloor(kovo_function* fn, uint32_t argc, kval* args)
{
    const auto started = std::chrono::steady_clock::now();
    instructionBlock(fn, argc, args, CallsPerBlock, Beside::Record);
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
    std::vector<double> bare, withHooks, ratios, clock, withoutClock, floor, floorRatios, overFloor;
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
        floor.push_back(timeFloor(fn, argc, args));
        floorRatios.push_back(floor.back() / times[0]);
        overFloor.push_back(times[1] / floor.back());
        clock.push_back(timeClock());
        withoutClock.push_back((times[1] - clock.back()) / times[0]);
        hookedFirst = !hookedFirst;
    }
    if (ratios.empty())
        return;
    state.counters["ratio"] = median(ratios);
    state.counters["bare_ns"] = median(bare);
    state.counters["hooked_ns"] = median(withHooks);
    state.counters["record_floor_ns"] = median(floor);
    state.counters["record_floor_ratio"] = median(floorRatios);
    state.counters["hooked_per_record_floor"] = median(overFloor);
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

// What a block of calls does beside each call: nothing (the bare call), the
// floor (a time stamp at entry and one at exit and an entry on the call
// stack: what the hook layer must do for every hooked call, watched or not),
// or the floor with the call record (the record found in the function's
// slot, its call counted, its inclusive and exclusive stopwatches started and
// stopped on those stamps and the caller's exclusive one stopped and resumed:
// the rest of what every hooked call must keep).

// The calls counted under callgrind (collected only inside this function).
__attribute__((noinline)) void instructionBlock(kovo_function* fn, uint32_t argc, kval* args, int calls, Beside beside)
{
    static std::vector<PHPFunction*> stack(64); // the layer's call stack, as deep before
    stack.clear();
    static PHPFunction::CallInfo caller, callee;
    static PHPFunction* slot[1];
    PHPFunction* const top = reinterpret_cast<PHPFunction*>(&caller);
    kval rv;
    for (int n = 0; n < calls; n++) {
        TimeVal_t stamp;
        if (beside != Beside::Nothing) {
            KTime::getTimestamp(stamp);
            benchmark::DoNotOptimize(stamp);
            stack.push_back(top);
            if (beside == Beside::Record) {
                PHPFunction* record = slot[0];
                benchmark::DoNotOptimize(record);
                callee.incTimesCalled();
                caller.stopExclusiveTimer(stamp);
                callee.startTimers(stamp);
                ++callee._depth;
            }
        }
        KVAL_UNDEF(&rv);
        kovo_call_known_function(fn, nullptr, nullptr, &rv, argc, args, 1);
        benchmark::DoNotOptimize(rv);
        kovo_val_release(&rv);
        if (beside != Beside::Nothing) {
            KTime::getTimestamp(stamp);
            benchmark::DoNotOptimize(stamp);
            if (beside == Beside::Record) {
                callee.stopTimers(stamp);
                --callee._depth;
            }
            stack.pop_back();
            if (beside == Beside::Record)
                caller.resumeExclusiveTimer(stamp);
        }
        benchmark::ClobberMemory();
    }
}

// "--instructions=user|internal,hooks|bare|floor|record[,CALLS]": one block of calls, then exit.
int countInstructions(const char* spec)
{
    const QByteArrayList parts = QByteArray(spec).split(',');
    if (parts.size() < 2 || (parts[0] != "user" && parts[0] != "internal")
        || (parts[1] != "hooks" && parts[1] != "bare" && parts[1] != "floor" && parts[1] != "record")) {
        fprintf(stderr, "--instructions=user|internal,hooks|bare|floor|record[,CALLS]\n");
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
    const Beside beside = parts[1] == "floor" ? Beside::Floor : parts[1] == "record" ? Beside::Record : Beside::Nothing;
    if (on)
        hooked(true);
    // Once outside the counted block: the first calls make the record and fill caches.
    instructionBlock(fn, argc, args, 10, beside);
    instructionBlock(fn, argc, args, calls, beside);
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
