#include "KDAppOperations.h"

#include "KDCommitRetry.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KDDeploymentManager.h"
#include "KDInstalledFiles.h"
#include "KDNotifier.h"
#include "KDPackageDescriptorHandler.h"
#include "KDPackageHandler.h"
#include "KDeplAppStatus.h"
#include "KDeplTask.h"
#include "KDeploymentInfo.h"
#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KException.h"
#include "NCAAuditProgress.h"
#include "NCAAuditWriter.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace
{
// Message-centre types of the failed operations.
const int kUpgradeFailed = 10;
const int kRedeployFailed = 11;
const int kRemoveFailed = 13;
const int kRollbackFailed = 14;
const int kInForceAttempts = 5;

QString webServerName(const KDConfig& config)
{
    switch (config.getWebServerType()) {
    case NGINX: return QStringLiteral("nginx");
    case IIS: return QStringLiteral("iis");
    default: return QStringLiteral("apache");
    }
}

KDeploymentInfo deploymentInfo(const KDConfig& config)
{
    return KDeploymentInfo(KovoServerInfo(config.getInstallDir(), webServerName(config)), KD_LOG, QString());
}

const QString& packageVersion(const KDeplAppStatus& row)
{
    return row.version.descriptor.package_entry.version;
}

QString text(const KException& e)
{
    return QString::fromLocal8Bit(e.what());
}

/// Whether `path` lies inside `dir`: the directory itself never counts, and
/// "/data/apps2" is not inside "/data/apps".
bool isInside(const QString& path, const QString& dir)
{
    if (path.isEmpty() || dir.isEmpty())
        return false;
    const QString root = QDir::cleanPath(QFileInfo(dir).absoluteFilePath()) + QLatin1Char('/');
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath()).startsWith(root);
}
} // namespace

KDDeploymentManager& KDAppOperations::manager() const
{
    return *KDDeploymentManager::instance();
}

const KDConfig& KDAppOperations::config() const
{
    const KDConfig* config = manager().config();
    if (!config)
        throw KException("The deployment manager has no configuration");
    return *config;
}

void KDAppOperations::audit(const KDeplTask& task, const QString& subject, int progress) const
{
    NCAAuditWriter* writer = manager().auditWriter();
    if (manager().cliMode || !writer)
        return;
    writer->write(NCAAuditProgress(task.audit_id, config().getNodeId(), subject, NCAAuditProgress::PROGRESS(progress)));
}

void KDAppOperations::notify(KDbConnectionPtr connection, int type) const
{
    KDNotifier(config(), manager().cliMode).notify(connection, type, 2);
}

void KDAppOperations::setStatus(KDeplAppStatus& row, KDbConnectionPtr connection, const QByteArray& status,
                                const QString& message) const
{
    manager().updateAppStatus(row, connection, status, message);
}

std::unique_ptr<KDPackageHandler> KDAppOperations::uploadPackage(KDeplAppStatus& row, KDbConnectionPtr connection) const
{
    setStatus(row, connection, KDeplAppStatus::UPLOADING, QString());
    try {
        return manager().openAppPackage(row, connection);
    } catch (const KException& e) {
        setStatus(row, connection, KDeplAppStatus::UPLOADING_ERROR, text(e));
        throw;
    }
}

void KDAppOperations::removeInstallDir(const KDeplAppStatus& row) const
{
    KDInstalledFiles(config()).removeAppInstallDir(row);
}

void KDAppOperations::removeVersion(KDbConnectionPtr connection, KDeplAppStatus& row) const
{
    removeInstallDir(row);
    row.remove(connection);
    deploymentInfo(config()).removeAppVersion(row.version.app.app_id, packageVersion(row));
}

// --- Upgrade and rollback ------------------------------------------------------------------

