#include "KDDeploymentManager.h"

#include "KConfinedPath.h"
#include "KDAliasWriter.h"
#include "KDbConnection.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KDDeploymentManagerParts.h"
#include "KDeplAppStatus.h"
#include "KDeplTask.h"
#include "KDVHostAliasWriter.h"
#include "KException.h"
#include "KGlobals.h"
#include "NCAAuditProgress.h"
#include "NCAAuditWriter.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <sys/stat.h>

// --- Web-server configuration of an application --------------------------------------------

void KDDeploymentManager::setAliasWriters(std::unique_ptr<KDAliasWriter> apache, std::unique_ptr<KDAliasWriter> nginx)
{
    _apacheAliases = std::move(apache);
    _nginxAliases = std::move(nginx);
}

KDAliasWriter& KDDeploymentManager::aliasWriter(bool nginx)
{
    if (const std::unique_ptr<KDAliasWriter>& set = nginx ? _nginxAliases : _apacheAliases)
        return *set;
    std::unique_ptr<KDAliasWriter>& writer = _vhostAliases[nginx ? 1 : 0];
    if (!writer)
        writer.reset(new KDVHostAliasWriter(nginx, _config));
    return *writer;
}

void KDDeploymentManager::doModifyApacheConf(KDeplAppStatus& status, int vhostId, KDbConnectionPtr connection,
                                             bool& restart, QString& served)
{
    KDbConnectionPtr nca =
        getNCADbConnection(connection, _config->getInstallDir(), QStringLiteral("getNCADbConnection"));
    QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(nca, vhostId, KD_LOG);
    if (!vhost || vhost->ID < 1) {
        if (nca && !nca->isSQlite()) {
            const QUrl base = parseUrl(status.version.app.base_url);
            KLOG(KD_LOG, KDebug::KNOTICE) << "Attempting to locate vhost" << kdUrlHost(base) << base.port(80);
            vhost = NCAVhost::loadByNameAndPort(nca, kdUrlHost(base), base.port(80), KD_LOG);
        }
        if (!vhost || vhost->ID < 1)
            throw KException(QStringLiteral("KDDeploymentManager::doModifyApacheConf: Invalid vhost id %1").arg(vhostId));
    }
    const bool fpm = _config->getWebServerType() == APACHE && _config->getPhpSapi() == QLatin1String("fpm");
    if (fpm)
        QDir().mkpath(_config->getAppsDir() + QStringLiteral("/dr/"));
    const QUrl url = adjustUrlToVhost(status.version.app.base_url, vhost);

    const QString documentRoot = documentRootOf(status);
    QString directory = documentRoot;

    const QString path = url.path().isEmpty() ? QStringLiteral("/") : url.path();
    const bool managed = vhost->OWNER == NCAVhost::OWNER_MANAGED;
    if (managed)
        KLOG(KD_LOG, KDebug::KDBG1) << "Vhost" << vhost->toString(false) << "is a managed vhost";
    if (_config->getUseSymlinksForConf()) {
        KLOG(KD_LOG, KDebug::KDBG2) << QStringLiteral(
                                           "Will try to create a symlink to the app. Currently web server requires restart- %1")
                                           .arg(restart ? QStringLiteral("yes") : QStringLiteral("no"));
        directory = createSymlinkForApp(status, directory, restart);
        KLOG(KD_LOG, KDebug::KDBG2) << QStringLiteral("created new symlink - %1")
                                           .arg(restart ? QStringLiteral("yes") : QStringLiteral("no"));
    } else {
        KLOG(KD_LOG, KDebug::KDBG2) << "Not using symlinks..";
        restart = true;
    }
    served = directory;

    QString drLink;
    if (!vhost->IS_DEFAULT && !managed && path == QLatin1String("/")) {
        if (!fpm) {
            doModifyVhostDocroot(connection, vhost, directory, directory);
        } else {
            drLink = getDRSymlink(vhost, status, url, directory);
            if (!doCreateSymLink(directory, drLink))
                KLOG(KD_LOG, KDebug::KWARNING) << "Failed to create symink! from:" << drLink << "->" << directory;
            doModifyVhostDocroot(connection, vhost, drLink, directory);
        }
    } else {
        QString target = directory;
        QString active;
        if (fpm) {
            active = KGlobals::toNativePath(_config->getUseSymlinksForConf() ? kdGetSymLinkForAppStatus(status)
                                                                             : directory);
            drLink = getDRSymlink(vhost, status, url, directory);
            target = drLink;
        }
        QString error;
        if (!aliasWriter(false).merge(url, {qMakePair(path, target)}, error))
            throw KException(QStringLiteral("Failed to merge configuration. %1").arg(error));
        if (fpm) {
            const QString sub = path.mid(1);
            if (!sub.isEmpty()) {
                QString base = served;
                if (base.endsWith(QLatin1Char('/')))
                    base.chop(1);
                linkInsideDocumentRoot(documentRoot, sub, base);
            }
            KLOG(KD_LOG, KDebug::KDBG1) << "Apache FPM detected. Creating symlink for docroot:";
            KLOG(KD_LOG, KDebug::KDBG1) << drLink << "->" << active;
            if (!doCreateSymLink(active, drLink))
                KLOG(KD_LOG, KDebug::KWARNING) << "Failed to create symbolic link from:" << active << "->" << drLink;
        }
    }
    if (fpm)
        served = drLink;
}

