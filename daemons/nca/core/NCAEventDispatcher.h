#ifndef NCAEVENTDISPATCHER_H
#define NCAEVENTDISPATCHER_H

#include "KEventDispatcher.h"

class KDbConnection;
class NCAConfig;
class NCAEvent;
class NCAVHostEvent;
class NCACalltraceEvent;

/// The node daemon's bus: stamps the audit id of the task in progress onto
/// its own events, and completes events that other threads queued with the
/// dispatching thread's configuration and connection.
class NCAEventDispatcher : public KEventDispatcher
{
public:
    NCAEventDispatcher();
    ~NCAEventDispatcher() override;

    /// The main bus, created on first use.
    static NCAEventDispatcher* get();

    void processEvent(NCAEvent& event);
    void processEvent(NCAVHostEvent& event);
    void processEvent(NCACalltraceEvent& event);
    void processEvent(KEvent& event);

    /// Dispatches and frees what was queued before the call; queued daemon
    /// events get the given configuration and connection.
    void processPendingEvents(NCAConfig* config, KDbConnection* connection);

    /// The audit id stamped onto daemon events; set by the task code.
    int _currentAuditId;

protected:
    void dispatchPending(KEvent& event) override;

private:
    NCAConfig* _pendingConfig;
    KDbConnection* _pendingConnection;
};

#endif // NCAEVENTDISPATCHER_H
