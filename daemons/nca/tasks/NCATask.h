#ifndef NCATASK_H
#define NCATASK_H

#include "KDbConnectionPtr.h"
#include "KEventHandler.h"
#include "KovoServerInfo.h"
#include "NCAConfig.h"
#include "NCAContext.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <memory>

class KDbConnection;
class KJSONRoot;
class NCA;
class NCAJoinClusterInfo;

/// One row of the node task queue NCA_TASKS in memory, with the queue's
/// operations: claim (load), insert, erase, the start/stop clean-up, the
/// dispatcher (process) and the shared operations of the task handlers
/// (broadcast to the cluster members, the reply to the GUI).
class NCATask : public KEventHandler
{
public:
    NCATask(const NCAConfig& config, const NCAContext& context);
    ~NCATask() override;

    // --- Queue operations ---
    /// Claims the oldest ready row of this node (and, without ownRowsOnly,
    /// of any node) and fills the record from it; task id -1 when nothing
    /// was claimed. A row is claimed by exactly one caller, whatever the
    /// number of nodes polling the table.
    void load(KDbConnectionPtr connection, bool ownRowsOnly);
    /// Writes the record as a new ready row and takes its sequence.
    void insert(KDbConnectionPtr connection);
    /// Deletes the record's row; a row already gone is only a warning.
    void erase(KDbConnectionPtr connection);
    /// Deletes this node's unfinished claims except those of tasks 3, 47, 51
    /// and 59 and the rows of `held` (sequences the caller still runs);
    /// returns how many rows went.
    static int cleanup(KDbConnectionPtr connection, const NCAConfig& config, const QList<int>& held = {});
    /// Seconds since the epoch by the database's clock (the local clock on
    /// SQLite, or when the server cannot be asked).
    static qint64 getDatabaseTime(KDbConnection& connection);
    /// A row for any node on the cluster's database: its handler copies it
    /// to every member.
    bool shouldBroadcastTask(KDbConnectionPtr connection) const;
    /// The task for the log; the value of any "password" member of the
    /// extra data shows as "******".
    QString toString() const;

    // --- Dispatcher ---
    /// Runs a claimed task: the node-state gates, the handler of its id and
    /// the row's end (erase or re-queue). A handler's KException reaches the
    /// caller after the row was erased and the audit id cleared. The caller
    /// holds a handle on the connection.
    void process(NCA& daemon, KDbConnection& connection);

    // --- Shared operations of the handlers ---
    /// Queues the task for every member of the cluster (not on SQLite).
    /// config null: the task's own configuration tells which node is this one.
    void broadcast(KDbConnectionPtr connection, int taskId, const NCAConfig* config, const QByteArray& extraData,
                   bool includeThisNode);
    /// Writes the document as this task's NCA_REPLIES row.
    void sendReply(KDbConnectionPtr connection, const KJSONRoot& document);
    /// Writes {"success": code, "message": message} as this task's reply (the
    /// answer the GUI's reply guards send).
    void sendResultReply(KDbConnectionPtr connection, int code, const QString& message);
    /// Queues the task for the first other member.
    void sendRequestToRandomServer(KDbConnectionPtr connection, int taskId, const QByteArray& extraData);
    /// Raises the node-restart event when this node has no daemon messages left.
    static void fixNodeStatus(KDbConnectionPtr connection, NCAConfig& config, const NCAContext& context);
    /// Cleans a path read from a configuration value: blanks, one pair of
    /// quotes, native separators, one trailing slash.
    static void normalizePath(QString& path);

    /// Whether the queue's routine messages of this task go at DBG2 (task 61) or DBG1.
    KDebug::debug_level_t routineLevel() const;

    /// The installation information, built from the configuration's
    /// installation directory (empty web-server type) when first asked for:
    /// it reads five ini files, and the main loop builds a task every pass
    /// only to find that no row is ready.
    KovoServerInfo& serverInfo();

    int _sequence;
    int _taskId;
    int _nodeId;
    QByteArray _extraData;
    int _auditId;
    NCAConfig _config;
    bool _inProgress;
    int _ownerNodeId;
    NCAContext _context;

    /// File keys of the file-update tasks to their paths; filled by the first task built.
    static QMap<QString, QString> _filesMap;

private:
    std::unique_ptr<KovoServerInfo> _serverInfo;

    /// One claim attempt in a transaction of its own; false when another
    /// claimer took the selected row first.
    bool claimOnce(KDbConnectionPtr connection, bool ownRowsOnly, bool lockTable);
    void dispatch(NCA& daemon, KDbConnection& connection, KDbConnectionPtr handle);
    void requeue(KDbConnectionPtr handle, const char* message, const char* errorText);
    /// Task 42: the daemon re-reads its configuration; the scheduler restarts with it.
    void reloadConfiguration();
    /// Task 0's restart kind: item 0 of the extra data as a JSON array.
    int restartKindFromExtraData() const;
};

#endif // NCATASK_H
