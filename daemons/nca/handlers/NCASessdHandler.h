#ifndef NCASESSDHANDLER_H
#define NCASESSDHANDLER_H

#include "KDbConnectionPtr.h"
#include "NCADirectiveHandler.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

class KDbConnection;
class NCAConfig;
class NCADaemonRestartEvent;
class NCADisableServerEvent;
class NCADisconnectClusterEvent;
class NCAEnableServerEvent;
class NCAJoinClusterEvent;
class NCANodeAddEvent;
class NCANodeRemovedEvent;

/// The session daemon's handler: keeps sessd.ini and the daemon's blueprint
/// host lists (kovo_sc.allowed_hosts, kovo_sc.ha.cluster_members) in step
/// with the node's cluster membership, shuts the daemon down gracefully
/// before the node stops serving sessions, reloads or restarts it after its
/// directives changed, records which changes need that ("sessd" messages),
/// and posts a message-centre notification when PHP does not keep its
/// sessions in the cluster.
class NCASessdHandler : public NCADirectiveHandler
{
public:
    explicit NCASessdHandler(KEventDispatcher* bus);
    ~NCASessdHandler() override;

    void handleDirective(NCADirectiveModifiedEvent& event) override;
    void deleteMessages(NCADaemonRestartEvent& event);

    void onClusterDisconnectStart(NCADisconnectClusterEvent& event);
    void onJoinClusterStart(NCAJoinClusterEvent& event);
    void onJoinClusterEnd(NCAJoinClusterEvent& event);
    void onDisableServerStart(NCADisableServerEvent& event);
    void onEnableServerStart(NCAEnableServerEvent& event);
    void onClusterMemberRemoved(NCANodeRemovedEvent& event);
    void onClusterMemberAdded(NCANodeAddEvent& event);
    void onForceDisconnectOtherNode(NCADisconnectClusterEvent& event);
    void onDirectiveModified(NCADirectiveModifiedEvent& event);

    void doJoinCluster(NCAConfig* config, KDbConnection* connection, const QString& host);
    void doAdjustDirectivesForDisconnect(KDbConnection* connection, const QString& host);
    void doAdjustDirectivesForDisable(KDbConnection* connection);
    void applyBlueprint(NCAConfig* config, KDbConnection* connection);
    /// Waits for the daemon's shutdown, bounded by the configured time-out; a
    /// KException is logged, notified (type 45) and thrown on.
    void doGracefulShutdown(NCAConfig* config, KDbConnection* connection);
    void notifySaveHandler(KDbConnection* connection, NCAConfig* config);
    void notifyGracefulShutdownFailed(KDbConnection* connection, NCAConfig* config);
    /// Exactly one active node.
    bool isLastServer(KDbConnectionPtr connection) const;

    static bool isDirectiveReloadable(const QString& name);
    /// Host lists: comma-separated, each entry once, no quotes; order not kept.
    static QString doAddStringToList(const QString& list, const QString& item);
    static QString doRemoveStringFromList(const QString& list, const QString& item);
    static QString stripString(const QString& text);

    /// The reloadable and the other directives of the daemon, in the order
    /// applyBlueprint writes them.
    static const QStringList reloadableDirectives;
    static const QStringList nonReloadableDirectives;

    /// Reload over the channel; restart through the control script.
    int doReloadDaemon();
    int doRestartDaemon();

private:
    enum class Leaving
    {
        Disconnect,
        Disable
    };
    void doLeave(NCAConfig* config, KDbConnection* connection, const QString& host, Leaving how);
    void raiseClearShutdownMarker(NCAConfig* config, KDbConnection* connection);
    void notify(KDbConnection* connection, NCAConfig* config, int type, const char* line);
};

#endif // NCASESSDHANDLER_H
