#ifndef KDEPLPLUGINSTATUS_H
#define KDEPLPLUGINSTATUS_H

#include "KDbConnectionPtr.h"
#include "KDeplPluginVersion.h"

#include <QtCore/QByteArray>

/// Status of one plugin version on one node.
/// The texts are stored in and compared with the deployment_* tables.
class KDeplPluginStatus
{
public:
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

    /// This node's row of the plugin version (id 0 or less when none).
    void loadByPluginVersion(KDbConnectionPtr conn, int nodeId, qint64 pluginVersionId);
    /// Inserts the record as a new row (last_updated now; an empty status is
    /// written as WAITING_FOR_DEPLOY) and takes its id.
    void create(KDbConnectionPtr conn);

    int plugin_status_id = -1;
    KDeplPluginVersion version;
    QByteArray status;
    int node_id = -1;
    QString install_path;
    QString last_message;
    qint64 last_updated = 0;
    int next_status = -1;
};

#endif // KDEPLPLUGINSTATUS_H
