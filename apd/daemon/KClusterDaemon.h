#ifndef KCLUSTERDAEMON_H
#define KCLUSTERDAEMON_H

#include "KDbConnectionPtr.h"
#include "KService.h"
#include "KStatisticsModule.h"

#include <QtCore/QDateTime>
#include <QtCore/QSemaphore>

#include <atomic>

class APD_NCAStatusReporter;
class KDDetectAppsObject;
class KDConfig;
class KDb;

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

    /// Parses the command line and loads the configuration, the database and
    /// the deployment manager. False ends the process with exit code 1.
    bool serviceInit(int argc, char** argv) override;
    /// Starts the workers, then polls until a signal ends the process.
    int serviceMain(int argc, char** argv) override;
    /// Stops the workers and ends the process; only on the main thread.
    void serviceShutdown() override;

    /// Deletes the configuration and the database pool.
    void doCleanup();
    /// Reloads the configuration and everything built from it; a failure is
    /// logged and ends the reload at that step. Never throws.
    void doReloadConfiguration();
    /// Rebuilds the database pool; on SQLite creates the file and its tables.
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

private:
    /// The polling loop. The task steps come with the task loop; until then a
    /// pass takes a requested reload and handles pending Qt events and signals.
    void runLoop();
    void deleteSingleServerData();

    KDConfig* _config;
    KDb* _db;
    KStatisticsModule _statistics;
    APD_NCAStatusReporter* _ncaStatusReporter;
    KDDetectAppsObject* _appsDetector;
    bool _prepareForUninstall;
    QString _iniFile;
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
/// back), or 0 when that cannot be found out; 1 means the table never held a row.
int getNextLibId(KDbConnectionPtr connection);

#endif // KCLUSTERDAEMON_H
