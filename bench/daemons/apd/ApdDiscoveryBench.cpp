// A full rescan of the node's document roots by application discovery:
// 100 vhosts with 100 directories each (`--vhosts=N --dirs=M` set them) on a
// fresh SQLite installation, first when every candidate is new (one short
// transaction each), then again when all are recorded (the hourly case).
// Beside it, the same number of one-row transactions on the same database
// file; prints candidates per second and the time ratio.
#include "KClusterDaemon.h"
#include "KDDetectAppsObject.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace
{
int g_vhosts = 100;
int g_dirs = 100;

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FullRescanVsOneRowTransactions(benchmark::State& state)
{
    double first_s = 0;
    double again_s = 0;
    double plain_s = 0;
    int candidates = 0;
    for (auto _ : state) {
        TestInstallation install;
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")),
                                    {{"kovo_deployment.daemon.log_verbosity_level", "0"}});
        QByteArray program = "apd";
        QByteArray ini = QFile::encodeName(install.path(QStringLiteral("etc/apd.ini")));
        char* arguments[] = {program.data(), ini.data(), nullptr};
        std::unique_ptr<KClusterDaemon> daemon(new KClusterDaemon(QCoreApplication::instance(), 2, arguments));
        if (!daemon->serviceInit(daemon->filteredArgc(), daemon->filteredArgv())) {
            state.SkipWithError("the daemon did not start");
            return;
        }
        const QString ncaDb = install.path(QStringLiteral("var/db/nca.db"));
        TestSqlScript::runOnSqliteFile(ncaDb, install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")));
        QStringList rows;
        for (int v = 1; v <= g_vhosts; ++v) {
            const QString root = install.path(QStringLiteral("www/site%1").arg(v));
            for (int d = 0; d < g_dirs; ++d)
                QDir().mkpath(root + QStringLiteral("/app%1").arg(d));
            rows << QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, DOCUMENT_ROOT, UNIQUE_NAME) VALUES (%1, 'site%1', '%2', "
                                   "'site%1:80');\nINSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, PORT, ADDRESS) VALUES (%1, 80, '*');")
                        .arg(v)
                        .arg(root);
        }
        const QString script = install.path(QStringLiteral("tmp/vhosts.sql"));
        TestFiles::write(script, rows.join(QLatin1Char('\n')).toUtf8() + "\n");
        TestSqlScript::runOnSqliteFile(ncaDb, script);

        KDbConnectionPtr connection = daemon->database()->getConnection();
        auto start = std::chrono::steady_clock::now();
        daemon->appsDetector()->rescan(connection);
        first_s += seconds(start);
        start = std::chrono::steady_clock::now();
        daemon->appsDetector()->rescan(connection);
        again_s += seconds(start);
        QSqlQuery count(connection->getDatabase());
        count.exec(QStringLiteral("SELECT COUNT(*) FROM deployment_app_status"));
        candidates = count.next() ? count.value(0).toInt() : 0;

        // The anchor: as many one-row transactions on the same database file,
        // through the same connection.
        {
            QSqlDatabase db = connection->getDatabase();
            QSqlQuery query(db);
            query.exec(QStringLiteral("CREATE TABLE bench_anchor (id INTEGER PRIMARY KEY, path TEXT)"));
            start = std::chrono::steady_clock::now();
            for (int i = 0; i < candidates; ++i) {
                db.transaction();
                query.prepare(QStringLiteral("INSERT INTO bench_anchor (path) VALUES (?)"));
                query.addBindValue(QStringLiteral("/www/site/app%1").arg(i));
                query.exec();
                db.commit();
            }
            plain_s += seconds(start);
        }
    }
    const double n = double(state.iterations()) * candidates;
    state.counters["candidates"] = candidates;
    state.counters["first_rescan_s"] = first_s / double(state.iterations());
    state.counters["unchanged_rescan_s"] = again_s / double(state.iterations());
    state.counters["candidates_per_s"] = first_s > 0 ? n / first_s : 0;
    state.counters["one_row_transactions_per_s"] = plain_s > 0 ? n / plain_s : 0;
    state.counters["ratio_first_rescan_to_one_row_transactions_time"] = plain_s > 0 ? first_s / plain_s : 0;
}
BENCHMARK(BM_FullRescanVsOneRowTransactions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--vhosts=", 9) == 0)
            g_vhosts = std::atoi(argv[i] + 9);
        else if (std::strncmp(argv[i], "--dirs=", 7) == 0)
            g_dirs = std::atoi(argv[i] + 7);
    }
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    const bool allRan = benchRunSpecifiedAllRan();
    return allRan ? 0 : 1;
}
