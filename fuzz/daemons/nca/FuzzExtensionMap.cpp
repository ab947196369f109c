// The extension map file shipped with a PHP version: loading it must never
// crash, a bad file must be refused with a KException, and a loaded map must
// be consistent: every directive owned by exactly one entry of the kind it
// names, its ini file recorded, and the loader component left out.
#include "KException.h"
#include "NCALog.h"
#include "NCAPHPExtensionsData.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    static const QString path = dir.filePath(QStringLiteral("kovo_extensions_map.json"));
    NCA_LOG = KDebug::DEVNULL;
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    NCAPHPExtensionsData map;
    try {
        map.load(path, dir.path(), dir.path(), QStringLiteral("8.2"));
    } catch (const KException&) {
        if (map.loaded)
            std::abort();
        return 0;
    }
    if (!map.loaded || map.extensions.contains(QStringLiteral("Kovo Lockload"))
        || map.daemons.contains(QStringLiteral("Kovo Lockload")))
        std::abort();
    for (auto it = map.directives.cbegin(); it != map.directives.cend(); ++it) {
        const NCADirectiveDetails& d = it.value();
        const bool daemon = !d.daemon.isEmpty();
        const QString owner = daemon ? d.daemon : d.extension;
        if (d.name != it.key() || (daemon && !d.extension.isEmpty())
            || (!owner.isEmpty() && !(daemon ? map.daemons : map.extensions).contains(owner))
            || !map.directiveIniFiles.contains(d.name) || !map.moduleDirectives.contains(owner))
            std::abort();
    }
    return 0;
}
