/*
 * Holds the module's links to the outside: the client for the event daemon's socket, the
 * connection descriptions and the query handler of the monitor database. A deletion first asks the
 * database which aggregation keys belong to the GUI's ids, then sends them in a command. Every
 * command goes through sendCommand(), which waits for the reply and throws on failure. The delete,
 * reload and heartbeat methods turn that into a logged false, while the status and cache methods
 * let it reach the caller. init() has to run before getInstance(), which throws otherwise.
 */
#include "KMonitorUIExtMgr.h"

#include "KDb.h"
#include "KException.h"
#include "KMCommand.h"
#include "KMCommandSerialization.h"
#include "KMDatabase.h"
#include "KMDbInitData.h"
#include "KMNetworkClient.h"
#include "KMUIDbHandler.h"
#include "KMonitorUIExtConfig.h"
#include "MonitorLog.h"

#include <QtCore/QVariantList>

KMonitorUIExtMgr* KMonitorUIExtMgr::theMonitorUIExtMgr = nullptr;

void KMonitorUIExtMgr::init(const KMonitorUIExtConfig& config)
{
    // A second init() is refused and does not replace the instance, as pointers handed out by
    // getInstance() would be left dangling.
    if (theMonitorUIExtMgr)
        throw KException("MonitorUIExtMgr already initialized");
    theMonitorUIExtMgr = new KMonitorUIExtMgr(config);
}

KMonitorUIExtMgr* KMonitorUIExtMgr::getInstance()
{
    if (!theMonitorUIExtMgr)
        throw KException("MonitorUIExtMgr has not been initialized");
    return theMonitorUIExtMgr;
}

void KMonitorUIExtMgr::destroy()
{
    delete theMonitorUIExtMgr;
    // Reset so that a later getInstance() throws instead of returning a deleted object, and init()
    // may be called again.
    theMonitorUIExtMgr = nullptr;
}

KMonitorUIExtMgr::KMonitorUIExtMgr(const KMonitorUIExtConfig& config)
    : _networkClient(nullptr), _uiDbHandler(nullptr), _dbInitData(nullptr), _traceDbInitData(nullptr)
{
    // Only the part before the first NUL byte is the transport; without one, indexOf() gives -1
    // and the whole value is used.
    const int nul = config._networkClientParameter.indexOf('\0');
    const QByteArray transport =
        nul < 0 ? config._networkClientParameter : config._networkClientParameter.left(nul);
    // On SQLite the monitor database is monitor.db whatever the settings name.
    const QString name = config._dbType == QLatin1String("SQLITE") ? QStringLiteral("monitor.db") : config._dbName;
    try {
        _dbInitData = new KMDbInitData(config._dbType, name, config._dbHostName, config._dbPort, config._dbUser,
                                       config._dbPassword, config._dbDir, config._dbSqliteJournalMode);
        _traceDbInitData = new KMDbInitData(*_dbInitData);
        // On SQLite the traces live in a file of their own, calltrace.db. With any other type the
        // copy stays as it is, and both descriptions name the same database.
        if (_traceDbInitData->isSqlite())
            _traceDbInitData->setDbName(QStringLiteral("calltrace.db"), config._dbType);
    } catch (const KException&) {
        delete _dbInitData;
        throw;
    }
    _networkClient = new KMNetworkClient(QString::fromLocal8Bit(transport));
    _networkClient->setReceiveTimeout(CommandReplyTimeoutMs);
    KLOG(MON_LOG, KDebug::KDBG1) << "Connecting to DB:" << _dbInitData->toString();
    // Untested, so a database that does not answer is not reported here.
    reconnectToDb(false);
}

// The handler goes before the database it queries, and the descriptions go last because KMDatabase
// was given pointers to them.
KMonitorUIExtMgr::~KMonitorUIExtMgr()
{
    delete _networkClient;
    delete _uiDbHandler;
    KMDatabase::instance()->releaseDb();
    delete _traceDbInitData;
    delete _dbInitData;
}

void KMonitorUIExtMgr::startup()
{
    _networkClient->startup();
}

void KMonitorUIExtMgr::shutdown()
{
    _networkClient->shutdown();
}

// Also replaces the query handler, so a pointer to the old one must not be kept across this call.
bool KMonitorUIExtMgr::reconnectToDb(bool testConnection)
{
    KMDatabase::instance()->releaseDb();
    KMDatabase::instance()->init(KMDatabase::KM_DB_EVENTS, _dbInitData);
    KMDatabase::instance()->init(KMDatabase::KM_DB_TRACING, _traceDbInitData);
    delete _uiDbHandler;
    _uiDbHandler = new KMUIDbHandler();
    // Without a test the answer is true whatever the state of the database, so it means something
    // only to callers that pass true.
    if (!testConnection)
        return true;
    // Only the events database is tested; the result says nothing about the tracing one.
    return KMDatabase::instance()->getDb(KMDatabase::KM_DB_EVENTS)->testConnection();
}

void KMonitorUIExtMgr::sendCommand(const KMCommand& command)
{
    const QByteArray bytes = KMCommandSerialization().serialize(&command);
    try {
        _networkClient->send(bytes);
        // The reply is read but its content is not examined: returning normally means that the
        // daemon answered, not what it answered. Reading it also keeps it from being taken for the
        // reply to the next command.
        _networkClient->receive();
    } catch (const KException&) {
        // After a failed exchange a late reply could still arrive on this connection, so it is
        // shut down before the error is passed on.
        _networkClient->shutdown();
        throw;
    }
}

