/*
 * Turns events from the dispatcher into message-centre entries, in one of two modes fixed at
 * construction. With _schedulerMode set, the problem slots reduce an event to node, type and
 * severity and append it to _pending without writing a row; otherwise the slots go through
 * NCANotificationsManager, which changes rows at once over the event's own connection. A row newly
 * inserted that way queues event 49, which onNewMessageEntry handles in both modes: it maps the
 * type to an action name and calls the GUI's web API. The names come from the database on first
 * use, so doLoadStringConversion has to run before typeToString.
 */
#include "NCANotificationsHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KJSONRoot.h"
#include "KSafeSqlQuery.h"
#include "NCAConfig.h"
#include "NCAConfigTestFailedEvent.h"
#include "NCADaemonOfflineEvent.h"
#include "NCADirectiveBlueprintError.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCAEventId.h"
#include "NCAExtBlueprintError.h"
#include "NCAExtension.h"
#include "NCAExtensionsData.h"
#include "NCALog.h"
#include "NCAMessageEntryEvent.h"
#include "NCANotificationsManager.h"
#include "NCAPHPExtensionsData.h"
#include "NCAWebApiClient.h"

namespace
{
// An event without a configuration yields node 0 instead of a null dereference, so the problem it
// reports is still collected.
int nodeOf(const NCAEvent& event)
{
    return event._config ? event._config->_nodeId : 0;
}
} // namespace

// The initializer list sets _schedulerMode before the body runs; connectAll reads it to choose
// which slots to connect.
NCANotificationsHandler::NCANotificationsHandler(KEventDispatcher* dispatcher, bool schedulerMode)
    : KEventHandler(dispatcher), _schedulerMode(schedulerMode)
{
    connectAll(true);
}

// Disconnecting comes first, so no slot of this object stays registered while its containers are
// emptied.
NCANotificationsHandler::~NCANotificationsHandler()
{
    connectAll(false);
    _pending.clear();
    _actionNames.clear();
}

// Connecting and disconnecting walk the same list, so the destructor undoes exactly what the
// constructor did. This holds because _schedulerMode does not change in between. A new slot needs
// one link line here, in the branch of the instance that should react.
void NCANotificationsHandler::connectAll(bool on)
{
    using H = NCANotificationsHandler;
    // The method parameter is auto because the slots take different event classes, so their member
    // pointers have different types.
    auto link = [this, on](int id, auto method) {
        if (on)
            connectEvent(id, this, method);
        else
            disconnectEvent(id, this, method);
    };
    link(NCAEventId::MessageEntry, &H::onNewMessageEntry);
    if (_schedulerMode) {
        link(NCAEventId::DaemonOffline, &H::onDaemonOffline);
        link(NCAEventId::BlueprintDirectiveDiffers, &H::onDirectiveError);
        link(NCAEventId::BlueprintExtensionNotLoaded, &H::onExtensionNotLoaded);
        link(NCAEventId::BlueprintExtensionNotInstalled, &H::onExtensionNotInstalled);
        link(NCAEventId::WebServerNotResponding, &H::onWebServerNotResponding);
        link(NCAEventId::WebServerConfigTestFailed, &H::onWebServerConfigtestFailed);
        link(NCAEventId::SessdStandby, &H::onSessdStdbyMode);
        link(NCAEventId::SessdError, &H::onSessdErrorMode);
        link(NCAEventId::SessdShutdownFailed, &H::onSessdShutdownError);
        // Leaving here keeps the scheduler instance away from the slots below, which write to the
        // message centre directly rather than collecting.
        return;
    }
    // Whichever of these restarts ends, the same slot clears the node's restart-required entry.
    for (int id : {NCAEventId::PhpRestartEnded, NCAEventId::TaskdRestartEnded, NCAEventId::SessdRestartEnded,
                   NCAEventId::ApdRestartEnded, NCAEventId::NodeRestartEnded, NCAEventId::EventdRestartEnded})
        link(id, &H::onDaemonRestartEnded);
    link(NCAEventId::DirectiveModified, &H::onDirectiveModified);
    link(NCAEventId::DisconnectServerFailed, &H::onServerDisconnectError);
    link(NCAEventId::ForceDisconnectServerFailed, &H::onServerForceDisconnectError);
    link(NCAEventId::AddServerFailed, &H::onServerAddError);
    link(NCAEventId::EnableServerFailed, &H::onServerEnableError);
    link(NCAEventId::DisableServerFailed, &H::onServerDisableError);
    link(NCAEventId::RedeployFailed, &H::onReDeployFailed);
    link(NCAEventId::DatabaseConnectionRestored, &H::onDatabaseConnectionRestored);
    link(NCAEventId::RouteCanBeDisabled, &H::onRouteCanBeDisabled);
    link(NCAEventId::RouteCanBeEnabled, &H::onRouteCanBeEnabled);
}

