#include "NCAExtensionSorter.h"

#include "NCALog.h"

NCAExtensionSorter::~NCAExtensionSorter() = default;

void NCAExtensionSorter::sort(KScanDirDirectiveValueExVec_t& values)
{
    if (values.isEmpty())
        return;
    KScanDirDirectiveValueExVec_t sorted;
    KScanDirDirectiveValueExVec_t managers;
    sorted.reserve(values.size());
    for (const KScanDirDirectiveValueEx& value : qAsConst(values)) {
        if (value.directive_data.value.contains(QLatin1String("kovoextensionmanager"), Qt::CaseInsensitive))
            managers << value; // several manager lines all go last, in their order: none is lost
        else
            sorted << value;
    }
    sorted << managers;
    values = sorted;

    KLOG(NCA_LOG, KDebug::KDBG2) << "Extensions sort result:";
    for (const KScanDirDirectiveValueEx& value : qAsConst(values))
        KLOG(NCA_LOG, KDebug::KDBG2) << value.key + QLatin1Char('=') + value.directive_data.value;
}
