#ifndef KDAPPOPERATIONS_H
#define KDAPPOPERATIONS_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

#include <memory>

class KDConfig;
class KDDeploymentManager;
class KDeplTask;
class KDPackageHandler;
class KDeplAppStatus;

/// The application operations that move a deployed application between
/// versions or take it off the node: UPGRADE, ROLLBACK, REDEPLOY and REMOVE
/// of an application package, with the version transition they share.
/// Owned by the deployment manager, which hands it application packages only.
class KDAppOperations
{
public:
    void upgrade(KDeplTask& task, KDbConnectionPtr connection);
    void rollback(KDeplTask& task, KDbConnectionPtr connection);
    void redeploy(KDeplTask& task, KDbConnectionPtr connection);
    void remove(KDeplTask& task, KDbConnectionPtr connection);

    /// From the row in force to the target row: nothing for the same
    /// version, doRollback for an older one, else doUpgrade; then the rows,
    /// directories and information rows of the versions no longer needed.
    void doVersionTransition(KDbConnectionPtr connection, KDeplAppStatus& from, KDeplAppStatus& to, bool rollback);
    /// Stages the new version, steps the old one (may be id -1) aside with
    /// its persistent resources, activates the new one. The old row and its
    /// directory stay as the rollback point.
    void doUpgrade(KDbConnectionPtr connection, KDeplAppStatus& oldRow, KDeplAppStatus& newRow);
    /// Back to the target row (deployed as new when it has no install path),
    /// with "pre_rollback.php"/"post_rollback.php"; the current row goes.
    void doRollback(KDbConnectionPtr connection, KDeplAppStatus& current, KDeplAppStatus& target);
    void redeployApplication(KDeplTask& task, KDbConnectionPtr connection);
    /// Deactivates, unstages and deploys the row's version again.
    void doRedeploy(KDeplAppStatus& row, KDbConnectionPtr connection);
    /// True when the application is gone; a failure after the removal began
    /// ends in DEACTIVATING_ERROR, the audit and the message centre.
    bool removeApplication(KDeplTask& task, KDbConnectionPtr connection);

private:
    KDDeploymentManager& manager() const;
    const KDConfig& config() const;
    void audit(const KDeplTask& task, const QString& subject, int progress) const;
    void notify(KDbConnectionPtr connection, int type) const;
    void setStatus(KDeplAppStatus& row, KDbConnectionPtr connection, const QByteArray& status, const QString& message) const;
    /// Removes a superseded version: install directory, row, information row.
    void removeVersion(KDbConnectionPtr connection, KDeplAppStatus& row) const;
    void removeInstallDir(const KDeplAppStatus& row) const;
    /// UPLOADING, then the unpacked package; UPLOADING_ERROR when it fails.
    std::unique_ptr<KDPackageHandler> uploadPackage(KDeplAppStatus& row, KDbConnectionPtr connection) const;
};

#endif // KDAPPOPERATIONS_H
