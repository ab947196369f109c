#include "KDDeploymentManager.h"

#include "KDCmdExecutor.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KDDeploymentManagerParts.h"
#include "KDeplAppStatus.h"
#include "KDeplLibStatus.h"
#include "KGlobals.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

// --- Links ---------------------------------------------------------------------------------

bool KDDeploymentManager::doCreateSymLink(const QString& target, const QString& link)
{
    KLOG(KD_LOG, KDebug::KDBG2) << "Creating symbolic link from" << link << "to" << target;
    QString path = QFileInfo(link).absoluteFilePath();
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (!QFileInfo(path).isSymLink()) {
        KLOG(KD_LOG, KDebug::KDBG1) << path << "does not appear to be a symlink..";
        KDCmdExecutor(QStringLiteral("rm"), {QStringLiteral("-rf"), path}).exec(kddm::kServiceScriptSeconds);
    }
    KDCmdExecutor ln(QStringLiteral("ln"), {QStringLiteral("-sfn"), target, path});
    if (ln.exec(kddm::kServiceScriptSeconds) != 0) {
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot create directory link." << ln.lastError;
        return false;
    }
    return true;
}

QString KDDeploymentManager::createSymlinkForApp(const KDeplAppStatus& status, const QString& target, bool& isNew)
{
    const QString link = kdGetSymLinkForAppStatus(status);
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
    doCreateSymLink(target, link);
    return link.endsWith(QLatin1Char('/')) ? link : link + QLatin1Char('/');
}

bool KDDeploymentManager::doCreateSymLinkForLibStatus(const KDeplLibStatus& status)
{
    const QString link = QFileInfo(QFileInfo(status.install_path).absolutePath()).absoluteFilePath() +
                         QStringLiteral("/default");
    KLOG(KD_LOG, KDebug::KDBG1) << "Linking" << link << "to" << status.install_path;
    return doCreateSymLink(status.install_path, link);
}

void KDDeploymentManager::removeSymlinkForApp(const KDeplAppStatus& status)
{
    KDCmdExecutor unlink(QStringLiteral("unlink"), {kdGetSymLinkForAppStatus(status)});
    if (unlink.exec(kddm::kServiceScriptSeconds) != 0)
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot remove directory link." << unlink.lastError;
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
    for (const QFileInfo& entry : QDir(drDir).entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        if (!entry.isSymLink() || entry.exists())
            continue;
        KLOG(KD_LOG, KDebug::KDBG1) << "Removing broken symlink:" << entry.filePath();
        QFile::remove(entry.filePath());
    }
}
