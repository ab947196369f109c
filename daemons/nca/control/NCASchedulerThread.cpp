/*
 * Runs a loop of roughly one pass a second on its own thread and starts a cycle of checks when the
 * tick count reaches a multiple of the check interval or a wake-up was requested. A cycle takes a
 * pooled connection, runs the tasks while the slots gather findings in messages, and then has them
 * written unless a restart was noticed meanwhile. The main thread steers through atomic flags:
 * pausing and resuming wait for the loop's answer, stopping wakes and joins it. Configuration,
 * pool and connection have no lock, so they must be replaced before the thread starts or while it
 * is paused.
 */
#include "NCASchedulerThread.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KEventHandler.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KScheduledTaskInterface.h"
#include "NCADaemonOfflineEvent.h"
#include "NCADbInitData.h"
#include "NCADirectiveBlueprintError.h"
#include "NCAEventId.h"
#include "NCAExtBlueprintError.h"
#include "NCALog.h"
#include "NCAMismatchFileError.h"
#include "NCANotificationsHandler.h"
#include "NCASchedulerChecks.h"
#include "NCASchedulerVhostSlots.h"

#include <QtNetwork/QHostInfo>
#include <QtCore/QThread>

#include <mutex>

namespace
{
const int DefaultCheckInterval = 30;

// The result is the divisor of the tick test in run(), so it must not be zero: a setting of 0 or
// -5 yields 30, a setting of 10 stays 10.
quint64 checkInterval(const NCAConfig& config)
{
    // The configuration refuses values below 1; a copy made in code may not.
    return config._blueprintCheckInterval > 0 ? quint64(config._blueprintCheckInterval)
                                              : quint64(DefaultCheckInterval);
}
} // namespace

NCASchedulerThread* NCASchedulerThread::_instance = nullptr;
time_t NCASchedulerThread::_serverStartupTime = ::time(nullptr);
KMutex NCASchedulerThread::_mutex;
std::atomic<bool> NCASchedulerThread::_daemonsRestarted(false);
int NCASchedulerThread::_nodeId = -1;
int NCASchedulerThread::_startupParts = NCASchedulerThread::AllParts;
QString NCASchedulerThread::_hostName = QHostInfo::localHostName();

NCASchedulerThread::NCASchedulerThread(const NCAConfig& config, int parts)
    : KThread(_bus.get()), config(config), checksEnabled(true), _tick(0), _wakeupRequested(false),
      _stopRequested(false), _pauseRequested(false), _paused(false), _running(false), _parts(parts)
{
    _name = QStringLiteral("thread");
    initialize(config);
}

NCASchedulerThread::~NCASchedulerThread()
{
    qDeleteAll(_tasks);
    _tasks.clear();
    _notificationsHandler.reset();
    _vhostSlots.reset();
    disconnectEvents();
    connection = KDbConnectionPtr();
    _db.reset();
    messages.clear();
    // The bus goes last, with the base that owns it.
}

std::unique_ptr<KDb> NCASchedulerThread::makePool(const NCAConfig& config)
{
    NCADbInitData settings(config);
    return std::unique_ptr<KDb>(new KDb(&settings));
}

// Serves both the constructor and a restart of a paused instance. The loop must not be in a cycle
// meanwhile, because it reads config, connection and _db without a lock.
void NCASchedulerThread::initialize(const NCAConfig& newConfig)
{
    _tick = 0;
    _wakeupRequested = false;
    _stopRequested = false;
    checksEnabled = true;
    config = newConfig;
    disconnectEvents();
    connectEvents(true);
    // The pool goes before its replacement is built: a connection still held
    // by a cycle would return into a pool that no longer exists.
    connection = KDbConnectionPtr();
    _db.reset();
    try {
        _db = makePool(config);
    } catch (const KException& e) {
        // Every cycle then fails to get a connection and says so.
        KLOG(NCA_LOG, KDebug::KERROR) << "Scheduler: no database:" << e.what();
    }
    installDir = config._installDir;
    _nodeId = config._nodeId;
    scanDir = QStringLiteral("%1/%2").arg(config._confDir, config._iniScanDir);
    nodeIp = config._nodeIp;
    // The checks are created once and survive a re-initialisation; without the Checks part the
    // list holds just what addTask put there.
    if (_tasks.isEmpty() && (_parts & Checks))
        _tasks = NCASchedulerChecks::create(*this);
    // Made after the slots, so for an event both take the slot runs first.
    _notificationsHandler.reset();
    _notificationsHandler.reset(new NCANotificationsHandler(_bus.get(), true));
}

