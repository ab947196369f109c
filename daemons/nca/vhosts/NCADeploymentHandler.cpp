/*
 * Keeps the deployment daemon and its tables in step with what happens to this node: directive
 * changes, new virtual hosts, joining or leaving a cluster, being disabled or enabled, and the
 * redeploy stage. The constructor ties dispatcher events to handler methods, which change
 * deployment rows and, where needed, send the daemon a command over NCANetwork. On a cluster the
 * deployment tables are reached through the event's own connection; on SQLite they sit in the
 * daemon's separate file, opened under a named connection that must be released after its handles
 * are gone. Idle passes finish a pending redeploy and periodically check whether routing is used.
 */
#include "NCADeploymentHandler.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KDbTableCopier.h"
#include "KDbTransaction.h"
#include "KDeplApp.h"
#include "KDeplAppStatus.h"
#include "KDeplAppVersion.h"
#include "KDeplPluginStatus.h"
#include "KDeplTask.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KovoDB.h"
#include "KovoDbSQliteInfo.h"
#include "KovoServerInfo.h"
#include "NCAConfig.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAIdleEvent.h"
#include "NCAJoinClusterEvent.h"
#include "NCALog.h"
#include "NCAMessage.h"
#include "NCANetwork.h"
#include "NCANodeStatus.h"
#include "NCARestartManager.h"
#include "NCASchedulerThread.h"
#include "NCAStatusCode.h"
#include "NCAStoreReadRequests.h"
#include "NCAStoreReader.h"
#include "NCATransactionRetry.h"
#include "NCAVHostEvent.h"
#include "NCAVhost.h"
#include "NCAVhostsHandler.h"

#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QUrl>

#include <mutex>

// Upper bound, in seconds, on the wait for one reply of the deployment daemon; readApdReply passes
// it on, and its callers hold the network lock for that long in the worst case.
int NCADeploymentHandler::_replyTimeoutSeconds = 120;
// Delay, in seconds, before onIdle repeats a route check that gave no answer.
int NCADeploymentHandler::_routeRetrySeconds = 60;

namespace
{
// saveMessage and deleteByNode must be given the same context: deleteMessages finds the messages
// that handleDirective stored by this value and the name apd.
const int DaemonContext = 2;

/// The cluster tables a leaving node keeps, with the rows it keeps of each.
struct CopiedTable
{
    const char* name;
    // When true, only rows whose node_id is the leaving node's are copied; when false, the whole
    // table is.
    bool nodeRowsOnly;
};
// The three tables marked true carry a node_id and are the same three that
// copyClusterTablesToLocal renumbers after the copy. A further table with rows per node has to be
// added in both places, and to the deletes in onClusterDisconnectStart.
const CopiedTable CopiedTables[] = {
    {"deployment_packages", false},  {"deployment_package_data", false},     {"deployment_tasks_descriptors", false},
    {"deployment_apps", false},      {"deployment_apps_versions", false},    {"deployment_app_status", true},
    {"deployment_libs", false},      {"deployment_libs_versions", false},    {"deployment_libs_status", true},
    {"deployment_plugins", false},   {"deployment_plugins_versions", false}, {"deployment_plugins_status", true},
    {"deployment_sequencer", false},
};

KSafeSqlQuery prepared(KDbConnectionPtr connection, const QString& statement)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(statement);
    return query;
}

// The statement must contain the placeholder :node_id, the only value bound here. Execution is
// given a retry count of 10.
void runWithNode(KDbConnectionPtr connection, const QString& statement, int nodeId)
{
    KSafeSqlQuery query = prepared(connection, statement);
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.execWithRetries(NCA_LOG, 10);
}

/// Removes a named QtSql connection of the handler when it goes, also when an
/// exception leaves; the handles on it must have gone before.
class NamedConnectionRelease
{
public:
    explicit NamedConnectionRelease(const char* name) : _name(QLatin1String(name)) {}
    ~NamedConnectionRelease()
    {
        // On a cluster the named connection was never opened, so the name is looked up first and
        // nothing is removed.
        if (QSqlDatabase::contains(_name))
            QSqlDatabase::removeDatabase(_name);
    }

private:
    const QString _name;
};

/// Sends one command to the deployment daemon; false when it could not be sent.
bool sendToApd(nca::CommandType command)
{
    // A failure to reach the daemon becomes false instead of an exception, so that callers can
    // choose their own fallback: a restart, a look at the task table, or just a log line.
    try {
        return NCANetwork::get().sendCommand(NCANetwork::APD, command);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KDBG2) << e.what();
        return false;
    }
}

// Reads the reply to the command sent just before. The caller must hold NCANetwork::MUTEX from the
// send until this returns, or another thread could take the reply. A timeout or a broken
// connection is reported as DAEMON_OFFLINE, which callers treat like any other unexpected status.
int readApdReply()
{
    try {
        return NCANetwork::get().readResponse(NCANetwork::APD, NCADeploymentHandler::_replyTimeoutSeconds).statusCode;
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KDBG2) << e.what();
        return NCADaemonStatus::DAEMON_OFFLINE;
    }
}

