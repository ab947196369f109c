#ifndef NCAEXTENTIONSTATUSCHANGEDEVENT_H
#define NCAEXTENTIONSTATUSCHANGEDEVENT_H

#include "NCAEvent.h"

/// An extension was enabled or disabled (id 17).
class NCAExtentionStatusChangedEvent : public NCAEvent
{
public:
    NCAExtentionStatusChangedEvent(int eventId, NCAConfig* config, KDbConnection* connection,
                                   const QString& extensionName, bool enabled)
        : NCAEvent(eventId, config, connection), _extensionName(extensionName), _enabled(enabled)
    {
    }
    KEvent* clone() const override { return new NCAExtentionStatusChangedEvent(*this); }

    QString _extensionName;
    bool _enabled;
    /// The change was also recorded in the blueprint tables.
    bool _updateBlueprint = false;
    /// PHP must restart for the change to take effect.
    bool _requiresRestart = true;
};

#endif // NCAEXTENTIONSTATUSCHANGEDEVENT_H