void KDAppOperations::upgrade(KDeplTask& task, KDbConnectionPtr connection)
{
    const QString baseUrl = task.task_descriptor.base_url;
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager: upgrading app" << baseUrl;
    audit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    try {
        task.task_descriptor.kovo_params.addParam(QStringLiteral("createVhost"), QStringLiteral("1"));
        task.task_descriptor.updateKovoParams(connection);
        KDeplAppStatus newRow;
        newRow.loadByBaseUrl(connection, config().getNodeId(), baseUrl);
        if (newRow.app_status_id < 1)
            throw KException(QStringLiteral("Cannot locate old application for base url %1").arg(baseUrl));
        if (task.task_executions_count > config().getRetryCount()) {
            setStatus(newRow, connection, KDeplAppStatus::UPLOADING_ERROR, QStringLiteral("Internal server error"));
            throw KException("Failed to execute update task. Too many retries.");
        }
        manager().verifyStableAppVersion(connection, newRow.version);
        KDeplAppStatus oldRow;
        oldRow.loadByNextStatus(connection, newRow.app_status_id);
        doVersionTransition(connection, oldRow, newRow, false);
        audit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
    } catch (const KException&) {
        audit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
        notify(connection, kUpgradeFailed);
        throw;
    }
    KLOG(KD_LOG, KDebug::KNOTICE) << "Application on" << baseUrl << "was successfully upgraded";
}

void KDAppOperations::rollback(KDeplTask& task, KDbConnectionPtr connection)
{
    const QString baseUrl = task.task_descriptor.base_url;
    const int nodeId = config().getNodeId();
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager: rollbacking app" << baseUrl;
    audit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    KDeplAppStatus inForce;
    KDeplAppStatus target;
    try {
        KDeplAppVersion version;
        version.loadLastUsedVersion(connection, baseUrl);
        if (version.app_version_id < 1)
            throw KException(QStringLiteral("Cannot locate a version to roll back to for base url %1").arg(baseUrl));
        KLOG(KD_LOG, KDebug::KDBG2) << "Will rollback to version" << version.descriptor.package_entry.version;
        // Both rows are checked before anything is written: a lookup by the
        // id -1 would find another application's current row.
        KDeplAppStatus probe;
        probe.loadByBaseUrl(connection, nodeId, baseUrl);
        if (probe.app_status_id < 1)
            throw KException(QStringLiteral("Cannot locate application for base url %1 on node %2")
                                 .arg(baseUrl, QString::number(nodeId)));
        KDeplAppStatus probeInForce;
        probeInForce.loadByNextStatus(connection, probe.app_status_id);
        if (probeInForce.app_status_id < 1)
            throw KException(QStringLiteral("Cannot locate the version in force for base url %1 on node %2")
                                 .arg(baseUrl, QString::number(nodeId)));
        kdCommitRetry(connection, [&] {
            KDeplAppStatus pending;
            pending.loadByBaseUrl(connection, nodeId, baseUrl);
            inForce = KDeplAppStatus();
            if (pending.app_status_id >= 1)
                inForce.loadByNextStatus(connection, pending.app_status_id);
            if (pending.app_status_id < 1 || inForce.app_status_id < 1)
                throw KException(QStringLiteral("Cannot locate application for base url %1 on node %2")
                                     .arg(baseUrl, QString::number(nodeId)));
            if (inForce.version.app_version_id != version.app_version_id) {
                inForce.status = KDeplAppStatus::WAITING_FOR_ROLLBACK;
                inForce.updateStatus(connection);
            }
            inForce.next_status = -1;
            inForce.updateNextStatus(connection);
            KDeplAppStatus previous;
            previous.loadByNextStatus(connection, inForce.app_status_id);
            KLOG(KD_LOG, KDebug::KDBG2) << "Previous version is" << packageVersion(previous);
            if (previous.app_status_id >= 1 && previous.version.app_version_id == version.app_version_id) {
                pending.remove(connection);
                target = previous;
            } else {
                pending.version = version;
                pending.install_path.clear();
                pending.next_status = -1;
                pending.update(connection);
                target = pending;
            }
        });
    } catch (const KException&) {
        notify(connection, kRollbackFailed);
        audit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
        throw;
    }
    doVersionTransition(connection, inForce, target, true);
    audit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
}

