#ifndef KDTASKHANDLER_H
#define KDTASKHANDLER_H

#include "KDDeploymentManager.h"
#include "KDbConnectionPtr.h"

class KDeplTask;

/// Hands one deployment task to the deployment manager's operation for its
/// type. Keeps no state; every exception of an operation passes through.
class KDTaskHandler
{
public:
    /// Throws KException "Invalid task type: '<type>'" for a type it does not
    /// know (compared as exact bytes).
    void processRequest(KDeplTask& task, KDbConnectionPtr connection);

    void processDeployRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processRedeployRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processUpgradeRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processRemoveRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processRollbackRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processEnableRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processDisableRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processDeleteAppsDataRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processIntegrateApplicationRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processStartServiceRequest(KDeplTask& task, KDbConnectionPtr connection, KOVO_SERVICE_TYPE type);
    void processStopServiceRequest(KDeplTask& task, KDbConnectionPtr connection, KOVO_SERVICE_TYPE type);
    void processUpdateDefaultLibrary(KDeplTask& task, KDbConnectionPtr connection);
    void processDownloadFileRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processCancelDownloadFileRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processApplicationDefinedRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processApplicationUndefinedRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processApplicationAttachToVhostRequest(KDeplTask& task, KDbConnectionPtr connection);
    void processApplicationDetachFromVhostRequest(KDeplTask& task, KDbConnectionPtr connection);
};

#endif // KDTASKHANDLER_H
