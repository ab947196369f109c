#include "KReqbarConfigHelper.h"

#include "KReqbar.h"

bool KReqbarConfigHelper::s_enabledOnlyForApm = false;

void KReqbarConfigHelper::disableReqbar(bool collection, bool bar, const QString& reason, KDebug::StreamId log)
{
    KReqbar* store = KReqbar::instance();
    if (collection) {
        KLOG(log, KDebug::KDBG2) << "Reqbar: data collection set disabled. Reason:" << reason;
        store->setCollectionEnabled(false, true);
    }
    if (bar) {
        KLOG(log, KDebug::KDBG2) << "Reqbar: bar set disabled. Reason:" << reason;
        KLOG(log, KDebug::KDBG2) << "Reqbar: bar should *not* appear";
        store->setBarEnabled(false);
    }
}
