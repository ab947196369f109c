// The deployment engine's program runs and template resolution. Spawn to exit
// of /bin/true through KDCmdExecutor beside posix_spawn + waitpid of the same
// program in the same run; resolution of a 200-line template with 20
// placeholders beside replacing the same placeholders in the same text with
// QString::replace (the least any substitution pays). Prints both and the ratio.
#include "KDCmdExecutor.h"
#include "KDCommon.h"
#include "TemplateResolver.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>

#include <spawn.h>
#include <sys/wait.h>

// Each benchmark keeps two sums of time and, within every iteration, runs a batch through the
// engine's class and then the same work through the plain counterpart, so a drift in machine load
// tends to reach both. The sums are divided by iterations times rounds at the end and published in
// microseconds. The library's own time column covers both halves together, so only the counters
// tell them apart.
extern char** environ;

namespace
{
double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SpawnToExitOfTrue(benchmark::State& state)
{
    KDebug::setDebugLevel(KD_LOG, KDebug::KERROR);
    const int rounds = 20;
    double ours = 0, anchor = 0;
    long failures = 0;
    char program[] = "/bin/true";
    char* const arguments[] = {program, nullptr};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            failures += KDCmdExecutor(QStringLiteral("/bin/true"), {}).exec(10);
        ours += seconds(start);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            pid_t pid = 0;
            int status = 0;
            // The order of the conditions matters: waitpid runs only after a successful spawn,
            // since a pid still at 0 would make it wait for any child of the process group.
            // Waiting here also puts the child's exit inside the timed span and leaves no zombie.
            if (posix_spawn(&pid, program, nullptr, nullptr, arguments, environ) != 0 || waitpid(pid, &status, 0) != pid)
                ++failures;
        }
        anchor += seconds(start);
    }
    if (failures)
        state.SkipWithError("a run of /bin/true failed");
    // With 3 iterations n is 60 runs, so a sum of 0.09 s gives 0.09 / 60 * 1e6 = 1500 us a run.
    const double n = double(state.iterations()) * rounds;
    state.counters["us_executor"] = ours / n * 1e6;
    state.counters["us_posix_spawn"] = anchor / n * 1e6;
    state.counters["ratio_executor_to_posix_spawn"] = anchor > 0 ? ours / anchor : 0;
}

void BM_Resolve200LinesWith20Placeholders(benchmark::State& state)
{
    KDebug::setDebugLevel(KD_LOG, KDebug::KERROR);
    QString text;
    for (int line = 0; line < 200; ++line)
        text += line % 10 == 0 ? QStringLiteral("    # comment line %1\n").arg(line)
                               : QStringLiteral("    Directive%1 \"${name%2}\" value\n").arg(line).arg(line % 20);
    TemplateResolver resolver;
    resolver.setTemplate(&text);
    for (int i = 0; i < 20; ++i)
        resolver.bindParam(QStringLiteral("name%1").arg(i), QStringLiteral("/srv/apps/http/shop/80/value%1").arg(i));
    const int rounds = 50;
    double ours = 0, anchor = 0;
    long size = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            QString output;
            QTextStream stream(&output);
            resolver.resolve(stream);
            size += output.size();
        }
        ours += seconds(start);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            QString output = text;
            // This scans the whole text once per name. The closing brace keeps name1 from matching
            // inside name10, and the values hold no placeholder, so the order of the names does
            // not affect the result.
            for (int p = 0; p < 20; ++p)
                output.replace(QStringLiteral("${name%1}").arg(p), resolver.getValue(QStringLiteral("name%1").arg(p)));
            size += output.size();
        }
        anchor += seconds(start);
    }
    benchmark::DoNotOptimize(size);
    const double n = double(state.iterations()) * rounds;
    state.counters["us_resolver"] = ours / n * 1e6;
    state.counters["us_string_replace"] = anchor / n * 1e6;
    state.counters["ratio_resolver_to_replace"] = anchor > 0 ? ours / anchor : 0;
}
} // namespace

BENCHMARK(BM_SpawnToExitOfTrue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resolve200LinesWith20Placeholders)->Unit(benchmark::kMillisecond);
KOVO_BENCHMARK_MAIN();
