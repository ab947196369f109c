/*
 * Takes this node into a cluster and out of it, and reacts when other nodes come or go. A join or
 * a leave moves the running daemon to another database: it works over the old connection first,
 * changes kovo_database.ini, calls NCA::initialize and then goes on with a new connection and
 * NCAConfig::s_running. Listeners follow through events, the other members through broadcast
 * tasks. On their side a join pauses the scheduler's checks until the node is in or a time limit
 * passes. A forced removal works on the database rows alone and leaves the daemon running as it
 * is.
 */
#include "NCAClusterMembershipTaskHandler.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KDbTableCopier.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "KSafeSqlQuery.h"
#include "KScanDir.h"
#include "NCA.h"
#include "NCAAuditItem.h"
#include "NCAAuditProgress.h"
#include "NCAAuditWriter.h"
#include "NCADbInitData.h"
#include "NCADirectives.h"
#include "NCADisconnectClusterEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtension.h"
#include "NCAForceRemoveInfo.h"
#include "NCAGenericReplySender.h"
#include "NCAJoinClusterEvent.h"
#include "NCAJoinClusterInfo.h"
#include "NCALog.h"
#include "NCANeighbourServices.h"
#include "NCANetwork.h"
#include "NCANodeAddEvent.h"
#include "NCANodeProfile.h"
#include "NCANodeRemovedEvent.h"
#include "NCANodeStatus.h"
#include "NCAPhpVersionTaskHandler.h"
#include "NCARestartManager.h"
#include "NCASchdulerThreadEnabler.h"
#include "NCASchedulerThread.h"
#include "NCAStatusCode.h"
#include "NCASyncedFilesTaskHandler.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <sys/stat.h>

#include <memory>

// Bounds the copying of the virtual-host tables in doDisconnectFromCluster; the first try counts
// as one attempt.
int NCAClusterMembershipTaskHandler::s_copyAttempts = 5;

namespace
{
// Rows of NCA_TASKS with this task id are deleted together with their node.
const int OXLEN_TOKENS_TASK = 61;

// The connection stays the caller's, so the handle must not outlive it.
KDbConnectionPtr borrowed(KDbConnection& connection)
{
    return KDbConnectionPtr(&connection, false);
}

// Takes the event by reference because a listener may answer through it: doDisconnectFromCluster
// reads _stopProcessing after this returns.
void raise(NCAEvent& event)
{
    NCAEventDispatcher::get()->processEvent(event);
}

void raisePlain(int eventId, NCAConfig* config, KDbConnection* connection)
{
    NCAEvent event(eventId, config, connection);
    raise(event);
}

// `succeeded` is false in one case, the event that ends a failed join. The caller chooses the
// configuration and the connection, which must belong to the database the daemon is on at that
// moment or to the cluster being joined.
void raiseJoin(int eventId, NCAConfig* config, KDbConnection* connection, const NCAJoinClusterInfo& info,
               bool fromUpgrade, bool succeeded)
{
    NCAJoinClusterEvent event(eventId, config, connection);
    event._joinInfo = info;
    event._fromUpgrade = fromUpgrade;
    event._succeeded = succeeded;
    raise(event);
}

// Values are bound by placeholder name. An empty map runs the statement as it stands, which is how
// doJoinCluster empties whole tables.
void execute(KDbConnectionPtr connection, const QString& statement, const QVariantMap& values)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(statement);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        query.bindValue(it.key(), it.value());
    query.execWithRetries(NCA_LOG, 10);
}

/// The rows of a node that leave the cluster with it (its other tasks stay).
void deleteNodeRows(KDbConnectionPtr connection, int nodeId, const QString& installDir)
{
    const QVariantMap node{{QStringLiteral(":NODE_ID"), nodeId}};
    execute(connection, QStringLiteral("delete from NCA_NODES where NODE_ID=:NODE_ID"), node);
    execute(connection, QStringLiteral("delete from NCA_TIMESTAMP where NODE_ID=:NODE_ID"), node);
    execute(connection, QStringLiteral("delete from NCA_TASKS where NODE_ID=:NODE_ID AND TASK_ID IN (:TASK_IDS)"),
            {{QStringLiteral(":NODE_ID"), nodeId}, {QStringLiteral(":TASK_IDS"), OXLEN_TOKENS_TASK}});
    NCANodeProfile profile(installDir);
    // A node without a profile is no error; there is just nothing to remove.
    if (profile.loadByNodeId(connection, nodeId))
        profile.remove(connection);
}

