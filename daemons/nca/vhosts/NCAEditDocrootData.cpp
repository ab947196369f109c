/*
 * Fills the record from the first item of a JSON array; an empty array leaves the defaults, and a
 * KException while parsing is logged rather than passed on.
 */
#include "NCAEditDocrootData.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCALog.h"

NCAEditDocrootData::NCAEditDocrootData(const QByteArray& extraData) : vhostId(-1)
{
    try {
        const KJSONRoot root(extraData);
        const KJSONElement array = root.toElement();
        if (array.arraySize() == 0)
            return;
        const KJSONElement item = array.arrayItem(0);
        docroot = item.namedObject(QStringLiteral("docroot")).toString();
        realDocroot = item.namedObject(QStringLiteral("real_docroot")).toString();
        // Read last, so if either path above throws, vhostId is still -1.
        vhostId = item.namedObject(QStringLiteral("vhostId")).toInt();
    } catch (KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "error while parsing EditVhost extra data." << e.what();
    }
}

NCAEditDocrootData::~NCAEditDocrootData() = default;
