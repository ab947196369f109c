// One status round trip on a channel between the node agent and a daemon
// (command frame out, formatted JSON reply parsed back), beside a plain
// Unix-socket ping-pong that moves the same bytes.
#include "KNamedPipe.h"
#include "NCAIpcProtocol.h"
#include "NCAIpcServer.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Times a status command sent through NCAIpcProtocol to an endpoint in this process, and a bare
// exchange between two threads over a socket pair. The endpoint answers with a default
// NCADaemonStatus, and the bare exchange takes its reply size from the same default status, so the
// two stay comparable. In both, the peer is set up before the timed loop and stopped after it.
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
    // Set before the server starts and the client connects, so both run under the same value.
    qputenv("KOVO_TMPDIR", QFile::encodeName(dir.path()));
    StatusEndpoint endpoint;
    endpoint.startServer("nca_bench");
    // Connecting before the endpoint listens could fail, so the client waits here.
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

// A stream socket may deliver a message in pieces, hence the loop. End of stream and errors both
// give false, which is what ends the echo thread.
bool readExactly(int fd, char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t count = ::read(fd, buffer + done, size - done);
        if (count <= 0)
            return false;
        done += size_t(count);
    }
    return true;
}

void BM_UnixSocketPingPong(benchmark::State& state)
{
    // The sizes of a status command frame and of its reply frame.
    const size_t requestSize = 18;
    const size_t replySize = 4 + size_t(NCAIpcProtocol::statusBody(NCADaemonStatus()).size());
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([&] {
        std::vector<char> request(requestSize);
        const std::vector<char> reply(replySize, 'r');
        while (readExactly(fds[1], request.data(), requestSize))
            ::send(fds[1], reply.data(), replySize, MSG_NOSIGNAL);
    });
    std::vector<char> request(requestSize, 'q');
    std::vector<char> reply(replySize);
    for (auto _ : state) {
        ::send(fds[0], request.data(), requestSize, MSG_NOSIGNAL);
        readExactly(fds[0], reply.data(), replySize);
        benchmark::DoNotOptimize(reply.data());
    }
    ::shutdown(fds[0], SHUT_RDWR);
    // The shutdown above makes the echo thread's read return 0; without it this join would wait
    // forever. The descriptors are closed only afterwards, when the thread no longer uses them.
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
// Wall time, because the echo thread's share of the work passes while the timed thread waits in
// read.
BENCHMARK(BM_UnixSocketPingPong)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
