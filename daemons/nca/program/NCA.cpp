/*
 * Runs the daemon's core: it hands out database connections and waits out an outage, works out the
 * node's id and writes it to the ini files, and queues the tasks for joining a cluster.
 * createTempConnection falls back on doWaitForConnection, which builds a new pool and probes it
 * until a connection opens or _stopRequested is set. doResolveNodeId stores the node's row, then
 * applies the id through an event that replaces the heartbeat, and last asks for a server restart
 * if one is needed. These steps share _config, and the order in which its ids change matters.
 */
#include "NCA.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KDbGuard.h"
#include "KDbMysqlClientWait.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KMaintenanceThread.h"
#include "KScanDir.h"
#include "NCAClusterNodeIdUpdateEvent.h"
#include "NCAConfig.h"
#include "NCADatabaseConfig.h"
#include "NCADbInitData.h"
#include "NCATaskQueueWatch.h"
#include "NCAEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAJoinClusterInfo.h"
#include "NCALog.h"
#include "NCANeighbourServices.h"
#include "NCANodeStatus.h"
#include "NCARestartTaskHandler.h"
#include "NCASchedulerThread.h"
#include "NCATableLocker.h"
#include "NCATask.h"
#include "NCATaskInserter.h"
#include "NCATaskType.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QThread>
#include <QtSql/QSqlQuery>

#include <sys/stat.h>

namespace
{
const QString CLUSTER_NODE_ID_DIRECTIVE = QStringLiteral("kovo_server_daemon.cluster_node_id");
const QString NODE_ID_DIRECTIVE = QStringLiteral("kovo.node_id");
} // namespace

NCA::NCA(QCoreApplication* application, int argc, char** argv)
    : KService(application, QStringLiteral("Kovo Server Daemon"), argc, argv, true, true), _db(nullptr),
      _stopRequested(false), _disablingServer(false), _placeJoinClusterTask(false), _joinTellsFailure(false),
      _nodeStatusCode(0), _upgradeOnly(false), _configurationFailed(false)
{
    KDbMysqlClientWait::install();
    // The agent's work on a database the web server's user may write is a
    // few short statements on its main loop, which must not wait longer.
    KDbGuard::install(5000);
    // The daemon's main bus; built before any other handler of the daemon, so
    // its slots run first.
    _dispatcher = NCAEventDispatcher::get();
    connectEvent(NCAEventId::ClusterNodeIdUpdated, this, &NCA::onClusterNodeIdUpdated);
    connectEventSlots();
}

// The pool and the configuration belong to the shutdown sequence. A heartbeat
// still running is stopped first: its object must not go while it runs.
NCA::~NCA()
{
    stopMaintenanceThread();
    if (_isAliveThread)
        _isAliveThread->stop();
}

bool NCA::serviceInit(int, char**)
{
    return true;
}

void NCA::serviceShutdown()
{
    // The shell delivers signals on the main thread; a call from any other
    // thread changes nothing.
    if (!_application || _application->thread() != QThread::currentThread())
        return;
    // The maintenance thread is stopped and waited for first, so this call blocks until it has
    // finished. The flag set afterwards is what ends doWaitForConnection, which tests it on each
    // pass.
    stopMaintenanceThread();
    _stopRequested = true;
}

void NCA::stopThreads()
{
    stopMaintenanceThread();
    NCASchedulerThread::shutdown(true);
    if (_isAliveThread)
        _isAliveThread->stop();
}

void NCA::stopMaintenanceThread()
{
    if (!_maintenanceThread)
        return;
    _maintenanceThread->stop();
    _maintenanceThread->wait();
}

// --- Database access ---