void KDAppOperations::doVersionTransition(KDbConnectionPtr connection, KDeplAppStatus& from, KDeplAppStatus& to,
                                          bool rollback)
{
    if (from.version.app_version_id == to.version.app_version_id) {
        KLOG(KD_LOG, KDebug::KDBG1)
            << "No transition will be made since server already has the target version as active";
        kdCommitRetry(connection, [&] {
            to.remove(connection);
            from.next_status = -1;
            from.updateNextStatus(connection);
        });
        return;
    }
    const QString words = QStringLiteral("%1 from version %2 to %3")
                              .arg(from.version.app.base_url, packageVersion(from), packageVersion(to));
    if (from.version.creation_time > to.version.creation_time) {
        KLOG(KD_LOG, KDebug::KDBG2) << "KDDeploymentManager::doStatusTransition rollback of" << words;
        doRollback(connection, from, to);
    } else {
        KLOG(KD_LOG, KDebug::KDBG2) << "KDDeploymentManager::doStatusTransition upgrade of" << words;
        doUpgrade(connection, from, to);
    }
    // Without an older row the base URL is the new row's.
    const QString baseUrl = from.app_status_id >= 1 ? from.version.app.base_url : to.version.app.base_url;
    for (KDeplAppStatus& row : KDeplAppStatus::getByBaseUrl(connection, config().getNodeId(), baseUrl)) {
        const int id = row.version.app_version_id;
        if (id == to.version.app_version_id || (!rollback && id == from.version.app_version_id))
            continue;
        removeVersion(connection, row);
    }
}

void KDAppOperations::doUpgrade(KDbConnectionPtr connection, KDeplAppStatus& oldRow, KDeplAppStatus& newRow)
{
    std::unique_ptr<KDPackageHandler> package = uploadPackage(newRow, connection);
    manager().doStageForDeploy(newRow, connection, *package);
    if (oldRow.app_status_id < 1) {
        KLOG(KD_LOG, KDebug::KDBG1) << "Could not find an older application. Will deploy as new.";
    } else {
        QStringList resources;
        try {
            std::unique_ptr<KDPackageHandler> oldPackage = manager().openAppPackage(oldRow, connection);
            if (!oldPackage->isOk()) {
                const QString message = QStringLiteral("Unable to check for persistent resources. %1")
                                            .arg(QStringLiteral("The package of version %1 is unusable").arg(packageVersion(oldRow)));
                setStatus(oldRow, connection, KDeplAppStatus::DEACTIVATING_ERROR, message);
                throw KException(message);
            }
            resources = oldPackage->getPersistentResources();
            // The resources move between the two install paths: both must be
            // version folders of the engine's, before anything is taken down.
            if (!resources.isEmpty()) {
                manager().checkInstallPath(oldRow);
                manager().checkInstallPath(newRow);
            }
            manager().deactivateAppForUpgrade(connection, oldRow, newRow);
        } catch (const KException& e) {
            setStatus(newRow, connection, KDeplAppStatus::ACTIVATING_ERROR, text(e));
            throw;
        }
        KLOG(KD_LOG, KDebug::KDBG1) << "Found" << resources.size() << "persistent resources";
        if (resources.isEmpty())
            KLOG(KD_LOG, KDebug::KDBG2) << "No persistent files";
        else
            manager().movePersistentResources(resources, oldRow.install_path, newRow.install_path);
    }
    KLOG(KD_LOG, KDebug::KDBG2) << "Upgrade: activating new application";
    manager().doActivateForDeploy(newRow, connection, *package);
}

