#ifndef NCATASKDHANDLER_H
#define NCATASKDHANDLER_H

#include "NCADirectiveHandler.h"

class KDbConnection;
class NCADaemonRestartEvent;
class NCADisableServerEvent;
class NCAEnableServerEvent;
class NCAExtentionStatusChangedEvent;
class NCAJoinClusterEvent;
class NCAMonitorRulesUpdatedEvent;

/// The job queue daemon's handler: switches job execution off and on with
/// the server and the job queue extension (kovo_jobqueue.execute_jobs in
/// taskd.ini), has the daemon reload afterwards, zeroes the cluster-wide HTTP
/// job limit on a cluster's first node, and records which changes need the
/// daemon reloaded or restarted ("taskd" messages).
class NCATaskdHandler : public NCADirectiveHandler
{
public:
    explicit NCATaskdHandler(KEventDispatcher* bus);
    ~NCATaskdHandler() override;

    /// Reload over the channel; a stop and start when the command cannot be sent.
    static void reloadDaemon();
    /// Never throws: failures are logged.
    static void enableDaemon(KDbConnection* connection, bool enable, bool updateBlueprint);
    static bool isDirectiveReloadable(const QString& name);

    void handleDirective(NCADirectiveModifiedEvent& event) override;
    void deleteMessages(NCADaemonRestartEvent& event);
    void onMonitorRulesUpdated(NCAMonitorRulesUpdatedEvent& event);
    void onDisableServerStart(NCADisableServerEvent& event);
    void onDisableServerEnd(NCADisableServerEvent& event);
    void onEnableServerEnd(NCAEnableServerEvent& event);
    void onJoinClusterStart(NCAJoinClusterEvent& event);
    void onExtensionStatusChanged(NCAExtentionStatusChangedEvent& event);
};

#endif // NCATASKDHANDLER_H
