#ifndef NCADAEMONRESTARTEVENT_H
#define NCADAEMONRESTARTEVENT_H

#include "NCAEvent.h"

/// The restart or reload of one component starts (even id) or ended (odd id), ids 28-43.
class NCADaemonRestartEvent : public NCAEvent
{
public:
    NCADaemonRestartEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCADaemonRestartEvent(*this); }

    /// The daemon was reloaded rather than restarted.
    bool _isReload = false;
};

#endif // NCADAEMONRESTARTEVENT_H