KDbConnectionPtr NCA::createTempConnection()
{
    // Each pass tries the current pool once. A failure leads into doWaitForConnection, and when
    // that returns true the next pass takes its connection from the new pool. An empty pointer
    // comes back when there is no pool, no configuration or a stop request, so callers must test
    // the result before use.
    for (;;) {
        if (!_db) {
            KLOG(NCA_LOG, KDebug::KERROR) << "Could not allocate temporary connection (database is NULL)";
            return KDbConnectionPtr();
        }
        try {
            KDbConnectionPtr conn = _db->getTemporaryConnection();
            // SQLite keeps both settings per connection, so they are set on each one handed out.
            // With synchronous off a commit does not wait for the disk, which is faster but can
            // cost data in a power cut.
            if (conn->isSQlite()) {
                QSqlQuery pragma(conn->getDatabase());
                pragma.exec(QStringLiteral("pragma synchronous  = off"));
                pragma.exec(QStringLiteral("pragma temp_store   = memory"));
            }
            _databaseAway = false;
            databaseReached();
            return conn;
        } catch (const KException& e) {
            _databaseAway = true;
            // Said once per outage: the wait for the database below is quiet.
            KLOG(NCA_LOG, KDebug::KERROR) << "Failed to created database connection:" << e.what();
            sayDatabaseUnreachable(NCA_LOG, QString::fromLatin1(e.what()));
            if (!doWaitForConnection())
                return KDbConnectionPtr();
        }
    }
}

bool NCA::doWaitForConnection()
{
    if (!_config)
        return false;
    // The scheduler is paused before the pool is replaced and started again after a probe
    // succeeds. If a stop request ends the wait, this method leaves it paused.
    NCANeighbourServices::get().pauseScheduler();
    KLOG(NCA_LOG, KDebug::KDBG1) << "Lost connection to database";

    // The old pool is set aside rather than deleted here, since connections taken from it may
    // still be held.
    if (_db)
        _retiredPools.emplace_back(_db);
    NCADbInitData settings(*_config);
    _db = new KDb(&settings);

    for (;;) {
        if (_stopRequested)
            return false;
        KDbConnectionPtr probe;
        bool open = false;
        try {
            probe = _db->getTemporaryConnection();
            open = probe && probe->getDatabase().isOpen();
        } catch (const KException&) {
            // Still away; the probe goes on quietly.
        }
        // The probe's own connection goes out with the event, so it must stay alive until
        // processEvent returns. The scheduler is started before the event's handlers run.
        if (open) {
            _databaseAway = false;
            KLOG(NCA_LOG, KDebug::KDBG1) << "Reconnected to the database!";
            NCANeighbourServices::get().startScheduler(*_config);
            NCAEvent restored(NCAEventId::DatabaseConnectionRestored, _config, probe.Get());
            NCAEventDispatcher::get()->processEvent(restored);
            return true;
        }
        probe = KDbConnectionPtr();
        // Sleeps, but a stop signal ends the sleep and is acted on at once.
        waitForSignals(1000);
    }
}

// --- Node identity and cluster membership ---

bool NCA::isClusterSetup()
{
    return _config && _config->_dbConfig && _config->_dbConfig->dbType != QLatin1String("SQLITE");
}

