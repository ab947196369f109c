#ifndef KDEPLAPP_H
#define KDEPLAPP_H

#include "KDeplDatabaseEntry.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>

class KSafeSqlQuery;

/// One application known to the deployment system (a row of deployment_apps),
/// its bindings to virtual hosts (one row per application, node and virtual
/// host in deployment_apps_vhosts_status), and the lists of applications and
/// base URLs across the deployment tables.
class KDeplApp : public KDeplDatabaseEntry
{
public:
    /// Application-to-virtual-host link states, stored without the constant's prefix.
    /// The texts are stored in and compared with the deployment_* tables.
    static const QByteArray VHOST_STATUS_WAITING_ATTACH;
    static const QByteArray VHOST_STATUS_WAITING_DETACH;
    static const QByteArray VHOST_STATUS_ATTACHING;
    static const QByteArray VHOST_STATUS_DETACHING;
    static const QByteArray VHOST_STATUS_ATTACH_ERROR;
    static const QByteArray VHOST_STATUS_DETACH_ERROR;
    static const QByteArray VHOST_STATUS_ATTACHED;

    KDeplApp() = default;
    KDeplApp(const KDeplApp&) = default;
    KDeplApp& operator=(const KDeplApp&) = default;

    /// By base URL when there is one, else by id (neither: throws).
    void load(KDbConnectionPtr conn) override { doLoad(conn); }
    /// Inserts a new application (taking its id) or rewrites its row.
    void save(KDbConnectionPtr conn) override { doSave(conn); }
    /// Deletes the row and its bindings on every node once no version names it.
    void remove(KDbConnectionPtr conn) override { doRemove(conn); }

    void createFromQuery(KSafeSqlQuery& query);
    /// Loads the record by its id; id -1 throws.
    void doLoadById(KDbConnectionPtr conn);

    int getAppId() const { return app_id; }
    const QString& getBaseUrl() const { return base_url; }
    const QString& getUserAppName() const { return user_app_name; }
    bool isDefined() const { return is_defined; }
    void setApplicationPool(const QString& pool) { application_pool = pool; }
    /// Writes the record's application pool into its row.
    void updateApplicationPool(KDbConnectionPtr conn) const;

    /// The virtual hosts the application is bound to on any node, each once.
    QList<qlonglong> getVhostsIds(KDbConnectionPtr conn) const;
    /// Replaces the application's bindings on the node by one ATTACHED row per
    /// distinct id. An empty list, no connection or no id changes nothing. No
    /// transaction of its own: callers needing all or nothing open one.
    void updateVhostsIds(KDbConnectionPtr conn, const QList<qlonglong>& vhostIds, int nodeId) const;
    /// Writes one binding's state (inserting it when missing).
    void updateVhostStatus(KDbConnectionPtr conn, int appId, int vhostId, int nodeId, const QByteArray& status,
                           const QString& lastMessage) const;
    /// Deletes one binding.
    void removeVhostStatus(KDbConnectionPtr conn, int appId, int vhostId, int nodeId) const;

    /// The select-list fragment of the table in joined selects.
    static QString getSelectQueryForCreateObject();
    /// The application with that base URL; id -1 when there is none.
    static KDeplApp getByBaseUrl(KDbConnectionPtr conn, const QString& baseUrl);
    /// The base URL of every application row.
    static QStringList getAllBaseUrls(KDbConnectionPtr conn);
    /// The distinct base URLs of applications with a status row on a node
    /// (not -1) that were deployed, not defined.
    static QStringList getDeployedBaseUrls(KDbConnectionPtr conn);
    /// The distinct base URLs of the applications that have a status row on
    /// a node (not -1) in any state but integration candidate.
    static QStringList getActiveBaseUrls(KDbConnectionPtr conn);
    /// The ids of the virtual hosts bound to an application that has a
    /// version with a status row, each once. A query error throws KException.
    static QList<qlonglong> getVhostIdsWithApps(KDbConnectionPtr conn);

    /// The distinct applications that have a version with a status row on a
    /// node (not -1) in any state but integration candidate, in the
    /// database's order. With withDefaultServerPort, base URLs on the default
    /// server carry that server's port when it is not 80. An empty handle
    /// gives an empty list; a query error throws KException.
    static QList<KDeplApp> getAllInstalledApps(KDbConnectionPtr conn, bool withDefaultServerPort);
    /// The same on a database the caller opened itself.
    static QList<KDeplApp> getAllInstalledApps(QSqlDatabase db, bool withDefaultServerPort);

    int app_id = -1;
    QString base_url;
    QString user_app_name;
    bool is_defined = false;
    QString application_pool;

protected:
    void doLoad(KDbConnectionPtr conn);
    void doSave(KDbConnectionPtr conn);
    void doRemove(KDbConnectionPtr conn);

private:
    bool loadFirst(KDbConnectionPtr conn, const QString& statement, const char* placeholder, const QVariant& value);
};

#endif // KDEPLAPP_H
