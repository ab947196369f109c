#include "NCAExtensionMapJson.h"

#include "KException.h"
#include "KJSONRoot.h"
#include "NCALog.h"

#include <QtCore/QFile>

NCAExtensionMapJson& NCAExtensionMapJson::get()
{
    static NCAExtensionMapJson instance;
    return instance;
}

NCAExtensionMapJson::NCAExtensionMapJson() = default;
NCAExtensionMapJson::~NCAExtensionMapJson() = default;

void NCAExtensionMapJson::clear()
{
    metadata.clear();
}

void NCAExtensionMapJson::load(const QString& mapFile)
{
    if (!metadata.empty())
        return;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Loading directives metadata...";
    QFile file(mapFile);
    if (!file.exists())
        throw KException(QStringLiteral("Could not load extensions info from file %1. %2")
                             .arg(mapFile, QStringLiteral("No such file or directory")));
    if (!file.open(QIODevice::ReadOnly))
        throw KException(QStringLiteral("Could not open file %1 for reading. %2").arg(mapFile, file.errorString()));
    const KJSONRoot root(file.readAll());
    KJSONElement top = root.toElement();

    // Built aside and taken whole: a file that fails half-way leaves nothing
    // behind that would stop a later load from trying again.
    KScanDirDirectiveInfoMultimap_t kinds;
    for (KJSONElement entry = top.firstChild(); entry.isOk(); entry = top.nextChild()) {
        if (entry.getType() != KJSONElement::Object || !entry.hasObject(QStringLiteral("directives")))
            continue;
        KJSONElement directives = entry.namedObject(QStringLiteral("directives"));
        if (directives.getType() != KJSONElement::Object)
            continue;
        for (KJSONElement directive = directives.firstChild(); directive.isOk(); directive = directives.nextChild()) {
            if (directive.getType() != KJSONElement::Object || !directive.hasObject(QStringLiteral("type")))
                continue;
            const int kind = directive.namedObject(QStringLiteral("type")).toInt();
            kinds.emplace(directive.getName(), KScanDirDirectiveInfo{directive.getName(), kind});
        }
    }
    metadata.swap(kinds);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Loading directives metadata... done";
}
