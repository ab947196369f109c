#include "KDInstallPaths.h"

#include "KConfinedPath.h"
#include "KDDeploymentManager.h"
#include "KDeplAppStatus.h"

#include <QtCore/QStringList>

namespace
{
/// The names of `path` below `root` when they are `folders` followed by
/// plain names `count` deep in all; otherwise why not.
QString shapeProblem(const QString& root, const QString& path, const QStringList& folders, int count,
                     const QString& shape)
{
    QStringList names;
    QString problem;
    if (!KConfinedPath::namesBelow(root, path, &names, &problem))
        return problem;
    bool fits = names.size() == count && names.mid(0, folders.size()) == folders;
    for (int i = folders.size(); fits && i < names.size(); ++i)
        fits = KDInstallPaths::isPlainName(names.at(i));
    if (!fits)
        return QStringLiteral("it is not %1").arg(shape);
    return KConfinedPath::problem(root, path, KConfinedPath::DirectoryOrNothing);
}
} // namespace

bool KDInstallPaths::isPlainName(const QString& text)
{
    if (text.isEmpty() || text.startsWith(QLatin1Char('.')) || text.contains(QLatin1Char('/')) ||
        text.contains(QLatin1Char('\\')) || text.contains(QLatin1String("..")))
        return false;
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

QString KDInstallPaths::appProblem(const QString& appsDir, const QString& baseUrl, const QString& installPath)
{
    if (installPath.isEmpty())
        return QStringLiteral("it is empty");
    const QStringList folders = KDDeploymentManager::pathFromUrl(baseUrl).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return shapeProblem(appsDir, installPath, folders, folders.size() + 1,
                        QStringLiteral("a version folder of %1/%2").arg(appsDir, folders.join(QLatin1Char('/'))));
}

QString KDInstallPaths::appProblem(const QString& appsDir, const KDeplAppStatus& status)
{
    const QString& descriptorUrl = status.version.descriptor.base_url;
    return appProblem(appsDir, descriptorUrl.isEmpty() ? status.version.app.base_url : descriptorUrl, status.install_path);
}

QString KDInstallPaths::libraryProblem(const QString& librariesDir, const QString& installPath)
{
    if (installPath.isEmpty())
        return QStringLiteral("it is empty");
    return shapeProblem(librariesDir, installPath, {}, 2,
                        QStringLiteral("a version folder of a library in %1").arg(librariesDir));
}

QString KDInstallPaths::pluginProblem(const QString& pluginsDir, const QString& installPath)
{
    if (installPath.isEmpty())
        return QStringLiteral("it is empty");
    return shapeProblem(pluginsDir, installPath, {}, 1,
                        QStringLiteral("the folder of a plugin in %1").arg(pluginsDir));
}
