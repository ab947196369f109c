#ifndef NCA_H
#define NCA_H

#include "KDbConnectionPtr.h"
#include "KEventHandler.h"
#include "KService.h"
#include "KSReloadableDirectives.h"
#include "NCAConfig.h"
#include "NCAContext.h"
#include "NCAIsAliveThread.h"

#include <QtCore/QStringList>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

class KDb;
class KDbConnection;
class KEvent;
class KMaintenanceThread;
class NCAClusterNodeIdUpdateEvent;
class NCAExtentionStatusChangedEvent;
class NCAConfig;
class NCAEvent;
class NCAJoinClusterInfo;
class NCANodeStatus;
class NCATask;
class NCATaskQueueWatch;
class QCoreApplication;

/// The node daemon's service object: the one object main builds, the shell
/// runs, and every task and event handler receives. It owns the connection
/// pool, knows whether it was asked to stop, and settles this node's identity
/// (node id, cluster node id, its NCA_NODES row) at every initialisation.
///
/// The main loop (serviceMain) comes with the daemon's start-up and is not
/// part of this class yet.
class NCA : public KService
{
public:
    NCA(QCoreApplication* application, int argc, char** argv);
    ~NCA() override;

    /// Returns true; the work starts in serviceMain.
    bool serviceInit(int argc, char** argv) override;
    /// Asks the main loop to stop, after the maintenance thread has ended;
    /// acts only on the main thread.
    void serviceShutdown() override;
    bool isStopRequested() const override { return _stopRequested; }
    /// Start-up, the task polling loop until a stop is asked, then the
    /// shutdown sequence.
    int serviceMain(int argc, char** argv) override;
    /// The process exit status the run asks for.
    int exitCode() const { return _exitCode; }

    // --- Start-up ---
    /// Why the daemon cannot start from this ini file (missing, a directory,
    /// unreadable, outside an installation's etc/), or an empty text.
    static QString iniFileProblem(const QString& iniPath);
    /// Reads the command line: the upgrade-only switch, else the start-up sequence.
    void doInitialize(int argc, char** argv);
    /// The start-up sequence, also run again by tasks (empty path: the first
    /// configuration's). False when the configuration or the database phase failed.
    bool initialize(const QString& iniPath, bool forceRestart, const NCAJoinClusterInfo* joinInfo);
    /// Why the last initialisation failed; empty after one that worked.
    QString startFailure() const { return _startFailure; }
    /// Whether the node database file is, or can be created, writable.
    static bool checkSanity();
    /// Runs one script of <install>/share statement by statement; a failing
    /// statement is logged and the next one runs.
    void doExexuteSqlScript(const QString& scriptName, KDbConnectionPtr conn);
    /// Converts settings older installations left behind; never throws.
    void doUpgrade(KDbConnectionPtr conn);

    // --- The main loop ---
    /// One pass: directives reloaded, a temporary connection, the tasks or
    /// the idle event, the node status, then the wait (ends early on a
    /// signal) and the pending events.
    void mainLoopPass(int waitMs);
    /// Ends the maintenance thread (after the script it runs) and waits for it.
    void stopMaintenanceThread();
    /// Ends the maintenance thread, the scheduler and the heartbeat and waits
    /// for them; what is not running is left alone.
    void stopThreads();
    void loadTasks(KDbConnectionPtr conn);
    std::shared_ptr<NCATask> loadNextTask(KDbConnectionPtr conn);
    void processTasks(KDbConnectionPtr conn);
    void checkForConnectionProblems(KDbConnectionPtr conn, std::shared_ptr<NCATask> task);
    void processIdleEvents(KDbConnectionPtr conn);
    /// The connection for the rest of a main-loop pass that began on `pool`:
    /// `conn` while the daemon is still on that pool (or has none), else a new
    /// one of the pool a task's re-initialisation put in its place.
    KDbConnectionPtr connectionOfCurrentPool(KDbConnectionPtr conn, const KDb* pool);
    /// The wait of a pass: up to `waitMs`, ended early by a signal and, on a
    /// single server, by a task queued meanwhile that this node can claim (a
    /// write to the queue's file, then a look on `conn`). True when a signal
    /// was acted on.
    bool waitForSignalsOrTasks(KDbConnectionPtr conn, int waitMs);
    /// Receives a new value of a reloadable directive.
    static void OnChangedDirective(QString& directiveName, QVariant& value);

