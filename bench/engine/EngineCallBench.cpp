// A user-function call through the engine: with no hook, with one chained
// execute hook and with two. The monitor's and the tracer's overhead is
// measured against these later, so the engine's own cost must stay small.
// Also the cost of a script's call step of an internal function against the
// direct call of that function (its reference), in one run.

#include "kovo_internal.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

void (*g_prev1)(kovo_execute_data *) = nullptr;
void (*g_prev2)(kovo_execute_data *) = nullptr;
long g_seen = 0;

void hook1(kovo_execute_data *ex)
{
    g_seen++;
    g_prev1(ex);
}

void hook2(kovo_execute_data *ex)
{
    g_seen++;
    g_prev2(ex);
}

void kif_bench_internal(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    RETURN_LONG(kovo_long(KOVO_NUM_ARGS()));
}

const kovo_function_entry bench_functions[] = {
    { "bench_internal", kif_bench_internal, nullptr, 0, 0 },
    KOVO_FE_END
};

struct Engine {
    kovo_op_array *fn;
    kovo_op_array *fnArgs;
    kovo_op_array *step; // one call step of bench_internal with two arguments, then return
    kovo_function *internal;
    Engine()
    {
        KovoRecord::recordCalls = false;
        kovo_engine_startup();
        kovo_engine_register_core_ini();
        kovo_request_activate();
        kovo_string *file = kovo_string_init_interned("/bench.php", 10, 1);
        kovo_string *name = kovo_string_init_interned("work", 4, 1);
        fn = kovo_new_op_array(file, name, 1);
        fn->opcodes[0].opcode = KOVO_RETURN;
        KVAL_NULL(&fn->opcodes[0].op1);
        fnArgs = kovo_new_op_array(file, name, 3);
        fnArgs->num_args = 2;
        fnArgs->last_var = 2;
        fnArgs->opcodes[0].opcode = KOVO_RECV;
        fnArgs->opcodes[1].opcode = KOVO_RECV;
        fnArgs->opcodes[2].opcode = KOVO_RETURN;
        KVAL_LONG(&fnArgs->opcodes[2].op1, 1);

        kovo_register_functions(nullptr, bench_functions, nullptr, KOVO_MODULE_PERSISTENT);
        internal = kovo_hash_find_function(EG(function_table), "bench_internal", 14);
        step = kovo_new_op_array(file, kovo_string_init_interned("step", 4, 1), 2);
        kovo_op& call = step->opcodes[0];
        call.opcode = KOVO_DO_FCALL;
        KVAL_STR(&call.op1, kovo_string_init_interned("bench_internal", 14, 1));
        kovo_hash_table *argv = static_cast<kovo_hash_table *>(pemalloc(sizeof(kovo_hash_table), 1));
        kovo_hash_init(argv, 2, kovo_val_release, 1);
        kval a;
        KVAL_LONG(&a, 1);
        kovo_hash_next_index_insert(argv, &a);
        KVAL_LONG(&a, 2);
        kovo_hash_next_index_insert(argv, &a);
        KVAL_ARR(&call.op2, argv);
        KOVO_FCALL_FLAGS(&call) = KOVO_FCALL_RESULT_USED;
        step->opcodes[1].opcode = KOVO_RETURN;
        KVAL_NULL(&step->opcodes[1].op1);
    }
};

Engine& engine()
{
    static Engine e;
    return e;
}

void callLoop(benchmark::State& state, kovo_op_array *op, uint32_t argc)
{
    kval args[2];
    KVAL_LONG(&args[0], 1);
    kovo_val_string(&args[1], "text");
    kval rv;
    for (auto _ : state) {
        KVAL_UNDEF(&rv);
        kovo_call_known_function(reinterpret_cast<kovo_function *>(op), nullptr, nullptr, &rv, argc, args, 1);
        benchmark::DoNotOptimize(rv);
    }
    kovo_val_release(&args[1]);
}

void installHooks(int n)
{
    kovo_execute_ex = execute_ex;
    if (n >= 1) {
        g_prev1 = kovo_execute_ex;
        kovo_execute_ex = hook1;
    }
    if (n >= 2) {
        g_prev2 = kovo_execute_ex;
        kovo_execute_ex = hook2;
    }
}

void BM_UserCall(benchmark::State& state)
{
    Engine& e = engine();
    installHooks(int(state.range(0)));
    callLoop(state, e.fn, 0);
    kovo_execute_ex = execute_ex;
}
BENCHMARK(BM_UserCall)->Arg(0)->Arg(1)->Arg(2);

void BM_UserCallWithArguments(benchmark::State& state)
{
    Engine& e = engine();
    installHooks(int(state.range(0)));
    callLoop(state, e.fnArgs, 2);
    kovo_execute_ex = execute_ex;
}
BENCHMARK(BM_UserCallWithArguments)->Arg(0)->Arg(2);

const int CallsPerBlock = 2000;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Nanoseconds per call of one block of calls of `fn`.
double timeBlock(kovo_function *fn, uint32_t argc, kval *args)
{
    kval rv;
    const auto started = std::chrono::steady_clock::now();
    for (int n = 0; n < CallsPerBlock; n++) {
        KVAL_UNDEF(&rv);
        kovo_call_known_function(fn, nullptr, nullptr, &rv, argc, args, 1);
        benchmark::DoNotOptimize(rv);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count()
        / CallsPerBlock;
}

// A function whose one step calls the internal function, against calling the
// internal function itself: blocks of each in turn, the first alternating, so
// a change of the machine's load falls on both alike. Counters: "ratio" (the
// step's cost over the reference's, per call, medians of the pairs) and the
// medians per call of each.
void BM_InternalCallStepVsDirect(benchmark::State& state)
{
    Engine& e = engine();
    kovo_execute_ex = execute_ex;
    kval args[2];
    KVAL_LONG(&args[0], 1);
    KVAL_LONG(&args[1], 2);
    std::vector<double> step, direct, ratios;
    bool stepFirst = false;
    for (auto _ : state) {
        double times[2];
        for (int turn = 0; turn < 2; turn++) {
            const bool isStep = (turn == 0) == stepFirst;
            times[isStep ? 1 : 0] = isStep ? timeBlock(reinterpret_cast<kovo_function *>(e.step), 0, nullptr)
                                           : timeBlock(e.internal, 2, args);
        }
        direct.push_back(times[0]);
        step.push_back(times[1]);
        ratios.push_back(times[1] / times[0]);
        stepFirst = !stepFirst;
    }
    if (ratios.empty()) {
        return;
    }
    state.counters["ratio"] = median(ratios);
    state.counters["direct_ns"] = median(direct);
    state.counters["step_ns"] = median(step);
}
BENCHMARK(BM_InternalCallStepVsDirect)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

} // namespace

KOVO_BENCHMARK_MAIN();
