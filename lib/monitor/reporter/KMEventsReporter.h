#ifndef KMEVENTSREPORTER_H
#define KMEVENTSREPORTER_H

#include "KMEventsConfiguration.h"
#include "KMMapAllocator.h"
#include "KMonitorDefines.h"

class KMEvent;
class KMEventsReport;
class KMIEventDataExtractor;
class KMonitorExtMgr;

/// The base of every producer of monitor events: owns the report of the
/// current request (or activity) and the events configuration, creates events,
/// and frames each request. At its end the report goes to the monitor
/// manager, whose chain sends it to the event daemon.
///
/// Reporters of the monitor extension and of the event daemon also watch the
/// daemon's up-time stamp "CollectorUptimeSHM": when it changes, the process
/// drops its aggregation history.
class KMEventsReporter
{
public:
    typedef KMonitorDefines::CallerContext CallerContext;

    KMEventsReporter(CallerContext callerContext, qint32 traceMode, qint32 traceDuration);
    virtual ~KMEventsReporter();

    /// Request start.
    virtual void initializeReporting();
    /// Request end: hands a non-empty report to the manager, then clears it.
    /// A failing chain is logged; the report is lost.
    virtual void finalizeReporting();
    /// Forgets the aggregation state of the subclass's own chain.
    virtual void deleteAllEvents() = 0;
    /// Whether the stamp has changed since this process last saw it.
    virtual bool isEventdRestarted();

    KMEventsReport* getEventsReport() const { return _eventsReport; }
    void setAppId(qint32 appId);
    void setRequestUid(const QByteArray& uid);
    const QByteArray& getRequestUid() const;
    KMEventsConfiguration& getConfiguration() { return _configuration; }
    const KMEventsConfiguration& getConfiguration() const { return _configuration; }
    /// Takes ownership.
    void setEventDataExtractor(KMIEventDataExtractor* extractor) { _eventDataExtractor = extractor; }
    KMIEventDataExtractor* getEventDataExtractor() const { return _eventDataExtractor; }
    void setMonitorExtMgr(KMonitorExtMgr* monitorExtMgr) { _monitorExtMgr = monitorExtMgr; }
    void enableEventReporting() { _eventReportingEnabled = true; }
    void disableEventReporting() { _eventReportingEnabled = false; }
    bool isEventReportingEnabled() const { return _eventReportingEnabled; }
    bool isOk() const { return _isOk; }

    /// The name of the up-time stamp's shared-memory segment.
    static const char* const CollectorUptimeShmName;

protected:
    /// A new event of the type in the report, occurring now, once.
    virtual KMEvent& newEvent(KMonitorDefines::EVENT_TYPES_t eventType);
    bool doAttachShm();
    bool IsShmRequired() const;
    /// When the up-time stamp has moved since this process last saw it, takes
    /// the new one and says so: the caller then drops its aggregation history.
    bool takeEventdRestart();

    KMIEventDataExtractor* _eventDataExtractor;
    KMEventsReport* _eventsReport;
    KMonitorExtMgr* _monitorExtMgr;
    bool _eventReportingEnabled;
    KMMapAllocator _collectorUptimeTimestamp;
    qint64 _lastKnownCollectorUptimeTimestamp;
    const volatile qint64* _collectorUptimeTimestampPtr;
    bool _isOk;
    CallerContext _callerContext;

public:
    KMEventsConfiguration _configuration;

private:
    KMEventsReporter(const KMEventsReporter&) = delete;
    KMEventsReporter& operator=(const KMEventsReporter&) = delete;
};

#endif // KMEVENTSREPORTER_H
