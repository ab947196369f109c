// The start-up steps over the virtual-host table.
#include "NCA.h"

#include "KDbConnection.h"
#include "KException.h"
#include "NCALog.h"
#include "NCAVhostsPopulation.h"

void NCA::doPopuplateVHostsTable(KDbConnectionPtr conn)
{
    if (!_config || !conn)
        return;
    // A KException stops here with a debug line, so populateVhostsAtStartup goes on to the
    // attachments even when populating failed.
    try {
        NCAVhostsPopulation::populate(conn, *_config);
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
            if (_config)
                fixAppsVhostsAttachements(conn, *_config);
            return;
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KERROR) << "Error while populating vhost table." << e.what();
            // A database still open means the error was not a lost connection, so the step is
            // given up, not repeated.
            if (conn->getDatabase().isOpen())
                return;
            // The dead connection is released before the wait; the next pass makes its own.
            conn = KDbConnectionPtr();
            doWaitForConnection();
        }
    }
}
