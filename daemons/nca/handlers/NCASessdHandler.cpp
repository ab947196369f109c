/*
 * Keeps the session daemon's settings on disk and in the shared blueprint in line with the node's
 * cluster membership. Joining and enabling run doJoinCluster, which either enters the host into
 * the blueprint's lists or, on a first node, writes them to sessd.ini. Leaving and disabling run
 * doLeave, which shuts the daemon down when other nodes are active and then rewrites the ini
 * files. When another member comes or goes, applyBlueprint copies the blueprint to disk and picks
 * reload or restart. Changes to the host lists in the blueprint are made under BlueprintLock, and
 * the handlers borrow the event's connection.
 */
#include "NCASessdHandler.h"

#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KException.h"
#include "KMessageCenterWriter.h"
#include "KNotificationEntry.h"
#include "KScanDir.h"
#include "NCACommandType.h"
#include "NCAConfig.h"
#include "NCADaemonRestartEvent.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCADisableServerEvent.h"
#include "NCADisconnectClusterEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAJoinClusterEvent.h"
#include "NCALog.h"
#include "NCAMessage.h"
#include "NCANetwork.h"
#include "NCANodeAddEvent.h"
#include "NCANodeRemovedEvent.h"
#include "NCANodeStatus.h"
#include "NCANotificationsManager.h"
#include "NCARestartManager.h"
#include "NCAStatusCode.h"
#include "NCATableLocker.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QSet>

#include <mutex>

namespace
{
const QString kSessd = QStringLiteral("sessd");
const QString kAllowedHosts = QStringLiteral("kovo_sc.allowed_hosts");
const QString kClusterMembers = QStringLiteral("kovo_sc.ha.cluster_members");
const QString kDaemonEnable = QStringLiteral("kovo_sc.daemon.enable");
const QString kHostName = QStringLiteral("kovo_sc.network.hostname");
const QString kSaveHandler = QStringLiteral("session.save_handler");

// Used where the path must be known without the blueprint, as on a join; the leave paths take the
// ini path from a blueprint row instead.
QString sessdIni(const NCAConfig& config)
{
    return config._installDir + QDir::separator() + QStringLiteral("etc") + QDir::separator() +
           QStringLiteral("sessd.ini");
}

// A row that does not exist comes back with an empty name, which is what callers test before they
// use diskValue or iniFile.
NCADirectives loadDaemonRow(KDbConnectionPtr conn, const QString& name)
{
    return NCADirectives::loadDirective(conn, name, NCADirectives::DIRECTIVE_DAEMON, QString(), QString());
}

NCADirectives loadSaveHandlerRow(KDbConnectionPtr conn)
{
    return NCADirectives::loadDirective(conn, kSaveHandler, NCADirectives::DIRECTIVE_PHP_EXTENSION, QString(),
                                        QString());
}

/// The five blueprint tables, write-locked on MySQL while the host lists are
/// read and written, so two nodes never lose each other's change.
class BlueprintLock
{
public:
    // While a MySQL session holds table locks it can reach only the tables it has locked, so
    // whatever is read or written during the lock's life must be in this list, the save handler's
    // row included.
    explicit BlueprintLock(KDbConnectionPtr conn)
        : _locker(conn, {{QStringLiteral("NCA_PHP_EXTENSIONS_DIRECTIVES"), QStringLiteral("WRITE")},
                         {QStringLiteral("NCA_KOVO_EXTENSIONS_DIRECTIVES"), QStringLiteral("WRITE")},
                         {QStringLiteral("NCA_KOVO_DAEMONS_DIRECTIVES"), QStringLiteral("WRITE")},
                         {QStringLiteral("NCA_KOVO_COMMON_DIRECTIVES"), QStringLiteral("WRITE")},
                         {QStringLiteral("NCA_METADATA_TABLE"), QStringLiteral("WRITE")}})
    {
        _locker.lock();
    }

private:
    NCATableLocker _locker;
};

// Takes the host out of one list row of the blueprint, when the row exists.
void removeHostFromRow(KDbConnectionPtr conn, const QString& name, const QString& host, const char* listName,
                       QString* iniFile = nullptr)
{
    // Load, change and update are separate steps, so the caller must hold a BlueprintLock around
    // the call; otherwise a host that another node adds in between would be overwritten. When the
    // row is missing, iniFile keeps the value it had.
    NCADirectives row = loadDaemonRow(conn, name);
    if (row.name.isEmpty())
        return;
    KLOG(NCA_LOG, KDebug::KDBG3) << "Removing hostname" << host << listName << row.diskValue;
    row.diskValue = NCASessdHandler::doRemoveStringFromList(row.diskValue, host);
    row.update(conn);
    if (iniFile)
        *iniFile = row.iniFile;
}
} // namespace

