// A monitored PDO query against the same query with the SQL monitor off, in
// one run of the request host: requests of 200 queries on SQLite, in turn
// with the monitor's probe extension hooking the request and not (the
// reference), each timed inside the host from request start to request end.
// Counters: "added_us_per_query" (the monitor's cost per query, median of
// the pairs), "ratio" and the medians per request.

#include "TestKovoHost.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <vector>

namespace {

const int QueriesPerRequest = 200;
const int PairsPerRun = 10;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QJsonObject request(bool monitored)
{
    QJsonArray script{QJsonObject{{"new", "PDO"}, {"args", QJsonArray{"sqlite::memory:"}}, {"as", "db"}}};
    for (int i = 0; i < QueriesPerRequest; ++i)
        script.append(QJsonObject{{"call", "query"}, {"on", "db"}, {"args", QJsonArray{"select 1"}}});
    QJsonObject r{{"script", script}};
    if (!monitored)
        r.insert("env", QJsonObject{{"SQL_PROBE_OFF", "1"}});
    return r;
}

void BM_MonitoredPdoQuery(benchmark::State& state)
{
    QJsonArray requests;
    for (int i = 0; i < PairsPerRun; ++i) {
        // The first of a pair alternates, so a change of load falls on both alike.
        requests.append(request(i % 2 == 0));
        requests.append(request(i % 2 != 0));
    }
    const QByteArray scenario = QJsonDocument(QJsonObject{{"requests", requests}}).toJson(QJsonDocument::Compact);
    std::vector<double> on, off, added, ratios;
    for (auto _ : state) {
        const TestKovoHost::Result r = TestKovoHost::runProgram(TestKovoHost::program(), scenario,
                                                                {"--no-call-record", "-z", KOVO_SQL_PROBE}, {});
        if (r.exitCode != 0) {
            state.SkipWithError(r.stderrText.constData());
            return;
        }
        for (int pair = 0; pair < PairsPerRun; ++pair) {
            double times[2] = {0, 0};
            for (int k = 0; k < 2; ++k) {
                const int index = pair * 2 + k;
                const bool monitored = (k == 0) == (pair % 2 == 0);
                int recorded = 0;
                for (const QString& note : r.notes(index)) {
                    if (note.startsWith("request_us "))
                        times[monitored ? 1 : 0] = note.mid(11).toDouble();
                    else if (note.startsWith("sql "))
                        ++recorded;
                }
                if (recorded != (monitored ? QueriesPerRequest : 0)) {
                    state.SkipWithError("the monitor did not record exactly the monitored requests' queries");
                    return;
                }
            }
            off.push_back(times[0]);
            on.push_back(times[1]);
            added.push_back((times[1] - times[0]) / QueriesPerRequest);
            ratios.push_back(times[1] / times[0]);
        }
    }
    if (ratios.empty())
        return;
    state.counters["added_us_per_query"] = median(added);
    state.counters["ratio"] = median(ratios);
    state.counters["monitored_request_us"] = median(on);
    state.counters["bare_request_us"] = median(off);
}
BENCHMARK(BM_MonitoredPdoQuery)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

KOVO_BENCHMARK_MAIN();
