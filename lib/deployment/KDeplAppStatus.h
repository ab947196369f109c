#ifndef KDEPLAPPSTATUS_H
#define KDEPLAPPSTATUS_H

#include "KDeplAppVersion.h"
#include "KDeplDatabaseEntry.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

class KSafeSqlQuery;

/// Status of one application version on one node (a row of
/// deployment_app_status), with its version, application, task descriptor
/// and package. The rows of one application on one node form a chain: the
/// row whose next_status is -1 is the current one, an older row holds the
/// id of the row that supersedes it.
class KDeplAppStatus : public KDeplDatabaseEntry
{
public:
    /// The texts are stored in and compared with the deployment_* tables.
    static const QByteArray UPLOADING;
    static const QByteArray UPLOADING_ERROR;
    static const QByteArray STAGING;
    static const QByteArray STAGING_ERROR;
    static const QByteArray ACTIVATING;
    static const QByteArray ACTIVE;
    static const QByteArray ACTIVATING_ERROR;
    static const QByteArray DEACTIVATING;
    static const QByteArray DEACTIVATING_ERROR;
    static const QByteArray UNSTAGING;
    static const QByteArray UNSTAGING_ERROR;
    static const QByteArray WAITING_FOR_DEPLOY;
    static const QByteArray WAITING_FOR_REMOVE;
    static const QByteArray WAITING_FOR_REDEPLOY;
    static const QByteArray WAITING_FOR_UPGRADE;
    static const QByteArray WAITING_FOR_ROLLBACK;
    static const QByteArray INTEGRATION_CANDIDATE;
    static const QByteArray HEALTH_OK;
    static const QByteArray HEALTH_ERROR;
    static const QByteArray HEALTH_UNKNOWN;

    KDeplAppStatus();
    KDeplAppStatus(const KDeplAppStatus&) = default;
    KDeplAppStatus& operator=(const KDeplAppStatus&) = default;

    /// The current row of the version (on the record's node unless -1); an
    /// application without a base URL throws.
    void load(KDbConnectionPtr conn) override { doLoad(conn); }
    /// Saves the version first, then inserts the row (taking its id) or
    /// rewrites every column.
    void save(KDbConnectionPtr conn) override { doSave(conn); }
    /// Deletes the row, then the version and what it embeds where nothing
    /// else names them.
    void remove(KDbConnectionPtr conn) override;
    /// Deletes the row only.
    virtual void erase(KDbConnectionPtr conn);

    void createFromQuery(KSafeSqlQuery& query);

    /// Finders that fill this record; with no row it stays as it was.
    /// The predecessor of the row with that id.
    void loadByNextStatus(KDbConnectionPtr conn, int statusId);
    /// The application's current row on the node.
    void loadByAppId(KDbConnectionPtr conn, int nodeId, int appId);
    /// The current row of the application at the base URL on the node.
    void loadByBaseUrl(KDbConnectionPtr conn, int nodeId, const QString& baseUrl);
    /// A current row of the application at the base URL, on any one node.
    void loadByBaseUrl(KDbConnectionPtr conn, const QString& baseUrl);
    /// The version's row on the node, current or not.
    void loadByAppVersion(KDbConnectionPtr conn, int nodeId, int versionId);

    /// The predecessor, or a record with id -1.
    static KDeplAppStatus getPreviousStatus(KDbConnectionPtr conn, int statusId);
    /// One record per version of the application on the node.
    static QList<KDeplAppStatus> getByBaseUrl(KDbConnectionPtr conn, int nodeId, const QString& baseUrl);
    /// One record per row of the join (a row repeats once per virtual-host
    /// binding of its application).
    static QList<KDeplAppStatus> getAllByNodeId(KDbConnectionPtr conn, int nodeId);
    /// The current row of every application on the node.
    static QList<KDeplAppStatus> getByNodeId(KDbConnectionPtr conn, int nodeId);
    /// One row per application, of any node.
    static QList<KDeplAppStatus> getAll(KDbConnectionPtr conn);
    /// Removes every row of the base URL on the node, each with the cascade.
    static void removeByBaseUrl(KDbConnectionPtr conn, int nodeId, const QString& baseUrl);
    /// Erases every row of the node.
    static void eraseByNodeId(KDbConnectionPtr conn, int nodeId);
    /// The joined select of status, version, application, descriptor and package.
    static QString getCompleteSqlQuery();

    /// Inserts the row without saving the version and without taking the id.
    void create(KDbConnectionPtr conn);
    /// Rewrites every column of a stored row (last_updated now).
    void update(KDbConnectionPtr conn);
    /// Writers of a stored row; nothing for a record with id -1.
    void updateStatus(KDbConnectionPtr conn);
    void updateHealthStatus(KDbConnectionPtr conn);
    void updateInstallPath(KDbConnectionPtr conn);
    void updateNextStatus(KDbConnectionPtr conn);

    /// Makes the record and what it embeds new rows for the node on the next save.
    void resetIds(int nodeId);
    /// The `active` link of the application when something exists there.
    QString getSymLinkIfExists() const;

    int app_status_id = -1;
    KDeplAppVersion version;
    QByteArray status;
    int node_id = -1;
    QString install_path;
    QString last_message;
    qint64 last_updated = 0;
    QByteArray health_status;
    QString health_message;
    int next_status = -1;

protected:
    void doLoad(KDbConnectionPtr conn);
    void doSave(KDbConnectionPtr conn);
    void doRemove(KDbConnectionPtr conn);

private:
    static void execStatement(KSafeSqlQuery& query, const QString& statement, const QVariantMap& values);
    bool loadWhere(KDbConnectionPtr conn, const QString& where, const QVariantMap& values);
    static QList<KDeplAppStatus> listWhere(KDbConnectionPtr conn, const QString& where, const QVariantMap& values);
    void insert(KDbConnectionPtr conn, bool takeId);
    void bindColumns(KSafeSqlQuery& query) const;
};

#endif // KDEPLAPPSTATUS_H