// Runs a statement that yields one number and returns its first column. No row counts as 0, while
// a statement that fails throws, so a caller can tell "nothing found" from "could not look".
qint64 scalarCount(QSqlDatabase db, const QString& statement, const QMap<QString, QVariant>& values)
{
    KSafeSqlQuery query(db, true);
    query.prepare(statement);
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        query.bindValue(it.key(), it.value());
    if (!query.exec())
        throw KException(QStringLiteral("Query failed: %1").arg(statement));
    return query.next() ? query.value(0).toLongLong() : 0;
}

/// A route check that could not read a database of the agent's own says why
/// at ERROR, once per database for as long as the same reason holds: it is
/// tried again every minute. An empty reason, a read of that database that
/// went through, ends it.
void noteCheckFailure(KDebug::StreamId log, KovoDB::DB_NAME database, const QString& reason)
{
    // Holds the last reason told for each database. A database not yet in the map yields an empty
    // string, so a first successful read matches it and logs nothing.
    static QMap<KovoDB::DB_NAME, QString> told;
    if (reason == told.value(database))
        return;
    // Stored before the log line and also when the reason is empty: a success between two
    // identical failures makes the second one be reported again.
    told.insert(database, reason);
    if (!reason.isEmpty())
        KLOG(log, KDebug::KERROR) << "Cannot check route existence in monitor/url scope db:" << reason;
}
} // namespace

// ---------------------------------------------------------------------------------------------

NCADeploymentHandler::RouteSuggest::RouteSuggest(const QString& installDir, KDebug::StreamId log, float interval)
    : _log(log), _installDir(installDir), _interval(interval)
{
}

NCADeploymentHandler::RouteSuggest::~RouteSuggest() = default;

// Combines two counts of route records newer than the interval, where -1 stands for a database
// that could not be read. One positive count is enough for RoutesUsed, but NoRouteUsed needs both
// reads to have worked. For example, -1 and 5 give RoutesUsed, -1 and 0 give NotKnown, 0 and 0
// give NoRouteUsed.
NCADeploymentHandler::RouteSuggest::Finding NCADeploymentHandler::RouteSuggest::checkIfRouteWasUsed()
{
    // The interval is in days and may be a fraction: 0.5 gives 43200 seconds, so minTime lies
    // twelve hours back.
    const float seconds = _interval * 60.0f * 60.0f * 24.0f;
    const qint64 minTime = QDateTime::currentDateTime().addSecs(-qint64(seconds)).toSecsSinceEpoch();
    const KovoServerInfo info(_installDir, QString());
    // The second database is only read when this count is not positive, since a single hit already
    // settles the answer.
    const qint64 monitor = count(info, KovoDB::MONITOR, NCAStoreReadRequests::MonitorRoutes,
                                 NCAStoreReadRequests::MonitorRoutesSql, minTime);
    // Routes the per-URL statistics saw are used routes, whatever the monitor's read gave.
    const qint64 urlScope = monitor > 0 ? 0
                                        : count(info, KovoDB::URL_SCOPE, NCAStoreReadRequests::UrlScopeRoutes,
                                                NCAStoreReadRequests::UrlScopeRoutesSql, minTime);
    return monitor > 0 || urlScope > 0   ? Finding::RoutesUsed
           : monitor < 0 || urlScope < 0 ? Finding::NotKnown
                                         : Finding::NoRouteUsed;
}

// Returns the number of matching records since minTime, or -1 when the database could not be read;
// it does not let a KException from its own read escape. The request name and the SQL text are two
// forms of the same question: the first goes to the store reader, the second is run here,
// depending on who can write the file.
qint64 NCADeploymentHandler::RouteSuggest::count(const KovoServerInfo& info, KovoDB::DB_NAME database,
                                                 const char* request, const char* statement, qint64 minTime)
{
    // An empty path means there is no file whose reach could be judged, so the database is then
    // opened directly through KovoDB.
    const QString file = KovoDB::sqliteFile(database, info);
    const NCAStoreReader::WebServer web = NCAStoreReader::webServerOf(info);
    const NCAStoreReader::Reach reach =
        file.isEmpty() ? NCAStoreReader::Reach::Agent : NCAStoreReader::reach(file, _installDir, web);
    // A file that is not the agent's alone is not opened in this process. The reader gets the
    // request name, the path and the time limit as text, and the statement argument stays unused
    // on this branch.
    if (reach != NCAStoreReader::Reach::Agent) {
        KLOG(_log, KDebug::KDBG2) << "Reading" << file << "with the store reader: another user may write it";
        const NCAStoreReader::Outcome read =
            NCAStoreReader(_installDir, web).run({QLatin1String(request), file, QString::number(minTime)});
        NCAStoreReader::noteRead(file, reach, read.done ? QString() : read.reason, _log);
        return read.done ? read.count : -1;
    }
    // Each database has its own connection name, so the handle of one count cannot be confused
    // with that of the other.
    const QString name = database == KovoDB::MONITOR ? QStringLiteral("RouteSuggest::checkIfRouteWasUsed_Monitor")
                                                     : QStringLiteral("RouteSuggest::checkIfRouteWasUsed_UrlScope");
    // Stays -1 if opening or querying throws, which the caller takes as not known rather than as
    // no routes.
    qint64 found = -1;
    try {
        QSqlDatabase db = KovoDB::get(database, name, info);
        QMap<QString, QVariant> values{{QStringLiteral(":min_time"), minTime}};
        // Only the per-URL statement gets a resource type bound; the monitor statement is given
        // the time limit alone.
        if (database == KovoDB::URL_SCOPE)
            values.insert(QStringLiteral(":resource_type"), NCAStoreReadRequests::RouteResourceType);
        found = scalarCount(db, QString::fromLatin1(statement), values);
        db.close();
        noteCheckFailure(_log, database, QString());
    } catch (const KException& e) {
        noteCheckFailure(_log, database, QString::fromUtf8(e.what()));
    }
    // Done after the try block because db has gone out of scope there, on success and on failure
    // alike. QtSql connections must not be removed while a handle on them is still alive.
    if (QSqlDatabase::contains(name))
        QSqlDatabase::removeDatabase(name);
    return found;
}

