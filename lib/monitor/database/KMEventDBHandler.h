#ifndef KMEVENTDBHANDLER_H
#define KMEVENTDBHANDLER_H

#include "KDbConnectionPtr.h"
#include "KMEventsStats.h"
#include "KMIssue.h"
#include "KMIssuesContainer.h"
#include "KMonitorDefines.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPair>

#include <map>
#include <memory>
#include <string>

class KMEventsReport;
class KMMySqlStatement;
class KSafeSqlQuery;

/// Writes monitor events into the monitor database and keeps what it needs
/// to do so cheaply: the batch connection (whose transaction the database
/// stage owns) with its statements, each prepared once per connection; the
/// event row last written per aggregation key; the ids of the virtual host
/// and script rows by name; and the issue cache. Batch writes run on the batch
/// connection; issue commands and counts take pooled connections of their
/// own. Not locked: callers enter it one at a time through the processing
/// chain.
class KMEventDBHandler
{
public:
    /// Attribute ids of event_attributes.
    static const int ATTRIBUTE_EXTRA_DATA = 1024;
    static const int ATTRIBUTE_BACKTRACE = 1025;

    explicit KMEventDBHandler(const QByteArray& nodeId);
    ~KMEventDBHandler();

    const NodeId_t& getNodeId() const { return _nodeId; }
    void setNodeId(const QByteArray& nodeId) { _nodeId = nodeId; }

    // Batch connection.
    void startup();
    void getConnection();
    void shutdown();
    /// The batch connection; empty before startup.
    KDbConnectionPtr& connection() { return _connection; }
    /// Begins the batch transaction. A MySQL connection that was lost is
    /// reopened by the database layer, which ends every statement prepared
    /// on it: there the statements are prepared again in each transaction.
    void beginTransaction();
    /// Commits the batch, retrying lock, disk and "Unable to fetch row"
    /// failures up to `retries` times 50 ms apart.
    void commit(int retries);
    /// The same, except that on MySQL the next transaction begins with the
    /// commit (COMMIT AND CHAIN): a commit in mid-batch costs no begin of its
    /// own. On SQLite a plain commit.
    void commitAndChain(int retries);
    /// Commits, retrying every failure up to `retries` times 50 ms apart.
    static void commitWithRetries(KDbConnectionPtr& connection, int retries);

    /// A failed write whose database ended the whole transaction (SQLite does
    /// so for a full disk or an I/O error, MySQL when the connection is lost).
    static bool endsTransaction(const QString& error);

    /// After a rollback of the whole batch: what the caches learnt of the
    /// rows it wrote goes with them; what they know of stored rows stays.
    void forgetBatch();
    /// Whether a new cluster issue is committed at once, for the other nodes
    /// of a cluster to see it (true on MySQL): on SQLite only this node writes
    /// the file, so the cluster issue waits for the batch's commit.
    bool publishesClusterIssues() const;
    /// True once after writeIssue made a cluster issue the other nodes must
    /// see: the caller commits when the event's writes are whole.
    bool takeClusterIssueToPublish()
    {
        const bool was = _clusterIssueToPublish;
        _clusterIssueToPublish = false;
        return was;
    }

    // Main rows of a new event.
    int writeVhost(const QByteArray& name);
    int writeScript(const QByteArray& name);
    int writeRequest(int vhostId, int https, const QByteArray& fullUrl, const QByteArray& get, const QByteArray& post,
                     const QByteArray& cookie, const QByteArray& server, const QByteArray& session,
                     const QByteArray& uri, const QByteArray& rawPostData, const QByteArray& files,
                     const QByteArray& env, const QByteArray& phpVersion);
    void doPopulateCacheWithAggKey(const QByteArray& aggKey);
    bool updateIssue(const QByteArray& aggKey, qint32 count, qint64 timestamp, bool addCount, qint32& clusterIssueId);
    /// Finds or creates this node's issue of the report's current event;
    /// false (nothing written) for a light event of an unknown issue.
    bool writeIssue(const KMEventsReport* report, int& clusterIssueId, int& issueId);
    int writeEvent(int issueId, int clusterIssueId, int eventType, int requestId, int scriptId,
                   KMonitorDefines::EVENT_SEVERITY_t severity, const QByteArray& aggKey, qint64 timestamp,
                   int repeats, const QByteArray& aggHint, const QByteArray& extraData, int tracerEventNum,
                   const QByteArray& tracerDumpFile, int appId);

    // Detail rows of a new event.
    void writeEventJob(int eventId, int jobId);
    void writeRequestComponents(int clusterIssueId, const QList<QPair<QByteArray, QByteArray>>& components);
    void writeMatchedRule(int ruleId, int eventId, const QString& ruleName, const QString& ruleDescription);
    void writeEventActions(const KMEventsReport* report);
    void writeFuncArg(int eventId, int argNo, const QByteArray& value);
    void addSerializedBacktrace(int eventId, const QByteArray& bytes);
    void addSerializedExtraData(int eventId, const QByteArray& bytes);
    void addAttribute(int eventId, int attributeId, const QByteArray& bytes);
    /// Both attributes of a new event (each only when not empty), the pair in
    /// one statement.
    void addSerializedBacktraceAndExtraData(int eventId, const QByteArray& backtrace, const QByteArray& extraData);
    void writeRequestUidInfo(const QByteArray& requestUid, int requestId, int eventId);
    void writeRequestUidInfo(const QByteArray& requestUid, const QByteArray& aggKey, int eventId);