// --- Event 49 ---------------------------------------------------------------

void NCANotificationsHandler::doLoadStringConversion(KDbConnection* connection)
{
    // A filled map is never reloaded, so names changed in the table later are not seen by this
    // instance. An empty map, whether from a missing connection or an empty table, makes the next
    // event 49 try again.
    if (!connection || !_actionNames.isEmpty())
        return;
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.execWithRetries(QStringLiteral("select TYPE,NAME from NCA_NOTIFICATIONS_ACTIONS"), NCA_LOG, 10);
    while (query.next()) {
        const int type = query.value(0).toInt();
        const QString name = query.value(1).toString();
        // The first row read for a type wins; a later row with the same TYPE is logged below but
        // does not replace the name.
        if (!_actionNames.contains(type))
            _actionNames.insert(type, name);
        KLOG(NCA_LOG, KDebug::KDBG3) << "Loaded type:" << type << ":" << name;
    }
}

QString NCANotificationsHandler::typeToString(int type) const
{
    // QMap::value gives a default-constructed QString for an unknown type and inserts nothing. The
    // caller tests isEmpty(), so a row with an empty NAME counts as unmapped too.
    return _actionNames.value(type);
}

// Tells the GUI about a new entry, on a best-effort basis: a KException from loading the names or
// from the web API is logged and ends here, so it does not reach the dispatcher. The row in the
// message centre is not touched on any path.
void NCANotificationsHandler::onNewMessageEntry(NCAMessageEntryEvent& event)
{
    try {
        doLoadStringConversion(event._connection);
    } catch (const KException& e) {
        // The next event 49 tries again; this one goes unmapped.
        KLOG(NCA_LOG, KDebug::KERROR) << "Error while executing WebAPI call 'sendNotification'." << e.what();
        return;
    }
    // The GUI address, the API key and the directories used below all come from the configuration,
    // so without one there is nothing to call.
    if (!event._config)
        return;
    const NCAConfig& config = *event._config;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Executing 'sendNotification' WebAPI call...";
    try {
        // The GUI's configured port: a fixed port would lose every
        // notification once the GUI moves.
        NCAWebApiClient client(NCA_LOG, config.getGuiIpAndPort(), config._webApiKey, config._confDir, config._dataDir);
        // This test precedes the name lookup, so a node without a GUI logs a debug line rather
        // than a warning about unmapped types.
        if (client.guiDatabaseAbsent()) {
            // No GUI yet: the entry waits in the message centre, where the GUI finds it.
            KLOG(NCA_LOG, KDebug::KDBG1) << "No GUI database: notification of type" << event._type << "not sent";
            return;
        }
        const QString name = typeToString(event._type);
        if (name.isEmpty()) {
            // An operator whose GUI hears of nothing sees why here.
            KLOG(NCA_LOG, KDebug::KWARNING) << "Invalid WebAPI type. Could not map type:" << event._type << "to string";
            return;
        }
        // This host is an argument of the notification itself; the connection goes to
        // getGuiIpAndPort() given above. Without a configured name the loopback address is sent.
        const QString guiHost = config._guiHostName.isEmpty() ? QStringLiteral("127.0.0.1") : config._guiHostName;
        KLOG(NCA_LOG, KDebug::KDBG1) << "Using type:" << name << ", IP:" << guiHost;
        client.sendNotification(name, guiHost, QByteArray());
        KLOG(NCA_LOG, KDebug::KDBG1) << "Executing 'sendNotification' WebAPI call...done!";
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Error while executing WebAPI call 'sendNotification'." << e.what();
    }
}

// --- Scheduler instance -----------------------------------------------------

void NCANotificationsHandler::collect(const NCAEvent& event, int type, int severity, const QByteArray& extraData)
{
    collect(nodeOf(event), type, severity, extraData);
}

