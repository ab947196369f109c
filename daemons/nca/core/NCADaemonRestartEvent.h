#ifndef NCADAEMONRESTARTEVENT_H
#define NCADAEMONRESTARTEVENT_H

#include "NCAEvent.h"

/// One component is restarted or reloaded (ids 28-43: even starting, odd ended).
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