    // --- Database access (main thread only) ---
    /// A connection of its own, closed with its last handle; on SQLite with
    /// synchronous writes off and temporary tables in memory. When the
    /// database cannot be opened it waits for it; null when there is no pool
    /// or the daemon was told to stop while waiting.
    KDbConnectionPtr createTempConnection();
    /// Rebuilds the pool and probes the database once a second until it
    /// opens (true: event 74 raised) or a stop is requested (false).
    bool doWaitForConnection();

    // --- Node identity and cluster membership ---
    /// False only for a database type of exactly "SQLITE".
    static bool isClusterSetup();
    /// Settles this node's id: 0 on a single server; in a cluster the
    /// NCA_NODES row of the cluster node id is reused, or a new one made. The
    /// ini files, the configuration and the heartbeat follow only once the
    /// database has committed. Failures are logged, never thrown.
    void doResolveNodeId(KDbConnectionPtr conn, bool forceRestart, const NCAJoinClusterInfo* joinInfo = nullptr);
    /// Whether the cluster node id was issued by the configured database and schema.
    bool canResuseClusterNodeId() const;
    /// Writes the node id into the global directives file (when it has the directive).
    void doUpdateNodeIdInInis(int nodeId, const NCAConfig& config);
    /// Points kovo_database.ini at the join's cluster database. Throws
    /// KException for an invalid record.
    static void fixDbIniToFitCluster(const NCAJoinClusterInfo& info, const QString& installDir);
    /// Runs the forced-disconnect clean-up when the cluster marked this node deleted.
    void disconnectFromClusterIfNeeded(KDbConnectionPtr conn);
    /// How many nodes may restart at once; at least 1.
    int doGetNumNodesPerRestart(KDbConnectionPtr conn);
    /// Queues this node's join-cluster task and a restart task.
    void doPlaceJoinClusterTask(KDbConnectionPtr conn);

    /// Event 75: restarts the heartbeat under the new node id.
    void onClusterNodeIdUpdated(NCAClusterNodeIdUpdateEvent& event);

    // --- Blueprint creation (NCABlueprintCreation.cpp) ---
    /// Creates the blueprint of `phpVersion` on an empty database, or adds what
    /// was installed since, in one transaction retried up to 50 times. True
    /// when it created the blueprint now; throws KException after the last attempt.
    bool doCreateBlueprintIfNeeded(KDbConnectionPtr conn, const QString& phpVersion);
    /// One creation (or, with `update`, update) pass from the running PHP's
    /// state and the ini files. Throws KException.
    static void doCreateBlueprint(KDbConnectionPtr conn, bool update, const QString& phpVersion);
    /// Event 77: builds the active version's blueprint again. Never throws.
    void onRecreateBlueprint(NCAEvent& event);
    /// Copies the editable text files into the database once. Throws KException.
    static void doCopyFilesContentToDb(KDbConnectionPtr conn, const NCAConfig& config);
    // --- The daemon's own event slots (NCAEventSlots.cpp) ---
    /// Connects the slots below; the constructor calls it, before any other
    /// handler of the daemon exists, so these run first for their events.
    void connectEventSlots();
    /// Events 10 and 13: the server-disabled flag.
    void onDisablingServer(KEvent& event);
    void onServerEnabled(KEvent& event);
    /// Event 9: clears the restart row and the global messages, adds the
    /// directives and versions of the extensions enabled meanwhile.
    void onRestartNodeEnd(NCAEvent& event);
    /// Event 7: a restart slot of the cluster, or the stop flag.
    void onRestartServerInitializing(NCAEvent& event);
    /// Event 8: the cluster's single shutdown slot, or the stop flag.
    void onDisconnectInitializing(NCAEvent& event);
    /// Event 72: releases this node's shutdown slot.
    void onClearShutdownMarker(NCAEvent& event);
    /// Events 70 and 71: the deploy-all flag the tasks carry.
    void onDeployAllAppsStart(KEvent& event);
    void onDeployAllAppsEnd(KEvent& event);
    /// Event 17: remembers an enabled extension until the next restart end.
    void onExtensionStatusChanged(NCAExtentionStatusChangedEvent& event);
    /// Removes this node's row of the restart table; errors go to the caller.
    void clearRestartMarker(KDbConnection* conn);

