#ifndef NCADIRECTIVEBLUEPRINTERROR_H
#define NCADIRECTIVEBLUEPRINTERROR_H

#include "NCAEvent.h"

/// A directive on disk differs from the blueprint (id 18).
class NCADirectiveBlueprintError : public NCAEvent
{
public:
    NCADirectiveBlueprintError(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCADirectiveBlueprintError(*this); }

    /// The directive's name.
    QString _directiveName;
    /// What the ini file holds (or the directive's default when it lacks it).
    QString _actualValue;
    /// What the blueprint holds.
    QString _expectedValue;
    QString _iniFile;
};

#endif // NCADIRECTIVEBLUEPRINTERROR_H
