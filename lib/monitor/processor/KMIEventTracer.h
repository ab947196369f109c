#ifndef KMIEVENTTRACER_H
#define KMIEVENTTRACER_H

#include <QtCore/QByteArray>

/// The tracer an events reporter hands events to that ask for a code trace:
/// it decides per request whether the code tracer collects, and gets a trace
/// dump for an event. The reporter owns it.
class KMIEventTracer
{
public:
    virtual ~KMIEventTracer() = default;
    /// Request start.
    virtual void initialize() = 0;
    /// Asks for a dump for the event; the outputs keep -1 and empty unless one was obtained.
    virtual void traceEvent(const QByteArray& matchingRuleName, const QByteArray& aggKey, qint32& tracingMode,
                            qint32 tracingDuration, qint32& tracingEventId, QByteArray& tracingDumpFileName) = 0;
    /// Request end.
    virtual void finalize() = 0;
};

#endif // KMIEVENTTRACER_H