// Separate from deleteNodeRows because the two callers need it at different moments: a leave
// deletes these rows in each attempt to copy the virtual hosts, a forced removal within its
// transaction.
void deleteVhostNodeRows(KDbConnectionPtr connection, int nodeId)
{
    execute(connection, QStringLiteral("delete from NCA_VHOSTS_NODES where NODE_ID=:NODE_ID"),
            {{QStringLiteral(":NODE_ID"), nodeId}});
}

QString kovoDatabaseIni(const NCAConfig& config)
{
    return QDir::toNativeSeparators(QStringLiteral("%1/etc/kovo_database.ini").arg(config._installDir));
}

/// kovo_database.ini holds the cluster's password: never readable by others.
void restrictDatabaseIni(const QString& file)
{
    const QByteArray path = QFile::encodeName(file);
    struct stat st;
    // The mask finds permission bits beyond 0640. Mode 0644 leaves 0004, so the file becomes 0640;
    // mode 0600 leaves nothing and is not touched. The new mode is the old one with bits taken
    // away, so no right is added.
    if (::stat(path.constData(), &st) == 0 && (st.st_mode & 07777 & ~0640) != 0)
        ::chmod(path.constData(), st.st_mode & 0640);
}

/// Puts back the bytes a file held before a rewrite, through a temporary file
/// and a rename, with the owner, group and mode it has now.
bool restoreFile(const QString& file, const QByteArray& content)
{
    // Comes first because the replacement takes over the mode the file has at that point.
    restrictDatabaseIni(file);
    QString failure;
    if (KFileUtils::replaceFileContent(file, content, ".restore", 0640, NCA_LOG, &failure))
        return true;
    KLOG(NCA_LOG, KDebug::KWARNING) << failure;
    return false;
}

/// Sets one directive of one ini file; a file without the directive stays as it is.
bool setExistingDirective(const QString& file, const QString& name, const QString& value)
{
    KScanDir ini(NCA_LOG);
    ini.addFile(file);
    ini.scan();
    if (!ini.contains(name))
        return false;
    ini.setStringValue(name, value);
    ini.flush();
    return true;
}

// May give null, so the callers test the result before they use it.
NCASchedulerThread* scheduler()
{
    return NCASchedulerThread::instance();
}
} // namespace

void NCAClusterMembershipTaskHandler::installAll()
{
    using Table = NCATaskDispatchTable;
    Table::add({nca::ValidateJoinClusterInfo, Table::call(doValidateJoinClusterInfo)});
    // The argument says whether the join comes from an upgrade (task 51).
    Table::add({nca::Connect, Table::call(doJoinCluster), Table::ErasedByHandler, 0});
    // A join erases its own task row, over the connection it came with, before the daemon is
    // initialised on another database.
    Table::add({nca::JoinClusterFromUpgrade, Table::call(doJoinCluster), Table::ErasedByHandler, 1});
    Table::add({nca::ClusterMemberIsBeingAdded, Table::call(doClusterMemberBeingAdded)});
    Table::add({nca::ClusterMemberAdded, Table::call(doClusterMemberAdded)});
    // A queued leave, the node's own: `cleanup` (the argument) stays clear.
    Table::add({nca::Disconnect, Table::call(doDisconnectFromCluster), Table::ErasedByHandler, 0,
                "Could not perform shutdown, requeuing the request", "Failed to re-queue shutdown request."});
    Table::add({nca::CleanupForceDisconnect, Table::call(doCleanupForceDisconnectFromCluster), Table::ErasedByHandler});
    Table::add({nca::ForceDisconnect, Table::call(doForceDisconnectFromCluster), Table::ErasedByHandler});
    Table::add({nca::ClusterMemberRemoved, Table::call(doClusterMemberRemoved)});
}

// --- Joining ---

void NCAClusterMembershipTaskHandler::doValidateJoinClusterInfo(NCATask& task, KDbConnectionPtr connection)
{
    // Unreadable join information is answered with -1, a database that cannot be reached with 1.
    // When the connection works, the reply stays as it was constructed.
    NCAGenericReplySender reply(&task, connection);
    const NCAJoinClusterInfo info(QString::fromUtf8(task._extraData));
    if (!info.valid) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Invalid join cluster info provided" << info.errorText;
        reply.set(-1, QStringLiteral("Invalid join cluster info provided. %1").arg(info.errorText));
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Testing database parameters (" << info.dbHost << ")";
    try {
        NCADbInitData settings(info.dbSchemaName, info.dbType, info.dbHost, info.dbUser, info.dbPassword,
                               info.dbPort.toUInt(), task._config._dataDir);
        KDb pool(&settings);
        // Connecting is the whole test. The connection goes before the pool at the end of the
        // block, and the daemon's own database settings are not touched.
        KDbConnectionPtr probe = pool.getTemporaryConnection();
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Unable to connect to cluster database:" << e.what();
        reply.set(1, QStringLiteral("Unable to connect to the database. %1").arg(e.what()));
    }
}

