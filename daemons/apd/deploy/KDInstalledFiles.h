#ifndef KDINSTALLEDFILES_H
#define KDINSTALLEDFILES_H

#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>

class KDConfig;
class KDeplAppStatus;
class KDeplPluginStatus;

/// Removes what deployments left on the node's disk: an application
/// version's install directory (with the directories above it that became
/// empty), a plugin's staged directory, and wholesale the node's
/// applications with their web-server configuration, or its libraries.
/// Only logs: nothing here throws but the status writes of `doUnStagePlugin`.
class KDInstalledFiles
{
public:
    /// Writes a plugin row's status and message (the manager's `updatePluginStatus`).
    typedef std::function<void(KDeplPluginStatus&, KDbConnectionPtr, const QByteArray&, const QString&)> PluginStatusWriter;

    explicit KDInstalledFiles(const KDConfig& config);

    /// The row's install directory, then each directory above it that is
    /// empty now, up to (not including) the applications directory. Only
    /// the version folder staging makes for the row's URL is removed
    /// (KDInstallPaths::appProblem); any other path is refused and logged.
    void removeAppInstallDir(const KDeplAppStatus& row) const;
    /// UNSTAGING, the row's install directory removed, UNSTAGED, install path cleared.
    void doUnStagePlugin(KDeplPluginStatus& row, KDbConnectionPtr connection, const PluginStatusWriter& writeStatus) const;
    /// The plugin's directory, once no version directory is left in it.
    void cleanupPlugin(const QString& pluginName) const;
    /// Every application and every application's web-server file of the
    /// node; the default virtual host's files and both default-site
    /// directories stay (the latter empty).
    void deleteAppsData() const;
    /// Every deployed library directory; the files beside them (the default
    /// library packages and their set-aside copies) stay.
    void deleteLibsData() const;

    QString appsDir() const { return _appsDir; }
    QString librariesDir() const;
    QString pluginsDir() const;

private:
    QString _appsDir;
    QString _vhostsDir;
};

#endif // KDINSTALLEDFILES_H
