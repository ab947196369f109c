#include "BenchRequestHost.h"
#include "KovoStandins.h"
#include "kovo_internal.h"

#include <benchmark/benchmark.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

// What the statistics extension's collectors cost the calls they see.
//
// - unwatched_call: a request making many calls of an internal function no
//   collector watches ("strlen"), in a host with the extension collecting
//   (every collector on) beside the same request in a host without it. A
//   call of a host's request script is a script step of about 28 k
//   instructions around an engine call of a few hundred, so the two hosts'
//   ratio ("host_step_ratio", of "host_step_bare_us" and
//   "host_step_collectors_us" per call) hides what the collectors add. The
//   anchor is the bare engine call itself, the same function on the same
//   text in an engine of its own ("engine_call_ns"); "collectors_call_ns" is
//   it with what the collectors add to each call (the two hosts'
//   difference), and "ratio" their ratio.
// - file_read: a request reading a local file in many small reads, in two
//   hosts with the extension, stream timing on and off ("collect_breakdown");
//   per read ("timing_off_us", "timing_on_us") and the "ratio".
//
// Each host is a forked worker that started its extensions once; each
// iteration runs a block of requests in one and then in the other, the order
// alternating so that both see the same load. Counters are medians.
namespace
{
const int BlockRequests = 20;
const int Pairs = 15;
// The unwatched call's figure is a difference of two hosts' times a few per
// cent apart: short blocks, many of them, so that the median holds on a
// loaded machine.
const int CallBlockRequests = 2;
const int CallRounds = 101;
const int CallsPerRequest = 2000;
const int ReadsPerRequest = 2000;

QJsonObject browserRequest(const QJsonArray& script)
{
    return QJsonObject{{"uri", "/shop/cart.php"},
                       {"headers", QJsonObject{{"Host", "shop.example"},
                                               {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"},
                                               {"Accept", "text/html"}}},
                       {"script", script}};
}

QJsonObject callsRequest()
{
    QJsonArray script;
    for (int i = 0; i < CallsPerRequest; ++i)
        script.append(QJsonObject{{"call", "strlen"}, {"args", QJsonArray{"collectors"}}});
    return browserRequest(script);
}

QJsonObject readsRequest(const QString& file)
{
    QJsonArray script{QJsonObject{{"call", "fopen"}, {"args", QJsonArray{file, "r"}}, {"as", "f"}}};
    for (int i = 0; i < ReadsPerRequest; ++i)
        script.append(QJsonObject{{"call", "fread"}, {"args", QJsonArray{QJsonObject{{"$var", "f"}}, 8}}});
    script.append(QJsonObject{{"call", "fclose"}, {"args", QJsonArray{QJsonObject{{"$var", "f"}}}}});
    return browserRequest(script);
}

typedef BenchRequestHost HostProcess;

/// The unwatched call without host or extension: an engine of its own in a
/// forked process runs the host's "strlen" on the request's text, a block of
/// calls per order, and answers the microseconds per call.
class EngineCallProcess
{
public:
    bool start() { return _process.start(serve); }
    bool run(int calls, double* microsecondsPerCall) { return _process.run(calls, microsecondsPerCall); }

private:
public:
    /// The engine started in this process with the host's functions; false when "strlen" is missing.
    static bool startEngine()
    {
        KovoRecord::recordCalls = false; // as in the hosts' workers
        kovo_engine_startup();
        kovo_engine_register_core_ini();
        kovo_request_activate();
        kovo_register_functions(nullptr, kovo_standin_standard_module()->functions, nullptr, KOVO_MODULE_PERSISTENT);
        s_strlen = kovo_hash_find_function(EG(function_table), "strlen", 6);
        KVAL_STRINGL(&s_text, "collectors", 10);
        return s_strlen != nullptr;
    }
    static void calls(int count)
    {
        for (int n = 0; n < count; ++n) {
            kval rv;
            KVAL_UNDEF(&rv);
            kovo_call_known_function(s_strlen, nullptr, nullptr, &rv, 1, &s_text, 1);
            benchmark::DoNotOptimize(rv);
            kovo_val_release(&rv);
        }
    }

private:
    static int serve(int orders, int answers)
    {
        const char ready = startEngine() ? 1 : 0;
        benchWriteAll(answers, &ready, 1);
        if (!ready)
            return 1;
        int count = 0;
        while (benchReadAll(orders, &count, sizeof count) && count > 0) {
            const auto started = std::chrono::steady_clock::now();
            calls(count);
            const double perCall =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count() / count;
            if (!benchWriteAll(answers, &perCall, sizeof perCall))
                break;
        }
        return 0;
    }

    BenchForkedHost<int, double> _process;
    static kovo_function* s_strlen;
    static kval s_text;
};
kovo_function* EngineCallProcess::s_strlen = nullptr;
kval EngineCallProcess::s_text;

KovoHost::Options hostOptions(const TestInstallation& install, bool withExtension, const QString& confDir)
{
    KovoHost::Options o = BenchRequestHost::workerOptions(install, confDir);
    if (withExtension)
        o.engineExtensions << QStringLiteral(KOVO_STATMOD_EXT);
    return o;
}

/// Runs the reference and the measured host in turns; per-unit medians.
void compare(benchmark::State& state, HostProcess& reference, HostProcess& measured, int units,
             const char* referenceName, const char* measuredName)
{
    std::vector<double> ref, meas, ratio;
    int pair = 0;
    for (auto _ : state) {
        double r = 0, m = 0;
        const bool referenceFirst = pair++ % 2 == 0;
        const bool ran = referenceFirst ? reference.run(BlockRequests, &r) && measured.run(BlockRequests, &m)
                                        : measured.run(BlockRequests, &m) && reference.run(BlockRequests, &r);
        if (!ran) {
            state.SkipWithError("a host process ended");
            return;
        }
        state.SetIterationTime(m / 1e6);
        ref.push_back(r / units);
        meas.push_back(m / units);
        ratio.push_back(r > 0 ? m / r : 0);
    }
    state.counters[referenceName] = benchMedian(ref);
    state.counters[measuredName] = benchMedian(meas);
    state.counters["ratio"] = benchMedian(ratio);
}

/// The unwatched call's installation: the toolbar collecting (every collector on), its store read-only.
void unwatchedCallInstallation(const TestInstallation& install)
{
    install.writeFile(QStringLiteral("etc/conf.d/oxlen.ini"), "oxlen.enable=1\noxlen.disable_database_writing=1\n");
    install.writeFile(QStringLiteral("etc/conf.d/url_scope.ini"), "kovo_url_scope.enable=0\n");
}

void unwatchedCall(benchmark::State& state)
{
    std::unique_ptr<TestInstallation> install = BenchRequestHost::installation(state);
    if (!install)
        return;
    unwatchedCallInstallation(*install);
    const QString conf = install->path(QStringLiteral("etc"));
    HostProcess bare, collectors;
    EngineCallProcess engine;
    if (!bare.start(hostOptions(*install, false, conf), callsRequest())
        || !collectors.start(hostOptions(*install, true, conf), callsRequest()) || !engine.start()) {
        state.SkipWithError("a host or the engine did not start");
        return;
    }
    // Per iteration: the two hosts' block in turns, the engine's block of as
    // many calls between them, so the three see the same load.
    std::vector<double> hostBare, hostCollectors, hostRatio, engineCall, collectorsCall, ratio;
    int pair = 0;
    for (auto _ : state) {
        double b = 0, c = 0, e = 0;
        const bool bareFirst = pair++ % 2 == 0;
        HostProcess& first = bareFirst ? bare : collectors;
        HostProcess& second = bareFirst ? collectors : bare;
        const bool ran = first.run(CallBlockRequests, bareFirst ? &b : &c)
                         && engine.run(CallBlockRequests * CallsPerRequest, &e)
                         && second.run(CallBlockRequests, bareFirst ? &c : &b);
        if (!ran || e <= 0) {
            state.SkipWithError("a host process or the engine ended");
            return;
        }
        state.SetIterationTime(c / 1e6);
        const double added = (c - b) / CallsPerRequest;
        hostBare.push_back(b / CallsPerRequest);
        hostCollectors.push_back(c / CallsPerRequest);
        hostRatio.push_back(b > 0 ? c / b : 0);
        engineCall.push_back(e * 1000);
        collectorsCall.push_back((e + added) * 1000);
        ratio.push_back((e + added) / e);
    }
    state.counters["engine_call_ns"] = benchMedian(engineCall);
    state.counters["collectors_call_ns"] = benchMedian(collectorsCall);
    state.counters["ratio"] = benchMedian(ratio);
    state.counters["host_step_bare_us"] = benchMedian(hostBare);
    state.counters["host_step_collectors_us"] = benchMedian(hostCollectors);
    state.counters["host_step_ratio"] = benchMedian(hostRatio);
}

void fileRead(benchmark::State& state)
{
    std::unique_ptr<TestInstallation> install = BenchRequestHost::installation(state);
    if (!install)
        return;
    const QString file = install->path(QStringLiteral("tmp/data.bin"));
    install->writeFile(QStringLiteral("tmp/data.bin"), QByteArray(ReadsPerRequest * 8 + 16, 'x'));
    // Two configuration directories: the same collectors, stream timing on and off.
    for (const char* dir : {"on", "off"}) {
        const QByteArray breakdown = strcmp(dir, "on") == 0 ? "1" : "0";
        install->writeFile(QStringLiteral("etc/%1/conf.d/oxlen.ini").arg(QLatin1String(dir)),
                           "oxlen.enable=1\noxlen.disable_database_writing=1\noxlen.collect_breakdown=" + breakdown
                               + "\n");
        install->writeFile(QStringLiteral("etc/%1/conf.d/url_scope.ini").arg(QLatin1String(dir)),
                           "kovo_url_scope.enable=0\n");
    }
    HostProcess off, on;
    if (!off.start(hostOptions(*install, true, install->path(QStringLiteral("etc/off"))), readsRequest(file))
        || !on.start(hostOptions(*install, true, install->path(QStringLiteral("etc/on"))), readsRequest(file))) {
        state.SkipWithError("a host did not start");
        return;
    }
    compare(state, off, on, ReadsPerRequest, "timing_off_us", "timing_on_us");
}

} // namespace

BENCHMARK(unwatchedCall)->Name("unwatched_call")->Iterations(CallRounds)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(fileRead)->Name("file_read")->Iterations(Pairs)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// The engine's calls of "--instructions=unwatched_call-engine", counted
/// under callgrind as a request host's requests are (the name matches).
__attribute__((noinline)) void benchRequestInstructionBlockOfEngineCalls(int requests)
{
    EngineCallProcess::calls(requests * CallsPerRequest);
}

/// "--instructions=unwatched_call-bare|collectors|engine[,COUNT]": one host of
/// the unwatched call's comparison in this process, its requests counted
/// under callgrind (bench/extensions/toolbar/request-instructions.sh); a request makes 2000
/// calls. "engine" makes as many bare engine calls per request, without host.
int countInstructions(const QByteArray& name, int count)
{
    if (name == "unwatched_call-engine") {
        if (!EngineCallProcess::startEngine())
            return 1;
        EngineCallProcess::calls(100); // the first calls fill caches
        benchRequestInstructionBlockOfEngineCalls(count);
        return 0;
    }
    if (name != "unwatched_call-bare" && name != "unwatched_call-collectors") {
        fprintf(stderr, "--instructions=unwatched_call-bare|collectors|engine[,COUNT]\n");
        return 2;
    }
    TestInstallation install;
    unwatchedCallInstallation(install);
    const bool withExtension = name.endsWith("collectors");
    return BenchRequestHost::countInstructions(hostOptions(install, withExtension, install.path(QStringLiteral("etc"))),
                                               callsRequest(), BenchRequestHost::WarmUpCheck(), count);
}

int main(int argc, char** argv)
{
    QByteArray name;
    int count = 0;
    if (BenchRequestHost::instructionsArgument(argc, argv, &name, &count))
        return countInstructions(name, count);
    return benchMainWithForkedHosts(argc, argv);
}