// applyBlueprint copies just the names found in this list and the next one, so a directive in
// neither stays as it is on disk. A name belongs here only if the running daemon takes the new
// value on a reload.
const QStringList NCASessdHandler::reloadableDirectives{QStringLiteral("kovo_sc.allowed_hosts"),
                                                        QStringLiteral("kovo_sc.ha.cluster_members"),
                                                        QStringLiteral("kovo_sc.daemon.enable"),
                                                        QStringLiteral("kovo_sc.daemon.log_verbosity_level"),
                                                        QStringLiteral("kovo_sc.debug.logs_cache_enable"),
                                                        QStringLiteral("kovo_sc.debug.log_cache_size"),
                                                        QStringLiteral("kovo_sc.debug.time_for_verbosity_level_five"),
                                                        QStringLiteral("kovo_sc.debug.error_ids_list")};

// A value here that differs from the blueprint makes applyBlueprint restart the daemon instead of
// reloading it.
const QStringList NCASessdHandler::nonReloadableDirectives{QStringLiteral("kovo_sc.garbage_collection_delta"),
                                                           QStringLiteral("kovo_sc.global_directives_ini_file"),
                                                           QStringLiteral("kovo_sc.ha.broadcast_address"),
                                                           QStringLiteral("kovo_sc.ha.broadcast_delta"),
                                                           QStringLiteral("kovo_sc.ha.udp_port"),
                                                           QStringLiteral("kovo_sc.daemon.log_rotation_size"),
                                                           QStringLiteral("kovo_sc.message_server_port"),
                                                           QStringLiteral("kovo_sc.network.hostname"),
                                                           QStringLiteral("kovo_sc.network.tcp_port_local"),
                                                           QStringLiteral("kovo_sc.network.tcp_port_remote"),
                                                           QStringLiteral("kovo_sc.number_of_threads"),
                                                           QStringLiteral("kovo_sc.session_lifetime"),
                                                           QStringLiteral("kovo_sc.statistics_delta_minutes"),
                                                           QStringLiteral("kovo_sc.storage.dir_levels"),
                                                           QStringLiteral("kovo_sc.storage.filename_cache_num_entries"),
                                                           QStringLiteral("kovo_sc.storage.flush_delta"),
                                                           QStringLiteral("kovo_sc.storage.memory_cache_size"),
                                                           QStringLiteral("kovo_sc.storage.save_path"),
                                                           QStringLiteral("kovo_sc.storage.use_permanent_storage"),
                                                           QStringLiteral("kovo_sc.ha.use_broadcast")};

