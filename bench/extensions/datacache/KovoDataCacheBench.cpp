// kovo_shm_cache_store and kovo_shm_cache_fetch per call, through the request
// host (its call overhead included), beside APCu's apcu_store and apcu_fetch
// in php8.2-cli on the same keys and 100-byte values. Ours: the wall time of a
// host run with the calls minus that of the same run without them, each the
// least of five runs on a cache of its own (a run's start-up swings by more
// than the calls cost); APCu's: its loop of calls minus the empty loop. These
// are whole host runs, so ours carry the host's scenario step per call, and
// the output says so: it prints ns/op and the ratio (ours / APCu), and again
// without what the host spends on any call (a run of strlen calls), or says
// that a figure is not above that step. The like-for-like figure, function to
// function, is bench/extensions/datacache/datacache-instructions.sh's.
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include "BenchMain.h"
#include "TestFiles.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace
{
const int KeyCount = 20000;
/// Host runs per figure, of which the least counts: other load only adds.
const int Repeats = 5;

QString key(int i)
{
    return QStringLiteral("bench::key%1").arg(qint64(i) * 7919);
}

QJsonArray calls(const char* function, bool withValue)
{
    const QString value(100, QLatin1Char('v'));
    QJsonArray script;
    for (int i = 0; i < KeyCount; ++i)
        script.append(QJsonObject{{"call", function},
                                  {"args", withValue ? QJsonArray{key(i), value} : QJsonArray{key(i)}}});
    return script;
}

// Nanoseconds of one host run over the requests, -1 on failure.
double hostRun(const QTemporaryDir& dir, const QJsonArray& requests)
{
    const QString path = dir.filePath("scenario.json");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    file.write(QJsonDocument(QJsonObject{{"requests", requests}}).toJson(QJsonDocument::Compact));
    file.close();
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KOVO_TMPDIR", dir.path());
    host.setProcessEnvironment(env);
    host.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    host.start(KOVO_HOST_PROGRAM,
               {"--no-call-record", "--sapi", "apache2handler", "-z", KOVO_DATACACHE_EXT, "-d",
                "kovo.temp_dir=" + dir.path(), "-d", "kovo.log_dir=" + dir.path(), "-d",
                QStringLiteral("kovo.httpd_uid=%1").arg(getuid()), "-d", QStringLiteral("kovo.httpd_gid=%1").arg(getgid()),
                "-d", "kovo_datacache.enable_statistics=0", "-d", "kovo_datacache.shm.memory_cache_size=64", path});
    if (!host.waitForFinished(600000) || host.exitStatus() != QProcess::NormalExit || host.exitCode() != 0)
        return -1;
    return double(timer.nsecsElapsed());
}

// The least nanoseconds of `Repeats` host runs over the requests, each on a
// cache of its own (its semaphores go with it); -1 on failure.
double leastHostRun(const QJsonArray& requests)
{
    double least = -1;
    for (int i = 0; i < Repeats; ++i) {
        QTemporaryDir dir;
        const double ns = hostRun(dir, requests);
        TestFiles::removeSemaphoresKeyedIn(dir.path());
        if (ns < 0)
            return -1;
        if (least < 0 || ns < least)
            least = ns;
    }
    return least;
}

// A figure less the host's step, with its ratio to APCu's; when the host's
// step is as large, the figure is within the step and that is what it says.
QByteArray lessStep(double oursNs, double stepNs, double apcuNs)
{
    const double rest = oursNs - stepNs;
    if (rest <= 0)
        return QByteArray("ours ") + QByteArray::number(oursNs, 'f', 0) + " ns/op, not above the host's step";
    return QByteArray("ours ") + QByteArray::number(rest, 'f', 0) + " ns/op, ratio " +
           QByteArray::number(rest / apcuNs, 'f', 2);
}

const char* const ApcuScript = R"(<?php
$n = (int)$argv[1];
$keys = [];
for ($i = 0; $i < $n; $i++) { $keys[] = "bench::key" . ($i * 7919); }
$v = str_repeat('v', 100);
$t = hrtime(true); foreach ($keys as $k) { $x = $k; } $loop = hrtime(true) - $t;
$t = hrtime(true); foreach ($keys as $k) { apcu_store($k, $v); } $store = hrtime(true) - $t;
$t = hrtime(true); foreach ($keys as $k) { $x = apcu_fetch($k); } $fetch = hrtime(true) - $t;
printf("%F %F\n", ($store - $loop) / $n, ($fetch - $loop) / $n);
)";

