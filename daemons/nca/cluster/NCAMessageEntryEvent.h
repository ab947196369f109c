#ifndef NCAMESSAGEENTRYEVENT_H
#define NCAMESSAGEENTRYEVENT_H

#include "NCAEvent.h"
#include "NCAEventId.h"

/// A new message-centre entry (id 49): the GUI is told about its type.
class NCAMessageEntryEvent : public NCAEvent
{
public:
    NCAMessageEntryEvent(int type, int severity, NCAConfig* config = nullptr, KDbConnection* connection = nullptr)
        : NCAEvent(NCAEventId::MessageEntry, config, connection), _type(type), _severity(severity)
    {
    }
    KEvent* clone() const override { return new NCAMessageEntryEvent(*this); }

    qint32 _type;
    qint32 _severity;
};

#endif // NCAMESSAGEENTRYEVENT_H
