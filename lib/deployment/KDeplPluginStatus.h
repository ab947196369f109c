#ifndef KDEPLPLUGINSTATUS_H
#define KDEPLPLUGINSTATUS_H

#include "KDeplDatabaseEntry.h"
#include "KDeplPluginVersion.h"

#include <QtCore/QByteArray>

#include <list>

class KSafeSqlQuery;

/// The state of one plugin version on one node (a row of
/// deployment_plugins_status) with its version, plugin, descriptor and
/// package. The row whose next_status is -1 is the node's current one; a
/// pending upgrade or rollback names its target row in next_status.
class KDeplPluginStatus : public KDeplDatabaseEntry
{
public:
    /// State words.
    /// The texts are stored in and compared with the deployment_* tables.
    static const QByteArray UPLOADING;
    static const QByteArray UPLOADING_ERROR;
    static const QByteArray STAGING;
    static const QByteArray STAGING_ERROR;
    static const QByteArray STAGED;
    static const QByteArray UNSTAGED;
    static const QByteArray UNSTAGING;
    static const QByteArray UNSTAGING_ERROR;
    static const QByteArray WAITING_FOR_DEPLOY;
    static const QByteArray WAITING_FOR_REMOVE;
    static const QByteArray WAITING_FOR_REDEPLOY;
    static const QByteArray WAITING_FOR_UPGRADE;
    static const QByteArray DISABLED;

    KDeplPluginStatus() = default;
    KDeplPluginStatus(const KDeplPluginStatus&) = default;
    KDeplPluginStatus& operator=(const KDeplPluginStatus&) = default;

    /// Saves the version (a new plugin, descriptor and version), then create().
    void save(KDbConnectionPtr conn) override;
    /// Deletes the row, then removes the version with its cascade.
    void remove(KDbConnectionPtr conn) override;
    /// Writes status and last_message (last_updated keeps the insert time).
    virtual void updateStatus(KDbConnectionPtr conn);
    virtual void updateInstallPath(KDbConnectionPtr conn);
    virtual void updateNextStatus(KDbConnectionPtr conn);

    /// Inserts a row, always: an empty status is stored as
    /// WAITING_FOR_DEPLOY, a last_updated of 0 becomes now.
    void create(KDbConnectionPtr conn);

    void createFromQuery(KSafeSqlQuery& query);

    /// Single-row finders: fill this record, or leave it as it was.
    /// The node's current row of the plugin.
    void loadByName(KDbConnectionPtr conn, int nodeId, const QString& name);
    /// The row that names the given row in next_status.
    void loadByNextStatus(KDbConnectionPtr conn, long long pluginStatusId);
    void loadByPluginVersion(KDbConnectionPtr conn, int nodeId, long long pluginVersionId);

    /// Every row of the plugin on the node, current and replaced ones.
    static std::list<KDeplPluginStatus> getByName(KDbConnectionPtr conn, int nodeId, const QString& name);
    static std::list<KDeplPluginStatus> getByNodeId(KDbConnectionPtr conn, int nodeId);
    /// Removes each row of getByName / getByNodeId with its cascade.
    static void removeByName(KDbConnectionPtr conn, int nodeId, const QString& name);
    static void removeByNodeId(KDbConnectionPtr conn, int nodeId);

    static QString getCompleteSqlQuery();

    int plugin_status_id = -1;
    KDeplPluginVersion version;
    QByteArray status;
    int node_id = -1;
    QString install_path;
    QString last_message;
    qint64 last_updated = 0;
    int next_status = -1;

private:
    void loadOne(KSafeSqlQuery& query);
    static std::list<KDeplPluginStatus> list(KSafeSqlQuery& query);
};

#endif // KDEPLPLUGINSTATUS_H
