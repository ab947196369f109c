#include "KMEventsReport.h"
#include "KMNetworkClient.h"
#include "MonitorLog.h"
#include "TestEventsListener.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QtCore/QTemporaryDir>

// Every watched PHP request ends by sending its report to the event daemon:
// the cost of one framed send of a typical report to a local listener, over
// the Unix socket (0) and over TCP on the loopback (1).
namespace
{
QByteArray typicalReport()
{
    KMEventsReport report(0, 0);
    report.getRequest().setRequestData("/var/www/index.php", "srv", "example.com", "/shop/cart?id=12", true, true);
    for (int i = 0; i < 3; ++i) {
        KMEvent& e = report.newEvent();
        e.setEventType(KMonitorDefines::ET_KOVO_ERROR);
        e.setAttErrorString("Undefined index: user in /var/www/lib/Cart.php");
        e.setLocation("/var/www/lib/Cart.php", 120, "load", "Cart");
        for (int frame = 0; frame < 10; ++frame)
            e.addBacktrace("/var/www/lib/Cart.php", 100 + frame, "Cart", "cart", "load", false);
    }
    return report.serialize();
}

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