    // Updates of earlier rows, on the batch connection.
    int updateEvent(const QByteArray& aggKey, qint32 count, qint64 timestamp);
    bool updateEventForTracing(const QByteArray& aggKey, const QByteArray& dumpFileName, qint32 tracerEventNum);

    // Commands, each on a pooled connection with a transaction of its own.
    void changeIssueStatus(const QByteArray& aggKey, KMIssue::ISSUE_STATUS_t status);
    void changeIssuesStatus(const QList<QByteArray>& aggKeys, KMIssue::ISSUE_STATUS_t status);
    void deleteIssueFromCache(const QByteArray& aggKey);
    void deleteIssue(const QByteArray& aggKey, qint32 issueId);
    void deleteIssues(const QList<QByteArray>& aggKeys, const QList<qint32>& issueIds);
    /// Forgets the issues, the event rows per key and the name rows.
    void clearCache();
    void clear();
    QList<KMEventsStats> getCountByType(qint64 firstTimestamp, qint64 lastTimestamp);

    /// The SHA-1 digest of a request component's row (cluster issue, name, value).
    static QByteArray requestComponentHash(int clusterIssueId, const QByteArray& name, const QByteArray& value);

    KMIssuesContainer& issuesCache() { return _issuesCache; }
    const QHash<QByteArray, int>& vhostIds() const { return _vhostIds; }
    const QHash<QByteArray, int>& scriptIds() const { return _scriptIds; }
    const QHash<QByteArray, qint32>& aggKeyToEventId() const { return _aggKeyToEventId; }

private:
    KMEventDBHandler(const KMEventDBHandler&) = delete;
    KMEventDBHandler& operator=(const KMEventDBHandler&) = delete;

    static KDbConnectionPtr pooledConnection();
    void commitBatch(int retries, bool chain);
    /// A statement of the batch connection: on MySQL run through the client
    /// library in one round trip, elsewhere a KSafeSqlQuery.
    class BatchStatement
    {
    public:
        BatchStatement();
        ~BatchStatement();
        void bindValue(const QString& name, const QVariant& value);
        void exec();
        /// exec, waiting out a locked database up to `retries` times.
        void execWithRetries(int retries);
        /// The auto-increment id of the last execution.
        int lastInsertId() const;

        std::unique_ptr<KSafeSqlQuery> query;
        std::unique_ptr<KMMySqlStatement> mysql;
    };
    /// A statement of the catalogue, prepared on the batch connection at its
    /// first use and kept until the connection goes.
    KSafeSqlQuery& prepared(const char* name);
    /// The same for a write (or, on MySQL, a query of integer columns) of the
    /// catalogue (`sql` empty) or of the writer's own text.
    BatchStatement& batchStatement(const char* name, const QString& sql = QString());
    /// The same for a statement text of the writer's own, kept under `key`.
    KSafeSqlQuery& preparedText(const char* key, const QString& sql);
    /// Drops the prepared statements; before the batch connection goes.
    void forgetStatements();
    /// Whether the prepared statements still belong to the connection's
    /// session (MySQL; a new session drops them all).
    bool statementsAlive();
    void forgetTransactionWrites();
    /// The id of a name row (virtual host, script), inserted when new;
    /// remembered in `ids` for as long as the row lives.
    int findOrInsertName(QHash<QByteArray, int>& ids, const char* lookup, const char* insert, const char* parameter,
                         const QByteArray& name, const char* foundLine, const char* newLine);

    NodeId_t _nodeId;
    KDbConnectionPtr _connection;
    QHash<QByteArray, qint32> _aggKeyToEventId;
    KMIssuesContainer _issuesCache;
    // Name rows never change their id; they go only with the "delete all
    // events" command (and a rollback of the transaction that made them).
    QHash<QByteArray, int> _vhostIds;
    QHash<QByteArray, int> _scriptIds;
    std::map<std::string, std::unique_ptr<KSafeSqlQuery>> _statements;
    std::map<std::string, std::unique_ptr<BatchStatement>> _batchStatements;
    // The server's id of the session the statements were prepared in.
    unsigned long _statementsSession = 0;
    bool _clusterIssueToPublish = false;
    // Written in the open transaction, to undo in the caches when it is
    // rolled back: keys of new issues, the event ids that writeEvent replaced
    // (0: none), and new name rows (vhost?, name).
    struct TransactionWrites
    {
        QList<QByteArray> newIssues;
        QList<QPair<QByteArray, qint32>> eventIds;
        QList<QPair<bool, QByteArray>> newNames;
    };
    TransactionWrites _written;
};

#endif // KMEVENTDBHANDLER_H
