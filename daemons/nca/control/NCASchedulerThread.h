#ifndef NCASCHEDULERTHREAD_H
#define NCASCHEDULERTHREAD_H

#include "KDbConnectionPtr.h"
#include "KMutex.h"
#include "KThread.h"
#include "NCAConfig.h"
#include "NCAEventDispatcher.h"
#include "NCAMessage.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

class KDb;
class KEventHandler;
class KScheduledTaskInterface;
class NCADaemonOfflineEvent;
class NCADirectiveBlueprintError;
class NCAEvent;
class NCAExtBlueprintError;
class NCAMismatchFileError;
class NCANotificationsHandler;

/// Owns the scheduler's private bus. A base placed before KThread, so the bus
/// is made before the handler base that uses it and deleted after it.
struct NCASchedulerThreadBus
{
    std::unique_ptr<NCAEventDispatcher> _bus{new NCAEventDispatcher};
};

/// The node agent's background thread of periodic health checks: once per
/// check interval it takes a database connection of its own, runs every check
/// in order and turns what they reported into the node's messages. One per
/// process; the main thread pauses it around work that would make the checks
/// report false problems, re-initialises, resumes or wakes it.
class NCASchedulerThread : private NCASchedulerThreadBus, public KThread
{
public:
    /// What an instance runs besides the checks its maker adds (addTask):
    /// the full list of periodic checks (NCASchedulerChecks::create) and the
    /// handler of the virtual-host events 79, 82, 83 and 92.
    enum Part
    {
        NoParts = 0,
        Checks = 1,
        VhostSlots = 2,
        AllParts = Checks | VhostSlots,
    };

    // --- Class-wide, main thread ---
    /// Creates and starts the instance (with _startupParts), or re-initialises
    /// and resumes the existing (paused) one with the new configuration.
    static void startup(const NCAConfig& config);
    /// What startup makes the instance run: every part in the daemon; tests
    /// of other subsystems leave out the periodic checks, which queue tasks
    /// of their own.
    static int _startupParts;
    /// Throws KException when there is no instance.
    static NCASchedulerThread* instance();
    /// false: pause; true: stop and delete. Nothing without an instance.
    static void shutdown(bool stop);

    /// Time of the last web-server or server restart; a cycle that saw it
    /// change is discarded.
    static void setServerStartupTime(time_t time);
    static time_t serverStartupTime();
    /// Set after the node's daemons were restarted; the loop discards the
    /// cycle in progress and clears it.
    static std::atomic<bool> _daemonsRestarted;
    static int _nodeId;
    static QString _hostName;

    explicit NCASchedulerThread(const NCAConfig& config, int parts = NoParts);
    /// The thread must have ended (stop) before.
    ~NCASchedulerThread() override;

    void initialize(const NCAConfig& config);
    /// Both wait for the loop's acknowledgement; they return at once, with a
    /// log line, when the loop does not run.
    void pause();
    void resume();
    void stop();
    void wakeupNext();
    /// Throws KException "Requested task '%1' does not exist!".
    KScheduledTaskInterface* findTaskByName(const QByteArray& name) const;
    void run() override;

    /// Appends a check to the list, run after those already there; owned.
    void addTask(KScheduledTaskInterface* task);
    const QList<KScheduledTaskInterface*>& tasks() const { return _tasks; }
    bool isRunning() const { return _running.load(); }
    /// Whether the pool of the last initialisation is SQLite.
    bool isSqlitePool() const;
    NCANotificationsHandler* notificationsHandler() const { return _notificationsHandler.get(); }

    // --- Findings of a cycle: one node message per event, written at its end.
    void onBlueprintdirectiveError(NCADirectiveBlueprintError& event);
    void onExtensionMissing(NCAExtBlueprintError& event);
    void onExtensionNotLoaded(NCAExtBlueprintError& event);
    void onExtensionNotInstalled(NCAExtBlueprintError& event);
    void onDaemonOffline(NCADaemonOfflineEvent& event);
    void onWebServerDown(NCAEvent& event);
    void onSessdStdby(NCAEvent& event);
    void onSessdErrorMode(NCAEvent& event);
    void onSessdShutdownFailed(NCAEvent& event);
    void onFileContentMismatch(NCAMismatchFileError& event);
    /// Removes every slot connection, so that none is ever made twice.
    void disconnectEvents();

    /// Writes the cycle's messages in place of the node's previous ones, in
    /// one transaction: true when at least one was saved. A failure rolls back
    /// the whole write (the previous messages stay) and sets `failed`.
    bool doWriteMessage(bool* failed = nullptr);
    /// Brings the scheduler's notifications in line with what the cycle found
    /// and announces the new ones (event 49). Throws the last failure.
    void doUpdateNotifications();
    void doClearNotifications();
    /// Records a directive changed on disk once per change of its ini file.
    void doWriteAuditForModifiedDirective(KDbConnectionPtr connection, const NCAMessage& message);
    /// The place to repair a finding instead of reporting it; repairs nothing.
    bool doFixErrorIfPossible(const NCAMessage& message);
    /// Whether the daemon runs with the expected value of the directive; when
    /// it does, that value goes into the blueprint.
    bool doCheckDirectiveWithDaemon(const QString& daemon, const NCAMessage& message, const QString& expected);
    void doUpdateBlueprintForDirective(const QString& name, const QString& value, int type);
    bool isPaused() const { return _paused.load(); }

    // What the checks read during a cycle.
    NCAEventDispatcher* eventDispatcher() const { return _bus.get(); }
    KDbConnectionPtr connection;
    NCAConfig config;
    QString installDir;
    QString scanDir;
    QString nodeIp;
    QList<NCAMessage> messages;
    std::atomic<bool> checksEnabled;

protected:
    /// The end of a cycle whose findings stand: writes the collected messages
    /// and the node's status. Called on the scheduler thread.
    virtual void doUpdateMessages();

private:
    void runCycle();
    /// The loop's second between ticks; a stop request ends it at once.
    void sleepSecond();
    std::unique_ptr<KDb> makePool(const NCAConfig& config);
    void connectEvents(bool connect);
    void addMessage(int context, int severity, int type, const QString& key, const QString& details = QString(),
                    const QString& file = QString());

    std::unique_ptr<KDb> _db;
    QList<KScheduledTaskInterface*> _tasks;
    quint64 _tick;
    std::atomic<bool> _wakeupRequested;
    std::atomic<bool> _stopRequested;
    std::mutex _sleepMutex;
    std::condition_variable _wake;
    std::atomic<bool> _pauseRequested;
    std::atomic<bool> _paused;
    std::atomic<bool> _running;
    std::unique_ptr<NCANotificationsHandler> _notificationsHandler;
    std::unique_ptr<KEventHandler> _vhostSlots;
    const int _parts;

    static NCASchedulerThread* _instance;
    static time_t _serverStartupTime;
    static KMutex _mutex;
};

#endif // NCASCHEDULERTHREAD_H
