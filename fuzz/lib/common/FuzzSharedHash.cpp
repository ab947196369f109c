// A shared-memory hash file as another process (or a damaged disk) left it:
// attach (its chain count taken from the file), then look up, change and
// list.
#include "KMMapHash.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
QTemporaryDir* dir = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Removed when the program ends.
    static QTemporaryDir scratch;
    dir = &scratch;
    qputenv("KOVO_TMPDIR", QFile::encodeName(dir->path()));
    qunsetenv("INSTALLATION_UID");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = dir->filePath(QStringLiteral("kshm_fuzz"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
        return 0;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.close();

    KMMapHash hash;
    if (!hash.attach("fuzz"))
        return 0;
    QByteArray value;
    char* bytes = nullptr;
    int length = 0;
    for (const char* key : {"a", "b", "/index.php", ""}) {
        hash.contains(key);
        hash.value(key, value);
        hash.value(key, bytes, length);
    }
    hash.dumpHash();
    const quint32 sequence = hash.readBegin();
    hash.value("a", value);
    hash.readValid(sequence);
    hash.insert("a", "1");
    hash.insert("a", "a longer value than before");
    hash.atomicInsert("b", "2");
    hash.atomicInsert("/index.php", "3");
    hash.remove("a");
    hash.value("b", value);
    hash.getEntriesCount();
    hash.memUsage();
    return 0;
}
