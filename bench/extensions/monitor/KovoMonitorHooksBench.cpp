#include "KovoMonitorBenchSetup.h"
#include "kovo_internal.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

#include <string.h>

// The monitor's execution hooks per call, inside a watched request of the
// request host, against the same calls without the monitor loaded: an
// internal function nobody watches, a user function nobody watches, a user
// function watched for slow execution, a database function timed for the
// statistics; and raising a notice, an error type the rules leave out.
// Arg 0: the kind of call; arg 1: 1 with the monitor loaded. After the
// cases, one line per kind gives the call without the monitor (the anchor),
// with it, and their ratio. A case that cannot run fails the program.
namespace
{
enum Kind { UnwatchedInternal, UnwatchedUser, WatchedUser, DatabaseFunction, DisabledNotice };

const char* const s_rules = R"([{"app-id":-1,"rules":[
 {"rule-id":1,"rule-name":"Slow calls","rule-parent-id":-1,"app-id":-1,"rule-type":"function-slow-exec","enabled":true,
  "description":"","severity":1,"rule-url":"","rule-creator":"gui","actions":[],
  "conditions":[{"attribute":"function-name","operation":"string-in-list","operand":"watched_work"},
                {"attribute":"exec-time","operation":"number-greater-than","operand":"1000"}]},
 {"rule-id":2,"rule-name":"Warnings","rule-parent-id":-1,"app-id":-1,"rule-type":"kovo-error","enabled":true,
  "description":"","severity":1,"rule-url":"","rule-creator":"gui","actions":[],
  "conditions":[{"attribute":"error-type","operation":"bitwise-and","operand":"2"}]}]}])";

benchmark::State* s_state = nullptr;
int s_kind = 0;
// Nanoseconds a call of the last (longest) run of each case, by kind and
// whether the monitor was loaded.
std::map<std::pair<int, int>, double> s_nsPerCall;

const char* const KindNames[] = {"unwatched internal", "unwatched user", "watched user", "database function",
                                 "disabled notice"};

const char* functionOf(int kind)
{
    switch (kind) {
    case UnwatchedInternal: return "headers_sent";
    case UnwatchedUser: return "plain_work";
    case WatchedUser: return "watched_work";
    default: return "mysql_query";
    }
}

KIF_FUNCTION(bench_calls)
{
    const auto start = std::chrono::steady_clock::now();
    if (s_kind == DisabledNotice) {
        int n = 0;
        for (auto _ : *s_state) {
            kovo_error(E_NOTICE, "bench notice");
            // The host keeps a record of every error: dropped as it goes.
            if (++n % 256 == 0)
                KovoRecord::take();
        }
        KovoRecord::take();
        s_nsPerCall[{s_kind, s_state->range(1)}] =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count()
            / double(s_state->iterations());
        return;
    }
    const char* name = functionOf(s_kind);
    kovo_function* func = kovo_hash_find_function(EG(function_table), name, strlen(name));
    if (!func) {
        s_state->SkipWithError("no such function");
        return;
    }
    kval args[1];
    kovo_val_string(&args[0], "select 1");
    kval rv;
    for (auto _ : *s_state) {
        KVAL_UNDEF(&rv);
        kovo_call_known_function(func, nullptr, nullptr, &rv, s_kind == DatabaseFunction ? 1 : 0, args, 1);
        benchmark::DoNotOptimize(rv);
        kovo_val_release(&rv);
    }
    kovo_val_release(&args[0]);
    s_nsPerCall[{s_kind, s_state->range(1)}] =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count()
        / double(s_state->iterations());
}

const kovo_function_entry bench_functions[] = {KOVO_FE(bench_calls, nullptr) KOVO_FE_END};

kovo_module_entry bench_module = {KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
                                  "hooks bench",
                                  bench_functions,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  "1.0",
                                  KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)};

void BM_Call(benchmark::State& state)
{
    KovoMonitorBenchSetup setup(s_rules);
    if (!setup.isOk()) {
        state.SkipWithError("cannot lay out the installation");
        return;
    }
    KovoHost host(setup.options(state.range(1) == 1));
    QString error;
    if (!host.startup(&error)) {
        state.SkipWithError(error.toUtf8().constData());
        return;
    }
    kovo_register_module_ex(&bench_module);
    kovo_startup_module_ex(&bench_module);
    s_state = &state;
    s_kind = int(state.range(0));
    const QJsonArray script{
        QJsonObject{{"function", "plain_work"}, {"body", QJsonArray{}}},
        QJsonObject{{"function", "watched_work"}, {"body", QJsonArray{}}},
        QJsonObject{{"call", "bench_calls"}},
    };
    // Each run of the case must reach the loop (or fail it already): an
    // earlier run's figure does not stand for this one.
    s_nsPerCall.erase({s_kind, int(state.range(1))});
    host.runRequest(QJsonObject{{"uri", "/bench.php"}, {"script", script}});
    if (!state.error_occurred() && !s_nsPerCall.count({s_kind, int(state.range(1))}))
        state.SkipWithError("the request did not run the calls");
    s_state = nullptr;
    host.shutdown();
}

} // namespace

BENCHMARK(BM_Call)
    ->ArgsProduct({{UnwatchedInternal, UnwatchedUser, WatchedUser, DatabaseFunction, DisabledNotice}, {0, 1}})
    ->ArgNames({"kind", "monitor"});

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const bool allRan = benchRunSpecifiedAllRan();
    benchmark::Shutdown();
    for (int kind = UnwatchedInternal; kind <= DisabledNotice; ++kind) {
        const auto bare = s_nsPerCall.find({kind, 0});
        const auto monitored = s_nsPerCall.find({kind, 1});
        if (bare == s_nsPerCall.end() || monitored == s_nsPerCall.end())
            continue;
        std::printf("%s call: without the monitor %.1f ns, with it %.1f ns, ratio %.2f\n", KindNames[kind],
                    bare->second, monitored->second, monitored->second / bare->second);
    }
    return allRan ? 0 : 1;
}