// Runs in a fixed order: connect to the cluster, match the PHP version, announce the node, adapt
// the local settings and rows, erase the task, then rewrite kovo_database.ini and initialise the
// daemon again. Failures in the first two steps end through giveUp, while the daemon is still on
// its old database. Once the ini file is being rewritten, a failure puts its former bytes back and
// starts the daemon on the old database.
void NCAClusterMembershipTaskHandler::doJoinCluster(NCATask& task, NCA& daemon, KDbConnection& connection,
                                                    bool fromUpgrade)
{
    KDbConnectionPtr local = borrowed(connection);
    const NCAJoinClusterInfo info(QString::fromUtf8(task._extraData));
    // Erases the task, so a join that was given up is not tried again by itself. It does not
    // throw, so the caller has to return right after it.
    const auto giveUp = [&](const QString& line, const QString& text) {
        KLOG(NCA_LOG, KDebug::KERROR) << line << text;
        task.erase(local);
        raisePlain(NCAEventId::AddServerFailed, &task._config, &connection);
    };
    if (!info.valid) {
        giveUp(QStringLiteral("Unable to join cluster. Invalid database parameters provided."), info.errorText);
        return;
    }

    KLOG(NCA_LOG, KDebug::KNOTICE) << "Joining cluster at" << info.dbHost;
    // A node on a cluster's schema has joined already. The join runs all the
    // same: into that schema it takes the node in again under its node id,
    // into another one it moves the node there and leaves its row behind.
    if (!local->isSQlite()) {
        const QSqlDatabase current = local->getDatabase();
        const QString now = QStringLiteral("%1:%2 (schema %3)")
                                .arg(current.hostName(), QString::number(current.port()), current.databaseName());
        const QString asked = QStringLiteral("%1:%2 (schema %3)").arg(info.dbHost, info.dbPort, info.dbSchemaName);
        // Compares texts and affects the log line alone. A server named once by host name and once
        // by address counts as two clusters here, and the join goes on the same way.
        if (now == asked)
            KLOG(NCA_LOG, KDebug::KNOTICE)
                << QStringLiteral("This node has joined the cluster at %1 already: it is taken in again under its "
                                  "node id %2")
                       .arg(now, QString::number(task._config._nodeId));
        else
            KLOG(NCA_LOG, KDebug::KNOTICE)
                << QStringLiteral("This node is part of the cluster at %1: it moves to the cluster at %2 without "
                                  "leaving the first, which keeps its row")
                       .arg(now, asked);
    }
    // Declared before `cluster`, so that on leaving the method the connection is let go before the
    // pool it came from is destroyed.
    std::unique_ptr<KDb> pool;
    KDbConnectionPtr cluster;
    try {
        NCADbInitData settings(info.dbSchemaName, info.dbType, info.dbHost, info.dbUser, info.dbPassword,
                               info.dbPort.toUInt(), task._config._dataDir);
        pool.reset(new KDb(&settings));
        cluster = pool->getConnection();
    } catch (const KException& e) {
        giveUp(QStringLiteral("Unable to connect to cluster database:"), QString::fromUtf8(e.what()));
        return;
    }

    try {
        // Done before the members are told and before files change, so a node that cannot run the
        // cluster's PHP version gives up while nobody expects it yet.
        doMatchPHPVersionToCluster(task, local, cluster);
    } catch (const KException& e) {
        giveUp(QStringLiteral("Could not switch to cluster PHP version before join."), QString::fromUtf8(e.what()));
        return;
    }

    // Comes before the node's rows and ini files start to change.
    NCANeighbourServices::get().pauseScheduler();
    // The members learn of the newcomer under the id it has before the join.
    task.broadcast(cluster, nca::ClusterMemberIsBeingAdded, nullptr, info.nodeIp.toUtf8(), false);
    raiseJoin(NCAEventId::ClusterJoinAboutToStart, &task._config, &connection, info, fromUpgrade, true);
    // The two events use different databases: the one before goes out with the local connection,
    // this one with the cluster's.
    raiseJoin(NCAEventId::ClusterJoinStarts, &task._config, cluster.Get(), info, fromUpgrade, true);

    KLOG(NCA_LOG, KDebug::KDBG1) << "Updating kovo_server_daemon.node_ip to '" << info.nodeIp << "'";
    setExistingDirective(task._config._iniFile, QStringLiteral("kovo_server_daemon.node_ip"), info.nodeIp);

    // The deletes below name no node, which suits the local file only. On a cluster's schema they
    // would take the rows of the other members as well.
    if (local->isSQlite()) {
        try {
            KDbTransaction transaction(local.Get());
            execute(local, QStringLiteral("delete from NCA_NODES"), {});
            execute(local, QStringLiteral("delete from NCA_TIMESTAMP"), {});
            transaction.commit();
            KLOG(NCA_LOG, KDebug::KDBG1) << "Removed node id:" << task._config._nodeId << "/"
                                         << task._config._clusterNodeId << "from single server";
        } catch (const KException& e) {
            // Not a reason to stop: the old rows stay in the local file and the join goes on.
            KLOG(NCA_LOG, KDebug::KWARNING)
                << "Failed to remove node id" << task._config._nodeId << "from the database." << e.what();
        }
    }

    const bool clusterHasDirectives = NCADirectives::isDbHasDirectives(cluster);
    KLOG(NCA_LOG, KDebug::KDBG2) << "Cluster holds a blueprint:" << clusterHasDirectives;
    raiseJoin(NCAEventId::ClusterJoinEndedBeforeRestart, NCAConfig::s_running, &connection, info, fromUpgrade,
              true);
    // The row has to go while `local` still leads to the daemon's database. If the join failed
    // with the row in place, the daemon would find the same join again on its return.
    task.erase(local);

    // From the rewrite on the daemon must end up on one database: the cluster
    // when the re-initialisation works, else the local file it came from.
    const QString databaseIni = kovoDatabaseIni(task._config);
    QFile previous(databaseIni);
    // Read before fixDbIniToFitCluster changes the file, since these bytes are what restoreFile
    // writes back.
    const QByteArray previousContent = previous.open(QIODevice::ReadOnly) ? previous.readAll() : QByteArray();
    previous.close();
    bool succeeded = false;
    QString failure;
    try {
        NCA::fixDbIniToFitCluster(info, task._config._installDir);
        // Failure comes in two forms, a false result or a KException. Both leave `succeeded` false
        // and a text in `failure`, so the way back below is the same.
        succeeded = daemon.initialize(QString(), false, &info);
        if (!succeeded)
            failure = daemon.startFailure().isEmpty()
                          ? QStringLiteral("the daemon could not start on the cluster database")
                          : daemon.startFailure();
    } catch (const KException& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!succeeded) {
        KLOG(NCA_LOG, KDebug::KERROR)
            << QStringLiteral("Unable to join cluster: %1. Going back to the local database").arg(failure);
        if (!restoreFile(databaseIni, previousContent))
            KLOG(NCA_LOG, KDebug::KERROR) << "Unable to restore" << databaseIni;
        // The ini file has to be restored before this call, because it names the database the
        // daemon comes up on. There is no join information this time: it is an ordinary start.
        const bool back = daemon.initialize(QString(), false, nullptr);
        // The daemon has been initialised again since `connection` was handed in, so the closing
        // events take a new connection and the running configuration.
        KDbConnectionPtr fresh = daemon.createTempConnection();
        raisePlain(NCAEventId::AddServerFailed, NCAConfig::s_running, fresh.Get());
        raiseJoin(NCAEventId::ClusterJoinEnded, NCAConfig::s_running, fresh.Get(), info, fromUpgrade, false);
        if (!back)
            KLOG(NCA_LOG, KDebug::KERROR) << "The daemon could not start on the local database either";
        // Leaves without broadcasting ClusterMemberAdded. Members that had switched off their
        // checks for this node get them back through the time limit set in
        // doClusterMemberBeingAdded.
        return;
    }

    try {
        NCAAuditItem item(NCA_LOG);
        item._auditType = 20;
        item._userName = info.auditUserName;
        item._requestInterface = 0;
        item._remoteAddress = info.remoteAddr;
        item._creationTime = info.creationTime;
        item._extraData = info.extraData;
        item.save(cluster);
        // The id is known once the item is saved, and both the dispatcher and the progress entry
        // below refer to it.
        NCAEventDispatcher::get()->_currentAuditId = item._auditId;
        NCAAuditWriterIniData writerData;
        writerData.installDir = task._config._installDir;
        writerData.dataDir = task._config._dataDir;
        writerData.nodeId = task._config._nodeId;
        writerData.nodeIp = info.nodeIp;
        NCAAuditWriter writer(NCA_LOG, writerData);
        writer.setConnection(cluster.Get());
        writer.write(NCAAuditProgress(item._auditId, task._config._nodeId, info.baseUrl, NCAAuditProgress::AUDIT_PROGRESS_STARTED));

        if (fromUpgrade) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Upgrade flow. Will delete PDO_OCI from MySQL database";
            try {
                NCAExtension::deleteByName(cluster, QStringLiteral("PDO_OCI"));
            } catch (const KException& e) {
                KLOG(NCA_LOG, KDebug::KWARNING) << "Failed to remove PDO_OCI from the databse." << e.what();
            }
        }
    } catch (const KException& e) {
        // The daemon already runs on the cluster by now, so a missing audit entry does not undo
        // the join; the closing event and the broadcast still follow.
        KLOG(NCA_LOG, KDebug::KWARNING) << "Unable to insert new audit entry" << e.what();
    }

    KDbConnectionPtr fresh = daemon.createTempConnection();
    raiseJoin(NCAEventId::ClusterJoinEnded, NCAConfig::s_running, fresh.Get(), info, fromUpgrade, true);
    // The global configuration holds the id the node now has in the cluster.
    task.broadcast(cluster, nca::ClusterMemberAdded, NCAConfig::s_running, QByteArray(), false);
}

