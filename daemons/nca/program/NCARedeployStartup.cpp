// The redeployment of a cluster member at initialisation.
#include "NCA.h"

#include "KCheckAppsStatus.h"

#include "NCAConfig.h"
#include "NCAEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCANodeStatus.h"
#include "NCARestartManager.h"
#include "NCASchedulerThread.h"
#include "NCAStatusCode.h"

#include <QtCore/QThread>

bool NCA::doRedeployFromCluster(KDbConnectionPtr conn, NCANodeStatus* ownRow, bool reinitialising)
{
    if (!reinitialising) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Checking if plugins need to be redeployed according to the cluster";
        KCheckAppsStatus::redeployFromCluster(conn, *_config, false);
        return false;
    }

    KLOG(NCA_LOG, KDebug::KDBG1) << "Shutting down scheduler for redeploy apps stage";
    NCASchedulerThread::shutdown(false);
    // Without its own row the node has nothing to mark: writing the record
    // would make a row for another id.
    if (ownRow) {
        ownRow->setStatusCode(nca::STATUS_REDEPLOYING_CLUSTER_APPS);
        ownRow->update(conn);
    }
    QThread::msleep(500);
    NCAEvent starts(NCAEventId::DeployAllAppsStarts, _config, conn.Get());
    NCAEventDispatcher::get()->processEvent(starts);
    NCARestartManager::get()->execute(NCARestartManager::RESTART_WEBSERVER);
    KCheckAppsStatus::redeployFromCluster(conn, *_config, true);
    return true;
}
