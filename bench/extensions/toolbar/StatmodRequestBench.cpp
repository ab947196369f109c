#include "BenchRequestHost.h"
#include "ToolbarRowsFloor.h"

#include <benchmark/benchmark.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <memory>
#include <vector>

#include <signal.h>
#include <unistd.h>

// One request of a 100 KB HTML page, and one of a trivial page (a single
// echo), from request start to request end, in the request host with the
// statistics extension collecting the request and injecting the toolbar (the
// store written at request end), and the same request in a host without the
// extension: the difference is what the toolbar costs a request, the ratio
// what it costs relatively.
//
// Each host runs in a process of its own, forked once, as a PHP worker that
// starts its extensions once in its life. Each iteration runs a block of
// requests in each host, the order turning, so all see the same load.
// Counters are medians per request: "bare_us", "toolbar_us", "overhead_us"
// and "ratio". The store's write of each request (a transaction on its
// SQLite file) is measured apart: once with it, once with the store in its
// read-only mode. With the writes, a third host measures the floor the
// recording rules set on a stored request: the toolbar in its read-only
// mode (the request's decision, page id, headers and injection, at their
// measured cost), the super-global samples a stored request takes, made and
// serialized by the engine and kept (SamplesFloorExtension.cpp), and after
// the request the rows the toolbar stored for one such request written
// again as they are, one transaction a request, into a copy of the
// toolbar's database in the store's journal mode (ToolbarRowsFloor.h):
// "floor_us", "floor_ratio" (over the bare request) and "over_floor" (the
// stored request over the floor). Each case also prints its figures on
// lines of their own, anchor, figure and ratio on each. The instruction
// counts of bench/extensions/toolbar/request-instructions.sh
// (--instructions=page|trivial-...) do not move with the machine's load.
namespace
{
const int BlockRequests = 50;
const int Rounds = 15;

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

/// The toolbar's ini files in `install`: the store written or read-only.
void writeToolbarIni(TestInstallation& install, bool storeWrites)
{
    install.writeFile(QStringLiteral("etc/conf.d/oxlen.ini"),
                      storeWrites ? QByteArray("oxlen.enable=1\n")
                                  : QByteArray("oxlen.enable=1\noxlen.disable_database_writing=1\n"));
    install.writeFile(QStringLiteral("etc/conf.d/url_scope.ini"), "kovo_url_scope.enable=0\n");
}

/// The installation and the hosts' options: the toolbar (the store written
/// or read-only), the bare worker beside it, and for a written store the
/// floor's worker: the toolbar read-only, in an installation of its own
/// (its store sees no other process's writes), with the samples' floor.
struct Setup {
    std::unique_ptr<TestInstallation> install, floorInstall;
    KovoHost::Options bare, toolbar, floor;