// handleDirective is not connected here, being an override of the base class; DirectiveModified
// leads to onDirectiveModified, which looks at the save handler alone. The end of a daemon restart
// goes to deleteMessages, which clears what handleDirective recorded.
NCASessdHandler::NCASessdHandler(KEventDispatcher* bus) : NCADirectiveHandler(bus)
{
    connectEvent(NCAEventId::ClusterDisconnectStarts, this, &NCASessdHandler::onClusterDisconnectStart);
    connectEvent(NCAEventId::ClusterJoinStarts, this, &NCASessdHandler::onJoinClusterStart);
    connectEvent(NCAEventId::ClusterJoinEnded, this, &NCASessdHandler::onJoinClusterEnd);
    connectEvent(NCAEventId::ServerDisablingStarts, this, &NCASessdHandler::onDisableServerStart);
    connectEvent(NCAEventId::ServerEnablingStarts, this, &NCASessdHandler::onEnableServerStart);
    connectEvent(NCAEventId::NodeRemoved, this, &NCASessdHandler::onClusterMemberRemoved);
    connectEvent(NCAEventId::NodeAdded, this, &NCASessdHandler::onClusterMemberAdded);
    connectEvent(NCAEventId::SessdRestartEnded, this, &NCASessdHandler::deleteMessages);
    connectEvent(NCAEventId::NodeForceDisconnected, this, &NCASessdHandler::onForceDisconnectOtherNode);
    connectEvent(NCAEventId::DirectiveModified, this, &NCASessdHandler::onDirectiveModified);
}

// Must mirror the constructor pair by pair, since the dispatcher would otherwise go on calling a
// destroyed handler.
NCASessdHandler::~NCASessdHandler()
{
    disconnectEvent(NCAEventId::ClusterDisconnectStarts, this, &NCASessdHandler::onClusterDisconnectStart);
    disconnectEvent(NCAEventId::ClusterJoinStarts, this, &NCASessdHandler::onJoinClusterStart);
    disconnectEvent(NCAEventId::ClusterJoinEnded, this, &NCASessdHandler::onJoinClusterEnd);
    disconnectEvent(NCAEventId::ServerDisablingStarts, this, &NCASessdHandler::onDisableServerStart);
    disconnectEvent(NCAEventId::ServerEnablingStarts, this, &NCASessdHandler::onEnableServerStart);
    disconnectEvent(NCAEventId::NodeRemoved, this, &NCASessdHandler::onClusterMemberRemoved);
    disconnectEvent(NCAEventId::NodeAdded, this, &NCASessdHandler::onClusterMemberAdded);
    disconnectEvent(NCAEventId::SessdRestartEnded, this, &NCASessdHandler::deleteMessages);
    disconnectEvent(NCAEventId::NodeForceDisconnected, this, &NCASessdHandler::onForceDisconnectOtherNode);
    disconnectEvent(NCAEventId::DirectiveModified, this, &NCASessdHandler::onDirectiveModified);
}

// Trims first, so that quotes with blanks around them are found, and then takes at most one quote
// from each end. Blanks inside the quotes stay. A text that is a single quote becomes empty,
// because the chop has already removed it when the start is tested.
QString NCASessdHandler::stripString(const QString& text)
{
    QString stripped = text.trimmed();
    if (stripped.endsWith(QLatin1Char('"')))
        stripped.chop(1);
    if (stripped.startsWith(QLatin1Char('"')))
        stripped.remove(0, 1);
    return stripped;
}

QString NCASessdHandler::doAddStringToList(const QString& list, const QString& item)
{
    QSet<QString> entries;
    for (const QString& part : stripString(list).split(QLatin1Char(','), Qt::SkipEmptyParts))
        entries.insert(part);
    entries.insert(item);
    return QStringList(entries.values()).join(QLatin1Char(','));
}

QString NCASessdHandler::doRemoveStringFromList(const QString& list, const QString& item)
{
    QSet<QString> entries;
    for (const QString& part : stripString(list).split(QLatin1Char(','), Qt::SkipEmptyParts))
        entries.insert(part);
    entries.remove(item);
    return QStringList(entries.values()).join(QLatin1Char(','));
}

// The set is built from the list on the first call and then kept. Any name outside the list counts
// as not reloadable, so an unknown directive is reported as needing more than a reload.
bool NCASessdHandler::isDirectiveReloadable(const QString& name)
{
    static const QSet<QString> reloadable(reloadableDirectives.begin(), reloadableDirectives.end());
    return reloadable.contains(name);
}

