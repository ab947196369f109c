#include "KDDeploymentManager.h"

#include "KDbConnection.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KException.h"
#include "KGlobals.h"
#include "KJSONRoot.h"
#include "NCATaskInserter.h"
#include "vhosts/NCAVhost.h"

namespace
{
const int kDocrootWaitSeconds = 60;
const int kMonitorRulesWaitSeconds = 30;

// Requests to the node agent, by the agent's task numbers.
const int kTaskRestartServer = 0;
const int kTaskMonitorRulesUpdated = 20;
const int kTaskRestartWebServer = 38;
const int kTaskModifyVhostDocroot = 53;
const int kTaskRestoreVhostDocroot = 55;
} // namespace

// --- Requests to the node agent ------------------------------------------------------------

bool KDDeploymentManager::queueNodeTask(KDbConnectionPtr connection, int taskType, const QByteArray& extraData,
                                        int waitSeconds)
{
    NCATaskInserter inserter(KD_LOG);
    inserter.setTaskType(taskType);
    inserter.setNodeId(_config ? _config->getNodeId() : 0);
    inserter.setExtraData(extraData);
    // A single server keeps the agent's queue in its own nca.db; a cluster
    // shares one schema, reached through the deployment connection.
    if (!connection || connection->isSQlite())
        inserter.insert(true, waitSeconds, _config ? _config->getInstallDir() : serverInfo.getRoot());
    else
        inserter.insert(connection, true, waitSeconds);
    return inserter.isTimeoutOccured();
}

void KDDeploymentManager::doRestartWebserver(KDbConnectionPtr connection, bool, bool follow)
{
    const int timeout = _config ? _config->getWebServerRestartTimeout() : 60;
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager::doRestartWebserver() Restarting the web server";
    bool stillQueued = queueNodeTask(connection, kTaskRestartWebServer, QByteArray(), timeout);
    if (follow) {
        KJSONRoot root(KJSONElement::Array);
        KJSONElement array = root.toElement();
        array.arrayAppend(1);
        stillQueued = queueNodeTask(connection, kTaskRestartServer, array.format(true).toLocal8Bit(), timeout);
    }
    if (stillQueued)
        throw KException(QStringLiteral("Could not restart the web server within %1 seconds").arg(timeout));
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager::doRestartWebserver() Restarted the web server succesfully";
}

void KDDeploymentManager::doModifyVhostDocroot(KDbConnectionPtr connection, QSharedPointer<NCAVhost> vhost,
                                               const QString& docroot, const QString& realDocroot)
{
    const int vhostId = vhost ? vhost->ID : -1;
    KLOG(KD_LOG, KDebug::KDBG2) << "KDDeploymentManager::doModifyVhostDocroot() of vhost" << vhostId << "with docroot"
                                << docroot;
    KJSONRoot root(KJSONElement::Array);
    KJSONElement array = root.toElement();
    KJSONElement item = KJSONElement::createObject(QString());
    item.append(QStringLiteral("vhostId"), vhostId);
    item.append(QStringLiteral("docroot"), KGlobals::toNativePath(docroot));
    item.append(QStringLiteral("real_docroot"), KGlobals::toNativePath(realDocroot));
    array.arrayAppend(item);
    queueNodeTask(connection, kTaskModifyVhostDocroot, array.format(true).toLocal8Bit(), kDocrootWaitSeconds);
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager::doModifyVhostDocroot() succesfull";
}

void KDDeploymentManager::doRestoreVhostDocroot(KDbConnectionPtr connection, int vhostId, bool)
{
    KLOG(KD_LOG, KDebug::KDBG2) << "KDDeploymentManager::doRestoreVhostDocroot() of vhost" << vhostId;
    KJSONRoot root(KJSONElement::Array);
    KJSONElement array = root.toElement();
    KJSONElement item = KJSONElement::createObject(QString());
    item.append(QStringLiteral("vhostId"), vhostId);
    array.arrayAppend(item);
    queueNodeTask(connection, kTaskRestoreVhostDocroot, array.format(true).toLocal8Bit(), kDocrootWaitSeconds);
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager::doRestoreVhostDocroot() succesfull";
}

void KDDeploymentManager::doNotifyNCAMonitorRulesUpdated(KDbConnectionPtr connection, int appId)
{
    if (cliMode) {
        KLOG(KD_LOG, KDebug::KDBG2) << "CLI mode: Not notiying nca.db";
        return;
    }
    KLOG(KD_LOG, KDebug::KDBG1) << "Inserting task to NCA of type nca::MonitorRulesUpdated, for appId" << appId;
    KJSONRoot root(KJSONElement::Object);
    root.toElement().append(QStringLiteral("app-id"), appId);
    queueNodeTask(connection, kTaskMonitorRulesUpdated, root.toElement().format(true).toLocal8Bit(),
                  kMonitorRulesWaitSeconds);
    KLOG(KD_LOG, KDebug::KDBG1) << "Inserting task to NCA of type nca::MonitorRulesUpdated...done";
}
