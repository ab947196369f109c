/*
 * Takes an application from a deployment task to a served, ACTIVE status row. deployApplication
 * loads the row and keeps the audit trail, while doDeploy opens the package, stages it into a
 * version folder and activates it on the virtual hosts. The phases share one KDeplAppStatus:
 * staging stores the install path in it, and the nginx steps get the document root from that path,
 * so staging has to come before activation. A phase that fails with a KException records its own
 * error state in the row and rethrows; deployApplication then closes the audit and sends the
 * notice.
 */
#include "KDDeploymentManager.h"

#include "KConfinedPath.h"
#include "KDAliasWriter.h"
#include "KDCommitRetry.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KDDeploymentManagerParts.h"
#include "KDDirMover.h"
#include "KDInstallPaths.h"
#include "KDbMysqlWait.h"
#include "KDeplAppStatus.h"
#include "KDeplTask.h"
#include "KDNotifier.h"
#include "KDPackageDescriptorHandlerXML.h"
#include "KDPackageHandler.h"
#include "KException.h"
#include "KGlobals.h"
#include "KStatusReporter.h"
#include "NCAAuditProgress.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <cstring>

#include <sys/stat.h>

// --- Application deploy ----------------------------------------------------------------------

namespace
{
// Brings a descriptor path to the one spelling that relativeDocRoot can compare as text:
// "data\public\" becomes "data/public". An empty value stays empty, which relativeDocRoot reads as
// "not given".
QString cleanDescriptorPath(const QString& path)
{
    QString clean = path;
    // Must come before cleanPath, which on Unix takes a backslash for an ordinary character and
    // would leave ".." parts between backslashes in place.
    clean.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return clean.isEmpty() ? clean : QDir::cleanPath(clean);
}

/// Whether the status row already reads ACTIVE for that package and version.
bool isActiveWith(const KDeplAppStatus& status, const KDeplPackageEntry& package)
{
    const KDeplPackageEntry& active = status.version.descriptor.package_entry;
    // The test for an empty name keeps a task without a package entry from matching a row that has
    // none either.
    return status.status == KDeplAppStatus::ACTIVE && !package.name.isEmpty() && active.name == package.name &&
           active.version == package.version;
}
} // namespace

void KDDeploymentManager::notify(KDbConnectionPtr connection, int type, int severity)
{
    // Without a bound configuration the notice is dropped silently, so callers may notify from a
    // failure path without a check of their own.
    if (!_config)
        return;
    KDNotifier(*_config, cliMode).notify(connection, type, severity);
}

// Gets the document root by cutting the application directory off the front of "docroot". With
// appdir "data", the docroot "data/public" gives "public" and "data" gives an empty string,
// meaning the version folder itself. A JSON descriptor is parsed only for its errors; both texts
// stay empty and so does the result.
QString KDDeploymentManager::relativeDocRoot(const QString& packageDescriptor)
{
    // Two values, read without a document of the whole descriptor.
    QMap<QString, QString> texts{{QStringLiteral("appdir"), QString()}, {QStringLiteral("docroot"), QString()}};
    // A JSON descriptor names neither; one that is no JSON fails as its reader does.
    if (KDPackageDescriptorHandler::isJsonText(packageDescriptor))
        KDPackageDescriptorHandler::createByContent(packageDescriptor);
    else
        KDPackageDescriptorHandlerXML::readTopLevelTexts(packageDescriptor, texts);
    const QString appDir = cleanDescriptorPath(texts.value(QStringLiteral("appdir")));
    QString docRoot = cleanDescriptorPath(texts.value(QStringLiteral("docroot")));
    // With only one of the two given there is nothing to cut: a docroot without an appdir is
    // returned whole, and a missing docroot gives an empty result.
    if (!appDir.isEmpty() && !docRoot.isEmpty()) {
        if (docRoot == appDir)
            return QString();
        // The slash is part of the comparison so that appdir "data" does not accept the docroot
        // "database/www".
        if (!docRoot.startsWith(appDir + QLatin1Char('/')))
            throw KException(QStringLiteral("docRoot %1 is not in %2").arg(docRoot, appDir));
        docRoot = docRoot.mid(appDir.size() + 1);
    }
    return docRoot;
}

