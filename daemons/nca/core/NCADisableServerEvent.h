#ifndef NCADISABLESERVEREVENT_H
#define NCADISABLESERVEREVENT_H

#include "NCAEvent.h"

/// Disabling this server starts (id 10) or ends (id 11).
class NCADisableServerEvent : public NCAEvent
{
public:
    NCADisableServerEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCADisableServerEvent(*this); }

    QString _nodeIp;
    bool _flag = true;
};

#endif // NCADISABLESERVEREVENT_H
