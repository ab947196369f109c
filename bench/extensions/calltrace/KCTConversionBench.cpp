// Conversion of trace dump files as the GUI asks for it: the file opened as
// the converter's caller opens it, then turned into the AMF3 call tree, into
// text (the dump printer's listing) and into the trace database, for dumps of
// 1, 10 and 100 MB (10^6 bytes) written by the tests' dump writer. The AMF3
// document and the trace database are made from the dump mapped by the dump
// file reader (as the tracer's PHP functions do); the listing from the file
// read whole into memory (as the dump printer does). Each way of opening is
// also measured alone and is the reference of the conversions that use it:
// every case prints its MB/s (of dump file) and its time as a multiple of
// opening the file ("x_reading"). A conversion linear in the dump's size keeps
// its MB/s from 1 to 100 MB. Besides: the tree walk alone, the AMF3 summary
// (whose cost must not grow with the dump), and an anchor for the database:
// as many rows inserted by sqlite3 in one transaction. The walk is also each
// conversion's second reference ("x_tree_walk").
//
// The second argument of a case sets how the allocator serves it, the same for
// every size: 0, memory reused (freed blocks of every size stay with the
// process and serve the next ones), or 1, memory fresh (every block of 64 KiB
// or more is mapped anew and handed back when freed). Left alone, the
// allocator reuses blocks up to a few megabytes and maps larger ones anew, so
// the small dumps would be converted in reused memory and the large ones in
// fresh memory; on a virtual machine under load each fresh page costs about
// as much as converting the bytes it holds, and the comparison would measure
// that. Each case prints its MB/s as a multiple of the same case's at 1 MB in
// the same memory ("x_rate_1MB"): 1 for a conversion linear in the dump.

#include "AmfU29.h"
#include "DumpWriter.h"
#include "KCTAmfSummary.h"
#include "KCTAmfTree.h"
#include "KCTDumpSqlite.h"
#include "KCTDumperBase.h"
#include "KCTDumpFile.h"
#include "KCTTreeBuilder.h"
#include "TrxPrinter.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include <malloc.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace
{
using namespace KCTDump;
using Clock = std::chrono::steady_clock;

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

/// A dump file of about `megabytes` million bytes, written once per run.
const QString& dumpFile(int megabytes)
{
    static QTemporaryDir dir;
    static std::map<int, QString> files;
    const auto found = files.find(megabytes);
    if (found != files.end())
        return found->second;
    static const double bytesPerCall = double(makeDump(10000).size()) / 10000.0;
    const QByteArray bytes = makeDump(int(double(megabytes) * 1e6 / bytesPerCall));
    const QString path = dir.filePath(QStringLiteral("dump.%1").arg(megabytes));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        std::abort();
    return files.emplace(megabytes, path).first->second;
}

/// A dump file opened for a conversion: read whole into memory (its header,
/// then the record area and the additional data, used in place), or mapped
/// and checked by the dump file reader.
struct ReadDump
{
    enum Way { ReadWhole, Mapped };

    ReadDump(const QString& path, Way way) : _way(way)
    {
        if (way == Mapped) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                _mapped = trx_read_file(fd, &header, 0);
                ::close(fd);
            }
            ok = _mapped != nullptr;
            return;
        }
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
        ok = bytes.size() >= int(sizeof header);
        if (ok)
            std::memcpy(&header, bytes.constData(), sizeof header);
    }
    ~ReadDump()
    {
        if (_mapped)
            trx_close_file(_mapped);
    }
    ReadDump(const ReadDump&) = delete;
    ReadDump& operator=(const ReadDump&) = delete;

    unsigned char* buf()
    {
        // The printer takes a writable buffer but only reads it.
        return _way == Mapped ? const_cast<unsigned char*>(_mapped)
                              : reinterpret_cast<unsigned char*>(bytes.data()) + sizeof header;
    }
    QByteArray bytes;
    kovo_monitor_dump_header header{};
    bool ok = false;

private:
    Way _way;
    const unsigned char* _mapped = nullptr;
};

long minorFaults()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

class NullDumper : public KCTDumperBase
{
public:
    void dumpNode(const KCTNode*, int) override {}
    void dumpFunctionTable(const Map_t&) override {}
    void dumpMetadata(const Metadata&) override {}
    void flush() override {}
};

