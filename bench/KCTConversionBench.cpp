// Conversion of trace dumps: the tree walk alone (into a writer that keeps
// nothing), the whole conversion into a trace database and into the AMF3
// call tree (with the document's size and how often its strings came from the
// reference table), and the AMF3 summary, for dumps of growing size. Anchor:
// the same number of rows inserted by sqlite3 with one prepared statement in
// one transaction.

#include "AmfU29.h"
#include "DumpWriter.h"
#include "KCTAmfSummary.h"
#include "KCTAmfTree.h"
#include "KCTDumpSqlite.h"
#include "KCTDumperBase.h"
#include "KCTTreeBuilder.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

#include <cstdint>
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

/// Strings of an AMF3 document: written inline (each then enters the
/// reference table) and written as a reference to an earlier one. The empty
/// string (0x01) ends every member list and never enters the table, so it
/// counts as neither.
struct AmfStrings
{
    int64_t inlined = 0;
    int64_t references = 0;
    bool damaged = false;
};

class AmfStringCounter
{
public:
    AmfStringCounter(const char* bytes, size_t length)
        : _p(reinterpret_cast<const uint8_t*>(bytes)), _end(_p + length) {}

    AmfStrings count()
    {
        value();
        if (_p != _end)
            _out.damaged = true;
        return _out;
    }

private:
    uint8_t byte()
    {
        if (_p == _end) {
            _out.damaged = true;
            return 0x01;
        }
        return *_p++;
    }
    uint32_t u29()
    {
        return readAmfU29([this] { return byte(); });
    }
    /// Returns false for the empty string.
    bool string()
    {
        const uint32_t h = u29();
        if (!(h & 1)) {
            ++_out.references;
            return true;
        }
        const size_t length = h >> 1;
        if (length == 0)
            return false;
        if (size_t(_end - _p) < length) {
            _out.damaged = true;
            _p = _end;
            return false;
        }
        _p += length;
        ++_out.inlined;
        return true;
    }
    void value()
    {
        switch (byte()) {
        case 0x04:
            u29();
            break;
        case 0x06:
            string();
            break;
        case 0x09: {
            const uint32_t h = u29();
            if (!(h & 1))
                break; // an object reference
            while (!_out.damaged && string())
                value();
            for (uint32_t k = 0; k < (h >> 1) && !_out.damaged; ++k)
                value();
            break;
        }
        default:
            _out.damaged = true;
        }
    }

    const uint8_t* _p;
    const uint8_t* _end;
    AmfStrings _out;
};

void BM_ConvertToAmfTree(benchmark::State& state)
{
    const LoadedDump dump(makeDump(int(state.range(0))));
    // Size and string figures of the document, from one conversion outside
    // the timed loop.
    smart_str first = {nullptr, 0};
    if (trx_dump_amf_tree(&first, dump.buf(), &dump.header) != 0 || !first.s) {
        smart_str_free(&first);
        state.SkipWithError("conversion failed");
        return;
    }
    const size_t documentBytes = first.s->len;
    const AmfStrings strings = AmfStringCounter(first.s->val, first.s->len).count();
    smart_str_free(&first);
    if (strings.damaged) {
        state.SkipWithError("the document does not decode");
        return;
    }
    for (auto _ : state) {
        smart_str out = {nullptr, 0};
        const int rc = trx_dump_amf_tree(&out, dump.buf(), &dump.header);
        benchmark::DoNotOptimize(rc);
        smart_str_free(&out);
    }
    const int64_t total = strings.inlined + strings.references;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dump.header.len));
    state.counters["dump_MB"] = double(dump.header.len) / (1024.0 * 1024.0);
    state.counters["amf_MB"] = double(documentBytes) / (1024.0 * 1024.0);
    state.counters["strings"] = double(total);
    state.counters["string_hit_ratio"] = total ? double(strings.references) / double(total) : 0.0;
}
BENCHMARK(BM_ConvertToAmfTree)->Arg(7000)->Arg(21000)->Arg(85000)->Unit(benchmark::kMillisecond);

/// The summary reads the header and the first record only: its cost must not
/// grow with the dump.
void BM_AmfSummary(benchmark::State& state)
{
    const LoadedDump dump(makeDump(int(state.range(0))));
    size_t documentBytes = 0;
    for (auto _ : state) {
        smart_str out = {nullptr, 0};
        if (trx_dump_amf_inspect(&out, dump.buf(), &dump.header, "Thu, 17 Dec 2026 12:00:00 +0000", "42") != 0 ||
            !out.s) {
            state.SkipWithError("summary failed");
            smart_str_free(&out);
            break;
        }
        documentBytes = out.s->len;
        smart_str_free(&out);
    }
    state.counters["dump_MB"] = double(dump.header.len) / (1024.0 * 1024.0);
    state.counters["amf_bytes"] = double(documentBytes);
}
BENCHMARK(BM_AmfSummary)->Arg(7000)->Arg(85000)->Unit(benchmark::kMicrosecond);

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
