// The package parameters as they come from outside: the stored ";#*" form of
// a task descriptor's columns (written by the management GUI) and a package
// descriptor's parameter element. Reading either must never throw or crash;
// what the stored form reads back must store again and read back the same.
#include "KDCommon.h"
#include "KDPackageParameter.h"
#include "KDPackageParameters.h"
#include "KException.h"

#include <QtXml/QDomDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    KD_LOG = KDebug::DEVNULL;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    if (data[0] % 2 == 0) {
        const KDPackageParameters params = KDPackageParameters::fromSerialized(text);
        for (auto it = params.begin(); it != params.end(); ++it)
            if (it.key().isEmpty())
                std::abort();
        try {
            if (KDPackageParameters::fromSerialized(params.serialize()) != params)
                std::abort();
        } catch (const KException&) {
            // Nothing read from the stored form holds the separator.
            std::abort();
        }
        params.toString();
        return 0;
    }
    QDomDocument doc;
    if (!doc.setContent(text))
        return 0;
    const std::unique_ptr<KDPackageParameter> param(KDPackageParameter::fromXml(doc.documentElement()));
    const QStringList lines = param->toKovoFormIni();
    if (lines.isEmpty() || !lines.first().startsWith(QLatin1String("; ")))
        std::abort();
    return 0;
}
