// The end of a scheduler check cycle with N findings (N = 0, 10, 100 daemon-
// offline events raised on the scheduler's bus): the node's messages replaced
// in one transaction, the notifications reconciled, the status row written,
// on the SQLite node database of a fresh installation. Beside it the same N
// message rows written directly: delete plus one prepared insert per row in
// one transaction. The ratio is what the cycle's bookkeeping costs on top.
#include "KDbConnection.h"
#include "KDbConnectionPtr.h"
#include "NCAConfig.h"
#include "NCADaemonOfflineEvent.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCANotificationsHandler.h"
#include "NCASchedulerThread.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
class BenchScheduler : public NCASchedulerThread
{
public:
    using NCASchedulerThread::NCASchedulerThread;
    void endOfCycle() { doUpdateMessages(); }
};

const char* const kDaemons[] = {"apd", "taskd", "statsd", "eventd"};

double directSeconds(QSqlDatabase& db, int rows, int nodeId)
{
    const auto start = std::chrono::steady_clock::now();
    db.transaction();
    QSqlQuery remove(db);
    remove.prepare(QStringLiteral("DELETE FROM NCA_MESSAGES WHERE NODE_ID=?"));
    remove.addBindValue(nodeId);
    remove.exec();
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT INTO NCA_MESSAGES (MSG_ID, NODE_ID, CONTEXT, MSG_KEY, MSG_SEVERITY, DETAILS, "
                                  "TYPE) VALUES (NULL, ?, 2, ?, 2, '', 7)"));
    for (int i = 0; i < rows; ++i) {
        insert.addBindValue(nodeId);
        insert.addBindValue(QString::fromLatin1(kDaemons[i % 4]));
        insert.exec();
    }
    db.commit();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

static void BM_EndOfCycleWithNFindingsVsDirectMessageRewrite(benchmark::State& state)
{
    const int findings = int(state.range(0));
    TestInstallation install;
    QString error;
    TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                   install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")), &error);
    NCAConfig config(install.path(QStringLiteral("etc/nca.ini")));
    config.loadINISettings();
    KDebug::setDebugLevel(NCA_LOG, KDebug::KWARNING);
    double cycle_s = 0, direct_s = 0;
    {
        BenchScheduler scheduler(config);
        KDbConnectionPtr conn;
        {
            QSqlDatabase qdb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
            qdb.setDatabaseName(install.path(QStringLiteral("var/db/nca.db")));
            qdb.open();
            // As a cycle's connection is set up.
            QSqlQuery(qdb).exec(QStringLiteral("pragma synchronous  = off"));
            QSqlQuery(qdb).exec(QStringLiteral("pragma temp_store   = memory"));
            conn = KDbConnectionPtr(new KDbConnection(qdb), true);
        }
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            scheduler.connection = conn;
            scheduler.notificationsHandler()->clear();
            scheduler.messages.clear();
            for (int i = 0; i < findings; ++i) {
                NCADaemonOfflineEvent event(NCAEventId::DaemonOffline, &scheduler.config, conn.Get());
                event._daemonName = QString::fromLatin1(kDaemons[i % 4]);
                scheduler.eventDispatcher()->processEvent(event);
            }
            scheduler.endOfCycle();
            scheduler.eventDispatcher()->processPendingEvents(&scheduler.config, conn.Get());
            cycle_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            QSqlDatabase& db = conn->databaseRef();
            direct_s += directSeconds(db, findings, config._nodeId);
        }
        scheduler.connection = KDbConnectionPtr();
    }
    const double n = double(state.iterations());
    state.counters["cycle_end_ms"] = cycle_s / n * 1e3;
    state.counters["direct_rewrite_ms"] = direct_s / n * 1e3;
    state.counters["ratio_cycle_end_to_direct"] = direct_s > 0 ? cycle_s / direct_s : 0;
}
BENCHMARK(BM_EndOfCycleWithNFindingsVsDirectMessageRewrite)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

KOVO_BENCHMARK_MAIN();
