#include "KovoHost.h"
#include "TestEventsListener.h"

#include <benchmark/benchmark.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <unistd.h>

// One request that raises no event, from request start to request end, in
// the request host with the monitor extension loaded (watching it with the
// installation's default rules) and without it: the difference is the
// monitor's overhead per request.
namespace
{
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

QJsonObject request()
{
    QJsonObject render{{"call", "render"},
                       {"file", "/var/www/shop/lib/View.php"},
                       {"def_line", 10},
                       {"args", QJsonArray{"cart", 3}},
                       {"body", QJsonArray{QJsonObject{{"echo", "<html><body>cart</body></html>"}}}}};
    return QJsonObject{{"uri", "/cart.php?step=2"},
                       {"headers", QJsonObject{{"Host", "shop.example"}, {"User-Agent", "Mozilla/5.0"}}},
                       {"file", "/var/www/shop/cart.php"},
                       {"script", QJsonArray{render}}};
}

void runRequests(benchmark::State& state, bool withMonitor)
{
    QTemporaryDir dir;
    const QString etc = dir.filePath(QStringLiteral("etc"));
    const QString tmp = dir.filePath(QStringLiteral("tmp"));
    QDir().mkpath(etc + QStringLiteral("/conf.d"));
    QDir().mkpath(tmp);
    QDir().mkpath(dir.filePath(QStringLiteral("log")));
    QFile rules(QStringLiteral(KOVO_SOURCE_DIR "/dist/etc/monitor_rules.json"));
    if (!rules.open(QIODevice::ReadOnly) || !writeFile(etc + QStringLiteral("/monitor_rules.json"), rules.readAll())
        || !writeFile(etc + QStringLiteral("/KovoGlobalDirectives.ini"),
                      ("kovo.temp_dir=" + tmp + "\nkovo.log_dir=" + dir.filePath(QStringLiteral("log")) + "\n")
                          .toUtf8())) {
        state.SkipWithError("cannot lay out the installation");
        return;
    }
    qputenv("KOVO_TMPDIR", QFile::encodeName(tmp));
    TestEventsListener listener(tmp + QStringLiteral("/monitor_events.sock"));
    TestEventsListener::writeCollectorStamp(1000);

    KovoHost::Options options;
    options.recordCalls = false;
    options.sapiName = QStringLiteral("apache2handler");
    options.defines << QStringLiteral("kovo.conf_dir=%1").arg(etc) << QStringLiteral("kovo.httpd_uid=%1").arg(getuid())
                    << QStringLiteral("kovo.httpd_gid=%1").arg(getgid());
    if (withMonitor)
        options.engineExtensions << QStringLiteral(KOVO_MONITOR_EXT);
    KovoHost host(options);
    QString error;
    if (!host.startup(&error)) {
        state.SkipWithError(error.toUtf8().constData());
        return;
    }
    for (const QJsonValue& e : host.takeRecord()) {
        if (e.toObject().value(QStringLiteral("ev")) == QStringLiteral("extension_disabled")) {
            state.SkipWithError("the monitor disabled itself at start-up");
            host.shutdown();
            return;
        }
    }
    const QJsonObject r = request();
    for (auto _ : state)
        benchmark::DoNotOptimize(host.runRequest(r));
    host.shutdown();
    if (listener.frameCount() != 0)
        state.SkipWithError("a request raised an event");
    TestEventsListener::removeCollectorStamp();
    qunsetenv("KOVO_TMPDIR");
}

void BM_RequestWithoutMonitor(benchmark::State& state)
{
    runRequests(state, false);
}

void BM_RequestWithMonitor(benchmark::State& state)
{
    runRequests(state, true);
}

} // namespace

BENCHMARK(BM_RequestWithoutMonitor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestWithMonitor)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
