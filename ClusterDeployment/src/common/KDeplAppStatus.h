#ifndef KDEPLAPPSTATUS_H
#define KDEPLAPPSTATUS_H

#include <QtCore/QByteArray>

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
};

#endif // KDEPLAPPSTATUS_H
