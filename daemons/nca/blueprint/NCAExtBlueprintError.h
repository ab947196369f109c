#ifndef NCAEXTBLUEPRINTERROR_H
#define NCAEXTBLUEPRINTERROR_H

#include "NCAEvent.h"

/// An extension differs from the blueprint (ids 19, 20, 21, 23).
class NCAExtBlueprintError : public NCAEvent
{
public:
    NCAExtBlueprintError(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    NCAExtBlueprintError(int eventId, NCAConfig* config, KDbConnection* connection, const QString& extensionName)
        : NCAEvent(eventId, config, connection), _extensionName(extensionName)
    {
    }
    KEvent* clone() const override { return new NCAExtBlueprintError(*this); }

    /// The extension's name.
    QString _extensionName;
};

#endif // NCAEXTBLUEPRINTERROR_H
