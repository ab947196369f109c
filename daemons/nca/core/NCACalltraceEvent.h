#ifndef NCACALLTRACEEVENT_H
#define NCACALLTRACEEVENT_H

#include "KDbConnectionPtr.h"
#include "KEvent.h"
#include "NCAConfig.h"

#include <QtCore/QStringList>

/// Trace files to delete (id 95). Keeps its own configuration and a counted
/// connection handle, like the virtual-host events.
class NCACalltraceEvent : public KEvent
{
public:
    NCACalltraceEvent(int eventId, const NCAConfig& config, KDbConnectionPtr connection)
        : KEvent(eventId), _config(config), _connection(connection)
    {
    }
    KEvent* clone() const override { return new NCACalltraceEvent(*this); }

    /// Stamped by the bus.
    int _auditId = 0;
    NCAConfig _config;
    KDbConnectionPtr _connection;
    /// The trace entries the task names.
    QStringList _traces;

protected:
    NCACalltraceEvent(const NCACalltraceEvent& other) = default;
};

#endif // NCACALLTRACEEVENT_H
