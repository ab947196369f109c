#ifndef KDENGINEOPERATIONS_H
#define KDENGINEOPERATIONS_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class KDeplTask;

/// The deployment operations that the manager hands on: whole-package work
/// (deploy, upgrade, removal, plugins, libraries), downloads and removals of
/// node data, each built in a class of its own. The manager holds one object
/// of this kind; this base answers every task operation with a KException
/// naming the operation, so a task of a kind this daemon cannot carry out
/// fails with a clear message instead of doing nothing.
class KDEngineOperations
{
public:
    virtual ~KDEngineOperations() = default;

    /// Library and plugin packages; applications are the manager's own.
    virtual void deploy(KDeplTask& task, KDbConnectionPtr connection);
    virtual void redeploy(KDeplTask& task, KDbConnectionPtr connection);
    virtual void upgrade(KDeplTask& task, KDbConnectionPtr connection);
    virtual void remove(KDeplTask& task, KDbConnectionPtr connection);
    virtual void rollback(KDeplTask& task, KDbConnectionPtr connection);
    virtual void enablePlugin(KDeplTask& task, KDbConnectionPtr connection);
    virtual void disablePlugin(KDeplTask& task, KDbConnectionPtr connection);
    virtual void integrateApp(KDeplTask& task, KDbConnectionPtr connection);
    virtual void downloadFile(KDeplTask& task, KDbConnectionPtr connection);
    virtual void cancelDownloadFile(KDeplTask& task, KDbConnectionPtr connection);
    /// Empties the applications and web-server configuration directories
    /// (the default virtual host's files stay), through KDInstalledFiles.
    virtual void deleteAppsData(KDbConnectionPtr connection);
    /// True when the library's default link was updated.
    virtual bool defaultLibVersionUpdated(KDbConnectionPtr connection, int libVersionId);

    /// Work the main loop does between tasks. Without the library and
    /// download operations there is nothing to deploy or collect: these log
    /// that once and return, so the loop goes on to the tasks.
    virtual void deployDefaultLibraries(KDbConnectionPtr connection);
    virtual void deployDefaultPlugins(KDbConnectionPtr connection);
    virtual void updateDownloadData(KDbConnectionPtr connection);
    /// Whether a package download still runs: command-line mode waits for it.
    virtual bool hasRunningDownloads() const { return false; }
    /// The node's library directories go when it joins a cluster (KDInstalledFiles).
    virtual void deleteLibsData(KDbConnectionPtr connection);

protected:
    /// Throws "<operation> is not available in this deployment daemon".
    [[noreturn]] static void notAvailable(const QString& operation);
};

#endif // KDENGINEOPERATIONS_H