// Returns without a switch when the cluster has no nodes, when it has no active PHP version, or
// when this node already runs that version. Otherwise it switches, and throws if that fails, which
// makes doJoinCluster give up.
void NCAClusterMembershipTaskHandler::doMatchPHPVersionToCluster(NCATask& task, KDbConnectionPtr local,
                                                                 KDbConnectionPtr cluster)
{
    KSafeSqlQuery count(cluster->getDatabase(), true);
    count.prepare(QStringLiteral("select count(*) from NCA_NODES"));
    count.execWithRetries(NCA_LOG, 10);
    // A query without a row counts as one node, so that just a real count of 0 is taken for the
    // first server of a cluster.
    const int nodes = count.next() ? count.value(0).toInt() : 1;
    if (nodes == 0) {
        KLOG(NCA_LOG, KDebug::KNOTICE) << "No need to switch to PHP version - first server in cluster";
        return;
    }
    KSafeSqlQuery active(cluster->getDatabase(), true);
    active.prepare(QStringLiteral("select PHP_VERSION_SHORT from NCA_PHP_VERSIONS WHERE ACTIVE=1 LIMIT 1"));
    active.execWithRetries(NCA_LOG, 10);
    const QString version = active.next() ? active.value(0).toString() : QString();
    if (version.isEmpty()) {
        KLOG(NCA_LOG, KDebug::KNOTICE) << "No need to switch to PHP version - no active PHP version in cluster";
        return;
    }
    const QString own = KovoServerInfo(task._config._installDir, QString()).getActivePHPVersion();
    if (own == version) {
        KLOG(NCA_LOG, KDebug::KNOTICE) << "No need to switch to PHP version" << version << "to match cluster...";
        return;
    }
    KLOG(NCA_LOG, KDebug::KNOTICE) << "Switching to PHP version" << version << "to match cluster...";
    // A join on a version this node cannot run would leave it broken in the cluster.
    if (!NCAPhpVersionTaskHandler::doSwitchPHPVersion(task, version, task._config, local))
        throw KException(QStringLiteral("PHP version %1 cannot be activated on this node").arg(version));
}

