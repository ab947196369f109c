// A deployment package's bytes, as apd unpacks them: extract the archive
// whole and with the descriptor filter, and check that nothing was written
// beside the target directory, whatever the entry names say. Each input is
// written to a file of its own (the library deletes an archive it takes for
// empty when it is closed); libFuzzer mutates the inputs as archives.
#include "KDCommon.h"
#include "ZipArchive.h"
#include "ZipMutator.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QTemporaryDir>

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
// Inputs that would unpack to more than this are skipped: the harness
// must not fill the disk.
const zip_uint64_t kMaxUnpacked = 8 * 1024 * 1024;

bool smallEnough(const QString& path)
{
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
    if (!archive)
        return true; // the class under test must refuse it by itself
    zip_uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count && total <= kMaxUnpacked; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE))
            total += stat.size;
        else
            total = kMaxUnpacked + 1;
    }
    zip_discard(archive);
    return count <= 2000 && total <= kMaxUnpacked;
}
} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
    static const std::vector<std::string> names = {
        "deployment.xml", "DEPLOYMENT.XML", "deployment.json", "deployment.xml.bak", "data", "scripts", "public",
        "index.php", "..", ".", "", "a", "b", "/", "//", "\\..", "c:", "..\\x", ".hidden", "deployment.*",
    };
    return zipmutator::mutate(data, size, maxSize, seed, names);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KD_LOG = KDebug::DEVNULL;
    static QTemporaryDir work;
    static QTemporaryDir inputs;
    static quint64 count = 0;
    if (!work.isValid() || !inputs.isValid())
        std::abort();
    const QString input = inputs.filePath(QStringLiteral("input-%1.zip").arg(++count));
    {
        QFile file(input);
        if (!file.open(QIODevice::WriteOnly) || file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
            std::abort();
    }
    struct Removed {
        QString path;
        ~Removed() { QFile::remove(path); }
    } removed{input};
    if (!smallEnough(input))
        return 0;

    // Deep below the work directory, so that entries climbing a few levels
    // out of the target still land where the check sees them.
    const QString target = work.filePath(QStringLiteral("a/b/c/target"));
    const QStringList chain{work.filePath(QStringLiteral("a")), work.filePath(QStringLiteral("a/b")),
                            work.filePath(QStringLiteral("a/b/c"))};
    for (const QString& filter : {QString(), QStringLiteral("deployment.*")}) {
        {
            ZipArchive archive(input);
            archive.extract(target, filter);
        }
        QDirIterator it(work.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!chain.contains(path) && path != target && !path.startsWith(target + QLatin1Char('/')))
                std::abort();
        }
        QDir(target).removeRecursively();
    }
    return 0;
}
