// The node agent's status command to apd's endpoint on its channel (frame
// out, formatted reply parsed back), beside a raw Unix-socket echo of the
// same byte counts, round trip for round trip in one loop; prints the
// microseconds of each and the ratio.
#include "APD_NCAStatusReporter.h"
#include "KDConfig.h"
#include "NCAIpcProtocol.h"
#include "TestInstallation.h"
#include "UnixSocketEcho.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace
{
void BM_ApdStatusVsUnixEcho(benchmark::State& state)
{
    TestInstallation install;
    qputenv("KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp"))));
    KDConfig config(install.path(QStringLiteral("etc/apd.ini")));
    config.loadINISettings();
    APD_NCAStatusReporter endpoint(KDebug::DEVNULL, config.getIniFile(), nullptr, config);
    endpoint.startServer("nca_apd");
    while (!endpoint.isListening())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    NCAIpcProtocol nca(KDebug::DEVNULL);
    if (!nca.connect(QStringLiteral("nca_apd"))) {
        state.SkipWithError("cannot connect");
        return;
    }

    const size_t requestSize = 4 + sizeof("{\"type\":0}") - 1;
    const size_t replySize = 4 + size_t(NCAIpcProtocol::statusBody(NCADaemonStatus()).size());
    UnixSocketEcho echo(requestSize, replySize);
    if (!echo.ok()) {
        state.SkipWithError("socketpair");
        return;
    }

    double apd_s = 0;
    double echo_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        nca.sendCommand(nca::CMD_STATUS);
        benchmark::DoNotOptimize(nca.readResponse(5).statusCode);
        apd_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        start = std::chrono::steady_clock::now();
        echo.roundTrip();
        echo_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    nca.disconnect();
    const double n = double(state.iterations());
    state.counters["apd_round_trip_us"] = apd_s / n * 1e6;
    state.counters["unix_echo_us"] = echo_s / n * 1e6;
    state.counters["ratio_apd_to_echo_time"] = echo_s > 0 ? apd_s / echo_s : 0;
}
BENCHMARK(BM_ApdStatusVsUnixEcho)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
