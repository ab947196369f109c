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
#include <ctime>
#include <memory>

class KDb;
class KScheduledTaskInterface;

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
    // --- Class-wide, main thread ---
    /// Creates and starts the instance, or re-initialises and resumes the
    /// existing (paused) one with the new configuration.
    static void startup(const NCAConfig& config);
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

    explicit NCASchedulerThread(const NCAConfig& config);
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
    std::unique_ptr<KDb> makePool(const NCAConfig& config);

    std::unique_ptr<KDb> _db;
    QList<KScheduledTaskInterface*> _tasks;
    quint64 _tick;
    std::atomic<bool> _wakeupRequested;
    std::atomic<bool> _stopRequested;
    std::atomic<bool> _pauseRequested;
    std::atomic<bool> _paused;
    std::atomic<bool> _running;

    static NCASchedulerThread* _instance;
    static time_t _serverStartupTime;
    static KMutex _mutex;
};

#endif // NCASCHEDULERTHREAD_H
