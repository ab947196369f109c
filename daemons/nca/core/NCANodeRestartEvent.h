#ifndef NCANODERESTARTEVENT_H
#define NCANODERESTARTEVENT_H

#include "NCAEvent.h"

/// A server restart (ids 6, 7, 9).
class NCANodeRestartEvent : public NCAEvent
{
public:
    NCANodeRestartEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCANodeRestartEvent(*this); }

    /// The flag argument of the restart handler that raised it.
    bool _restartFlag = false;
    /// Audit id of the raising task row; -1 when no task raised it (the
    /// status repair of the main loop), which audits nothing.
    int _taskAuditId = -1;
    /// The restart happens while all applications are being redeployed.
    bool _appsRedeployInProgress = false;
};

#endif // NCANODERESTARTEVENT_H
