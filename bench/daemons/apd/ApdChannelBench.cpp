// The node agent's status command to apd's endpoint on its channel (frame
// out, formatted reply parsed back), beside a raw Unix-socket echo of the
// same byte counts, round trip for round trip in one loop; prints the
// microseconds of each and the ratio. Then a query for 1,000 to 100,000
// directive values the same way: the time per name stays flat when the
// endpoint answers in linear time.
#include "APD_NCAStatusReporter.h"
#include "KDConfig.h"
#include "KNamedPipeClient.h"
#include "NCAIpcProtocol.h"
#include "TestInstallation.h"
#include "UnixSocketEcho.h"
#include "TestWait.h"

#include <QtCore/QDeadlineTimer>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace
{
void BM_ApdStatusVsUnixEcho(benchmark::State& state)
{
    TestInstallation install;
    // Set before the endpoint and the client are created: both are given only the name "nca_apd",
    // and this points the process at the fresh installation's directory.
    qputenv("KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp"))));
    KDConfig config(install.path(QStringLiteral("etc/apd.ini")));
    config.loadINISettings();
    APD_NCAStatusReporter endpoint(KDebug::DEVNULL, config.getIniFile(), nullptr, config);
    endpoint.startServer("nca_apd");
    // The client connects only once the endpoint reports that it listens; otherwise the connection
    // could come too early.
    if (!TestWait::waitUntil([&] { return endpoint.isListening(); }, 30000, 1)) {
        state.SkipWithError("the endpoint does not listen");
        return;
    }
    NCAIpcProtocol nca(KDebug::DEVNULL);
    if (!nca.connect(QStringLiteral("nca_apd"))) {
        state.SkipWithError("cannot connect");
        return;
    }

    // Four bytes of length prefix plus the JSON text without its terminating null: 4 + 10 = 14
    // bytes.
    const size_t requestSize = 4 + sizeof("{\"type\":0}") - 1;
    // Taken from the body of a default status, so the echo moves as many bytes as such a reply
    // does.
    const size_t replySize = 4 + size_t(NCAIpcProtocol::statusBody(NCADaemonStatus()).size());
    UnixSocketEcho echo(requestSize, replySize);
    if (!echo.ok()) {
        state.SkipWithError("socketpair");
        return;
    }

    double apd_s = 0;
    double echo_s = 0;
    // The library's own time covers both round trips of an iteration. The counters therefore come
    // from the two separate sums, and alternating the sides exposes both to the same load.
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

/// The body of the next frame, whatever its size; empty when it does not come.
QByteArray readFrame(KNamedPipe& pipe)
{
    QByteArray header;
    if (!pipe.readMsg(4, header, 120))
        return QByteArray();
    qint32 length = 0;
    // The prefix is a 32-bit length in the machine's own byte order; memcpy avoids a misaligned
    // read from the buffer.
    std::memcpy(&length, header.constData(), 4);
    // A negative length is treated as 0 and gives an empty body.
    QByteArray body(qMax(0, length), Qt::Uninitialized);
    const QDeadlineTimer deadline(120000);
    int got = 0;
    while (got < body.size() && !deadline.hasExpired()) {
        quint64 count = 0;
        // A read may bring only part of the body, so `got` moves on by what arrived. A time-out
        // merely leads to another try until the 120 s deadline, while any other error ends the
        // loop.
        if (pipe.read(body.data() + got, quint64(body.size() - got), count, 1000))
            got += int(count);
        else if (pipe.lastError() != KNamedPipe::TimedOut)
            break;
    }
    // A partial body is dropped, so callers see either the whole body or an empty one.
    return got == body.size() ? body : QByteArray();
}

void BM_ApdDirectiveQueryVsUnixEcho(benchmark::State& state)
{
    const int names = int(state.range(0));
    TestInstallation install;
    qputenv("KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp"))));
    KDConfig config(install.path(QStringLiteral("etc/apd.ini")));
    config.loadINISettings();
    APD_NCAStatusReporter endpoint(KDebug::DEVNULL, config.getIniFile(), nullptr, config);
    endpoint.startServer("nca_apd");
    if (!TestWait::waitUntil([&] { return endpoint.isListening(); }, 30000, 1)) {
        state.SkipWithError("the endpoint does not listen");
        return;
    }
    KNamedPipeClient pipe("nca_apd");
    if (!pipe.connect(5)) {
        state.SkipWithError("cannot connect");
        return;
    }
    QByteArray body = "{\"type\":3,\"directives\":[";
    // Padding to six digits gives every name the same length (42 becomes "000042"), so the request
    // grows linearly. For 1,000 names the body is 24 + 8,000 + 999 commas + 2 = 9,025 bytes.
    for (int i = 0; i < names; ++i)
        body += (i ? ",\"" : "\"") + QByteArray::number(i).rightJustified(6, '0') + '"';
    body += "]}";
    const qint32 length = body.size();
    const QByteArray frame = QByteArray(reinterpret_cast<const char*>(&length), 4) + body;
    // One query first, for the reply's size.
    quint64 written = 0;
    // This query runs outside the timed loop and leaves the connection ready for the next one,
    // since its reply is read to the end.
    pipe.write(frame.constData(), quint64(frame.size()), written, 0);
    const size_t replySize = 4 + size_t(readFrame(pipe).size());
    UnixSocketEcho echo(size_t(frame.size()), replySize);
    // A size of 4 is the prefix alone, which means readFrame() came back empty.
    if (replySize == 4 || !echo.ok()) {
        state.SkipWithError("no reply");
        return;
    }

    double apd_s = 0;
    double echo_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        pipe.write(frame.constData(), quint64(frame.size()), written, 0);
        benchmark::DoNotOptimize(readFrame(pipe).size());
        apd_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        start = std::chrono::steady_clock::now();
        echo.roundTrip();
        echo_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    pipe.disconnect();
    const double n = double(state.iterations());
    state.counters["apd_query_ms"] = apd_s / n * 1e3;
    // Seconds per query divided by the names in it: 10 ms for 10,000 names is 1 µs per name. A
    // figure that rises with the argument shows growth faster than linear.
    state.counters["apd_us_per_name"] = apd_s / n / names * 1e6;
    state.counters["unix_echo_ms"] = echo_s / n * 1e3;
    state.counters["ratio_apd_to_echo_time"] = echo_s > 0 ? apd_s / echo_s : 0;
}
BENCHMARK(BM_ApdDirectiveQueryVsUnixEcho)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

KOVO_BENCHMARK_MAIN();
