#include "KDLibraryOperations.h"

#include "KConfinedPath.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KDDeploymentManager.h"
#include "KDDirMover.h"
#include "KDPackageHandler.h"
#include "KDCommitRetry.h"
#include "KDPackageSteps.h"
#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KDeplLib.h"
#include "KDeplLibStatus.h"
#include "KDeplTask.h"
#include "KException.h"
#include "NCAAuditProgress.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace
{
const int kLoadAttempts = 3;
const int kNotifyDeployFailed = 40;
const int kNotifyRemoveFailed = 41;
const int kNotifyDefaultLinkFailed = 39;

KDDeploymentManager& manager()
{
    return *KDDeploymentManager::instance();
}

int nodeId()
{
    return KDPackageSteps::config().getNodeId();
}

int kovoParam(const KDeplTask& task, const char* key)
{
    return task.task_descriptor.kovo_params.getValue(QLatin1String(key)).toInt(nullptr, 10);
}

/// The loading step of a removal or redeploy: the started audit row and the
/// rows in one transaction; a failure rolls back and is thrown.
void loadInTransaction(KDbConnectionPtr connection, int auditId, const std::function<void()>& load)
{
    KDPackageSteps::inTransaction(connection, [&] {
        KDPackageSteps::writeAudit(auditId, QString(), NCAAuditProgress::AUDIT_PROGRESS_STARTED);
        load();
    });
}
} // namespace

// --- Recording and deploying ---------------------------------------------------------------

bool KDLibraryOperations::deployLibrary(const QString& path, KDbConnectionPtr connection)
{
    try {
        const QByteArray bytes = KDPackageSteps::readFile(path);
        std::unique_ptr<KDPackageHandler> package = KDPackageSteps::handlerFor(bytes);
        const KDPackageHandler::PackageMetaData meta = package->extractPackageMetaData(path);
        // Both become directories: refused before anything is recorded.
        KDPackageSteps::checkNameAndVersion(meta.name, meta.version);

        KDeplLibStatus existing;
        existing.loadByNameAndVersion(connection, nodeId(), meta.name, meta.version);
        if (existing.lib_status_id > 0) {
            KLOG(KD_LOG, KDebug::KDBG1) << meta.name << meta.version << "is already deployed";
            return true;
        }
        KDeplLibVersion version;
        version.loadByNameAndVersion(connection, meta.name, meta.version);
        const bool newVersion = version.lib_version_id < 1;
        if (newVersion) {
            KLOG(KD_LOG, KDebug::KDBG1) << "Deploying new library" << meta.name << meta.version;
            const KDeplTaskDescriptor descriptor =
                KDPackageSteps::storePackage(meta, bytes, "KDDeploymentManager::deployLibrary: plugin logo size is", connection);
            KDeplLib library;
            library.loadByName(connection, meta.name);
            const bool newLibrary = library.lib_id < 1;
            if (newLibrary)
                library = KDeplLib();
            version = KDeplLibVersion();
            version.lib = library;
            version.descriptor = descriptor;
            version.creation_time = quint32(QDateTime::currentSecsSinceEpoch());
            // The first version of a library becomes its default.
            version.is_default = newLibrary;
        } else {
            KLOG(KD_LOG, KDebug::KDBG1) << "Deploying existing library" << meta.name << meta.version;
        }
        KDeplLibStatus status;
        status.node_id = nodeId();
        status.version = version;
        status.status = KDeplLibStatus::WAITING_FOR_DEPLOY;
        if (newVersion) {
            status.save(connection);
        } else {
            status.lib_version_id = version.lib_version_id;
            status.create(connection);
        }
        KDPackageSteps::queueDeploy(status.version.descriptor, connection);
        return true;
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot deploy library" << path << "."
                                     << KDPackageSteps::shortened(QString::fromLocal8Bit(e.what()));
        return false;
    }
}

void KDLibraryOperations::deployDefaultLibraries(KDbConnectionPtr connection)
{
    for (const QString& path : manager().getDefaultLibrariesKps())
        if (QFileInfo::exists(path))
            deployLibrary(path, connection);
}