// ---------------------------------------------------------------------------------------------

NCADeploymentHandler::NCADeploymentHandler(NCAEventDispatcher* dispatcher) : NCADirectiveHandler(dispatcher)
{
    // Each connection made here has its counterpart in the destructor. An event added to one list
    // must be added to the other, or the dispatcher could call into a destroyed handler.
    connectEvent(NCAEventId::ClusterDisconnectStarts, this, &NCADeploymentHandler::onClusterDisconnectStart);
    connectEvent(NCAEventId::ClusterDisconnectEnded, this, &NCADeploymentHandler::onClusterDisconnectEnd);
    connectEvent(NCAEventId::ClusterJoinStarts, this, &NCADeploymentHandler::onJoinClusterStart);
    connectEvent(NCAEventId::ClusterJoinEnded, this, &NCADeploymentHandler::onJoinClusterEnd);
    connectEvent(NCAEventId::ServerDisablingStarts, this, &NCADeploymentHandler::onDisableServerStart);
    connectEvent(NCAEventId::ServerEnablingStarts, this, &NCADeploymentHandler::onEnableServerStart);
    connectEvent(NCAEventId::ApdRestartEnded, this, &NCADeploymentHandler::deleteMessages);
    connectEvent(NCAEventId::DeployAllAppsStarts, this, &NCADeploymentHandler::onDeployAllAppsStart);
    connectEvent(NCAEventId::DeployAllAppsEnded, this, &NCADeploymentHandler::onDeployAllAppsEnd);
    connectEvent(NCAEventId::Idle, this, &NCADeploymentHandler::onIdle);
    connectEvent(NCAEventId::VHostAdded, this, &NCADeploymentHandler::onVhostAdded);
}

NCADeploymentHandler::~NCADeploymentHandler()
{
    disconnectEvent(NCAEventId::ClusterDisconnectStarts, this, &NCADeploymentHandler::onClusterDisconnectStart);
    disconnectEvent(NCAEventId::ClusterDisconnectEnded, this, &NCADeploymentHandler::onClusterDisconnectEnd);
    disconnectEvent(NCAEventId::ClusterJoinStarts, this, &NCADeploymentHandler::onJoinClusterStart);
    disconnectEvent(NCAEventId::ClusterJoinEnded, this, &NCADeploymentHandler::onJoinClusterEnd);
    disconnectEvent(NCAEventId::ServerDisablingStarts, this, &NCADeploymentHandler::onDisableServerStart);
    disconnectEvent(NCAEventId::ServerEnablingStarts, this, &NCADeploymentHandler::onEnableServerStart);
    disconnectEvent(NCAEventId::ApdRestartEnded, this, &NCADeploymentHandler::deleteMessages);
    disconnectEvent(NCAEventId::DeployAllAppsStarts, this, &NCADeploymentHandler::onDeployAllAppsStart);
    disconnectEvent(NCAEventId::DeployAllAppsEnded, this, &NCADeploymentHandler::onDeployAllAppsEnd);
    disconnectEvent(NCAEventId::Idle, this, &NCADeploymentHandler::onIdle);
    disconnectEvent(NCAEventId::VHostAdded, this, &NCADeploymentHandler::onVhostAdded);
}

// --- Directives ----------------------------------------------------------------------------------

void NCADeploymentHandler::handleDirective(NCADirectiveModifiedEvent& event)
{
    // Directives that do not concern the deployment daemon leave no message here.
    if (!isRelatedToDaemon(event, QStringLiteral("apd")))
        return;
    // The message stays for the node until ApdRestartEnded arrives and deleteMessages removes it.
    saveMessage(event, DaemonContext, QStringLiteral("apd"), NCAMessage::DirectiveChanged, directiveDetails(event));
}

