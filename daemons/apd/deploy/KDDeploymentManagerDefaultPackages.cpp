#include "KDDeploymentManager.h"

#include "KDCommon.h"
#include "KDConfig.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cstring>

// --- Default libraries and plugins ---------------------------------------------------------

namespace
{
// The packages every installation ships, in the order they are deployed.
const char* const kDefaultLibraries[] = {
    "Portico-1.12.kpk", "Portico-2.4.kpk", "Lattice-3.1.kpk", "MidrangeToolkit-1.9.kpk", "KovoSDK-9.1.kpk",
};
const char* const kDefaultPlugins[] = {
    "portico1.zip", "portico2.zip", "lattice.zip",  "pressbook.zip", "sitecraft.zip", "nodal.zip",   "shopwise.zip",
    "cartel.zip",   "storefront.zip", "apiforge.zip", "restline.zip", "packages.zip", "xmltoolkit.zip",
    "cloud1.zip",   "cloud2.zip",   "cloud3.zip",   "cloud4.zip",    "cloud5.zip",
};

QStringList listIn(const QString& directory, const char* const* names, size_t count)
{
    QStringList paths;
    for (size_t i = 0; i < count; ++i)
        paths << directory + QLatin1Char('/') + QLatin1String(names[i]);
    return paths;
}
} // namespace

QString KDDeploymentManager::librariesDir() const
{
    const QString apps = _config ? _config->getAppsDir() : QString();
    return QFileInfo(apps + QStringLiteral("/../libraries")).absoluteFilePath();
}

QString KDDeploymentManager::pluginsDir() const
{
    const QString apps = _config ? _config->getAppsDir() : QString();
    return QFileInfo(apps + QStringLiteral("/../plugins")).absoluteFilePath();
}

QStringList KDDeploymentManager::getDefaultLibrariesKps() const
{
    return listIn(librariesDir(), kDefaultLibraries, sizeof(kDefaultLibraries) / sizeof(kDefaultLibraries[0]));
}

QStringList KDDeploymentManager::getDefaultPluginsKpks() const
{
    return listIn(pluginsDir(), kDefaultPlugins, sizeof(kDefaultPlugins) / sizeof(kDefaultPlugins[0]));
}

void KDDeploymentManager::moveDefaultLibrariesKpks()
{
    for (const QString& path : getDefaultLibrariesKps()) {
        const QString aside = QStringLiteral("%1.bak").arg(path);
        if (QFileInfo::exists(aside)) {
            QFile::remove(path);
        } else if (QFileInfo::exists(path)) {
            // rename(2) itself, for the system's reason when it fails.
            if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0)
                KLOG(KD_LOG, KDebug::KWARNING) << "Cannot rename" << path << "to" << aside << std::strerror(errno);
        }
    }
}

void KDDeploymentManager::moveDefaultPluginsKpks()
{
    for (const QString& path : getDefaultPluginsKpks()) {
        const QString aside = path + QStringLiteral(".bak");
        if (QFileInfo::exists(aside))
            QFile::remove(path);
        else
            QFile::rename(path, aside);
    }
}

void KDDeploymentManager::restoreDefaultLibrariesKpks()
{
    // QFile::rename never replaces a file that is already at the path.
    for (const QString& path : getDefaultLibrariesKps())
        QFile::rename(QStringLiteral("%1.bak").arg(path), path);
}

void KDDeploymentManager::restoreDefaultPluginsKpks()
{
    for (const QString& path : getDefaultPluginsKpks())
        QFile::rename(path + QStringLiteral(".bak"), path);
}
