#include "NCAFlushDirectivesExtraData.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCALog.h"

NCAFlushDirectivesExtraData::NCAFlushDirectivesExtraData(const QByteArray& extraData)
{
    if (extraData.isEmpty()) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Received empty 'Apply Blueprint' extra data.";
        return;
    }
    try {
        read(extraData);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << QStringLiteral("Failed to parse 'Apply blueprint' extra data. %1")
                                             .arg(QString::fromLatin1(e.what()));
    }
}

NCAFlushDirectivesExtraData::~NCAFlushDirectivesExtraData() = default;

void NCAFlushDirectivesExtraData::read(const QByteArray& extraData)
{
    KJSONRoot root(extraData);
    const KJSONElement top = root.toElement();
    if (top.hasObject(QStringLiteral("phpVersions"))) {
        const KJSONElement versions = top.namedObject(QStringLiteral("phpVersions"));
        const int count = versions.arraySize();
        for (int i = 0; i < count; ++i)
            phpVersions << versions.arrayItem(i).toString();
    }
    const KJSONElement list = top.namedObject(QStringLiteral("directives"));
    const int count = list.arraySize();
    for (int i = 0; i < count; ++i) {
        const KJSONElement element = list.arrayItem(i);
        NCADirectiveInfo info;
        info.name = element.namedObject(QStringLiteral("name")).toString();
        info.value = element.namedObject(QStringLiteral("value")).toString();
        if (element.hasObject(QStringLiteral("section")))
            info.section = element.namedObject(QStringLiteral("section")).toString();
        if (info.name == QLatin1String("auditSequenceId")) {
            bool ok = false;
            const int id = info.value.toInt(&ok, 10);
            auditSequenceId = ok ? id : 0;
            continue;
        }
        directives.insert(info.name, info);
    }
    valid = true;
}
