// Rows per second of apd's two statistics writers on SQLite files of a fresh
// installation, beside plain prepared inserts of the same rows in one
// transaction per 500 rows: the statistics writer (one fetch and merge per
// table, one transaction per pass) and the URL Scope writer (a dictionary
// lookup, a lookup and a write per table, one transaction per record).
#include "ApmRecords.h"
#include "KApmDbWriter.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KStatisticsDbWriter.h"
#include "KStatisticsModule.h"
#include "KStatsDbInitData.h"
#include "StatisticsInstall.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{

// Both benchmarks have the same shape: build a batch of records off the clock, time the writer's
// doProcessEntries on it, then time hand-written prepared statements that put the same records
// into three tables of the same database. The slot moves on by a day in each iteration, and the
// plain rows start one second after it, which keeps their times apart from the slot itself. The
// two sums of time go to report, which turns them into rates and a ratio.
const int kRows = 500;
const char* const kStatsTables[] = {"stats_daily", "stats_weekly", "stats_monthly"};
const char* const kUrlTables[] = {"urlscope_requests_daily", "urlscope_requests_weekly", "urlscope_requests_monthly"};

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Rows of three tables per second, and the writer's time over the plain inserts' time.
void report(benchmark::State& state, double writerSeconds, double plainSeconds)
{
    // The 3 is the length of both table lists and has to change with them. Five iterations make 5
    // * 500 * 3 = 7500 rows, so 0.5 s of writer time is 15000 rows per second. The ratio divides
    // times, not rates: above 1 means that the writer took longer.
    const double rows = double(state.iterations()) * kRows * 3;
    state.counters["writer_rows_per_s"] = writerSeconds > 0 ? rows / writerSeconds : 0;
    state.counters["plain_rows_per_s"] = plainSeconds > 0 ? rows / plainSeconds : 0;
    state.counters["ratio_writer_to_plain"] = plainSeconds > 0 ? writerSeconds / plainSeconds : 0;
}

void BM_StatisticsWriterVsPlainInserts(benchmark::State& state)
{
    StatisticsInstall site;
    KStatisticsModule module;
    module.doInitialize(*site.config);
    KDQueue<QByteArray> queue;
    KStatisticsDbWriter writer(*site.config, &queue);
    // The empty function replaces the writer's sleeper, so a pause requested through it returns at
    // once and adds nothing to the measured time.
    writer.setSleeper([](int) {});
    KStatsDbInitData settings(*site.config);
    // The pool is given the address of settings, which is declared first and therefore destroyed
    // after it.
    KDb pool(&settings);
    double writerSeconds = 0, plainSeconds = 0;
    qint64 slot = 86400 * 10;
    for (auto _ : state) {
        slot += 86400; // a fresh slot of every table: all rows are inserts
        KStatisticsRecordList list(slot);
        for (int i = 0; i < kRows; ++i) {
            KStatisticsRecord record = statsRecord(KStatisticsRecord::Bytefast_CacheHits, i, 1, i);
            record.nodeId = 0;
            record.fromTime = slot;
            list.records << record;
        }
        // The list is serialized before the clock starts, and the queue is bypassed: the 500
        // records reach the writer directly as a single entry.
        const QByteArray entry = list.toByteArray();
        auto start = std::chrono::steady_clock::now();
        writer.doProcessEntries(pool.getConnection(), {entry});
        writerSeconds += seconds(start);

        KDbConnectionPtr conn = pool.getConnection();
        QSqlDatabase db = conn->getDatabase();
        start = std::chrono::steady_clock::now();
        // One transaction spans all three tables. Without it SQLite would commit each of the 1500
        // inserts by itself, and the commits would dominate the time. The clock stops only after
        // the commit, so its cost is counted.
        db.transaction();
        for (const char* table : kStatsTables) {
            QSqlQuery insert(db);
            // A table name cannot be a bound value, so it is put into the text, and the statement
            // is prepared once per table and run 500 times.
            insert.prepare(QStringLiteral("insert into %1 (entry_type_id, entry_sub_type_id, app_id, node_id, "
                                          "counter_value, from_time, until_time, user_module, namespace, samples) "
                                          "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                               .arg(QLatin1String(table)));
            for (const KStatisticsRecord& record : list.records) {
                // Values are bound by position, so this list must keep the order of the columns
                // above. Binding starts again at the first placeholder after each exec.
                for (const QVariant& value :
                     {QVariant(record.type), QVariant(record.subType), QVariant(record.appId), QVariant(record.nodeId),
                      QVariant(record.counter), QVariant(slot + 1), QVariant(slot + 61), QVariant(QString()),
                      QVariant(QString()), QVariant(record.samples)})
                    insert.addBindValue(value);
                insert.exec();
            }
        }
        db.commit();
        plainSeconds += seconds(start);
    }
    report(state, writerSeconds, plainSeconds);
}
BENCHMARK(BM_StatisticsWriterVsPlainInserts)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UrlScopeWriterVsPlainInserts(benchmark::State& state)
{
    StatisticsInstall site;
    // The script runs on the database file before the writer opens its connection.
    TestSqlScript::runOnSqliteFile(site.urlScopeDb(),
                                   site.install.path(QStringLiteral("share/urlscope_sqlite_create_database.sql")));
    KApmDbWriter writer(*site.config);
    KDbConnectionPtr conn = writer.openConnection();
    double writerSeconds = 0, plainSeconds = 0;
    qint64 slot = 86400 * 10;
    for (auto _ : state) {
        slot += 86400;
        KApmAggregatedUrlRecord::List_t records;
        // The same 500 paths, /page/0 to /page/499, return in every iteration; only the slot
        // differs.
        for (int i = 0; i < kRows; ++i)
            records << apmRecord("/page/" + QByteArray::number(i), false, slot, 1, {100 + i});
        auto start = std::chrono::steady_clock::now();
        writer.doProcessEntries(conn, records);
        writerSeconds += seconds(start);

        QSqlDatabase db = conn->getDatabase();
        start = std::chrono::steady_clock::now();
        db.transaction();
        for (const char* table : kUrlTables) {
            QSqlQuery insert(db);
            insert.prepare(QStringLiteral("REPLACE INTO %1 (resource_id, from_time, until_time, samples, min_time, "
                                          "max_time, avg_time, max_memory, avg_memory, app_id, node_id) values "
                                          "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                               .arg(QLatin1String(table)));
            // The ids are made up, so this side pays for no lookup. They restart for each table,
            // which gives a record the same id in all three, from 1000000 to 1000499.
            int resource = 1000000;
            for (const KApmAggregatedUrlRecord& record : records) {
                for (const QVariant& value :
                     {QVariant(resource++), QVariant(slot + 1), QVariant(slot + 61), QVariant(record.getSamples()),
                      QVariant(record.getRequestMinTime()), QVariant(record.getRequestMaxTime()),
                      QVariant(record.getRequestAvgTime()), QVariant(record.getMemoryMaxUsage()),
                      QVariant(record.getMemoryAvgUsage()), QVariant(record.getAppId()), QVariant(0)})
                    insert.addBindValue(value);
                insert.exec();
            }
        }
        db.commit();
        plainSeconds += seconds(start);
    }
    report(state, writerSeconds, plainSeconds);
}
// The fixed count makes each run write the same slots, 950400, 1036800 and 1123200, so the tables
// grow alike from run to run.
BENCHMARK(BM_UrlScopeWriterVsPlainInserts)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

KOVO_BENCHMARK_MAIN();
