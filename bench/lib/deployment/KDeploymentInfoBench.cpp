// The deployment information cache as each engine request uses it: update()
// (one status call of the marker) and a lookup by URL or by script path with
// 10, 100 and 1,000 applications, beside the anchor of a bare stat(2) of the
// same marker plus a std::map lookup, in the same run; and the reload of
// 1,000 application and 1,000 library rows beside a plain select of the same
// rows. Prints ns per lookup of each and their ratio.
#include "KDCommon.h"
#include "KDeploymentInfo.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include <sys/stat.h>

namespace
{
double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// An installation whose deployment database holds `apps` applications and
/// `libs` library versions, and a touched marker.
struct Deployment {
    TestInstallation install;
    KovoServerInfo info;

    Deployment(int apps, int libs) : info(install.root(), QStringLiteral("apache"))
    {
        KDebug::setDebugLevel(KD_LOG, KDebug::KERROR);
        const QString db = install.path(QStringLiteral("var/db/deployment.db"));
        TestSqlScript::runOnSqliteFile(db, QStringLiteral(KOVO_SOURCE_DIR "/dist/share/deployment_sqlite_create_database.sql"));
        QStringList rows;
        for (int i = 0; i < apps; ++i)
            rows << QStringLiteral("(%1, 'http://host%1.example/app%1', '/srv/apps/app%1/1.0', 'app%1', '1.0', '')").arg(i);
        if (!rows.isEmpty())
            TestSqlScript::execOnSqliteFile(db, QStringLiteral("insert into deployment_apps_info values ") + rows.join(','));
        rows.clear();
        for (int i = 0; i < libs; ++i)
            rows << QStringLiteral("(%1, 'lib%2', '/srv/libs/lib%2/%3', %4, '1.%3')").arg(i).arg(i / 10).arg(i % 10).arg(i % 10 == 0 ? 1 : 0);
        if (!rows.isEmpty())
            TestSqlScript::execOnSqliteFile(db, QStringLiteral("insert into deployment_libs_info values ") + rows.join(','));
        KDeploymentInfo(info, KDebug::STDERR, QStringLiteral("bench-writer")).setModified();
    }
};

enum Kind { BY_URL, BY_PATH };

void lookup(benchmark::State& state, Kind kind)
{
    const int apps = int(state.range(0));
    Deployment deployment(apps, 0);
    KDeploymentInfo info(deployment.info, KDebug::STDERR, QStringLiteral("bench-reader"));
    // The application in the middle of the walk, and the same key in a map.
    const int target = apps / 2;
    const QString url = QStringLiteral("http://host%1.example:80/app%1/index.php?id=3").arg(target);
    const QString path = QStringLiteral("/srv/apps/app%1/1.0/index.php").arg(target);
    std::map<std::string, int> map;
    for (int i = 0; i < apps; ++i)
        map.emplace("http://host" + std::to_string(i) + ".example/app" + std::to_string(i), i);
    const std::string key = "http://host" + std::to_string(target) + ".example/app" + std::to_string(target);
    const QByteArray marker = QFile::encodeName(KDeploymentInfo::getDeploymentUpdateFilename(deployment.info));

    const int rounds = 1000;
    double ours = 0, anchor = 0;
    long found = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            info.update();
            found += (kind == BY_URL ? info.getAppInfoBySubUrl(url) : info.getAppInfoBySubPath(path)).id;
        }
        ours += seconds(start);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            struct stat st;
            found += ::stat(marker.constData(), &st);
            found += map.find(key)->second;
        }
        anchor += seconds(start);
    }
    benchmark::DoNotOptimize(found);
    const double n = double(state.iterations()) * rounds;
    state.counters["ns_per_lookup"] = ours / n * 1e9;
    state.counters["ns_stat_and_map"] = anchor / n * 1e9;
    state.counters["ratio_lookup_to_stat_and_map"] = anchor > 0 ? ours / anchor : 0;
}

void BM_LookupBySubUrl(benchmark::State& state)
{
    lookup(state, BY_URL);
}

void BM_LookupBySubPath(benchmark::State& state)
{
    lookup(state, BY_PATH);
}

long plainSelect(const QString& file)
{
    long values = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-plain"));
        db.setDatabaseName(file);
        db.open();
        QSqlQuery query(db);
        query.setForwardOnly(true);
        query.exec(QStringLiteral("select 'app', app_id, base_url, path, name, version, webserver_path from "
                                  "deployment_apps_info union select 'lib', *, NULL from deployment_libs_info"));
        while (query.next())
            for (int i = 0; i < 7; ++i)
                values += query.value(i).toString().size();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-plain"));
    return values;
}

// The reload after a marker change, beside reading the same rows with a
// plain query on a fresh connection (what any reload must at least pay).
void BM_Reload1000AppsAnd1000Libs(benchmark::State& state)
{
    Deployment deployment(1000, 1000);
    KDeploymentInfo info(deployment.info, KDebug::STDERR, QStringLiteral("bench-reader"));
    KDeploymentInfo writer(deployment.info, KDebug::STDERR, QStringLiteral("bench-writer"));
    const QString db = deployment.install.path(QStringLiteral("var/db/deployment.db"));
    double ours = 0, plain = 0;
    for (auto _ : state) {
        state.PauseTiming();
        writer.setModified();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        info.update();
        ours += seconds(start);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plainSelect(db));
        plain += seconds(start);
    }
    state.counters["ms_reload"] = ours / double(state.iterations()) * 1e3;
    state.counters["ms_plain_select"] = plain / double(state.iterations()) * 1e3;
    state.counters["ratio_reload_to_plain_select"] = plain > 0 ? ours / plain : 0;
}
} // namespace

BENCHMARK(BM_LookupBySubUrl)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupBySubPath)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reload1000AppsAnd1000Libs)->Iterations(20)->Unit(benchmark::kMillisecond);
KOVO_BENCHMARK_MAIN();