QString KDDeploymentManager::installPathProblem(const KDeplAppStatus& status) const
{
    // An unbound manager answers with a reason, not with an empty string, because an empty string
    // means that the path is accepted.
    if (!_config)
        return QStringLiteral("the deployment manager has no configuration");
    return KDInstallPaths::appProblem(_config->getAppsDir(), status);
}

void KDDeploymentManager::checkInstallPath(const KDeplAppStatus& status) const
{
    const QString problem = installPathProblem(status);
    if (!problem.isEmpty())
        throw KException(QStringLiteral("Install path %1 of %2 is refused: %3")
                             .arg(status.install_path, status.version.app.base_url, problem));
}

// Checks in two stages: first the install path itself, then the joined directory against that
// path. The second check relies on the first, as it takes the install path for its root.
QString KDDeploymentManager::documentRootOf(const KDeplAppStatus& status) const
{
    checkInstallPath(status);
    const QString relative = relativeDocRoot(status.version.descriptor.package_entry.package_descriptor);
    // With an empty relative root the result ends in "/", as in ".../1.2_7/"; otherwise it does
    // not, as in ".../1.2_7/public". Callers that need the slash have to test for it.
    const QString directory = status.install_path + QLatin1Char('/') + relative;
    if (relative.isEmpty())
        return directory;
    // The descriptor's copy in the row is no more trusted than the path.
    const QString problem = KConfinedPath::problem(status.install_path, directory);
    if (!problem.isEmpty())
        throw KException(QStringLiteral("Document root %1 of %2 is refused: %3")
                             .arg(directory, status.version.app.base_url, problem));
    return directory;
}

