/*
 * Adds no data to NCAEvent beyond its own type; clone() returns a heap copy of that same type,
 * which the caller has to delete.
 */
#ifndef NCAPAGECACHERULESUPDATEDEVENT_H
#define NCAPAGECACHERULESUPDATEDEVENT_H

#include "NCAEvent.h"

/// The page-cache rules were written again (id 48).
class NCAPageCacheRulesUpdatedEvent : public NCAEvent
{
public:
    NCAPageCacheRulesUpdatedEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCAPageCacheRulesUpdatedEvent(*this); }
};

#endif // NCAPAGECACHERULESUPDATEDEVENT_H
