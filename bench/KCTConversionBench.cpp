// Conversion of trace dumps: the tree walk alone (into a writer that keeps
// nothing) and the whole conversion into a trace database, for dumps of
// growing size. Anchor: the same number of rows inserted by sqlite3 with one
// prepared statement in one transaction.

#include "DumpWriter.h"
#include "KCTDumpSqlite.h"
#include "KCTDumperBase.h"
#include "KCTTreeBuilder.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace
{
using namespace KCTDump;

/// A request of `calls` function calls, each with two arguments and a return
/// value, nested up to four deep: about 150 bytes of records per call.
QByteArray makeDump(int calls)
{
    DumpWriter w;
    const DumpPtr file = w.text("/app/src/Controller/Shop.php");
    const DumpPtr cls = w.classEntry("Shop");
    const DumpPtr fns[] = {w.function("render", cls, "/app/src/Controller/Shop.php", 10),
                           w.function("price", cls, "/app/src/Controller/Shop.php", 40),
                           w.function("format", DumpPtr(), "/app/src/util.php", 5),
                           w.function("strlen", DumpPtr(), QByteArray(), 0, 1)};
    const DumpPtr start = w.rec(TIME_STARTUP).ts(1, 0).mem(1000).ptr(w.text("/shop")).ptr(w.text("/shop")).ptr(w.text("h")).end();
    int64_t t = 0;
    DumpPtr open[4];
    int depth = 0;
    for (int i = 0; i < calls; ++i) {
        if (depth == 4 || (depth > 0 && i % 3 == 0)) {
            ++t;
            w.rec(TIME_FUNCTION_RETURN).ts(1, t).mem(2000 + uint64_t(t)).ptr(open[--depth]).integer(i).end();
        }
        ++t;
        open[depth] = w.rec(TIME_FUNCTION_CALL)
                          .ts(1, t)
                          .mem(2000 + uint64_t(t))
                          .ptr(fns[i % 4])
                          .loc(file, i % 500)
                          .i32(2)
                          .str("argument text")
                          .integer(i)
                          .end();
        ++depth;
    }
    while (depth > 0)
        w.rec(TIME_FUNCTION_RETURN).ts(1, ++t).ptr(open[--depth]).null().end();
    w.rec(TIME_SHUTDOWN).ts(2, 0).mem(900).ptr(start).end();
    return w.bytes();
}

class NullDumper : public KCTDumperBase
{
public:
    void dumpNode(const KCTNode*, int) override {}
    void dumpFunctionTable(const Map_t&) override {}
    void dumpMetadata(const Metadata&) override {}
    void flush() override {}
};

void BM_TreeWalk(benchmark::State& state)
{
    const LoadedDump dump(makeDump(int(state.range(0))));
    for (auto _ : state) {
        NullDumper dumper;
        KCTTreeBuilder builder;
        builder.buildTree(&dump.header, dump.buf(), dumper);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dump.header.len));
    state.counters["dump_MB"] = double(dump.header.len) / (1024.0 * 1024.0);
}
BENCHMARK(BM_TreeWalk)->Arg(7000)->Arg(70000)->Unit(benchmark::kMillisecond);

void BM_ConvertToDatabase(benchmark::State& state)
{
    const LoadedDump dump(makeDump(int(state.range(0))));
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("dump")));
    for (auto _ : state) {
        char* db = KCTDumper_DumpSqlite(&dump.header, dump.buf(), path.constData());
        if (!db)
            state.SkipWithError("conversion failed");
        std::free(db);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dump.header.len));
    state.counters["dump_MB"] = double(dump.header.len) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ConvertToDatabase)->Arg(7000)->Arg(70000)->Unit(benchmark::kMillisecond);

/// The anchor: as many node and call rows as the conversion writes, through
/// two prepared statements in one transaction.
void BM_SqliteBulkInsertAnchor(benchmark::State& state)
{
    const int rows = int(state.range(0));
    QTemporaryDir dir;
    for (auto _ : state) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("anchor"));
            db.setDatabaseName(dir.filePath(QStringLiteral("anchor.db")));
            db.open();
            QSqlQuery q(db);
            q.exec(QStringLiteral("PRAGMA SYNCHRONOUS = OFF"));
            q.exec(QStringLiteral("PRAGMA journal_mode = OFF"));
            q.exec(QStringLiteral("DROP TABLE IF EXISTS a"));
            q.exec(QStringLiteral("DROP TABLE IF EXISTS b"));
            q.exec(QStringLiteral("CREATE TABLE a (ID INTEGER PRIMARY KEY, P INTEGER, T INTEGER, C INTEGER, I INTEGER, "
                                  "E INTEGER, M INTEGER, N INTEGER, V TEXT, F TEXT, L INTEGER)"));
            q.exec(QStringLiteral("CREATE TABLE b (ID INTEGER PRIMARY KEY, F INTEGER, G INTEGER, A TEXT, R TEXT, X TEXT, "
                                  "S TEXT)"));
            q.exec(QStringLiteral("BEGIN"));
            QSqlQuery a(db), b(db);
            a.prepare(QStringLiteral("INSERT INTO a VALUES (?,?,?,?,?,?,?,?,?,?,?)"));
            b.prepare(QStringLiteral("INSERT INTO b VALUES (?,?,?,?,?,?,?)"));
            for (int i = 0; i < rows; ++i) {
                for (int c = 0; c < 11; ++c)
                    a.bindValue(c, c == 8 || c == 9 ? QVariant(QStringLiteral("Shop::render()")) : QVariant(i));
                a.exec();
                for (int c = 0; c < 7; ++c)
                    b.bindValue(c, c >= 3 ? QVariant(QStringLiteral("\"argument text\", 1")) : QVariant(i));
                b.exec();
            }
            q.exec(QStringLiteral("COMMIT"));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("anchor"));
    }
}
BENCHMARK(BM_SqliteBulkInsertAnchor)->Arg(7000)->Arg(70000)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