// The GUI names cluster issues; the daemon's commands name a node's issue row.
// Both are reached through the aggregation key, which the command carries so
// that the daemon deletes the rows of every node that saw the issue.
bool KMonitorUIExtMgr::deleteIssue(qint32 clusterIssueId)
{
    try {
        const QList<QByteArray> keys = _uiDbHandler->findClusterIssuesAggKeys({clusterIssueId});
        // An id without a cluster issue leaves nothing to delete, which counts as success and
        // sends no command.
        if (keys.isEmpty()) {
            KLOG(MON_LOG, KDebug::KDBG1) << "Delete Issue: no cluster issue" << clusterIssueId;
            return true;
        }
        const QList<qint32> rows = _uiDbHandler->findIssueIdsOfAggKeys(keys);
        KMCommand command;
        command.setType(KMCommand::CT_DELETE_ISSUE);
        // -1 fills the field when no issue row has the key; the command is still sent, as the key
        // alone names the issue.
        command.addData(QStringLiteral("issue-id"), rows.isEmpty() ? -1 : rows.first());
        command.addData(QStringLiteral("agg-key"), keys.first());
        sendCommand(command);
        return true;
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KWARNING) << "Delete Issue operation failed :  " << e.what();
        return false;
    }
}

// The same two steps as deleteIssue() for a whole list in one command, so one failure makes the
// answer false for all the ids. Ids without a key are dropped; only when none has one is nothing
// sent.
bool KMonitorUIExtMgr::deleteIssues(const QList<qint32>& clusterIssueIds)
{
    try {
        const QList<QByteArray> aggKeys = _uiDbHandler->findClusterIssuesAggKeys(clusterIssueIds);
        if (aggKeys.isEmpty()) {
            KLOG(MON_LOG, KDebug::KDBG1) << "Delete Issues: none of" << clusterIssueIds.size() << "ids is a cluster issue";
            return true;
        }
        QVariantList ids;
        for (qint32 id : _uiDbHandler->findIssueIdsOfAggKeys(aggKeys))
            ids << id;
        QVariantList keys;
        for (const QByteArray& key : aggKeys)
            keys << key;
        KMCommand command;
        command.setType(KMCommand::CT_DELETE_ISSUES);
        command.addData(QStringLiteral("issue-ids"), ids);
        command.addData(QStringLiteral("agg-keys"), keys);
        sendCommand(command);
        return true;
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KWARNING) << "Delete Issues operation failed :  " << e.what();
        return false;
    }
}

namespace
{
// A command of that type with no data; a failure is logged at WARNING,
// `failure` before the reason, and answers false.
bool sendLogged(KMonitorUIExtMgr& manager, KMCommand::COMMAND_TYPES_t type, const char* failure)
{
    // Both the building and the sending are covered, so no KException leaves the callers of this
    // helper.
    try {
        KMCommand command;
        command.setType(type);
        manager.sendCommand(command);
        return true;
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KWARNING) << failure << e.what();
        return false;
    }
}
} // namespace

bool KMonitorUIExtMgr::deleteAllEvents()
{
    return sendLogged(*this, KMCommand::CT_DELETE_ALL_EVENTS, "Delete All events operation failed :  ");
}

void KMonitorUIExtMgr::changeIssueStatus(const QByteArray& aggKey, qint32 status)
{
    KMCommand command;
    command.setType(KMCommand::CT_CHANGE_ISSUE_STATUS);
    command.addData(QStringLiteral("agg-key"), aggKey);
    command.addData(QStringLiteral("status"), status);
    sendCommand(command);
}

// Has no handler of its own: a failed exchange reaches the caller as a KException, which lets it
// skip the steps that depend on the change.
void KMonitorUIExtMgr::changeIssuesStatus(const QList<QByteArray>& aggKeys, qint32 status)
{
    QVariantList keys;
    for (const QByteArray& key : aggKeys)
        keys << key;
    KMCommand command;
    command.setType(KMCommand::CT_CHANGE_ISSUES_STATUS);
    command.addData(QStringLiteral("agg-keys"), keys);
    command.addData(QStringLiteral("status"), status);
    sendCommand(command);
}

bool KMonitorUIExtMgr::reloadConfiguration()
{
    return sendLogged(*this, KMCommand::CT_RELOAD_CONFIGURATION, "Failed to send 'CT_RELOAD_CONFIGURATION' command: ");
}

void KMonitorUIExtMgr::removeIssuesFromCache(const QList<QString>& aggKeys)
{
    KLOG(MON_LOG, KDebug::KDBG2) << "Calling KMonitorUIExtMgr::removeIssuesFromCache()";
    QList<QByteArray> keys;
    for (const QString& key : aggKeys)
        keys << key.toLocal8Bit();
    KMCommand command;
    command.setType(KMCommand::CT_DELETE_MULTIPLE_ISSUE_FROM_CACHE);
    // This command carries the keys packed into one value by packAggKeys(), unlike the delete and
    // status commands, which send a list under the same name.
    command.addData(QStringLiteral("agg-keys"), KMCommandSerialization::packAggKeys(keys));
    sendCommand(command);
}

// CT_NO_OP still makes the full round trip, so true means the daemon replied. A failure also shuts
// the connection down, as for any other command.
bool KMonitorUIExtMgr::heartbeat()
{
    return sendLogged(*this, KMCommand::CT_NO_OP, "Failed to send 'CT_NO_OP' (heartbeat) command: ");
}
