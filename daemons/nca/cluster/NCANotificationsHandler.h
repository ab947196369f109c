#ifndef NCANOTIFICATIONSHANDLER_H
#define NCANOTIFICATIONSHANDLER_H

#include "KEventHandler.h"
#include "KNotificationEntry.h"

#include <QtCore/QList>
#include <QtCore/QMap>

class KDbConnection;
class NCAConfigTestFailedEvent;
class NCADaemonOfflineEvent;
class NCADaemonRestartEvent;
class NCADirectiveBlueprintError;
class NCADirectiveModifiedEvent;
class NCAEvent;
class NCAExtBlueprintError;
class NCAMessageEntryEvent;

/// Connects the daemon's buses with the message centre. The main instance
/// writes and removes entries for the events tasks and the main loop raise;
/// the scheduler instance only collects the problems a check pass finds, for
/// the scheduler to write at the pass's end. Both tell the GUI about a new
/// entry (event 49) through its web API.
class NCANotificationsHandler : public KEventHandler
{
public:
    NCANotificationsHandler(KEventDispatcher* dispatcher, bool schedulerMode);
    ~NCANotificationsHandler() override;

    /// Empties the pending list; the scheduler calls it at the start of a pass.
    void clear() { _pending.clear(); }
    const QList<KNotificationEntry>& pendingEntries() const { return _pending; }

    /// Loads the action names of NCA_NOTIFICATIONS_ACTIONS once.
    void doLoadStringConversion(KDbConnection* connection);
    /// The action name of a type; empty when there is none.
    QString typeToString(int type) const;

    // Both instances.
    void onNewMessageEntry(NCAMessageEntryEvent& event);

    // Scheduler instance: collect.
    void onDaemonOffline(NCADaemonOfflineEvent& event);
    void onDirectiveError(NCADirectiveBlueprintError& event);
    void onExtensionNotLoaded(NCAExtBlueprintError& event);
    void onExtensionNotInstalled(NCAExtBlueprintError& event);
    void onWebServerNotResponding(NCAEvent& event);
    void onWebServerConfigtestFailed(NCAConfigTestFailedEvent& event);
    void onSessdStdbyMode(NCAEvent& event);
    void onSessdErrorMode(NCAEvent& event);
    void onSessdShutdownError(NCAEvent& event);
    /// Appends an entry to the pending list: for the scheduler's slots of
    /// events 82 and 83 (a missing or modified virtual host,
    /// NCASchedulerVhostSlots).
    void collect(int nodeId, int type, int severity, const QByteArray& extraData);

    // Main instance: write.
    void onDaemonRestartEnded(NCAEvent& event);
    void onDirectiveModified(NCADirectiveModifiedEvent& event);
    void onServerDisconnectError(NCAEvent& event);
    void onServerForceDisconnectError(NCAEvent& event);
    void onServerAddError(NCAEvent& event);
    void onServerEnableError(NCAEvent& event);
    void onServerDisableError(NCAEvent& event);
    void onReDeployFailed(NCAEvent& event);
    void onDatabaseConnectionRestored(NCAEvent& event);
    void onRouteCanBeDisabled(NCAEvent& event);
    void onRouteCanBeEnabled(NCAEvent& event);

private:
    void collect(const NCAEvent& event, int type, int severity, const QByteArray& extraData = QByteArray());
    void connectAll(bool connect);

    QMap<int, QString> _actionNames;
    QList<KNotificationEntry> _pending;
    bool _schedulerMode;
};

#endif // NCANOTIFICATIONSHANDLER_H
