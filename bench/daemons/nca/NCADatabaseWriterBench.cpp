// 1000 records handed to the node agent's database writer thread and written
// by it (one batch, one transaction, on the writer's connection), beside the
// same 1000 inserts run directly in one transaction on the same SQLite
// database; the ratio is the writer's overhead (queue, hand-over, virtual
// write per record). Also the producer's cost of one add.
#include "KDbConnection.h"
#include "KDbConnectionPtr.h"
#include "NCAConfig.h"
#include "NCADBRecord.h"
#include "NCADatabaseWriter.h"
#include "TestInstallation.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace
{
const int kRecords = 1000;

// The record keeps its value after being written, so the benchmark can hand the same objects to
// the writer again in every iteration.
class Row : public NCADBRecord
{
public:
    explicit Row(int value) : _value(value) {}
    void update(KDbConnectionPtr conn) override
    {
        // Prepares the statement anew for each record, while directSeconds prepares it once for
        // all; that cost is therefore part of the ratio.
        QSqlQuery query(conn->getDatabase());
        query.prepare(QStringLiteral("INSERT INTO BENCH_ROWS (VALUE) VALUES (?)"));
        query.addBindValue(_value);
        query.exec();
    }

private:
    int _value;
};

double directSeconds(QSqlDatabase& db)
{
    const auto start = std::chrono::steady_clock::now();
    db.transaction();
    QSqlQuery query(db);
    query.prepare(QStringLiteral("INSERT INTO BENCH_ROWS (VALUE) VALUES (?)"));
    for (int i = 0; i < kRecords; ++i) {
        // exec() resets the bind position, so each addBindValue fills the single placeholder
        // again.
        query.addBindValue(i);
        query.exec();
    }
    db.commit();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

static void BM_Writer1000RecordsVsDirectOneTransaction(benchmark::State& state)
{
    TestInstallation install;
    NCAConfig config(install.path(QStringLiteral("etc/nca.ini")));
    config.loadINISettings();
    double writer_s = 0, direct_s = 0, add_s = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        db.setDatabaseName(install.path(QStringLiteral("var/db/nca.db")));
        db.open();
        QSqlQuery(db).exec(QStringLiteral("CREATE TABLE BENCH_ROWS (VALUE INTEGER)"));

        NCADatabaseWriter writer(config);
        std::mutex mutex;
        std::condition_variable changed;
        int written = 0;
        // The callback adds up batch sizes under the mutex, so the count stays right if the
        // records arrive in several batches.
        writer.setBatchDone([&](const QList<NCADBRecord*>& batch, bool) {
            std::lock_guard<std::mutex> lock(mutex);
            written += batch.size();
            changed.notify_all();
        });
        writer.start();
        // The writer receives pointers into this vector, so it is filled completely before the
        // first add; later growth could move the rows.
        std::vector<Row> rows;
        for (int i = 0; i < kRecords; ++i)
            rows.emplace_back(i);

        for (auto _ : state) {
            {
                // Without this reset the count would still stand at 1000 from the previous
                // iteration and the wait below would return at once.
                std::lock_guard<std::mutex> lock(mutex);
                written = 0;
            }
            const auto start = std::chrono::steady_clock::now();
            for (Row& row : rows)
                NCADatabaseWriter::add(&row);
            const auto added = std::chrono::steady_clock::now();
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The predicate also covers a batch finished before the wait begins; batches of
                // 400 and 600, say, wake it twice and release it at 1000.
                changed.wait(lock, [&] { return written >= kRecords; });
            }
            writer_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            add_s += std::chrono::duration<double>(added - start).count();
            // Runs after the wait, so the direct inserts do not overlap the writing of this
            // iteration's records.
            direct_s += directSeconds(db);
        }
        // The callback refers to the mutex, condition and counter, which are declared after the
        // writer and so destroyed before it; stopping here comes ahead of that.
        writer.stop();
    }
    // Qt wants no QSqlDatabase copy alive when a connection is removed, hence the block that ends
    // above.
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    const double n = double(state.iterations());
    state.counters["writer_ms_per_1000"] = writer_s / n * 1e3;
    state.counters["direct_ms_per_1000"] = direct_s / n * 1e3;
    state.counters["ratio_writer_to_direct"] = direct_s > 0 ? writer_s / direct_s : 0;
    // For example, 0.002 s of adds in one iteration is 2000 ns per record.
    state.counters["add_ns_per_record"] = add_s / n / kRecords * 1e9;
}
BENCHMARK(BM_Writer1000RecordsVsDirectOneTransaction)->Unit(benchmark::kMillisecond);

KOVO_BENCHMARK_MAIN();
