#include "KovoMonitorBenchSetup.h"

#include <benchmark/benchmark.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <chrono>
#include <map>
#include <vector>

#include <time.h>

// One request from request start to request end, in the request host with the
// monitor extension loaded (watching it with the installation's default
// rules) and without it: the difference is the monitor's overhead per
// request. Three requests: one that raises no event; one that raises the same
// user error every time (the steady state of an issue: its repeats are
// counted in the worker and reach the event daemon only at reporting points);
// and one whose error is new each time (the first occurrence of an issue,
// sent to the daemon's socket at the end of the request).
//
// The runs with the monitor report the monitor's cost per request as the
// counters "overhead_us" (elapsed time) and "overhead_cpu_us" (the thread's
// CPU time, steadier on a loaded machine): their time per request minus that
// of the run of the same request without the monitor, earlier in the same
// program. Run both kinds of a request together (a filter such as "no_event")
// to get them.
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

// Requests run after start-up before any is timed: the first requests of a
// process set up what the process then keeps (lookup contexts, records of
// the engine's functions), which is not the cost of a request.
const int WarmUpRequests = 3;

/// Time per request of one run, in microseconds.
struct PerRequest
{
    double elapsed;
    double cpu;
};

// The runs without the monitor, by kind of request.
std::map<Kind, PerRequest> s_bare;

double threadCpuMicroseconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

/// The installation and the host of the running benchmark. A PHP worker
/// starts its extensions once in its life, and so does the monitor here: its
/// start-up keeps paths, hooks and the previous error handler for the life of
/// the process. So the host with the monitor starts once, after every run
/// without it (the order the benchmarks are registered in), and stays up
/// until `release`, which the program calls before it ends.
class Bench
{
public:
    static Bench& instance()
    {
        if (!s_bench)
            s_bench = new Bench;
        return *s_bench;
    }
    /// Shuts the host down and removes the installation. The engine ends
    /// its modules before the process ends, while the objects of the loaded
    /// extensions still exist; shut down from a static destructor, the
    /// monitor's module shutdown would run on objects already destroyed.
    static void release()
    {
        delete s_bench;
        s_bench = nullptr;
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
        for (int n = 0; n < WarmUpRequests; ++n)
            _host->runRequest(request(NO_EVENT));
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

    static Bench* s_bench;
    std::unique_ptr<KovoMonitorBenchSetup> _setup;
    std::unique_ptr<KovoHost> _host;
    bool _withMonitor = false;
};

Bench* Bench::s_bench = nullptr;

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
    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = threadCpuMicroseconds();
    for (auto _ : state)
        benchmark::DoNotOptimize(host->runRequest(requests[next++ % requests.size()]));
    const double count = double(state.iterations());
    const PerRequest run{
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count() / count,
        (threadCpuMicroseconds() - cpuStarted) / count};
    if (!withMonitor) {
        s_bare[kind] = run;
    } else if (s_bare.count(kind)) {
        state.counters["overhead_us"] = run.elapsed - s_bare[kind].elapsed;
        state.counters["overhead_cpu_us"] = run.cpu - s_bare[kind].cpu;
    }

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

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    Bench::release();
    benchmark::Shutdown();
    return 0;
}
