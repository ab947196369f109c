#ifndef KDEPLAPPSTATUS_H
#define KDEPLAPPSTATUS_H

#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

/// Status of one application version on one node.
/// The texts are stored in and compared with the deployment_* tables.
class KDeplAppStatus
{
public:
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

    /// This node's row of the version, current or not (id -1 when none).
    void loadByAppVersion(KDbConnectionPtr conn, int nodeId, int versionId);
    /// A current row (next_status -1) of the application at the base URL, on
    /// any one node (id -1 when none).
    void loadByBaseUrl(KDbConnectionPtr conn, const QString& baseUrl);
    /// Deletes the row; nothing for a record that was never stored.
    void erase(KDbConnectionPtr conn);
    /// Inserts the record as a new row (last_updated now) and takes its id.
    void create(KDbConnectionPtr conn);

    int app_status_id = -1;
    int app_version_id = -1;
    QByteArray status;
    int node_id = -1;
    QString install_path;
    QString last_message;
    qint64 last_updated = 0;
    QByteArray health_status;
    QString health_message;
    int next_status = -1;

private:
    void load(KDbConnectionPtr conn, const QString& where, const QVariantMap& values);
};

#endif // KDEPLAPPSTATUS_H
