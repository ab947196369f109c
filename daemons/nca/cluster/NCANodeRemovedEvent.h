/*
 * Gives the removed-member event its own type, with no data beyond NCAEvent's.
 */
#ifndef NCANODEREMOVEDEVENT_H
#define NCANODEREMOVEDEVENT_H

#include "NCAEvent.h"

/// A cluster member was removed (id 45).
class NCANodeRemovedEvent : public NCAEvent
{
public:
    // The id is passed on as given, without a check.
    NCANodeRemovedEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCANodeRemovedEvent(*this); }
};

#endif // NCANODEREMOVEDEVENT_H
