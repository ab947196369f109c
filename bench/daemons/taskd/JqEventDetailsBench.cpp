// One job execution error's details document as the job daemon's reporter
// builds it (CDATA sections with their ends split, HTML-escaped reason, local
// encoding) against a plain concatenation of the same tags and values into
// one string. The counter "ratio" is the reporter's time over the plain one,
// both timed in the same iteration on the same values.
#include "JqEventReporter.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
const int kRounds = 200;

QVector<JqEventReporter::DetailsElement> fields()
{
    return {{"jobId", QStringLiteral("123456")},
            {"jobUrl", QStringLiteral("https://jobs.example.test/nightly/report.php?customer=42&full=1")},
            {"jobName", QStringLiteral("Nightly customer report")},
            {"queueName", QStringLiteral("reports")},
            {"appId", QStringLiteral("17")},
            {"reason", QStringLiteral("HTTP error 500 <Internal Server Error> & \"retry later\"").toHtmlEscaped()},
            {"jobParams", QStringLiteral("customer=42&full=1&lang=en")},
            {"scheduleId", QStringLiteral("9")}};
}

QByteArray plain(const QVector<JqEventReporter::DetailsElement>& elements)
{
    QString doc = QStringLiteral("<?xml version='1.0' encoding='UTF-8'?><details>");
    for (const auto& e : elements) {
        const QLatin1String tag(e.first);
        doc += QLatin1Char('<') + tag + QLatin1String("><![CDATA[") + e.second + QLatin1String("]]></") + tag +
               QLatin1Char('>');
    }
    doc += QLatin1String("</details>");
    return doc.toLocal8Bit();
}

void JobExecErrorDetails_ReporterVsPlainConcatenation(benchmark::State& state)
{
    const auto elements = fields();
    using Clock = std::chrono::steady_clock;
    double reporterNs = 0;
    double plainNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i)
            benchmark::DoNotOptimize(JqEventReporter::detailsDocument(elements, true).toLocal8Bit());
        reporterNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        start = Clock::now();
        for (int i = 0; i < kRounds; ++i)
            benchmark::DoNotOptimize(plain(elements));
        plainNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    const double n = double(state.iterations()) * kRounds;
    state.counters["reporter_ns"] = reporterNs / n;
    state.counters["plain_ns"] = plainNs / n;
    state.counters["ratio"] = plainNs > 0 ? reporterNs / plainNs : 0;
}
} // namespace

BENCHMARK(JobExecErrorDetails_ReporterVsPlainConcatenation);
KOVO_BENCHMARK_MAIN();
