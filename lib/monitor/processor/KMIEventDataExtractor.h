#ifndef KMIEVENTDATAEXTRACTOR_H
#define KMIEVENTDATAEXTRACTOR_H

#include <QtCore/QByteArray>

class KMEventsReport;

/// What a producer knows about the running request beyond the measured values:
/// location, call stack, arguments, request data and super-globals. The events
/// reporter owns one; the finalize stage fills first occurrences through it.
/// Each fill acts on the report's current event or on its request.
class KMIEventDataExtractor
{
public:
    struct Location
    {
        QByteArray fileName;
        QByteArray className;
        QByteArray objectName;
        QByteArray functionName;
        qint32 line = 0;
        bool isStatic = false;
    };

    virtual ~KMIEventDataExtractor() = default;
    virtual void initialize() = 0;
    virtual void finalize() = 0;
    virtual void fillFuncParams(KMEventsReport* eventsReport) = 0;
    virtual void fillRequestData(KMEventsReport* eventsReport) = 0;
    virtual void fillSuperGlobals(KMEventsReport* eventsReport) = 0;
    virtual void fillBacktrace(KMEventsReport* eventsReport) = 0;
    virtual void fillLocation(KMEventsReport* eventsReport) = 0;
    virtual void fillSuperGlobalsVarExport(KMEventsReport* eventsReport) = 0;
    virtual void extractCurrentLocationData(Location& location) = 0;
    virtual void fillJobId(KMEventsReport* eventsReport) = 0;
    virtual float getLoad() = 0;
};

#endif // KMIEVENTDATAEXTRACTOR_H
