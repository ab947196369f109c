#include "KCheckAppsStatus.h"

#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KDeplApp.h"
#include "KDeplAppStatus.h"
#include "KDeplAppVersion.h"
#include "KDeplLibStatus.h"
#include "KDeplLibVersion.h"
#include "KDeplPluginStatus.h"
#include "KDeplPluginVersion.h"
#include "KDeplTask.h"
#include "KException.h"
#include "NCAConfig.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCANodeStatus.h"
#include "NCARedeployEvent.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QFileInfo>
#include <QtCore/QSet>

namespace
{
void queueTask(KDbConnectionPtr connection, int nodeId, const QByteArray& type, int descriptorId)
{
    KDeplTask task;
    task.group_id = -1;
    task.node_id = nodeId;
    task.type = type;
    task.task_descriptor.task_descriptor_id = descriptorId;
    task.audit_id = -1;
    task.create(connection);
}
} // namespace

void KCheckAppsStatus::redeployFromCluster(KDbConnectionPtr connection, NCAConfig& config, bool withLibrariesAndApps)
{
    if (withLibrariesAndApps) {
        redeployAllLibraries(NCA_LOG, connection, config);
        redeployAllApps(NCA_LOG, connection, config);
    }
    redeployAllPlugins(NCA_LOG, connection, config);
}

void KCheckAppsStatus::redeployAllApps(KDebug::StreamId log, KDbConnectionPtr connection, NCAConfig& config)
{
    const int nodeId = config._nodeId;
    try {
        const QStringList urls = KDeplApp::getActiveBaseUrls(connection);
        KLOG(log, KDebug::KDBG3) << "KCheckAppsStatus: found these applications:"
                                 << QStringLiteral("(%1)").arg(urls.join(QStringLiteral(", ")));
        QSet<qlonglong> vhostIds;
        for (const auto& vhost : NCAVhost::loadAll(connection, log))
            vhostIds.insert(vhost->ID);

        for (const QString& url : urls) {
            KDeplAppVersion stable;
            stable.loadStableVersion(connection, url);
            if (stable.app_version_id == -1) {
                KLOG(log, KDebug::KERROR) << "Unable to load master application for base url" << url << ".";
                continue;
            }
            KLOG(log, KDebug::KDBG2) << "Checking status of app" << url << "(id" << stable.app.getAppId() << ")";
            bool vhostMissing = false;
            for (qlonglong id : stable.app.getVhostsIds(connection)) {
                if (vhostIds.contains(id))
                    continue;
                KLOG(log, KDebug::KERROR) << "Cannot deploy app" << url << "because its vhost" << id << "is missing";
                vhostMissing = true;
            }
            if (vhostMissing)
                continue;

            try {
                KDbTransaction transaction(connection.Get());
                KLOG(log, KDebug::KDBG2) << "Checking status of the app with version id" << stable.app_version_id
                                         << "on node" << nodeId;
                KDeplAppStatus current;
                current.loadByAppVersion(connection, nodeId, stable.app_version_id);
                if (current.app_status_id != -1) {
                    KLOG(log, KDebug::KDBG2) << "Found app status" << current.app_status_id;
                    if (!current.install_path.isEmpty() && QFileInfo::exists(current.install_path)) {
                        KLOG(log, KDebug::KDBG1) << "Will not redeploy app" << url << "- already exists";
                        continue;
                    }
                    KLOG(log, KDebug::KDBG2)
                        << "Application" << url << "exists but its install dir is missing" << current.install_path;
                }
                KLOG(log, KDebug::KDBG1) << "Will redeploy app" << url;
                const KDeplAppStatus previous = current;
                current.erase(connection);
                KDeplAppStatus row;
                row.loadByBaseUrl(connection, url);
                if (!stable.app.isDefined())
                    row.status = KDeplAppStatus::WAITING_FOR_REDEPLOY;
                else if (previous.app_status_id != -1)
                    row.status = previous.status;
                row.app_status_id = -1;
                row.node_id = nodeId;
                row.version.app_version_id = stable.app_version_id;
                row.next_status = -1;
                row.health_status = KDeplAppStatus::HEALTH_OK;
                row.create(connection);
                if (!stable.app.isDefined())
                    queueTask(connection, nodeId, KDeplTask::REDEPLOY, stable.descriptor.task_descriptor_id);
                transaction.commit();
            } catch (const KException& e) {
                KLOG(log, KDebug::KERROR) << "Failed to insert redeploy command." << e.what();
                NCARedeployEvent event(NCAEventId::RedeployFailed, &config, connection.Get());
                event._text = url;
                NCAEventDispatcher::get()->processEvent(event);
            }
        }
    } catch (const KException& e) {
        KLOG(log, KDebug::KERROR) << "Unable to check applications status." << e.what();
    }
}

