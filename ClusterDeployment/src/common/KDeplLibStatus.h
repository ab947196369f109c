#ifndef KDEPLLIBSTATUS_H
#define KDEPLLIBSTATUS_H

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
};

#endif // KDEPLLIBSTATUS_H
