#include "KDInstalledFiles.h"

#include "KConfinedPath.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KDInstallPaths.h"
#include "KDeplAppStatus.h"
#include "KDeplPluginStatus.h"
#include "KException.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace
{
const QString kDefaultSite = QStringLiteral("/http/__default__/0");

QFileInfoList entriesOf(const QString& dir)
{
    return QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}
} // namespace

KDInstalledFiles::KDInstalledFiles(const KDConfig& config)
    : _appsDir(config.getAppsDir()), _vhostsDir(config.getApacheVhostsDir())
{
}

QString KDInstalledFiles::librariesDir() const
{
    return QDir::cleanPath(QDir(_appsDir).absolutePath() + QStringLiteral("/../libraries"));
}

QString KDInstalledFiles::pluginsDir() const
{
    return QDir::cleanPath(QDir(_appsDir).absolutePath() + QStringLiteral("/../plugins"));
}

void KDInstalledFiles::removeAppInstallDir(const KDeplAppStatus& row) const
{
    kDebug1(KD_LOG) << "Removing application install dir for" << row.version.app.base_url << "version"
                    << row.version.descriptor.package_entry.version;
    const QString path = row.install_path;
    // The row names the path, and others may write the row: only the version
    // folder staging makes for the row's URL, reached without a link, is
    // removed, never another application's folder or one above it.
    const QString problem = path.isEmpty() ? QString() : KDInstallPaths::appProblem(_appsDir, row);
    if (!problem.isEmpty()) {
        kDebugError(KD_LOG) << QStringLiteral("Refusing to remove application dir %1: %2").arg(path, problem);
        return;
    }
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        kDebug1(KD_LOG) << "Application dir" << path << "does not exist";
        return;
    }
    kDebug1(KD_LOG) << "Removing directory" << path;
    if (!kdRemoveDir(path))
        kDebugError(KD_LOG) << QStringLiteral("Cannot remove application dir %1.").arg(path);
    const QString apps = QDir(_appsDir).absolutePath();
    QDir current = QFileInfo(QDir::cleanPath(path)).absoluteDir();
    while (current.absolutePath() != apps && !current.isRoot()) {
        kDebug3(KD_LOG) << "Removing dir if empty -" << current.absolutePath();
        QDir().rmdir(current.absolutePath());
        current.setPath(QFileInfo(current.absolutePath()).absolutePath());
    }
}

void KDInstalledFiles::doUnStagePlugin(KDeplPluginStatus& row, KDbConnectionPtr connection,
                                       const PluginStatusWriter& writeStatus) const
{
    writeStatus(row, connection, KDeplPluginStatus::UNSTAGING, QString());
    kdRemoveDir(row.install_path);
    writeStatus(row, connection, KDeplPluginStatus::UNSTAGED, QString());
    row.install_path.clear();
    row.updateInstallPath(connection);
}

void KDInstalledFiles::cleanupPlugin(const QString& pluginName) const
{
    kDebug1(KD_LOG) << "Cleaning up plugin" << pluginName;
    try {
        // The name comes from a package: it must name a directory of its own
        // inside the plugins directory, never one elsewhere.
        const QString dirName = QString(pluginName).replace(QLatin1Char(' '), QLatin1Char('_'));
        if (dirName.isEmpty() || dirName.contains(QLatin1Char('/')) || dirName.contains(QLatin1Char('\\'))
            || dirName == QLatin1String(".") || dirName == QLatin1String(".."))
            throw KException(QStringLiteral("Invalid plugin name \"%1\"").arg(pluginName));
        const QString dir = pluginsDir() + QLatin1Char('/') + dirName;
        const QString problem = KConfinedPath::problem(pluginsDir(), dir);
        if (!problem.isEmpty())
            throw KException(QStringLiteral("Refusing to remove %1: %2").arg(dir, problem));
        if (QDir(dir).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty()) {
            kDebug1(KD_LOG) << "Removing empty plugin directory" << dir;
            kdRemoveDir(dir);
        }
    } catch (const KException& e) {
        kDebugError(KD_LOG) << "Cleaning up plugin" << pluginName << e.what();
    }
}

void KDInstalledFiles::deleteAppsData() const
{
    kDebug2(KD_LOG) << "Removing apps dir contents from" << _appsDir;
    for (const QFileInfo& entry : entriesOf(_appsDir)) {
        const QString path = entry.absoluteFilePath();
        kDebug2(KD_LOG) << "Removing" << path;
        if (entry.isDir() && !entry.isSymLink()) {
            if (!kdRemoveDir(path)) {
                kDebugError(KD_LOG) << "Unable to remove" << path;
                return;
            }
        } else {
            QFile::remove(path);
        }
    }
    const QString appsDefault = _appsDir + kDefaultSite;
    if (!QDir().mkpath(appsDefault)) {
        kDebugError(KD_LOG) << "Unable to re-create" << appsDefault;
        return;
    }
    kDebug2(KD_LOG) << "Removing web server configurations from" << _vhostsDir;
    for (const QFileInfo& entry : entriesOf(_vhostsDir)) {
        const QString path = entry.absoluteFilePath();
        if (path.contains(QLatin1String("kovo-default-vhost")))
            continue;
        kDebug2(KD_LOG) << "Removing" << path;
        if (entry.isDir() && !entry.isSymLink())
            kdRemoveDir(path);
        else
            QFile::remove(path);
    }
    const QString vhostsDefault = _vhostsDir + kDefaultSite;
    if (!QDir().mkpath(vhostsDefault))
        kDebugError(KD_LOG) << "Unable to re-create" << vhostsDefault;
}

void KDInstalledFiles::deleteLibsData() const
{
    const QString libraries = librariesDir();
    kDebug2(KD_LOG) << "Removing lib dir contents from" << libraries;
    for (const QFileInfo& entry : entriesOf(libraries)) {
        const QString path = entry.absoluteFilePath();
        kDebug2(KD_LOG) << "Removing" << path;
        if (entry.isDir() && !entry.isSymLink() && !kdRemoveDir(path)) {
            kDebugError(KD_LOG) << "Unable to remove" << path;
            return;
        }
    }
}