void KCheckAppsStatus::redeployAllPlugins(KDebug::StreamId log, KDbConnectionPtr connection, NCAConfig& config)
{
    const int nodeId = config._nodeId;
    try {
        const QList<KDeplPluginVersion> versions = KDeplPluginVersion::getAll(connection);
        KLOG(log, KDebug::KDBG1) << "KCheckAppsStatus::redeployAllPlugins got" << versions.size() << "plugins versions";
        int referenceNode = -1;
        for (const NCANodeStatus& node : NCANodeStatus::getAllActiveNodes(connection)) {
            if (node.nodeId() != nodeId) {
                referenceNode = node.nodeId();
                break;
            }
        }
        KLOG(log, KDebug::KDBG2) << "KCheckAppsStatus::redeployAllPlugins will use node id" << referenceNode;

        for (const KDeplPluginVersion& version : versions) {
            KDeplPluginStatus own;
            own.loadByPluginVersion(connection, nodeId, version.plugin_version_id);
            if (own.plugin_status_id >= 1) {
                KLOG(log, KDebug::KDBG2) << "KCheckAppsStatus::redeployAllPlugins found deployed plugin"
                                         << version.name;
                continue;
            }
            KLOG(log, KDebug::KDBG2) << "KCheckAppsStatus::redeployAllPlugins can't find deployed plugin"
                                     << version.name;
            try {
                bool disabled = false;
                if (referenceNode != -1) {
                    KDeplPluginStatus reference;
                    reference.loadByPluginVersion(connection, referenceNode, version.plugin_version_id);
                    disabled = reference.plugin_status_id > 0 && reference.status == KDeplPluginStatus::DISABLED;
                }
                KDbTransaction transaction(connection.Get());
                KDeplPluginStatus row;
                if (disabled) {
                    KLOG(log, KDebug::KDBG1) << "Plugin" << version.name
                                             << "is disabled. Will not deploy - only place DISABLED entry in db.";
                    row.status = KDeplPluginStatus::DISABLED;
                } else {
                    KLOG(log, KDebug::KDBG1) << "Will deploy plugin" << version.name << version.version;
                    row.status = KDeplPluginStatus::WAITING_FOR_DEPLOY;
                }
                row.node_id = nodeId;
                row.version = version;
                row.create(connection);
                if (!disabled)
                    queueTask(connection, nodeId, KDeplTask::DEPLOY, version.task_descriptor_id);
                transaction.commit();
            } catch (const KException& e) {
                KLOG(log, KDebug::KERROR) << "Failed to insert redeploy command." << e.what();
            }
        }
    } catch (const KException& e) {
        KLOG(log, KDebug::KERROR) << e.what();
    }
}

void KCheckAppsStatus::redeployAllLibraries(KDebug::StreamId log, KDbConnectionPtr connection, NCAConfig& config)
{
    const int nodeId = config._nodeId;
    try {
        for (const KDeplLibVersion& version : KDeplLibVersion::getAllInstalledLibs(connection)) {
            KDeplLibStatus own;
            own.loadByLibVersion(connection, nodeId, version.lib_version_id);
            if (own.lib_status_id >= 0)
                continue;
            try {
                KDbTransaction transaction(connection.Get());
                KLOG(log, KDebug::KDBG1) << "Will deploy library" << version.name << version.version;
                KDeplLibStatus row;
                row.status = KDeplLibStatus::WAITING_FOR_DEPLOY;
                row.node_id = nodeId;
                row.lib_version_id = version.lib_version_id;
                row.create(connection);
                queueTask(connection, nodeId, KDeplTask::DEPLOY, version.task_descriptor_id);
                transaction.commit();
            } catch (const KException& e) {
                KLOG(log, KDebug::KERROR) << "Failed to insert redeploy command." << e.what();
            }
        }
    } catch (const KException& e) {
        KLOG(log, KDebug::KERROR) << "Unable to check libraries status." << e.what();
    }
}