void KDDeploymentManager::linkInsideDocumentRoot(const QString& documentRoot, const QString& sub, const QString& target)
{
    const QString inside = KGlobals::toNativePath(documentRoot + QLatin1Char('/') + sub);
    KConfinedPath::Folder parent;
    QString name;
    QString problem;
    // Made in the version's own document root, one folder at a time and
    // never through a link (the "active" one included).
    if (KConfinedPath::openParent(documentRoot, inside, true, &parent, &name, &problem) != KConfinedPath::Opened) {
        KLOG(KD_LOG, KDebug::KWARNING) << "Not linking" << inside << ":" << problem;
        return;
    }
    struct stat existing;
    // The application's own file or directory of that name is never removed for the link.
    if (parent.look(name, &existing) && !S_ISLNK(existing.st_mode)) {
        KLOG(KD_LOG, KDebug::KWARNING) << "Not linking" << inside
                                       << ": the application's document root has its own entry there";
        return;
    }
    KLOG(KD_LOG, KDebug::KDBG2) << "Creating symbolic link from" << inside << "to" << target;
    if (!parent.placeLink(target, name, &problem))
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot create directory link." << problem;
}

void KDDeploymentManager::doRemoveWebserverConf(KDeplTaskDescriptor& descriptor, qint64 vhostId,
                                                KDbConnectionPtr connection, bool removal, bool)
{
    KDbConnectionPtr nca =
        getNCADbConnection(connection, _config->getInstallDir(), QStringLiteral("getNCADbConnection"));
    QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(nca, vhostId, KD_LOG);
    const QString refusal = kddm::refusedVhostName(vhost.data());
    if (!refusal.isEmpty()) {
        // Its attach was refused, so nothing was written for it; and never
        // the default server's file of the same path is removed instead.
        KLOG(KD_LOG, KDebug::KWARNING) << refusal << "- nothing to remove";
        return;
    }
    QUrl url = adjustUrlToVhost(descriptor.base_url, vhost);
    if (_config->getWebServerType() != APACHE)
        return;
    if (descriptor.user_params.getValue(QStringLiteral("defaultServer")).toInt() != 0)
        url = parseUrl(QStringLiteral("%1://%2%3").arg(url.scheme(), KD_DEFAULT_SERVER,
                                                       url.port() > 0 ? QStringLiteral(":%1").arg(url.port()) : QString()) +
                       url.path());
    aliasWriter(false).remove(url, url.path());
    if (!descriptor.base_url.contains(KD_DEFAULT_SERVER) && (url.path().isEmpty() || url.path() == QLatin1String("/"))) {
        if (removal)
            doRestoreVhostDocroot(connection, int(vhostId), false);
        else
            KLOG(KD_LOG, KDebug::KDBG1) << "Will not restore vhost docroot since this is not a remove application context";
    }
}

void KDDeploymentManager::doDetachAppFromVhost(KDeplAppStatus& status, int vhostId, KDbConnectionPtr connection,
                                               bool removal, bool unused)
{
    doRemoveWebserverConf(status.version.descriptor, vhostId, connection, removal, unused);
    if (_config->getWebServerType() != NGINX)
        return;
    const QString base = status.version.app.base_url;
    const QUrl url = parseUrl(base);
    if (url.path().size() < 2) {
        KLOG(KD_LOG, KDebug::KDBG2) << "Removing config file for" << base;
        aliasWriter(true).remove(url, url.path());
        return;
    }
    const QString root = isDefaultServer(url)
                             ? _config->getNginxDocroot()
                             : _config->getAppsDir() + QLatin1Char('/') + configSubDir(url) + QStringLiteral("/_docroot_");
    const QString link = root + url.path();
    KLOG(KD_LOG, KDebug::KDBG1) << "Removing nginx symlink" << link;
    // Only the alias link the attach made goes: never the site's own
    // content of that name, nor anything reached through a link, and by a
    // descriptor of the folder that was looked at.
    QString problem;
    if (!KConfinedPath::removeLink(root, link, &problem))
        KLOG(KD_LOG, KDebug::KWARNING) << "Not removing" << link << ":" << problem;
}

void KDDeploymentManager::doDeactivate(KDeplAppStatus& status, KDbConnectionPtr connection, bool removal, bool unused)
{
    try {
        const QList<qlonglong> ids = status.version.app.getVhostsIds(connection);
        for (qlonglong id : ids) {
            doDetachAppFromVhost(status, int(id), connection, removal, unused);
            if (removal)
                status.version.app.removeVhostStatus(connection, status.version.app.app_id, int(id),
                                                     _config->getNodeId());
        }
        if (removal && _config->getWebServerType() != IIS)
            doRestartWebserver(connection, status.version.descriptor.getIgnoreFailures(), true);
    } catch (const KException& e) {
        if (!removal)
            throw;
        KLOG(KD_LOG, KDebug::KWARNING) << "KDDeploymentManager::doDeactivate:" << e.what();
    }
}

