#ifndef NCAREDEPLOYEVENT_H
#define NCAREDEPLOYEVENT_H

#include "NCAEvent.h"

/// The redeploy of an application failed (id 73).
class NCARedeployEvent : public NCAEvent
{
public:
    NCARedeployEvent(int eventId, NCAConfig* config, KDbConnection* connection) : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCARedeployEvent(*this); }
};

#endif // NCAREDEPLOYEVENT_H
