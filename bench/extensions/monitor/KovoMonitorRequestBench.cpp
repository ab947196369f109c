#include "BenchForkedHost.h"
#include "KovoMonitorBenchSetup.h"

#include <benchmark/benchmark.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <chrono>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// One request from request start to request end, in the request host with the
// monitor extension loaded (watching it with the installation's default
// rules) and without it: the difference is the monitor's overhead per
// request. Three requests: one that raises no event; one that raises the same
// user error every time (the steady state of an issue: its repeats are
// counted in the worker and reach the event daemon only at reporting points);
// and one whose error is new each time (the first occurrence of an issue,
// sent to the daemon's socket at the end of the request).
//
// A PHP worker starts its extensions once in its life, and so do the two
// hosts here: each runs in a process of its own, forked at the start and kept
// for the whole program, one with the monitor and one without. Each iteration
// runs a block of requests in one and then the same block in the other (the
// order alternating), so both see the same load on a shared machine. The
// counters are medians over the iterations, per request: "overhead_cpu_us"
// (the monitored host's thread CPU time minus the bare host's, the steadier
// figure), "overhead_us" (the same for elapsed time), and "bare_cpu_us" and
// "monitored_cpu_us" themselves. The time column is the monitored request's.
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

// Requests per block, and blocks (pairs of them) per kind.
const int BlockRequests = 200;
const int Pairs = 25;

// Requests run after start-up before any is timed: the first requests of a
// process set up what the process then keeps (lookup contexts, records of
// the engine's functions), which is not the cost of a request.
const int WarmUpRequests = 3;

/// Time per request of one block, in microseconds.
struct PerRequest
{
    double elapsed = 0;
    double cpu = 0;
};

struct Order
{
    int kind;
    int count; ///< 0: shut the host down and end
};

double threadCpuMicroseconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

/// A request host in a forked process that runs blocks of requests when told
/// and answers with their time per request.
class HostProcess
{
public:
    bool start(const KovoHost::Options& options)
    {
        return _process.start([options](int orders, int answers) { return serve(options, orders, answers); });
    }

    bool run(Kind kind, int count, PerRequest* out) { return _process.run(Order{kind, count}, out); }

    void stop() { _process.stop(); }

private:
    static int serve(const KovoHost::Options& options, int orders, int answers)
    {
        KovoHost host(options);
        QString error;
        bool started = host.startup(&error);
        for (const QJsonValue& e : host.takeRecord())
            if (e.toObject().value(QStringLiteral("ev")) == QStringLiteral("extension_disabled"))
                started = false;
        const char answer = started ? 1 : 0;
        benchWriteAll(answers, &answer, 1);
        if (!started)
            return 1;
        for (int n = 0; n < WarmUpRequests; ++n)
            host.runRequest(request(NO_EVENT));
        Order order;
        std::vector<QJsonObject> requests;
        while (benchReadAll(orders, &order, sizeof order) && order.count > 0) {
            // Prepared beforehand: building them is no request's cost.
            requests.clear();
            for (int n = 0; n < order.count; ++n)
                requests.push_back(request(Kind(order.kind)));
            const auto started = std::chrono::steady_clock::now();
            const double cpuStarted = threadCpuMicroseconds();
            for (const QJsonObject& r : requests)
                benchmark::DoNotOptimize(host.runRequest(r));
            const PerRequest block{
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count()
                    / order.count,
                (threadCpuMicroseconds() - cpuStarted) / order.count};
            if (!benchWriteAll(answers, &block, sizeof block))
                break;
        }
        host.shutdown();
        return 0;
    }

    BenchForkedHost<Order, PerRequest> _process;
};

/// The installation and the two hosts of the program, started on first use.
class Bench
{
public:
    static Bench& instance()
    {
        static Bench bench;
        return bench;
    }

