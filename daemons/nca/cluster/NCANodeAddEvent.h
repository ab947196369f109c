/*
 * Gives the added-member event its own type, with no data beyond NCAEvent's.
 */
#ifndef NCANODEADDEVENT_H
#define NCANODEADDEVENT_H

#include "NCAEvent.h"

/// A cluster member was added (id 46).
class NCANodeAddEvent : public NCAEvent
{
public:
    NCANodeAddEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    // Copies as NCANodeAddEvent, so the type survives cloning.
    KEvent* clone() const override { return new NCANodeAddEvent(*this); }
};

#endif // NCANODEADDEVENT_H