void NCADeploymentHandler::deleteMessages(NCAEvent& event)
{
    NCAMessage::deleteByNode(KDbConnectionPtr(event._connection, false), event._config->_nodeId, QStringLiteral("apd"),
                             DaemonContext);
}

// --- Connections -----------------------------------------------------------------------------------

KDbConnectionPtr NCADeploymentHandler::deploymentConnection(NCAConfig* config, KDbConnection* connection)
{
    // Off SQLite the deployment tables share the caller's database, so its connection is handed
    // back. On SQLite a connection named nca_deployment_handler is opened on the daemon's file,
    // and the caller has to remove that name once its handles are gone.
    if (!connection->isSQlite())
        return KDbConnectionPtr(connection, false);
    QSqlDatabase db = KovoDbSQliteInfo::get(config->_installDir)
                          .connection(KovoDbSQliteInfo::APD, QStringLiteral("nca_deployment_handler"));
    return KDbConnectionPtr(new KDbConnection(db), false);
}

KDbConnectionPtr NCADeploymentHandler::getDeploymentDbConnection(NCAEvent& event)
{
    return deploymentConnection(event._config, event._connection);
}

KDbConnectionPtr NCADeploymentHandler::getDeploymentDbConnection(NCAVHostEvent& event)
{
    // The event already holds a connection pointer here, so it is returned as it is and not
    // wrapped a second time.
    if (!event._connection->isSQlite())
        return event._connection;
    return deploymentConnection(&event._config, event._connection.Get());
}

// Unlike getDeploymentDbConnection, this does not create the daemon's file: on SQLite the result
// is a null pointer when there is no such file, and callers must test it before use. It is meant
// for clean-up, where a missing file means there are no rows to delete.
KDbConnectionPtr NCADeploymentHandler::existingDeploymentConnection(NCAEvent& event)
{
    if (!event._connection->isSQlite())
        return KDbConnectionPtr(event._connection, false);
    QSqlDatabase db = KovoDbSQliteInfo::get(event._config->_installDir)
                          .connectionIfExists(KovoDbSQliteInfo::APD, QStringLiteral("nca_deployment_handler"));
    if (!db.isValid())
        return KDbConnectionPtr();
    return KDbConnectionPtr(new KDbConnection(db), false);
}

// --- Commands to the deployment daemon -----------------------------------------------------------

void NCADeploymentHandler::doReloadDaemon()
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Beginning APD reload";
    // Command and reply form one exchange, so the lock covers both. It is held to the end of the
    // method, which includes the stop and start below.
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    if (sendToApd(nca::CMD_RELOAD_CONFIG)) {
        // Once the command has been delivered, an unexpected or late answer only leads to a
        // warning. The restart below is kept for a daemon that could not be reached at all.
        if (readApdReply() == NCADaemonStatus::STATUS_RELOADING)
            KLOG(NCA_LOG, KDebug::KDBG1) << "APD reload command sent successfully";
        else
            KLOG(NCA_LOG, KDebug::KWARNING) << "Could not reload APD properly within timeout";
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Cannot reload APD. Wil restart it.";
    // Stopping comes first so that a process that is still there but does not take commands is
    // gone before a new one is started.
    NCARestartManager::get()->execute(NCARestartManager::STOP_APD);
    NCARestartManager::get()->execute(NCARestartManager::START_APD);
}

void NCADeploymentHandler::doStartDaemon()
{
    NCARestartManager::get()->execute(NCARestartManager::START_APD);
}

void NCADeploymentHandler::doStopDaemon()
{
    NCARestartManager::get()->execute(NCARestartManager::STOP_APD);
}

void NCADeploymentHandler::doRestartDaemon()
{
    doStopDaemon();
    doStartDaemon();
}

// Busy means that the daemon says it is reloading or that tasks for this node remain in the task
// table. A daemon that cannot be reached is not taken as busy or idle by itself; the table then
// decides. The connection must be one on the deployment tables, which on a single server is not
// the node database.
bool NCADeploymentHandler::isDaemonBusy(KDbConnection* connection, const NCAConfig& config)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCADeploymentHandler::isDaemonBusy";
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    if (sendToApd(nca::CMD_STATUS)) {
        const int status = readApdReply();
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCADeploymentHandler::isDaemonBusy return" << status;
        // Reloading is enough on its own: the task table is not consulted, as a reloading daemon
        // may not have got to its tasks yet.
        if (status == NCADaemonStatus::STATUS_RELOADING)
            return true;
    }
    const bool hasTasks = KDeplTask::exists(KDbConnectionPtr(connection, false), config._nodeId);
    if (hasTasks)
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCADeploymentHandler::isDaemonBusy has some tasks";
    else
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCADeploymentHandler::isDaemonBusy has no tasks";
    return hasTasks;
}

// --- Virtual hosts -----------------------------------------------------------------------------------

