#ifndef NCADAEMONOFFLINEEVENT_H
#define NCADAEMONOFFLINEEVENT_H

#include "NCAEvent.h"

/// A sibling daemon is offline (id 24).
class NCADaemonOfflineEvent : public NCAEvent
{
public:
    NCADaemonOfflineEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCADaemonOfflineEvent(*this); }

    /// The daemon's key ("jb" for the Java bridge).
    QString _daemonName;
};

#endif // NCADAEMONOFFLINEEVENT_H
