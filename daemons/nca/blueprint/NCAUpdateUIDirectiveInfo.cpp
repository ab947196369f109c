#include "NCAUpdateUIDirectiveInfo.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCALog.h"

NCAUpdateUIDirectiveInfo::NCAUpdateUIDirectiveInfo(const QString& text) : _valid(false)
{
    try {
        KJSONRoot root(text);
        const KJSONElement top = root.toElement();
        _fileName = top.namedObject(QStringLiteral("filename")).toString();
        const KJSONElement directives = top.namedObject(QStringLiteral("directives"));
        const int count = directives.arraySize();
        for (int i = 0; i < count; ++i) {
            const KJSONElement item = directives.arrayItem(i);
            KScanDirDirectiveValueEx entry;
            entry.key = item.namedObject(QStringLiteral("name")).toString();
            entry.directive_data.section = item.namedObject(QStringLiteral("section")).toString();
            entry.directive_data.value = item.namedObject(QStringLiteral("value")).toString();
            entry.directive_data.filename = _fileName;
            _entries.append(entry);
        }
        _valid = true;
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Invalid extra data:" << text << "." << e.what();
    }
}

NCAUpdateUIDirectiveInfo::~NCAUpdateUIDirectiveInfo() = default;
