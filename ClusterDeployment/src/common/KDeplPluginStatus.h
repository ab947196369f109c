#ifndef KDEPLPLUGINSTATUS_H
#define KDEPLPLUGINSTATUS_H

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
};

#endif // KDEPLPLUGINSTATUS_H
