#include "KovoMonitorBenchSetup.h"

#include <benchmark/benchmark.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <vector>

// One request from request start to request end, in the request host with the
// monitor extension loaded (watching it with the installation's default
// rules) and without it: the difference is the monitor's overhead per
// request. Three requests: one that raises no event; one that raises the same
// user error every time (the steady state of an issue: its repeats are
// counted in the worker and reach the event daemon only at reporting points);
// and one whose error is new each time (the first occurrence of an issue,
// sent to the daemon's socket at the end of the request).
namespace
{
enum Kind
{
    NO_EVENT,
    SAME_EVENT,
    NEW_EVENT
};

// Each new-event request raises an error text no request raised before.
int s_nextKey = 0;

QJsonObject request(Kind kind)
{
    QJsonObject render{{"call", "render"},
                       {"file", "/var/www/shop/lib/View.php"},
                       {"def_line", 10},
                       {"args", QJsonArray{"cart", 3}},
                       {"body", QJsonArray{QJsonObject{{"echo", "<html><body>cart</body></html>"}}}}};
    QJsonArray script{render};
    // E_USER_ERROR matches the default rules' "PHP Error" rule; the error
    // text is part of the aggregation key.
    if (kind != NO_EVENT)
        script.append(QJsonObject{{"error", "E_USER_ERROR"},
                                  {"message", kind == SAME_EVENT ? QStringLiteral("cart is empty")
                                                                 : QStringLiteral("cart %1 is empty").arg(s_nextKey++)},
                                  {"file", "/var/www/shop/lib/Cart.php"}});
    return QJsonObject{{"uri", "/cart.php?step=2"},
                       {"headers", QJsonObject{{"Host", "shop.example"}, {"User-Agent", "Mozilla/5.0"}}},
                       {"file", "/var/www/shop/cart.php"},
                       {"script", script}};
}

// New-event runs take a fixed number of requests, each prepared beforehand.
const int NewEventRequests = 2000;

/// The installation and the host of the running benchmark. A PHP worker
/// starts its extensions once in its life, and so does the monitor here: its
/// start-up keeps paths, hooks and the previous error handler for the life of
/// the process. So the host with the monitor starts once, after every run
/// without it (the order the benchmarks are registered in), and stays up.
class Bench
{
public:
    static Bench& instance()
    {
        static Bench bench;
        return bench;
    }

    /// The host of that kind, started; null with `error` set when it cannot be.
    KovoHost* host(bool withMonitor, QString* error)
    {
        if (_host && _withMonitor == withMonitor)
            return _host.get();
        if (_host && _withMonitor) {
            *error = QStringLiteral("the runs without the monitor must come first");
            return nullptr;
        }
        stop();
        if (!_setup) {
            QFile rules(QStringLiteral(KOVO_SOURCE_DIR "/dist/etc/monitor_rules.json"));
            if (!rules.open(QIODevice::ReadOnly)) {
                *error = QStringLiteral("cannot read the default rules");
                return nullptr;
            }
            _setup.reset(new KovoMonitorBenchSetup(rules.readAll()));
        }
        if (!_setup->isOk()) {
            *error = QStringLiteral("cannot lay out the installation");
            return nullptr;
        }
        _host.reset(new KovoHost(_setup->options(withMonitor)));
        _withMonitor = withMonitor;
        if (!_host->startup(error)) {
            _host.reset();
            return nullptr;
        }
        for (const QJsonValue& e : _host->takeRecord()) {
            if (e.toObject().value(QStringLiteral("ev")) == QStringLiteral("extension_disabled")) {
                *error = QStringLiteral("the monitor disabled itself at start-up");
                stop();
                return nullptr;
            }
        }
        return _host.get();
    }
    KovoMonitorBenchSetup& setup() { return *_setup; }

    ~Bench() { stop(); }

private:
    void stop()
    {
        if (_host)
            _host->shutdown();
        _host.reset();
    }

    std::unique_ptr<KovoMonitorBenchSetup> _setup;
    std::unique_ptr<KovoHost> _host;
    bool _withMonitor = false;
};

void runRequests(benchmark::State& state, bool withMonitor, Kind kind)
{
    Bench& bench = Bench::instance();
    QString error;
    KovoHost* host = bench.host(withMonitor, &error);
    if (!host) {
        state.SkipWithError(error.toUtf8().constData());
        return;
    }
    const int framesBefore = bench.setup().framesReceived();
    std::vector<QJsonObject> requests;
    for (int n = 0; n < (kind == NEW_EVENT ? NewEventRequests : 1); ++n)
        requests.push_back(request(kind));
    size_t next = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(host->runRequest(requests[next++ % requests.size()]));

    // What reached the events socket: nothing without the monitor or without
    // an event; one report per new issue; for one issue's repeats, only the
    // reports of its reporting points (seconds apart).
    if (kind == NEW_EVENT && withMonitor)
        bench.setup().waitForFrames(framesBefore + int(state.iterations()));
    const int received = bench.setup().framesReceived() - framesBefore;
    const bool expected = !withMonitor || kind == NO_EVENT ? received == 0
                          : kind == NEW_EVENT              ? received == int(state.iterations())
                                                           : received < 20;
    if (!expected)
        state.SkipWithError(QStringLiteral("unexpected: %1 reports reached the event daemon").arg(received).toUtf8().constData());
    state.counters["reports"] = received;
}

} // namespace

BENCHMARK_CAPTURE(runRequests, no_event_without_monitor, false, NO_EVENT)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(runRequests, same_event_without_monitor, false, SAME_EVENT)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(runRequests, new_event_without_monitor, false, NEW_EVENT)
    ->Iterations(NewEventRequests)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(runRequests, no_event_with_monitor, true, NO_EVENT)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(runRequests, same_event_with_monitor, true, SAME_EVENT)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(runRequests, new_event_with_monitor, true, NEW_EVENT)
    ->Iterations(NewEventRequests)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
