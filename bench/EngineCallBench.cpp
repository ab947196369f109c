// A user-function call through the engine: with no hook, with one chained
// execute hook and with two. The monitor's and the tracer's overhead is
// measured against these later, so the engine's own cost must stay small.

#include "kovo_internal.h"

#include <benchmark/benchmark.h>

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

struct Engine {
    kovo_op_array *fn;
    kovo_op_array *fnArgs;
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

} // namespace

BENCHMARK_MAIN();
