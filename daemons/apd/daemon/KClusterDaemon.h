#ifndef KCLUSTERDAEMON_H
#define KCLUSTERDAEMON_H

#include "KDScratchSweeper.h"
#include "KDbConnectionPtr.h"
#include "KService.h"
#include "KStatisticsModule.h"

#include <QtCore/QDateTime>
#include <QtCore/QSemaphore>

#include <atomic>
#include <functional>

class APD_NCAStatusReporter;
class KDDetectAppsObject;
class KStatusReporter;
class KDConfig;
class KDb;
class KDeplTask;
class QSqlDatabase;

/// The deployment daemon `apd` on the daemon shell: the command line, the
/// configuration and everything built from it (log streams, database pool,
/// deployment manager), the worker threads, the polling loop and shutdown.
class KClusterDaemon : public KService
{
public:
    /// No application object yet: `main` builds it from the filtered
    /// arguments and hands it over with setApplication.
    KClusterDaemon(QCoreApplication* application, int argc, char** argv);
    ~KClusterDaemon() override;

    void setApplication(QCoreApplication* application) { _application = application; }
    /// The arguments without "-e", as the application object is built from.
    int& filteredArgc() { return _argCount; }
    char** filteredArgv() { return _args.data(); }

    /// Before the shell detaches: the command line parses and names an ini
    /// file the daemon can start from, so that a start that cannot succeed
    /// fails in the process that was started. Help and version end the
    /// process with 0 and a parse error with 1 (the parser does); false
    /// otherwise, with the fault on standard error.
    bool checkCommandLine();
    /// Why the daemon cannot start from this ini file, or an empty text.
    static QString iniFileProblem(const QString& iniFile);

    /// Parses the command line and loads the configuration, the database and
    /// the deployment manager. False ends the process with exit code 1.
    bool serviceInit(int argc, char** argv) override;
    /// Starts the workers, then polls until a signal ends the process.
    int serviceMain(int argc, char** argv) override;
    /// The start ended without a database ("Failure during initialization"):
    /// the process ends with code 1.
    bool startupFailed() const { return _startupFailed; }
    /// Stops the workers and ends the process; only on the main thread.
    void serviceShutdown() override;
    /// Creates the node status reporter, gives it the configuration and
    /// starts its thread, also when its first write fails (the database is
    /// away): it writes the node's row on its cycle once the database is
    /// back. Called by serviceMain with stop signals blocked.
    void startStatusReporter();
    /// Stops the status reporter, the channel endpoint's server and the
    /// statistics threads, waits for them and deletes the reporter and the
    /// endpoint; nothing in command-line mode or once they are stopped.
    void stopWorkers();

    /// Deletes the configuration and the database pool.
    void doCleanup();
    /// Reloads the configuration and everything built from it; a failure is
    /// logged and ends the reload at that step. Never throws.
    void doReloadConfiguration();
    /// Rebuilds the database pool and gives the node's SQLite file its
    /// tables, in a cluster too (the deployment information lives there).
    /// Throws KException when the schema script cannot be read.
    void doCreateDatabase();

    KDConfig* config() const { return _config; }
    KDb* database() const { return _db; }
    const KStatisticsModule& statistics() const { return _statistics; }
    APD_NCAStatusReporter* channelEndpoint() const { return _ncaStatusReporter; }
    /// Application discovery; none in command-line mode. The loop's rescans
    /// go through its `rescan`, and its watcher's signals arrive when the loop
    /// processes Qt events.
    KDDetectAppsObject* appsDetector() const { return _appsDetector; }

    /// A configuration reload is due; the loop takes it on its next pass.
    static std::atomic<bool> _shouldReloadConfig;

    /// What the loop asks of workers built elsewhere: the node status
    /// reporter (the reloaded configuration, a virtual-host update after a
    /// task about an application) and application discovery (a rescan of
    /// the document roots written to the database). Unset hooks do nothing.
    struct LoopHooks
    {
        std::function<void(const KDConfig&)> configReloaded;
        std::function<void()> vhostsUpdate;
        std::function<void(KDbConnectionPtr)> detectApplications;
    };
    LoopHooks& loopHooks() { return _hooks; }

    enum PassResult
    {
        PassDone,
        /// The pass failed; the next one starts after a second.
        PassFailed,
        /// Command-line mode has nothing more to do.
        PassEndsProgram
    };
    /// One pass of the loop, without its pause.
    PassResult doPass();
    /// Hands one task to the dispatcher with up to retry_count attempts, or
    /// raises the reload flag for RELOAD_CONFIGURATION. Never throws KException.
    void doProcessRequest(KDbConnectionPtr connection, KDeplTask& task);
    /// Whether the installation holds a backup directory of an upgrade ("etc-<version>").
    bool checkIfThisIsAnUpgradeFrom6orLater() const;
    /// The cluster's decision on its default libraries, under the lock
    /// "KOVO_DEFAULT_LIBS"; failures are logged, never thrown.
    static void deployClusterDefaultLibraries(KDbConnectionPtr connection, int nodeId, bool upgraded);

private:
    void createSqliteTables(QSqlDatabase& db) const;
    void runLoop();
    /// The default libraries and plugins step of a pass.
    void doDefaultLibraries(KDbConnectionPtr connection, bool upgraded);
    /// The task step of a pass; false ends command-line mode.
    bool doTaskStep(KDbConnectionPtr connection);
    void deleteSingleServerData();

    LoopHooks _hooks;
    bool _firstPass = true;
    bool _connectionLost = false;
    int _taskStepFailures = 0;

    KDConfig* _config;
    KDb* _db;
    KStatisticsModule _statistics;
    APD_NCAStatusReporter* _ncaStatusReporter;
    KDDetectAppsObject* _appsDetector;
    KStatusReporter* _statusReporter = nullptr;
    bool _prepareForUninstall;
    bool _startupFailed = false;
    /// Why the last load of the configuration failed: the reason a start
    /// without a database ends, for the terminal.
    QString _loadFailure;
    QString _iniFile;
    KDScratchSweeper _scratch;
};

/// Released by the loop when it begins a reload, and when it resumes normal
/// work after one; the channel endpoint waits on them before it replies.
extern QSemaphore apdReloadBegan;
extern QSemaphore apdNormalOperation;
/// The default libraries and plugins were handled in this run.
extern bool deployedDefaultLibraries;
/// When applications were last looked for; null forces a search.
extern QDateTime lastDetectedApps;

/// The id a new row of deployment_libs would get now (the insert is rolled
/// back), or 0 when that cannot be found out, as inside a caller's
/// transaction; 1 means the table never held a row.
int getNextLibId(KDbConnectionPtr connection);

#endif // KCLUSTERDAEMON_H
