/*
 * Holds one process-wide manager through which events reports and clear-caching requests enter a
 * processor chain. init() has to run before getInstance(), which throws otherwise, and destroy()
 * clears the pointer so that init() can run again. Each request travels in a context whose type
 * tells the chain what it carries.
 */
#include "KMonitorExtMgr.h"

#include "KException.h"
#include "KMEventProcessorContext.h"
#include "KMEventProcessorSend.h"
#include "KMEventProcessorSerialize.h"
#include "KMEventsReport.h"
#include "KMNetworkClient.h"
#include "MonitorLog.h"

KMonitorExtMgr* KMonitorExtMgr::theMonitorExtMgr = nullptr;

bool KMonitorExtMgr::init(const QString& networkClientParameter)
{
    if (theMonitorExtMgr)
        throw KException("MonitorExtMgr already initialized");
    theMonitorExtMgr = new KMonitorExtMgr(networkClientParameter);
    return true;
}

KMonitorExtMgr* KMonitorExtMgr::getInstance()
{
    if (!theMonitorExtMgr)
        throw KException("MonitorExtMgr has not been initialized");
    return theMonitorExtMgr;
}

void KMonitorExtMgr::destroy()
{
    delete theMonitorExtMgr;
    theMonitorExtMgr = nullptr;
}

// The header declares _networkClient before _processor, so the client exists when it is handed to
// the send step. Swapping those declarations would pass an uninitialized pointer.
KMonitorExtMgr::KMonitorExtMgr(const QString& networkClientParameter)
    : _networkClient(new KMNetworkClient(networkClientParameter)),
      _processor(new KMEventProcessorSerialize(new KMEventProcessorSend(nullptr, _networkClient))),
      _deleteAllEventsCalls(0)
{
    KMonitorDefines::loadLookupTables();
}

KMonitorExtMgr::~KMonitorExtMgr()
{
    delete _networkClient;
    _networkClient = nullptr;
    delete _processor;
    _processor = nullptr;
}

void KMonitorExtMgr::startup()
{
    _networkClient->startup();
}

void KMonitorExtMgr::shutdown()
{
    _networkClient->shutdown();
}

void KMonitorExtMgr::processEvent(KMEventsReport* eventsReport)
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMonitorExtMgr::reportEvent()";
    if (!eventsReport)
        throw KException("KMonitorExtMgr::reportEvent got NULL event");
    // This changes the caller's own report, and it has to happen before the chain serializes it.
    if (!eventsReport->hasActions()) {
        KLOG(MON_LOG, KDebug::KDBG3)
            << "No actions found for the current events report, clearing formatted super globals";
        eventsReport->getRequest().setVarExportSuperGlobals(QByteArray(), QByteArray(), QByteArray(), QByteArray());
    }
    // The context lives on the stack and only for this call.
    KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
    context.setEventsReport(eventsReport);
    _processor->process(&context);
}

void KMonitorExtMgr::deleteAllEvents()
{
    // Counted before the chain runs, so a call that throws is counted too.
    ++_deleteAllEventsCalls;
    KMEventProcessorContext context(KMEventProcessorContext::PT_CLEAR_CACHING);
    _processor->process(&context);
}
