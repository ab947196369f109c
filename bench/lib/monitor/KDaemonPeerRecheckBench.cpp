#include "AbstractUnixNetworkClient.h"
#include "KConnectionException.h"
#include "KDaemonPeer.h"
#include "KDaemonUsers.h"
#include "KMEventsReport.h"
#include "MonitorLog.h"
#include "TestEventsListener.h"
#include "UnixDomainNetworkClient.h"

#include "BenchMain.h"
#include "TypicalReport.h"

#include <benchmark/benchmark.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// A worker's client checks before every send that its daemon's peer is still
// one of the daemon's set (the declaration may have changed since the
// connect): a number compared, and the set asked again only when the
// declaration was read again. The cost of a typical event report sent with
// that check, beside the same send on a client that checks nothing, to the
// same listener, in blocks taken in turn; and the check alone.
namespace
{
// The reference: the same frames over the same kind of socket, no peer check
// at the connect nor before a send.
class UncheckedClient : public AbstractUnixNetworkClient
{
public:
    explicit UncheckedClient(const QString& path) : _path(path) {}
    void connect() override
    {
        disconnect();
        sockaddr_un address;
        std::memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(_path);
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connectWithTimeout(&address, sizeof(address), _path, PendingErrorReport::ConnectionTimeout);
    }

private:
    QString _path;
};

// A declaration taken, as a worker takes the installation's: the check then
// has a reading to compare with.
bool takeADeclaration(const QTemporaryDir& dir)
{
    const QString etc = dir.filePath(QStringLiteral("etc"));
    QFile file(etc + QStringLiteral("/kovo_daemon_users.conf"));
    if (!QDir().mkpath(etc) || !file.open(QIODevice::WriteOnly) || file.write("eventd=www-data\n") < 0)
        return false;
    file.close();
    return ::chmod(QFile::encodeName(file.fileName()).constData(), 0644) == 0 && KDaemonUsers::take(etc).isEmpty();
}

double sendBlock(AbstractUnixNetworkClient& client, const QByteArray& message, int count)
{
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        client.sendMessage(message);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count() / count;
}

void BM_ReportSendWithTheRecheckBesideOneWithout(benchmark::State& state)
{
    MON_LOG = KDebug::DEVNULL;
    QTemporaryDir dir;
    if (!takeADeclaration(dir)) {
        state.SkipWithError("no declaration could be taken");
        return;
    }
    TestEventsListener listener(dir.filePath(QStringLiteral("monitor_events.sock")));
    listener.setKeepingFrames(false);
    const QByteArray path = QFile::encodeName(listener.unixPath());
    UnixDomainNetworkClient checked(path.constData(), KDaemonPeer::Eventd);
    UncheckedClient unchecked(listener.unixPath());
    try {
        checked.connect();
        unchecked.connect();
    } catch (const KConnectionException& e) {
        state.SkipWithError(e.what());
        return;
    }
    const QByteArray message = typicalReport();
    const int block = 2000;
    double withCheck = 0;
    double without = 0;
    int blocks = 0;
    for (auto _ : state) {
        // Taken in turn, so that the machine's swings fall on both alike.
        if (blocks % 2 == 0) {
            without += sendBlock(unchecked, message, block);
            withCheck += sendBlock(checked, message, block);
        } else {
            withCheck += sendBlock(checked, message, block);
            without += sendBlock(unchecked, message, block);
        }
        ++blocks;
    }
    listener.waitForFrames(2 * block * blocks, 30000);
    state.counters["recheck_us"] = withCheck / blocks;
    state.counters["plain_us"] = without / blocks;
    state.counters["ratio"] = withCheck / without;
    std::printf("event report send: with the recheck %.3f us, without %.3f us, ratio %.3f\n", withCheck / blocks,
                without / blocks, withCheck / without);
    KDaemonUsers::take(QString());
}
BENCHMARK(BM_ReportSendWithTheRecheckBesideOneWithout)->Iterations(20)->Unit(benchmark::kMillisecond);

// The check alone, on a connection whose declaration did not change.
void BM_RecheckAlone(benchmark::State& state)
{
    QTemporaryDir dir;
    int pair[2];
    if (!takeADeclaration(dir) || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no declaration or no socket");
        return;
    }
    KDaemonPeer::Connection peer;
    if (!peer.check(pair[0], QStringLiteral("/pair"), KDaemonPeer::Eventd, KDebug::DEVNULL)) {
        state.SkipWithError("the peer was refused");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(peer.holds());
    ::close(pair[0]);
    ::close(pair[1]);
    KDaemonUsers::take(QString());
}
BENCHMARK(BM_RecheckAlone);
} // namespace

KOVO_BENCHMARK_MAIN();
