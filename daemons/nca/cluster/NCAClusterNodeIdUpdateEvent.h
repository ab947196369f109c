#ifndef NCACLUSTERNODEIDUPDATEEVENT_H
#define NCACLUSTERNODEIDUPDATEEVENT_H

#include "NCAEvent.h"
#include "NCAEventId.h"

/// This node's cluster node id was updated; carries the node id it now has.
class NCAClusterNodeIdUpdateEvent : public NCAEvent
{
public:
    NCAClusterNodeIdUpdateEvent(NCAConfig* config, KDbConnection* connection, int newNodeId)
        : NCAEvent(NCAEventId::ClusterNodeIdUpdated, config, connection), _newNodeId(newNodeId)
    {
    }
    KEvent* clone() const override { return new NCAClusterNodeIdUpdateEvent(*this); }

    int _newNodeId;
};

#endif // NCACLUSTERNODEIDUPDATEEVENT_H
