#ifndef NCACONFIGURATIONEXPORTEVENT_H
#define NCACONFIGURATIONEXPORTEVENT_H

#include "NCAEvent.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QSet>

/// A configuration export (id 93): each handler adds its files.
class NCAConfigurationExportEvent : public NCAEvent
{
public:
    NCAConfigurationExportEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCAConfigurationExportEvent(*this); }

    /// File name to content.
    QMap<QString, QByteArray> _files;
    /// Directive names that must not be exported.
    QSet<QString> _directivesBlacklist;
};

#endif // NCACONFIGURATIONEXPORTEVENT_H