    // --- Directives of newly enabled extensions (NCANewExtensionDirectives.cpp) ---
    /// Event 78: the running directives of a newly found extension enter the blueprint.
    void onNewExtensionAdded(KEvent& event);
    /// Adds the extension's running directives the blueprint lacks; never throws.
    /// An extension `justEnabled` may not be loaded yet: empty answers are read again.
    void doAddNewDirectivesForExtension(KDbConnectionPtr conn, const QString& name, bool justEnabled = true);
    /// The same for every recently enabled extension; never throws.
    void doAddNewDirectivesForEnabledExtensions();
    /// Stored extension versions follow the running PHP's; throws KException.
    void doUpdateExtensionVersionInfo(KDbConnectionPtr conn, const QStringList& names);
    /// Attempts of one read of the running directives, and the pause between them.
    static int s_directiveReads;
    static int s_directiveReadPauseMs;

    // --- Virtual hosts at start-up ---
    /// Records the web server's virtual hosts when the table is empty; never throws.
    void doPopuplateVHostsTable(KDbConnectionPtr conn);
    /// Both steps on one temporary connection, before the main loop; a
    /// database that went away is waited for and the steps run again.
    void populateVhostsAtStartup();

    // --- Redeployment from the cluster at start-up ---
    /// A cluster member's redeployment at initialisation. On a
    /// re-initialisation, the whole stage: the scheduler paused, this node's
    /// row (when ownRow holds it) marked as redeploying, event 70, the web
    /// server restarted, then libraries, applications and plugins; on a first
    /// start only the plugins. True when the whole stage ran: the scheduler
    /// then waits for the deployment handler's idle pass.
    bool doRedeployFromCluster(KDbConnectionPtr conn, NCANodeStatus* ownRow, bool reinitialising);

    /// The daemon's configuration; null until the first initialisation. Kept
    /// in the core, whose libraries read it without this class.
    static inline NCAConfig*& _config = NCAConfig::s_running;

    KDb* _db;
    /// Written on the main thread; waits on other threads read it too.
    std::atomic<bool> _stopRequested;
    /// The server-disabled flag: while set, the queue runs only the enable
    /// and disconnect tasks.
    bool _disablingServer;
    bool _placeJoinClusterTask;
    QString _startFailure;
    /// Set while the start-up runs for a join: the join tells why it failed,
    /// and the start-up's own lines on it stay below ERROR.
    bool _joinTellsFailure;
    KDebug::debug_level_t startFailureLevel() const { return _joinTellsFailure ? KDebug::KDBG1 : KDebug::KERROR; }
    int _nodeStatusCode;
    bool _upgradeOnly;
    QStringList _recentlyEnabledExtensions;
    KSReloadableDirectives _reloadableDirectives;
    /// Copied by every task, which passes it on to its events.
    NCAContext _context;
    /// The heartbeat; one thread object at a time.
    std::unique_ptr<NCAIsAliveThread> _isAliveThread;
    /// The GUI's maintenance script runs; started before the main loop.
    std::unique_ptr<KMaintenanceThread> _maintenanceThread;
    /// The tasks claimed in the current pass, oldest first, and the database
    /// they were claimed from (databaseName).
    std::deque<std::shared_ptr<NCATask>> _tasks;
    QString _tasksDatabase;
    /// Driver, server and name of the connection's database.
    static QString databaseName(KDbConnectionPtr conn);
    /// The first configuration load failed: the run ends with status 1.
    bool _configurationFailed;
    /// Writes to nca.db, which end the wait of a pass when they queued a
    /// task; none on a cluster.
    std::unique_ptr<NCATaskQueueWatch> _queueWatch;
    /// The newest claimable row a look during a wait has seen: a row that
    /// stays claimable (one that failed) ends no further wait.
    qint64 _newestReadyTask = 0;
    /// The last attempt to reach the database failed: the way down does not
    /// wait for it once more.
    bool _databaseAway = false;
    /// The heartbeat's stamp writes the last look knew of.
    quint64 _stampWritesSeen = 0;

protected:
    /// Pools replaced while waiting for the database. A temporary connection
    /// taken before the wait returns itself to its own pool when its last
    /// handle goes, so that pool must outlive it.
    std::vector<std::unique_ptr<KDb>> _retiredPools;

    /// Writes the node's row inside the open transaction: a new join time,
    /// the local host name when it has none. Checks first that nca.ini can
    /// take the new cluster node id.
    void doUpdateClusterNodeId(KDbConnectionPtr conn, NCANodeStatus& record);
    /// After the commit: raises event 75 and writes the new ids into the
    /// configuration and both ini files. True when the node id changed.
    bool doApplyClusterNodeId(KDbConnectionPtr conn, const NCANodeStatus& record);
};

#endif // NCA_H
