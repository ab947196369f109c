#ifndef NCANODEINFO_H
#define NCANODEINFO_H

#include <QtCore/QString>

/// This node's identity as node-status updates carry it.
struct NCANodeInfo
{
    int nodeId = 0;
    QString nodeIp;
    /// The join-time part of the cluster node id; empty outside a cluster.
    QString joinTime;
    QString hostName;
};

#endif // NCANODEINFO_H
