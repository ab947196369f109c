#include "NCADeploymentHandler.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KDbTableCopier.h"
#include "KDeplApp.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KovoDB.h"
#include "KovoDbSQliteInfo.h"
#include "NCAConfig.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAIdleEvent.h"
#include "NCALog.h"
#include "NCAMessage.h"
#include "NCANetwork.h"
#include "NCANodeStatus.h"
#include "NCARestartManager.h"
#include "NCASchedulerThread.h"
#include "NCAStatusCode.h"
#include "NCATransactionRetry.h"
#include "NCAVHostEvent.h"
#include "NCAVhost.h"

#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtSql/QSqlField>
#include <QtSql/QSqlRecord>

#include <ctime>
#include <mutex>

int NCADeploymentHandler::_replyTimeoutSeconds = 120;

namespace
{
const int DaemonContext = 2;

/// The cluster tables a leaving node keeps, with the rows it keeps of each.
struct CopiedTable
{
    const char* name;
    bool nodeRowsOnly;
};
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

void runWithNode(KDbConnectionPtr connection, const QString& statement, int nodeId)
{
    KSafeSqlQuery query = prepared(connection, statement);
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.execWithRetries(NCA_LOG, 10);
}

/// One row of a table, or an empty record when there is none.
QSqlRecord loadRow(KDbConnectionPtr connection, const QString& table, const QString& key, const QVariant& id)
{
    KSafeSqlQuery query = prepared(connection, QStringLiteral("select * from %1 where %2 = :id").arg(table, key));
    query.bindValue(QStringLiteral(":id"), id);
    query.execWithRetries(NCA_LOG, 10);
    return query.next() ? query.record() : QSqlRecord();
}

/// Inserts the row without its key (the database assigns a new one), with
/// some columns replaced; returns the new key.
qint64 insertRow(KDbConnectionPtr connection, const QString& table, const QString& key, const QSqlRecord& row,
                 const QMap<QString, QVariant>& replaced)
{
    QStringList columns;
    QStringList placeholders;
    for (int i = 0; i < row.count(); ++i) {
        if (row.fieldName(i) == key)
            continue;
        columns << row.fieldName(i);
        placeholders << QStringLiteral(":c%1").arg(i);
    }
    KSafeSqlQuery query =
        prepared(connection, QStringLiteral("insert into %1 (%2) values (%3)")
                                 .arg(table, columns.join(QLatin1Char(',')), placeholders.join(QLatin1Char(','))));
    for (int i = 0; i < row.count(); ++i) {
        if (row.fieldName(i) == key)
            continue;
        const QString name = row.fieldName(i);
        query.bindValue(QStringLiteral(":c%1").arg(i), replaced.contains(name) ? replaced.value(name) : row.value(i));
    }
    query.execWithRetries(NCA_LOG, 10);
    return query.lastInsertId().toLongLong();
}

/// Replaces the application's vhost bindings on the node by one row per vhost.
void updateVhostsIds(KDbConnectionPtr connection, int appId, const QList<qint64>& vhostIds, int nodeId)
{
    if (vhostIds.isEmpty())
        return;
    KSafeSqlQuery remove =
        prepared(connection,
                 QStringLiteral("delete from deployment_apps_vhosts_status where app_id=:app_id and node_id=:node_id"));
    remove.bindValue(QStringLiteral(":app_id"), appId);
    remove.bindValue(QStringLiteral(":node_id"), nodeId);
    remove.execWithRetries(NCA_LOG, 10);
    KSafeSqlQuery insert = prepared(connection, QStringLiteral("insert into deployment_apps_vhosts_status "
                                                               "(app_id, node_id, vhost_id, status, last_updated, "
                                                               "last_message) values (:app_id, :node_id, :vhost_id, "
                                                               ":status, :last_updated, :last_message)"));
    const QList<qint64> distinct = QSet<qint64>(vhostIds.begin(), vhostIds.end()).values();
    for (qint64 vhostId : distinct) {
        insert.bindValue(QStringLiteral(":app_id"), appId);
        insert.bindValue(QStringLiteral(":node_id"), nodeId);
        insert.bindValue(QStringLiteral(":vhost_id"), vhostId);
        insert.bindValue(QStringLiteral(":status"), KDeplApp::VHOST_STATUS_ATTACHED);
        insert.bindValue(QStringLiteral(":last_updated"), qint64(::time(nullptr)));
        insert.bindValue(QStringLiteral(":last_message"), QString(""));
        insert.execWithRetries(NCA_LOG, 10);
    }
}

bool nodeHasDeploymentTask(KDbConnection* connection, int nodeId)
{
    if (nodeId == -1)
        throw KException("KDeplTask::exists: Invalid node ID (-1)");
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("select * from deployment_tasks WHERE node_id = :node_id LIMIT 1"));
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.execWithRetries(NCA_LOG, 10);
    return query.next();
}