void NCANotificationsHandler::collect(int nodeId, int type, int severity, const QByteArray& extraData)
{
    KNotificationEntry entry(nodeId, KDebug::STDERR);
    entry.setType(type);
    entry.setSeverity(severity);
    entry.setExtraData(extraData);
    // Entries are kept in order of arrival and not merged: two unloaded extensions of the same
    // kind in one pass leave two entries of the same type. The list grows until clear() is called.
    _pending.append(entry);
}

void NCANotificationsHandler::onDaemonOffline(NCADaemonOfflineEvent& event)
{
    // The daemon's name selects the entry type, and -1 means the name has no type. Such an event
    // is only logged, since an entry of type -1 would describe no problem.
    const int type = KNotificationEntry::daemonNameToType(event._daemonName);
    if (type == -1) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Received NCADaemonOfflineEvent for an unknown daemon:" << event._daemonName;
        return;
    }
    collect(event, type, 1);
}

void NCANotificationsHandler::onDirectiveError(NCADirectiveBlueprintError& event)
{
    // One event covers two entry types; the directive's name alone decides between them. The
    // severity is 1 either way.
    collect(event,
            NCAExtensionsData::get(QString()).isKovoDirective(event._directiveName)
                ? KNotificationEntry::TYPE_KOVO_DIRECTIVE_ERROR
                : KNotificationEntry::TYPE_PHP_DIRECTIVE_ERROR,
            1);
}

void NCANotificationsHandler::onExtensionNotLoaded(NCAExtBlueprintError& event)
{
    // The extension's name separates Kovo components from other PHP extensions, as in
    // onExtensionNotInstalled, which makes the same choice between its own two types.
    collect(event,
            NCAExtension::isKovoComponent(event._extensionName) ? KNotificationEntry::TYPE_KOVO_EXTENSION_NOT_LOADED
                                                                : KNotificationEntry::TYPE_PHP_EXTENSION_NOT_LOADED,
            1);
}

void NCANotificationsHandler::onExtensionNotInstalled(NCAExtBlueprintError& event)
{
    collect(event,
            NCAExtension::isKovoComponent(event._extensionName) ? KNotificationEntry::TYPE_KOVO_EXTENSION_NOT_INSTALLED
                                                                : KNotificationEntry::TYPE_PHP_EXTENSION_NOT_INSTALLED,
            1);
}

void NCANotificationsHandler::onWebServerNotResponding(NCAEvent& event)
{
    collect(event, KNotificationEntry::TYPE_WEB_SERVER_NOT_RESPONDING, 2);
}

void NCANotificationsHandler::onWebServerConfigtestFailed(NCAConfigTestFailedEvent& event)
{
    // The test's error output becomes an element of a JSON array, so quotes and line breaks in it
    // are carried as JSON text. This is the only collecting slot here that passes extra data; the
    // others leave it empty.
    KJSONRoot root(5);
    KJSONElement array = root.toElement();
    array.arrayAppend(event._errorText);
    collect(event, KNotificationEntry::TYPE_WEB_SERVER_CONFIGTEST_FAILED, 2, array.format(true).toLocal8Bit());
}

void NCANotificationsHandler::onSessdStdbyMode(NCAEvent& event)
{
    collect(event, KNotificationEntry::TYPE_SESSD_STANDBY_MODE, 2);
}

void NCANotificationsHandler::onSessdErrorMode(NCAEvent& event)
{
    collect(event, KNotificationEntry::TYPE_SESSD_ERROR_MODE, 2);
}

void NCANotificationsHandler::onSessdShutdownError(NCAEvent& event)
{
    collect(event, KNotificationEntry::TYPE_SESSD_SHUTDOWN_ERROR, 2);
}

// --- Main instance ----------------------------------------------------------

void NCANotificationsHandler::onDaemonRestartEnded(NCAEvent& event)
{
    // The event must carry both a configuration and a connection, otherwise a KException leaves
    // this slot. The same holds for the slots below that call the manager.
    NCANotificationsManager::remove(event, KNotificationEntry::TYPE_RESTART_REQUIRED);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Removed notifications of type KNotificationEntry::TYPE_RESTART_REQUIRED";
}

