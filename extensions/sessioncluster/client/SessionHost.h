#ifndef SESSIONHOST_H
#define SESSIONHOST_H

#include <QtCore/QtGlobal>

/// A host of the session cluster as the daemon describes it: this node's
/// record is the master host of every key the module creates.
struct _Host
{
    qint32 ip;
    qint32 timestamp;
    qint32 port;
};

#endif // SESSIONHOST_H
