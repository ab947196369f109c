#include "KDPluginOperations.h"

#include "KConfinedPath.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KDDeploymentManager.h"
#include "KDDirMover.h"
#include "KDInstalledFiles.h"
#include "KDPackageHandler.h"
#include "KDCommitRetry.h"
#include "KDPackageSteps.h"
#include "KDbConnection.h"
#include "KDeplPluginStatus.h"
#include "KDeplTask.h"
#include "KException.h"
#include "NCAAuditProgress.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace
{
const int kNotifyFailed = 9;
const int kNotifyUpgradeFailed = 10;
const int kNotifyRemoveFailed = 13;

KDDeploymentManager& manager()
{
    return *KDDeploymentManager::instance();
}

int nodeId()
{
    return KDPackageSteps::config().getNodeId();
}

QString pluginName(const KDeplTask& task)
{
    return task.task_descriptor.package_entry.name;
}

/// The frame of upgrade, redeploy, enable and disable: the started row,
/// then the ended one; a failure ends the audit with 3, notifies and is
/// passed on with its message.
template <typename Work>
void inAuditFrame(const KDeplTask& task, int failureType, KDbConnectionPtr connection, Work work)
{
    const QString subject = pluginName(task);
    KDPackageSteps::writeAudit(task.audit_id, subject, NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    try {
        if (!work())
            return;
        KDPackageSteps::writeAudit(task.audit_id, subject, NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
    } catch (const KException& e) {
        KDPackageSteps::writeAudit(task.audit_id, subject, NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
        KDPackageSteps::notify(connection, failureType);
        throw KException(QString::fromLocal8Bit(e.what()));
    }
}

void logSuccess(const QString& name, int reason)
{
    static const char* const words[] = {"deployed", "redeployed", "enabled", "upgraded"};
    if (reason >= 0 && reason < 4)
        KLOG(KD_LOG, KDebug::KNOTICE) << "Plugin" << name << (QStringLiteral("was successfully ") + QLatin1String(words[reason]));
}
} // namespace

QString KDPluginOperations::installDir(const QString& name) const
{
    if (!KDPackageSteps::isSafeName(name))
        throw KException(QStringLiteral("Refused plugin name \"%1\": not usable as a directory name").arg(name));
    QString dir = QStringLiteral("%1/%2").arg(KDPackageSteps::pluginsDir(), packageNameToDirName(name));
    if (dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    return dir;
}

bool KDPluginOperations::removeDir(const QString& path) const
{
    if (path.isEmpty())
        return true;
    // The stored path is only ever one of ours: anything else is left alone.
    const QString problem = KDPackageSteps::pluginPathProblem(path);
    if (!problem.isEmpty()) {
        KLOG(KD_LOG, KDebug::KERROR) << "Refusing to remove" << path << ":" << problem;
        return false;
    }
    return kdRemoveDir(path);
}

void KDPluginOperations::unstage(KDeplPluginStatus& status, KDbConnectionPtr connection) const
{
    const QString problem = status.install_path.isEmpty() ? QString() : KDPackageSteps::pluginPathProblem(status.install_path);
    if (!problem.isEmpty())
        throw KException(QStringLiteral("Install path %1 is refused: %2").arg(status.install_path, problem));
    KDInstalledFiles(KDPackageSteps::config())
        .doUnStagePlugin(status, connection,
                         [](KDeplPluginStatus& row, KDbConnectionPtr c, const QByteArray& value, const QString& message) {
                             manager().updatePluginStatus(row, c, value, message);
                         });
}

// --- Recording and deploying ---------------------------------------------------------------

bool KDPluginOperations::deployPlugin(const QString& path, KDbConnectionPtr connection)
{
    try {
        const QByteArray bytes = KDPackageSteps::readFile(path);
        KLOG(KD_LOG, KDebug::KDBG1) << "Checking if deployment is needed for" << path << ". node" << nodeId();
        std::unique_ptr<KDPackageHandler> package = KDPackageSteps::handlerFor(bytes);
        package->initData();
        const QString name = package->getPackageName();
        // The name becomes a directory: refused before anything is recorded.
        installDir(name);

        KDeplPluginStatus current;
        current.loadByName(connection, nodeId(), name);
        if (current.plugin_status_id >= 1) {
            KLOG(KD_LOG, KDebug::KDBG1) << name << "is already deployed with status" << current.status;
            return true;
        }
        KDeplPluginVersion version;
        version.loadByName(connection, name);
        const bool newVersion = version.plugin_version_id < 1;
        if (newVersion) {
            KLOG(KD_LOG, KDebug::KDBG1) << "Deploying new plugin" << name;
            KDPackageHandler::PackageMetaData meta = package->_metaData;
            meta.name = name;
            meta.version = package->getApplicationVersion();
            const KDeplTaskDescriptor descriptor =
                KDPackageSteps::storePackage(meta, bytes, "KDDeploymentManager::deployPlugin: plugin logo size is", connection);
            KDeplPlugin plugin;
            plugin.loadByName(connection, name);
            if (plugin.plugin_id < 1)
                plugin = KDeplPlugin();
            version = KDeplPluginVersion();
            version.plugin = plugin;
            version.descriptor = descriptor;
            version.creation_time = version.last_used = QDateTime::currentDateTime();
        } else {
            KLOG(KD_LOG, KDebug::KDBG1) << "Deploying existing plugin" << name;
        }
        KDeplPluginStatus status;
        status.version = version;
        status.node_id = nodeId();
        status.status = KDeplPluginStatus::WAITING_FOR_DEPLOY;
        if (newVersion)
            status.save(connection);
        else
            status.create(connection);
        // The version's own descriptor row: no second copy of it for the task.
        KDPackageSteps::queueDeploy(status.version.descriptor, connection);
        return true;
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot deploy plugin" << path << "."
                                     << KDPackageSteps::shortened(QString::fromLocal8Bit(e.what()));
        return false;
    }
}

void KDPluginOperations::deployDefaultPlugins(KDbConnectionPtr connection)
{
    for (const QString& path : manager().getDefaultPluginsKpks())
        if (QFileInfo::exists(path))
            deployPlugin(path, connection);
}

void KDPluginOperations::deploy(KDeplTask& task, KDbConnectionPtr connection)
{
    const QString name = pluginName(task);
    KLOG(KD_LOG, KDebug::KDBG3) << "KDDeploymentManager:: Received deploy command for plugin: " + name;
    KDeplPluginStatus status;
    try {
        status.loadByName(connection, nodeId(), name);
    } catch (const KException&) {
        KDPackageSteps::notify(connection, kNotifyFailed);
        throw;
    }
    if (status.plugin_status_id < 1)
        return;
    inAuditFrame(task, kNotifyFailed, connection, [&] {
        doDeployPlugin(status, connection, REASON_DEPLOY);
        return true;
    });
}

void KDPluginOperations::place(KDeplPluginStatus& status, KDbConnectionPtr connection, const QString& target)
{
    manager().updatePluginStatus(status, connection, KDeplPluginStatus::UPLOADING, QString());
    std::unique_ptr<KDPackageHandler> package;
    try {
        installDir(status.version.descriptor.package_entry.name);
        package = KDPackageSteps::openStored(status.version.descriptor.package_entry, connection);
    } catch (const KException& e) {
        manager().updatePluginStatus(status, connection, KDeplPluginStatus::UPLOADING_ERROR, QString::fromLocal8Bit(e.what()));
        throw;
    }
    manager().updatePluginStatus(status, connection, KDeplPluginStatus::STAGING, QString());
    try {
        doStagePlugin(status, connection, *package, target);
    } catch (const KException& e) {
        manager().updatePluginStatus(status, connection, KDeplPluginStatus::STAGING_ERROR, QString::fromLocal8Bit(e.what()));
        throw;
    }
}

void KDPluginOperations::doDeployPlugin(KDeplPluginStatus& status, KDbConnectionPtr connection, int reason)
{
    place(status, connection, QString());
    manager().updatePluginStatus(status, connection, KDeplPluginStatus::STAGED, QString());
    logSuccess(status.version.descriptor.package_entry.name, reason);
}

void KDPluginOperations::doStagePlugin(KDeplPluginStatus& status, KDbConnectionPtr connection, KDPackageHandler& package,
                                       const QString& target)
{
    const KDeplTaskDescriptor& descriptor = status.version.descriptor;
    KLOG(KD_LOG, KDebug::KDBG1) << "Kovo Params:" << descriptor.kovo_params.toString();
    KLOG(KD_LOG, KDebug::KDBG1) << "User Params:" << descriptor.user_params.toString();
    KDPackageDescriptorHandler::Ptr reader =
        KDPackageDescriptorHandler::createByContent(descriptor.package_entry.package_descriptor);
    const QString install = installDir(descriptor.package_entry.name);
    KLOG(KD_LOG, KDebug::KDBG1) << "Plugin version is" << package.getApplicationVersion();
    const QString destination = target.isEmpty() ? install : target;

    const bool existed = QFileInfo::exists(destination);
    // Made in the plugins directory, never through a link planted there.
    KConfinedPath::Folder made;
    QString problem;
    KConfinedPath::open(KDPackageSteps::pluginsDir(), {QFileInfo(destination).fileName()}, true, &made, &problem);
    if (!problem.isEmpty())
        throw KException(QStringLiteral("Unable to create library directory %1. %2.").arg(destination, problem));
    if (descriptor.getIgnoreFailures() && existed) {
        KLOG(KD_LOG, KDebug::KDBG1) << "Plugin version already exists at" << destination << "- will not unzip again";
    } else {
        const QString source = package._appPath;
        // Only the kinds the descriptor declares are installed.
        if (!reader || !reader->isPluginOfType(KDPackageDescriptorHandler::Route))
            kdRemoveDir(source + QStringLiteral("/route"));
        if (!reader || !reader->isPluginOfType(KDPackageDescriptorHandler::Oxlen))
            kdRemoveDir(source + QStringLiteral("/oxlen"));
        if (!QFileInfo(source).isDir())
            throw KException(QStringLiteral("Unable to find extracted application dir at %1").arg(source));
        KLOG(KD_LOG, KDebug::KDBG2) << "Placing lib dir" << source << "as" << destination;
        if (!KDDirMover::moveDir(source, destination))
            throw KException(QStringLiteral("Unable to rename plugin dir %1 to %2. %3")
                                 .arg(source, destination, KDPackageSteps::systemError()));
        KLOG(KD_LOG, KDebug::KDBG2) << "Placed Plugin dir" << source << "at" << destination;
    }
    if (target.isEmpty())
        kdCommitRetry(connection, [&] {
            status.install_path = install;
            status.updateInstallPath(connection);
        });
}

// --- Operations on a known plugin --------------------------------------------------------------

void KDPluginOperations::upgradePlugin(KDeplTask& task, KDbConnectionPtr connection)
{
    const QString name = pluginName(task);
    inAuditFrame(task, kNotifyUpgradeFailed, connection, [&] {
        KDeplPluginStatus newRow;
        newRow.loadByName(connection, nodeId(), name);
        if (newRow.plugin_status_id < 1) {
            KLOG(KD_LOG, KDebug::KERROR) << "upgradePlugin: Cannot locate new version status for plugin" << name;
            return false;
        }
        KDeplPluginStatus previous;
        previous.loadByNextStatus(connection, newRow.plugin_status_id);
        if (previous.plugin_status_id < 1) {
            KLOG(KD_LOG, KDebug::KERROR) << "upgradePlugin: Cannot locate current version status for plugin" << name;
            return false;
        }
        // Staged beside the working version, which it replaces only once it
        // is complete: a failure here leaves the previous version as it was.
        const QString install = installDir(newRow.version.descriptor.package_entry.name);
        const QString staging = stagingDir(install);
        placeStaged(newRow, connection, staging);
        manager().updatePluginStatus(newRow, connection, newRow.status,
                                     QStringLiteral("Removing previous version (%1)")
                                         .arg(previous.version.descriptor.package_entry.version));
        unstage(previous, connection);
        kdCommitRetry(connection, [&] { previous.remove(connection); });
        swapIn(newRow, connection, staging, install);
        logSuccess(name, REASON_UPGRADE);
        return true;
    });
}

QString KDPluginOperations::stagingDir(const QString& install)
{
    return QFileInfo(install).absolutePath() + QStringLiteral("/.") + QFileInfo(install).fileName()
           + QStringLiteral(".upgrade");
}

void KDPluginOperations::placeStaged(KDeplPluginStatus& status, KDbConnectionPtr connection, const QString& staging)
{
    kdRemoveDir(staging);
    try {
        place(status, connection, staging);
    } catch (const KException&) {
        kdRemoveDir(staging);
        throw;
    }
}

void KDPluginOperations::swapIn(KDeplPluginStatus& status, KDbConnectionPtr connection, const QString& staging,
                                const QString& install)
{
    if (!KDDirMover::moveDir(staging, install)) {
        const QString message = QStringLiteral("Unable to rename plugin dir %1 to %2. %3")
                                    .arg(staging, install, KDPackageSteps::systemError());
        manager().updatePluginStatus(status, connection, KDeplPluginStatus::STAGING_ERROR, message);
        throw KException(message);
    }
    kdCommitRetry(connection, [&] {
        status.install_path = install;
        status.updateInstallPath(connection);
    });
    manager().updatePluginStatus(status, connection, KDeplPluginStatus::STAGED, QString());
}

// --- Version transition ------------------------------------------------------------------------

void KDPluginOperations::doUpgradePlugin(KDbConnectionPtr connection, KDeplPluginStatus& /*from*/,
                                         KDeplPluginStatus& to)
{
    const QString install = installDir(to.version.descriptor.package_entry.name);
    const QString staging = stagingDir(install);
    placeStaged(to, connection, staging);
    swapIn(to, connection, staging, install);
    logSuccess(to.version.descriptor.package_entry.name, REASON_DEPLOY);
}

void KDPluginOperations::doVersionTransition(KDbConnectionPtr connection, KDeplPluginStatus& from,
                                             KDeplPluginStatus& to, bool rollback)
{
    if (from.version.plugin_version_id == to.version.plugin_version_id) {
        KLOG(KD_LOG, KDebug::KDBG1) << "No transition will be made since server already has the target version as active";
        kdCommitRetry(connection, [&] {
            to.remove(connection);
            from.next_status = -1;
            from.updateNextStatus(connection);
        });
        return;
    }
    const QString& fromName = from.version.descriptor.package_entry.name;
    const QString name = fromName.isEmpty() ? to.version.descriptor.package_entry.name : fromName;
    const QString& fromVersion = from.version.descriptor.package_entry.version;
    const QString& toVersion = to.version.descriptor.package_entry.version;
    if (to.version.creation_time < from.version.creation_time) {
        KLOG(KD_LOG, KDebug::KDBG2) << "KDDeploymentManager::doStatusTransition rollback of" << name << "from version"
                                    << fromVersion << "to" << toVersion;
    } else {
        KLOG(KD_LOG, KDebug::KDBG2) << "KDDeploymentManager::doStatusTransition upgrade of" << name << "from version"
                                    << fromVersion << "to" << toVersion;
        doUpgradePlugin(connection, from, to);
    }

    // Every version shares the plugin's one directory: a row that goes
    // takes it along only when no row kept names it.
    QStringList keptDirs{to.install_path};
    if (!rollback)
        keptDirs << from.install_path;
    for (const KDeplPluginStatus& row : KDeplPluginStatus::getByName(connection, nodeId(), name)) {
        const qint64 version = row.version.plugin_version_id;
        if (version == to.version.plugin_version_id || (!rollback && version == from.version.plugin_version_id))
            continue;
        if (!row.install_path.isEmpty() && !keptDirs.contains(row.install_path) && !removeDir(row.install_path))
            KLOG(KD_LOG, KDebug::KERROR) << "Cannot remove" << row.install_path;
        KDeplPluginStatus doomed = row;
        doomed.remove(connection);
    }
}

void KDPluginOperations::redeployPlugin(KDeplTask& task, KDbConnectionPtr connection)
{
    KDeplPluginStatus status;
    status.loadByName(connection, nodeId(), pluginName(task));
    if (status.plugin_status_id < 1)
        return;
    inAuditFrame(task, kNotifyFailed, connection, [&] {
        // The stored package must unpack before the files in use go.
        KDPackageSteps::openStored(status.version.descriptor.package_entry, connection);
        unstage(status, connection);
        doDeployPlugin(status, connection, REASON_REDEPLOY);
        return true;
    });
}

void KDPluginOperations::enablePlugin(KDeplTask& task, KDbConnectionPtr connection)
{
    KDeplPluginStatus status;
    status.loadByName(connection, nodeId(), pluginName(task));
    if (status.plugin_status_id < 1)
        return;
    inAuditFrame(task, kNotifyFailed, connection, [&] {
        doDeployPlugin(status, connection, REASON_ENABLE);
        return true;
    });
}

void KDPluginOperations::disablePlugin(KDeplTask& task, KDbConnectionPtr connection)
{
    KDeplPluginStatus status;
    status.loadByName(connection, nodeId(), pluginName(task));
    if (status.plugin_status_id < 1)
        return;
    try {
        // A package that cannot come back is not disabled: ENABLE needs it.
        KDPackageSteps::openStored(status.version.descriptor.package_entry, connection);
    } catch (const KException&) {
        // No started row was written: no ended one either.
        KDPackageSteps::notify(connection, kNotifyFailed);
        throw;
    }
    inAuditFrame(task, kNotifyFailed, connection, [&] {
        unstage(status, connection);
        manager().updatePluginStatus(status, connection, KDeplPluginStatus::DISABLED, QString());
        return true;
    });
}

bool KDPluginOperations::removePlugin(KDeplTask& task, KDbConnectionPtr connection)
{
    const QString name = pluginName(task);
    KDeplPluginStatus status;
    try {
        status.loadByName(connection, nodeId(), name);
    } catch (const KException& e) {
        throw KException(QString::fromLocal8Bit(e.what()));
    }
    if (status.plugin_status_id < 1) {
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot find plugin status of" << name << "for node" << nodeId();
        return false;
    }
    KDPackageSteps::writeAudit(task.audit_id, name, NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    try {
        manager().updatePluginStatus(status, connection, KDeplPluginStatus::UNSTAGING, QString());
        if (!removeDir(status.install_path))
            manager().updatePluginStatus(status, connection, KDeplPluginStatus::UNSTAGING_ERROR,
                                         QStringLiteral("Cannot remove plugin directory %1").arg(status.install_path));
        const std::list<KDeplPluginStatus> rows = KDeplPluginStatus::getByName(connection, nodeId(), name);
        kdCommitRetry(connection, [&] { KDeplPluginStatus::removeByName(connection, nodeId(), name); });
        for (const KDeplPluginStatus& row : rows) {
            KLOG(KD_LOG, KDebug::KDBG3) << "Removing install dir for version" << row.version.descriptor.package_entry.version
                                        << "of the pluging";
            if (!removeDir(row.install_path))
                KLOG(KD_LOG, KDebug::KERROR) << "Error removing version" << row.version.descriptor.package_entry.version
                                             << "." << QStringLiteral("Cannot remove %1").arg(row.install_path);
        }
        KDPackageSteps::writeAudit(task.audit_id, name, NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
        return true;
    } catch (const KException& e) {
        KDPackageSteps::writeAudit(task.audit_id, name, NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
        KDPackageSteps::notify(connection, kNotifyRemoveFailed);
        KLOG(KD_LOG, KDebug::KERROR) << "Error removing" << name << "." << e.what();
        manager().updatePluginStatus(status, connection, KDeplPluginStatus::UNSTAGING_ERROR, QString::fromLocal8Bit(e.what()));
        return false;
    }
}

void KDPluginOperations::remove(KDeplTask& task, KDbConnectionPtr connection)
{
    const QString name = pluginName(task);
    if (removePlugin(task, connection))
        KLOG(KD_LOG, KDebug::KNOTICE) << "Plugin" << name << "was successfully removed";
    if (KDPackageSteps::isSafeName(name))
        KDInstalledFiles(KDPackageSteps::config()).cleanupPlugin(name);
}
