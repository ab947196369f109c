#include "KMEventsReporter.h"

#include "KException.h"
#include "KMEventsReport.h"
#include "KMIEventDataExtractor.h"
#include "KMonitorExtMgr.h"
#include "MonitorLog.h"

#include <QtCore/QDateTime>

#include <atomic>

const char* const KMEventsReporter::CollectorUptimeShmName = "CollectorUptimeSHM";

namespace
{
// Attachment failures logged by this process; after five it stays quiet.
std::atomic<int> s_attachFailures{0};
} // namespace

KMEventsReporter::KMEventsReporter(CallerContext callerContext, qint32 traceMode, qint32 traceDuration)
    : _eventDataExtractor(nullptr),
      _eventsReport(nullptr),
      _monitorExtMgr(nullptr),
      _eventReportingEnabled(false),
      _lastKnownCollectorUptimeTimestamp(0),
      _collectorUptimeTimestampPtr(nullptr),
      _isOk(false),
      _callerContext(callerContext)
{
    _eventsReport = new KMEventsReport(traceMode, traceDuration);
    if (IsShmRequired()) {
        _isOk = doAttachShm();
    } else {
        KLOG(MON_LOG, KDebug::KDBG1) << "KMEventsReporter:: context is Monitor UI, SHM is not allocated";
        _isOk = true;
    }
}

KMEventsReporter::~KMEventsReporter()
{
    delete _eventsReport;
    _eventsReport = nullptr;
    delete _eventDataExtractor;
    _eventDataExtractor = nullptr;
    _collectorUptimeTimestampPtr = nullptr;
    _collectorUptimeTimestamp.close();
}

bool KMEventsReporter::IsShmRequired() const
{
    return _callerContext == KMonitorDefines::MONITOR_EXT || _callerContext == KMonitorDefines::EVENTD;
}

bool KMEventsReporter::doAttachShm()
{
    if (_collectorUptimeTimestamp.baseAddress())
        return true;
    try {
        // The event daemon's segment, of whichever user of its set runs it.
        _collectorUptimeTimestamp.trustDaemon(KDaemonPeer::Eventd);
        if (!_collectorUptimeTimestamp.attachReadOnly(CollectorUptimeShmName)) {
            const int failures = s_attachFailures++;
            if (failures <= 4) {
                KLOG(MON_LOG, KDebug::KWARNING)
                    << "Failed to connect to mmap file" << _collectorUptimeTimestamp.getFilename() << ":"
                    << _collectorUptimeTimestamp.errorString();
                if (failures == 4)
                    KLOG(MON_LOG, KDebug::KNOTICE)
                        << "Note: the above error will not be reported again until next restart";
            }
            return false;
        }
        // Only a segment that holds the whole stamp is read.
        _collectorUptimeTimestampPtr =
            static_cast<const volatile qint64*>(_collectorUptimeTimestamp.offsetToPtr(0, sizeof(qint64)));
        if (!_collectorUptimeTimestampPtr) {
            _collectorUptimeTimestamp.close();
            return false;
        }
        _lastKnownCollectorUptimeTimestamp = *_collectorUptimeTimestampPtr;
        KLOG(MON_LOG, KDebug::KDBG1) << "_collectorUptimeTimestamp =" << _lastKnownCollectorUptimeTimestamp;
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KWARNING) << e.what();
        return false;
    }
    _isOk = true;
    return true;
}

bool KMEventsReporter::isEventdRestarted()
{
    return IsShmRequired() && _collectorUptimeTimestampPtr &&
           *_collectorUptimeTimestampPtr != _lastKnownCollectorUptimeTimestamp;
}

void KMEventsReporter::initializeReporting()
{
    if (IsShmRequired())
        doAttachShm();
    if (!_isOk)
        return;
    if (_eventDataExtractor)
        _eventDataExtractor->initialize();
    _eventReportingEnabled = true;
    if (!takeEventdRestart())
        return;
    if (_monitorExtMgr)
        _monitorExtMgr->deleteAllEvents();
    deleteAllEvents();
}

bool KMEventsReporter::takeEventdRestart()
{
    if (!IsShmRequired() || !_collectorUptimeTimestampPtr)
        return false;
    const qint64 stamp = *_collectorUptimeTimestampPtr;
    if (stamp == _lastKnownCollectorUptimeTimestamp)
        return false;
    KLOG(MON_LOG, KDebug::KDBG1)
        << "Collector Uptime Timestamp is newer than last checked. Deleting all aggregation history";
    _lastKnownCollectorUptimeTimestamp = stamp;
    return true;
}

void KMEventsReporter::finalizeReporting()
{
    if (IsShmRequired())
        doAttachShm();
    if (!_isOk)
        return;
    _eventReportingEnabled = false;
    try {
        _eventsReport->trimm();
        if (_monitorExtMgr && _eventsReport->numOfEvents() > 0)
            _monitorExtMgr->processEvent(_eventsReport);
        else
            KLOG(MON_LOG, KDebug::KDBG3) << "No Events to Report!";
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KWARNING) << "Failed to Process Event. Reason:" << e.what();
    }
    if (_eventDataExtractor)
        _eventDataExtractor->finalize();
    if (_eventsReport)
        _eventsReport->clear();
    _configuration.resetEnabledEventTypesBM();
}

KMEvent& KMEventsReporter::newEvent(KMonitorDefines::EVENT_TYPES_t eventType)
{
    KMEvent& event = _eventsReport->newEvent();
    event.setEventType(eventType);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    event.setFirstOccurance(now);
    event.setLastOccurance(now);
    event.setRepeats(1);
    return event;
}

void KMEventsReporter::setAppId(qint32 appId)
{
    _eventsReport->getRequest().setAppId(appId);
}

void KMEventsReporter::setRequestUid(const QByteArray& uid)
{
    _eventsReport->getRequest().setRequestUid(uid);
}

const QByteArray& KMEventsReporter::getRequestUid() const
{
    return _eventsReport->getRequest().getRequestUid();
}
