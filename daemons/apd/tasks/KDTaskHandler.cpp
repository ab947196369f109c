#include "KDTaskHandler.h"

#include "KDCommon.h"
#include "KDeplTask.h"
#include "KException.h"

namespace
{
KDDeploymentManager& manager()
{
    return *KDDeploymentManager::instance();
}
} // namespace

void KDTaskHandler::processRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    typedef void (KDTaskHandler::*Handler)(KDeplTask&, KDbConnectionPtr);
    struct Entry
    {
        const QByteArray& type;
        Handler handler;
    };
    // In the order the types are tested; the service types follow apart.
    static const Entry table[] = {
        {KDeplTask::DEPLOY, &KDTaskHandler::processDeployRequest},
        {KDeplTask::REDEPLOY, &KDTaskHandler::processRedeployRequest},
        {KDeplTask::UPGRADE, &KDTaskHandler::processUpgradeRequest},
        {KDeplTask::REMOVE, &KDTaskHandler::processRemoveRequest},
        {KDeplTask::ROLLBACK, &KDTaskHandler::processRollbackRequest},
        {KDeplTask::ENABLE, &KDTaskHandler::processEnableRequest},
        {KDeplTask::DISABLE, &KDTaskHandler::processDisableRequest},
        {KDeplTask::DELETE_APPLICATIONS_DATA, &KDTaskHandler::processDeleteAppsDataRequest},
        {KDeplTask::DEFINE_APPLICATION, &KDTaskHandler::processIntegrateApplicationRequest},
    };
    struct ServiceEntry
    {
        const QByteArray& type;
        bool start;
        KOVO_SERVICE_TYPE service;
    };
    static const ServiceEntry services[] = {
        {KDeplTask::START_MONITOR, true, KOVO_SERVICE_MONITOR},
        {KDeplTask::START_JOBQUEUE, true, KOVO_SERVICE_JOBQUEUE},
        {KDeplTask::START_SESSD, true, KOVO_SERVICE_SESSD},
        {KDeplTask::STOP_MONITOR, false, KOVO_SERVICE_MONITOR},
        {KDeplTask::STOP_JOBQUEUE, false, KOVO_SERVICE_JOBQUEUE},
        {KDeplTask::STOP_SESSD, false, KOVO_SERVICE_SESSD},
    };
    static const Entry rest[] = {
        {KDeplTask::UPDATE_DEFAULT_LIBRARY, &KDTaskHandler::processUpdateDefaultLibrary},
        {KDeplTask::DOWNLOAD_FILE, &KDTaskHandler::processDownloadFileRequest},
        {KDeplTask::CANCEL_DOWNLOAD_FILE, &KDTaskHandler::processCancelDownloadFileRequest},
        {KDeplTask::APPLICATION_DEFINED, &KDTaskHandler::processApplicationDefinedRequest},
        {KDeplTask::APPLICATION_UNDEFINED, &KDTaskHandler::processApplicationUndefinedRequest},
        {KDeplTask::APPLICATION_ATTACH_VHOST, &KDTaskHandler::processApplicationAttachToVhostRequest},
        {KDeplTask::APPLICATION_DETACH_VHOST, &KDTaskHandler::processApplicationDetachFromVhostRequest},
    };

    for (const Entry& entry : table) {
        if (task.type == entry.type) {
            (this->*entry.handler)(task, connection);
            return;
        }
    }
    for (const ServiceEntry& entry : services) {
        if (task.type == entry.type) {
            if (entry.start)
                processStartServiceRequest(task, connection, entry.service);
            else
                processStopServiceRequest(task, connection, entry.service);
            return;
        }
    }
    for (const Entry& entry : rest) {
        if (task.type == entry.type) {
            (this->*entry.handler)(task, connection);
            return;
        }
    }
    throw KException(QStringLiteral("Invalid task type: '%1'").arg(QString::fromUtf8(task.type)));
}

void KDTaskHandler::processDeployRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().deploy(task, connection);
    // A finished deploy leaves the queue at once; the loop's own removal
    // then finds nothing.
    task.remove(connection);
}

void KDTaskHandler::processRedeployRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().redeploy(task, connection);
}

void KDTaskHandler::processUpgradeRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().upgrade(task, connection);
}

void KDTaskHandler::processRemoveRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().remove(task, connection);
}

void KDTaskHandler::processRollbackRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().applications().rollback(task, connection);
    KLOG(KD_LOG, KDebug::KNOTICE) << "Application on" << task.task_descriptor.base_url << "was successfully rollbacked";
}

void KDTaskHandler::processEnableRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().plugins().enablePlugin(task, connection);
}

void KDTaskHandler::processDisableRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().plugins().disablePlugin(task, connection);
}

void KDTaskHandler::processDeleteAppsDataRequest(KDeplTask&, KDbConnectionPtr connection)
{
    manager().deleteAppsData(connection);
    KLOG(KD_LOG, KDebug::KDBG1) << "Deleted applications data";
}

void KDTaskHandler::processIntegrateApplicationRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().node().integrateApp(task, connection);
}

void KDTaskHandler::processStartServiceRequest(KDeplTask&, KDbConnectionPtr, KOVO_SERVICE_TYPE type)
{
    manager().startService(type);
}

void KDTaskHandler::processStopServiceRequest(KDeplTask&, KDbConnectionPtr, KOVO_SERVICE_TYPE type)
{
    manager().stopService(type);
}

void KDTaskHandler::processUpdateDefaultLibrary(KDeplTask& task, KDbConnectionPtr connection)
{
    bool ok = false;
    int libVersionId = task.task_descriptor.kovo_params.getValue(QStringLiteral("libVersionId")).toInt(&ok, 10);
    if (!ok)
        libVersionId = 0;
    manager().libraries().defaultLibVersionUpdated(connection, libVersionId);
}

void KDTaskHandler::processDownloadFileRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().node().downloadFile(task, connection);
}

void KDTaskHandler::processCancelDownloadFileRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().node().cancelDownloadFile(task, connection);
}

void KDTaskHandler::processApplicationDefinedRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().applicationDefined(task, connection);
}

void KDTaskHandler::processApplicationUndefinedRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().applicationUndefined(task, connection);
}

void KDTaskHandler::processApplicationAttachToVhostRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().applicationAttachVhost(task, connection);
}

void KDTaskHandler::processApplicationDetachFromVhostRequest(KDeplTask& task, KDbConnectionPtr connection)
{
    manager().applicationDetachVhost(task, connection);
}
