#ifndef KDINSTALLPATHS_H
#define KDINSTALLPATHS_H

// The folders the engine itself names for what it installs, and the check
// that a stored install path is one of them. Install paths are read from
// rows that the web server's group may write (the GUI writes them), so a
// path is acted on only when it is what staging makes: the engine's own
// names below its folder, reached without a link (KConfinedPath).

#include <QtCore/QString>

class KDeplAppStatus;

namespace KDInstallPaths
{
/// A package's name or version as one directory name: nothing that could
/// climb, hide or split the path (no "/", "\", "..", leading "." or control
/// character).
bool isPlainName(const QString& text);

/// Why `installPath` is not the version folder that staging makes for an
/// application at `baseUrl` below `appsDir`: "<apps>/<url folder>/<plain
/// name>" (`KDDeploymentManager::pathFromUrl`), every folder of it a
/// directory and none a link; empty when it is.
QString appProblem(const QString& appsDir, const QString& baseUrl, const QString& installPath);
/// The same for a status row's install path, at its descriptor's base URL
/// (its application's when the descriptor names none).
QString appProblem(const QString& appsDir, const KDeplAppStatus& status);
/// The same for a library version: "<libraries>/<name>/<version>", both
/// plain names.
QString libraryProblem(const QString& librariesDir, const QString& installPath);
/// The same for a plugin: "<plugins>/<name>", one plain name.
QString pluginProblem(const QString& pluginsDir, const QString& installPath);
} // namespace KDInstallPaths

#endif // KDINSTALLPATHS_H
