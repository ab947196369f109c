#include "BenchRequestHost.h"

#include <benchmark/benchmark.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <cstring>
#include <memory>
#include <vector>

// What the statistics extension's collectors cost the calls they see.
//
// - unwatched_call: a request making many calls of an internal function no
//   collector watches ("strlen"), in a host with the extension collecting
//   (every collector on) beside the same request in a host without it; the
//   counters are microseconds per call ("bare_us", "collectors_us") and their
//   "ratio".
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
    if (!bare.start(hostOptions(*install, false, conf), callsRequest())
        || !collectors.start(hostOptions(*install, true, conf), callsRequest())) {
        state.SkipWithError("a host did not start");
        return;
    }
    compare(state, bare, collectors, CallsPerRequest, "bare_us", "collectors_us");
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

BENCHMARK(unwatchedCall)->Name("unwatched_call")->Iterations(Pairs)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(fileRead)->Name("file_read")->Iterations(Pairs)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// "--instructions=unwatched_call-bare|collectors[,COUNT]": one host of the
/// unwatched call's comparison in this process, its requests counted under
/// callgrind (bench/extensions/toolbar/request-instructions.sh); a request makes 2000 calls.
int countInstructions(const QByteArray& name, int count)
{
    if (name != "unwatched_call-bare" && name != "unwatched_call-collectors") {
        fprintf(stderr, "--instructions=unwatched_call-bare|collectors[,COUNT]\n");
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
