/*
 * Times the full load of a generated extension map against a plain cJSON parse of the same bytes.
 * A temporary installation is built once, on first use, and shared by both benchmarks: its map is
 * assembled as JSON text, with a version directory and some empty extension files around it. The
 * load benchmark first does one untimed load and checks its entry and directive counts, then keeps
 * its fastest pass and divides it by the fastest of 50 raw parses it runs itself. The second
 * benchmark reports the raw parse on its own and feeds nothing into that ratio.
 */
#include "NCALog.h"
#include "NCAPHPExtensionsData.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>

// The node agent loads a PHP version's extension map at start-up and again on
// every extension check of the active version. Both benchmarks read the same
// map of 160 entries and 1200 directives from the same file: the whole load
// (tables, defaults, the extensions directory listed once per object) beside
// a raw cJSON parse of the file's bytes. x_raw_cjson is the ratio of the two,
// best against best.
namespace
{
const int ENTRIES = 160;
const int DIRECTIVES = 1200;

const char* const COMPONENTS[] = {"Kovo Monitor", "Kovo Data Cache", "Kovo Page Cache", "Kovo Zazo Zodirev",
                                  "Kovo Debugger", "Kovo Deployment", "Kovo Java Bridge", "Kovo Job Queue",
                                  "Kovo Monitor UI", "Kovo Bytefast", "Kovo Session Clustering", "Kovo Utils",
                                  "Kovo Statistics", "Kovo Server Oxlen", "Kovo URL Scope", "Kovo OPcache"};

// Builds one member of a "directives" object, varied by index alone so that each run gets the same
// map. Index 7 gives type 3, requiresRestart 1 and, as 7 % 3 is 1, the three defaults that are
// restricted by operating system.
QByteArray directive(int index)
{
    const QByteArray name = "directive_" + QByteArray::number(index);
    QByteArray text = "\"" + name + ".value\":{\"type\":" + QByteArray::number(1 + index % 5) +
                      ",\"shortDescription\":\"A directive of the benchmark map\",\"section\":\"s\",\"units\":\"\","
                      "\"visibility\":\"1\",\"requiresRestart\":" + QByteArray::number(index % 2) + ",";
    // A third of the directives, 400 of 1200, carry one unrestricted default; the others carry
    // three with restrictions, so the map holds both shapes.
    if (index % 3 == 0)
        text += "\"defaultValues\":[{\"fixed\":\"" + QByteArray::number(index) + "\"}],";
    else
        text += "\"defaultValues\":[{\"fixed\":\"w\",\"restrictions\":[{\"os\":\"WindowsAll\",\"product\":\"any\"}]},"
                "{\"fixed\":\"d\",\"restrictions\":[{\"os\":\"darwin\",\"product\":\"any\"},{\"os\":\"aix-ppc\",\"product\":\"any\"}]},"
                "{\"fixed\":\"l\",\"restrictions\":[{\"os\":\"linux-x86_64\",\"product\":\"any\"},{\"os\":\"linux-ppc64le\",\"product\":\"any\"}]}],";
    text += "\"validation\":{\"minValue\":null,\"maxValue\":null,\"regex\":\"\",\"listValues\":[],\"html\":false,"
            "\"email\":false,\"uri\":false,\"defaultServer\":false,\"allowempty\":true,\"host\":false}}";
    return text;
}

// Joins the entries in four runs: 16 named components, 8 daemons, 11 dummy groups, and 125 plain
// extensions that get no extra fields.
QByteArray mapFile()
{
    QByteArray text = "{";
    int next = 0;
    for (int entry = 0; entry < ENTRIES; ++entry) {
        QByteArray name;
        QByteArray extra;
        // The bound is the length of COMPONENTS; a larger one would read past the array.
        if (entry < 16) {
            name = COMPONENTS[entry];
            extra = "\"kemExtension\":true,\"subPath\":\"c" + QByteArray::number(entry) + "\",";
        } else if (entry < 24) {
            name = "daemon" + QByteArray::number(entry);
            extra = "\"isDaemon\":1,\"kemExtension\":false,";
        } else if (entry < 35) {
            name = "group" + QByteArray::number(entry);
            extra = "\"dummy\":\"1\",\"kovoExtension\":false,";
        } else {
            name = "ext" + QByteArray::number(entry);
        }
        text += (entry ? ",\"" : "\"") + name + "\":{\"name\":\"" + name + "\"," + extra +
                "\"extensionId\":\"" + name.toLower().replace(' ', '_') + "\",\"iniFileName\":\"" +
                name.toLower().replace(' ', '_') + ".ini\",\"shortDescription\":\"d\",\"longDescription\":\"dd\","
                "\"directives\":{";
        // Multiplying before dividing spreads the remainder: the first entry ends at 7 (7.5 cut
        // down), the second at 15, and the last at exactly 1200. Since next runs on across
        // entries, each directive name occurs once in the map.
        const int last = DIRECTIVES * (entry + 1) / ENTRIES;
        for (bool first = true; next < last; ++next, first = false)
            text += (first ? "" : ",") + directive(next);
        text += "}}";
    }
    return text + "}";
}

struct Fixture
{
    Fixture()
    {
        // Silences the log before any load, so that writing messages is not part of the measured
        // time.
        NCA_LOG = KDebug::DEVNULL;
        const QString phpDir = dir.filePath(QStringLiteral("php/8.2"));
        QDir().mkpath(phpDir + QStringLiteral("/lib/ext"));
        QDir().mkpath(phpDir + QStringLiteral("/share"));
        // Creates empty files for every second plain extension, ext35 to ext159, 63 in all, so the
        // directory has a match for about half of them. Opening for writing is enough to create
        // each one.
        for (int i = 35; i < ENTRIES; i += 2)
            QFile(phpDir + QStringLiteral("/lib/ext/ext%1.so").arg(i)).open(QIODevice::WriteOnly);
        QFile::link(phpDir, dir.filePath(QStringLiteral("php/active")));
        path = phpDir + QStringLiteral("/share/kovo_extensions_map.json");
        // Closed when the constructor ends, which flushes the map to disk before a benchmark can
        // read it.
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(mapFile());
    }
    QTemporaryDir dir;
    QString path;
};

Fixture& fixture()
{
    // Built at the first call and kept until the process exits, when the temporary directory is
    // removed with it.
    static Fixture f;
    return f;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Returns the fastest round in seconds, which filters out rounds disturbed by other work on the
// machine. Reading the file and freeing the tree are inside the timing. cJSON_Parse needs a
// terminated string, which constData() gives.
double bestRawParse(const QString& path, int rounds)
{
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const QByteArray bytes = readAll(path);
        cJSON* json = cJSON_Parse(bytes.constData());
        benchmark::DoNotOptimize(json);
        cJSON_Delete(json);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void BM_ExtensionMapLoad_160Entries1200Directives(benchmark::State& state)
{
    Fixture& f = fixture();
    const QString installDir = f.dir.path();
    const QString scanDir = installDir + QStringLiteral("/php/8.2/etc/conf.d");
    // The directive kinds are read once per process; the steady state is measured.
    NCAPHPExtensionsData warm;
    warm.load(f.path, installDir, scanDir, QStringLiteral("8.2"));
    // Daemon entries are held apart from the extensions, so only the two sizes together come to
    // 160.
    if (warm.directives.size() != DIRECTIVES || warm.extensions.size() + warm.daemons.size() != ENTRIES)
        state.SkipWithError("the map did not load whole");
    double best = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // A new object for each pass, so nothing held in an earlier one is reused. It is destroyed
        // after the clock is read, so its teardown is left out of best but is in the time the
        // framework reports.
        NCAPHPExtensionsData data;
        data.load(f.path, installDir, scanDir, QStringLiteral("8.2"));
        benchmark::DoNotOptimize(data.loaded);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double raw = bestRawParse(f.path, 50);
    state.counters["map_bytes"] = double(QFileInfo(f.path).size());
    if (raw > 0)
        state.counters["x_raw_cjson"] = best / raw;
}
BENCHMARK(BM_ExtensionMapLoad_160Entries1200Directives)->Unit(benchmark::kMillisecond);

void BM_RawCJSONParse_SameMapFile(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        const QByteArray bytes = readAll(f.path);
        cJSON* json = cJSON_Parse(bytes.constData());
        benchmark::DoNotOptimize(json);
        cJSON_Delete(json);
    }
}
BENCHMARK(BM_RawCJSONParse_SameMapFile)->Unit(benchmark::kMillisecond);
} // namespace

KOVO_BENCHMARK_MAIN();
