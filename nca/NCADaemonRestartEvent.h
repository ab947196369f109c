#ifndef NCADAEMONRESTARTEVENT_H
#define NCADAEMONRESTARTEVENT_H

#include "NCAEvent.h"

/// Before and after the restart or reload of one component (ids 28 to 43:
/// even id starting, odd id ended).
class NCADaemonRestartEvent : public NCAEvent
{
public:
    NCADaemonRestartEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCADaemonRestartEvent(*this); }

    /// The component was reloaded rather than restarted.
    bool _isReload = false;
};

#endif // NCADAEMONRESTARTEVENT_H
