#include "KMGenericEventsReporter.h"

#include "KException.h"
#include "KMEvent.h"
#include "KMEventProcessorAggregate.h"
#include "KMEventProcessorApplyRules.h"
#include "KMEventProcessorContext.h"
#include "KMEventProcessorFinalizeEvent.h"
#include "KMEventProcessorSend.h"
#include "KMEventProcessorSerialize.h"
#include "KMEventRulesSetMgr.h"
#include "KMEventsReport.h"
#include "KMNetworkClient.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "MonitorLog.h"

KMGenericEventsReporter::KMGenericEventsReporter(CallerContext callerContext)
    : KMEventsReporter(callerContext, 0, 0),
      _networkClient(nullptr),
      _eventProcessor(nullptr),
      _eventsReportProcessor(nullptr),
      _lastSendFailed(false)
{
}

KMGenericEventsReporter::~KMGenericEventsReporter()
{
    // The send stage only borrows the client.
    delete _eventsReportProcessor;
    delete _eventProcessor;
    delete _networkClient;
}

void KMGenericEventsReporter::init(const QByteArray& networkPath, const QByteArray& rulesFile)
{
    if (!_isOk)
        return;
    KMEventRulesSetMgr::get()->loadRulesFromFile(rulesFile, false);

    const int nul = networkPath.indexOf('\0');
    _networkClient = new KMNetworkClient(QString::fromLatin1(nul < 0 ? networkPath : networkPath.left(nul)));

    KMProcessor* finalize = new KMEventProcessorFinalizeEvent(nullptr);
    KMProcessor* aggregate = new KMEventProcessorAggregate(finalize);
    _eventProcessor = new KMEventProcessorApplyRules(rulesFile, aggregate);

    KMProcessorReloadConfigurationContext reload;
    reload.setAggConfiguration(300, 300, false, false, false);
    _eventProcessor->reloadConfiguration(&reload);

    _eventsReportProcessor = new KMEventProcessorSerialize(new KMEventProcessorSend(nullptr, _networkClient));
    _isOk = true;
}

void KMGenericEventsReporter::initializeReporting()
{
    if (!_isOk)
        return;
    _eventReportingEnabled = true;
    if (IsShmRequired())
        doAttachShm();
    if (takeEventdRestart())
        deleteAllEvents();
}

void KMGenericEventsReporter::finalizeReporting()
{
    if (!_isOk)
        return;
    _eventReportingEnabled = false;
    _lastSendFailed = false;
    _lastSendError.clear();
    try {
        _eventsReport->trimm();
        if (_eventsReport->numOfEvents() > 0 && _eventsReportProcessor) {
            KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
            context.setEventsReport(_eventsReport);
            context.setClearDb(true);
            _eventsReportProcessor->process(&context);
        } else {
            KLOG(MON_LOG, KDebug::KDBG3) << "No Events to Report!";
        }
    } catch (const KException& e) {
        _lastSendFailed = true;
        _lastSendError = QString::fromLocal8Bit(e.what());
        KLOG(MON_LOG, KDebug::KWARNING) << "Failed to Process Event. Reason:" << e.what();
    }
    _eventsReport->clear();
}

void KMGenericEventsReporter::reportEvent(KMonitorDefines::EVENT_TYPES_t eventType, const QByteArray& details)
{
    if (!_isOk)
        return;
    initializeReporting();
    newEvent(eventType).setExtraData(details);
    finalizeReporting();
}
