/*
 * Takes the host id and an optional flag from the first item of a JSON array, logging a KException
 * instead of letting it out of the constructor.
 */
#include "NCAEnableForDeplExtraData.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCALog.h"

NCAEnableForDeplExtraData::NCAEnableForDeplExtraData(const QByteArray& extraData)
    : vhostId(-1), updateBlueprint(false)
{
    try {
        const KJSONRoot root(extraData);
        const KJSONElement array = root.toElement();
        if (array.arraySize() == 0)
            return;
        const KJSONElement item = array.arrayItem(0);
        // The flag may be absent and then stays false; vhostId has no such check and keeps -1 when
        // reading it throws.
        if (item.hasObject(QStringLiteral("updateBlueprint")))
            updateBlueprint = item.namedObject(QStringLiteral("updateBlueprint")).toBool();
        vhostId = item.namedObject(QStringLiteral("vhostId")).toInt();
    } catch (KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Parsing extra data for task: Enable vhost for deployment has failed."
                                      << e.what();
    }
}

NCAEnableForDeplExtraData::~NCAEnableForDeplExtraData() = default;