// The node that asks must still be counted as active: with one node left the size is 1, but once
// that node has been taken out it would be 0 and the answer false.
bool NCASessdHandler::isLastServer(KDbConnectionPtr connection) const
{
    return NCANodeStatus::getAllActiveNodes(connection).size() == 1;
}

void NCASessdHandler::handleDirective(NCADirectiveModifiedEvent& event)
{
    if (!isRelatedToDaemon(event, kSessd))
        return;
    const int type =
        isDirectiveReloadable(event._name) ? NCAMessage::ReloadableDirectiveChanged : NCAMessage::DirectiveChanged;
    // deleteMessages passes the same 2 and the same daemon name, so the two calls have to be
    // changed together or old messages would outlive the restart.
    saveMessage(event, 2, kSessd, type, directiveDetails(event));
}

// Clears this node's messages only, as a restart here says nothing about the daemon on other
// nodes.
void NCASessdHandler::deleteMessages(NCADaemonRestartEvent& event)
{
    NCAMessage::deleteByNode(borrowed(event), event._config->_nodeId, kSessd, 2);
}

// The result is handed through, but applyBlueprint and doLeave do not look at it; a caller that
// needs to know of a failure must check it.
int NCASessdHandler::doReloadDaemon()
{
    return NCARestartManager::doReloadDaemon(NCANetwork::SESSD);
}

int NCASessdHandler::doRestartDaemon()
{
    return NCARestartManager::get()->execute(NCARestartManager::RESTART_SESSD);
}

// Also used to enable a node again, so it has to bear a host that is already listed. Whether the
// database holds directives decides the way: if it does, the cluster exists and its blueprint
// rules the host lists; if not, this node's own sessd.ini has to supply the first values.
void NCASessdHandler::doJoinCluster(NCAConfig* config, KDbConnection* connection, const QString& host)
{
    // The handle is made with false because the connection belongs to the event and must outlive
    // this call.
    KDbConnectionPtr conn(connection, false);
    const bool existingCluster = NCADirectives::isDbHasDirectives(conn);
    const QString iniFile = sessdIni(*config);
    KScanDir scanDir(NCA_LOG);
    scanDir.addFile(iniFile);
    scanDir.scan();

    if (existingCluster) {
        // Only the host name is specific to this node and goes to disk here; the host lists are
        // changed in the blueprint, from where applyBlueprint brings them into sessd.ini.
        scanDir.setStringValue(kHostName, host);
        scanDir.flush();
        KLOG(NCA_LOG, KDebug::KDBG1)
            << "Joining an existing cluster, updating the following Session Clustering directive:";
        KLOG(NCA_LOG, KDebug::KDBG1) << kHostName << host;
        KLOG(NCA_LOG, KDebug::KDBG1) << "Updating the blueprint for Session Clustering";
        // Taken after the file work, so other nodes are not kept waiting for this node's disk; it
        // covers both rows, so that no other node changes one list between the two updates.
        BlueprintLock lock(conn);
        for (const QString& name : {kAllowedHosts, kClusterMembers}) {
            NCADirectives row = loadDaemonRow(conn, name);
            if (row.name.isEmpty())
                continue;
            row.diskValue = doAddStringToList(row.diskValue, host);
            row.update(conn);
        }
        return;
    }

    KLOG(NCA_LOG, KDebug::KDBG1) << "This is the first node in the cluster. Updating the following directives for "
                                    "Session Clustering:";
    QString list = host;
    QString allowed;
    if (scanDir.getStringValue(kAllowedHosts, allowed) && allowed.contains(QLatin1Char(','))) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Multiple allowed hosts were found in sessd.ini, assuming upgrade from 5.6";
        list = allowed;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << kDaemonEnable << "1";
    KLOG(NCA_LOG, KDebug::KDBG1) << kHostName << host;
    KLOG(NCA_LOG, KDebug::KDBG1) << kAllowedHosts << list;
    KLOG(NCA_LOG, KDebug::KDBG1) << kClusterMembers << list;
    KScanDir writer(NCA_LOG);
    writer.addFile(iniFile);
    writer.scan();
    // These values go to sessd.ini only; this branch writes nothing to the blueprint.
    writer.setStringValue(kDaemonEnable, QStringLiteral("1"));
    writer.setStringValue(kHostName, host);
    writer.setStringValue(kAllowedHosts, list);
    writer.setStringValue(kClusterMembers, list);
    writer.flush();
}

