// A page served from the page cache through the request host, beside the
// uncached request of the same page (the script runs and its output is sent)
// and beside reading the stored page file alone, one run each. Per request:
// the wall time of a host run of N + 1 requests minus that of a run of one,
// over N, so the host's start-up is left out. Prints µs per request and both
// ratios (hit / uncached: below 1 is the point of the cache; hit / file read:
// what serving costs beyond the read). The host's script is 50 output steps,
// far cheaper than a real page's PHP, so the first ratio is an upper bound.
#include "KMD5.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace
{
const int Requests = 2000;

const char* const Rules =
    "<?xml version=\"1.0\"?><cache_settings><dont_cache/><cache>"
    "<url schema=\"http\" host=\"shop\" path=\"%1\" match_type=\"exact\" id=\"1\" lifetime=\"3600\" "
    "compress=\"false\"><name>page</name></url></cache></cache_settings>";

// A 10 KB page made of 50 pieces, as a template engine writes one.
QJsonObject pageRequest()
{
    QJsonArray script;
    for (int i = 0; i < 50; ++i)
        script.append(QJsonObject{{"echo", QStringLiteral("<div class=\"item\">%1</div>").arg(QString(176, 'x'))}});
    return QJsonObject{{"uri", "/page"}, {"headers", QJsonObject{{"Host", "shop"}}}, {"script", script}};
}

// Nanoseconds of one host run over `count` requests of the page, -1 on failure.
double hostRun(const TestInstallation& install, int count)
{
    QJsonArray requests;
    for (int i = 0; i < count; ++i)
        requests.append(pageRequest());
    const QString path = install.path("tmp/scenario.json");
    install.writeFile("tmp/scenario.json",
                      QJsonDocument(QJsonObject{{"requests", requests}}).toJson(QJsonDocument::Compact));
    QProcess host;
    host.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    host.start(KOVO_HOST_PROGRAM,
               {"--no-call-record", "--sapi", "apache2handler", "-z", KOVO_PAGECACHE_EXT, "-d",
                "kovo.conf_dir=" + install.path("etc"), "-d", QStringLiteral("kovo.httpd_uid=%1").arg(getuid()), "-d",
                QStringLiteral("kovo.httpd_gid=%1").arg(getgid()), "-d", "kovo_pagecache.pulse.enable=0", path});
    if (!host.waitForFinished(600000) || host.exitCode() != 0)
        return -1;
    return double(timer.nsecsElapsed());
}

// Microseconds per request beyond the first.
double perRequest(const TestInstallation& install)
{
    QDir(install.path("tmp/pagecache")).removeRecursively();
    const double one = hostRun(install, 1);
    const double many = hostRun(install, Requests + 1);
    return one < 0 || many < 0 ? -1 : (many - one) / Requests / 1000.0;
}

void BM_CacheHitBesideUncachedAndFileRead(benchmark::State& state)
{
    for (auto _ : state) {
        TestInstallation install;
        install.writeFile("etc/pagecache_rules_schema.xsd",
                          TestFiles::read(TestInstallation::sourceDir() + "/dist/share/pagecache_rules_schema.xsd"));
        // An installation's purge database, which every matched request consults.
        TestSqlScript::runOnSqliteFile(install.path("var/db/pagecache_purge.db"),
                                       install.path("share/pagecache_purge_sqlite_create_database.sql"));
        // The same page under a rule that matches, and under one that does not.
        install.writeFile("etc/pagecache_rules.xml", QByteArray(Rules).replace("%1", "other"));
        const double uncached = perRequest(install);
        install.writeFile("etc/pagecache_rules.xml", QByteArray(Rules).replace("%1", "page"));
        const double hit = perRequest(install);

        const QByteArray key = KMD5::hash("");
        const QString file = install.path("tmp/pagecache/KovoDiskStorageDir/" + KMD5::hash("http://shop/page") + "/"
                                          + key.left(1) + "/" + key.left(2) + "/" + key);
        QElapsedTimer timer;
        timer.start();
        qint64 bytes = 0;
        for (int i = 0; i < Requests; ++i) {
            QFile f(file);
            if (f.open(QIODevice::ReadOnly))
                bytes += f.readAll().size();
        }
        const double read = double(timer.nsecsElapsed()) / Requests / 1000.0;
        if (uncached < 0 || hit < 0 || bytes == 0) {
            state.SkipWithError("the host failed or stored no page");
            return;
        }
        state.counters["hit_us"] = hit;
        state.counters["uncached_us"] = uncached;
        state.counters["file_read_us"] = read;
        state.counters["hit_per_uncached"] = hit / uncached;
        state.counters["hit_per_file_read"] = hit / read;
        std::printf("hit %.1f us, uncached %.1f us, file read %.1f us; hit/uncached %.2f, hit/file read %.2f\n", hit,
                    uncached, read, hit / uncached, hit / read);
    }
}
BENCHMARK(BM_CacheHitBesideUncachedAndFileRead)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
