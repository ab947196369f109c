#ifndef NCADISCONNECTCLUSTEREVENT_H
#define NCADISCONNECTCLUSTEREVENT_H

#include "NCAEvent.h"

/// A node leaves the cluster (ids 0, 1) or is removed by force (ids 57, 58).
class NCADisconnectClusterEvent : public NCAEvent
{
public:
    NCADisconnectClusterEvent(int eventId, NCAConfig* config, KDbConnection* connection, const QString& nodeIp,
                              bool flag)
        : NCAEvent(eventId, config, connection), _nodeIp(nodeIp), _flag(flag)
    {
    }
    KEvent* clone() const override { return new NCADisconnectClusterEvent(*this); }

    /// The address of the node concerned.
    QString _nodeIp;
    /// True, except on id 1: whether the daemon came back up after leaving.
    bool _flag;
};

#endif // NCADISCONNECTCLUSTEREVENT_H