// Runs on a member when a newcomer announces itself; the extra data is the newcomer's address. The
// checks go off first, then the address is added to the session daemon's allowed hosts. A missing
// doClusterMemberAdded does no lasting harm, because the checks are also due to come back by time.
void NCAClusterMembershipTaskHandler::doClusterMemberBeingAdded(NCATask& task, NCA&, KDbConnection&)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Cluster member is being added. Disabling scheduler thread for max of 60 seconds";
    // There may be no scheduler thread; the rest of the work is done all the same.
    if (NCASchedulerThread* thread = scheduler())
        thread->checksEnabled = false;

    const QString address = QString::fromUtf8(task._extraData);
    try {
        KLOG(NCA_LOG, KDebug::KDBG2) << "Adding the joining node" << address
                                     << "to the allowed servers for session clustering";
        const QString file = QDir::toNativeSeparators(QStringLiteral("%1/etc/sessd.ini").arg(task._config._installDir));
        const QString name = QStringLiteral("kovo_sc.allowed_hosts");
        KScanDir ini(NCA_LOG);
        ini.addFile(file);
        ini.scan();
        QString value;
        // The list "hostA" becomes "hostA,hostB" when hostB joins. An address that is already
        // there leaves the file as it is, so a node that joins repeatedly does not lengthen the
        // list.
        if (ini.getStringValue(name, value) && !value.contains(address)) {
            value += QLatin1Char(',') + address;
            ini.setStringValue(name, value);
            ini.flush();
        }
        KLOG(NCA_LOG, KDebug::KDBG2) << "Reloading SESSD with new allowed hosts -" << value;
        // Runs also when the file was not changed.
        NCARestartManager::doReloadDaemon(NCANetwork::SESSD);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Cannot update SESSD allowed hosts with new added node" << address << "."
                                      << e.what();
    }
    // Stands after the try block, so the checks are due to return even if the ini file could not
    // be updated or the daemon not reloaded. An announcement handled at second 1000 sets the time
    // 1060.
    NCASchdulerThreadEnabler::get().enableSchedulerAt(QDateTime::currentSecsSinceEpoch() + 60);
}