bool NCADeploymentHandler::urlMatchesVhost(const QString& url, const NCAVhost& vhost)
{
    // Marker in an application's base URL that stands for the default virtual host in place of a
    // host name.
    const QString defaultServer = QStringLiteral("<default-server>");
    // Looked up in the original text, because the replacement below removes the marker from the
    // parsed copy.
    const bool onDefaultServer = url.contains(defaultServer);
    // The marker is not a valid host name: parse the URL with a stand-in so
    // that its scheme and port are read as for any other URL.
    // A wildcard host is parsed with a stand-in too, and compared raw.
    QString parsable = kdParsableUrl(url);
    parsable.replace(defaultServer, QStringLiteral("default-server"));
    const QUrl parsed(parsable, QUrl::TolerantMode);
    // Logs why the pair does not match and returns false, so that each check below can end the
    // method in one statement.
    const auto refuse = [&](const char* reason) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "app in" << url << "does not match vhost" << vhost.toString(true) << reason;
        return false;
    };
    if (parsed.port(80) != vhost.getDefaultPort())
        return refuse("due to different port");
    if (parsed.scheme() != (vhost.IS_SSL ? QLatin1String("https") : QLatin1String("http")))
        return refuse("due to different scheme");
    if (onDefaultServer) {
        if (!vhost.IS_DEFAULT)
            return refuse("due to vhost not default");
    } else if (kdUrlHost(parsed) != vhost.NAME) {
        return refuse("due to different name");
    }
    KLOG(NCA_LOG, KDebug::KDBG3) << "app in" << url << "matches vhost" << vhost.toString(true);
    return true;
}

void NCADeploymentHandler::onVhostAdded(NCAVHostEvent& event)
{
    // The event must carry a host: the pointer is used without a test.
    const NCAVhost& vhost = *event._vhost;
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCADeploymentHandler::onVhostAdded on vhost" << vhost.NAME << "on port"
                                 << vhost.getDefaultPort();
    // On a single server the applications are in the deployment daemon's own
    // file. Before that daemon made it nothing is installed, and opening it
    // here would leave an empty file that later readers take for its database.
    const bool noApplications =
        event._connection->isSQlite() &&
        !QFileInfo::exists(KovoDbSQliteInfo::get(event._config._installDir).dbFileName(KovoDbSQliteInfo::APD));
    if (!noApplications) {
        // Declared before the connection on purpose: locals are destroyed in reverse order, so the
        // handle goes first and the name is removed after it, also when an exception leaves the
        // loop.
        const NamedConnectionRelease release("nca_deployment_handler");
        const KDbConnectionPtr connection = getDeploymentDbConnection(event);
        for (const KDeplApp& app : KDeplApp::getAllInstalledApps(connection, true)) {
            if (!urlMatchesVhost(app.getBaseUrl(), vhost))
                continue;
            KLOG(NCA_LOG, KDebug::KDBG2) << "Updating app" << app.getBaseUrl() << "with vhost id" << vhost.ID;
            // The application is linked to the new host for this node only. Those whose base URL
            // does not match are left untouched by the loop.
            app.updateVhostsIds(connection, {qlonglong(vhost.ID)}, event._config._nodeId);
        }
    }

    // The daemon is told after the rows have been written, so that it finds the new links when it
    // reacts. It is told even if no application was there to update, and a failed send is logged
    // without undoing the rows.
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    if (sendToApd(nca::CMD_VHOST_ADDED)) {
        if (readApdReply() == NCADaemonStatus::STATUS_OK)
            KLOG(NCA_LOG, KDebug::KDBG2) << "APD added vhost command sent successfully";
    } else {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Cannot send vhost added command to APD";
    }
}

// --- Cluster membership ----------------------------------------------------------------------------------

void NCADeploymentHandler::onJoinClusterStart(NCAEvent&)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "in NCADeploymentHandler::onJoinClusterStart";
}

void NCADeploymentHandler::onJoinClusterEnd(NCAJoinClusterEvent& event)
{
    // A failed join hands over the local database: there is no cluster to
    // bring plugins to, and the join has already logged why it failed.
    if (!event._succeeded)
        return;
    KLOG(NCA_LOG, KDebug::KDBG2) << "Checking plugins on join cluster";
    const KDbConnectionPtr cluster(event._connection, false);
    try {
        // Before the deployment daemon made its file nothing was deployed
        // here, and opening it would leave an empty file without its tables.
        {
            QSqlDatabase db = KovoDbSQliteInfo::get(event._config->_installDir)
                                  .connectionIfExists(KovoDbSQliteInfo::APD, QStringLiteral("nca_deployment_handler"));
            // An invalid handle means the file does not exist, which is a normal state and not an
            // error.
            if (!db.isValid()) {
                KLOG(NCA_LOG, KDebug::KDBG2) << "No local deployment database: no plugins to copy";
            } else {
                const KDbConnectionPtr local(new KDbConnection(db), false);
                // Both conditions together mean that this node is the first in the cluster and
                // nothing has brought plugins yet. A node joining as the second sees two nodes and
                // copies nothing, even if it has plugins of its own.
                const bool noPluginVersions = KDeplPluginVersion::getAll(cluster).isEmpty();
                const size_t nodes = NCANodeStatus::getAllNodes(cluster).size();
                if (nodes == 1 && noPluginVersions)
                    copyLocalPluginsToCluster(local, cluster, event._config->_nodeId);
            }
        }
    } catch (const KException& e) {
        // The error stops here: the join has already taken place and remains valid without the
        // plugins.
        KLOG(NCA_LOG, KDebug::KERROR) << "Cannot complete join cluster tasks:" << e.what();
    }
    // The handles lived in the inner block and are gone by now, whether it ended normally or by an
    // exception.
    if (QSqlDatabase::contains(QStringLiteral("nca_deployment_handler")))
        QSqlDatabase::removeDatabase(QStringLiteral("nca_deployment_handler"));
}

