#ifndef KDEPLAPP_H
#define KDEPLAPP_H

#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>

/// One application known to the deployment system (a row of deployment_apps),
/// the states of its links to virtual hosts, and the list of the applications
/// installed on some node.
class KDeplApp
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

    int getAppId() const { return app_id; }
    const QString& getBaseUrl() const { return base_url; }
    const QString& getUserAppName() const { return user_app_name; }
    bool isDefined() const { return is_defined; }
    void setApplicationPool(const QString& pool) { application_pool = pool; }
    /// The virtual hosts the application is bound to on any node, each once.
    QList<qlonglong> getVhostsIds(KDbConnectionPtr conn) const;
    /// Writes the record's application pool into its row.
    void updateApplicationPool(KDbConnectionPtr conn) const;
    /// Replaces the application's bindings on the node by one ATTACHED row per
    /// distinct id. An empty list, no connection or no id changes nothing. No
    /// transaction of its own: callers needing all or nothing open one.
    void updateVhostsIds(KDbConnectionPtr conn, const QList<qlonglong>& vhostIds, int nodeId) const;

    /// The distinct applications that have a version with a status row on a
    /// node (not -1) in any state but integration candidate, in the
    /// database's order. With withDefaultServerPort, base URLs on the default
    /// server carry that server's port when it is not 80. An empty handle
    /// gives an empty list; a query error throws KException.
    static QList<KDeplApp> getAllInstalledApps(KDbConnectionPtr conn, bool withDefaultServerPort);
    /// The same on a database the caller opened itself.
    static QList<KDeplApp> getAllInstalledApps(QSqlDatabase db, bool withDefaultServerPort);

    /// The distinct base URLs of the applications that have a status row on
    /// a node (not -1) in any state but integration candidate.
    static QStringList getActiveBaseUrls(KDbConnectionPtr conn);

    /// The ids of the virtual hosts that have at least one application bound,
    /// each once. A query error throws KException.
    static QList<qlonglong> getVhostIdsWithApps(KDbConnectionPtr conn);

    friend class KDeplAppVersion;

private:
    int app_id = -1;
    QString base_url;
    QString user_app_name;
    bool is_defined = false;
    QString application_pool;
};

#endif // KDEPLAPP_H
