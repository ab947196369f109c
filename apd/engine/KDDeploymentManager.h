#ifndef KDDEPLOYMENTMANAGER_H
#define KDDEPLOYMENTMANAGER_H

#include "KDbConnectionPtr.h"

class KDConfig;

/// The process-wide deployment manager. So far it holds what the daemon's
/// start-up and reload hand it: the command-line mode and the configuration.
/// Its operations (tasks, default libraries and plugins, removals of node
/// data) come with the deployment engine.
class KDDeploymentManager
{
public:
    /// Created on first use; lives until the process ends.
    static KDDeploymentManager* instance();

    /// The process runs in command-line mode (`--cli`): no worker threads.
    bool cliMode = false;

    /// Takes the daemon's configuration object (not owned; it is reloaded in
    /// place, so the manager always sees the current values).
    void initialize(KDConfig* config);
    KDConfig* config() const { return _config; }

    /// The node leaves its own database for a cluster's: the directories of
    /// its libraries go. Not built yet: nothing is removed.
    void deleteLibsData(KDbConnectionPtr connection);
    /// Brings the set-aside default library packages back. Not built yet.
    void restoreDefaultLibrariesKpks();

private:
    KDDeploymentManager() = default;
    KDDeploymentManager(const KDDeploymentManager&) = delete;
    KDDeploymentManager& operator=(const KDDeploymentManager&) = delete;

    KDConfig* _config = nullptr;
};

#endif // KDDEPLOYMENTMANAGER_H
