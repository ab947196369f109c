// The start-up steps over the virtual-host table. The records and the web
// server's readers live in a library built on this core; the program hands
// the steps in through the two hooks.
#include "NCA.h"

#include "KDbConnection.h"
#include "KException.h"
#include "NCALog.h"

std::function<void(KDbConnectionPtr, const NCAConfig&)> NCA::_populateVhosts;
std::function<void(KDbConnectionPtr, const NCAConfig&)> NCA::_fixAppsVhostsAttachements;

void NCA::doPopuplateVHostsTable(KDbConnectionPtr conn)
{
    if (!_populateVhosts || !_config || !conn)
        return;
    try {
        _populateVhosts(conn, *_config);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "doPopuplateVHostsTable:" << e.what();
    }
}

void NCA::populateVhostsAtStartup()
{
    while (!_stopRequested) {
        KDbConnectionPtr conn = createTempConnection();
        if (!conn)
            return;
        try {
            doPopuplateVHostsTable(conn);
            if (_fixAppsVhostsAttachements && _config)
                _fixAppsVhostsAttachements(conn, *_config);
            return;
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KERROR) << "Error while populating vhost table." << e.what();
            if (conn->getDatabase().isOpen())
                return;
            conn = KDbConnectionPtr();
            doWaitForConnection();
        }
    }
}
