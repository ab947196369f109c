#ifndef KCHECKAPPSSTATUS_H
#define KCHECKAPPSSTATUS_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

class NCAConfig;

/// Brings this node in line with the cluster's deployment records: every
/// application, library and plugin the cluster has but this node lacks gets
/// a status row for the node and a task for the deployment daemon, each item
/// in one transaction. Nothing is thrown: failures are logged (and, for
/// applications, announced by event 73).
class KCheckAppsStatus
{
public:
    static void redeployAllApps(KDebug::StreamId log, KDbConnectionPtr connection, NCAConfig& config);
    static void redeployAllPlugins(KDebug::StreamId log, KDbConnectionPtr connection, NCAConfig& config);
    static void redeployAllLibraries(KDebug::StreamId log, KDbConnectionPtr connection, NCAConfig& config);
    /// What a cluster member's start-up redeploys, logging to the daemon's
    /// stream: libraries and applications (when the flag is set), then plugins.
    static void redeployFromCluster(KDbConnectionPtr connection, NCAConfig& config, bool withLibrariesAndApps);

    KCheckAppsStatus() = delete;
};

#endif // KCHECKAPPSSTATUS_H
