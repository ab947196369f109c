#include "BenchRequestHost.h"
#include "TestEventsListener.h"

#include <benchmark/benchmark.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <memory>
#include <vector>

#include <unistd.h>

// The toolbar road's request (a page with a PDO query binding a secret, a
// warning inside a helper, a caught exception, a file read and a few user
// functions) in four request hosts on one fresh installation: bare, with
// the monitor alone, with the tracer and the monitor, and with the tracer,
// the monitor and the toolbar together, each configured by the
// installation's own ini files. The toolbar's host loads the tracer too (the
// toolbar shows its trace), so the tracer is measured apart: the differences
// are what the tracer adds to the monitor, what the toolbar adds to both, and
// what the three cost beside none.
//
// Each host runs in a process of its own, forked once, as a PHP worker that
// starts its extensions once in its life. Each iteration runs a block of
// requests in each host, the order rotating, so all see the same load; the
// counters are medians per request: "bare_us", "monitor_us", "traced_us"
// (tracer and monitor), "all_us", "all_minus_bare_us", "all_minus_monitor_us",
// "traced_minus_monitor_us" (the tracer's share), "all_minus_traced_us" (the
// toolbar's own) and the ratios "all_per_bare", "all_per_monitor" and
// "all_per_traced". One run: a single benchmark of a fixed count of blocks.
namespace
{
const int BlockRequests = 40;
const int Blocks = 12;

QJsonObject on(const char* object, const char* method, const QJsonArray& args = QJsonArray(), const char* as = nullptr)
{
    QJsonObject step{{"call", method}, {"on", object}, {"args", args}};
    if (as)
        step.insert("as", as);
    return step;
}

QJsonObject roadRequest(const QString& stockFile)
{
    const QJsonArray script{
        QJsonObject{{"new", "PDO"}, {"args", QJsonArray{"sqlite::memory:"}}, {"as", "db"}},
        on("db", "exec", {"create table customers (name text, password text)"}),
        on("db", "prepare", {"insert into customers (name, password) values (:name, :password)"}, "add"),
        on("add", "bindValue", {":name", "ann"}),
        on("add", "bindValue", {":password", "hunter2"}),
        on("add", "execute"),
        QJsonObject{{"call", "checkStock"},
                    {"file", "/var/www/html/shop/stock.php"},
                    {"def_line", 4},
                    {"body", QJsonArray{QJsonObject{{"error", "E_WARNING"}, {"message", "stock running low"}}}}},
        QJsonObject{{"try", QJsonArray{QJsonObject{{"throw", "RuntimeException"}, {"message", "out of stock"}}}},
                    {"catch", "RuntimeException"},
                    {"handler", QJsonArray{}}},
        QJsonObject{{"call", "fopen"}, {"args", QJsonArray{stockFile, "r"}}, {"as", "f"}},
        QJsonObject{{"call", "fread"}, {"args", QJsonArray{QJsonObject{{"$var", "f"}}, 64}}},
        QJsonObject{{"call", "fclose"}, {"args", QJsonArray{QJsonObject{{"$var", "f"}}}}},
        QJsonObject{{"call", "reserveStock"},
                    {"args", QJsonArray{"book"}},
                    {"file", "/var/www/html/shop/stock.php"},
                    {"def_line", 20},
                    {"body", QJsonArray{QJsonObject{{"return", true}}}}},
        QJsonObject{{"echo", "<html><head><meta charset=\"utf-8\"><title>Shop</title></head><body><p>Cart</p>"
                             "</body></html>"}},
    };
    return QJsonObject{{"uri", "/shop/cart.php"},
                       {"file", "/var/www/html/shop/cart.php"},
                       {"headers", QJsonObject{{"Host", "shop.example"},
                                               {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"},
                                               {"Accept", "text/html,application/xhtml+xml,*/*"}}},
                       {"script", script}};
}

void toolbarBesideTheMonitor(benchmark::State& state)
{
    const std::unique_ptr<TestInstallation> install = BenchRequestHost::installation(state);
    if (!install)
        return;
    // The per-URL statistics write their slot files as in production; the
    // event daemon is a listener that takes the monitor's frames.
    install->setGlobalDirective("kovo.httpd_uid", QByteArray::number(getuid()));
    install->setGlobalDirective("kovo.httpd_gid", QByteArray::number(getgid()));
    install->writeFile(QStringLiteral("var/shop/stock.txt"), QByteArray(4096, 's'));
    qputenv("KOVO_TMPDIR", QFile::encodeName(install->path(QStringLiteral("tmp"))));
    TestEventsListener listener(install->path(QStringLiteral("tmp/monitor_events.sock")));
    TestEventsListener::writeCollectorStamp(1000);
    struct Environment {
        ~Environment()
        {
            TestEventsListener::removeCollectorStamp();
            qunsetenv("KOVO_TMPDIR");
        }
    } environment;

    KovoHost::Options bare = BenchRequestHost::workerOptions(*install);
    // The directives of the installed ini files, as PHP reads them from its scan directory.
    for (const char* ini : {"calltrace.ini", "monitor.ini", "statistics.ini"}) {
        for (const QByteArray& line : install->readFile(QStringLiteral("etc/conf.d/") + QLatin1String(ini)).split('\n')) {
            const QByteArray directive = line.trimmed();
            if (!directive.isEmpty() && !directive.startsWith(';') && !directive.startsWith("kovo_extension") &&
                directive.contains('='))
                bare.defines << QString::fromUtf8(directive);
        }
    }
    KovoHost::Options monitor = bare;
    monitor.engineExtensions << QStringLiteral(KOVO_MONITOR_EXT);
    // In the scan directory's order: the tracer before the monitor, as it demands.
    KovoHost::Options traced = bare;
    traced.engineExtensions << QStringLiteral(KOVO_CALLTRACE_EXT) << QStringLiteral(KOVO_MONITOR_EXT);
    KovoHost::Options all = traced;
    all.engineExtensions << QStringLiteral(KOVO_STATMOD_EXT);

    const QJsonObject request = roadRequest(install->path(QStringLiteral("var/shop/stock.txt")));
    // Only the host with the toolbar injects it: a warm-up page tells.
    const auto toolbar = BenchRequestHost::toolbarInjected;
    enum { Bare, Monitor, Traced, All, Hosts };
    BenchRequestHost hosts[Hosts];
    if (!hosts[Bare].start(bare, request, toolbar(false)) || !hosts[Monitor].start(monitor, request, toolbar(false)) ||
        !hosts[Traced].start(traced, request, toolbar(false)) || !hosts[All].start(all, request, toolbar(true))) {
        state.SkipWithError("a host did not start, or only the toolbar host must inject the toolbar");
        return;
    }
    std::vector<double> times[Hosts], allMinusBare, allMinusMonitor, tracedMinusMonitor, allMinusTraced, perBare,
        perMonitor, perTraced;
    int block = 0;
    for (auto _ : state) {
        double t[Hosts] = {0, 0, 0, 0};
        for (int i = 0; i < Hosts; ++i) {
            const int h = (block + i) % Hosts;
            if (!hosts[h].run(BlockRequests, &t[h])) {
                state.SkipWithError("a host process ended");
                return;
            }
        }
        ++block;
        state.SetIterationTime(t[All] / 1e6);
        for (int h = 0; h < Hosts; ++h)
            times[h].push_back(t[h]);
        allMinusBare.push_back(t[All] - t[Bare]);
        allMinusMonitor.push_back(t[All] - t[Monitor]);
        tracedMinusMonitor.push_back(t[Traced] - t[Monitor]);
        allMinusTraced.push_back(t[All] - t[Traced]);
        perBare.push_back(t[Bare] > 0 ? t[All] / t[Bare] : 0);
        perMonitor.push_back(t[Monitor] > 0 ? t[All] / t[Monitor] : 0);
        perTraced.push_back(t[Traced] > 0 ? t[All] / t[Traced] : 0);
    }
    state.counters["bare_us"] = benchMedian(times[Bare]);
    state.counters["monitor_us"] = benchMedian(times[Monitor]);
    state.counters["traced_us"] = benchMedian(times[Traced]);
    state.counters["all_us"] = benchMedian(times[All]);
    state.counters["all_minus_bare_us"] = benchMedian(allMinusBare);
    state.counters["all_minus_monitor_us"] = benchMedian(allMinusMonitor);
    state.counters["traced_minus_monitor_us"] = benchMedian(tracedMinusMonitor);
    state.counters["all_minus_traced_us"] = benchMedian(allMinusTraced);
    state.counters["all_per_bare"] = benchMedian(perBare);
    state.counters["all_per_monitor"] = benchMedian(perMonitor);
    state.counters["all_per_traced"] = benchMedian(perTraced);
}

} // namespace

BENCHMARK(toolbarBesideTheMonitor)->Iterations(Blocks)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    return benchMainWithForkedHosts(argc, argv);
}
