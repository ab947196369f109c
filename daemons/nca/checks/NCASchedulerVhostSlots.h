#ifndef NCASCHEDULERVHOSTSLOTS_H
#define NCASCHEDULERVHOSTSLOTS_H

#include "KEventHandler.h"

class NCASchedulerThread;
class NCAVHostEvent;

/// The scheduler's slots for what its virtual-host check finds: the host
/// tables are updated at once and the deployment daemon is told over its
/// channel; a modified host of the product's own also becomes a node
/// message of the cycle. A missing host, and a modified one of the product's
/// own, are collected as message-centre entries of the cycle. Connected on
/// the scheduler's bus.
class NCASchedulerVhostSlots : public KEventHandler
{
public:
    explicit NCASchedulerVhostSlots(NCASchedulerThread& scheduler);
    ~NCASchedulerVhostSlots() override;

    void onVhostMissing(NCAVHostEvent& event);
    void onVhostModified(NCAVHostEvent& event);
    void onVhostAdded(NCAVHostEvent& event);
    void onVhostWrongOwner(NCAVHostEvent& event);

    /// Seconds to wait for the deployment daemon's reply.
    static int _replyTimeoutSeconds;

private:
    void connectAll(bool connect);

    NCASchedulerThread& _scheduler;
};

#endif // NCASCHEDULERVHOSTSLOTS_H
