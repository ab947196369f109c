#ifndef KDPLUGINOPERATIONS_H
#define KDPLUGINOPERATIONS_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class KDPackageHandler;
class KDeplPluginStatus;
class KDeplTask;

/// The plugins of this node, each in <apps>/../plugins/<name>: an archive
/// recorded and queued, deployed from its stored package to STAGED,
/// upgraded, redeployed, enabled, disabled and removed.
class KDPluginOperations
{
public:
    /// Only chooses the success line.
    enum DEPLOY_REASON { REASON_DEPLOY = 0, REASON_REDEPLOY = 1, REASON_ENABLE = 2, REASON_UPGRADE = 3 };

    /// Records the archive and queues its DEPLOY task; true also when the
    /// plugin already has a current row here. Never throws.
    bool deployPlugin(const QString& path, KDbConnectionPtr connection);
    /// deployPlugin for each default archive present.
    void deployDefaultPlugins(KDbConnectionPtr connection);

    /// The DEPLOY task of a plugin package: audit rows, notification 9 on failure.
    void deploy(KDeplTask& task, KDbConnectionPtr connection);
    /// UPLOADING, STAGING, STAGED (or the error state of the step, thrown).
    void doDeployPlugin(KDeplPluginStatus& status, KDbConnectionPtr connection, int reason);
    /// Places the plugin's files in `target` (its install directory when
    /// empty, which is then stored in the row).
    void doStagePlugin(KDeplPluginStatus& status, KDbConnectionPtr connection, KDPackageHandler& package,
                       const QString& target = QString());

    /// The new version is staged beside the working one and takes its place
    /// only once it is complete: a failed upgrade keeps the previous version.
    void upgradePlugin(KDeplTask& task, KDbConnectionPtr connection);
    void redeployPlugin(KDeplTask& task, KDbConnectionPtr connection);
    void enablePlugin(KDeplTask& task, KDbConnectionPtr connection);
    void disablePlugin(KDeplTask& task, KDbConnectionPtr connection);
    /// Moves the plugin from the row in force (`from`) to `to`, two of its
    /// rows on this node: the same version only drops `to` and makes `from`
    /// current again; an older one deploys nothing; a newer one goes through
    /// doUpgradePlugin. Afterwards the rows of the other versions go (with
    /// `rollback`, every row but those of the target version), with their
    /// directory unless a row kept still names it. Throws KException.
    void doVersionTransition(KDbConnectionPtr connection, KDeplPluginStatus& from, KDeplPluginStatus& to,
                             bool rollback);
    /// Deploys `to`, staged beside the files in use and put in their place
    /// only once complete; `from` is not touched.
    void doUpgradePlugin(KDbConnectionPtr connection, KDeplPluginStatus& from, KDeplPluginStatus& to);
    /// Its files and every status row of this node; false after a failure,
    /// which ends in the row, the log, the audit and the message centre.
    bool removePlugin(KDeplTask& task, KDbConnectionPtr connection);
    /// The REMOVE task: removePlugin, then the plugin's directory when empty.
    void remove(KDeplTask& task, KDbConnectionPtr connection);

private:
    QString installDir(const QString& name) const;
    /// UPLOADING, the stored package unpacked, STAGING and the files placed.
    void place(KDeplPluginStatus& status, KDbConnectionPtr connection, const QString& target);
    /// Where a new version is placed before it replaces the files of `install`:
    /// a name no plugin can have (names never begin with ".").
    static QString stagingDir(const QString& install);
    /// place() into `staging`; a failure leaves nothing there.
    void placeStaged(KDeplPluginStatus& status, KDbConnectionPtr connection, const QString& staging);
    /// The staged files replace those of `install`, which the row then names; STAGED.
    void swapIn(KDeplPluginStatus& status, KDbConnectionPtr connection, const QString& staging,
                const QString& install);
    /// Removes a directory below the plugins directory; anything else is refused.
    bool removeDir(const QString& path) const;
    void unstage(KDeplPluginStatus& status, KDbConnectionPtr connection) const;
};

#endif // KDPLUGINOPERATIONS_H
