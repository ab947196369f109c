#ifndef NCAVHOSTSHANDLER_H
#define NCAVHOSTSHANDLER_H

#include "KDbConnectionPtr.h"
#include "NCADirectiveHandler.h"

class NCAConfig;
class NCAEvent;
class NCAEventDispatcher;
class NCADisableServerEvent;
class NCADisconnectClusterEvent;
class NCAEnableServerEvent;
class NCAIdleEvent;
class NCAJoinClusterEvent;
class NCANodeRestartEvent;
class NCAVHostEvent;

/// Makes the virtual-host model follow the node into and out of a cluster:
/// the single server's own hosts and applications go before a join, the
/// cluster's product-created hosts are written out after a join or an enable,
/// this node's rows go when it leaves or is disabled, and pending-restart
/// rows are cleared when a restart ends. Keeps no state between events.
class NCAVhostsHandler : public NCADirectiveHandler
{
public:
    explicit NCAVhostsHandler(NCAEventDispatcher* dispatcher);
    ~NCAVhostsHandler() override;

    void onClusterDisconnectStart(NCADisconnectClusterEvent& event);
    void onClusterDisconnectEnd(NCADisconnectClusterEvent& event);
    void onJoinClusterStarted(NCAJoinClusterEvent& event);
    void onJoinClusterStarting(NCAJoinClusterEvent& event);
    void onJoinClusterEnd(NCAJoinClusterEvent& event);
    void onDisableServerStart(NCADisableServerEvent& event);
    void onEnableServerStart(NCAEnableServerEvent& event);
    void onDeployAllAppsStart(NCAEvent& event);
    void onDeployAllAppsEnd(NCAEvent& event);
    void onIdle(NCAIdleEvent& event);
    void onRestartEnded(NCANodeRestartEvent& event);
    void onVhostAddError(NCAVHostEvent& event);

    void doRedeployClusterVhosts(const NCAConfig& config, KDbConnectionPtr conn);
    void cleanupBeforeLeavingCluster(const NCAConfig& config, KDbConnectionPtr conn);
    void doDeleteClusterVhosts(NCAEvent& event);

    /// Empties the applications directory and re-creates its default-site
    /// folder; never throws.
    static void deleteAppsData(const NCAConfig& config);
};

#endif // NCAVHOSTSHANDLER_H