bool NCASchedulerThread::isSqlitePool() const
{
    return _db && _db->isSqlite();
}

void NCASchedulerThread::connectEvents(bool on)
{
    using S = NCASchedulerThread;
    // The auto parameter lets one helper take slots with different event types. Connecting and
    // disconnecting walk the same list, so a slot added here is also removed again.
    auto link = [this, on](int id, auto method) {
        if (on)
            connectEvent(id, this, method);
        else
            disconnectEvent(id, this, method);
    };
    link(NCAEventId::BlueprintDirectiveDiffers, &S::onBlueprintdirectiveError);
    link(NCAEventId::BlueprintExtensionMissing, &S::onExtensionMissing);
    link(NCAEventId::BlueprintExtensionNotLoaded, &S::onExtensionNotLoaded);
    link(NCAEventId::BlueprintExtensionNotInstalled, &S::onExtensionNotInstalled);
    link(NCAEventId::DaemonOffline, &S::onDaemonOffline);
    link(NCAEventId::WebServerNotResponding, &S::onWebServerDown);
    link(NCAEventId::SessdStandby, &S::onSessdStdby);
    link(NCAEventId::SessdError, &S::onSessdErrorMode);
    link(NCAEventId::SessdShutdownFailed, &S::onSessdShutdownFailed);
    // The virtual-host events 82, 83, 79 and 92 come next, in their own handler.
    if (on && (_parts & VhostSlots))
        _vhostSlots.reset(new NCASchedulerVhostSlots(*this));
    link(NCAEventId::SyncedFileMismatch, &S::onFileContentMismatch);
}

void NCASchedulerThread::disconnectEvents()
{
    _vhostSlots.reset();
    connectEvents(false);
}

void NCASchedulerThread::addTask(KScheduledTaskInterface* task)
{
    _tasks << task;
}

void NCASchedulerThread::startup(const NCAConfig& config)
{
    if (!_instance) {
        _instance = new NCASchedulerThread(config, _startupParts);
        // Set before the thread starts: a pause() arriving before run() gets going would otherwise
        // take the loop for ended and return without waiting.
        _instance->_running = true;
        try {
            _instance->start();
        } catch (const KException&) {
            // No loop exists to acknowledge anything, so pause() and resume() must not wait for
            // one.
            _instance->_running = false;
            throw;
        }
        return;
    }
    // Resuming comes last, since it lets the loop use the new configuration and pool at once.
    _instance->initialize(config);
    _instance->resume();
}

NCASchedulerThread* NCASchedulerThread::instance()
{
    if (!_instance)
        throw KException(QStringLiteral("NULL instance, did you forget to call NCASchedulerThread::startup() ? "));
    return _instance;
}

void NCASchedulerThread::shutdown(bool stop)
{
    if (!_instance)
        return;
    if (!stop) {
        _instance->pause();
        return;
    }
    NCASchedulerThread* scheduler = _instance;
    // Cleared before the stop, so that instance() no longer hands out an object about to be
    // deleted.
    _instance = nullptr;
    try {
        scheduler->stop();
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Scheduler: stop failed:" << e.what();
    }
    delete scheduler;
}

void NCASchedulerThread::setServerStartupTime(time_t time)
{
    std::lock_guard<KMutex> lock(_mutex);
    _serverStartupTime = time;
}

time_t NCASchedulerThread::serverStartupTime()
{
    std::lock_guard<KMutex> lock(_mutex);
    return _serverStartupTime;
}

// The loop acknowledges at the top of its next pass, so a cycle in progress finishes first and
// this call lasts as long. Calling it on the scheduler's own thread would wait forever, as the
// loop could not get back to acknowledge.
void NCASchedulerThread::pause()
{
    _pauseRequested = true;
    while (!_paused) {
        // Once the loop has ended nothing would ever acknowledge.
        if (!_running) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "NCASchedulerThread is not running; nothing to pause";
            return;
        }
        KLOG(NCA_LOG, KDebug::KDBG1) << "Waiting for NCASchedulerThread to pause..";
        QThread::sleep(1);
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCASchedulerThread is paused..";
}

void NCASchedulerThread::resume()
{
    _pauseRequested = false;
    while (_paused) {
        if (!_running) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "NCASchedulerThread is not running; nothing to resume";
            _paused = false;
            return;
        }
        KLOG(NCA_LOG, KDebug::KDBG1) << "Waiting for NCASchedulerThread to resume..";
        QThread::sleep(1);
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCASchedulerThread resumed normal operations";
}