void NCA::doResolveNodeId(KDbConnectionPtr conn, bool forceRestart, const NCAJoinClusterInfo* joinInfo)
{
    if (!conn || !_config) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCA::doRegisterNode()" << "no database connection";
        return;
    }
    bool changed = false;
    try {
        KDbTransaction transaction(conn.Get());
        // 0 is the id of a node outside a cluster, so it is not used for the lookup. It becomes
        // -1, the value a fresh row gets below as well.
        int encodedId = _config->getNodeIdFromClusterNodeId();
        if (encodedId == 0)
            encodedId = -1;

        // Without a cluster the id is 0 in memory and in the ini file. Going from 5 to 0 sets
        // changed and leads to a restart; staying at 0 does not, unless forceRestart is set.
        if (!isClusterSetup()) {
            transaction.commit();
            const int previous = _config->_nodeId;
            _config->_nodeId = 0;
            doUpdateNodeIdInInis(0, *_config);
            changed = previous != 0;
        } else {
            NCANodeStatus record;
            const bool found = record.loadByNodeId(conn, encodedId);
            // Just the empty fields are filled, so a row found for this node keeps the name and
            // address it already has.
            if (joinInfo) {
                if (record.nodeName().isEmpty())
                    record.setNodeName(joinInfo->nodeName);
                if (record.nodeIp().isEmpty())
                    record.setNodeIp(joinInfo->nodeIp.toLocal8Bit());
            }
            if (!found) {
                record.setNodeId(encodedId);
            } else if (!canResuseClusterNodeId()) {
                // Issued by another database or schema: a fresh row and id.
                record = NCANodeStatus();
                record.setNodeId(-1);
            }
            // The row is written and committed before the id is applied. If the daemon's ini file
            // lacks the directive, this call throws, the commit is skipped and no id is announced.
            // Applying first could leave ini files naming a row that was rolled back.
            doUpdateClusterNodeId(conn, record);
            transaction.commit();
            changed = doApplyClusterNodeId(conn, record);
        }
    } catch (const KException& e) {
        // What the transaction began is rolled back as it ends.
        KLOG(NCA_LOG, KDebug::KERROR) << "NCA::doRegisterNode()" << e.what();
        return;
    }

    if (!changed && !forceRestart) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Node ID is now set to" << _config->_nodeId << "No restart is needed";
        KLOG(NCA_LOG, KDebug::KDBG1) << "Cluster Node ID is now set to" << _config->_clusterNodeId;
        return;
    }
    try {
        // doPlaceJoinClusterTask queues a restart of its own behind the join, so one here would
        // come too early. A KException from the restart request is logged, and the scheduler still
        // gets the new id.
        if (_placeJoinClusterTask)
            KLOG(NCA_LOG, KDebug::KDBG1) << "Skipping restart - will be perform once join cluster task is completed";
        else
            NCANeighbourServices::get().restartServer(
                conn, *_config, joinInfo ? NCARestartTaskHandler::ForJoin : NCARestartTaskHandler::ForDisconnect,
                _context);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCA::doRegisterNode()" << e.what();
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Node ID is now set to" << _config->_nodeId;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Cluster Node ID is now set to" << _config->_clusterNodeId;
    NCANeighbourServices::get().setSchedulerNodeId(_config->_nodeId);
}

void NCA::doUpdateClusterNodeId(KDbConnectionPtr conn, NCANodeStatus& record)
{
    // Checked before the row is written, so that a node whose nca.ini cannot
    // take the new id writes nothing anywhere.
    KScanDir daemonIni(NCA_LOG);
    daemonIni.addFile(_config->_iniFile);
    daemonIni.scan();
    if (!daemonIni.contains(CLUSTER_NODE_ID_DIRECTIVE)) {
        const QString message = QStringLiteral("Unable to locate directive: '%1'").arg(CLUSTER_NODE_ID_DIRECTIVE);
        KLOG(NCA_LOG, KDebug::KERROR) << message;
        throw KException(message);
    }

    record.setJoinTime(QString());
    if (record.nodeName().isEmpty())
        record.setNodeName(NCANodeStatus::getBestNodeName());
    record.update(conn);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Updated NCA_NODES for node ID:" << record.nodeId();
}

// Handlers of the event run while _config still holds the old ids, so they must take the new one
// from the event. The cluster node id is then set in memory and in the daemon's ini file, and the
// node id after it. The result compares old and new node id: 0 to 5 is a change, 5 to 5 is not,
// although the event is sent in both cases.
bool NCA::doApplyClusterNodeId(KDbConnectionPtr conn, const NCANodeStatus& record)
{
    const int nodeId = record.nodeId();
    NCAClusterNodeIdUpdateEvent updated(_config, conn.Get(), nodeId);
    NCAEventDispatcher::get()->processEvent(updated);

    const QString clusterNodeId = _config->generateClusterNodeId(nodeId, record.joinTime());
    _config->_clusterNodeId = clusterNodeId;
    KScanDir daemonIni(NCA_LOG);
    daemonIni.addFile(_config->_iniFile);
    daemonIni.scan();
    daemonIni.setStringValue(CLUSTER_NODE_ID_DIRECTIVE, clusterNodeId);
    daemonIni.flush();

    const int previous = _config->_nodeId;
    _config->_nodeId = nodeId;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Updating real kovo.node_id" << nodeId << "in" << _config->getGlobalDirectivesIni();
    doUpdateNodeIdInInis(nodeId, *_config);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Updated kovo.node_id with value="
                                 << NCAConfig::nodeIdFromClusterNodeId(clusterNodeId);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Updated kovo_server_daemon.cluster_node_id with value=" << clusterNodeId;
    return previous != nodeId;
}