void NCASessdHandler::doAdjustDirectivesForDisconnect(KDbConnection* connection, const QString& host)
{
    KDbConnectionPtr conn(connection, false);
    QString daemonIni;
    QString phpIni;
    {
        // The inner block ends the lock before the ini files are scanned and written, so disk work
        // does not hold up other nodes. Both paths have to be fetched within it, and each stays
        // empty if its row is missing.
        BlueprintLock lock(conn);
        removeHostFromRow(conn, kAllowedHosts, host, "from current allowed hosts list");
        removeHostFromRow(conn, kClusterMembers, host, "from current cluster members list", &daemonIni);
        const NCADirectives saveHandler = loadSaveHandlerRow(conn);
        if (!saveHandler.name.isEmpty())
            phpIni = saveHandler.iniFile;
    }
    KScanDir scanDir(KDebug::STDERR);
    // Two files are needed since session.save_handler is a PHP directive with an ini file of its
    // own, apart from the daemon's.
    scanDir.addFiles({daemonIni, phpIni});
    scanDir.scan();
    scanDir.setStringValue(kDaemonEnable, QStringLiteral("0"));
    scanDir.setStringValue(kHostName, QStringLiteral("127.0.0.1"));
    scanDir.setStringValue(kClusterMembers, QString());
    scanDir.setStringValue(kAllowedHosts, QString());
    KLOG(NCA_LOG, KDebug::KDBG1) << "Reverting session.save_handler back to 'files'";
    // The "cluster" save handler depends on the daemon that is switched off above, so PHP is put
    // back on plain files in the same flush.
    scanDir.setStringValue(kSaveHandler, QStringLiteral("files"));
    scanDir.flush();
}

// Leaves the blueprint alone, so the host stays in both lists while it is disabled. The allowed
// hosts row is loaded only for the path of its ini file; without the row the method warns and
// changes nothing, and the daemon stays enabled on disk.
void NCASessdHandler::doAdjustDirectivesForDisable(KDbConnection* connection)
{
    const NCADirectives row = loadDaemonRow(KDbConnectionPtr(connection, false), kAllowedHosts);
    if (row.name.isEmpty()) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Cannot locate kovo_sc.allowed_hosts in blueprint";
        return;
    }
    KScanDir scanDir(KDebug::STDERR);
    scanDir.addFile(row.iniFile);
    scanDir.scan();
    scanDir.setStringValue(kDaemonEnable, QStringLiteral("0"));
    scanDir.flush();
}

