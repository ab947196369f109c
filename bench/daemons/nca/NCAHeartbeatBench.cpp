// The node heartbeat on MariaDB: N nodes stamping their NCA_TIMESTAMP rows at
// once, each through the heartbeat's own write (a pooled connection, the
// statement prepared per stamp, as every cycle does), beside N writers of a
// held prepared "UPDATE ... SET LAST_UPDATED=UNIX_TIMESTAMP()" of the same
// rows. Each node stamps once per keep-alive interval (1 s by default), so
// stamps_per_s / N is how many times over the schema can carry N nodes.
// Needs the MariaDB fixture (tests/support/mariadb-fixture.sh); skips otherwise.
#include "KDb.h"
#include "KDbConnection.h"
#include "KDebug.h"
#include "NCAConfig.h"
#include "NCADatabaseConfig.h"
#include "NCADbInitData.h"
#include "NCAIsAliveThread.h"
#include "NCALog.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace
{
const int kStampsPerNode = 200;

double runThreads(int nodes, const std::function<void(int)>& work)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int node = 1; node <= nodes; ++node)
        threads.emplace_back(work, node);
    for (auto& thread : threads)
        thread.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

static void BM_HeartbeatStampsPerSecondVsPreparedUpdate(benchmark::State& state)
{
    KDebug::setDebugLevel(NCA_LOG, KDebug::KERROR);
    TestMariaDb server;
    if (!server.isAvailable()) {
        state.SkipWithError("MariaDB fixture not running");
        return;
    }
    QTemporaryDir dir;
    NCADatabaseConfig dbConfig(NCA_LOG, dir.path(), dir.path());
    dbConfig.dbType = QStringLiteral("MYSQL");
    dbConfig.dbHost = server.host();
    dbConfig.dbPort = server.port();
    dbConfig.dbName = server.database();
    dbConfig.dbUser = server.user();
    dbConfig.dbPassword = server.password();
    NCAConfig config(dir.path() + QStringLiteral("/etc/nca.ini"));
    config._installDir = dir.path();
    config._dataDir = dir.path();
    config._dbConfig = &dbConfig;
    {
        NCADbInitData settings(config);
        KDb db(&settings);
        KDbConnectionPtr conn = db.getConnection();
        QSqlDatabase handle = conn->getDatabase();
        if (!TestSqlScript::run(handle, QString::fromUtf8(KOVO_MYSQL_SCRIPT))) {
            state.SkipWithError("schema script failed");
            return;
        }
    }

    const int nodes = int(state.range(0));
    std::vector<std::unique_ptr<NCAIsAliveThread>> heartbeats;
    for (int node = 1; node <= nodes; ++node) {
        config._nodeId = node;
        heartbeats.emplace_back(new NCAIsAliveThread(config));
    }
    double heartbeat_s = 0, update_s = 0;
    bool failed = false;
    for (auto _ : state) {
        heartbeat_s += runThreads(nodes, [&](int node) {
            try {
                for (int i = 0; i < kStampsPerNode; ++i)
                    heartbeats[size_t(node - 1)]->stamp();
            } catch (...) {
                failed = true;
            }
        });
        update_s += runThreads(nodes, [&](int node) {
            NCADbInitData settings(config);
            KDb db(&settings);
            KDbConnectionPtr conn = db.getConnection();
            QSqlQuery update(conn->getDatabase());
            update.prepare(QStringLiteral("UPDATE NCA_TIMESTAMP SET LAST_UPDATED=UNIX_TIMESTAMP() WHERE NODE_ID=?"));
            for (int i = 0; i < kStampsPerNode; ++i) {
                update.addBindValue(node);
                if (!update.exec())
                    failed = true;
            }
        });
    }
    if (failed) {
        state.SkipWithError("a write failed");
        return;
    }
    const double stamps = double(state.iterations()) * kStampsPerNode * nodes;
    state.counters["stamps_per_s"] = stamps / heartbeat_s;
    state.counters["prepared_updates_per_s"] = stamps / update_s;
    state.counters["ratio_heartbeat_to_update_time"] = update_s > 0 ? heartbeat_s / update_s : 0;
    state.counters["headroom_x_at_1s_interval"] = stamps / heartbeat_s / nodes;
}
BENCHMARK(BM_HeartbeatStampsPerSecondVsPreparedUpdate)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

KOVO_BENCHMARK_MAIN();