bool apcu(const QTemporaryDir& dir, double& storeNs, double& fetchNs)
{
    const QString script = dir.filePath("apcu.php");
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(ApcuScript);
    file.close();
    QProcess php;
    php.start("php8.2", {"-n", "-d", "extension=apcu.so", "-d", "apc.enable_cli=1", "-d", "apc.shm_size=256M", script,
                         QString::number(KeyCount)});
    if (!php.waitForFinished(300000) || php.exitCode() != 0)
        return false;
    const QList<QByteArray> parts = php.readAllStandardOutput().trimmed().split(' ');
    if (parts.size() != 2)
        return false;
    storeNs = parts[0].toDouble();
    fetchNs = parts[1].toDouble();
    return true;
}

void BM_ShmCacheThroughHostBesideApcu(benchmark::State& state)
{
    for (auto _ : state) {
        const double empty = leastHostRun({QJsonObject{{"script", QJsonArray()}}});
        const double plain = leastHostRun({QJsonObject{{"script", calls("strlen", false)}}});
        const double stored = leastHostRun({QJsonObject{{"script", calls("kovo_shm_cache_store", true)}}});
        const double both = leastHostRun({QJsonObject{{"script", calls("kovo_shm_cache_store", true)}},
                                          QJsonObject{{"script", calls("kovo_shm_cache_fetch", false)}}});
        double apcuStore = 0;
        double apcuFetch = 0;
        QTemporaryDir dir;
        if (empty < 0 || plain < 0 || stored < 0 || both < 0 || !apcu(dir, apcuStore, apcuFetch)) {
            state.SkipWithError("the host or php8.2 with APCu failed");
            return;
        }
        const double storeNs = (stored - empty) / KeyCount;
        const double fetchNs = (both - stored) / KeyCount;
        // What a call of a trivial function costs the host, for reading the
        // ratios: the extension's own share is the rest.
        const double hostCallNs = (plain - empty) / KeyCount;
        state.counters["host_call_ns"] = hostCallNs;
        state.counters["store_ns"] = storeNs;
        state.counters["fetch_ns"] = fetchNs;
        state.counters["apcu_store_ns"] = apcuStore;
        state.counters["apcu_fetch_ns"] = apcuFetch;
        state.counters["store_ratio"] = storeNs / apcuStore;
        state.counters["fetch_ratio"] = fetchNs / apcuFetch;
        // Whole host runs: each of our calls carries the request host's
        // reading and running of a scenario step, which php's loop around
        // APCu's calls does not; the lines say so, and the second takes the
        // host's cost of a trivial call off. The function-to-function figure
        // is bench/extensions/datacache/datacache-instructions.sh's, by instruction counts.
        std::printf("whole host runs (ours include the host's scenario step per call): store: APCu %.0f ns/op, ours "
                    "%.0f ns/op, ratio %.2f; fetch: APCu %.0f ns/op, ours %.0f ns/op, ratio %.2f\n",
                    apcuStore, storeNs, storeNs / apcuStore, apcuFetch, fetchNs, fetchNs / apcuFetch);
        std::printf("less the host's step (a host call of strlen, %.0f ns/op): store: APCu %.0f ns/op, %s; "
                    "fetch: APCu %.0f ns/op, %s\n",
                    hostCallNs, apcuStore, lessStep(storeNs, hostCallNs, apcuStore).constData(), apcuFetch,
                    lessStep(fetchNs, hostCallNs, apcuFetch).constData());
    }
}
BENCHMARK(BM_ShmCacheThroughHostBesideApcu)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

KOVO_BENCHMARK_MAIN();