/// Sends one command to the deployment daemon; false when it could not be sent.
bool sendToApd(nca::CommandType command)
{
    try {
        return NCANetwork::get().sendCommand(NCANetwork::APD, command);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KDBG2) << e.what();
        return false;
    }
}

int readApdReply()
{
    try {
        return NCANetwork::get().readResponse(NCANetwork::APD, NCADeploymentHandler::_replyTimeoutSeconds).statusCode;
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KDBG2) << e.what();
        return NCADaemonStatus::DAEMON_OFFLINE;
    }
}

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
} // namespace

// ---------------------------------------------------------------------------------------------

NCADeploymentHandler::RouteSuggest::RouteSuggest(const QString& installDir, KDebug::StreamId log, float interval)
    : _log(log), _installDir(installDir), _interval(interval)
{
}

NCADeploymentHandler::RouteSuggest::~RouteSuggest() = default;

bool NCADeploymentHandler::RouteSuggest::checkIfRouteWasUsed()
{
    const float seconds = _interval * 60.0f * 60.0f * 24.0f;
    const qint64 minTime = QDateTime::currentDateTime().addSecs(-qint64(seconds)).toSecsSinceEpoch();
    const QString monitorName = QStringLiteral("RouteSuggest::checkIfRouteWasUsed_Monitor");
    const QString urlScopeName = QStringLiteral("RouteSuggest::checkIfRouteWasUsed_UrlScope");
    try {
        qint64 count = 0;
        {
            QSqlDatabase monitor = KovoDB::get(KovoDB::MONITOR, monitorName, _installDir);
            count = scalarCount(monitor,
                                QStringLiteral("select count(*) from request_components left join events on "
                                               "(request_components.cluster_issue_id = events.cluster_issue_id) "
                                               "WHERE events.last_timestamp > :min_time"),
                                {{QStringLiteral(":min_time"), minTime}});
            monitor.close();
        }
        QSqlDatabase::removeDatabase(monitorName);
        if (count > 0)
            return true;
        {
            QSqlDatabase urlScope = KovoDB::get(KovoDB::URL_SCOPE, urlScopeName, _installDir);
            count = scalarCount(urlScope,
                                QStringLiteral("select count(*) from urlscope_requests_daily left join "
                                               "urlscope_resources_dictionary on (urlscope_requests_daily.resource_id "
                                               "= urlscope_resources_dictionary.id) WHERE from_time > :min_time AND "
                                               "urlscope_resources_dictionary.resource_type = :resource_type"),
                                {{QStringLiteral(":min_time"), minTime}, {QStringLiteral(":resource_type"), 2}});
            urlScope.close();
        }
        QSqlDatabase::removeDatabase(urlScopeName);
        return count > 0;
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "Cannot check route existence in monitor/url scope db:" << e.what();
        if (QSqlDatabase::contains(monitorName))
            QSqlDatabase::removeDatabase(monitorName);
        if (QSqlDatabase::contains(urlScopeName))
            QSqlDatabase::removeDatabase(urlScopeName);
        return false;
    }
}

// ---------------------------------------------------------------------------------------------

NCADeploymentHandler::NCADeploymentHandler(NCAEventDispatcher* dispatcher) : NCADirectiveHandler(dispatcher)
{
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
    if (!isRelatedToDaemon(event, QStringLiteral("apd")))
        return;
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
    if (!event._connection->isSQlite())
        return event._connection;
    return deploymentConnection(&event._config, event._connection.Get());
}

// --- Commands to the deployment daemon -----------------------------------------------------------