void KDLibraryOperations::deploy(KDeplTask& task, KDbConnectionPtr connection)
{
    const KDeplPackageEntry& package = task.task_descriptor.package_entry;
    KLOG(KD_LOG, KDebug::KDBG3) << "KDDeploymentManager:: Received stage command for library: " + package.name;
    KDeplLibStatus status;
    for (int attempt = 1;; ++attempt) {
        try {
            status.loadByNameAndVersion(connection, nodeId(), package.name, package.version);
            break;
        } catch (const KException&) {
            // A stop that gave the database up neither tries it again nor
            // writes the failure there.
            if (KDbMysqlWait::givenUp())
                throw;
            if (attempt >= kLoadAttempts) {
                manager().updateLibStatus(status, connection, KDeplLibStatus::UPLOADING_ERROR,
                                          QStringLiteral("Internal server error"));
                throw;
            }
            KDbMysqlWait::pauseBeforeRetry(1000);
        }
    }
    // Nothing to deploy into: no row of this node was written for the version.
    if (status.lib_status_id < 1)
        throw KException(QStringLiteral("No library status on node %1 for %2 %3: nothing to deploy")
                             .arg(nodeId())
                             .arg(package.name, package.version));
    KDPackageSteps::writeAudit(task.audit_id, QString(), NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    try {
        doDeployLibrary(status, connection);
        KDPackageSteps::writeAudit(task.audit_id, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
        manager().insertLibraryInfo(status);
    } catch (const KException&) {
        KDPackageSteps::writeAudit(task.audit_id, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
        manager().insertLibraryInfo(status);
        KDPackageSteps::notify(connection, kNotifyDeployFailed);
        throw;
    }
}

void KDLibraryOperations::doDeployLibrary(KDeplLibStatus& status, KDbConnectionPtr connection)
{
    manager().updateLibStatus(status, connection, KDeplLibStatus::UPLOADING, QString());
    std::unique_ptr<KDPackageHandler> package;
    try {
        KDeplPackageEntry& entry = status.version.descriptor.package_entry;
        KDPackageSteps::checkNameAndVersion(entry.name, entry.version);
        package = KDPackageSteps::openStored(entry, connection);
    } catch (const KException& e) {
        manager().updateLibStatus(status, connection, KDeplLibStatus::UPLOADING_ERROR, QString::fromLocal8Bit(e.what()));
        throw;
    }
    manager().updateLibStatus(status, connection, KDeplLibStatus::STAGING, QString());
    try {
        doStageLibrary(status, connection, *package);
    } catch (const KException& e) {
        manager().updateLibStatus(status, connection, KDeplLibStatus::STAGING_ERROR, QString::fromLocal8Bit(e.what()));
        throw;
    }
    manager().updateLibStatus(status, connection, KDeplLibStatus::STAGED, QString());
    if (status.version.is_default)
        defaultLibVersionUpdated(connection, status.version.lib_version_id);
    KLOG(KD_LOG, KDebug::KNOTICE) << "Library" << status.version.descriptor.package_entry.name << "was successfully deployed";
}

void KDLibraryOperations::doStageLibrary(KDeplLibStatus& status, KDbConnectionPtr connection, KDPackageHandler& package)
{
    const KDeplTaskDescriptor& descriptor = status.version.descriptor;
    KLOG(KD_LOG, KDebug::KDBG1) << "Kovo Params:" << descriptor.kovo_params.toString();
    KLOG(KD_LOG, KDebug::KDBG1) << "User Params:" << descriptor.user_params.toString();
    manager().executeLibraryDeploymentScript(status, connection, package, QStringLiteral("pre_stage.php"));

    const QString name = descriptor.package_entry.name;
    const QString dirName = packageNameToDirName(name);
    const QString version = package.getApplicationVersion();
    if (version.isEmpty())
        throw KException(QStringLiteral("Unable to retrieve application version for %1").arg(dirName));
    KDPackageSteps::checkNameAndVersion(name, version);
    KLOG(KD_LOG, KDebug::KDBG1) << "Library version is" << version;

    QString libraryDir = QStringLiteral("%1/%2").arg(KDPackageSteps::librariesDir(), dirName);
    if (libraryDir.endsWith(QLatin1Char('/')))
        libraryDir.chop(1);
    const QString versionDir = libraryDir + QLatin1Char('/') + version;
    // Made below the libraries directory one folder at a time, never
    // through a link planted on the way.
    KConfinedPath::Folder made;
    QString problem = KConfinedPath::problem(KDPackageSteps::librariesDir(), versionDir);
    if (problem.isEmpty())
        KConfinedPath::open(KDPackageSteps::librariesDir(), {dirName}, true, &made, &problem);
    if (!problem.isEmpty())
        throw KException(QStringLiteral("Unable to create library directory %1. %2.").arg(libraryDir, problem));

    if (descriptor.getIgnoreFailures() && QFileInfo::exists(versionDir)) {
        KLOG(KD_LOG, KDebug::KDBG1) << "App version already exists at" << versionDir << "- will not unzip again";
    } else {
        if (!QFileInfo(package._extractDir).isDir())
            throw KException(QStringLiteral("Unable to find extracted application dir at %1").arg(package._extractDir));
        KLOG(KD_LOG, KDebug::KDBG2) << "Placing lib dir" << package._extractDir << "as" << versionDir;
        if (!KDDirMover::moveDir(package._extractDir, versionDir))
            throw KException(QStringLiteral("Unable to rename library dir %1 to %2. %3")
                                 .arg(package._extractDir, versionDir, KDPackageSteps::systemError()));
        KLOG(KD_LOG, KDebug::KDBG2) << "Placed lib dir" << package._extractDir << "at" << versionDir;
    }
    kdCommitRetry(connection, [&] {
        status.install_path = QDir::toNativeSeparators(versionDir);
        status.updateInstallPath(connection);
    });
    manager().executeLibraryDeploymentScript(status, connection, package, QStringLiteral("post_stage.php"));
}

bool KDLibraryOperations::redeployLibraryVersion(KDeplTask& task, KDbConnectionPtr connection)
{
    KDeplLibStatus status;
    loadInTransaction(connection, task.audit_id, [&] {
        status.loadByLibVersion(connection, nodeId(), kovoParam(task, "libraryVersionId"));
    });
    try {
        manager().updateLibStatus(status, connection, KDeplLibStatus::UNSTAGING, QString());
        removeVersionDir(status.install_path);
        doDeployLibrary(status, connection);
        KDPackageSteps::writeAudit(task.audit_id, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
        return true;
    } catch (const KException& e) {
        KDPackageSteps::writeAudit(task.audit_id, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
        KLOG(KD_LOG, KDebug::KERROR) << "Error removing" << task.task_descriptor.package_entry.name << "." << e.what();
        return false;
    }
}

// --- Removal ---------------------------------------------------------------------------------

bool KDLibraryOperations::removeVersionDir(const QString& path)
{
    if (path.isEmpty())
        return true;
    // The stored path is only ever one of ours: anything else is left alone.
    const QString problem = KDPackageSteps::libraryPathProblem(path);
    if (!problem.isEmpty()) {
        KLOG(KD_LOG, KDebug::KERROR) << "Refusing to remove" << path << ":" << problem;
        return false;
    }
    return kdRemoveDir(path);
}

void KDLibraryOperations::unstageFiles(KDeplLibStatus& status, KDbConnectionPtr connection)
{
    if (removeVersionDir(status.install_path))
        return;
    const QString message = QStringLiteral("Cannot remove library directory %1").arg(status.install_path);
    manager().updateLibStatus(status, connection, KDeplLibStatus::UNSTAGING_ERROR, message);
    throw KException(message);
}

void KDLibraryOperations::remove(KDeplTask& task, KDbConnectionPtr connection)
{
    const KDeplPackageEntry& package = task.task_descriptor.package_entry;
    const bool removed = task.task_descriptor.kovo_params.hasValue(QStringLiteral("libraryId"))
                             ? removeLibrary(task, connection, kovoParam(task, "libraryId"))
                             : removeLibraryVersion(task, connection, kovoParam(task, "libraryVersionId"));
    // A failure was logged, audited and kept in the row: no success line for it.
    if (removed)
        KLOG(KD_LOG, KDebug::KNOTICE) << "Library" << package.name << package.version << "was successfully removed";
    cleanupLibrary(package.name, connection);
}

bool KDLibraryOperations::removeLibrary(KDeplTask& task, KDbConnectionPtr connection, int libId)
{
    QList<KDeplLibStatus> statuses;
    loadInTransaction(connection, task.audit_id,
                      [&] { statuses = KDeplLibStatus::getAllByLibraryId(connection, nodeId(), libId); });
    QList<int> removed;
    try {
        for (KDeplLibStatus& status : statuses) {
            manager().updateLibStatus(status, connection, KDeplLibStatus::UNSTAGING, QString());
            std::unique_ptr<KDPackageHandler> package =
                KDPackageSteps::openStored(status.version.descriptor.package_entry, connection);
            manager().executeLibraryDeploymentScript(status, connection, *package, QStringLiteral("pre_unstage.php"));
            unstageFiles(status, connection);
            manager().executeLibraryDeploymentScript(status, connection, *package, QStringLiteral("post_unstage.php"));
            kdCommitRetry(connection, [&] { status.remove(connection); });
            removed << status.version.lib_version_id;
        }
        KDPackageSteps::writeAudit(task.audit_id, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
        KDPackageSteps::removeLibraryInfo(removed);
        return true;
    } catch (const KException& e) {
        KDPackageSteps::writeAudit(task.audit_id, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
        KLOG(KD_LOG, KDebug::KERROR) << "Error removing" << task.task_descriptor.package_entry.name << "." << e.what();
        return false;
    }
}

bool KDLibraryOperations::removeLibraryVersion(KDeplTask& task, KDbConnectionPtr connection, int libVersionId)
{
    KDeplLibStatus status;
    loadInTransaction(connection, task.audit_id,
                      [&] { status.loadByLibVersion(connection, nodeId(), libVersionId); });
    try {
        manager().updateLibStatus(status, connection, KDeplLibStatus::UNSTAGING, QString());
        std::unique_ptr<KDPackageHandler> package =
            KDPackageSteps::openStored(status.version.descriptor.package_entry, connection);
        manager().executeLibraryDeploymentScript(status, connection, *package, QStringLiteral("pre_unstage.php"));
        unstageFiles(status, connection);
        KDPackageSteps::inTransaction(connection, [&] { status.remove(connection); });
        manager().executeLibraryDeploymentScript(status, connection, *package, QStringLiteral("post_unstage.php"));
        KDPackageSteps::writeAudit(task.audit_id, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
        manager().updateDefaultVersionLink(connection, status);
        KDPackageSteps::removeLibraryInfo({libVersionId});
        return true;
    } catch (const KException& e) {
        KDPackageSteps::writeAudit(task.audit_id, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
        KDPackageSteps::notify(connection, kNotifyRemoveFailed);
        KLOG(KD_LOG, KDebug::KERROR) << "Error removing" << task.task_descriptor.package_entry.name << "." << e.what();
        return false;
    }
}

void KDLibraryOperations::cleanupLibrary(const QString& name, KDbConnectionPtr connection)
{
    KLOG(KD_LOG, KDebug::KDBG1) << "Cleaning up library" << name;
    try {
        KDeplLib library;
        library.loadByNameAndNodeId(connection, name, nodeId());
        if (library.lib_id > 0)
            return;
        if (!KDPackageSteps::isSafeName(name))
            throw KException(QStringLiteral("Refused library name \"%1\": not usable as a directory name").arg(name));
        const QString libraryDir = KDPackageSteps::librariesDir() + QLatin1Char('/') + packageNameToDirName(name);
        const QString problem = KConfinedPath::problem(KDPackageSteps::librariesDir(), libraryDir);
        if (!problem.isEmpty())
            throw KException(QStringLiteral("Refusing to remove %1: %2").arg(libraryDir, problem));
        const QFileInfoList versions = QDir(libraryDir).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        if (versions.size() < 2) {
            KLOG(KD_LOG, KDebug::KDBG1) << "Removing empty library directory" << libraryDir;
            kdRemoveDir(libraryDir);
        }
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "Cleaning up library" << name << e.what();
    }
}

// --- Default version -------------------------------------------------------------------------

bool KDLibraryOperations::defaultLibVersionUpdated(KDbConnectionPtr connection, int libVersionId)
{
    KLOG(KD_LOG, KDebug::KDBG2) << "Updating default library link for lib version id" << libVersionId;
    try {
        if (libVersionId <= 0) {
            KLOG(KD_LOG, KDebug::KDBG2) << "Last library version - will not update symlinks";
        } else {
            KDeplLibStatus status;
            status.loadByLibVersion(connection, nodeId(), libVersionId);
            if (status.lib_status_id < 1) {
                KLOG(KD_LOG, KDebug::KERROR) << "Updating default library link: Cannot locate library version with id"
                                             << libVersionId;
                KDPackageSteps::notify(connection, kNotifyDefaultLinkFailed);
                return false;
            }
            // The link replaces what stands beside the version, only for a
            // version folder of ours: the link's own check refuses any other
            // install path, with its reason logged, as a link not made.
            if (!manager().doCreateSymLinkForLibStatus(status))
                throw KException(QStringLiteral("Cannot point the default link at %1").arg(status.install_path));
        }
        manager().populateDeploymentInfo(connection);
        return true;
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "Updating default library link:" << e.what();
        KDPackageSteps::notify(connection, kNotifyDefaultLinkFailed);
        return false;
    }
}
