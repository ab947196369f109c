// Unpacking a deployment package, as apd does for every deployment:
// ZipArchive::extract of the archive file, and KDPackageHandler::initData
// over the package bytes (temporary package file, extraction, descriptor),
// beside "unzip -q" of the same archive into a fresh directory in the same
// run. Two shapes: one entry of 100 MB, and 5,000 entries of 2 KB. Prints
// the time of each and the ratios to unzip.
#include "KDCommon.h"
#include "KDPackageHandler.h"
#include "ZipArchive.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Text-like bytes that deflate about as well as application files do.
QByteArray contents(int size, uint32_t seed)
{
    // The list must keep exactly 16 entries, because the index state >> 28 takes every value from
    // 0 to 15.
    static const char* const words[] = {"function ", "return ", "$value", " = ", "array(", "); ", "\n", "if (",
                                        "{ ", "} ", "'key'", "->", "echo ", "null", "true", "// note "};
    QByteArray bytes;
    // The loop can overshoot by one word of at most 9 characters and a number of at most 5 digits,
    // so 16 spare bytes avoid a reallocation.
    bytes.reserve(size + 16);
    uint32_t state = seed;
    while (bytes.size() < size) {
        state = state * 1664525u + 1013904223u;
        bytes.append(words[state >> 28]);
        // The shift binds tighter than the mask, so this tests bits 20 to 22. They are all zero in
        // about one of eight rounds, which then adds a number from 0 to 99999 and keeps the text
        // from being a mere repetition of the words.
        if ((state >> 20 & 7) == 0)
            bytes.append(QByteArray::number(state % 100000));
    }
    bytes.truncate(size);
    return bytes;
}

/// The archive of one shape, with a descriptor so that the handler reads it too.
class Package
{
public:
    Package(int entries, int entrySize)
    {
        _path = _dir.filePath(QStringLiteral("package.zip"));
        const QByteArray descriptor("<?xml version=\"1.0\"?><package version=\"2.0\"><name>bench</name>"
                                    "<version><release>1.0</release></version><appdir>app</appdir>"
                                    "<scriptsdir>scripts</scriptsdir></package>");
        // Declared before the archive, so the entries' buffers are still alive when close() runs.
        QList<QByteArray> data;
        // The seed differs for each entry, so no two files are built from the same sequence.
        for (int i = 0; i < entries; ++i)
            data.append(contents(entrySize, uint32_t(i) + 1));
        ZipArchive archive(_path);
        archive.packFileContents(descriptor, QStringLiteral("deployment.xml"));
        // Puts 100 files in each directory: entry 1234 becomes app/d12/f1234.php, and 5000 entries
        // fill d0 to d49.
        for (int i = 0; i < entries; ++i)
            archive.packFileContents(data[i], QStringLiteral("app/d%1/f%2.php").arg(i / 100).arg(i));
        // The archive is closed before the file is read back, and _bytes stays empty if closing
        // failed, which ready() reports.
        _ready = archive.close() == 0;
        QFile file(_path);
        if (_ready && file.open(QIODevice::ReadOnly))
            _bytes = file.readAll();
    }

    bool ready() const { return _ready && !_bytes.isEmpty(); }
    const QString& path() const { return _path; }
    const QByteArray& bytes() const { return _bytes; }
    // Deletes what an earlier round left under this name and returns the path without creating it.
    // Callers do this before they start the clock, so the deletion is not measured.
    QString fresh(const char* name) const
    {
        const QString target = _dir.filePath(QString::fromLatin1(name));
        QDir(target).removeRecursively();
        return target;
    }
    QString tempDir() const { return _dir.path(); }

private:
    QTemporaryDir _dir;
    QString _path;
    QByteArray _bytes;
    bool _ready = false;
};

void unpack(benchmark::State& state, int entries, int entrySize)
{
    KDebug::setDebugLevel(KD_LOG, KDebug::KERROR);
    // Checked before the package is built, since generating and compressing 100 MB would be wasted
    // without the tool to compare with.
    if (QStandardPaths::findExecutable(QStringLiteral("unzip")).isEmpty()) {
        state.SkipWithError("unzip is not installed");
        return;
    }
    const Package package(entries, entrySize);
    if (!package.ready()) {
        state.SkipWithError("the archive could not be written");
        return;
    }
    double extract_s = 0, handler_s = 0, unzip_s = 0;
    bool same = true;
    for (auto _ : state) {
        QString target = package.fresh("extract");
        auto start = std::chrono::steady_clock::now();
        {
            ZipArchive archive(package.path());
            // The count expected is one more than entries because of deployment.xml. The call
            // stands before "&& same" so that it runs in every round, even after a failure.
            same = archive.extract(target, QString()) == entries + 1 && same;
        }
        extract_s += seconds(start);

        start = std::chrono::steady_clock::now();
        {
            KDPackageHandler handler(package.bytes(), QString(), package.tempDir(), false);
            handler.initData();
            same = handler._isOk && same;
            // Copied out while the handler still exists, so that the tree it names can be removed
            // once the time has been taken.
            target = handler._extractDir;
        }
        // Covers the handler's construction and destruction as well as initData().
        handler_s += seconds(start);
        QDir(target).removeRecursively();

        target = package.fresh("unzip");
        start = std::chrono::steady_clock::now();
        // The clock is already running, so starting the process counts towards unzip's time.
        QProcess unzip;
        unzip.start(QStringLiteral("unzip"), {QStringLiteral("-q"), package.path(), QStringLiteral("-d"), target});
        // -1 waits without a time limit. A process that could not be started makes waitForFinished
        // return false, so it counts as a failure.
        same = unzip.waitForFinished(-1) && unzip.exitCode() == 0 && same;
        unzip_s += seconds(start);
    }
    package.fresh("extract");
    package.fresh("unzip");
    // Clears what is left under apd in the package's directory; the archive itself goes when the
    // package's QTemporaryDir is destroyed.
    QDir(package.tempDir() + QStringLiteral("/apd")).removeRecursively();
    if (!same)
        state.SkipWithError("an extraction failed");
    const double n = double(state.iterations());
    // Mean milliseconds per iteration: 6 s over 3 iterations gives 2000.
    state.counters["extract_ms"] = extract_s / n * 1000;
    state.counters["initData_ms"] = handler_s / n * 1000;
    state.counters["unzip_ms"] = unzip_s / n * 1000;
    state.counters["ratio_extract_to_unzip"] = unzip_s > 0 ? extract_s / unzip_s : 0;
    state.counters["ratio_initData_to_unzip"] = unzip_s > 0 ? handler_s / unzip_s : 0;
    // The compressed size, not the amount of data unpacked.
    state.counters["archive_MB"] = double(package.bytes().size()) / 1e6;
}
} // namespace

static void BM_UnpackOneLargeEntryVsUnzip(benchmark::State& state)
{
    unpack(state, 1, 100 * 1000 * 1000);
}
static void BM_UnpackManySmallEntriesVsUnzip(benchmark::State& state)
{
    // 10 MB in total, a tenth of the single large entry, so here the cost per file weighs more
    // than the decompression.
    unpack(state, 5000, 2000);
}
BENCHMARK(BM_UnpackOneLargeEntryVsUnzip)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackManySmallEntriesVsUnzip)->Iterations(3)->Unit(benchmark::kMillisecond);
KOVO_BENCHMARK_MAIN();