    bool prepare(bool storeWrites)
    {
        try {
            install.reset(new TestInstallation);
            if (storeWrites)
                floorInstall.reset(new TestInstallation);
        } catch (const std::exception&) {
            return false;
        }
        writeToolbarIni(*install, storeWrites);
        bare = BenchRequestHost::workerOptions(*install);
        toolbar = bare;
        toolbar.engineExtensions << QStringLiteral(KOVO_STATMOD_EXT);
        if (storeWrites) {
            writeToolbarIni(*floorInstall, false);
            floor = BenchRequestHost::workerOptions(*floorInstall);
            floor.engineExtensions << QStringLiteral(KOVO_STATMOD_EXT) << QStringLiteral(KOVO_SAMPLES_FLOOR_EXT);
        }
        return true;
    }
};

/// The toolbar database of the setup, and the floor's copy of it.
QString storePath(const Setup& setup)
{
    return setup.install->path(QStringLiteral("var/db/reqbar.db"));
}
QString floorPath(const Setup& setup)
{
    return setup.install->path(QStringLiteral("var/db/reqbar_floor.db"));
}

/// The floor's work after each request of its host: a write the database
/// refuses ends the host, so the benchmark fails instead of timing nothing.
BenchAfterRequest floorWrites(ToolbarRowsFloor* rows)
{
    return [rows] {
        if (!rows->writeOne())
            ::_exit(3);
    };
}

void toolbarOverhead(benchmark::State& state, const char* name, const QJsonObject& request, bool storeWrites)
{
    Setup setup;
    if (!setup.prepare(storeWrites)) {
        state.SkipWithError("no installation");
        return;
    }
    // The toolbar host must really inject: a warm-up page carries the footer.
    const auto footer = BenchRequestHost::toolbarInjected;
    BenchRequestHost bare, toolbar, floor;
    if (!bare.start(setup.bare, request, footer(false)) || !toolbar.start(setup.toolbar, request, footer(true))) {
        state.SkipWithError("a host did not start, or the toolbar host did not inject");
        return;
    }
    // The toolbar host stored its warm-up requests: the floor writes the last one's rows.
    ToolbarRowsFloor rows;
    if (storeWrites
        && (!rows.prepare(storePath(setup), floorPath(setup))
            || !floor.start(setup.floor, request, footer(true), floorWrites(&rows)))) {
        state.SkipWithError("the floor's host did not start, or the toolbar stored no request");
        return;
    }
    std::vector<double> bareTimes, toolbarTimes, overhead, ratio, floorTimes, floorRatio, overFloor;
    int turn = 0;
    for (auto _ : state) {
        double b = 0, t = 0, f = 0;
        bool ran = true;
        // The hosts take turns at going first.
        const int first = turn++ % (storeWrites ? 3 : 2);
        for (int k = 0; k < (storeWrites ? 3 : 2) && ran; ++k) {
            switch ((first + k) % (storeWrites ? 3 : 2)) {
            case 0:
                ran = bare.run(BlockRequests, &b);
                break;
            case 1:
                ran = toolbar.run(BlockRequests, &t);
                break;
            default:
                ran = floor.run(BlockRequests, &f);
                break;
            }
        }
        if (!ran) {
            state.SkipWithError("a host process ended");
            return;
        }
        state.SetIterationTime(t / 1e6);
        bareTimes.push_back(b);
        toolbarTimes.push_back(t);
        overhead.push_back(t - b);
        ratio.push_back(b > 0 ? t / b : 0);
        if (storeWrites) {
            floorTimes.push_back(f);
            floorRatio.push_back(b > 0 ? f / b : 0);
            overFloor.push_back(f > 0 ? t / f : 0);
        }
    }
    state.counters["bare_us"] = benchMedian(bareTimes);
    state.counters["toolbar_us"] = benchMedian(toolbarTimes);
    state.counters["overhead_us"] = benchMedian(overhead);
    state.counters["ratio"] = benchMedian(ratio);
    std::printf("%s: bare request %.1f us, toolbar %.1f us, ratio %.2f\n", name,
                benchMedian(bareTimes), benchMedian(toolbarTimes), benchMedian(ratio));
    if (storeWrites) {
        state.counters["floor_us"] = benchMedian(floorTimes);
        state.counters["floor_ratio"] = benchMedian(floorRatio);
        state.counters["over_floor"] = benchMedian(overFloor);
        std::printf("%s floor: bare request %.1f us, floor (the toolbar read-only, the samples, its %d stored rows "
                    "written again) %.1f us, ratio %.2f\n",
                    name, benchMedian(bareTimes), rows.rowCount(), benchMedian(floorTimes), benchMedian(floorRatio));
        std::printf("%s over the floor: floor %.1f us, stored request %.1f us, ratio %.2f\n", name,
                    benchMedian(floorTimes), benchMedian(toolbarTimes), benchMedian(overFloor));
    }
    std::fflush(stdout);
}

void page(benchmark::State& state, bool storeWrites)
{
    toolbarOverhead(state, storeWrites ? "page/store_writes" : "page/store_read_only", pageRequest(), storeWrites);
}

void trivial(benchmark::State& state, bool storeWrites)
{
    toolbarOverhead(state, storeWrites ? "trivial/store_writes" : "trivial/store_read_only", trivialRequest(),
                    storeWrites);
}

/// "--instructions=page|trivial-bare|writes|read_only|floor|rows[,COUNT]":
/// one host of the comparison in this process, its requests counted under
/// callgrind: "floor" as the timed floor, "rows" the bare request with the
/// rows written again and nothing else. The rows come from a toolbar host
/// started for its warm-up in a process of its own.
int countInstructions(const QByteArray& name, int count)
{
    const QByteArrayList parts = name.split('-');
    if (parts.size() != 2 || (parts[0] != "page" && parts[0] != "trivial")
        || (parts[1] != "bare" && parts[1] != "writes" && parts[1] != "read_only" && parts[1] != "floor"
            && parts[1] != "rows")) {
        fprintf(stderr, "--instructions=page|trivial-bare|writes|read_only|floor|rows[,COUNT]\n");
        return 2;
    }
    const bool floor = parts[1] == "floor", rowsOnly = parts[1] == "rows";
    Setup setup;
    if (!setup.prepare(parts[1] == "writes" || floor || rowsOnly))
        return 1;
    const QJsonObject request = parts[0] == "page" ? pageRequest() : trivialRequest();
    ToolbarRowsFloor rows;
    if (floor || rowsOnly) {
        BenchRequestHost toolbar;
        if (!toolbar.start(setup.toolbar, request, BenchRequestHost::toolbarInjected(true))
            || !rows.prepare(storePath(setup), floorPath(setup))) {
            fprintf(stderr, "the toolbar host stored no request for the floor\n");
            return 1;
        }
    }
    const bool withToolbar = parts[1] == "writes" || parts[1] == "read_only";
    const KovoHost::Options& options = floor ? setup.floor : withToolbar ? setup.toolbar : setup.bare;
    return BenchRequestHost::countInstructions(options, request, BenchRequestHost::toolbarInjected(withToolbar || floor),
                                               count, floor || rowsOnly ? floorWrites(&rows) : BenchAfterRequest());
}

} // namespace

BENCHMARK_CAPTURE(page, store_writes, true)->Iterations(Rounds)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(page, store_read_only, false)->Iterations(Rounds)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(trivial, store_writes, true)->Iterations(Rounds)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(trivial, store_read_only, false)->Iterations(Rounds)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    QByteArray name;
    int count = 0;
    if (BenchRequestHost::instructionsArgument(argc, argv, &name, &count))
        return countInstructions(name, count);
    return benchMainWithForkedHosts(argc, argv);
}
