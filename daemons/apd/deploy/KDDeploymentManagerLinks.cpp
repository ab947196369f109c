#include "KDDeploymentManager.h"

#include "KConfinedPath.h"
#include "KDCmdExecutor.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KDDeploymentManagerParts.h"
#include "KDeplAppStatus.h"
#include "KDInstallPaths.h"
#include "KDeplLibStatus.h"
#include "KException.h"
#include "KGlobals.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

// --- Links ---------------------------------------------------------------------------------

bool KDDeploymentManager::doCreateSymLink(const QString& target, const QString& link)
{
    // The library's "default" link names its own folder; every other
    // link lies below the applications directory.
    return doCreateSymLink(target, link, _config ? _config->getAppsDir() : QString());
}

bool KDDeploymentManager::doCreateSymLink(const QString& target, const QString& link, const QString& root)
{
    QString problem;
    if (doCreateSymLink(target, link, root, &problem))
        return true;
    KLOG(KD_LOG, KDebug::KERROR) << "Cannot create directory link." << problem;
    return false;
}

bool KDDeploymentManager::doCreateSymLink(const QString& target, const QString& link, const QString& root,
                                          QString* problem)
{
    KLOG(KD_LOG, KDebug::KDBG2) << "Creating symbolic link from" << link << "to" << target;
    QString path = QFileInfo(link).absoluteFilePath();
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    // The engine makes nothing but links at the names it links: whatever
    // else stands there, or a link on the way, is left alone. The link is
    // made by a descriptor of the folder that was looked at, so that a
    // folder on the way exchanged meanwhile (the vhost's document root may
    // be another user's) cannot take it elsewhere.
    KConfinedPath::Folder parent;
    QString name;
    return KConfinedPath::openParent(root, path, false, &parent, &name, problem) == KConfinedPath::Opened &&
           parent.placeLink(target, name, problem);
}

QString KDDeploymentManager::createSymlinkForApp(const KDeplAppStatus& status, const QString& target, bool& isNew)
{
    if (!_config)
        throw KException("The deployment manager has no configuration");
    const QString link = kdGetSymLinkForAppStatus(status);
    // "active" is only ever a link of the engine's: anything else there is
    // not replaced, and neither is anything reached through a link.
    const QString problem = KConfinedPath::problem(_config->getAppsDir(), link, KConfinedPath::LinkOrNothing);
    if (!problem.isEmpty())
        throw KException(QStringLiteral("Cannot point %1 at %2: %3").arg(link, target, problem));
    const QFileInfo info(link);
    if (info.exists()) {
        if (QFileInfo(info.symLinkTarget()).absoluteFilePath() == QFileInfo(target).absoluteFilePath() ||
            QFileInfo(info.canonicalFilePath()).absoluteFilePath() == QFileInfo(target).canonicalFilePath()) {
            KLOG(KD_LOG, KDebug::KDBG2) << "Symlink" << link << "already points to the right direction";
            return link;
        }
    } else {
        isNew = true;
    }
    // An attach that goes on without the link would serve the version it
    // pointed at before, or nothing.
    QString failure;
    if (!doCreateSymLink(target, link, _config->getAppsDir(), &failure))
        throw KException(QStringLiteral("Cannot point %1 at %2: %3").arg(link, target, failure));
    return link.endsWith(QLatin1Char('/')) ? link : link + QLatin1Char('/');
}

bool KDDeploymentManager::doCreateSymLinkForLibStatus(const KDeplLibStatus& status)
{
    const QString libraries = librariesDir();
    const QString problem = KDInstallPaths::libraryProblem(libraries, status.install_path);
    if (!problem.isEmpty()) {
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot create directory link."
                                     << QStringLiteral("Install path %1 is refused: %2").arg(status.install_path, problem);
        return false;
    }
    const QString link = QFileInfo(QFileInfo(status.install_path).absolutePath()).absoluteFilePath() +
                         QStringLiteral("/default");
    KLOG(KD_LOG, KDebug::KDBG1) << "Linking" << link << "to" << status.install_path;
    // The library's own folder, checked above: what is not a link at
    // "default" goes first.
    const QFileInfo existing(link);
    if (existing.exists() && !existing.isSymLink())
        KDCmdExecutor(QStringLiteral("rm"), {QStringLiteral("-rf"), link}).exec(kddm::kServiceScriptSeconds);
    return doCreateSymLink(status.install_path, link, libraries);
}

void KDDeploymentManager::removeSymlinkForApp(const KDeplAppStatus& status)
{
    const QString link = kdGetSymLinkForAppStatus(status);
    QString problem = QStringLiteral("the deployment manager has no configuration");
    // Removed by a descriptor of the folder looked at, as it is made.
    if (!_config || !KConfinedPath::removeLink(_config->getAppsDir(), link, &problem))
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot remove directory link." << problem;
}

QString KDDeploymentManager::getDRSymlink(QSharedPointer<NCAVhost> vhost, const KDeplAppStatus& status,
                                          const QUrl& url, const QString& docroot)
{
    if (_config->getWebServerType() != APACHE || _config->getPhpSapi() != QLatin1String("fpm"))
        return QString();
    const QString path = url.path().isEmpty() ? QStringLiteral("/") : url.path();
    const bool managed = vhost && vhost->OWNER == NCAVhost::OWNER_MANAGED;
    const QString drDir = _config->getAppsDir() + QStringLiteral("/dr/");
    QDir().mkpath(drDir);
    QString name;
    if (vhost && !vhost->IS_DEFAULT && !managed && path == QLatin1String("/")) {
        name = KGlobals::toNativePath(
            QStringLiteral("%1/dr/%2%3").arg(_config->getAppsDir(), vhost->NAME, QString::number(url.port())));
    } else if (vhost && vhost->IS_DEFAULT && path == QLatin1String("/")) {
        name = QStringLiteral("%1/dr/default%2").arg(_config->getAppsDir(), QString::number(url.port()));
    } else {
        const QString which = _config->getUseSymlinksForConf() ? kdGetSymLinkForAppStatus(status) : docroot;
        QString parent = QFileInfo(which).path();
        if (which.endsWith(QLatin1Char('/')))
            parent = QFileInfo(which.left(which.size() - 1)).path();
        name = KGlobals::toNativePath(
            QStringLiteral("%1%2%3").arg(drDir, QFileInfo(parent).fileName(), QString::number(url.port())));
    }
    return name.endsWith(QLatin1Char('/')) ? name : name + QLatin1Char('/');
}

void KDDeploymentManager::removeBrokenDRSymlinks()
{
    const QString drDir = _config->getAppsDir() + QStringLiteral("/dr/");
    KLOG(KD_LOG, KDebug::KDBG1) << "Removing broken links from" << drDir;
    // Only the folder of the engine's own links, never one a link leads to.
    const QString problem = KConfinedPath::problem(_config->getAppsDir(), drDir);
    if (!problem.isEmpty()) {
        KLOG(KD_LOG, KDebug::KWARNING) << "Not removing links from" << drDir << ":" << problem;
        return;
    }
    for (const QFileInfo& entry : QDir(drDir).entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        if (!entry.isSymLink() || entry.exists())
            continue;
        KLOG(KD_LOG, KDebug::KDBG1) << "Removing broken symlink:" << entry.filePath();
        QFile::remove(entry.filePath());
    }
}