// Asks for a restart unless one of two tests rules it out: the directive can be reloaded, or its
// ini file is of the kind that supports sections. The entry stays until onDaemonRestartEnded
// removes it.
void NCANotificationsHandler::onDirectiveModified(NCADirectiveModifiedEvent& event)
{
    if (NCADirectives::isDirectiveReloadable(event._name)) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCANotificationsHandler::onDirectiveModified: directive" << event._name
                                     << "is reloadable. No restart is required.";
        return;
    }
    if (NCADirectives::isFileSupportsSections(event._iniFile)) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "UI Directives do not require a restart notification";
        return;
    }
    // The null dispatcher selects the main bus, true asks for event 49 if the row is new, and the
    // last null says the caller does not need to know whether it was. The report calls below pass
    // the same three values.
    NCANotificationsManager::report(event, KNotificationEntry::TYPE_RESTART_REQUIRED, 1, nullptr, true, nullptr);
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCANotificationsHandler::onDirectiveModified: added entry of type "
                                    "KNotificationEntry::TYPE_RESTART_REQUIRED";
}

void NCANotificationsHandler::onServerDisconnectError(NCAEvent& event)
{
    // A failed ordinary disconnect is stored with severity 1, while the forced variant below uses
    // 2.
    NCANotificationsManager::report(event, KNotificationEntry::TYPE_SERVER_REMOVE_ERROR, 1, nullptr, true, nullptr);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Added notification of type KNotificationEntry::TYPE_SERVER_REMOVE_ERROR";
}

void NCANotificationsHandler::onServerForceDisconnectError(NCAEvent& event)
{
    NCANotificationsManager::report(event, KNotificationEntry::TYPE_SERVER_FORCE_REMOVE_ERROR, 2, nullptr, true,
                                    nullptr);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Added notification of type KNotificationEntry::TYPE_SERVER_FORCE_REMOVE_ERROR";
}

void NCANotificationsHandler::onServerAddError(NCAEvent& event)
{
    NCANotificationsManager::report(event, KNotificationEntry::TYPE_SERVER_ADD_ERROR, 2, nullptr, true, nullptr);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Added notification of type KNotificationEntry::TYPE_SERVER_ADD_ERROR";
}

void NCANotificationsHandler::onServerEnableError(NCAEvent& event)
{
    NCANotificationsManager::report(event, KNotificationEntry::TYPE_SERVER_ENABLE_ERROR, 2, nullptr, true, nullptr);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Added notification of type KNotificationEntry::TYPE_SERVER_ENABLE_ERROR";
}

void NCANotificationsHandler::onServerDisableError(NCAEvent& event)
{
    NCANotificationsManager::report(event, KNotificationEntry::TYPE_SERVER_DISABLE_ERROR, 2, nullptr, true, nullptr);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Added notification of type KNotificationEntry::TYPE_SERVER_DISABLE_ERROR";
}

void NCANotificationsHandler::onReDeployFailed(NCAEvent& event)
{
    NCANotificationsManager::report(event, KNotificationEntry::TYPE_DEPLOYMENT_REDEPLOY_FAILURE, 2, nullptr, true,
                                    nullptr);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Added notification of type 'TYPE_DEPLOYMENT_REDEPLOY_FAILURE'";
}

void NCANotificationsHandler::onDatabaseConnectionRestored(NCAEvent& event)
{
    // The entry is written over the connection the event brings along, so the event has to be
    // raised with a usable one.
    NCANotificationsManager::report(event, KNotificationEntry::TYPE_DATABASE_CONNECTION_RESTORED, 2, nullptr, true,
                                    nullptr);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Added notification of type 'TYPE_DATABASE_CONNECTION_RESTORED'";
}

void NCANotificationsHandler::onRouteCanBeDisabled(NCAEvent& event)
{
    // Severity 0 marks both route entries, in contrast to the 1 or 2 of the failure entries above.
    NCANotificationsManager::report(event, KNotificationEntry::TYPE_ROUTE_CAN_BE_DISABLED, 0, nullptr, true, nullptr);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Added notification of type 'TYPE_ROUTE_CAN_BE_DISABLED'";
}

void NCANotificationsHandler::onRouteCanBeEnabled(NCAEvent& event)
{
    // Removing first makes the report insert a fresh row. If an older row were still found, report
    // would return before queuing event 49 and the GUI would not be told again.
    NCANotificationsManager::remove(event, KNotificationEntry::TYPE_ROUTE_CAN_BE_ENABLED);
    NCANotificationsManager::report(event, KNotificationEntry::TYPE_ROUTE_CAN_BE_ENABLED, 0, nullptr, true, nullptr);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Added notification of type 'TYPE_ROUTE_CAN_BE_ENABLED'";
}