/// Seconds to open the file `way`, the best of a few.
double readingSeconds(const QString& path, ReadDump::Way way)
{
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const Clock::time_point start = Clock::now();
        ReadDump dump(path, way);
        benchmark::DoNotOptimize(dump.buf());
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

/// Seconds to open the file `way` and walk its call tree (the tree builder
/// into a writer that keeps nothing), the better of two runs.
double treeWalkSeconds(const QString& path, ReadDump::Way way)
{
    double best = 1e9;
    for (int i = 0; i < 2; ++i) {
        const Clock::time_point start = Clock::now();
        ReadDump dump(path, way);
        NullDumper dumper;
        KCTTreeBuilder builder;
        builder.buildTree(&dump.header, dump.buf(), dumper);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

double cpuSeconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now); // as the rate counter's
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

/// How the allocator serves a case (its second argument).
enum class Memory { Reused = 0, Fresh = 1 };

void useMemory(Memory memory)
{
    if (memory == Memory::Reused) {
        mallopt(M_MMAP_MAX, 0); // every block from the heap ...
        mallopt(M_TRIM_THRESHOLD, INT32_MAX); // ... which keeps what is freed
    } else {
        mallopt(M_MMAP_MAX, 65536);
        mallopt(M_MMAP_THRESHOLD, 64 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        malloc_trim(0);
    }
}

/// MB/s of each case at 1 MB, by case name and memory, for "x_rate_1MB".
std::map<std::pair<std::string, int>, double>& ratesAt1MB()
{
    static std::map<std::pair<std::string, int>, double> rates;
    return rates;
}

/// Runs `convert` (opening included) on the dump file of `state.range(0)` MB
/// opened `way`, and prints MB/s and the multiple of opening the file that
/// way; with `walkReference` also the multiple of opening it and walking its
/// call tree ("x_tree_walk"), which pays for the same input as the
/// conversion does.
template <class Convert>
void convertFile(benchmark::State& state, const char* what, ReadDump::Way way, Convert convert,
                 bool walkReference = true)
{
    const QString& path = dumpFile(int(state.range(0)));
    const int memory = int(state.range(1));
    useMemory(Memory(memory));
    state.SetLabel(memory == int(Memory::Reused) ? "memory reused" : "memory fresh");
    const double fileBytes = double(QFile(path).size());
    const double reading = readingSeconds(path, way);
    const double walking = walkReference ? treeWalkSeconds(path, way) : 0.0;
    {
        // Not timed: in reused memory the first conversion grows the heap
        // that the timed ones reuse.
        ReadDump dump(path, way);
        if (!dump.ok || !convert(dump, path)) {
            state.SkipWithError("conversion failed");
            return;
        }
    }
    const long faultsBefore = minorFaults();
    const double cpuBefore = cpuSeconds();
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        ReadDump dump(path, way);
        if (!dump.ok || !convert(dump, path)) {
            state.SkipWithError("conversion failed");
            return;
        }
    }
    const double perIteration =
        std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    state.counters["file_MB"] = fileBytes / 1e6;
    state.counters["MB/s"] = benchmark::Counter(fileBytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    // MB/s of processor time, as the rate counter's.
    const double rate = fileBytes / 1e6 / ((cpuSeconds() - cpuBefore) / double(state.iterations()));
    const auto key = std::make_pair(std::string(what), memory);
    // The last run at 1 MB is the measured one (the runs before it only
    // find how many iterations to make), or the last repetition.
    if (state.range(0) == 1)
        ratesAt1MB()[key] = rate;
    else if (ratesAt1MB().count(key))
        state.counters["x_rate_1MB"] = rate / ratesAt1MB()[key];
    state.counters["x_reading"] = perIteration / reading;
    if (walkReference)
        state.counters["x_tree_walk"] = perIteration / walking;
    // Fresh memory costs a page fault per page touched; at sizes past the
    // allocator's reuse every buffer of a conversion is fresh.
    state.counters["faults_per_MB"] =
        double(minorFaults() - faultsBefore) / double(state.iterations()) / (fileBytes / 1e6);
}

/// 1, 10 and 100 MB in reused memory, then in fresh memory.
void sizesAndMemory(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"MB", "fresh"});
    for (int memory : {0, 1})
        for (int megabytes : {1, 10, 100})
            b->Args({megabytes, memory});
}

/// The reference of the listing: the file read whole, nothing more.
void BM_ReadDumpFile(benchmark::State& state)
{
    convertFile(
        state, "read", ReadDump::ReadWhole,
        [](ReadDump& dump, const QString&) {
            benchmark::DoNotOptimize(dump.buf());
            return true;
        },
        false);
}
BENCHMARK(BM_ReadDumpFile)->Apply(sizesAndMemory)->Unit(benchmark::kMillisecond);

/// The reference of the AMF3 document and the trace database: the file
/// mapped and its records' framing checked by the dump file reader.
void BM_MapDumpFile(benchmark::State& state)
{
    convertFile(
        state, "map", ReadDump::Mapped,
        [](ReadDump& dump, const QString&) {
            benchmark::DoNotOptimize(dump.buf());
            return true;
        },
        false);
}
BENCHMARK(BM_MapDumpFile)->Apply(sizesAndMemory)->Unit(benchmark::kMillisecond);

/// The call-tree builder's walk alone, into a writer that keeps nothing.
void BM_DumpFileTreeWalk(benchmark::State& state)
{
    convertFile(
        state, "walk", ReadDump::Mapped,
        [](ReadDump& dump, const QString&) {
            NullDumper dumper;
            KCTTreeBuilder builder;
            builder.buildTree(&dump.header, dump.buf(), dumper);
            return true;
        },
        false);
}
BENCHMARK(BM_DumpFileTreeWalk)->Apply(sizesAndMemory)->Unit(benchmark::kMillisecond);

void BM_DumpFileToAmfTree(benchmark::State& state)
{
    // Size and string figures of the document, from one conversion outside
    // the timed loop.
    {
        ReadDump dump(dumpFile(int(state.range(0))), ReadDump::Mapped);
        smart_str first = {nullptr, 0};
        if (trx_dump_amf_tree(&first, dump.buf(), &dump.header) != 0 || !first.s) {
            smart_str_free(&first);
            state.SkipWithError("conversion failed");
            return;
        }
        const AmfStrings strings = AmfStringCounter(first.s->val, first.s->len).count();
        state.counters["amf_MB"] = double(first.s->len) / 1e6;
        smart_str_free(&first);
        if (strings.damaged) {
            state.SkipWithError("the document does not decode");
            return;
        }
        const int64_t total = strings.inlined + strings.references;
        state.counters["string_hit_ratio"] = total ? double(strings.references) / double(total) : 0.0;
    }
    convertFile(state, "amf", ReadDump::Mapped, [](ReadDump& dump, const QString&) {
        smart_str out = {nullptr, 0};
        const int rc = trx_dump_amf_tree(&out, dump.buf(), &dump.header);
        benchmark::DoNotOptimize(out.s);
        smart_str_free(&out);
        return rc == 0;
    });
}
BENCHMARK(BM_DumpFileToAmfTree)->Apply(sizesAndMemory)->Unit(benchmark::kMillisecond);

/// Text: the dump printer's listing, written into a file.
void BM_DumpFileToText(benchmark::State& state)
{
    const QByteArray listing = QFile::encodeName(dumpFile(int(state.range(0))) + QStringLiteral(".txt"));
    convertFile(state, "text", ReadDump::ReadWhole, [&listing](ReadDump& dump, const QString&) {
        std::FILE* out = std::fopen(listing.constData(), "w");
        if (!out)
            return false;
        TrxPrinter printer(dump.header, dump.buf(), TrxPrinter::Settings());
        const bool printed = printer.printListing(out);
        return std::fclose(out) == 0 && printed;
    });
}
BENCHMARK(BM_DumpFileToText)->Apply(sizesAndMemory)->Unit(benchmark::kMillisecond);

/// The trace database beside the dump file.
void BM_DumpFileToDatabase(benchmark::State& state)
{
    convertFile(state, "database", ReadDump::Mapped, [](ReadDump& dump, const QString& path) {
        char* db = KCTDumper_DumpSqlite(&dump.header, dump.buf(), QFile::encodeName(path).constData());
        std::free(db);
        return db != nullptr;
    });
}
BENCHMARK(BM_DumpFileToDatabase)->Apply(sizesAndMemory)->Unit(benchmark::kMillisecond);

/// The summary reads the header and the first record only: its cost must not
/// grow with the dump.
void BM_AmfSummary(benchmark::State& state)
{
    ReadDump dump(dumpFile(int(state.range(0))), ReadDump::Mapped);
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
    state.counters["file_MB"] = double(QFile(dumpFile(int(state.range(0)))).size()) / 1e6;
    state.counters["amf_bytes"] = double(documentBytes);
}
BENCHMARK(BM_AmfSummary)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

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

KOVO_BENCHMARK_MAIN();
