#ifndef KMONITOREXTMGR_H
#define KMONITOREXTMGR_H

#include "KMonitorExtConfig.h"
#include "KSemaphore.h"

class KMEventsReport;
class KMNetworkClient;
class KMProcessor;
class KMRequestsStatContainer;

/// The monitor extension's process-wide manager: it owns what outlives single
/// requests and talks to the outside, the network client to the event daemon,
/// the per-URL request statistics that all PHP processes share, and the tail
/// of the report chain (serialize, then send).
class KMonitorExtMgr
{
public:
    /// Creates the singleton; false when a part of it cannot be built.
    /// Throws KException when it exists already.
    static bool init(const KMonitorExtConfig& config);
    /// Throws KException when there is none.
    static KMonitorExtMgr* getInstance();
    static void destroy();

    /// Starts the network client and attaches (or creates) the shared statistics.
    void startup();
    void shutdown();
    /// Sends a finished report; without actions its formatted super-globals
    /// are dropped first. Exceptions of the chain pass to the caller.
    void processEvent(KMEventsReport* eventsReport);
    /// Passes a clear-caching request down the report chain.
    void deleteAllEvents();
    KMRequestsStatContainer* getRequestsStatContainer() const { return _requestsStatContainer; }
    const KMonitorExtConfig& getConfig() const { return _config; }

private:
    explicit KMonitorExtMgr(const KMonitorExtConfig& config);
    ~KMonitorExtMgr();
    KMonitorExtMgr(const KMonitorExtMgr&) = delete;
    KMonitorExtMgr& operator=(const KMonitorExtMgr&) = delete;

    void freeParts();

    KMNetworkClient* _networkClient;
    KMRequestsStatContainer* _requestsStatContainer;
    KMProcessor* _processor;
    KMonitorExtConfig _config;
    KSemaphore _monitorExtMgrSemCount;

    static KMonitorExtMgr* theMonitorExtMgr;
};

#endif // KMONITOREXTMGR_H