// Makes sessd.ini follow the blueprint. Directives without a blueprint row keep their value on
// disk. The file is written even if nothing differs, and the daemon is told to read it again in
// either case.
void NCASessdHandler::applyBlueprint(NCAConfig* config, KDbConnection* connection)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "NCASessdHandler::applyBlueprint";
    KDbConnectionPtr conn(connection, false);
    KScanDir scanDir(NCA_LOG);
    scanDir.addFile(sessdIni(*config));
    scanDir.scan();
    for (const QString& name : reloadableDirectives) {
        // Not compared with the disk value, because the reload at the end is enough for these.
        const NCADirectives row = loadDaemonRow(conn, name);
        if (!row.name.isEmpty())
            scanDir.setStringValue(name, row.diskValue);
    }
    bool restart = false;
    for (const QString& name : nonReloadableDirectives) {
        const NCADirectives row = loadDaemonRow(conn, name);
        if (row.name.isEmpty())
            continue;
        QString current;
        // Read before the value is overwritten below, as the comparison needs the old one. A
        // directive that is missing from the file leaves current empty and so differs from any
        // blueprint value that is not empty.
        scanDir.getStringValue(name, current);
        // Compared as text: "20" on disk against "50" in the blueprint asks for a restart, and so
        // would "050" against "50". One difference is enough, but the loop goes on because the
        // remaining values must still be written.
        if (current != row.diskValue) {
            KLOG(NCA_LOG, KDebug::KDBG2) << QStringLiteral("NCASessdHandler::applyBlueprint: %1 has a different value "
                                                           "(%2) than the blueprint (%3). Restart is required.")
                                                .arg(name, current, row.diskValue);
            restart = true;
        }
        scanDir.setStringValue(name, row.diskValue);
    }
    // Has to come before the restart or reload, or the daemon would read the old file.
    scanDir.flush();
    if (restart)
        doRestartDaemon();
    else
        doReloadDaemon();
}

// Sends the command once and then polls. Returning normally, whether the daemon finished, never
// began or took too long, lets doLeave go on to change the directives; only an exception stops it.
void NCASessdHandler::doGracefulShutdown(NCAConfig* config, KDbConnection* connection)
{
    const int timeout = config->_scGracefulShutdownTimeout;
    // Taken before the command is sent, so the time for sending it and reading the reply counts
    // towards the limit.
    const qint64 start = QDateTime::currentSecsSinceEpoch();
    KLOG(NCA_LOG, KDebug::KDBG1) << "Beginning SESSD shutdown in node" << config->_nodeIp;
    try {
        NCANetwork& network = NCANetwork::get();
        NCADaemonStatus reply;
        {
            // The command and its reply form one exchange on the shared channel; without the mutex
            // another thread could read the answer meant for this one.
            std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
            if (network.sendCommand(NCANetwork::SESSD, nca::CMD_GRACEFUL_SHUTDOWN))
                reply = network.readResponse(NCANetwork::SESSD, 5);
        }
        // Covers a command that could not be sent as well: reply then keeps its initial state.
        // Without the daemon's word that it is shutting down there is nothing to wait for.
        if (reply.statusCode != nca::STATUS_SHUTTING_DOWN)
            return;
        for (;;) {
            // Counts whole seconds and must be exceeded: with a limit of 30 the wait goes on at 30
            // and ends at 31. The check is made once per round, so a slow status query or pause
            // can add to the total.
            if (QDateTime::currentSecsSinceEpoch() - start > timeout) {
                KLOG(NCA_LOG, KDebug::KWARNING)
                    << "SESSD shutdown in node" << config->_nodeIp << "is taking too long (>" << timeout
                    << " seconds). Will continue without waiting";
                return;
            }
            // Nothing after the wait can be stored then: the stop does not wait
            // for SESSD either.
            if (KDbMysqlWait::givenUp()) {
                KLOG(NCA_LOG, KDebug::KWARNING) << "The daemon is stopping without its database: SESSD shutdown in node"
                                                << config->_nodeIp << "is not waited for";
                return;
            }
            NCADaemonStatus status;
            {
                // Locked anew for each poll and released before the pause, so other users of the
                // channel get their turn during a long shutdown.
                std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
                status = network.getDaemonStatus(NCANetwork::SESSD, 5);
            }
            if (status.statusCode == nca::STATUS_OK) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "SESSD shutdown is complete at node" << config->_nodeIp;
                return;
            }
            // Ends the wait just as STATUS_OK does, but logs the text the daemon sent along.
            if (status.statusCode == 21) {
                KLOG(NCA_LOG, KDebug::KDBG1)
                    << "SESSD shutdown is complete at node with message" << status.customStatusString;
                return;
            }
            KLOG(NCA_LOG, KDebug::KDBG1) << "SESSD shutdown is in status" << status.statusCode << "at node"
                                         << config->_nodeIp << ". Will wait...";
            KDbMysqlWait::pauseBeforeRetry(1000);
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Unable to gracefully shutdown SESSD." << e.what();
        notifyGracefulShutdownFailed(connection, config);
        // Passed on after the notification so that doLeave skips the directive changes and the
        // clearing of the marker.
        throw KException(e);
    }
}