// Runs one deploy task from loading the row to the final audit entry. Failing to load the row, or
// finding none, throws before the audit is opened, so those cases leave no audit entry from here.
// From the STARTED entry on, a KException ends in the catch block below, which writes the failed
// entry.
void KDDeploymentManager::deployApplication(KDeplTask& task, KDbConnectionPtr connection)
{
    const QString baseUrl = task.task_descriptor.base_url;
    KLOG(KD_LOG, KDebug::KDBG3) << "KDDeploymentManager:: Received stage command for base URL: " + baseUrl;
    KDeplAppStatus status;
    for (int attempt = 1;; ++attempt) {
        try {
            status.loadByBaseUrl(connection, _config->getNodeId(), baseUrl);
            break;
        } catch (const KException&) {
            // A stop that gave the database up neither tries it again nor
            // writes the failure there.
            if (KDbMysqlWait::givenUp())
                throw;
            // The first and second failures pause and try again; the third is recorded in the
            // status and thrown.
            if (attempt >= 3) {
                updateAppStatus(status, connection, KDeplAppStatus::UPLOADING_ERROR, QStringLiteral("Internal server error"));
                throw;
            }
            KDbMysqlWait::pauseBeforeRetry(1000);
        }
    }
    // Nothing to deploy into: the GUI wrote no row for this node.
    if (status.app_status_id < 0)
        throw KException(QStringLiteral("No application status on node %1 for %2: nothing to deploy")
                             .arg(_config->getNodeId())
                             .arg(baseUrl));
    // The audit text is the base URL stored in the row, while the log lines use the one from the
    // task.
    const QString subject = status.version.app.base_url;
    // The loop removes every task it ends, so one picked up before was cut
    // short: a daemon killed after it activated this very package, before
    // the task row went. The deploy is done and its row says so; running it
    // again would repeat its hooks, or fail it as picked up too often. Its
    // audit gets what the killed run had no time to write, once.
    if (task.task_executions_count > 1 && isActiveWith(status, task.task_descriptor.package_entry)) {
        KLOG(KD_LOG, KDebug::KNOTICE) << "Application on" << baseUrl << "is already active with"
                                      << status.version.descriptor.package_entry.name << "version"
                                      << status.version.descriptor.package_entry.version
                                      << "- the deploy task had ended before it was picked up again";
        // If the killed run had already written its STARTED entry, only ENDED_OK is added here; if
        // it had written both, nothing is.
        writeAuditOnce(task, subject, NCAAuditProgress::AUDIT_PROGRESS_STARTED);
        writeAuditOnce(task, subject, NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
        // The killed run may have stopped before announcing the changed list, so it is announced
        // on this path too.
        kdUpdateAppListChanged(KD_LOG);
        return;
    }
    writeAudit(task, subject, NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    try {
        // With a retry count of 3, the fourth pick-up is refused. The exception is thrown inside
        // the try block on purpose: the catch below then writes the failed audit entry and the
        // notice for this case as well.
        if (task.task_executions_count > _config->getRetryCount()) {
            updateAppStatus(status, connection, KDeplAppStatus::UPLOADING_ERROR, QStringLiteral("Internal server error"));
            throw KException("Failed to execute deploy task. Too many retries.");
        }
        verifyStableAppVersion(connection, status.version);
        doDeploy(status, connection);
        writeAudit(task, subject, NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
    } catch (const KException&) {
        // The web-server path is left empty because a failed deploy has none to report.
        insertApplicationInfo(status, QString());
        writeAudit(task, subject, NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
        notify(connection, 9, 2);
        throw;
    }
    kdUpdateAppListChanged(KD_LOG);
    KLOG(KD_LOG, KDebug::KNOTICE) << "Application on" << baseUrl << "was successfully deployed";
}

// Opens the package in a fixed order: the names from the row are checked, then the descriptor
// copy, then the data is loaded and unpacked, and last the version found in the package is
// checked. That last one is a separate value from the row's version, and doStage builds the folder
// name from it. The caller owns the handler and has to keep it until activation is over, since the
// hooks and the rules are read from it.
std::unique_ptr<KDPackageHandler> KDDeploymentManager::openAppPackage(KDeplAppStatus& status,
                                                                      KDbConnectionPtr connection)
{
    KDeplPackageEntry& entry = status.version.descriptor.package_entry;
    // Both become directory names: checked before any path is built.
    const auto refused = [](const QString& text) { return !text.isEmpty() && !KDInstallPaths::isPlainName(text); };
    if (refused(entry.name) || refused(entry.version))
        throw KException(QStringLiteral("Refused package name or version \"%1\" \"%2\": not usable as a directory name")
                             .arg(entry.name, entry.version));
    // The later steps read this copy of the descriptor: one the reader
    // refuses ends the package step with the reader's reason.
    if (!entry.package_descriptor.isEmpty() && !KDPackageDescriptorHandler::isJsonText(entry.package_descriptor)) {
        const QString unreadable = KDPackageDescriptorHandlerXML::refusalOf(entry.package_descriptor);
        if (!unreadable.isEmpty())
            throw KException(QStringLiteral("Unable to read the package descriptor of %1. %2").arg(entry.name, unreadable));
    }
    // Has to run before the handler is built, which takes the package data from this entry.
    entry.fillPackageData(connection);
    std::unique_ptr<KDPackageHandler> package(new KDPackageHandler(entry.getPackageData()._data, QString(),
                                                                   _config->getTempDir(), !_config->getCreateEnvFile()));
    package->initData();
    // An empty version is staging's own failure.
    if (refused(package->getApplicationVersion()))
        throw KException(QStringLiteral("Refused application version \"%1\": not usable as a directory name")
                             .arg(package->getApplicationVersion()));
    return package;
}

// Moves the row through UPLOADING, STAGING, ACTIVATING and ACTIVE. One package handler serves both
// later phases.
void KDDeploymentManager::doDeploy(KDeplAppStatus& status, KDbConnectionPtr connection)
{
    updateAppStatus(status, connection, KDeplAppStatus::UPLOADING, QString());
    std::unique_ptr<KDPackageHandler> package;
    // Only opening the package is guarded here. Staging and activation record their own errors,
    // and a wider try block would overwrite STAGING_ERROR or ACTIVATING_ERROR with
    // UPLOADING_ERROR.
    try {
        package = openAppPackage(status, connection);
    } catch (const KException& e) {
        updateAppStatus(status, connection, KDeplAppStatus::UPLOADING_ERROR, QString::fromLocal8Bit(e.what()));
        throw;
    }
    doStageForDeploy(status, connection, *package);
    doActivateForDeploy(status, connection, *package);
}

void KDDeploymentManager::doStageForDeploy(KDeplAppStatus& status, KDbConnectionPtr connection,
                                           KDPackageHandler& package)
{
    updateAppStatus(status, connection, KDeplAppStatus::STAGING, QString());
    try {
        doStage(status, connection, package);
    } catch (const KException& e) {
        updateAppStatus(status, connection, KDeplAppStatus::STAGING_ERROR, QString::fromLocal8Bit(e.what()));
        throw;
    }
}

// Builds the version folder's path from the base URL, makes the folders above it, moves the
// unpacked tree into place and then saves the path. The pre-stage hook runs before a folder is
// made, the post-stage hook once the row holds the new path. A hook failure that is not tolerated
// throws and ends the staging.
void KDDeploymentManager::doStage(KDeplAppStatus& status, KDbConnectionPtr connection, KDPackageHandler& package)
{
    const KDeplTaskDescriptor& descriptor = status.version.descriptor;
    KLOG(KD_LOG, KDebug::KDBG1) << "Kovo Params:" << descriptor.kovo_params.toString();
    KLOG(KD_LOG, KDebug::KDBG1) << "User Params:" << descriptor.user_params.toString();
    executeDeploymentScript(status, connection, package, QStringLiteral("pre_stage.php"));
    const QString relative = pathFromUrl(descriptor.base_url);
    const QString version = package.getApplicationVersion();
    if (version.isEmpty())
        throw KException(QStringLiteral("Unable to retrieve application version in %1").arg(descriptor.base_url));
    KLOG(KD_LOG, KDebug::KDBG1) << "Application version is" << version;
    QString appDir = QStringLiteral("%1/%2").arg(_config->getAppsDir(), relative);
    // A relative path that ends in "/" would otherwise put a double slash before the version
    // folder's name.
    if (appDir.endsWith(QLatin1Char('/')))
        appDir.chop(1);
    // Version 1.2 with version id 7 gives the folder "1.2_7". The id keeps two version rows with
    // the same version text in separate folders.
    const QString versionDir =
        QStringLiteral("%1/%2_%3").arg(appDir, version, QString::number(status.version.app_version_id));
    // The URL's path is outside input too, and a link planted on the way
    // would take the move elsewhere: the folders are made one at a time
    // below the applications directory, never through a link.
    QStringList names;
    // Carries the outcome through the next three steps: each runs only while it is empty, and the
    // first reason found is the one thrown.
    QString problem;
    KConfinedPath::Folder made;
    // The names stop at the application's folder. The version folder is checked but not created,
    // because the move below puts it there.
    if (KConfinedPath::namesBelow(_config->getAppsDir(), appDir, &names, &problem))
        problem = KConfinedPath::problem(_config->getAppsDir(), versionDir);
    if (problem.isEmpty())
        KConfinedPath::open(_config->getAppsDir(), names, true, &made, &problem);
    if (!problem.isEmpty())
        throw KException(QStringLiteral("Unable to create application directory %1. %2.").arg(appDir, problem));
    // An existing folder is reused only when failures are to be ignored; its content is then kept
    // as it stands and the newly unpacked tree is not placed.
    if (descriptor.kovo_params.getValue(QStringLiteral("ignoreFailures")) == QLatin1String("1") &&
        QFileInfo(versionDir).exists()) {
        KLOG(KD_LOG, KDebug::KDBG1) << "App version already exists at" << versionDir << "- will not unzip again";
    } else {
        const QString source = package._appPath;
        if (!QFileInfo(source).isDir())
            throw KException(QStringLiteral("Unable to find extracted application dir at %1").arg(source));
        KLOG(KD_LOG, KDebug::KDBG2) << "Placing app dir" << source << "as" << versionDir;
        if (!KDDirMover::moveDir(source, versionDir))
            throw KException(QStringLiteral("Unable to rename application dir %1 to %2. %3")
                                 .arg(source, versionDir, QString::fromLocal8Bit(std::strerror(errno))));
        KLOG(KD_LOG, KDebug::KDBG2) << "Placed app dir" << source << "at" << versionDir;
    }
    // Set only after the tree is in place, so that the row does not name a folder that staging
    // failed to fill.
    status.install_path = KGlobals::toNativePath(versionDir);
    // Only the save is repeated on a failed commit; the move must not be, as its source is gone by
    // then.
    kdCommitRetry(connection, [&] { status.updateInstallPath(connection); });
    executeDeploymentScript(status, connection, package, QStringLiteral("post_stage.php"));
}

// Updates the rules before the application is attached, so that doActivate knows whether the
// monitor rules changed. An exception from the rules, a hook, a vhost or the health check ends in
// ACTIVATING_ERROR.
void KDDeploymentManager::doActivateForDeploy(KDeplAppStatus& status, KDbConnectionPtr connection,
                                              KDPackageHandler& package)
{
    try {
        updateAppStatus(status, connection, KDeplAppStatus::ACTIVATING, QString());
        unsigned pageCacheRules = 0;
        unsigned monitorRules = 0;
        doUpdateRules(status, connection, package, pageCacheRules, monitorRules);
        if (monitorRules != 0)
            doNotifyNCAMonitorRulesUpdated(connection, status.version.app.app_id);
        if (_config->getWebServerType() == IIS) {
            try {
                // Called with removal off, so failures are thrown instead of only logged. They are
                // caught here because they must not stop the activation that follows.
                doDeactivate(status, connection, false, true);
            } catch (const KException& e) {
                KLOG(KD_LOG, KDebug::KDBG2) << "KDDeploymentManager::doActivateForDeploy (doDeactivate for IIS):" << e.what();
            }
        }
        // The last argument travels through doAttachAppToVhost to doRestartWebserver, where it
        // asks for the follow-up task after the restart.
        doActivate(status, connection, package, true, monitorRules != 0);
    } catch (const KException& e) {
        updateAppStatus(status, connection, KDeplAppStatus::ACTIVATING_ERROR, QString::fromLocal8Bit(e.what()));
        throw;
    }
}

// Attaches the application between its two activation hooks, checks its health and only then sets
// ACTIVE. With an empty vhost list nothing is attached, but the hooks and the health check still
// run.
void KDDeploymentManager::doActivate(KDeplAppStatus& status, KDbConnectionPtr connection, KDPackageHandler& package,
                                     bool runHookScripts, bool rulesChanged)
{
    const KDeplTaskDescriptor& descriptor = status.version.descriptor;
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager::activate called with baseUrl=" << descriptor.base_url
                                << "execRunOnceNodeID=" << descriptor.run_once_node_id;
    if (runHookScripts)
        executeDeploymentScript(status, connection, package, QStringLiteral("pre_activate.php"));
    QList<qlonglong> vhosts;
    // A "vhostId" of "12" attaches vhost 12 alone. A missing, zero or non-numeric value converts
    // to 0 and selects the vhosts bound to the application.
    const int vhostId = descriptor.kovo_params.getValue(QStringLiteral("vhostId")).toInt();
    if (vhostId >= 1)
        vhosts << vhostId;
    else
        vhosts = status.version.app.getVhostsIds(connection);
    // Each vhost may cause its own restart, since skipRestart is false. A failure ends the loop:
    // vhosts attached earlier stay ATTACHED and later ones are not touched.
    for (qlonglong id : vhosts)
        doAttachAppToVhost(status, int(id), connection, rulesChanged, false);
    if (runHookScripts)
        executeDeploymentScript(status, connection, package, QStringLiteral("post_activate.php"));
    try {
        // A false result only sends a notice and the application still becomes ACTIVE; an
        // exception sends one with a higher number and fails the activation.
        if (!KStatusReporter::healthCheckApp(connection, status, true, _config->getValidateSsl(), _config->getInstallDir()))
            notify(connection, 12, 1);
    } catch (const KException&) {
        notify(connection, 12, 2);
        throw;
    }
    // Has to stay the last step: deployApplication takes ACTIVE with the same package as proof
    // that an interrupted task had finished.
    updateAppStatus(status, connection, KDeplAppStatus::ACTIVE, QString());
}

// Moves the binding from ATTACHING to ATTACHED, or to ATTACH_ERROR with the reason, and rethrows
// so that the caller can fail the whole activation. ATTACHED is written only after a needed
// restart has gone through.
void KDDeploymentManager::doAttachAppToVhost(KDeplAppStatus& status, int vhostId, KDbConnectionPtr connection,
                                             bool alsoRestartServer, bool skipRestart)
{
    const int appId = status.version.app.app_id;
    KLOG(KD_LOG, KDebug::KDBG1) << "Attaching app" << status.version.app.base_url << "to vhost" << vhostId;
    try {
        status.version.app.updateVhostStatus(connection, appId, vhostId, _config->getNodeId(), "ATTACHING", QString());
        bool restart = false;
        QString aliasPath;
        doModifyWebserverConf(status, vhostId, connection, restart, aliasPath);
        if (restart && !skipRestart)
            doRestartWebserver(connection, status.version.descriptor.getIgnoreFailures(), alsoRestartServer);
        insertApplicationInfo(status, aliasPath);
        status.version.app.updateVhostStatus(connection, appId, vhostId, _config->getNodeId(), "ATTACHED", QString());
    } catch (const KException& e) {
        status.version.app.updateVhostStatus(connection, appId, vhostId, _config->getNodeId(), "ATTACH_ERROR",
                                             QString::fromLocal8Bit(e.what()));
        throw;
    }
}

// Hands over to the writer for the configured server. For nginx it also places a link in the
// document root of the application's vhosts when the URL has a path below "/".
void KDDeploymentManager::doModifyWebserverConf(KDeplAppStatus& status, int vhostId, KDbConnectionPtr connection,
                                                bool& restart, QString& served)
{
    const QString baseUrl = status.version.descriptor.base_url;
    if (_config->getWebServerType() == APACHE) {
        KLOG(KD_LOG, KDebug::KDBG1) << "modifying Apache configuration for deployment of base url" << baseUrl;
        doModifyApacheConf(status, vhostId, connection, restart, served);
        return;
    }
    // For the remaining server types `restart` and `served` keep the caller's values, so no
    // restart follows.
    if (_config->getWebServerType() != NGINX)
        return;
    KLOG(KD_LOG, KDebug::KDBG1) << "modifying NGINX configuration for deployment of base url" << baseUrl;
    doModifyNginxConf(status, vhostId, connection, restart, served);

    const QUrl url = parseUrl(status.version.app.base_url);
    KLOG(KD_LOG, KDebug::KDBG2) << "app url is" << urlText(url);
    // An application at the root needs no link inside the document root; `served` stays as
    // doModifyNginxConf set it.
    if (url.path().size() <= 1)
        return;
    KDbConnectionPtr nca =
        getNCADbConnection(connection, _config->getInstallDir(), QStringLiteral("getNCADbConnection"));
    const QString documentRoot = documentRootOf(status);
    // Goes through the vhosts bound to the application, not just `vhostId`. A repeated call for
    // the next vhost finds its own links there and replaces them.
    for (qlonglong id : status.version.app.getVhostsIds(connection)) {
        QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(nca, id, KD_LOG);
        if (!vhost)
            throw KException(QStringLiteral("KDDeploymentManager::doModifyWebserverConf: Invalid vhost id %1").arg(id));
        const QString vhostRoot = vhost->DOCUMENT_ROOT;
        KLOG(KD_LOG, KDebug::KDBG2) << "Creating symlink" << url.path() << "as application alias"
                                    << "vhost document root is" << vhostRoot;
        const QString relativeLink = url.path().mid(1);
        // With the vhost root "/srv/site" and the URL path "/shop/admin", the link is
        // "/srv/site/shop/admin": the folder "shop" is made if needed and "admin" becomes the
        // link.
        const QString link = vhostRoot + url.path();
        // The alias lies in the vhost's document root: the folders on its
        // way are made there one at a time, never through a link.
        QStringList names;
        QString problem;
        if (!KConfinedPath::namesBelow(vhostRoot, link, &names, &problem))
            throw KException(QStringLiteral("Cannot create application alias. %1: %2").arg(link, problem));
        // The last name is taken off because it is the link itself; left in the list, it would be
        // created as a folder.
        const QString name = names.takeLast();
        KLOG(KD_LOG, KDebug::KDBG2) << "Creating directory" << relativeLink << "in" << vhostRoot;
        KConfinedPath::Folder parent;
        if (KConfinedPath::open(vhostRoot, names, true, &parent, &problem) != KConfinedPath::Opened)
            throw KException(QStringLiteral("Cannot create directory %1 in %2. %3").arg(relativeLink, vhostRoot, problem));
        const QString target = _config->getUseSymlinksForConf() ? kdGetSymLinkForAppStatus(status) : documentRoot;
        // The vhost's own content is never removed to make room for the alias.
        struct stat existing;
        if (parent.look(name, &existing) && !S_ISLNK(existing.st_mode))
            throw KException(QStringLiteral("Cannot create application alias. %1 is not a link made by the deployment").arg(link));
        // With several vhosts the last link placed is the one reported.
        served = link;
        // Made in the very folder looked at, not by a second walk of a
        // document root another user may change meanwhile.
        KLOG(KD_LOG, KDebug::KDBG2) << "Creating symbolic link from" << link << "to" << target;
        if (!parent.placeLink(target, name, &problem))
            throw KException(QStringLiteral("Cannot create application alias. %1").arg(problem));
    }
}

// Writes the alias from the URL path to the directory that nginx serves. The directory is fixed
// first, as the link or as the version folder, because the alias file has to name the final one.
void KDDeploymentManager::doModifyNginxConf(KDeplAppStatus& status, int, KDbConnectionPtr, bool& restart,
                                            QString& served)
{
    QUrl url = parseUrl(status.version.descriptor.base_url);
    // A non-zero "defaultServer" replaces the URL's host, so that the alias is merged under the
    // default server whatever host the base URL names.
    if (status.version.descriptor.kovo_params.getValue(QStringLiteral("defaultServer")).toInt() != 0)
        url.setHost(KD_DEFAULT_SERVER_URL_HOST);
    QString directory = documentRootOf(status);
    if (!directory.endsWith(QLatin1Char('/')))
        directory += QLatin1Char('/');
    const QString alias = url.path(QUrl::FullyDecoded).isEmpty() ? QStringLiteral("/") : url.path(QUrl::FullyDecoded);
    // With links in use the alias keeps naming the same link from version to version, so a restart
    // is asked for only when the link is new. Without them the alias names the version folder
    // itself, and the server has to be restarted to pick it up.
    if (_config->getUseSymlinksForConf())
        directory = createSymlinkForApp(status, directory, restart);
    else
        restart = true;
    served = directory;
    QString error;
    if (!aliasWriter(true).merge(url, {qMakePair(alias, directory)}, error))
        throw KException(QStringLiteral("Failed to merge configuration. %1").arg(error));
}