bool NCA::canResuseClusterNodeId() const
{
    // Both parts are read from the stored cluster node id. An id issued for host db1 and schema
    // kovo is not reused on host db2, even under the same schema name, because the number could
    // belong to another node there. _dbConfig must be set, which isClusterSetup has checked for
    // doResolveNodeId.
    return _config->getDbHostFromClusterNodeId() == _config->_dbConfig->dbHost &&
           _config->getSchemaNameFromClusterNodeId() == _config->_dbConfig->dbName;
}

void NCA::doUpdateNodeIdInInis(int nodeId, const NCAConfig& config)
{
    const QString file = config.getGlobalDirectivesIni();
    KScanDir globals(NCA_LOG);
    globals.addFile(file);
    globals.scan();
    KLOG(NCA_LOG, KDebug::KDBG1) << "Updating kovo.node_id" << nodeId << "in" << file;
    // Unlike in doUpdateClusterNodeId, a missing directive is logged here and not thrown, so
    // callers carry on with the new id in memory while the file stays as it was.
    if (!globals.contains(NODE_ID_DIRECTIVE)) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Unable to locate directive: 'kovo.node_id'";
        return;
    }
    globals.setStringValue(NODE_ID_DIRECTIVE, QString::number(nodeId));
    globals.flush();
}

void NCA::onClusterNodeIdUpdated(NCAClusterNodeIdUpdateEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Cluster Node Id updated to" << event._newNodeId;
    // The old id's row is left to age; the configuration itself takes the new
    // id afterwards, the new heartbeat copies it now.
    if (_isAliveThread)
        _isAliveThread->abandon();
    _isAliveThread.reset();
    NCAConfig config(*_config);
    config._nodeId = event._newNodeId;
    _isAliveThread.reset(new NCAIsAliveThread(config));
    _isAliveThread->start();
}

void NCA::fixDbIniToFitCluster(const NCAJoinClusterInfo& info, const QString& installDir)
{
    if (!info.valid)
        throw KException(QStringLiteral("Invalid join cluster info provided. %1").arg(info.errorText));

    NCANeighbourServices& services = NCANeighbourServices::get();
    if (services.schedulerHostName().isEmpty() && !info.nodeName.isEmpty()) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Setting NCASchedulerThread::_hostName to:" << info.nodeName;
        services.setSchedulerHostName(info.nodeName);
    }

    const QString file = QDir::toNativeSeparators(QStringLiteral("%1/etc/kovo_database.ini").arg(installDir));
    KScanDir ini(NCA_LOG);
    ini.addFile(file);
    ini.scan();

    QString password = info.dbPassword.trimmed();
    // The password ends up in one pair of double quotes: abc becomes "abc", and one already quoted
    // stays as it is. An empty password first becomes a lone quote, which also counts as ending in
    // a quote; the size test catches that and adds the second.
    if (!password.startsWith(QLatin1Char('"')))
        password.prepend(QLatin1Char('"'));
    if (password.size() < 2 || !password.endsWith(QLatin1Char('"')))
        password.append(QLatin1Char('"'));

    ini.setStringValue(QStringLiteral("kovo.database.type"), info.dbType);
    ini.setStringValue(QStringLiteral("kovo.database.host_name"), info.dbHost);
    ini.setStringValue(QStringLiteral("kovo.database.name"), info.dbSchemaName);
    ini.setStringValue(QStringLiteral("kovo.database.user"), info.dbUser);
    ini.setStringValue(QStringLiteral("kovo.database.password"), password);
    ini.setStringValue(QStringLiteral("kovo.database.port"), info.dbPort);

    // The file holds the cluster's password: no access for others, before the
    // password is written into it.
    const QByteArray path = QFile::encodeName(file);
    // The mask takes bits away and adds none: 0644 becomes 0640, while 0600 stays 0600. If stat
    // fails, for instance because the file does not exist, no mode is changed.
    struct stat st;
    if (::stat(path.constData(), &st) == 0)
        ::chmod(path.constData(), st.st_mode & 0640);
    ini.flush();
}

