// The checked query layer against the bare Qt query on an SQLite file.
#include "KSafeSqlQuery.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

namespace
{
// Owns the temporary directory and the named connection "bench" to a database file in it. The
// table starts with 1000 rows, whose ids 1 to 1000 selectRow relies on.
class BenchDb
{
public:
    BenchDb()
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        db.setDatabaseName(_dir.filePath(QStringLiteral("bench.db")));
        db.open();
        QSqlQuery q(db);
        // Each timed insert commits on its own, so without this the wait for the disk would swamp
        // the cost of the query layer.
        q.exec(QStringLiteral("PRAGMA synchronous=OFF"));
        q.exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, value INTEGER)"));
        // One transaction around the 1000 inserts avoids a commit for each row.
        q.exec(QStringLiteral("BEGIN"));
        for (int i = 0; i < 1000; ++i)
            q.exec(QStringLiteral("INSERT INTO t (name, value) VALUES ('n%1', %1)").arg(i));
        q.exec(QStringLiteral("COMMIT"));
    }
    // The destructor body runs before _dir is destroyed, so the connection is dropped before the
    // directory with its file is deleted.
    ~BenchDb() { QSqlDatabase::removeDatabase(QStringLiteral("bench")); }
    QSqlDatabase db() const { return QSqlDatabase::database(QStringLiteral("bench"), false); }

private:
    QTemporaryDir _dir;
};

// Built on the first call, which comes from a running benchmark and thus after main has created
// the QCoreApplication. All benchmarks share it; inserted rows only add ids above 1000.
BenchDb& benchDb()
{
    static BenchDb db;
    return db;
}

// A template, so that both query classes run the identical loop. The caller must have prepared a
// statement with :name and :value.
template <typename Query>
void insertRows(benchmark::State& state, Query& query)
{
    int i = 0;
    for (auto _ : state) {
        query.bindValue(QStringLiteral(":name"), QStringLiteral("bench"));
        query.bindValue(QStringLiteral(":value"), ++i);
        benchmark::DoNotOptimize(query.exec());
    }
}

template <typename Query>
void selectRow(benchmark::State& state, Query& query)
{
    int i = 0;
    for (auto _ : state) {
        // Keeps the id within 1 to 1000, so a row is found each time: i = 999 gives 1000, and i =
        // 1000 gives 1.
        query.bindValue(QStringLiteral(":id"), (++i % 1000) + 1);
        query.exec();
        query.next();
        benchmark::DoNotOptimize(query.value(0).toString());
    }
}

const QString kInsert = QStringLiteral("INSERT INTO t (name, value) VALUES (:name, :value)");
const QString kSelect = QStringLiteral("SELECT name FROM t WHERE id = :id");
} // namespace

static void BM_PreparedInsertBareQt(benchmark::State& state)
{
    QSqlQuery query(benchDb().db());
    query.prepare(kInsert);
    insertRows(state, query);
}
BENCHMARK(BM_PreparedInsertBareQt);

static void BM_PreparedInsertChecked(benchmark::State& state)
{
    KSafeSqlQuery query(benchDb().db(), true);
    query.prepare(kInsert);
    insertRows(state, query);
}
BENCHMARK(BM_PreparedInsertChecked);

static void BM_SelectBareQt(benchmark::State& state)
{
    QSqlQuery query(benchDb().db());
    query.setForwardOnly(true);
    query.prepare(kSelect);
    selectRow(state, query);
}
BENCHMARK(BM_SelectBareQt);

static void BM_SelectChecked(benchmark::State& state)
{
    KSafeSqlQuery query(benchDb().db(), true);
    query.prepare(kSelect);
    selectRow(state, query);
}
BENCHMARK(BM_SelectChecked);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
