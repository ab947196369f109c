// The tracer's cost per PHP call. With tracing off its execute and
// internal-call hooks must cost next to nothing against the engine without
// them (within 5%); with tracing on, the record of one call with 0, 3 and 10
// arguments (and its return record) is appended to a preallocated buffer.

#include "CalltraceModule.h"
#include "kct_globals.h"
#include "kct_hooks.h"
#include "kovo_internal.h"

#include <benchmark/benchmark.h>

#include <QtCore/QByteArrayList>

#include <algorithm>
#include <chrono>
#include <vector>

#include <stdio.h>
#include <string.h>

namespace {

KIF_FUNCTION(bench_internal)
{
    RETURN_LONG(1);
}

const kovo_function_entry benchFunctions[] = {
    KOVO_FE(bench_internal, nullptr)
    KOVO_FE_END
};

struct Engine {
    kovo_op_array *fn[11];
    kovo_function *internal;
    Engine()
    {
        KovoRecord::recordCalls = false;
        kovo_engine_startup();
        kovo_engine_register_core_ini();
        kovo_request_activate();
        kovo_register_functions(nullptr, benchFunctions, EG(function_table), KOVO_MODULE_PERSISTENT);
        internal = kovo_hash_find_function(EG(function_table), "bench_internal", 14);
        kovo_string *file = kovo_string_init_interned("/bench.php", 10, 1);
        kovo_string *name = kovo_string_init_interned("work", 4, 1);
        for (uint32_t n = 0; n <= 10; n++) {
            kovo_op_array *op = kovo_new_op_array(file, name, n + 1);
            op->num_args = n;
            op->last_var = int(n);
            for (uint32_t i = 0; i < n; i++) {
                op->opcodes[i].opcode = KOVO_RECV;
            }
            op->opcodes[n].opcode = KOVO_RETURN;
            KVAL_LONG(&op->opcodes[n].op1, 1);
            fn[n] = op;
        }
    }
};

Engine& engine()
{
    static Engine e;
    return e;
}

void withoutTracer()
{
    kct_restore_hooks();
    kovo_execute_ex = execute_ex;
    kovo_execute_internal = nullptr;
}

void withTracer(bool tracing)
{
    withoutTracer();
    kct_install_execute_hooks();
    memset(&kovo_monitor_globals_data, 0, sizeof kovo_monitor_globals_data);
    if (!tracing) {
        return;
    }
    KMOG(buffer_size) = 10 * 1024 * 1024;
    KMOG(max_data_size) = 256;
    KMOG(max_depth) = 2;
    KMOG(max_elements) = 10;
    calltrace_allocate_buffer(1);
    KMOG(trace_options) = 0x7FFF | KCT_TRACE_ENABLED;
    KMOG(trace_options) &= ~KCT_TRACE_DUMP_SEGV;
    KMOG(never_install_tracing_callback) = 1;
    // Inside a running script: not the request's outermost execution.
    KMOG(level) = 1;
}

void rewindWhenHalfFull()
{
    if (KMOG(reporting_buffer_ptr) - KMOG(reporting_buffer) > 5 * 1024 * 1024) {
        KMOG(reporting_buffer_ptr) = KMOG(reporting_buffer);
        KMOG(buffer_full) = 0;
    }
}

void callLoop(benchmark::State& state, kovo_function *fn, uint32_t argc, bool rewind)
{
    kval args[10];
    for (uint32_t i = 0; i < 10; i++) {
        if (i % 2) {
            kovo_val_string(&args[i], "argument text");
        } else {
            KVAL_LONG(&args[i], kovo_long(i));
        }
    }
    kval rv;
    for (auto _ : state) {
        KVAL_UNDEF(&rv);
        kovo_call_known_function(fn, nullptr, nullptr, &rv, argc, args, 1);
        benchmark::DoNotOptimize(rv);
        if (rewind) {
            rewindWhenHalfFull();
        }
    }
    for (uint32_t i = 0; i < 10; i++) {
        kovo_val_release(&args[i]);
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The calls of one block: long enough to dwarf the clock's reading, short
// enough that the two cases of a pair see the same load.
const int CallsPerBlock = 2000;

// Nanoseconds per call of one block of calls.
double timeBlock(kovo_function *fn)
{
    kval rv;
    const auto started = std::chrono::steady_clock::now();
    for (int n = 0; n < CallsPerBlock; n++) {
        KVAL_UNDEF(&rv);
        kovo_call_known_function(fn, nullptr, nullptr, &rv, 0, nullptr, 1);
        benchmark::DoNotOptimize(rv);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count()
        / CallsPerBlock;
}

// The tracer's hooks with tracing off against the engine alone, in one run:
// each iteration times a block of calls of each case, one after the other,
// the case that goes first alternating. A change of the machine's load falls
// on both cases of a pair alike, so the median of the pairs' ratios holds
// where two separate runs (minutes apart on a shared machine) gave anything
// from 0.74 to 1.49. Counters: "ratio" (hooks over engine alone, per call;
// at most 1.05 is the goal), and the medians per call of each case.
void tracingOffAgainstBare(benchmark::State& state, kovo_function *fn)
{
    std::vector<double> bare, hooked, ratios;
    bool hooksFirst = false;
    for (auto _ : state) {
        double times[2];
        for (int turn = 0; turn < 2; turn++) {
            const bool hooks = (turn == 0) == hooksFirst;
            if (hooks) {
                withTracer(false);
            } else {
                withoutTracer();
            }
            times[hooks ? 1 : 0] = timeBlock(fn);
        }
        bare.push_back(times[0]);
        hooked.push_back(times[1]);
        ratios.push_back(times[1] / times[0]);
        hooksFirst = !hooksFirst;
    }
    withoutTracer();
    if (ratios.empty()) {
        return;
    }
    state.counters["ratio"] = median(ratios);
    state.counters["bare_ns"] = median(bare);
    state.counters["hooks_ns"] = median(hooked);
}

void BM_UserCallTracingOffVsBare(benchmark::State& state)
{
    tracingOffAgainstBare(state, reinterpret_cast<kovo_function *>(engine().fn[0]));
}
BENCHMARK(BM_UserCallTracingOffVsBare)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

void BM_InternalCallTracingOffVsBare(benchmark::State& state)
{
    tracingOffAgainstBare(state, engine().internal);
}
BENCHMARK(BM_InternalCallTracingOffVsBare)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// Arg: the number of arguments recorded.
void BM_TracedUserCall(benchmark::State& state)
{
    Engine& e = engine();
    withTracer(true);
    const uint32_t argc = uint32_t(state.range(0));
    callLoop(state, reinterpret_cast<kovo_function *>(e.fn[argc]), argc, true);
    calltrace_free_buffer();
    withoutTracer();
}
BENCHMARK(BM_TracedUserCall)->Arg(0)->Arg(3)->Arg(10);

// The instruction count of the same comparison (bench/extensions/calltrace/calltrace-hooks-instructions.sh
// runs this under callgrind, collecting only inside instructionBlock): steady
// on a loaded machine, where the timed ratio wanders.
__attribute__((noinline)) void instructionBlock(kovo_function *fn, int calls)
{
    kval rv;
    for (int n = 0; n < calls; n++) {
        KVAL_UNDEF(&rv);
        kovo_call_known_function(fn, nullptr, nullptr, &rv, 0, nullptr, 1);
        benchmark::DoNotOptimize(rv);
    }
}

// "--instructions=user|internal,hooks|bare[,CALLS]": one block of calls, then exit.
int countInstructions(const char *spec)
{
    const QByteArrayList parts = QByteArray(spec).split(',');
    if (parts.size() < 2 || (parts[0] != "user" && parts[0] != "internal") || (parts[1] != "hooks" && parts[1] != "bare")) {
        fprintf(stderr, "--instructions=user|internal,hooks|bare[,CALLS]\n");
        return 2;
    }
    Engine& e = engine();
    kovo_function *fn = parts[0] == "user" ? reinterpret_cast<kovo_function *>(e.fn[0]) : e.internal;
    const int calls = parts.size() > 2 ? parts[2].toInt() : 100000;
    if (parts[1] == "hooks") {
        withTracer(false);
    } else {
        withoutTracer();
    }
    // Once outside the counted block: first calls fill caches and lazy bindings.
    instructionBlock(fn, 10);
    instructionBlock(fn, calls);
    withoutTracer();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--instructions=", 15) == 0) {
            return countInstructions(argv[i] + 15);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
