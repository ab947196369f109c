#ifndef NCAMONITORHANDLER_H
#define NCAMONITORHANDLER_H

#include "KEventHandler.h"

class KDbConnection;
class NCAConfig;
class NCAConfigurationExportEvent;
class NCADisconnectClusterEvent;
class NCAEnableServerEvent;
class NCAEventDispatcher;
class NCAJoinClusterEvent;

/// The monitor rules across cluster membership: copied into the node's own
/// database when it leaves, the rules file rewritten when it joins or is
/// enabled, and the global rules added to configuration exports.
class NCAMonitorHandler : public KEventHandler
{
public:
    explicit NCAMonitorHandler(NCAEventDispatcher* dispatcher);
    ~NCAMonitorHandler() override;

    void onConfigurationExport(NCAConfigurationExportEvent& event);
    void onClusterDisconnectStart(NCADisconnectClusterEvent& event);
    void onClusterJoinStarted(NCAJoinClusterEvent& event);
    void onEnaleServer(NCAEnableServerEvent& event);

    /// The namespace of the exported rules document.
    static const char* const RulesNamespace;
};

#endif // NCAMONITORHANDLER_H
