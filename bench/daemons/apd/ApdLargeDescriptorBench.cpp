// Memory of a DEPLOY whose package descriptor is large (the GUI's copy and
// the package's deployment.xml alike) through the deployment daemon's own
// pass on a single server, beside its reference in the same program on the
// same descriptor: one read of the file by the descriptor reader, which the
// package step cannot do without. Each side runs in a child of its own, and
// its peak resident size is taken from the moment before the work (the peak
// is reset then), so that neither sees the other's memory or the set-up's.
//
// BM_ApdDeploy_LargeDescriptor_Peak_vs_OneRead prints both peaks and their
// ratio for two shapes: a description of 50 MB of text, and one of 10 MB of
// small elements (a document takes many times its text then). The pass used
// to build a document of the descriptor for its type and keep it for the
// whole deployment, and to build more for the document root.
#include "../../../tests/daemons/apd/NcaTaskConsumer.h"
#include "../../../tests/lib/deployment/ZipFixture.h"
#include "ApdBenchNode.h"
#include "KDPackageDescriptorHandlerXML.h"
#include "KDbConnection.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

namespace
{
struct Shape
{
    const char* name;
    int bytes;
    QByteArray line;
};
const Shape kShapes[] = {
    {"text", 50 << 20, "A line of the description that makes the descriptor large, as some packages ship it.\n"},
    {"elements", 10 << 20, "<p>A paragraph</p>\n"},
};

/// A descriptor of the shape's size: a description of its lines.
QByteArray largeDescriptor(const Shape& shape)
{
    QByteArray text = "<?xml version=\"1.0\"?><package version=\"2.0\"><name>big</name><version><release>1.0</release>"
                      "</version><appdir>app</appdir><docroot>app</docroot><scriptsdir>scripts</scriptsdir><description>";
    text.reserve(shape.bytes + 256);
    while (text.size() < shape.bytes)
        text += shape.line;
    return text + "</description></package>";
}

/// A value of /proc/self/status in kB ("VmHWM", "VmRSS").
qint64 statusKb(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

/// Resets the peak resident size to the current one.
bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

/// Runs `work` in a child after `setUp`; the peak resident size the work
/// added, in MB, or -1 when the child failed.
double peakMbInChild(const std::function<bool()>& setUp, const std::function<bool()>& work)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        qint64 grown = -1;
        if (setUp() && resetPeak()) {
            const qint64 before = statusKb("VmRSS");
            if (work())
                grown = statusKb("VmHWM") - before;
        }
        const ssize_t written = ::write(channel[1], &grown, sizeof grown);
        ::_exit(written == sizeof grown ? 0 : 1);
    }
    ::close(channel[1]);
    qint64 grown = -1;
    const bool read = pid > 0 && ::read(channel[0], &grown, sizeof grown) == sizeof grown;
    ::close(channel[0]);
    int status = 0;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    return read && grown >= 0 ? double(grown) / 1024.0 : -1;
}

/// An installation with its daemon and the rows of a DEPLOY of a package
/// with the descriptor, as the GUI writes them.
class DeployRig
{
public:
    bool setUp(const QByteArray& descriptor)
    {
        if (!node.start())
            return false;
        const QByteArray bytes = ZipFixture::bytes(node.path(QStringLiteral("tmp/big.zip")),
                                                   {{QStringLiteral("deployment.xml"), descriptor},
                                                    {QStringLiteral("app/index.html"), "<h1>big</h1>"}});
        const bool queued = !bytes.isEmpty() && node.queueDeploy(QStringLiteral("big"), descriptor, bytes,
                                                                 QStringLiteral("http://<default-server>/big"));
        agent.reset(new NcaTaskConsumer(node.ncaDb(), {}, true));
        return queued;
    }
    /// The status the deployment ended with.
    QString status()
    {
        KDbConnectionPtr connection = node.daemon->database()->getConnection();
        QSqlQuery query(connection->getDatabase());
        query.exec(QStringLiteral("SELECT status FROM deployment_app_status"));
        return query.next() ? query.value(0).toString() : QString();
    }

    ApdBenchNode node;
    std::unique_ptr<NcaTaskConsumer> agent;
};

void BM_ApdDeploy_LargeDescriptor_Peak_vs_OneRead(benchmark::State& state)
{
    const Shape& shape = kShapes[state.range(0)];
    double deployMb = 0;
    double readMb = 0;
    int rounds = 0;
    for (auto _ : state) {
        // Made in the child, which ends without taking it down.
        DeployRig* rig = nullptr;
        const double pass = peakMbInChild(
            [&rig, &shape] {
                rig = new DeployRig;
                return rig->setUp(largeDescriptor(shape));
            },
            [&rig] { return rig->node.daemon->doPass() == KClusterDaemon::PassDone && rig->status() == QLatin1String("ACTIVE"); });
        QString path;
        const double read = peakMbInChild(
            [&] {
                path = QDir::temp().filePath(QStringLiteral("kovo-bench-descriptor-%1.xml").arg(::getpid()));
                return !TestFiles::write(path, largeDescriptor(shape)).isEmpty();
            },
            [&] {
                KDPackageDescriptorHandlerXML reader;
                const bool read = reader.setFile(path);
                QFile::remove(path);
                return read && reader.getName() == QLatin1String("big");
            });
        if (pass < 0 || read < 0) {
            state.SkipWithError("the deployment did not end ACTIVE, or the descriptor was not read");
            return;
        }
        deployMb += pass;
        readMb += read;
        ++rounds;
    }
    std::printf("\nA DEPLOY with a descriptor of %d MB of %s, mean of %d rounds (peak MB above the start):\n",
                shape.bytes >> 20, shape.name, rounds);
    std::printf("  daemon pass               %8.1f\n", deployMb / rounds);
    std::printf("  one read of the file      %8.1f\n", readMb / rounds);
    std::printf("  ratio pass / one read %.2f\n\n", deployMb / qMax(1.0, readMb));
    state.counters["pass_peak_mb"] = deployMb / rounds;
    state.counters["one_read_peak_mb"] = readMb / rounds;
    state.counters["pass_to_one_read_ratio"] = deployMb / qMax(1.0, readMb);
}
BENCHMARK(BM_ApdDeploy_LargeDescriptor_Peak_vs_OneRead)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

KOVO_BENCHMARK_MAIN();