void KDAppOperations::doRollback(KDbConnectionPtr connection, KDeplAppStatus& current, KDeplAppStatus& target)
{
    bool asNew = false;
    if (target.install_path.isEmpty()) {
        KLOG(KD_LOG, KDebug::KDBG1) << "rollback was called for" << current.version.app.base_url
                                    << "but a previous status wasn't found for this node";
        target.next_status = current.app_status_id;
        target.updateNextStatus(connection);
        asNew = true;
    }
    KLOG(KD_LOG, KDebug::KDBG2) << "Rollback: current app is at" << current.install_path;
    KLOG(KD_LOG, KDebug::KDBG2) << "Rollback: previous app is at" << target.install_path;
    std::unique_ptr<KDPackageHandler> package = manager().openAppPackage(current, connection);
    if (!package->isOk())
        KLOG(KD_LOG, KDebug::KWARNING) << "Unable to check for persistent resources" << packageVersion(current);
    QStringList resources = package->getPersistentResources();
    // The paths the rollback acts on are checked before anything is taken
    // down: the resources' source, and the version attached again.
    try {
        if (!resources.isEmpty())
            manager().checkInstallPath(current);
        if (!asNew)
            manager().checkInstallPath(target);
    } catch (const KException& e) {
        setStatus(current, connection, KDeplAppStatus::DEACTIVATING_ERROR, text(e));
        throw;
    }
    manager().executeDeploymentScript(current, connection, *package, QStringLiteral("pre_rollback.php"));
    KLOG(KD_LOG, KDebug::KDBG2) << "Rollback: deactivating current app";
    setStatus(current, connection, KDeplAppStatus::DEACTIVATING,
              QStringLiteral("Deactivating current application (version %1)").arg(packageVersion(current)));
    manager().doDeactivate(current, connection, false, false);
    KLOG(KD_LOG, KDebug::KDBG2) << "Rollback: deactivated current app";
    kdCommitRetry(connection, [&] {
        target.next_status = -1;
        target.updateNextStatus(connection);
        current.next_status = target.app_status_id;
        current.updateNextStatus(connection);
    });
    if (asNew) {
        KLOG(KD_LOG, KDebug::KDBG1) << "Previous version did not exist - will deploy as new";
        manager().doDeploy(target, connection);
    }
    KLOG(KD_LOG, KDebug::KDBG1) << "Found" << resources.size() << "persistent resources";
    if (resources.isEmpty()) {
        KLOG(KD_LOG, KDebug::KDBG2) << "No persistent files";
    } else {
        // Deployed as new just now: its path is the engine's, checked all the same.
        manager().checkInstallPath(target);
        manager().movePersistentResources(resources, current.install_path, target.install_path);
    }
    KLOG(KD_LOG, KDebug::KDBG1)
        << QStringLiteral("Rollback: activating previous application version (%1)").arg(packageVersion(target));
    if (!asNew) {
        std::unique_ptr<KDPackageHandler> targetPackage = manager().openAppPackage(target, connection);
        manager().doActivate(target, connection, *targetPackage, false, false);
    } else {
        KLOG(KD_LOG, KDebug::KDBG2) << "Will not activate target app again since it was deployed as new";
    }
    manager().executeDeploymentScript(current, connection, *package, QStringLiteral("post_rollback.php"));
    if (asNew && current.install_path == target.install_path)
        KLOG(KD_LOG, KDebug::KDBG2)
            << "Will not remove original app dir since it was deployed under same install path as new app";
    else
        removeInstallDir(current);
    kdCommitRetry(connection, [&] {
        KLOG(KD_LOG, KDebug::KDBG2) << "Deleting db entries for" << current.version.app.base_url << "version"
                                    << packageVersion(current);
        current.remove(connection);
    });
}

// --- Redeploy ------------------------------------------------------------------------------

void KDAppOperations::redeploy(KDeplTask& task, KDbConnectionPtr connection)
{
    redeployApplication(task, connection);
    KLOG(KD_LOG, KDebug::KNOTICE) << "Application on" << task.task_descriptor.base_url << "was successfully redeployed";
}

