// Packing a package directory: pkgtool's archive writer against `zip -r` on
// the same tree of 10^4 files, 100 MB in all (half of each file compressible
// text, half random bytes). Prints the time ratio and the size ratio.
#include "KDToolArchive.h"

#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace
{
const int kFiles = 10000;
const int kFileBytes = 10 * 1024;

struct Tree
{
    QTemporaryDir dir;
    QString root() const { return dir.filePath(QStringLiteral("data")); }
    QString archive(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    Tree()
    {
        QRandomGenerator random(42);
        for (int i = 0; i < kFiles; ++i) {
            const QString sub = QStringLiteral("%1/d%2").arg(root()).arg(i / 100);
            QDir().mkpath(sub);
            QByteArray bytes = QByteArray("<?php echo 'line';\n").repeated(kFileBytes / 2 / 19 + 1).left(kFileBytes / 2);
            QByteArray noise(kFileBytes - bytes.size(), '\0');
            random.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
            bytes += noise;
            QFile file(QStringLiteral("%1/f%2.php").arg(sub).arg(i));
            file.open(QIODevice::WriteOnly);
            file.write(bytes);
        }
    }
};

Tree& tree()
{
    static Tree t;
    return t;
}

using Clock = std::chrono::steady_clock;

double zipSeconds(Tree& t)
{
    double best = 1e9;
    for (int i = 0; i < 2; ++i) {
        QFile::remove(t.archive("ref.zip"));
        const Clock::time_point start = Clock::now();
        QProcess zip;
        zip.setWorkingDirectory(t.dir.path());
        zip.start(QStringLiteral("zip"), {QStringLiteral("-r"), QStringLiteral("-q"), t.archive("ref.zip"), QStringLiteral("data")});
        if (!zip.waitForFinished(600000) || zip.exitCode() != 0)
            return -1;
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void BM_PackTenThousandFiles(benchmark::State& state)
{
    Tree& t = tree();
    const double reference = zipSeconds(t);
    double best = 1e9;
    for (auto _ : state) {
        QFile::remove(t.archive("p.kpk"));
        const Clock::time_point start = Clock::now();
        KDToolArchive archive(t.archive("p.kpk"));
        if (archive.packDir(t.root(), QStringLiteral("data")) != 0 || !archive.close()) {
            state.SkipWithError("packing failed");
            break;
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * kFileBytes);
    const double size = double(QFileInfo(t.archive("p.kpk")).size());
    const double refSize = double(QFileInfo(t.archive("ref.zip")).size());
    state.counters["archive_bytes"] = size;
    if (reference > 0 && refSize > 0) {
        state.counters["x_zip_time"] = best / reference;
        state.counters["x_zip_size"] = size / refSize;
    }
}
BENCHMARK(BM_PackTenThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(2);
}

KOVO_BENCHMARK_MAIN();
