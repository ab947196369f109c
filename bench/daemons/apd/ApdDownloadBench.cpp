// A package download of 200 MB (`--download_mb=N` sets the size) from a local
// `php -S` server by the deployment daemon's download thread, beside
// `curl -o` of the same file from the same server in the same run; prints
// MB/s of each and the time ratio thread/curl.
#include "KDownloadThread.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

namespace
{
int g_megabytes = 200;

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool serverUp(quint16 port)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

void BM_DownloadThreadVsCurl(benchmark::State& state)
{
    QTemporaryDir dir;
    const qint64 size = qint64(g_megabytes) * 1024 * 1024;
    {
        QFile file(dir.filePath(QStringLiteral("pkg.kpk")));
        file.open(QIODevice::WriteOnly);
        QByteArray block(1024 * 1024, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((i * 131) ^ (i >> 7));
        for (int i = 0; i < g_megabytes; ++i)
            file.write(block);
    }
    const quint16 port = freePort();
    QProcess php;
    // Its access log is not wanted, and an unread pipe would stall it.
    php.setStandardOutputFile(QProcess::nullDevice());
    php.setStandardErrorFile(QProcess::nullDevice());
    php.start(QStringLiteral("php"), {QStringLiteral("-S"), QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-t"),
                                      dir.path()});
    if (!php.waitForStarted(10000) || !serverUp(port)) {
        state.SkipWithError("php -S did not start");
        return;
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/pkg.kpk").arg(port);
    double thread_s = 0;
    double curl_s = 0;
    bool same = true;
    for (auto _ : state) {
        QTemporaryDir target;
        auto start = std::chrono::steady_clock::now();
        KDownloadThread thread(url, target.path(), 1);
        thread.start();
        thread.wait();
        thread_s += seconds(start);
        const KDownloadResult result = thread.getResult();
        same = same && result.status == KDownloadThread::DOWNLOAD_STATUS_FINISHED && QFile(result.path).size() == size;

        start = std::chrono::steady_clock::now();
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), target.filePath(QStringLiteral("curl.kpk")), url});
        curl.waitForFinished(-1);
        curl_s += seconds(start);
        same = same && curl.exitCode() == 0 && QFile(target.filePath(QStringLiteral("curl.kpk"))).size() == size;
    }
    php.terminate();
    php.waitForFinished(10000);
    if (!same)
        state.SkipWithError("a download did not arrive whole");
    const double mb = double(state.iterations()) * g_megabytes;
    state.counters["thread_MB_per_s"] = thread_s > 0 ? mb / thread_s : 0;
    state.counters["curl_MB_per_s"] = curl_s > 0 ? mb / curl_s : 0;
    state.counters["ratio_thread_to_curl_time"] = curl_s > 0 ? thread_s / curl_s : 0;
}
BENCHMARK(BM_DownloadThreadVsCurl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--download_mb=", 14) == 0)
            g_megabytes = std::atoi(argv[i] + 14);
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    const bool allRan = benchRunSpecifiedAllRan();
    return allRan ? 0 : 1;
}