void NCADeploymentHandler::doReloadDaemon()
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Beginning APD reload";
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    if (sendToApd(nca::CMD_RELOAD_CONFIG)) {
        if (readApdReply() == NCADaemonStatus::STATUS_RELOADING)
            KLOG(NCA_LOG, KDebug::KDBG1) << "APD reload command sent successfully";
        else
            KLOG(NCA_LOG, KDebug::KWARNING) << "Could not reload APD properly within timeout";
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Cannot reload APD. Wil restart it.";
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

bool NCADeploymentHandler::isDaemonBusy(KDbConnection* connection, const NCAConfig& config)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCADeploymentHandler::isDaemonBusy";
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    if (sendToApd(nca::CMD_STATUS)) {
        const int status = readApdReply();
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCADeploymentHandler::isDaemonBusy return" << status;
        if (status == NCADaemonStatus::STATUS_RELOADING)
            return true;
    }
    const bool hasTasks = nodeHasDeploymentTask(connection, config._nodeId);
    if (hasTasks)
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCADeploymentHandler::isDaemonBusy has some tasks";
    else
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCADeploymentHandler::isDaemonBusy has no tasks";
    return hasTasks;
}

// --- Virtual hosts -----------------------------------------------------------------------------------

bool NCADeploymentHandler::urlMatchesVhost(const QString& url, const NCAVhost& vhost)
{
    const QString defaultServer = QStringLiteral("<default-server>");
    const bool onDefaultServer = url.contains(defaultServer);
    // The marker is not a valid host name: parse the URL with a stand-in so
    // that its scheme and port are read as for any other URL.
    // A wildcard host is parsed with a stand-in too, and compared raw.
    QString parsable = kdParsableUrl(url);
    parsable.replace(defaultServer, QStringLiteral("default-server"));
    const QUrl parsed(parsable, QUrl::TolerantMode);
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
        const KDbConnectionPtr connection = getDeploymentDbConnection(event);
        for (const KDeplApp& app : KDeplApp::getAllInstalledApps(connection, true)) {
            if (!urlMatchesVhost(app.getBaseUrl(), vhost))
                continue;
            KLOG(NCA_LOG, KDebug::KDBG2) << "Updating app" << app.getBaseUrl() << "with vhost id" << vhost.ID;
            updateVhostsIds(connection, app.getAppId(), {qint64(vhost.ID)}, event._config._nodeId);
        }
    }
    if (event._connection->isSQlite() && QSqlDatabase::contains(QStringLiteral("nca_deployment_handler")))
        QSqlDatabase::removeDatabase(QStringLiteral("nca_deployment_handler"));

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

