#include "KovoMonitorBenchSetup.h"

#include <benchmark/benchmark.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

// One request that raises no event, from request start to request end, in
// the request host with the monitor extension loaded (watching it with the
// installation's default rules) and without it: the difference is the
// monitor's overhead per request.
namespace
{
QJsonObject request()
{
    QJsonObject render{{"call", "render"},
                       {"file", "/var/www/shop/lib/View.php"},
                       {"def_line", 10},
                       {"args", QJsonArray{"cart", 3}},
                       {"body", QJsonArray{QJsonObject{{"echo", "<html><body>cart</body></html>"}}}}};
    return QJsonObject{{"uri", "/cart.php?step=2"},
                       {"headers", QJsonObject{{"Host", "shop.example"}, {"User-Agent", "Mozilla/5.0"}}},
                       {"file", "/var/www/shop/cart.php"},
                       {"script", QJsonArray{render}}};
}

void runRequests(benchmark::State& state, bool withMonitor)
{
    QFile rules(QStringLiteral(KOVO_SOURCE_DIR "/dist/etc/monitor_rules.json"));
    if (!rules.open(QIODevice::ReadOnly)) {
        state.SkipWithError("cannot read the default rules");
        return;
    }
    KovoMonitorBenchSetup setup(rules.readAll());
    if (!setup.isOk()) {
        state.SkipWithError("cannot lay out the installation");
        return;
    }
    KovoHost host(setup.options(withMonitor));
    QString error;
    if (!host.startup(&error)) {
        state.SkipWithError(error.toUtf8().constData());
        return;
    }
    for (const QJsonValue& e : host.takeRecord()) {
        if (e.toObject().value(QStringLiteral("ev")) == QStringLiteral("extension_disabled")) {
            state.SkipWithError("the monitor disabled itself at start-up");
            host.shutdown();
            return;
        }
    }
    const QJsonObject r = request();
    for (auto _ : state)
        benchmark::DoNotOptimize(host.runRequest(r));
    host.shutdown();
    if (setup.framesReceived() != 0)
        state.SkipWithError("a request raised an event");
}

void BM_RequestWithoutMonitor(benchmark::State& state)
{
    runRequests(state, false);
}

void BM_RequestWithMonitor(benchmark::State& state)
{
    runRequests(state, true);
}

} // namespace

BENCHMARK(BM_RequestWithoutMonitor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestWithMonitor)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
