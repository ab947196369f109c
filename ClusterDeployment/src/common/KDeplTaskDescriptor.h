#ifndef KDEPLTASKDESCRIPTOR_H
#define KDEPLTASKDESCRIPTOR_H

#include <QtCore/QByteArray>

/// Task descriptor states.
/// The texts are stored in and compared with the deployment_* tables.
class KDeplTaskDescriptor
{
public:
    static const QByteArray ACTIVE;
    static const QByteArray PENDING;
};

#endif // KDEPLTASKDESCRIPTOR_H