void KDAppOperations::redeployApplication(KDeplTask& task, KDbConnectionPtr connection)
{
    const QString baseUrl = task.task_descriptor.base_url;
    const int nodeId = config().getNodeId();
    const bool audited = task.audit_id != -1;
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager: redeploying app" << baseUrl;
    if (audited) {
        audit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_REQUESTED);
        audit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    }
    try {
        KDeplAppStatus current;
        current.loadByBaseUrl(connection, nodeId, baseUrl);
        if (current.app_status_id < 1) {
            KLOG(KD_LOG, KDebug::KWARNING) << "Cannot find task status for url" << baseUrl;
            return;
        }
        const KDeplAppVersion requested = current.version;
        KDeplAppStatus inForce;
        KDeplAppStatus moved;
        kdCommitRetry(connection, [&] {
            KLOG(KD_LOG, KDebug::KDBG2) << "Will redeploy version" << requested.descriptor.package_entry.version;
            inForce = KDeplAppStatus();
            moved = KDeplAppStatus();
            inForce.loadByNextStatus(connection, current.app_status_id);
            if (inForce.app_status_id < 1)
                return;
            inForce.next_status = -1;
            inForce.updateNextStatus(connection);
            if (inForce.version.app_version_id == requested.app_version_id) {
                current.remove(connection);
                return;
            }
            // The new row first, then the pending row alone: its cascade
            // would take the requested version with it.
            moved.node_id = nodeId;
            moved.version = requested;
            moved.next_status = -1;
            moved.save(connection);
            current.erase(connection);
        });
        if (inForce.app_status_id < 1) {
            KLOG(KD_LOG, KDebug::KDBG1) << "Node does not have this app installed - need to deploy new";
            manager().doDeploy(current, connection);
        } else if (moved.app_status_id < 1) {
            doRedeploy(inForce, connection);
        } else {
            KLOG(KD_LOG, KDebug::KDBG1) << "Need to move from version" << packageVersion(inForce) << "to"
                                        << requested.descriptor.package_entry.version;
            doVersionTransition(connection, inForce, moved, false);
        }
        if (audited)
            audit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
    } catch (const KException&) {
        if (audited)
            audit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
        notify(connection, kRedeployFailed);
        throw;
    }
}

void KDAppOperations::doRedeploy(KDeplAppStatus& row, KDbConnectionPtr connection)
{
    std::unique_ptr<KDPackageHandler> package = uploadPackage(row, connection);
    // Its install directory is removed below: only a version folder of the
    // engine's, and the refusal comes before the application is taken down.
    if (!row.install_path.isEmpty()) {
        try {
            manager().checkInstallPath(row);
        } catch (const KException& e) {
            setStatus(row, connection, KDeplAppStatus::UNSTAGING_ERROR, text(e));
            throw;
        }
    }
    setStatus(row, connection, KDeplAppStatus::DEACTIVATING, QString());
    manager().executeDeploymentScript(row, connection, *package, QStringLiteral("pre_deactivate.php"));
    manager().doDeactivate(row, connection, false, false);
    manager().executeDeploymentScript(row, connection, *package, QStringLiteral("post_deactivate.php"));
    setStatus(row, connection, KDeplAppStatus::UNSTAGING, QString());
    try {
        manager().executeDeploymentScript(row, connection, *package, QStringLiteral("pre_unstage.php"));
        removeInstallDir(row);
        manager().executeDeploymentScript(row, connection, *package, QStringLiteral("post_unstage.php"));
    } catch (const KException& e) {
        setStatus(row, connection, KDeplAppStatus::UNSTAGING_ERROR, text(e));
        throw;
    }
    manager().doDeploy(row, connection);
}

// --- Removal -------------------------------------------------------------------------------

void KDAppOperations::remove(KDeplTask& task, KDbConnectionPtr connection)
{
    const bool removed = removeApplication(task, connection);
    if (removed)
        KLOG(KD_LOG, KDebug::KNOTICE) << "Application on" << task.task_descriptor.base_url << "was successfully removed";
    kdUpdateAppListChanged(KD_LOG);
}

