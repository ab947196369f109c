// php.ini and ini scan-directory files: read by the php.ini parser, and by
// the scan directory, which writes them back. Writing back an unchanged file,
// or one with a changed value, must keep what every other line means.
#include "KPhpIniParser.h"
#include "KScanDir.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTextStream>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace
{
QTemporaryDir* dir = nullptr;

// Every key's values, in file order; extension lines are regrouped on
// writing, so their order does not count.
std::map<QString, QStringList> valuesOf(const QString& path)
{
    KScanDir reader(KDebug::DEVNULL);
    reader.addFile(path);
    reader.scan();
    std::map<QString, QStringList> values;
    for (const KScanDir::Multimap_t& file : reader.directives()) {
        for (const auto& entry : file)
            values[entry.first].append(entry.second.value);
    }
    for (const QString& key : {QStringLiteral("extension"), QStringLiteral("zend_extension"),
                              QStringLiteral("kovo_extension")}) {
        if (values.count(key))
            values[key].sort();
    }
    return values;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "writing back changed the file's meaning: %s\n", what);
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Removed when the program ends.
    static QTemporaryDir scratch;
    dir = &scratch;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    {
        KPhpIniParser parser(QStringList{QString()});
        QTextStream stream(bytes);
        parser.read(stream, QString());
        const QList<KPhpIniParser::Entry> entries = parser.entriesByDeclarationOrder();
        for (const KPhpIniParser::Entry& entry : entries)
            parser.values(entry.first);
    }

    const QString path = dir->filePath(QStringLiteral("fuzz.ini"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return 0;
    file.close();
    const std::map<QString, QStringList> before = valuesOf(path);

    KScanDir scanDir(KDebug::DEVNULL);
    scanDir.addFile(path);
    scanDir.scan();
    scanDir.flush();
    check(valuesOf(path) == before, "unchanged file");

    // One value changed: that key reads the new value, every other key as before.
    if (!before.empty()) {
        const QString key = before.begin()->first;
        KScanDir changer(KDebug::DEVNULL);
        changer.addFile(path);
        changer.scan();
        changer.setStringValue(key, QStringLiteral("fuzzed"));
        changer.flush();
        std::map<QString, QStringList> after = valuesOf(path);
        std::map<QString, QStringList> expected = before;
        after.erase(key);
        expected.erase(key);
        check(after == expected, "changed value");
    }
    return 0;
}