void NCADeploymentHandler::copyLocalPluginsToCluster(KDbConnectionPtr local, KDbConnectionPtr cluster, int nodeId)
{
    // A single server keeps its status rows under node id 0, so that is the id to read locally;
    // nodeId is the one the rows get in the cluster.
    const std::list<KDeplPluginStatus> statuses = KDeplPluginStatus::getByNodeId(local, 0);
    // All plugins or none: a copy that stops half-way would leave the cluster
    // with plugin versions, and a later join would then copy nothing more.
    NCATransactionRetry::run(cluster, 1, [&] {
        // Each status is a copy, so the ids overwritten below stay intact in the list and the
        // block can run again from the same data if the transaction is retried.
        for (KDeplPluginStatus status : statuses) {
            KDeplPackageEntry& package = status.version.descriptor.package_entry;
            // A version whose descriptor or package is missing here has no
            // package to bring: it stops the copy rather than arrive empty.
            if (package.package_id < 1)
                throw KException("Invalid package id (-1)");
            package.fillPackageData(local);
            // Saved as new rows: the cluster gives each its own id.
            status.plugin_status_id = -1;
            // The ids are cleared only after fillPackageData, which needs the local package id to
            // find the contents. Package is a reference into status, so clearing its id also
            // changes what status.save writes.
            status.version.plugin_version_id = -1;
            status.version.plugin.plugin_id = -1;
            status.version.descriptor.task_descriptor_id = -1;
            package.package_id = -1;
            status.node_id = nodeId;
            // Saved before the package contents, because until then the package has only the id -1
            // and no row in the cluster to which the contents could belong.
            status.save(cluster);
            package.savePackageData(cluster);
            KLOG(NCA_LOG, KDebug::KDBG1) << "Copied plugin data of" << package.name << "for node" << nodeId
                                         << "from sqlite to mysql db";
        }
    });
}

void NCADeploymentHandler::onClusterDisconnectStart(NCAEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "in NCADeploymentHandler::onClusterDisconnectStart";
    const int nodeId = event._config->_nodeId;
    try {
        const KDbConnectionPtr cluster(event._connection, false);
        {
            // A node whose deployment daemon never ran has no file yet: it is
            // made with its tables, as that daemon would make it, so the copy
            // has somewhere to go and no empty file is left in its place.
            const KovoDbSQliteInfo& files = KovoDbSQliteInfo::get(event._config->_installDir);
            // Has to come before the connection is opened, since opening a missing SQLite file
            // would create an empty one. The web server's user and group are passed on for the new
            // file.
            files.createDbIfNotExists(KovoDbSQliteInfo::APD, event._config->_serverInfo.getHttpdUid(),
                                      event._config->_serverInfo.getHttpdGid());
            // Uses a connection name of its own, different from the nca_deployment_handler of the
            // other methods, and is removed at the end of this method.
            QSqlDatabase db = files.connection(KovoDbSQliteInfo::APD, QStringLiteral("NCADeploymentHandler"));
            const KDbConnectionPtr local(new KDbConnection(db), false);
            KLOG(NCA_LOG, KDebug::KDBG2)
                << "in NCADeploymentHandler::copying application info from cluster to single. node" << nodeId;
            // If this throws, the deletes below are skipped and the cluster still has the node's
            // rows.
            copyClusterTablesToLocal(cluster, local, nodeId);
        }
        // Only once the node's own copy is committed are its rows taken out
        // of the cluster.
        runWithNode(cluster, QStringLiteral("delete from deployment_plugins_status where node_id=:node_id"), nodeId);
        runWithNode(cluster, QStringLiteral("delete from deployment_libs_status where node_id=:node_id"), nodeId);
        runWithNode(cluster, QStringLiteral("delete from deployment_app_status where node_id=:node_id"), nodeId);
        // Runs after the deletes, so the leaving node's own status rows no longer exist when the
        // nodes of each version are listed.
        markStableVersions(cluster);
    } catch (const KException& e) {
        // The failure is logged and not passed on, so it does not by itself stop the node from
        // leaving.
        KLOG(NCA_LOG, KDebug::KERROR) << "Unable to copy deployment data from the cluster to single server."
                                      << e.what();
    }
    if (QSqlDatabase::contains(QStringLiteral("NCADeploymentHandler")))
        QSqlDatabase::removeDatabase(QStringLiteral("NCADeploymentHandler"));
    KLOG(NCA_LOG, KDebug::KDBG2) << "in NCADeploymentHandler::onClusterDisconnectStart...done";
}

