#ifndef NCAENABLESERVEREVENT_H
#define NCAENABLESERVEREVENT_H

#include "NCAEvent.h"

/// Enabling this server starts (id 12) or ends (id 13).
class NCAEnableServerEvent : public NCAEvent
{
public:
    NCAEnableServerEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCAEnableServerEvent(*this); }

    QString _nodeIp;
    bool _flag = true;
};

#endif // NCAENABLESERVEREVENT_H
