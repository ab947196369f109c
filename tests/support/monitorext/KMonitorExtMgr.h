#ifndef KMONITOREXTMGR_H
#define KMONITOREXTMGR_H

#include <QtCore/QString>

class KMEventsReport;
class KMNetworkClient;
class KMProcessor;

/// Stand-in for the monitor extension's manager until that extension is built:
/// the part the events reporter reaches. It owns the network client to the
/// event daemon and the report chain (serialize, then send).
class KMonitorExtMgr
{
public:
    /// Creates the process's manager on the events transport parameter.
    static bool init(const QString& networkClientParameter);
    /// Throws KException when there is none.
    static KMonitorExtMgr* getInstance();
    static void destroy();

    void startup();
    void shutdown();
    /// Sends a finished report; without actions its formatted super-globals
    /// are dropped first. Exceptions of the chain pass to the caller.
    void processEvent(KMEventsReport* eventsReport);
    /// Passes a clear-caching request down the report chain.
    void deleteAllEvents();

    int deleteAllEventsCalls() const { return _deleteAllEventsCalls; }

private:
    explicit KMonitorExtMgr(const QString& networkClientParameter);
    ~KMonitorExtMgr();
    KMonitorExtMgr(const KMonitorExtMgr&) = delete;
    KMonitorExtMgr& operator=(const KMonitorExtMgr&) = delete;

    KMNetworkClient* _networkClient;
    KMProcessor* _processor;
    int _deleteAllEventsCalls;

    static KMonitorExtMgr* theMonitorExtMgr;
};

#endif // KMONITOREXTMGR_H
