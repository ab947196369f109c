#ifndef NCACONFIGTESTFAILEDEVENT_H
#define NCACONFIGTESTFAILEDEVENT_H

#include "NCAEvent.h"

/// The web server's configuration test failed (id 94).
class NCAConfigTestFailedEvent : public NCAEvent
{
public:
    NCAConfigTestFailedEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCAConfigTestFailedEvent(*this); }

    /// The test's error output.
    QString _errorText;
};

#endif // NCACONFIGTESTFAILEDEVENT_H
