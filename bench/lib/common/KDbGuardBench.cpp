// What the guard on a database another user may write costs each statement
// there: the trace of its start, and a look at the clock every thousand
// steps. The same statements on the same rows of two files of one content,
// one the process's own (left as it is) and one that every user may write
// (guarded), with the ratio of the two: a short lookup, as most statements
// of the daemons are, and a count over a hundred thousand rows.
#include "BenchMain.h"
#include "KDbGuard.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <sys/stat.h>

namespace
{
const int Rows = 100000;

QByteArray database(const char* name, mode_t mode)
{
    static QTemporaryDir dir;
    const QByteArray file = QFile::encodeName(dir.filePath(QLatin1String(name)));
    sqlite3* db = nullptr;
    sqlite3_open(file.constData(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, n INTEGER); DELETE FROM t; "
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
                 "INSERT INTO t SELECT x, x % 7 FROM c",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ::chmod(file.constData(), mode);
    return file;
}

/// Nanoseconds per run of the statement on the file, whose connection the
/// guard holds to its rule or leaves as it is (`guarded`).
double runs(benchmark::State& state, const QByteArray& file, const char* sql, bool bindsRow, bool guarded)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        state.SkipWithError("the database could not be read");
        sqlite3_close(db);
        return 0;
    }
    // A ratio of two connections left alike would say nothing.
    int defensive = -1;
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    if (defensive != (guarded ? 1 : 0)) {
        state.SkipWithError(guarded ? "the guard left the file another user may write as it is"
                                    : "the guard holds the process's own file");
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return 0;
    }
    int row = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (bindsRow)
            sqlite3_bind_int(statement, 1, 1 + (row++ * 7919) % Rows);
        if (sqlite3_step(statement) != SQLITE_ROW) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        benchmark::DoNotOptimize(sqlite3_column_int(statement, 0));
        sqlite3_reset(statement);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return state.iterations() ? ns / double(state.iterations()) : 0;
}

const bool s_installed = [] {
    KDbGuard::install(60000);
    return true;
}();
const QByteArray s_own = database("own.db", 0600);
const QByteArray s_shared = database("shared.db", 0666);

const char* const Lookup = "SELECT n FROM t WHERE id = ?";
const char* const Count = "SELECT count(*) FROM t WHERE n = 3";

double g_lookupNs = 0;
double g_countNs = 0;
} // namespace

static void BM_LookupOnAnOwnFile(benchmark::State& state)
{
    g_lookupNs = runs(state, s_own, Lookup, true, false);
}
BENCHMARK(BM_LookupOnAnOwnFile);

static void BM_LookupOnAGuardedFile(benchmark::State& state)
{
    const double ns = runs(state, s_shared, Lookup, true, true);
    if (g_lookupNs > 0)
        state.counters["ratio_to_own"] = ns / g_lookupNs;
}
BENCHMARK(BM_LookupOnAGuardedFile);

static void BM_CountOverAHundredThousandRowsOnAnOwnFile(benchmark::State& state)
{
    g_countNs = runs(state, s_own, Count, false, false);
}
BENCHMARK(BM_CountOverAHundredThousandRowsOnAnOwnFile);

static void BM_CountOverAHundredThousandRowsOnAGuardedFile(benchmark::State& state)
{
    const double ns = runs(state, s_shared, Count, false, true);
    if (g_countNs > 0)
        state.counters["ratio_to_own"] = ns / g_countNs;
}
BENCHMARK(BM_CountOverAHundredThousandRowsOnAGuardedFile);

KOVO_BENCHMARK_MAIN();
