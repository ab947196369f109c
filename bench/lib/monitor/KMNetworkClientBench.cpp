#include "KMEventsReport.h"
#include "KMNetworkClient.h"
#include "MonitorLog.h"
#include "TestEventsListener.h"

#include "BenchMain.h"
#include "TypicalReport.h"

#include <benchmark/benchmark.h>

#include <QtCore/QTemporaryDir>

// Every watched PHP request ends by sending its report to the event daemon:
// the cost of one framed send of a typical report to a local listener, over
// the Unix socket (0) and over TCP on the loopback (1).
namespace
{
void BM_SendReportToListener(benchmark::State& state)
{
    MON_LOG = KDebug::DEVNULL;
    QTemporaryDir dir;
    TestEventsListener listener(dir.filePath(QStringLiteral("monitor_events.sock")));
    listener.setKeepingFrames(false);
    KMNetworkClient client(state.range(0) == 0 ? listener.unixPath() : listener.tcpUri());
    const QByteArray message = typicalReport();
    for (auto _ : state)
        client.send(message);
    state.SetBytesProcessed(state.iterations() * (message.size() + 4));
    listener.waitForFrames(static_cast<int>(state.iterations()), 10000);
}
BENCHMARK(BM_SendReportToListener)->Arg(0)->Arg(1);
} // namespace

KOVO_BENCHMARK_MAIN();
