// What the reader of another user's store costs every other database of the
// process: once it is installed, SQLite's every open and stat goes through
// its pass-through. The same open, first read and close of a database of the
// process's own, before the install and after it (the second case installs
// it: the cases run in this order), with the ratio of the two.
#include "BenchMain.h"
#include "KDbStoreVfs.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
QByteArray ownDatabase()
{
    static QTemporaryDir dir;
    static const QByteArray path = [] {
        const QByteArray file = QFile::encodeName(dir.filePath(QStringLiteral("own.db")));
        sqlite3* db = nullptr;
        sqlite3_open(file.constData(), &db);
        sqlite3_exec(db, "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return file;
    }();
    return path;
}

/// Nanoseconds per open, read and close.
double openReadClose(benchmark::State& state)
{
    const QByteArray file = ownDatabase();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &statement, nullptr) != SQLITE_OK ||
            sqlite3_step(statement) != SQLITE_ROW) {
            state.SkipWithError("the own database could not be read");
            sqlite3_finalize(statement);
            sqlite3_close(db);
            break;
        }
        benchmark::DoNotOptimize(sqlite3_column_int(statement, 0));
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() ? ns / double(state.iterations()) : 0;
}

double g_plainNs = 0;
} // namespace

static void BM_OwnDatabaseOpenReadClose(benchmark::State& state)
{
    if (KDbStoreVfs::isInstalled()) {
        state.SkipWithError("the store's reader is installed already: run this case first");
        return;
    }
    g_plainNs = openReadClose(state);
}
BENCHMARK(BM_OwnDatabaseOpenReadClose);

static void BM_OwnDatabaseOpenReadCloseBesideTheStoreReader(benchmark::State& state)
{
    // Single-threaded here, as at a program's start.
    if (!KDbStoreVfs::install()) {
        state.SkipWithError("the store's reader could not be installed");
        return;
    }
    const double ns = openReadClose(state);
    if (g_plainNs > 0)
        state.counters["ratio_to_plain"] = ns / g_plainNs;
}
BENCHMARK(BM_OwnDatabaseOpenReadCloseBesideTheStoreReader);

KOVO_BENCHMARK_MAIN();
