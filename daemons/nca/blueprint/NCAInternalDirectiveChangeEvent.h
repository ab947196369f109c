#ifndef NCAINTERNALDIRECTIVECHANGEEVENT_H
#define NCAINTERNALDIRECTIVECHANGEEVENT_H

#include "NCAEvent.h"

class NCA;

/// One of the daemon's own directives changed (id 55).
class NCAInternalDirectiveChangeEvent : public NCAEvent
{
public:
    NCAInternalDirectiveChangeEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCAInternalDirectiveChangeEvent(*this); }

    QString _name;
    QString _value;
    /// Borrowed for the dispatch.
    NCA* _daemon = nullptr;
};

#endif // NCAINTERNALDIRECTIVECHANGEEVENT_H