// The second half of the pair begun by doClusterMemberBeingAdded: it takes back one pending
// re-enable time and turns the checks on when none is left.
void NCAClusterMembershipTaskHandler::doClusterMemberAdded(NCATask& task, NCA&, KDbConnection& connection)
{
    NCANodeAddEvent added(NCAEventId::NodeAdded, &task._config, &connection);
    raise(added);
    NCASchdulerThreadEnabler& enabler = NCASchdulerThreadEnabler::get();
    enabler.removeOneTask();
    KLOG(NCA_LOG, KDebug::KDBG1) << "Re-enabling scheduler thread...";
    if (NCASchedulerThread* thread = scheduler()) {
        // With two joins under way there are two pending times. The first node to arrive takes one
        // away and the checks stay off; the second empties the list and they start again.
        if (enabler.times().empty())
            thread->checksEnabled = true;
        thread->wakeupNext();
    }
}

// --- Leaving ---

bool NCAClusterMembershipTaskHandler::doDisconnectFromCluster(NCATask& task, NCA& daemon, KDbConnection& connection,
                                                              bool cleanup)
{
    // The leave erases the node's rows in the cluster, points kovo_database.ini at the local file,
    // copies the virtual hosts there and initialises the daemon on it. The cluster connection is
    // needed up to the end of the copy, so the restart comes after that.
    KDbConnectionPtr handle = borrowed(connection);
    // On SQLite there is no cluster to leave, so the request counts as done.
    if (connection.isSQlite()) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Disconnect from cluster is ignored while in single server mode";
        if (!cleanup)
            task.erase(handle);
        return true;
    }

    KLOG(NCA_LOG, KDebug::KNOTICE) << "Disconnecting from cluster";
    NCANeighbourServices::get().pauseScheduler();
    NCANodeStatus::updateStatusPendingShutdown(handle, task._config.getNodeInfo());

    // Event 8 takes the cluster's single shutdown slot.
    NCAEvent initializing(NCAEventId::ClusterDisconnectInitializing, &task._config, &connection);
    raise(initializing);
    // A listener that stops the event keeps the node from leaving now. Nothing has been deleted at
    // this point, and the false result tells the caller that the leave did not take place.
    if (initializing._stopProcessing) {
        daemon._nodeStatusCode = nca::STATUS_PENDING_REMOVAL;
        if (!cleanup)
            task.erase(handle);
        return false;
    }

    NCANodeStatus::updateStatusDisconnecting(handle, task._config.getNodeInfo());
    NCADisconnectClusterEvent started(NCAEventId::ClusterDisconnectStarts, &task._config, &connection,
                                      task._config._nodeIp, true);
    raise(started);

    const int nodeId = task._config._nodeId;
    try {
        // Groups the deletes, so that the node's rows leave the cluster together or stay together.
        KDbTransaction transaction(handle.Get());
        deleteNodeRows(handle, nodeId, task._config._installDir);
        transaction.commit();
        KLOG(NCA_LOG, KDebug::KDBG1) << "Removed node id:" << nodeId << "/" << task._config._clusterNodeId
                                     << "from the cluster";
    } catch (const KException& e) {
        // The leave goes on after this: the node still changes to its local database, even if its
        // rows remain in the cluster.
        raisePlain(NCAEventId::DisconnectServerFailed, &task._config, &connection);
        KLOG(NCA_LOG, KDebug::KWARNING) << "Failed to remove node id" << nodeId << "from the cluster." << e.what();
    }

    // Once kovo_database.ini names the local file the daemon must come up on
    // it, whatever fails in between; the failure is passed on afterwards.
    doDirectivesChangeForDisconnect(task._config);
    std::unique_ptr<KException> failure;
    try {
        NCASyncedFilesTaskHandler::doCleanMessages(task, handle);
        // Both steps need the cluster's database and so come before the daemon is initialised
        // again. Erasing first means that an error in the broadcast does not leave the request
        // queued.
        if (!cleanup) {
            task.erase(handle);
            task.broadcast(handle, nca::ClusterMemberRemoved, nullptr, QByteArray(), false);
        }

        // SQLite has no server to log in to, so the data directory is the one place to name.
        NCADbInitData localSettings(QString(), QStringLiteral("SQLITE"), QString(), QString(), QString(), 0,
                                    task._config._dataDir);
        KDb localPool(&localSettings);
        KDbConnectionPtr replica = localPool.getTemporaryConnection();
        KDbTableCopier copier(NCA_LOG);
        // The loop ends by the break after both copies or by the throw below. With a limit of 5
        // the fifth failure is thrown, after four pauses. A new attempt may repeat the delete and
        // the first copy: the delete then finds nothing, and the table is replaced again.
        for (int attempt = 1;; ++attempt) {
            try {
                // The leaving node's own rows go, so they keep no virtual host
                // referenced in the cluster.
                deleteVhostNodeRows(handle, nodeId);
                // Each table is replaced whole or not at all.
                copier.copy(handle, replica, QStringLiteral("NCA_VHOSTS"), QString());
                copier.copy(handle, replica, QStringLiteral("NCA_VHOSTS_BINDINGS"), QString());
                break;
            } catch (const KException& e) {
                KLOG(NCA_LOG, KDebug::KWARNING) << "Copy of the virtual hosts into the local database failed:"
                                                << e.what();
                // A stop that gave the database up does not try it again.
                if (attempt >= s_copyAttempts || KDbMysqlWait::givenUp())
                    throw;
                KDbMysqlWait::pauseBeforeRetry(1000);
            }
        }
    } catch (const KException& e) {
        // Copied, because the caught exception ends with this block while the throw has to wait
        // until the daemon is up.
        failure.reset(new KException(e));
    }

    // Reached whether or not the block above failed, so the node does not remain on a cluster it
    // has already left.
    const bool succeeded = daemon.initialize(QString(), false, nullptr);
    KDbConnectionPtr fresh = daemon.createTempConnection();
    // Tells listeners in its last argument whether the daemon came up; the address is the one the
    // started event carried.
    NCADisconnectClusterEvent ended(NCAEventId::ClusterDisconnectEnded, NCAConfig::s_running, fresh.Get(),
                                    task._config._nodeIp, succeeded);
    raise(ended);
    // Comes after the closing event, so listeners hear of the end of the leave even when the copy
    // failed.
    if (failure)
        throw KException(*failure);
    return true;
}