    /// False when the hosts could not start.
    bool start(QString* error)
    {
        if (_started)
            return _ok;
        _started = true;
        QFile rules(QStringLiteral(KOVO_SOURCE_DIR "/dist/etc/monitor_rules.json"));
        if (!rules.open(QIODevice::ReadOnly)) {
            *error = _error = QStringLiteral("cannot read the default rules");
            return false;
        }
        _setup.reset(new KovoMonitorBenchSetup(rules.readAll()));
        if (!_setup->isOk()) {
            *error = _error = QStringLiteral("cannot lay out the installation");
            return false;
        }
        if (!_bare.start(_setup->options(false)) || !_monitored.start(_setup->options(true))) {
            *error = _error = QStringLiteral("a host did not start (or the monitor disabled itself)");
            return false;
        }
        _ok = true;
        return true;
    }
    const QString& error() const { return _error; }

    KovoMonitorBenchSetup& setup() { return *_setup; }
    HostProcess& bare() { return _bare; }
    HostProcess& monitored() { return _monitored; }

    /// Ends both hosts and removes the installation.
    void release()
    {
        _bare.stop();
        _monitored.stop();
        _setup.reset();
    }

private:
    bool _started = false;
    bool _ok = false;
    QString _error;
    std::unique_ptr<KovoMonitorBenchSetup> _setup;
    HostProcess _bare;
    HostProcess _monitored;
};

void monitorOverhead(benchmark::State& state, Kind kind)
{
    Bench& bench = Bench::instance();
    QString error;
    if (!bench.start(&error)) {
        state.SkipWithError((error.isEmpty() ? bench.error() : error).toUtf8().constData());
        return;
    }
    const int framesBefore = bench.setup().framesReceived();
    std::vector<double> cpu, elapsed, bareCpu, monitoredCpu;
    int pair = 0;
    for (auto _ : state) {
        PerRequest bare, monitored;
        const bool bareFirst = pair++ % 2 == 0;
        const bool ran = bareFirst ? bench.bare().run(kind, BlockRequests, &bare)
                                         && bench.monitored().run(kind, BlockRequests, &monitored)
                                   : bench.monitored().run(kind, BlockRequests, &monitored)
                                         && bench.bare().run(kind, BlockRequests, &bare);
        if (!ran) {
            state.SkipWithError("a host process ended");
            return;
        }
        state.SetIterationTime(monitored.elapsed / 1e6);
        cpu.push_back(monitored.cpu - bare.cpu);
        elapsed.push_back(monitored.elapsed - bare.elapsed);
        bareCpu.push_back(bare.cpu);
        monitoredCpu.push_back(monitored.cpu);
    }
    state.counters["overhead_cpu_us"] = benchMedian(cpu);
    state.counters["overhead_us"] = benchMedian(elapsed);
    state.counters["bare_cpu_us"] = benchMedian(bareCpu);
    state.counters["monitored_cpu_us"] = benchMedian(monitoredCpu);

    // What reached the events socket: nothing without an event; one report
    // per new issue; for one issue's repeats, only the reports of its
    // reporting points (seconds apart).
    const int requests = int(state.iterations()) * BlockRequests;
    if (kind == NEW_EVENT)
        bench.setup().waitForFrames(framesBefore + requests);
    const int received = bench.setup().framesReceived() - framesBefore;
    const bool expected = kind == NO_EVENT ? received == 0 : kind == NEW_EVENT ? received == requests : received < 20;
    if (!expected)
        state.SkipWithError(QStringLiteral("unexpected: %1 reports reached the event daemon").arg(received).toUtf8().constData());
    state.counters["reports"] = received;
}

} // namespace

BENCHMARK_CAPTURE(monitorOverhead, no_event, NO_EVENT)->Iterations(Pairs)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(monitorOverhead, same_event, SAME_EVENT)
    ->Iterations(Pairs)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(monitorOverhead, new_event, NEW_EVENT)
    ->Iterations(Pairs)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    return benchMainWithForkedHosts(argc, argv, [] { Bench::instance().release(); });
}