void NCADeploymentHandler::copyClusterTablesToLocal(KDbConnectionPtr cluster, KDbConnectionPtr local, int nodeId)
{
    // One local transaction over every copy and the renumbering: a failure
    // part-way leaves the node's deployment database as it was.
    KDbTransaction transaction(local.Get());
    KDbTableCopier copier(NCA_LOG);
    for (const CopiedTable& table : CopiedTables)
        copier.copy(cluster, local, QLatin1String(table.name),
                    table.nodeRowsOnly ? QStringLiteral("where node_id = %1").arg(nodeId) : QString());
    // The copied status rows still carry the cluster's node id. On a single server they belong to
    // node 0, the id under which copyLocalPluginsToCluster looks for them on a later join: node
    // 7's rows, for example, change from 7 to 0.
    for (const char* table : {"deployment_app_status", "deployment_libs_status", "deployment_plugins_status"}) {
        KSafeSqlQuery renumber = prepared(
            local, QStringLiteral("UPDATE %1 set node_id = :new_id where node_id = :old_id").arg(QLatin1String(table)));
        renumber.bindValue(QStringLiteral(":old_id"), nodeId);
        renumber.bindValue(QStringLiteral(":new_id"), 0);
        renumber.execWithRetries(NCA_LOG, 10);
    }
    // Nothing copied or renumbered above is kept unless this point is reached.
    transaction.commitWithRetries(10);
}

// Sets the stable flag on versions that the remaining nodes already have, as the departure of a
// node may have been the last thing they were waiting for. Versions that are already stable are
// not written again.
void NCADeploymentHandler::markStableVersions(KDbConnectionPtr cluster)
{
    const int activeNodes = int(NCANodeStatus::getAllActiveNodes(cluster).size());
    for (KDeplAppVersion& version : KDeplAppVersion::getAll(cluster)) {
        if (version.app.isDefined() || version.is_stable)
            continue;
        const QString& baseUrl = version.app.getBaseUrl();
        const QString& versionText = version.descriptor.package_entry.version;
        // One active node is left out of the target, for the node that is leaving. With 4 active
        // nodes a version found on 2 of them stays as it is, while one found on 3 is marked
        // stable.
        if (KDeplAppVersion::getNodesList(cluster, version.app_version_id).size() < activeNodes - 1) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "App" << baseUrl << "version" << versionText << "is still not stable";
            continue;
        }
        KLOG(NCA_LOG, KDebug::KDBG1) << "Marking app" << baseUrl << "version" << versionText << "as stable";
        version.is_stable = true;
        version.updateIsStable(cluster);
    }
}

void NCADeploymentHandler::onClusterDisconnectEnd(NCAEvent&)
{
    // The daemon has to read its configuration again now that the node is on its own.
    doReloadDaemon();
}

void NCADeploymentHandler::onDisableServerStart(NCAEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "Deleting deployed plugins..";
    const NamedConnectionRelease release("nca_deployment_handler");
    const KDbConnectionPtr connection = existingDeploymentConnection(event);
    // No connection means no deployment file, hence no plugin rows to remove.
    if (connection)
        KDeplPluginStatus::removeByNodeId(connection, event._config->_nodeId);
}

void NCADeploymentHandler::onEnableServerStart(NCAEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG2)
        << "NCADeploymentHandler::onEnableServerStart: deleting db entries and local apps and plugins";
    {
        // The cluster's applications and plugins are deployed anew on the
        // enabled node: its rows and its applications directory go first.
        const NamedConnectionRelease release("nca_deployment_handler");
        const KDbConnectionPtr connection = existingDeploymentConnection(event);
        if (connection) {
            KDeplAppStatus::eraseByNodeId(connection, event._config->_nodeId);
            KDeplPluginStatus::removeByNodeId(connection, event._config->_nodeId);
        }
    }
    // Outside the block, so the applications directory is cleared even when there was no database,
    // and only after the database connection has been released.
    NCAVhostsHandler::deleteAppsData(*event._config);
}

// --- Start-up redeploy stage and idle passes -----------------------------------------------------------

void NCADeploymentHandler::onDeployAllAppsStart(NCAEvent&)
{
    doReloadDaemon();
    // A set time is what makes onIdle wait for the redeploy to finish; a null time means there is
    // nothing to wait for. It is set after the reload, so the wait covers the work that the reload
    // brings about.
    _redeployStart = QDateTime::currentDateTime();
}

void NCADeploymentHandler::onDeployAllAppsEnd(NCAEvent&) {}