bool NCAClusterMembershipTaskHandler::doCleanupForceDisconnectFromCluster(NCATask& task, NCA& daemon,
                                                                          KDbConnection& connection)
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "NCATask::doCleanupForceDisconnectFromCluster";
    // With `cleanup` set the leave does not broadcast ClusterMemberRemoved;
    // doForceDisconnectFromCluster sends that task itself once the rows are gone.
    return doDisconnectFromCluster(task, daemon, connection, true);
}

// Changes the database type and nothing else. The remaining directives, the cluster's password
// among them, stay in the file, which is why its mode is narrowed here too.
void NCAClusterMembershipTaskHandler::doDirectivesChangeForDisconnect(const NCAConfig& config)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "Adjusting local directives to for single server mode";
    const QString file = kovoDatabaseIni(config);
    restrictDatabaseIni(file);
    setExistingDirective(file, QStringLiteral("kovo.database.type"), QStringLiteral("SQLITE"));
}

// Removes the node named in the extra data by marking and deleting its rows in the database. That
// node takes no part in it, and the daemon here is not initialised again.
void NCAClusterMembershipTaskHandler::doForceDisconnectFromCluster(NCATask& task, NCA&, KDbConnection& connection)
{
    KDbConnectionPtr handle = borrowed(connection);
    KLOG(NCA_LOG, KDebug::KDBG3) << "NCATask::doForceDisconnectFromCluster";
    // Erased before the request is looked at, so one that turns out invalid or fails later is not
    // run a second time.
    task.erase(handle);

    NCAForceRemoveInfo removal;
    {
        KJSONRoot root(task._extraData);
        KJSONElement top = root.toElement();
        try {
            KJSONElement id = top.namedObject(QStringLiteral("node_id"));
            // The id has to be a JSON string that holds a whole number: "7" and " 7 " give 7,
            // whereas a bare 7 and "7a" are refused and raise ForceDisconnectServerFailed.
            if (!id.isString())
                throw KException(QStringLiteral("\"node_id\" is not a string"));
            bool ok = false;
            removal._nodeId = id.toString().trimmed().toInt(&ok);
            if (!ok)
                throw KException(QStringLiteral("\"node_id\" is not a node id: %1").arg(id.toString()));
            removal._valid = true;
        } catch (const KException& e) {
            removal._errorText = QString::fromUtf8(e.what());
        }
    }
    if (!removal._valid) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Unable to force remove cluster. Invalid database parameters provided."
                                      << removal._errorText;
        raisePlain(NCAEventId::ForceDisconnectServerFailed, &task._config, &connection);
        return;
    }

    const int nodeId = removal._nodeId;
    QString address;
    try {
        // Looked up while the row still exists, because the events below carry the address. An
        // unknown id or a failed read leaves it empty and the removal goes on.
        NCANodeStatus row;
        if (row.loadByNodeId(handle, nodeId))
            address = QString::fromUtf8(row.nodeIp());
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Could not locate node-id:" << nodeId << "in NCA_NODES table." << e.what();
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Removing node id:" << nodeId << ", node-ip:" << address;
    NCADisconnectClusterEvent removing(NCAEventId::NodeForceRemovalStarts, &task._config, &connection, address, true);
    raise(removing);

    try {
        // Only a row that exists is marked; an unknown id creates none.
        NCANodeStatus row;
        if (row.loadByNodeId(handle, nodeId)) {
            // Written before the transaction opens, so the mark stays on the row even if the
            // deletes that follow are not committed.
            row.setStatusCode(nca::STATUS_FORCED_REMOVED);
            row.setDeleted(true);
            row.update(handle);
        }
        // From here to the commit the node's rows, its profile and its virtual-host links go as
        // one unit; an exception in between leaves by the catch with nothing committed.
        KDbTransaction transaction(handle.Get());
        const QVariantMap node{{QStringLiteral(":NODE_ID"), nodeId}};
        execute(handle, QStringLiteral("delete from NCA_NODES where NODE_ID=:NODE_ID"), node);
        execute(handle, QStringLiteral("delete from NCA_TASKS where NODE_ID=:NODE_ID AND TASK_ID IN (:TASK_IDS)"),
                {{QStringLiteral(":NODE_ID"), nodeId}, {QStringLiteral(":TASK_IDS"), OXLEN_TOKENS_TASK}});
        execute(handle, QStringLiteral("delete from NCA_TIMESTAMP where NODE_ID=:NODE_ID"), node);
        NCANodeProfile profile(task._config._installDir);
        if (profile.loadByNodeId(handle, nodeId))
            profile.remove(handle);
        deleteVhostNodeRows(handle, nodeId);
        transaction.commit();
        KLOG(NCA_LOG, KDebug::KDBG1) << "Removed node id:" << nodeId << "from the cluster";
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Can't mark node" << nodeId << "as deleted." << e.what();
        // The failure is raised first, then the closing event that matches NodeForceRemovalStarts.
        // The return skips the broadcast, so the other members are not told of a removal that did
        // not go through.
        raisePlain(NCAEventId::ForceDisconnectServerFailed, &task._config, &connection);
        NCADisconnectClusterEvent removed(NCAEventId::NodeForceDisconnected, &task._config, &connection, address,
                                          true);
        raise(removed);
        return;
    }

    NCADisconnectClusterEvent removed(NCAEventId::NodeForceDisconnected, &task._config, &connection, address, true);
    raise(removed);
    // This node's own copy lets its session settings follow too.
    task.broadcast(handle, nca::ClusterMemberRemoved, nullptr, QByteArray(), true);
}

// Does nothing beyond raising the event; the extra data is not read, and what follows a removal is
// up to the listeners.
void NCAClusterMembershipTaskHandler::doClusterMemberRemoved(NCATask& task, NCA&, KDbConnection& connection)
{
    NCANodeRemovedEvent removed(NCAEventId::NodeRemoved, &task._config, &connection);
    raise(removed);
}
