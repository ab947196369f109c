#include "KMonitorExtMgr.h"

#include "KException.h"
#include "KMEventProcessorContext.h"
#include "KMEventProcessorSend.h"
#include "KMEventProcessorSerialize.h"
#include "KMEventsReport.h"
#include "KMNetworkClient.h"
#include "KMRequestsStatContainer.h"
#include "KMonitorDefines.h"
#include "MonitorLog.h"

#include <unistd.h>

KMonitorExtMgr* KMonitorExtMgr::theMonitorExtMgr = nullptr;

bool KMonitorExtMgr::init(const KMonitorExtConfig& config)
{
    if (theMonitorExtMgr)
        throw KException("MonitorExtMgr already initialized");
    try {
        theMonitorExtMgr = new KMonitorExtMgr(config);
    } catch (const KException&) {
        return false;
    }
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

// The semaphore is built (and its name checked) before the body runs; a bad
// name throws out of the constructor like any other part that fails.
KMonitorExtMgr::KMonitorExtMgr(const KMonitorExtConfig& config)
    : _networkClient(nullptr),
      _requestsStatContainer(nullptr),
      _processor(nullptr),
      _config(config),
      _monitorExtMgrSemCount(5000, QStringLiteral("monitor_agents2"), 0660, KDebug::STDERR)
{
    try {
        KMonitorDefines::loadLookupTables();
        _networkClient = new KMNetworkClient(QString::fromLatin1(_config._networkClientParameter));
        KMRequestsStatContainer::Config* statConfig = new KMRequestsStatContainer::Config;
        statConfig->_shmSize = _config._shmSize;
        statConfig->_maxRequestLifetime = _config._maxRequestLifetime;
        statConfig->_prefix = _config._prefix;
        _requestsStatContainer = new KMRequestsStatContainer(statConfig);
        _processor = new KMEventProcessorSerialize(new KMEventProcessorSend(nullptr, _networkClient));
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KERROR) << "Faild to Construct KMonitorExtMgr." << e.what();
        freeParts();
        throw;
    }
}

KMonitorExtMgr::~KMonitorExtMgr()
{
    KLOG(MON_LOG, KDebug::KDBG3) << getpid() << "~KMonitorExtMgr()";
    freeParts();
    KLOG(MON_LOG, KDebug::KDBG3) << getpid() << "~KMonitorExtMgr() - ended";
}

void KMonitorExtMgr::freeParts()
{
    delete _networkClient;
    _networkClient = nullptr;
    delete _requestsStatContainer;
    _requestsStatContainer = nullptr;
    delete _processor;
    _processor = nullptr;
}

void KMonitorExtMgr::startup()
{
    KLOG(MON_LOG, KDebug::KDBG2) << "KMonitorExtMgr::startup uid:" << quint32(geteuid());
    KLOG(MON_LOG, KDebug::KDBG1) << "KMonitorExtMgr Starting Up";
    _config.dump();
    KLOG(MON_LOG, KDebug::KDBG1) << "KMonitorExtMgr::startup->  Starting Network Client...";
    _networkClient->startup();
    KLOG(MON_LOG, KDebug::KDBG2) << "KMonitorExtMgr::startup->  Starting Requests Statistics Container...";
    _requestsStatContainer->startup();
    KLOG(MON_LOG, KDebug::KDBG1) << "KMonitorExtMgr Startup Completed";
}

void KMonitorExtMgr::shutdown()
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMonitorExtMgr Shutting Down";
    KLOG(MON_LOG, KDebug::KDBG2) << "KMonitorExtMgr::shutdown->  Shutting Down Network Client...";
    _networkClient->shutdown();
    KLOG(MON_LOG, KDebug::KDBG2) << "KMonitorExtMgr::shutdown->  Shutting Down Requests Statistics Container...";
    _requestsStatContainer->shutdown();
    _monitorExtMgrSemCount.release(1);
    KLOG(MON_LOG, KDebug::KDBG1) << "KMonitorExtMgr Shutdown Completed";
}

void KMonitorExtMgr::processEvent(KMEventsReport* eventsReport)
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMonitorExtMgr::reportEvent()";
    if (!eventsReport)
        throw KException("KMonitorExtMgr::reportEvent got NULL event");
    if (!eventsReport->hasActions()) {
        KLOG(MON_LOG, KDebug::KDBG3)
            << "No actions found for the current events report, clearing formatted super globals";
        eventsReport->getRequest().setVarExportSuperGlobals(QByteArray(), QByteArray(), QByteArray(), QByteArray());
    }
    KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
    context.setEventsReport(eventsReport);
    context.setTimestampThreshold(0);
    context.setClearDb(true);
    _processor->process(&context);
}

void KMonitorExtMgr::deleteAllEvents()
{
    KMEventProcessorContext context(KMEventProcessorContext::PT_CLEAR_CACHING);
    context.setClearDb(true);
    _processor->process(&context);
}