// A KException ends here, because a notification is a side matter. It also matters to
// doGracefulShutdown, which calls this from its catch block: an exception escaping from here would
// take the place of the one about to be passed on.
void NCASessdHandler::notify(KDbConnection* connection, NCAConfig* config, int type, const char* line)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << line << config->_nodeId;
    try {
        KMessageCenterWriter writer(NCA_LOG, config->_installDir, config->_dataDir);
        KNotificationEntry entry(config->_nodeId, NCA_LOG);
        entry.setType(type);
        entry.setSeverity(0);
        writer.update(entry, KDbConnectionPtr(connection, false));
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Error while adding NCA notification message." << e.what();
    }
}

void NCASessdHandler::notifySaveHandler(KDbConnection* connection, NCAConfig* config)
{
    notify(connection, config, KNotificationEntry::TYPE_SESSION_HANDLER_NOT_CLUSTER,
           "Adding NCA notification about session handler for node");
}

void NCASessdHandler::notifyGracefulShutdownFailed(KDbConnection* connection, NCAConfig* config)
{
    notify(connection, config, KNotificationEntry::TYPE_SESSD_GRACEFUL_SHUTDOWN_FAILED,
           "Adding NCA notification about failure of graceful shutdown");
}

// The event lives on the stack, so a listener must not keep a pointer to it after the call; one
// that needs it later has to take a clone.
void NCASessdHandler::raiseClearShutdownMarker(NCAConfig* config, KDbConnection* connection)
{
    NCAEvent clear(NCAEventId::ClearShutdownMarker, config, connection);
    // The cast makes the call go through NCAEventDispatcher's own processEvent when the bus is of
    // that type; any other dispatcher gets the event through the general interface.
    if (NCAEventDispatcher* bus = dynamic_cast<NCAEventDispatcher*>(getDispatcher()))
        bus->processEvent(clear);
    else
        getDispatcher()->processEvent(clear);
}

// Common path for disconnect and disable, which differ only in how the directives are changed. A
// KException is logged and goes no further, so trouble with the session daemon does not stop the
// event that is being handled.
void NCASessdHandler::doLeave(NCAConfig* config, KDbConnection* connection, const QString& host, Leaving how)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Disabling Session Clustering Daemon";
    try {
        // With one active node the graceful shutdown is skipped and the marker cleared at once.
        // With two or more, the full sequence below is used.
        if (isLastServer(KDbConnectionPtr(connection, false))) {
            raiseClearShutdownMarker(config, connection);
            KLOG(NCA_LOG, KDebug::KDBG1)
                << "Node is last node in cluster. Adjusting directives to single server mode and restarting SESSD";
            if (how == Leaving::Disconnect) {
                doAdjustDirectivesForDisconnect(connection, host);
            } else {
                doAdjustDirectivesForDisable(connection);
                // Needed after the disable because the running daemon does not see the changed
                // sessd.ini by itself.
                doReloadDaemon();
            }
            return;
        }
        // Comes before the directive changes: if it throws, the ini files, the host lists and the
        // marker stay as they were.
        doGracefulShutdown(config, connection);
        if (how == Leaving::Disconnect)
            doAdjustDirectivesForDisconnect(connection, host);
        else
            doAdjustDirectivesForDisable(connection);
        raiseClearShutdownMarker(config, connection);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Unable to shutdown SESSD." << e.what();
    }
}

