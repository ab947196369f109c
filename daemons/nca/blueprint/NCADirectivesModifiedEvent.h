#ifndef NCADIRECTIVESMODIFIEDEVENT_H
#define NCADIRECTIVESMODIFIEDEVENT_H

#include "NCAEvent.h"

#include <QtCore/QMap>
#include <QtCore/QPair>

/// Every directive one request changed (id 15).
class NCADirectivesModifiedEvent : public NCAEvent
{
public:
    NCADirectivesModifiedEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCADirectivesModifiedEvent(*this); }

    /// Directive name to (old value, new value), ordered by name.
    QMap<QString, QPair<QString, QString>> _changes;
};

#endif // NCADIRECTIVESMODIFIEDEVENT_H
