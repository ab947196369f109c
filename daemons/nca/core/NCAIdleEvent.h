#ifndef NCAIDLEEVENT_H
#define NCAIDLEEVENT_H

#include "NCAEvent.h"
#include "NCAEventId.h"

/// Raised by the main loop after every task and when a pass finds none.
class NCAIdleEvent : public NCAEvent
{
public:
    NCAIdleEvent(NCAConfig* config, KDbConnection* connection) : NCAEvent(NCAEventId::Idle, config, connection) {}
    KEvent* clone() const override { return new NCAIdleEvent(*this); }
};

#endif // NCAIDLEEVENT_H