void NCASchedulerThread::stop()
{
    {
        // Under the sleep's lock: set between the loop's check and its wait, the request would be missed.
        std::lock_guard<std::mutex> lock(_sleepMutex);
        _stopRequested = true;
    }
    _wake.notify_all();
    // The loop looks at the request between passes and while it sleeps; a cycle already under way
    // runs to its end before the join returns.
    join();
}

void NCASchedulerThread::sleepSecond()
{
    std::unique_lock<std::mutex> lock(_sleepMutex);
    // The predicate ends the wait at once when the stop was requested before it began, and sends a
    // spurious wake-up back to sleep.
    _wake.wait_for(lock, std::chrono::seconds(1), [this] { return _stopRequested.load(); });
}

// Sets a flag without cutting the loop's sleep short, so the cycle starts on the next pass. While
// the loop is paused or the checks are disabled, the request stays pending.
void NCASchedulerThread::wakeupNext()
{
    _wakeupRequested = true;
}

KScheduledTaskInterface* NCASchedulerThread::findTaskByName(const QByteArray& name) const
{
    for (KScheduledTaskInterface* task : _tasks)
        if (task->name() == name)
            return task;
    throw KException(QStringLiteral("Requested task '%1' does not exist!").arg(QString::fromLatin1(name)));
}


void NCASchedulerThread::runCycle()
{
    if (!_db)
        throw KException(QStringLiteral("No database connection pool"));
    connection = _db->getTemporaryConnection();
    if (!connection)
        throw KException(QStringLiteral("Could not allocate a database connection"));
    if (connection->isSQlite()) {
        KSafeSqlQuery query(connection->getDatabase(), true);
        query.exec(QStringLiteral("pragma synchronous  = off"));
        query.exec(QStringLiteral("pragma temp_store   = memory"));
    }
    if (_notificationsHandler)
        _notificationsHandler->clear();
    // Restarts the count, so that a requested cycle at tick 29 is not followed by the regular one
    // at tick 30. A cycle that failed to get a connection never comes this far and leaves the
    // request set for the next pass.
    if (_wakeupRequested)
        _tick = 1;
    _wakeupRequested = false;
    const time_t before = serverStartupTime();
    // A discarded cycle returns without writing its findings; they must not mix with those of this
    // one.
    messages.clear();
    for (KScheduledTaskInterface* task : _tasks) {
        // Caught per task, so that one failing check does not keep the later ones from running.
        try {
            task->process(this);
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KERROR) << "An exception was thrown during scheduled check:" << task->name()
                                          << ". Please check that your WebServer is running!" << e.what();
        }
    }
    const time_t after = serverStartupTime();
    if (_daemonsRestarted || before != after) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Server restarted. ignoring health check results";
        const quint64 interval = checkInterval(config);
        const quint64 d = interval > 4 ? 5 : interval;
        // With an interval of 30 and a restart seen at tick 60, d is 5 and the tick goes back to
        // 55; five passes later it is 60 again and the checks are repeated.
        _tick = _tick <= d ? 1 : _tick - d;
        _daemonsRestarted = false;
        KLOG(NCA_LOG, KDebug::KDBG1) << "Restart detected. Check is scheduled in:" << d << "seconds";
        return;
    }
    doUpdateMessages();
}

void NCASchedulerThread::run()
{
    _running = true;
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCASchedulerThread ... started";
    try {
        while (!_stopRequested) {
            if (_pauseRequested) {
                _paused = true;
                sleepSecond();
                KLOG(NCA_LOG, KDebug::KDBG1) << "NCASchedulerThread is suspended...";
                continue;
            }
            _paused = false;
            // The tick starts at 0, a multiple of every interval, so the first unpaused pass runs
            // a cycle straight away if the checks are enabled.
            if (checksEnabled && (_tick % checkInterval(config) == 0 || _wakeupRequested)) {
                try {
                    runCycle();
                } catch (const KException& e) {
                    KLOG(NCA_LOG, KDebug::KERROR) << "Uncaught exception:" << e.what();
                }
            }
            // Runs on every unpaused pass, with or without a cycle. After a cycle its connection
            // is still held for the handlers; otherwise the pointer is empty, because the previous
            // pass released it.
            _bus->processPendingEvents(&config, connection.Get());
            connection = KDbConnectionPtr();
            sleepSecond();
            ++_tick;
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Scheduler: unable to establish database connection:" << e.what();
    }
    connection = KDbConnectionPtr();
    _paused = false;
    // Releases a pause() or resume() still waiting, as both give up once the loop is marked as
    // ended.
    _running = false;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Scheduler thread is shutting down...";
}
