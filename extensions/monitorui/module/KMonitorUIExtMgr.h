#ifndef KMONITORUIEXTMGR_H
#define KMONITORUIEXTMGR_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

class KDbConnectionPtr;
class KMCommand;
class QDateTime;
class KMDbInitData;
class KMNetworkClient;
class KMUIDbHandler;
struct KMonitorUIExtConfig;

/// The issues module's manager, one per process: the descriptions of the
/// monitor and tracing databases, the query handler over them, and the client
/// of the event daemon's commands socket through which the GUI's changes reach
/// the daemon's issue cache. Commands go one at a time, each waiting for the
/// daemon's reply for at most CommandReplyTimeoutMs.
class KMonitorUIExtMgr
{
public:
    /// How long a command waits for the daemon's reply.
    static const int CommandReplyTimeoutMs = 5000;

    /// Builds the singleton; throws KException when it exists or the settings
    /// name no usable database type.
    static void init(const KMonitorUIExtConfig& config);
    /// Throws KException before init.
    static KMonitorUIExtMgr* getInstance();
    /// Deletes the singleton (tests and process end).
    static void destroy();

    void startup();
    void shutdown();

    /// Registers both databases again and renews the query handler; with the
    /// test, whether the monitor database can be opened.
    bool reconnectToDb(bool testConnection);

    /// Serializes and sends the command and waits for the reply. Throws
    /// KException when it cannot be sent or no reply comes in time; the
    /// connection is then dropped, so a late reply is never taken for the
    /// reply to a later command.
    void sendCommand(const KMCommand& command);

    // Commands; those answering bool log a failure at WARNING and answer false.
    /// Deletes the cluster issue: its key is looked up in cluster_issues and
    /// the command carries it with the node's issue row id, so the daemon
    /// deletes every node's row of that key. An id without a cluster issue
    /// deletes nothing (true, no command).
    bool deleteIssue(qint32 clusterIssueId);
    /// The same for a list of cluster issue ids, in one command.
    bool deleteIssues(const QList<qint32>& clusterIssueIds);
    bool deleteAllEvents();
    void changeIssueStatus(const QByteArray& aggKey, qint32 status);
    void changeIssuesStatus(const QList<QByteArray>& aggKeys, qint32 status);
    bool reloadConfiguration();
    void removeIssuesFromCache(const QList<QString>& aggKeys);
    bool heartbeat();

    // Purges straight in the monitor database.
    /// Deletes what no event group references any more (dependent rows,
    /// issues, cluster issues) inside the caller's transaction; `numEvents`
    /// is the number of event groups the caller removed. With
    /// `removedGroupsListed`, the caller's table tmp_events holds those groups
    /// (`id`) with their requests (`request_id`), and the rows keyed by them
    /// go by that list rather than by a sweep over each whole table. Keeps
    /// the indexes of `issues` on every path. Throws KException.
    void removeIssuesFromDb(KDbConnectionPtr dbConnection, quint32 numEvents, bool removedGroupsListed = false);
    /// Expires this node's event groups older than that many days and those
    /// of deleted issues; appends their dump paths and keys. The number of
    /// event groups removed. Throws KException.
    quint32 deleteOldClusterIssues(qint32 nodeId, qint32 expirationDays, QList<QByteArray>& traceIdsList,
                                   QList<QString>& aggKeysList);
    quint32 deleteOldClusterIssues(qint32 nodeId, const QDateTime& expirationTime, QList<QByteArray>& traceIdsList,
                                   QList<QString>& aggKeysList);
    /// Appends the dump paths of the expiry's candidates (tmp_events) that
    /// belong to the node.
    void selectTracerDumpByIdAndNode(KDbConnectionPtr dbConnection, qint32 nodeId, QList<QByteArray>& traceIdsList);
    /// Removes the event groups of deleted issues and of nodes not in the
    /// list; appends their keys and dump paths. Throws KException.
    void deleteObsoleteIssues(const QList<qint64>& nodesIds, QList<QString>& aggKeyList,
                              QList<QByteArray>& traceIdsList);

    KMUIDbHandler* uiDbHandler() const { return _uiDbHandler; }
    KMDbInitData* monitorDbInitData() const { return _dbInitData; }
    KMDbInitData* tracingDbInitData() const { return _traceDbInitData; }

    ~KMonitorUIExtMgr();

private:
    explicit KMonitorUIExtMgr(const KMonitorUIExtConfig& config);
    KMonitorUIExtMgr(const KMonitorUIExtMgr&) = delete;
    KMonitorUIExtMgr& operator=(const KMonitorUIExtMgr&) = delete;

    KMNetworkClient* _networkClient;
    KMUIDbHandler* _uiDbHandler;
    KMDbInitData* _dbInitData;
    KMDbInitData* _traceDbInitData;

    static KMonitorUIExtMgr* theMonitorUIExtMgr;
};

#endif // KMONITORUIEXTMGR_H