void NCASessdHandler::onClusterDisconnectStart(NCADisconnectClusterEvent& event)
{
    borrowed(event);
    doLeave(event._config, event._connection, event._nodeIp, Leaving::Disconnect);
}

void NCASessdHandler::onDisableServerStart(NCADisableServerEvent& event)
{
    borrowed(event);
    doLeave(event._config, event._connection, event._nodeIp, Leaving::Disable);
}

// Lets a KException out to the dispatcher, whereas onEnableServerStart, which does the same work,
// logs it and goes on.
void NCASessdHandler::onJoinClusterStart(NCAJoinClusterEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Enabling Session Clustering Daemon";
    borrowed(event);
    doJoinCluster(event._config, event._connection, event._joinInfo.nodeIp);
}

void NCASessdHandler::onEnableServerStart(NCAEnableServerEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Re-enabling Session Clustering";
    try {
        borrowed(event);
        doJoinCluster(event._config, event._connection, event._nodeIp);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Unable to start SESSD." << e.what();
    }
}

void NCASessdHandler::onJoinClusterEnd(NCAJoinClusterEvent& event)
{
    // After a failed join the node stays alone: no session clustering to ask for.
    if (!event._succeeded)
        return;
    const NCADirectives row = loadSaveHandlerRow(borrowed(event));
    // Any value other than exactly "cluster", for instance "files", leads to the notification; the
    // directive itself is not changed.
    if (row.diskValue != QLatin1String("cluster"))
        notifySaveHandler(event._connection, event._config);
}

void NCASessdHandler::onClusterMemberAdded(NCANodeAddEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "NCASessdHandler::onClusterMemberAdded";
    borrowed(event);
    applyBlueprint(event._config, event._connection);
}

void NCASessdHandler::onClusterMemberRemoved(NCANodeRemovedEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "NCASessdHandler::onClusterMemberRemoved";
    borrowed(event);
    applyBlueprint(event._config, event._connection);
}

// Runs for another node's removal, so only the blueprint is changed; this node's sessd.ini, its
// daemon and its save handler are left alone. An empty address returns before the lists are
// touched, and a database error is logged as a warning.
void NCASessdHandler::onForceDisconnectOtherNode(NCADisconnectClusterEvent& event)
{
    const QString& host = event._nodeIp;
    try {
        KDbConnectionPtr conn = borrowed(event);
        // Held across both removals, so no other node can see or change the lists while the host
        // is gone from just one of them.
        BlueprintLock lock(conn);
        if (host.isEmpty()) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "NCASessdHandler::onForceDisconnectOtherNode: Received an empty host ip";
            return;
        }
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCASessdHandler::onForceDisconnectOtherNode: Updating session clustering "
                                        "directives for forced removal of node"
                                     << host;
        removeHostFromRow(conn, kAllowedHosts, host, "from current allowed hosts list");
        removeHostFromRow(conn, kClusterMembers, host, "from current cluster members list");
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "NCASessdHandler::onForceDisconnectOtherNode: Unable to remove host" << host
                                        << "from the database" << e.what();
    }
}

// Keeps the notification in step with the setting: a change to "files" posts it, a change back to
// "cluster" removes it. Changes made on a SQLite database are passed over, as are all other
// directives.
void NCASessdHandler::onDirectiveModified(NCADirectiveModifiedEvent& event)
{
    KDbConnectionPtr conn = borrowed(event);
    if (conn->isSQlite() || event._name != kSaveHandler)
        return;
    if (event._newValue != QLatin1String("cluster")) {
        notifySaveHandler(event._connection, event._config);
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG3) << "Clearing notification for SC save handler for node" << event._config->_nodeId;
    // Selects by type alone, with no node id passed, although the log line above names this node.
    NCANotificationsManager::removeByTypeOnly(conn, KNotificationEntry::TYPE_SESSION_HANDLER_NOT_CLUSTER);
}
