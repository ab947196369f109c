#ifndef BENCHMAIN_H
#define BENCHMAIN_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include <unistd.h>

/// Runs the benchmarks the command line selects, printed as the library's
/// console table. False when a case could not run (it skipped with an
/// error): its figure is missing, so its program must fail rather than end
/// as if it had measured.
inline bool benchRunSpecifiedAllRan()
{
    class Reporter : public benchmark::ConsoleReporter
    {
    public:
        // Coloured on a terminal only, as the library's own table.
        Reporter() : benchmark::ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
        bool failed = false;
        void ReportRuns(const std::vector<Run>& runs) override
        {
            for (const Run& run : runs)
                failed = failed || run.error_occurred;
            benchmark::ConsoleReporter::ReportRuns(runs);
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.failed)
        std::fprintf(stderr, "a case could not run: its figure is missing\n");
    return !reporter.failed;
}

/// BENCHMARK_MAIN(), ending with 1 when a case could not run.
#define KOVO_BENCHMARK_MAIN()                                                                                          \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        benchmark::Initialize(&argc, argv);                                                                            \
        if (benchmark::ReportUnrecognizedArguments(argc, argv))                                                        \
            return 1;                                                                                                  \
        const bool allRan = benchRunSpecifiedAllRan();                                                                 \
        benchmark::Shutdown();                                                                                         \
        return allRan ? 0 : 1;                                                                                         \
    }                                                                                                                  \
    int main(int, char**)

#endif
