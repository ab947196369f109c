#ifndef KDEPLAPP_H
#define KDEPLAPP_H

#include <QtCore/QByteArray>

/// Application-to-virtual-host link states, stored without the constant's prefix.
/// The texts are stored in and compared with the deployment_* tables.
class KDeplApp
{
public:
    static const QByteArray VHOST_STATUS_WAITING_ATTACH;
    static const QByteArray VHOST_STATUS_WAITING_DETACH;
    static const QByteArray VHOST_STATUS_ATTACHING;
    static const QByteArray VHOST_STATUS_DETACHING;
    static const QByteArray VHOST_STATUS_ATTACH_ERROR;
    static const QByteArray VHOST_STATUS_DETACH_ERROR;
    static const QByteArray VHOST_STATUS_ATTACHED;
};

#endif // KDEPLAPP_H
