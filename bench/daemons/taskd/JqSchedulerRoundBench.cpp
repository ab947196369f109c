// One scheduling round over 10,000 pending jobs on SQLite (250 chosen, the
// global cap), against a floor in the same program on the same rows: one
// plain select of the 250 first pending jobs and one update marking them
// running, straight through the SQL driver.
#include "JqConfig.h"
#include "JqDb.h"
#include "JqJobExecutor.h"
#include "JqScheduler.h"
#include "KDbConnection.h"
#include "TestInstallation.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QStringList>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace
{
const int kJobs = 10000;

/// The round alone is measured: the jobs it starts go nowhere.
class DiscardingExecutor : public JqJobExecutor
{
public:
    bool startHttpJob(const JqJob&, JqBackend*) override { return true; }
    void startHttpsJob(const JqJob&) override {}
    void startCliJob(const JqJob&) override {}
};

struct Setup
{
    Setup()
    {
        static int argc = 1;
        static char arg0[] = "jqroundbench";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        JqConfig::_DD = install.readFile(QStringLiteral("share/descriptors/taskd.xml"));
        JqConfig::_globalsDD = install.readFile(QStringLiteral("share/descriptors/KovoGlobalDirectives.xml"));
        const QString ini = QStringLiteral("etc/taskd.ini");
        install.writeFile(ini, install.readFile(ini)
                                   + "kovo_jobqueue.daemon.log_verbosity_level=0\nkovo_jobqueue.max_http_jobs=9999\n");
        JqConfig::instance()->init(install.path(ini));
        JqDb::init(JqConfig::instance());
        JqScheduler::init(JqConfig::instance());
        JqJobExecutor::setInstance(&executor);
        exec(QStringLiteral("UPDATE jobqueue_queue SET max_http_jobs=9999, max_wait_time=100000"));
        JqDb::doUpdateQueueCache(JqDb::getDbConnection(), true);
        QSqlDatabase db = JqDb::getDbConnection()->getDatabase();
        db.transaction();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO jobqueue_job (type, status, priority, name, script, queue_id, creation_time) "
                                 "VALUES (3, 0, 2, 'j', '/bin/true', 1, datetime('now', 'localtime'))"));
        for (int i = 0; i < kJobs; ++i)
            q.exec();
        db.commit();
    }
    static void exec(const QString& statement)
    {
        QSqlQuery q(JqDb::getDbConnection()->getDatabase());
        q.exec(statement);
    }
    static void reset() { exec(QStringLiteral("UPDATE jobqueue_job SET status=0, node_id=0 WHERE status=2")); }
    TestInstallation install;
    DiscardingExecutor executor;
};

Setup& setup()
{
    static Setup s;
    return s;
}

double g_roundUs = 0;
double g_floorUs = 0;

void printRatio()
{
    if (g_roundUs > 0 && g_floorUs > 0)
        std::printf("round / floor: %.1f us / %.1f us = %.2f\n", g_roundUs, g_floorUs, g_roundUs / g_floorUs);
}

void BM_RoundOver10000PendingJobsSqlite(benchmark::State& state)
{
    setup();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Setup::reset();
        JqScheduler::resetRoundState();
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        benchmark::DoNotOptimize(JqScheduler::startNextJob());
        total += t.nsecsElapsed() / 1000.0;
    }
    g_roundUs = total / double(state.iterations());
    printRatio();
}
BENCHMARK(BM_RoundOver10000PendingJobsSqlite)->Unit(benchmark::kMicrosecond);

void BM_FloorSelectAndMark250Sqlite(benchmark::State& state)
{
    setup();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Setup::reset();
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        QSqlDatabase db = JqDb::getDbConnection()->getDatabase();
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT id FROM jobqueue_job WHERE queue_id=1 AND status=0 ORDER BY priority, id LIMIT 250"));
        QStringList ids;
        while (q.next())
            ids << q.value(0).toString();
        db.transaction();
        q.exec(QStringLiteral("UPDATE jobqueue_job SET status=2, node_id=0, start_time=datetime('now') WHERE id IN (%1)")
                   .arg(ids.join(QLatin1Char(','))));
        db.commit();
        total += t.nsecsElapsed() / 1000.0;
    }
    g_floorUs = total / double(state.iterations());
    printRatio();
}
BENCHMARK(BM_FloorSelectAndMark250Sqlite)->Unit(benchmark::kMicrosecond);
} // namespace

KOVO_BENCHMARK_MAIN();
