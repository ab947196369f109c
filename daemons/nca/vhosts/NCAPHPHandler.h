#ifndef NCAPHPHANDLER_H
#define NCAPHPHANDLER_H

#include "KEventHandler.h"

class NCADaemonRestartEvent;
class NCADirectiveModifiedEvent;
class NCAExtentionStatusChangedEvent;
class NCAMonitorRulesUpdatedEvent;
class NCAPageCacheRulesUpdatedEvent;
class NCAVHostEvent;

/// Records in NCA_MESSAGES (key "PHP") each change that needs PHP restarted:
/// extension directives, extensions switched on or off, monitor and
/// page-cache rules, virtual hosts. The selective restart collects them; the
/// PHP restart (id 29) deletes them. Restarts nothing itself.
class NCAPHPHandler : public KEventHandler
{
public:
    explicit NCAPHPHandler(KEventDispatcher* bus);
    ~NCAPHPHandler() override;

    void onDirectiveModified(NCADirectiveModifiedEvent& event);
    void onExtensionStatusChanged(NCAExtentionStatusChangedEvent& event);
    void deleteMessages(NCADaemonRestartEvent& event);
    void onMonitorRulesUpdated(NCAMonitorRulesUpdatedEvent& event);
    void onPageCacheRulesUpdated(NCAPageCacheRulesUpdatedEvent& event);
    void onVhostAdded(NCAVHostEvent& event);
    void onVhostRemoved(NCAVHostEvent& event);
    void onVhostRedeployed(NCAVHostEvent& event);
    void onVhostModified(NCAVHostEvent& event);
};

#endif // NCAPHPHANDLER_H
