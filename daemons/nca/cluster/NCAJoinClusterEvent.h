#ifndef NCAJOINCLUSTEREVENT_H
#define NCAJOINCLUSTEREVENT_H

#include "NCAEvent.h"
#include "NCAJoinClusterInfo.h"

/// Joining a cluster: starting (2), started (3), ended before the restart (4), ended (5).
class NCAJoinClusterEvent : public NCAEvent
{
public:
    NCAJoinClusterEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCAJoinClusterEvent(*this); }

    /// A full copy of the join request.
    NCAJoinClusterInfo _joinInfo;
    /// True on ids 2 to 4; the outcome of the join on id 5.
    bool _succeeded = true;
    /// The join an upgrade asked for.
    bool _fromUpgrade = false;
};

#endif // NCAJOINCLUSTEREVENT_H
