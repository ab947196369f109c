#include "BenchRequestHost.h"

#include <benchmark/benchmark.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <memory>
#include <vector>

#include <signal.h>

// One request of a 100 KB HTML page, and one of a trivial page (a single
// echo), from request start to request end, in the request host with the
// statistics extension collecting the request and injecting the toolbar (the
// store written at request end), and the same request in a host without the
// extension: the difference is what the toolbar costs a request, the ratio
// what it costs relatively.
//
// Each host runs in a process of its own, forked once, as a PHP worker that
// starts its extensions once in its life. Each iteration runs a block of
// requests in one and then the same block in the other, the order
// alternating, so both see the same load. Counters are medians per request:
// "bare_us", "toolbar_us", "overhead_us" and "ratio". The store's write of
// each request (a transaction on its SQLite file) is measured apart: once
// with it, once with the store in its read-only mode. The times of the
// writes are mostly the commit's syncs, which the instruction counts of
// bench/extensions/toolbar/request-instructions.sh (--instructions=page|trivial-...) leave out.
namespace
{
const int BlockRequests = 50;
const int Pairs = 15;

QJsonObject pageRequest()
{
    static const QString page = [] {
        QString p = QStringLiteral("<html><head><meta charset=\"utf-8\"><title>Catalogue</title></head><body>");
        while (p.size() < 100 * 1024)
            p += QStringLiteral("<div class=\"item\"><a href=\"/item/%1\">Item %1</a> <span>9.99</span></div>\n")
                     .arg(p.size());
        return p + QStringLiteral("</body></html>");
    }();
    // The page goes out in four chunks, as a template engine flushes it.
    QJsonArray script;
    const int quarter = page.size() / 4;
    for (int i = 0; i < 4; ++i) {
        script.append(QJsonObject{{"echo", page.mid(i * quarter, i == 3 ? -1 : quarter)}});
        if (i < 3)
            script.append(QJsonObject{{"call", "ob_flush"}});
    }
    return QJsonObject{{"uri", "/catalogue.php?page=2"},
                       {"headers", QJsonObject{{"Host", "shop.example"},
                                               {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"},
                                               {"Accept", "text/html,*/*"}}},
                       {"script", script}};
}

QJsonObject trivialRequest()
{
    return QJsonObject{{"uri", "/hello.php"},
                       {"headers", QJsonObject{{"Host", "shop.example"},
                                               {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"},
                                               {"Accept", "text/html,*/*"}}},
                       {"script", QJsonArray{QJsonObject{{"echo", "<html><body><p>Hello</p></body></html>"}}}}};
}

/// The installation and the two hosts' options: the toolbar's ini files
/// (the store written or read-only) and the bare worker beside it.
struct Setup {
    std::unique_ptr<TestInstallation> install;
    KovoHost::Options bare, toolbar;

    bool prepare(bool storeWrites)
    {
        try {
            install.reset(new TestInstallation);
        } catch (const std::exception&) {
            return false;
        }
        install->writeFile(QStringLiteral("etc/conf.d/oxlen.ini"),
                           storeWrites ? QByteArray("oxlen.enable=1\n")
                                       : QByteArray("oxlen.enable=1\noxlen.disable_database_writing=1\n"));
        install->writeFile(QStringLiteral("etc/conf.d/url_scope.ini"), "kovo_url_scope.enable=0\n");
        bare = BenchRequestHost::workerOptions(*install);
        toolbar = bare;
        toolbar.engineExtensions << QStringLiteral(KOVO_STATMOD_EXT);
        return true;
    }
};

void toolbarOverhead(benchmark::State& state, const QJsonObject& request, bool storeWrites)
{
    Setup setup;
    if (!setup.prepare(storeWrites)) {
        state.SkipWithError("no installation");
        return;
    }
    // The toolbar host must really inject: a warm-up page carries the footer.
    const auto footer = BenchRequestHost::toolbarInjected;
    BenchRequestHost bare, toolbar;
    if (!bare.start(setup.bare, request, footer(false)) || !toolbar.start(setup.toolbar, request, footer(true))) {
        state.SkipWithError("a host did not start, or the toolbar host did not inject");
        return;
    }
    std::vector<double> bareTimes, toolbarTimes, overhead, ratio;
    int pair = 0;
    for (auto _ : state) {
        double b = 0, t = 0;
        const bool bareFirst = pair++ % 2 == 0;
        const bool ran = bareFirst ? bare.run(BlockRequests, &b) && toolbar.run(BlockRequests, &t)
                                   : toolbar.run(BlockRequests, &t) && bare.run(BlockRequests, &b);
        if (!ran) {
            state.SkipWithError("a host process ended");
            return;
        }
        state.SetIterationTime(t / 1e6);
        bareTimes.push_back(b);
        toolbarTimes.push_back(t);
        overhead.push_back(t - b);
        ratio.push_back(b > 0 ? t / b : 0);
    }
    state.counters["bare_us"] = benchMedian(bareTimes);
    state.counters["toolbar_us"] = benchMedian(toolbarTimes);
    state.counters["overhead_us"] = benchMedian(overhead);
    state.counters["ratio"] = benchMedian(ratio);
}

void page(benchmark::State& state, bool storeWrites)
{
    toolbarOverhead(state, pageRequest(), storeWrites);
}

void trivial(benchmark::State& state, bool storeWrites)
{
    toolbarOverhead(state, trivialRequest(), storeWrites);
}

/// "--instructions=page|trivial-bare|writes|read_only[,COUNT]": one host of
/// the comparison in this process, its requests counted under callgrind.
int countInstructions(const QByteArray& name, int count)
{
    const QByteArrayList parts = name.split('-');
    if (parts.size() != 2 || (parts[0] != "page" && parts[0] != "trivial")
        || (parts[1] != "bare" && parts[1] != "writes" && parts[1] != "read_only")) {
        fprintf(stderr, "--instructions=page|trivial-bare|writes|read_only[,COUNT]\n");
        return 2;
    }
    Setup setup;
    if (!setup.prepare(parts[1] == "writes"))
        return 1;
    const bool withToolbar = parts[1] != "bare";
    return BenchRequestHost::countInstructions(withToolbar ? setup.toolbar : setup.bare,
                                               parts[0] == "page" ? pageRequest() : trivialRequest(),
                                               BenchRequestHost::toolbarInjected(withToolbar), count);
}

} // namespace

BENCHMARK_CAPTURE(page, store_writes, true)->Iterations(Pairs)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(page, store_read_only, false)->Iterations(Pairs)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(trivial, store_writes, true)->Iterations(Pairs)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(trivial, store_read_only, false)->Iterations(Pairs)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    QByteArray name;
    int count = 0;
    if (BenchRequestHost::instructionsArgument(argc, argv, &name, &count))
        return countInstructions(name, count);
    return benchMainWithForkedHosts(argc, argv);
}