// Does two independent things on each pass: a route check when one is due, and, while a redeploy
// is pending, a look at whether the daemon has finished. The end of a redeploy is noticed only
// here, so the scheduler start after it depends on idle events coming in.
void NCADeploymentHandler::onIdle(NCAEvent& event)
{
    // The first pass only starts the clock, so the first check comes a full interval after it and
    // not right at start-up.
    if (_lastCheckRouteSuggest.isNull())
        _lastCheckRouteSuggest = QDateTime::currentDateTime();
    const QDateTime now = QDateTime::currentDateTime();
    const float interval = event._config->_routeSuggestInterval;
    KLOG(NCA_LOG, KDebug::KDBG3) << "Route suggest interval is" << interval << "days";
    // A check that could not be made comes again a minute later, not an
    // interval later; nor sooner, however short the interval.
    const bool due = _routeRetryAt.isNull()
                         ? float(_lastCheckRouteSuggest.msecsTo(now)) / 1000.0f > interval * 60.0f * 60.0f * 24.0f
                         : now >= _routeRetryAt;
    if (due) {
        // Both times are reset before the check. With an answer the next one is a whole interval
        // away; without one, the NotKnown case sets the retry time again.
        _lastCheckRouteSuggest = now;
        _routeRetryAt = QDateTime();
        RouteSuggest suggest(event._config->_installDir, NCA_LOG, interval);
        const NCADirectives route = NCADirectives::loadDirective(KDbConnectionPtr(event._connection, false),
                                                                 QStringLiteral("kovo.enable_route"),
                                                                 NCADirectives::DIRECTIVE_COMMON, QString(), QString());
        // An empty name means the directive was not found. There is then no value to compare with,
        // so the databases are not read and the next attempt is an interval away.
        if (!route.name.isEmpty()) {
            switch (suggest.checkIfRouteWasUsed()) {
            case RouteSuggest::Finding::RoutesUsed:
                KLOG(NCA_LOG, KDebug::KDBG2) << "Route information was found in the past" << interval << "days";
                // An event is raised only when the setting disagrees with the finding: routes are
                // used while the value is 0 here, or none are used while it is 1 below. If they
                // agree, just the log line is written.
                if (route.diskValue == QLatin1String("0")) {
                    NCAEvent enable(NCAEventId::RouteCanBeEnabled, event._config, event._connection);
                    NCAEventDispatcher::get()->processEvent(enable);
                }
                break;
            case RouteSuggest::Finding::NoRouteUsed:
                KLOG(NCA_LOG, KDebug::KDBG2) << "Route information was not found in the past" << interval << "days";
                if (route.diskValue == QLatin1String("1")) {
                    NCAEvent disable(NCAEventId::RouteCanBeDisabled, event._config, event._connection);
                    disable._text = QStringLiteral(
                        "It is recommended to turn routing off or add a routing extension to your Kovo Server");
                    NCAEventDispatcher::get()->processEvent(disable);
                }
                break;
            case RouteSuggest::Finding::NotKnown:
                // With the default of 60, a check that fails at 10:00:00 is due again at 10:01:00,
                // and so on each minute until one gives an answer.
                _routeRetryAt = now.addSecs(_routeRetrySeconds);
                KLOG(NCA_LOG, KDebug::KDBG2) << "Route information could not be read: nothing is suggested, and the "
                                                "check is made again in"
                                             << _routeRetrySeconds << "seconds";
                break;
            }
        }
    }

    // From here on the pass matters only while a redeploy is pending.
    if (_redeployStart.isNull())
        return;
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCADeploymentHandler: waiting for apps and libs to be deployed";
    const KDbConnectionPtr connection(event._connection, false);
    // The task table lives with the deployment tables: on a single server in
    // the deployment daemon's own database, not in the node database.
    bool busy = false;
    {
        // The inner block ends the deployment connection before the node status is written. As
        // elsewhere, the release is declared ahead of the handle so that it acts after it.
        const NamedConnectionRelease release("nca_deployment_handler");
        const KDbConnectionPtr deployment = getDeploymentDbConnection(event);
        busy = isDaemonBusy(deployment.Get(), *event._config);
    }
    if (busy) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Updating node still in status REDEPLOYING";
        // The status is written again on each busy pass, so the node keeps showing the redeploy.
        // The scheduler stays off and the next idle event asks again.
        NCANodeStatus status;
        status.loadByNodeId(connection, event._config->_nodeId);
        status.setStatusCode(nca::STATUS_REDEPLOYING_CLUSTER_APPS);
        status.update(connection);
        return;
    }
    // Cleared before the steps below, so a later idle pass does not start the scheduler or
    // announce the end a second time.
    _redeployStart = QDateTime();
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCADeploymentHandler: finished waiting for apps and libraries to be deployed";
    // The node is reported as OK before the scheduler starts, so its tasks do not find the node
    // still marked as redeploying.
    NCANodeStatus::updateStatusOK(connection, event._config->getNodeInfo());
    KLOG(NCA_LOG, KDebug::KDBG1) << "Starting scheduler after redeploy apps stage";
    NCASchedulerThread::startup(*event._config);
    // Built as an idle event and then given the id DeployAllAppsEnded, under which the dispatcher
    // delivers it. This handler receives it too, in onDeployAllAppsEnd, which does nothing.
    NCAIdleEvent ended(event._config, event._connection);
    ended._eventId = NCAEventId::DeployAllAppsEnded;
    NCAEventDispatcher::get()->processEvent(ended);
}
