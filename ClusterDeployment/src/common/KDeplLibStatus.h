#ifndef KDEPLLIBSTATUS_H
#define KDEPLLIBSTATUS_H

#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>

/// Status of one library version on one node.
/// The texts are stored in and compared with the deployment_* tables.
class KDeplLibStatus
{
public:
    static const QByteArray UPLOADING;
    static const QByteArray UPLOADING_ERROR;
    static const QByteArray STAGING;
    static const QByteArray STAGING_ERROR;
    static const QByteArray STAGED;
    static const QByteArray ACTIVE;
    static const QByteArray UNSTAGING;
    static const QByteArray UNSTAGING_ERROR;
    static const QByteArray WAITING_FOR_DEPLOY;
    static const QByteArray WAITING_FOR_REMOVE;
    static const QByteArray WAITING_FOR_REDEPLOY;
    static const QByteArray INTEGRATION_CANDIDATE;

    /// This node's row of the library version (id -1 when none).
    void loadByLibVersion(KDbConnectionPtr conn, int nodeId, int libVersionId);
    /// Inserts the record as a new row (last_updated now) and takes its id.
    void create(KDbConnectionPtr conn);

    int lib_status_id = -1;
    int lib_version_id = -1;
    QByteArray status;
    int node_id = -1;
    QString install_path;
    QString last_message;
    qint64 last_updated = 0;
};

#endif // KDEPLLIBSTATUS_H
