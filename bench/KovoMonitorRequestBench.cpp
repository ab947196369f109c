#include "KovoMonitorBenchSetup.h"

#include <benchmark/benchmark.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

// One request from request start to request end, in the request host with
// the monitor extension loaded (watching it with the installation's default
// rules) and without it: the difference is the monitor's overhead per
// request. The request raises no event, or one event (a slow call): repeated (the
// worker counts it and reports the repeats at its reporting points), or new
// each time (unique events, so every request sends its report).
namespace
{
enum Event
{
    NoEvent,
    RepeatedEvent,
    NewEvent
};

QJsonObject request(Event event)
{
    QJsonArray body{QJsonObject{{"echo", "<html><body>cart</body></html>"}}};
    if (event != NoEvent) {
        body.append(QJsonObject{{"call", "curl_init"}, {"args", QJsonArray{"https://stock.example/"}}});
        body.append(QJsonObject{{"call", "curl_exec"}, {"args", QJsonArray{1}}});
    }
    QJsonObject render{{"call", "render"},
                       {"file", "/var/www/shop/lib/View.php"},
                       {"def_line", 10},
                       {"args", QJsonArray{"cart", 3}},
                       {"body", body}};
    // The stock service answers after 1.5 s of the host's scripted clock:
    // a slow function for the default rules, without waiting.
    return QJsonObject{{"uri", "/cart.php?step=2"},
                       {"returns", QJsonObject{{"curl_exec", QJsonObject{{"return", "ok"}, {"$duration_ms", 1500}}}}},
                       {"headers", QJsonObject{{"Host", "shop.example"}, {"User-Agent", "Mozilla/5.0"}}},
                       {"file", "/var/www/shop/cart.php"},
                       {"script", QJsonArray{render}}};
}

void runRequests(benchmark::State& state, bool withMonitor, Event event)
{
    QFile rules(QStringLiteral(KOVO_SOURCE_DIR "/dist/etc/monitor_rules.json"));
    if (!rules.open(QIODevice::ReadOnly)) {
        state.SkipWithError("cannot read the default rules");
        return;
    }
    KovoMonitorBenchSetup setup(rules.readAll(),
                                event == NewEvent ? QByteArray("kovo.monitor_generate_unique_events=1\n") : QByteArray());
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
    const QJsonObject r = request(event);
    for (auto _ : state)
        benchmark::DoNotOptimize(host.runRequest(r));
    host.shutdown();
    if (withMonitor && event == NoEvent && setup.framesReceived() != 0)
        state.SkipWithError("a request raised an event");
    if (withMonitor && event == NewEvent && setup.framesReceived() < int(state.iterations()))
        state.SkipWithError("a request's new event was not sent");
    state.counters["reports"] = setup.framesReceived();
}

void BM_RequestWithoutMonitor(benchmark::State& state)
{
    runRequests(state, false, NoEvent);
}

void BM_RequestWithMonitor(benchmark::State& state)
{
    runRequests(state, true, NoEvent);
}

void BM_RequestWithOneEventWithoutMonitor(benchmark::State& state)
{
    runRequests(state, false, RepeatedEvent);
}

void BM_RequestWithMonitorOneRepeatedEvent(benchmark::State& state)
{
    runRequests(state, true, RepeatedEvent);
}

void BM_RequestWithMonitorOneNewEvent(benchmark::State& state)
{
    runRequests(state, true, NewEvent);
}

} // namespace

BENCHMARK(BM_RequestWithoutMonitor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestWithMonitor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestWithOneEventWithoutMonitor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestWithMonitorOneRepeatedEvent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestWithMonitorOneNewEvent)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
