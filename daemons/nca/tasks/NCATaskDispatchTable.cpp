#include "NCATaskDispatchTable.h"

#include "NCATaskHandler.h"
#include "NCAMonitorTaskHandler.h"
#include "NCARestartTaskHandler.h"
#include "NCAServerStateTaskHandler.h"
#include "NCAClusterMembershipTaskHandler.h"
#include "NCAPhpVersionTaskHandler.h"
#include "NCASyncedFilesTaskHandler.h"
#include "NCACacheTaskHandler.h"
#include "NCAReqbarTaskHandler.h"
#include "NCAConfigurationExportTaskHandler.h"
#include "NCADirectiveTaskHandler.h"
#include "NCAExtensionTaskHandler.h"

#include <QtCore/QHash>

namespace
{
// Task id, handler, who deletes the row, the handler's argument (the flag an
// id stands for, or the component code of a restart), and the re-queue texts
// of the three tasks that are retried when they cannot act now.
const NCATaskDispatchTable::Entry s_entries[] = {
    {0, "doRestartServer", NCATaskDispatchTable::EraseAfter, 0, "Could not perform restart, requeuing the request", "Failed to re-queue restart request."},
    {1, "doDisconnectFromCluster", NCATaskDispatchTable::ErasedByHandler, 0, "Could not perform shutdown, requeuing the request", "Failed to re-queue shutdown request."},
    {2, "doSaveBlueprintWithDirectivesAndBroadcast", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {3, "doJoinCluster", NCATaskDispatchTable::ErasedByHandler, 0, nullptr, nullptr},
    {4, "doEnableExtension", NCATaskDispatchTable::EraseAfter, 1, nullptr, nullptr},
    {5, "doDisableExtension", NCATaskDispatchTable::EraseAfter, 1, nullptr, nullptr},
    {6, "doDisableServer", NCATaskDispatchTable::EraseAfter, 0, "Could not disable server, requeuing the request", "Failed to re-queue disable server request."},
    {7, "doEnableServer", NCATaskDispatchTable::ErasedByHandler, 0, nullptr, nullptr},
    {8, "doClusterMemberRemoved", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {9, "doClusterMemberAdded", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {10, "doEnableExtension", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {11, "doDisableExtension", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {12, "doApplyBlueprint", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {13, "doForceDisconnectFromCluster", NCATaskDispatchTable::ErasedByHandler, 0, nullptr, nullptr},
    {14, "doCleanupForceDisconnectFromCluster", NCATaskDispatchTable::ErasedByHandler, 0, nullptr, nullptr},
    {15, "doRestartDaemon", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {16, "doRestartDaemon", NCATaskDispatchTable::EraseAfter, 1, nullptr, nullptr},
    {17, "doRestartDaemon", NCATaskDispatchTable::EraseAfter, 2, nullptr, nullptr},
    {18, "doRestartDaemon", NCATaskDispatchTable::EraseAfter, 3, nullptr, nullptr},
    {19, "doRestartDaemon", NCATaskDispatchTable::EraseAfter, 4, nullptr, nullptr},
    {20, "doExportMonitorRules", NCATaskDispatchTable::EraseAfter, 1, nullptr, nullptr},
    {21, "doClearCache", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {22, "doClearDataCache", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {23, "doClearDataCache", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {24, "doClearCache", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {25, "doClusterMemberBeingAdded", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {26, "doUpdatePageCacheRules", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {27, "doNcaDirectiveModified", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {28, "doGetPHPInfo", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {29, "doRestartDaemon", NCATaskDispatchTable::EraseAfter, 5, nullptr, nullptr},
    {32, "doStopDaeamon", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {33, "doStopDaeamon", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {34, "doStopDaeamon", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {35, "doStopDaeamon", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {38, "doRestartWebServerForDeployment", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {39, "kdUpdateAppListChanged", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {40, "doApplyBlueprintWithExtensions", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {42, nullptr, NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {43, "doAddNewVHost", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {44, "doDeleteVHost", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {45, "doEditVhost", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {47, "doExportConfiguration", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {48, "validateVhost", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {49, "doRedeployVhost", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {50, "doEnableVhostForDeployment", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {51, "doJoinCluster", NCATaskDispatchTable::ErasedByHandler, 1, nullptr, nullptr},
    {52, "doDisableVhostForDeployment", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {53, "doModifyVhostDocroot", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {54, "doValidSSLFiles", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {55, "doRestoreVhostDocroot", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {56, "doClearDataCacheWithParams", NCATaskDispatchTable::EraseAfter, 1, nullptr, nullptr},
    {57, "doClearDataCacheWithParams", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {58, "doDeleteCalltrace", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {59, "doDisableReqbar", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {60, "doCleanupUrlTrackingDb", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {61, "doUpdateReqbarAllowdHostsDirective", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {62, "doCreateApmRule", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {63, "doDeleteApmRule", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {64, "doResetMonitorCache", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {65, "doStopStartWebServer", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {66, "doDataCacheEntryDeleted", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {67, "doDataCacheDeleteEntry", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {68, "doDataCacheDeleteClearNS", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {69, "doDataCacheNSCleared", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {70, "doUpdateFile", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {71, "doNotifyCalltraceWriteError", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {72, "doValidateJoinClusterInfo", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {73, "doRestartDaemon", NCATaskDispatchTable::EraseAfter, 7, nullptr, nullptr},
    {74, "doCalcDataCacheSize", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {75, "doHandleSwitchPHPTask", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {76, "doPageCacheTaskWithPayload", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {77, "doPageCacheTaskWithPayload", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {78, nullptr, NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {79, "doPageCacheTaskWithPayload", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {80, "doPageCacheTaskWithPayload", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
    {81, "doPageCacheTaskWithPayload", NCATaskDispatchTable::EraseAfter, 0, nullptr, nullptr},
};

QHash<int, std::shared_ptr<NCATaskHandler>>& installed()
{
    static QHash<int, std::shared_ptr<NCATaskHandler>> handlers;
    return handlers;
}
} // namespace

const NCATaskDispatchTable::Entry* NCATaskDispatchTable::find(int taskId)
{
    for (const Entry& entry : s_entries) {
        if (entry.taskId == taskId)
            return &entry;
    }
    return nullptr;
}

bool NCATaskDispatchTable::install(int taskId, std::shared_ptr<NCATaskHandler> handler)
{
    if (!find(taskId))
        return false;
    if (handler)
        installed().insert(taskId, std::move(handler));
    else
        installed().remove(taskId);
    return true;
}

std::shared_ptr<NCATaskHandler> NCATaskDispatchTable::handler(int taskId)
{
    return installed().value(taskId);
}

void NCATaskDispatchTable::installBuiltHandlers()
{
    NCAMonitorTaskHandler::installAll();
    NCARestartTaskHandler::installAll();
    NCAServerStateTaskHandler::installAll();
    NCAClusterMembershipTaskHandler::installAll();
    NCAPhpVersionTaskHandler::installAll();
    NCASyncedFilesTaskHandler::installAll();
    NCACacheTaskHandler::installAll();
    NCAReqbarTaskHandler::installAll();
    NCAConfigurationExportTaskHandler::installAll();
    NCADirectiveTaskHandler::installAll();
    NCAExtensionTaskHandler::installAll();
}