void KDDeploymentManager::deactivateAppForUpgrade(KDbConnectionPtr connection, KDeplAppStatus& oldStatus,
                                                  KDeplAppStatus& newStatus)
{
    oldStatus.next_status = newStatus.app_status_id;
    oldStatus.updateNextStatus(connection);
    KLOG(KD_LOG, KDebug::KDBG2) << "Upgrade: current app is at" << oldStatus.install_path;
    KLOG(KD_LOG, KDebug::KDBG2) << "Upgrade: deactivating current app";
    updateAppStatus(newStatus, connection, KDeplAppStatus::DEACTIVATING,
                    QStringLiteral("Deactivating current application (version %1)")
                        .arg(oldStatus.version.descriptor.package_entry.version));
    doDeactivate(oldStatus, connection, false, false);
    KLOG(KD_LOG, KDebug::KDBG2) << "Upgrade: deactivated current app";
}

namespace
{
/// The task's "vhostsIds": ids separated by ",", empty parts skipped; `shown` gets them as written.
QList<int> vhostIdsOf(const KDeplTask& task, QStringList& shown)
{
    QList<int> ids;
    const QString list = task.task_descriptor.kovo_params.getValue(QStringLiteral("vhostsIds"));
    for (const QString& part : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        ids << part.trimmed().toInt();
        shown << part.trimmed();
    }
    return ids;
}
} // namespace

void KDDeploymentManager::writeAudit(const KDeplTask& task, const QString& text, int progress)
{
    if (cliMode || !_auditWriter)
        return;
    _auditWriter->write(NCAAuditProgress(task.audit_id, _config->getNodeId(), text,
                                         NCAAuditProgress::PROGRESS(progress)));
}

void KDDeploymentManager::writeAuditOnce(const KDeplTask& task, const QString& text, int progress)
{
    if (cliMode || !_auditWriter || _auditWriter->hasProgress(task.audit_id, progress))
        return;
    writeAudit(task, text, progress);
}

void KDDeploymentManager::applicationAttachVhost(KDeplTask& task, KDbConnectionPtr connection)
{
    changeVhostBindings(task, connection, true);
}

void KDDeploymentManager::applicationDetachVhost(KDeplTask& task, KDbConnectionPtr connection)
{
    changeVhostBindings(task, connection, false);
}

void KDDeploymentManager::changeVhostBindings(KDeplTask& task, KDbConnectionPtr connection, bool attach)
{
    const int appId = task.task_descriptor.kovo_params.getValue(QStringLiteral("appId")).toInt();
    const int nodeId = _config->getNodeId();
    QStringList shown;
    const QList<int> ids = vhostIdsOf(task, shown);
    KLOG(KD_LOG, KDebug::KDBG1) << (attach ? "Attaching app" : "Detaching app") << appId
                                << (attach ? "to vhosts" : "from vhosts")
                                << QStringLiteral("(%1)").arg(shown.join(QStringLiteral(", ")));
    KDeplAppStatus status;
    status.loadByAppId(connection, nodeId, appId);
    if (status.app_status_id < 0) {
        KLOG(KD_LOG, KDebug::KERROR) << (attach ? "applicationAttachVhost::" : "applicationDetachVhost::")
                                     << "Could not find an application with id" << appId << "for node" << nodeId;
        return;
    }
    const QString baseUrl = status.version.app.base_url;
    writeAudit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    try {
        for (int id : ids) {
            KLOG(KD_LOG, KDebug::KDBG1) << (attach ? "Attaching app" : "Detaching app") << appId
                                        << (attach ? "to vhost" : "from vhost") << id;
            status.version.app.updateVhostStatus(connection, appId, id, nodeId, attach ? "ATTACHING" : "DETACHING",
                                                 QString());
            if (attach)
                doAttachAppToVhost(status, id, connection, false, true);
            else
                doDetachAppFromVhost(status, id, connection, true, false);
        }
        // One restart for all the hosts.
        doRestartWebserver(connection, status.version.descriptor.getIgnoreFailures(), false);
        for (int id : ids) {
            if (attach)
                status.version.app.updateVhostStatus(connection, appId, id, nodeId, "ATTACHED", QString());
            else
                status.version.app.removeVhostStatus(connection, appId, id, nodeId);
        }
        writeAudit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
    } catch (const KException& e) {
        for (int id : ids)
            status.version.app.updateVhostStatus(connection, appId, id, nodeId, attach ? "ATTACH_ERROR" : "DETACH_ERROR",
                                                 QString::fromLocal8Bit(e.what()));
        writeAudit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
    }
}
