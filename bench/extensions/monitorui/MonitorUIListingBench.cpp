// One page of 50 issues over 100,000 event rows on SQLite, as the issues
// module lists them (a temporary connection per call, the page of ids in a
// temporary table, the record query, then the trace-file and application-id
// lookups of every listed issue), for every sortable column, against its
// floor: the same page and record statements alone on an open connection.
// Each iteration runs both, so that the ratios printed compare like with
// like: "floor_ratio" of wall times, "floor_cpu_ratio" of this thread's CPU
// times (steadier on a busy machine). Also a count with a free-text filter,
// which scans the whole table.
#include "KMDatabase.h"
#include "KMDbInitData.h"
#include "KMUIDbHandler.h"
#include "MonitorLog.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

namespace
{
const int Issues = 2000;
const int EventsPerIssue = 50;

// A monitor.db of Issues issues with EventsPerIssue event rows each, made once.
class ListingDatabase
{
public:
    ListingDatabase()
    {
        MON_LOG = KDebug::DEVNULL;
        const QString file = _dir.filePath("monitor.db");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "listing_bench_fill");
            db.setDatabaseName(file);
            db.open();
            QString error;
            if (!TestSqlScript::run(db, TestInstallation::sourceDir() + "/dist/share/create_monitor_db.sql", &error))
                std::fprintf(stderr, "schema: %s\n", qPrintable(error));
            db.transaction();
            QSqlQuery cluster(db), issue(db), event(db);
            cluster.prepare("INSERT INTO cluster_issues (id, agg_key) VALUES (?, ?)");
            issue.prepare("INSERT INTO issues (agg_key, node_id, rule_name, event_type, severity, repeats, "
                          "first_timestamp, last_timestamp, agg_hint, full_url, function_name, file_name, line, status, "
                          "cluster_issue_id) VALUES (?, 7, ?, ?, 1, 0, 0, 0, 'hint', ?, 'f', '/www/x.php', 3, 2, ?)");
            event.prepare("INSERT INTO events (issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
                          "first_timestamp, last_timestamp, agg_hint, tracer_dump_file, node_id, cluster_issue_id, app_id) "
                          "VALUES (?, 0, 0, ?, 1, ?, 1, ?, ?, 'hint', '', 7, ?, ?)");
            for (int i = 1; i <= Issues; ++i) {
                const QString key = QString("%1").arg(i, 32, 10, QChar('0'));
                cluster.addBindValue(i);
                cluster.addBindValue(key);
                cluster.exec();
                issue.addBindValue(key);
                issue.addBindValue(QString("Rule %1").arg(i % 7));
                issue.addBindValue(i % 10);
                issue.addBindValue(QString("http://shop.example/page/%1").arg(i));
                issue.addBindValue(i);
                issue.exec();
                for (int e = 0; e < EventsPerIssue; ++e) {
                    const qint64 t = 1700000000 + qint64(e) * 3600 + i;
                    event.addBindValue(i);
                    event.addBindValue(i % 10);
                    event.addBindValue(key);
                    event.addBindValue(t);
                    event.addBindValue(t + 60);
                    event.addBindValue(i);
                    event.addBindValue(i % 5);
                    event.exec();
                }
            }
            db.commit();
            db.close();
        }
        QSqlDatabase::removeDatabase("listing_bench_fill");
        _description.reset(new KMDbInitData("SQLITE", QString(), QString(), 0, QString(), QString(), _dir.path(),
                                            QString()));
        KMDatabase::instance()->init(KMDatabase::KM_DB_EVENTS, _description.get());
    }

    ~ListingDatabase() { KMDatabase::release(); }

    QString file() const { return _dir.filePath("monitor.db"); }

private:
    QTemporaryDir _dir;
    std::unique_ptr<KMDbInitData> _description;
};

ListingDatabase& database()
{
    static ListingDatabase db;
    return db;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of this thread: on a loaded machine the ratio of these moves
// far less than the ratio of wall times.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The page and record statements of the sort column, run on an open
// connection; the number of records read.
int floorPage(QSqlDatabase& db, qint32 sortColumn)
{
    const QString table = QStringLiteral("temp_cluster_issue_ids_table");
    QSqlQuery query(db);
    query.exec(QStringLiteral("CREATE TEMPORARY TABLE %1 (id INTEGER UNIQUE PRIMARY KEY)").arg(table));
    QVariantList binds;
    query.prepare(KMUIDbHandler::issuesPageSql(table, {}, 0, 50, sortColumn, false, false, binds));
    for (const QVariant& value : binds)
        query.addBindValue(value);
    query.exec();
    binds.clear();
    query.setForwardOnly(true);
    query.prepare(KMUIDbHandler::issuesRecordsSql(table, {}, sortColumn, false, false, binds));
    query.exec();
    int rows = 0;
    while (query.next())
        ++rows;
    query.finish();
    query.exec(QStringLiteral("DROP TABLE %1").arg(table));
    return rows;
}

// The module's page beside the floor's, sorted by the column of the range
// argument, descending; the benchmark's time is the module's.
void BM_IssuesPageOf50AgainstFloor(benchmark::State& state)
{
    const qint32 sortColumn = static_cast<qint32>(state.range(0));
    database();
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "listing_bench_floor");
    db.setDatabaseName(database().file());
    db.open();
    KMUIDbHandler handler;
    double moduleSeconds = 0;
    double floorSeconds = 0;
    double moduleCpu = 0;
    double floorCpu = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double cpu = threadCpuSeconds();
        KMUIDbHandler::IssuesList_t issues;
        handler.getIssues(issues, KMUIDbHandler::Filters_t(), 0, 50, sortColumn, false);
        const double module = secondsSince(start);
        moduleCpu += threadCpuSeconds() - cpu;
        start = std::chrono::steady_clock::now();
        cpu = threadCpuSeconds();
        const int rows = floorPage(db, sortColumn);
        const double floor = secondsSince(start);
        floorCpu += threadCpuSeconds() - cpu;
        if (issues.size() != 50 || rows != 50)
            state.SkipWithError("a page holds 50 issues");
        benchmark::DoNotOptimize(issues);
        state.SetIterationTime(module);
        moduleSeconds += module;
        floorSeconds += floor;
    }
    state.counters["floor_ms"] = benchmark::Counter(floorSeconds * 1000, benchmark::Counter::kAvgIterations);
    state.counters["floor_ratio"] = floorSeconds > 0 ? moduleSeconds / floorSeconds : 0;
    state.counters["floor_cpu_ratio"] = floorCpu > 0 ? moduleCpu / floorCpu : 0;
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("listing_bench_floor");
}
// Every column with a sort of its own, and one that falls back to the
// issues' row order (the aggregation key).
BENCHMARK(BM_IssuesPageOf50AgainstFloor)
    ->ArgName("sort_column")
    ->Arg(KMUIDbHandler::DATA_ISSUE_ID)
    ->DenseRange(KMUIDbHandler::DATA_RULE_NAME, KMUIDbHandler::DATA_STATUS)
    ->Arg(KMUIDbHandler::DATA_AGG_KEY)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();


void BM_IssuesCountFreeText(benchmark::State& state)
{
    database();
    KMUIDbHandler handler;
    const KMUIDbHandler::Filters_t filters{{KMUIDbHandler::FT_FREE_TEXT, QStringLiteral("page/19")}};
    for (auto _ : state)
        benchmark::DoNotOptimize(handler.getIssuesCount(filters));
}
BENCHMARK(BM_IssuesCountFreeText)->Unit(benchmark::kMillisecond);
} // namespace

KOVO_BENCHMARK_MAIN();
