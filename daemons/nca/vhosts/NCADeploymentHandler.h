#ifndef NCADEPLOYMENTHANDLER_H
#define NCADEPLOYMENTHANDLER_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"
#include "KovoDB.h"
#include "NCADirectiveHandler.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

class KDbConnection;
class KovoServerInfo;
class NCAConfig;
class NCAEventDispatcher;
class NCAJoinClusterEvent;
class NCAVHostEvent;
class NCAVhost;

/// The node agent's handler for the deployment daemon and its tables: keeps
/// the node's deployment state across leaving and joining a cluster,
/// disabling and enabling; binds the installed applications to an added
/// virtual host; records that the daemon needs a restart when one of its
/// directives changes; waits out the start-up stage in which the daemon
/// redeploys every application; and suggests switching routing on or off.
class NCADeploymentHandler : public NCADirectiveHandler
{
public:
    /// The suggestion to switch routing on or off: whether routes were used
    /// within the interval (days).
    class RouteSuggest
    {
    public:
        enum class Finding
        {
            RoutesUsed,
            NoRouteUsed,
            /// A database the check needed could not be read, and what was read
            /// shows no route: nothing to suggest either way.
            NotKnown
        };
        RouteSuggest(const QString& installDir, KDebug::StreamId log, float interval);
        ~RouteSuggest();
        Finding checkIfRouteWasUsed();

    private:
        /// One of the check's counts, -1 when it could not be read. A
        /// database whose content another user writes is read by the store
        /// reader (NCAStoreReader::reach), any other here.
        qint64 count(const KovoServerInfo& info, KovoDB::DB_NAME database, const char* request, const char* statement,
                     qint64 minTime);

        KDebug::StreamId _log;
        QString _installDir;
        float _interval;
    };

    explicit NCADeploymentHandler(NCAEventDispatcher* dispatcher);
    ~NCADeploymentHandler() override;

    /// A directive of the deployment daemon changed: a daemon message asks
    /// for its restart. Throws KException when the message cannot be saved.
    void handleDirective(NCADirectiveModifiedEvent& event) override;

    KDbConnectionPtr getDeploymentDbConnection(NCAEvent& event);
    KDbConnectionPtr getDeploymentDbConnection(NCAVHostEvent& event);

    void doReloadDaemon();
    void doStartDaemon();
    void doStopDaemon();
    void doRestartDaemon();
    bool isDaemonBusy(KDbConnection* connection, const NCAConfig& config);
    bool urlMatchesVhost(const QString& url, const NCAVhost& vhost);

    void onClusterDisconnectStart(NCAEvent& event);
    void onClusterDisconnectEnd(NCAEvent& event);
    void onJoinClusterStart(NCAEvent& event);
    void onJoinClusterEnd(NCAJoinClusterEvent& event);
    void onDisableServerStart(NCAEvent& event);
    void onEnableServerStart(NCAEvent& event);
    void deleteMessages(NCAEvent& event);
    void onDeployAllAppsStart(NCAEvent& event);
    void onDeployAllAppsEnd(NCAEvent& event);
    void onIdle(NCAEvent& event);
    void onVhostAdded(NCAVHostEvent& event);

    bool isWaitingForRedeploy() const { return !_redeployStart.isNull(); }

    /// Seconds to wait for the daemon's reply to a command (120).
    static int _replyTimeoutSeconds;
    /// Seconds after a route check that could not be made before the next
    /// one (60), whatever the interval.
    static int _routeRetrySeconds;

private:
    KDbConnectionPtr deploymentConnection(NCAConfig* config, KDbConnection* connection);
    /// The deployment tables of the event's node, or no handle on a single
    /// server whose deployment daemon has not made its database yet.
    KDbConnectionPtr existingDeploymentConnection(NCAEvent& event);
    void copyClusterTablesToLocal(KDbConnectionPtr cluster, KDbConnectionPtr local, int nodeId);
    void markStableVersions(KDbConnectionPtr cluster);
    void copyLocalPluginsToCluster(KDbConnectionPtr local, KDbConnectionPtr cluster, int nodeId);

    QDateTime _redeployStart;
    QDateTime _lastCheckRouteSuggest;
    /// Set while the last route check could not be made: the next one's time.
    QDateTime _routeRetryAt;
};

#endif // NCADEPLOYMENTHANDLER_H
