#ifndef NCAMONITORRULESUPDATEDEVENT_H
#define NCAMONITORRULESUPDATEDEVENT_H

#include "NCAEvent.h"

/// The monitor rules were exported again (id 47).
class NCAMonitorRulesUpdatedEvent : public NCAEvent
{
public:
    NCAMonitorRulesUpdatedEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCAMonitorRulesUpdatedEvent(*this); }
};

#endif // NCAMONITORRULESUPDATEDEVENT_H
