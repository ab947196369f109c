#ifndef NCAPAGECACHEHANDLER_H
#define NCAPAGECACHEHANDLER_H

#include "KDbConnectionPtr.h"
#include "NCADirectiveHandler.h"

class NCAConfig;
class NCAConfigurationExportEvent;
class NCADisconnectClusterEvent;
class NCAEnableServerEvent;
class NCAJoinClusterEvent;

/// Keeps the page cache's rules and its rules file in step with the node's
/// place in a cluster: a node that leaves takes a copy of the cluster's rules
/// table; joining and enabling rewrite pagecache_rules.xml; an export gets it.
class NCAPageCacheHandler : public NCADirectiveHandler
{
public:
    explicit NCAPageCacheHandler(KEventDispatcher* bus);
    ~NCAPageCacheHandler() override;

    void onConfigurationExport(NCAConfigurationExportEvent& event);
    void onClusterDisconnectStart(NCADisconnectClusterEvent& event);
    void onJoinClusterStarted(NCAJoinClusterEvent& event);
    void onEnableServerStart(NCAEnableServerEvent& event);

    /// Rewrites the rules file from the database; lets a KException pass.
    static void updateRulesFromDb(KDbConnectionPtr connection, const NCAConfig& config);
};

#endif // NCAPAGECACHEHANDLER_H
