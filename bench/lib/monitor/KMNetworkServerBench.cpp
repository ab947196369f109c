/*
 * Measures how fast framed messages are taken in over a Unix socket, once by the real server and
 * once by a bare poll loop. Both cases open their connections first, then in each iteration start
 * sender threads, write a fixed number of frames and wait until the receiving thread's atomic
 * counter reaches a running total. The server case counts messages, the sink counts bytes.
 * Starting and joining the sender threads is part of the time in both, which keeps them
 * comparable.
 */
#include "KDOLog.h"
#include "KMNetworkServer.h"
#include "MonitorLog.h"
#include "TransportTestSupport.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QtCore/QTemporaryDir>

#include <atomic>
#include <vector>

// The event daemon's intake: reports per second that the server's one poll
// thread takes from 1, 10 and 100 senders, for 1 KB and 20 KB reports, beside
// a plain Unix-socket sink that only reads and drops the bytes (the ceiling).
namespace
{
using namespace TransportTest;

// Divides evenly by the sender counts in use: 2000, 200 or 20 frames for each of 1, 10 or 100
// senders.
const int ReportsPerIteration = 2000;

// The count is raised while the server loop runs in its own thread and read by the benchmark
// thread, hence the atomic.
class CountingHandler : public TransportMessageHandler
{
public:
    void messageReceived(CommMessage, ConnectionContext*) override { ++count; }
    std::atomic<qint64> count{0};
};

/// Each sender thread writes its share of frames on its own connection.
void sendFrom(const std::vector<int>& peers, const QByteArray& framed)
{
    std::vector<std::thread> senders;
    const int share = ReportsPerIteration / int(peers.size());
    for (int peer : peers)
        senders.emplace_back([peer, share, &framed] {
            for (int i = 0; i < share; ++i)
                writeAll(peer, framed);
        });
    // Joining here keeps the captured reference to the frame valid for as long as a sender uses
    // it.
    for (std::thread& sender : senders)
        sender.join();
}

void BM_ServerIntake(benchmark::State& state)
{
    MON_LOG = KDebug::DEVNULL;
    KDO = KDebug::DEVNULL;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("events.sock"));
    KMNetworkServer server;
    CountingHandler handler;
    server.addListener(path, &handler);
    // The listener is added before the loop starts; startup() holds this thread until shutdown()
    // is called at the end.
    std::thread loop([&] { server.startup(); });
    std::vector<int> peers;
    for (int i = 0; i < state.range(0); ++i)
        peers.push_back(connectUnix(path));
    const QByteArray framed = frame(QByteArray(int(state.range(1)), 'r'));
    // Rounded down as in sendFrom(): 3 senders would send 666 each, so 1998. Expecting the full
    // 2000 would leave every wait running to its limit.
    const qint64 perIteration = ReportsPerIteration / state.range(0) * state.range(0);

    // New connections join the poll set at the loop's next pass: let every
    // peer be polled before timing.
    for (int peer : peers)
        writeAll(peer, framed);
    qint64 expected = qint64(peers.size());
    waitUntil([&] { return handler.count >= expected; }, 60000);
    // Takes off the one warm-up frame of each peer, so the timed loop counts from zero.
    handler.count -= expected;
    expected = 0;
    for (auto _ : state) {
        sendFrom(peers, framed);
        // The counter is not reset between iterations, so the target grows with it: 2000, 4000,
        // 6000.
        expected += perIteration;
        waitUntil([&] { return handler.count >= expected; }, 60000);
    }
    state.SetItemsProcessed(expected);
    state.SetBytesProcessed(expected * framed.size());
    for (int peer : peers)
        ::close(peer);
    server.shutdown();
    loop.join();
}

void BM_PlainUnixSink(benchmark::State& state)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("sink.sock")));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    // memcpy below copies no terminator; the zeroed structure supplies it behind the path.
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 200);

    std::atomic<qint64> received{0};
    std::atomic<bool> stop{false};
    std::thread sink([&] {
        // Entry 0 is the listening socket, the entries after it are accepted connections.
        std::vector<pollfd> set{{listener, POLLIN, 0}};
        std::vector<char> buffer(65536);
        while (!stop) {
            // The 100 ms limit lets the loop see the stop flag when no data arrives.
            if (::poll(set.data(), set.size(), 100) <= 0)
                continue;
            // Walked by index because accepting a connection appends to the vector and may move
            // it; the new entry has revents 0 and is passed over until the next poll.
            for (size_t i = 0; i < set.size(); ++i) {
                if (!(set[i].revents & POLLIN))
                    continue;
                if (i == 0) {
                    set.push_back({::accept(listener, nullptr, nullptr), POLLIN, 0});
                    continue;
                }
                // One read for each ready peer; poll reports the socket again while bytes remain.
                const ssize_t n = ::read(set[i].fd, buffer.data(), buffer.size());
                if (n > 0)
                    received += n;
            }
        }
        // Closes the listener too, as it is entry 0.
        for (const pollfd& entry : set)
            ::close(entry.fd);
    });

    std::vector<int> peers;
    for (int i = 0; i < state.range(0); ++i)
        peers.push_back(connectUnix(QFile::decodeName(path)));
    const QByteArray framed = frame(QByteArray(int(state.range(1)), 'r'));
    const qint64 perIteration = ReportsPerIteration / state.range(0) * state.range(0);
    qint64 expected = 0;
    for (auto _ : state) {
        sendFrom(peers, framed);
        expected += perIteration;
        // The sink does not look for frame borders, so the target is frames times frame size.
        waitUntil([&] { return received >= expected * framed.size(); }, 60000);
    }
    state.SetItemsProcessed(expected);
    state.SetBytesProcessed(expected * framed.size());
    for (int peer : peers)
        ::close(peer);
    stop = true;
    sink.join();
}

void senderArgs(benchmark::internal::Benchmark* benchmark)
{
    for (int senders : {1, 10, 100})
        for (int bytes : {1024, 20 * 1024})
            benchmark->Args({senders, bytes});
    // Wall-clock time, because the work is done in other threads and the CPU time of the benchmark
    // thread would miss it.
    benchmark->ArgNames({"senders", "bytes"})->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ServerIntake)->Apply(senderArgs);
BENCHMARK(BM_PlainUnixSink)->Apply(senderArgs);
} // namespace

KOVO_BENCHMARK_MAIN();