void NCA::disconnectFromClusterIfNeeded(KDbConnectionPtr conn)
{
    if (!isClusterSetup())
        return;
    NCANodeStatus row;
    // The cleanup needs a row that is found and marked as deleted; a node with no row at all is
    // left alone.
    if (!row.loadByNodeId(conn, _config->_nodeId) || !row.isDeleted())
        return;
    KLOG(NCA_LOG, KDebug::KNOTICE) << "Started up and found out that I was deleted. Will cleanup...";
    // Built in memory, never stored: the disconnect of task 1 without its row
    // and without telling the members, who removed this node already.
    NCATask cleanup(*_config, _context);
    cleanup._taskId = nca::CleanupForceDisconnect;
    cleanup.process(*this, *conn.Get());
}

int NCA::doGetNumNodesPerRestart(KDbConnectionPtr conn)
{
    if (!_config)
        return 2;
    const int nodes = int(NCANodeStatus::getAllNodes(conn).size());
    // A value below 1 is raised to 1. Strategy 1 reads it as a percentage: 25 with 8 nodes gives
    // 25 * 8 / 100 + 1 = 3, and 10 with 4 nodes gives 0 + 1 = 1, so the added 1 keeps the answer
    // above 0. Any other strategy uses the value as a plain count.
    const int value = qMax(_config->_restartStrategyValue, 1);
    const int answer = _config->_restartStrategy == 1 ? value * nodes / 100 + 1 : value;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Number of concurrent node restart allowed is set to" << answer;
    return answer;
}

void NCA::doPlaceJoinClusterTask(KDbConnectionPtr conn)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Auto joining cluster...";
    NCATableLocker locker(conn, QStringLiteral("NCA_TASKS"));
    locker.lock();

    const NCADatabaseConfig& db = *_config->_dbConfig;
    NCAJoinClusterInfo info;
    info.dbHost = db.dbHost;
    info.dbSchemaName = db.dbName;
    info.dbPassword = db.dbPassword;
    info.dbUser = db.dbUser;
    info.dbPort = QString::number(db.dbPort);
    info.dbType = QStringLiteral("MYSQL");
    info.nodeIp = NCANodeStatus::getBestNodeIp();
    if (info.nodeIp.isEmpty())
        info.nodeIp = _config->_nodeIp;
    info.nodeName = NCANodeStatus::getBestNodeName();

    NCATaskInserter join(NCA_LOG);
    join.setNodeId(_config->_nodeId);
    join.setTaskType(nca::Connect);
    join.setExtraData(info.toString().toLocal8Bit());
    join.insert(conn, false, 0);

    // Inserted after the join, because the restart belongs behind it: doResolveNodeId skips its
    // own restart while _placeJoinClusterTask is set and leaves it to this task.
    NCATaskInserter restart(NCA_LOG);
    restart.setNodeId(_config->_nodeId);
    restart.setTaskType(nca::RestartServer);
    // The restart task reads its kind from a JSON array, as the GUI writes
    // it: a bare "0" restarted fully too, but logged "Wrong extra data".
    restart.setExtraData("[0]");
    restart.insert(conn, false, 0);
}
