// The job store on an SQLite jobqueue.db: the scheduler's top-priority pick
// through the store (a statement prepared per call, records with their
// options split) against the same statement prepared once and read bare;
// and starting 1000 jobs in one batched statement against one by one.
#include "JqDb.h"
#include "JqStoreConfig.h"
#include "JqStoreLog.h"
#include "KDbConfigReader.h"
#include "KDbConnection.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

namespace
{
// Queue ids run from 1 to this value. The fill loops and both pick benchmarks count on that range
// without gaps.
const int kQueues = 10;

// Points the store at a throwaway installation: the temporary directory is the install root and
// its var subdirectory holds the data. Both paths come from dir, so nothing outside it has to be
// prepared.
class BenchConfig : public JqStoreConfig
{
public:
    int nodeId() const override { return 1; }
    QString installDir() const override { return dir.path(); }
    QByteArray dataDir() const override { return QFile::encodeName(dir.filePath(QStringLiteral("var"))); }
    QString dbType() const override { return QStringLiteral("SQLITE"); }
    QString dbHostName() const override { return QString(); }
    int dbPort() const override { return 0; }
    QString dbUser() const override { return QString(); }
    QString dbPassword() const override { return QString(); }
    QString dbName() const override { return QString(); }
    QString sqliteJournalMode() const override { return QString(); }
    int dbCacheSize() const override { return 2000; }
    bool useDbSharedLock() const override { return true; }
    QString defaultQueueName() const override { return QString(); }

    QTemporaryDir dir;
};

/// A store with `perQueue` pending jobs in each of ten queues.
class BenchStore
{
public:
    explicit BenchStore(int perQueue)
    {
        JqStoreLog::stream = KDebug::DEVNULL;
        // Both directories must exist before the copy below and the init, as QFile::copy does not
        // create missing parents.
        QDir(config.dir.path()).mkpath(QStringLiteral("share"));
        QDir(config.dir.path()).mkpath(QStringLiteral("var/db"));
        QFile::copy(QStringLiteral(KOVO_SQLITE_SCRIPT),
                    config.dir.filePath(QStringLiteral("share/jobqueue_sqlite_create_database.sql")));
        // The global configuration points at a member of this object, so it is set before init
        // reads it and cleared again in the destructor.
        JqStoreConfig::setInstance(&config);
        JqDb::init(&config);
        QSqlQuery q(JqDb::getDbConnection()->getDatabase());
        // Starts at 2 because queue 1 is not inserted here, although it gets jobs like the others.
        for (int i = 2; i <= kQueues; ++i)
            q.exec(QStringLiteral("INSERT INTO jobqueue_queue (id, name) VALUES (%1, 'q%1')").arg(i));
        // One transaction around all the inserts; otherwise SQLite would commit each row by
        // itself, and 10000 jobs per queue make 100000 rows.
        q.exec(QStringLiteral("BEGIN"));
        for (int queue = 1; queue <= kQueues; ++queue) {
            // Priorities cycle through 0 to 3, so 10000 jobs give 2500 of each in a queue, far
            // more equal-priority rows than one pick of 100 takes.
            for (int i = 0; i < perQueue; ++i)
                q.exec(QStringLiteral("INSERT INTO jobqueue_job (type, status, priority, name, script, queue_id, creation_time, options) "
                                      "VALUES (0, 0, %1, 'job', '/job.php', %2, '2026-01-01 00:00:00', '{\"validate_ssl\":-1}')")
                           .arg(i % 4)
                           .arg(queue));
        }
        q.exec(QStringLiteral("COMMIT"));
    }
    ~BenchStore()
    {
        // The destructor body runs before the members go, so the database is closed while its
        // directory still exists.
        JqDb::close();
        JqDb::reloadConfig(nullptr);
        JqStoreConfig::setInstance(nullptr);
    }

    BenchConfig config;
};
} // namespace

static void BM_TopPriorityPickThroughStore(benchmark::State& state)
{
    BenchStore store(int(state.range(0)));
    int queue = 0;
    for (auto _ : state) {
        QList<JqJob> jobs;
        // The counter wraps over the queues: 0 gives id 1, 9 gives id 10, 10 gives id 1 again.
        // Picked jobs are not started here, so the pending set stays the same size for every
        // iteration.
        JqDb::getJobsToStart(qint64(queue++ % kQueues) + 1, jobs, 100);
        benchmark::DoNotOptimize(jobs.size());
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_TopPriorityPickThroughStore)->Arg(10000)->Unit(benchmark::kMicrosecond);

static void BM_TopPriorityPickBareQuery(benchmark::State& state)
{
    BenchStore store(int(state.range(0)));
    // Declared after the store and so destroyed first, which releases the statement before the
    // store closes the connection. The same holds for the query in startAll.
    QSqlQuery query(JqDb::getDbConnection()->getDatabase());
    // Must precede prepare to take effect; rows are then not cached by Qt for moving backwards.
    query.setForwardOnly(true);
    query.prepare(KDbConfigReader::instance()->getStatement(QStringLiteral("get_top_priority_job")));
    int queue = 0;
    for (auto _ : state) {
        query.bindValue(QStringLiteral(":queue_id"), (queue++ % kQueues) + 1);
        query.bindValue(QStringLiteral(":status"), 0);
        query.bindValue(QStringLiteral(":count"), 100);
        query.exec();
        int rows = 0;
        while (query.next()) {
            // Reads every column by position, so the bare side also pays for fetching the values
            // and not just for stepping through rows.
            for (int column = 0; column < 22; ++column)
                benchmark::DoNotOptimize(query.value(column));
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_TopPriorityPickBareQuery)->Arg(10000)->Unit(benchmark::kMicrosecond);

static void startAll(benchmark::State& state, bool batched)
{
    // 100 jobs in each of ten queues make the 1000 ids collected below.
    BenchStore store(100);
    QList<qint64> ids;
    QSqlQuery q(JqDb::getDbConnection()->getDatabase());
    q.exec(QStringLiteral("SELECT id FROM jobqueue_job ORDER BY id"));
    while (q.next())
        ids << q.value(0).toLongLong();
    for (auto _ : state) {
        if (batched) {
            JqDb::startJobs(ids, {{1, ids.size()}});
        } else {
            for (const qint64 id : ids)
                JqDb::startJob(id, 1);
        }
        state.PauseTiming();
        // Puts every job back to pending outside the timed part, so the next iteration starts the
        // same ids from the same status.
        q.exec(QStringLiteral("UPDATE jobqueue_job SET status = 0"));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ids.size());
}

static void BM_Start1000JobsBatched(benchmark::State& state)
{
    startAll(state, true);
}
BENCHMARK(BM_Start1000JobsBatched)->Unit(benchmark::kMillisecond);

static void BM_Start1000JobsOneByOne(benchmark::State& state)
{
    startAll(state, false);
}
BENCHMARK(BM_Start1000JobsOneByOne)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Qt's SQL drivers are plugins and need an application object, which has to outlive all the
    // benchmarks.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