void NCADeploymentHandler::onJoinClusterEnd(NCAEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "Checking plugins on join cluster";
    const KDbConnectionPtr cluster(event._connection, false);
    try {
        // Before the deployment daemon made its file nothing was deployed
        // here, and opening it would leave an empty file without its tables.
        {
            QSqlDatabase db = KovoDbSQliteInfo::get(event._config->_installDir)
                                  .connectionIfExists(KovoDbSQliteInfo::APD, QStringLiteral("nca_deployment_handler"));
            if (!db.isValid()) {
                KLOG(NCA_LOG, KDebug::KDBG2) << "No local deployment database: no plugins to copy";
            } else {
                const KDbConnectionPtr local(new KDbConnection(db), false);
                KSafeSqlQuery versions =
                    prepared(cluster, QStringLiteral("select count(*) from deployment_plugins_versions"));
                versions.execWithRetries(NCA_LOG, 10);
                const qint64 pluginVersions = versions.next() ? versions.value(0).toLongLong() : 0;
                const size_t nodes = NCANodeStatus::getAllNodes(cluster).size();
                if (nodes == 1 && pluginVersions == 0)
                    copyLocalPluginsToCluster(local, cluster, event._config->_nodeId);
            }
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Cannot complete join cluster tasks:" << e.what();
    }
    if (QSqlDatabase::contains(QStringLiteral("nca_deployment_handler")))
        QSqlDatabase::removeDatabase(QStringLiteral("nca_deployment_handler"));
}

void NCADeploymentHandler::copyLocalPluginsToCluster(KDbConnectionPtr local, KDbConnectionPtr cluster, int nodeId)
{
    KSafeSqlQuery statuses =
        prepared(local, QStringLiteral("select * from deployment_plugins_status where node_id = :node_id"));
    statuses.bindValue(QStringLiteral(":node_id"), 0);
    statuses.execWithRetries(NCA_LOG, 10);
    QList<QSqlRecord> rows;
    while (statuses.next())
        rows.append(statuses.record());

    // All plugins or none: a copy that stops half-way would leave the cluster
    // with plugin versions, and a later join would then copy nothing more.
    NCATransactionRetry::run(cluster, 1, [&] {
        for (const QSqlRecord& status : rows) {
            const QSqlRecord version = loadRow(local, QStringLiteral("deployment_plugins_versions"),
                                               QStringLiteral("plugin_version_id"), status.value("plugin_version_id"));
            const QSqlRecord plugin = loadRow(local, QStringLiteral("deployment_plugins"), QStringLiteral("plugin_id"),
                                              version.value("plugin_id"));
            const QSqlRecord descriptor =
                loadRow(local, QStringLiteral("deployment_tasks_descriptors"), QStringLiteral("task_descriptor_id"),
                        version.value("task_descriptor_id"));
            const QSqlRecord package = loadRow(local, QStringLiteral("deployment_packages"),
                                               QStringLiteral("package_id"), descriptor.value("package_id"));
            if (version.isEmpty() || plugin.isEmpty() || descriptor.isEmpty() || package.isEmpty())
                throw KException(QStringLiteral("Invalid package id (-1)"));
            KSafeSqlQuery chunks = prepared(local, QStringLiteral("select * from deployment_package_data where "
                                                                  "package_id = :id order by package_data_id"));
            chunks.bindValue(QStringLiteral(":id"), package.value("package_id"));
            chunks.execWithRetries(NCA_LOG, 10);
            QList<QSqlRecord> data;
            while (chunks.next())
                data.append(chunks.record());

            // Saved as new rows: the cluster gives each its own id.
            const qint64 packageId =
                insertRow(cluster, QStringLiteral("deployment_packages"), QStringLiteral("package_id"), package, {});
            const qint64 descriptorId =
                insertRow(cluster, QStringLiteral("deployment_tasks_descriptors"), QStringLiteral("task_descriptor_id"),
                          descriptor, {{QStringLiteral("package_id"), packageId}});
            const qint64 pluginId =
                insertRow(cluster, QStringLiteral("deployment_plugins"), QStringLiteral("plugin_id"), plugin, {});
            const qint64 versionId = insertRow(
                cluster, QStringLiteral("deployment_plugins_versions"), QStringLiteral("plugin_version_id"), version,
                {{QStringLiteral("plugin_id"), pluginId}, {QStringLiteral("task_descriptor_id"), descriptorId}});
            insertRow(cluster, QStringLiteral("deployment_plugins_status"), QStringLiteral("plugin_status_id"), status,
                      {{QStringLiteral("plugin_version_id"), versionId}, {QStringLiteral("node_id"), nodeId}});
            for (const QSqlRecord& chunk : data)
                insertRow(cluster, QStringLiteral("deployment_package_data"), QStringLiteral("package_data_id"), chunk,
                          {{QStringLiteral("package_id"), packageId}});
            KLOG(NCA_LOG, KDebug::KDBG1) << "Copied plugin data of" << package.value("name").toString() << "for node"
                                         << nodeId << "from sqlite to mysql db";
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
            files.createDbIfNotExists(KovoDbSQliteInfo::APD, event._config->_serverInfo.getHttpdUid(),
                                      event._config->_serverInfo.getHttpdGid());
            QSqlDatabase db = files.connection(KovoDbSQliteInfo::APD, QStringLiteral("NCADeploymentHandler"));
            const KDbConnectionPtr local(new KDbConnection(db), false);
            KLOG(NCA_LOG, KDebug::KDBG2)
                << "in NCADeploymentHandler::copying application info from cluster to single. node" << nodeId;
            copyClusterTablesToLocal(cluster, local, nodeId);
        }
        // Only once the node's own copy is committed are its rows taken out
        // of the cluster.
        runWithNode(cluster, QStringLiteral("delete from deployment_plugins_status where node_id=:node_id"), nodeId);
        runWithNode(cluster, QStringLiteral("delete from deployment_libs_status where node_id=:node_id"), nodeId);
        runWithNode(cluster, QStringLiteral("delete from deployment_app_status where node_id=:node_id"), nodeId);
        markStableVersions(cluster);
    } catch (const KException& e) {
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
    local->beginTransaction();
    try {
        KDbTableCopier copier(NCA_LOG);
        for (const CopiedTable& table : CopiedTables)
            copier.copy(cluster, local, QLatin1String(table.name),
                        table.nodeRowsOnly ? QStringLiteral("where node_id = %1").arg(nodeId) : QString());
        for (const char* table : {"deployment_app_status", "deployment_libs_status", "deployment_plugins_status"}) {
            KSafeSqlQuery renumber = prepared(
                local,
                QStringLiteral("UPDATE %1 set node_id = :new_id where node_id = :old_id").arg(QLatin1String(table)));
            renumber.bindValue(QStringLiteral(":old_id"), nodeId);
            renumber.bindValue(QStringLiteral(":new_id"), 0);
            renumber.execWithRetries(NCA_LOG, 10);
        }
        local->commitWithRetries(10);
    } catch (const KException&) {
        local->rollback();
        throw;
    }
}

void NCADeploymentHandler::markStableVersions(KDbConnectionPtr cluster)
{
    const int activeNodes = int(NCANodeStatus::getAllActiveNodes(cluster).size());
    struct Version
    {
        qint64 id;
        bool stable;
        bool defined;
        QString baseUrl;
        QString versionText;
    };
    QList<Version> versions;
    {
        KSafeSqlQuery all =
            prepared(cluster, QStringLiteral(
                                  "SELECT deployment_apps_versions.app_version_id, deployment_apps_versions.is_stable, "
                                  "deployment_apps.is_defined, deployment_apps.base_url, deployment_packages.version "
                                  "FROM deployment_apps_versions LEFT JOIN deployment_apps ON (deployment_apps.app_id "
                                  "= deployment_apps_versions.app_id) LEFT JOIN deployment_tasks_descriptors ON "
                                  "(deployment_apps_versions.task_descriptor_id = "
                                  "deployment_tasks_descriptors.task_descriptor_id) LEFT JOIN deployment_packages ON "
                                  "(deployment_tasks_descriptors.package_id = deployment_packages.package_id)"));
        all.execWithRetries(NCA_LOG, 10);
        while (all.next())
            versions.append({all.value(0).toLongLong(), all.value(1).toInt() == 1, all.value(2).toInt() == 1,
                             all.value(3).toString(), all.value(4).toString()});
    }
    for (const Version& version : versions) {
        if (version.defined || version.stable)
            continue;
        KSafeSqlQuery holders = prepared(
            cluster, QStringLiteral("select node_id from deployment_app_status where app_version_id=:app_version_id"));
        holders.bindValue(QStringLiteral(":app_version_id"), version.id);
        holders.execWithRetries(NCA_LOG, 10);
        int nodes = 0;
        while (holders.next())
            ++nodes;
        if (nodes < activeNodes - 1) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "App" << version.baseUrl << "version" << version.versionText
                                         << "is still not stable";
            continue;
        }
        KLOG(NCA_LOG, KDebug::KDBG1) << "Marking app" << version.baseUrl << "version" << version.versionText
                                     << "as stable";
        KSafeSqlQuery update = prepared(
            cluster,
            QStringLiteral(
                "update deployment_apps_versions SET is_stable=:is_stable where app_version_id=:app_version_id"));
        update.bindValue(QStringLiteral(":is_stable"), 1);
        update.bindValue(QStringLiteral(":app_version_id"), version.id);
        update.execWithRetries(NCA_LOG, 10);
    }
}

void NCADeploymentHandler::onClusterDisconnectEnd(NCAEvent&)
{
    doReloadDaemon();
}

void NCADeploymentHandler::onDisableServerStart(NCAEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "Deleting deployed plugins..";
    runWithNode(KDbConnectionPtr(event._connection, false),
                QStringLiteral("delete from deployment_plugins_status where node_id=:node_id"), event._config->_nodeId);
}

void NCADeploymentHandler::onEnableServerStart(NCAEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG2)
        << "NCADeploymentHandler::onEnableServerStart: deleting db entries and local apps and plugins";
    const KDbConnectionPtr connection(event._connection, false);
    runWithNode(connection, QStringLiteral("delete from deployment_app_status where node_id=:node_id"),
                event._config->_nodeId);
    runWithNode(connection, QStringLiteral("delete from deployment_plugins_status where node_id=:node_id"),
                event._config->_nodeId);
}

// --- Start-up redeploy stage and idle passes -----------------------------------------------------------

void NCADeploymentHandler::onDeployAllAppsStart(NCAEvent&)
{
    doReloadDaemon();
    _redeployStart = QDateTime::currentDateTime();
}

void NCADeploymentHandler::onDeployAllAppsEnd(NCAEvent&) {}

void NCADeploymentHandler::onIdle(NCAEvent& event)
{
    if (_lastCheckRouteSuggest.isNull())
        _lastCheckRouteSuggest = QDateTime::currentDateTime();
    const QDateTime now = QDateTime::currentDateTime();
    const float interval = event._config->_routeSuggestInterval;
    KLOG(NCA_LOG, KDebug::KDBG3) << "Route suggest interval is" << interval << "days";
    if (float(_lastCheckRouteSuggest.msecsTo(now)) / 1000.0f > interval * 60.0f * 60.0f * 24.0f) {
        _lastCheckRouteSuggest = now;
        RouteSuggest suggest(event._config->_installDir, NCA_LOG, interval);
        const NCADirectives route = NCADirectives::loadDirective(KDbConnectionPtr(event._connection, false),
                                                                 QStringLiteral("kovo.enable_route"),
                                                                 NCADirectives::DIRECTIVE_COMMON, QString(), QString());
        if (!route.name.isEmpty()) {
            if (suggest.checkIfRouteWasUsed()) {
                KLOG(NCA_LOG, KDebug::KDBG2) << "Route information was found in the past" << interval << "days";
                if (route.diskValue == QLatin1String("0")) {
                    NCAEvent enable(NCAEventId::RouteCanBeEnabled, event._config, event._connection);
                    NCAEventDispatcher::get()->processEvent(enable);
                }
            } else {
                KLOG(NCA_LOG, KDebug::KDBG2) << "Route information was not found in the past" << interval << "days";
                if (route.diskValue == QLatin1String("1")) {
                    NCAEvent disable(NCAEventId::RouteCanBeDisabled, event._config, event._connection);
                    disable._text = QStringLiteral(
                        "It is recommended to turn routing off or add a routing extension to your Kovo Server");
                    NCAEventDispatcher::get()->processEvent(disable);
                }
            }
        }
    }

    if (_redeployStart.isNull())
        return;
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCADeploymentHandler: waiting for apps and libs to be deployed";
    const KDbConnectionPtr connection(event._connection, false);
    // The task table lives with the deployment tables: on a single server in
    // the deployment daemon's own database, not in the node database.
    bool busy = false;
    {
        const KDbConnectionPtr deployment = getDeploymentDbConnection(event);
        busy = isDaemonBusy(deployment.Get(), *event._config);
    }
    if (event._connection->isSQlite() && QSqlDatabase::contains(QStringLiteral("nca_deployment_handler")))
        QSqlDatabase::removeDatabase(QStringLiteral("nca_deployment_handler"));
    if (busy) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Updating node still in status REDEPLOYING";
        NCANodeStatus status;
        status.loadByNodeId(connection, event._config->_nodeId);
        status.setStatusCode(nca::STATUS_REDEPLOYING_CLUSTER_APPS);
        status.update(connection);
        return;
    }
    _redeployStart = QDateTime();
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCADeploymentHandler: finished waiting for apps and libraries to be deployed";
    NCANodeStatus::updateStatusOK(connection, event._config->getNodeInfo());
    KLOG(NCA_LOG, KDebug::KDBG1) << "Starting scheduler after redeploy apps stage";
    NCASchedulerThread::startup(*event._config);
    NCAIdleEvent ended(event._config, event._connection);
    ended._eventId = NCAEventId::DeployAllAppsEnded;
    NCAEventDispatcher::get()->processEvent(ended);
}