bool KDAppOperations::removeApplication(KDeplTask& task, KDbConnectionPtr connection)
{
    const QString baseUrl = task.task_descriptor.base_url;
    const int nodeId = config().getNodeId();
    KDeplAppStatus pending;
    pending.loadByBaseUrl(connection, nodeId, baseUrl);
    KLOG(KD_LOG, KDebug::KDBG3) << "Loaded temp status" << pending.app_status_id << "for app" << pending.version.app.app_id;
    if (pending.app_status_id < 1) {
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot find application" << task.task_descriptor.package_entry.name << "to remove";
        return false;
    }
    KDeplAppStatus inForce;
    for (int attempt = 1; attempt <= kInForceAttempts; ++attempt) {
        inForce.loadByNextStatus(connection, pending.app_status_id);
        if (inForce.app_status_id >= 1)
            break;
        KLOG(KD_LOG, KDebug::KDBG1) << "Cannot load app status for node" << nodeId << baseUrl;
        KDbMysqlWait::pauseBeforeRetry(1000);
    }
    if (inForce.app_status_id < 1) {
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot load app status for node" << nodeId << baseUrl
                                     << QStringLiteral(". Next status id: %1").arg(pending.app_status_id);
        return false;
    }
    kdCommitRetry(connection, [&] {
        inForce.next_status = -1;
        inForce.updateNextStatus(connection);
        pending.remove(connection);
    });
    deploymentInfo(config()).removeApp(inForce.version.app.app_id);

    const QString subject = inForce.version.app.base_url;
    audit(task, subject, NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    KDeplAppStatus row;
    try {
        row.loadByBaseUrl(connection, nodeId, baseUrl);
        if (row.app_status_id < 1)
            throw KException(QStringLiteral("Cannot locate application for base url %1 on node %2")
                                 .arg(baseUrl, QString::number(nodeId)));
        if (!isInside(row.install_path, config().getAppsDir())) {
            // Installed elsewhere (integrated in place): its files are not ours.
            try {
                row.remove(connection);
            } catch (const KException& e) {
                KLOG(KD_LOG, KDebug::KWARNING) << "Removing the rows of" << baseUrl << "failed:" << e.what();
            }
        } else {
            // Inside it, but perhaps not ours: nothing is run or taken down
            // for a path that is not a version folder reached without a link.
            manager().checkInstallPath(row);
            setStatus(row, connection, KDeplAppStatus::DEACTIVATING, QString());
            std::unique_ptr<KDPackageHandler> package = manager().openAppPackage(row, connection);
            manager().executeDeploymentScript(row, connection, *package, QStringLiteral("pre_deactivate.php"));
            manager().doDeactivate(row, connection, true, false);
            manager().executeDeploymentScript(row, connection, *package, QStringLiteral("post_deactivate.php"));
            setStatus(row, connection, KDeplAppStatus::UNSTAGING, QString());
            manager().executeDeploymentScript(row, connection, *package, QStringLiteral("pre_unstage.php"));
            manager().removeSymlinkForApp(row);
            removeInstallDir(row);
            manager().executeDeploymentScript(row, connection, *package, QStringLiteral("post_unstage.php"));
            const QList<KDeplAppStatus> rows = KDeplAppStatus::getByBaseUrl(connection, nodeId, row.version.app.base_url);
            kdCommitRetry(connection, [&] { KDeplAppStatus::removeByBaseUrl(connection, nodeId, baseUrl); });
            for (const KDeplAppStatus& version : rows) {
                KLOG(KD_LOG, KDebug::KDBG3) << "Removing install dir for version" << packageVersion(version) << "of the app";
                removeInstallDir(version);
            }
            manager().removeBrokenDRSymlinks();
        }
        manager().doRemoveRules(row);
        audit(task, subject, NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
        return true;
    } catch (const KException& e) {
        audit(task, subject, NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
        notify(connection, kRemoveFailed);
        KLOG(KD_LOG, KDebug::KERROR) << "Error removing" << baseUrl << "." << e.what();
        try {
            if (row.app_status_id >= 1)
                setStatus(row, connection, KDeplAppStatus::DEACTIVATING_ERROR, text(e));
        } catch (const KException& statusError) {
            KLOG(KD_LOG, KDebug::KERROR) << "Error removing" << baseUrl << "." << statusError.what();
        }
        return false;
    }
}
