// One status round trip on a channel between the node agent and a daemon
// (command frame out, formatted JSON reply parsed back), beside a plain
// Unix-socket ping-pong that moves the same bytes.
#include "KNamedPipe.h"
#include "NCAIpcProtocol.h"
#include "NCAIpcServer.h"
#include "UnixSocketEcho.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

class StatusEndpoint : public NCAIpcServer
{
public:
    StatusEndpoint() : NCAIpcServer(KDebug::DEVNULL) {}
    ~StatusEndpoint() override { stopServer(); }
    NCADaemonStatus getDaemonStatus() override { return NCADaemonStatus(); }
};

void BM_ChannelStatusRoundTrip(benchmark::State& state)
{
    QTemporaryDir dir;
    qputenv("KOVO_TMPDIR", QFile::encodeName(dir.path()));
    StatusEndpoint endpoint;
    endpoint.startServer("nca_bench");
    while (!endpoint.isListening())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    NCAIpcProtocol protocol(KDebug::DEVNULL);
    if (!protocol.connect(QStringLiteral("nca_bench"))) {
        state.SkipWithError("cannot connect");
        return;
    }
    for (auto _ : state) {
        protocol.sendCommand(nca::CMD_STATUS);
        const NCADaemonStatus status = protocol.readResponse(5);
        benchmark::DoNotOptimize(status.statusCode);
    }
    protocol.disconnect();
}
BENCHMARK(BM_ChannelStatusRoundTrip)->UseRealTime();

void BM_UnixSocketPingPong(benchmark::State& state)
{
    // The sizes of a status command frame and of its reply frame.
    const size_t requestSize = 18;
    const size_t replySize = 4 + size_t(NCAIpcProtocol::statusBody(NCADaemonStatus()).size());
    UnixSocketEcho echo(requestSize, replySize);
    if (!echo.ok()) {
        state.SkipWithError("socketpair");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(echo.roundTrip());
}
BENCHMARK(BM_UnixSocketPingPong)->UseRealTime();

} // namespace

KOVO_BENCHMARK_MAIN();
