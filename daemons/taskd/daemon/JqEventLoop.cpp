#include "JqEventLoop.h"

#include "JqConfig.h"
#include "JqDb.h"
#include "JqLog.h"
#include "JqScheduler.h"
#include "JqSocketServer.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <QtCore/QSet>

#include <csignal>
#include <deque>
#include <mutex>
#include <pthread.h>

int _debug_level = 0;

namespace
{
event_base* g_base = nullptr;
pthread_t g_loopThread;
bool g_loopThreadKnown = false;

event* ev_idle_timer = nullptr;
timeval g_idlePeriod = {0, 50000};
bool g_inIdleMode = false;
event* ev_scheduler_timer = nullptr;
event* ev_queues_update_timer = nullptr;
event* ev_status_timer = nullptr;
timeval g_statusPeriod = {0, 0};
event* ev_wake = nullptr;
event* ev_signals = nullptr;
std::function<void()> g_onSignal;

/// 1 = no client socket activity since the last idle tick.
int jq_idle = 1;

// Work handed to the loop thread by other threads.
std::mutex g_tasksMutex;
std::deque<std::function<void()>> g_tasks;

struct OneShot {
    event* ev = nullptr;
    timeval limit = {0, 0};
    void (*callback)(void*) = nullptr;
    void* arg = nullptr;
};

JqConfig* config()
{
    return JqConfig::instance();
}

bool databaseUsable()
{
    return JqDb::init(config());
}

void runQueuedTasks()
{
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(g_tasksMutex);
            if (g_tasks.empty())
                return;
            task = std::move(g_tasks.front());
            g_tasks.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            KLOG(JQ, KDebug::KERROR) << "Task handed to the event loop failed:" << e.what();
        }
    }
}

void jq_wake(evutil_socket_t, short, void*)
{
    runQueuedTasks();
}

void jq_signals(evutil_socket_t, short, void*)
{
    if (g_onSignal)
        g_onSignal();
}

void jq_event_log(int severity, const char* text)
{
    switch (severity) {
    case EVENT_LOG_WARN:
        KLOG(JQ, KDebug::KNOTICE) << "libevent [warn]:" << text;
        break;
    case EVENT_LOG_ERR:
        KLOG(JQ, KDebug::KWARNING) << "libevent [err]:" << text;
        break;
    case EVENT_LOG_MSG:
        if (_debug_level > 3)
            KLOG(JQ, KDebug::KDBG2) << "libevent [msg]:" << text;
        break;
    default:
        if (_debug_level > 4)
            KLOG(JQ, KDebug::KDBG3) << "libevent [dbg]:" << text;
        break;
    }
}

void jq_idle_timer(evutil_socket_t, short what, void*)
{
    // The registration is persistent: it re-arms itself with its period.
    if (what & EV_TIMEOUT) {
        if (jq_idle == 1) {
            try {
                JqScheduler::startNextJob();
            } catch (const std::exception& e) {
                KLOG(JQ, KDebug::KERROR) << "Scheduling pass failed:" << e.what();
            }
        }
        jq_idle = 1;
    }
}

void jq_scheduler_timer(evutil_socket_t, short what, void*)
{
    long wait = config()->getNumValue("idle_timeout");
    if (databaseUsable() && (what & EV_TIMEOUT)) {
        try {
            wait = JqScheduler::runScheduledJobs();
        } catch (const std::exception& e) {
            KLOG(JQ, KDebug::KERROR) << "Releasing scheduled jobs failed:" << e.what();
        }
    }
    timeval limit = {wait > 0 ? wait : 0, 0};
    event_add(ev_scheduler_timer, &limit);
}

void jq_queues_update_timer(evutil_socket_t, short what, void*)
{
    if (!(what & EV_TIMEOUT))
        return;
    // A queue created, resumed or changed elsewhere is served at once.
    if (JqScheduler::refreshQueues() && g_inIdleMode) {
        JqScheduler::_idle = false;
        jqIdle(false, 0);
    }
}

void jq_status_timer(evutil_socket_t, short what, void*)
{
    KLOG(JQ, KDebug::KDBG3) << "jq_status_timer: performing status check";
    if (!(what & EV_TIMEOUT))
        return;
    const timeval period = {config()->getNumValue("status_check_interval"), 0};
    JqScheduler::checkClusterStatus();
    event_add(ev_status_timer, &period);
}

void jq_timeout(evutil_socket_t, short, void* arg)
{
    auto* record = static_cast<OneShot*>(arg);
    if (!databaseUsable()) {
        // The callback may carry a job's result (a deferred completion):
        // dropping it would leave the job running until a restart runs it
        // again, so it waits for the database instead.
        if (record->limit.tv_sec < 1)
            record->limit.tv_sec = 1;
        event_add(record->ev, &record->limit);
        return;
    }
    record->callback(record->arg);
    event_free(record->ev);
    delete record;
}

void addOneShot(OneShot* record)
{
    record->ev = event_new(g_base, -1, 0, jq_timeout, record);
    event_add(record->ev, &record->limit);
}

void setupStatusCheck()
{
    if (config()->dbType().toLower() == QLatin1String("sqlite")) {
        KLOG(JQ, KDebug::KDBG3) << "Status check is disabled";
        return;
    }
    const int interval = config()->getNumValue("status_check_interval");
    const int recovery = config()->getNumValue("jobs_recovery_timeout");
    if (interval <= 0) {
        KLOG(JQ, KDebug::KDBG3) << "Status check is disabled";
        return;
    }
    if (interval >= recovery) {
        KLOG(JQ, KDebug::KWARNING) << "The value set for 'jobs_recovery_timeout' directive should be higher than the "
                                      "value set for the 'status_check_interval' directive";
        KLOG(JQ, KDebug::KDBG3) << "Status check is disabled";
        return;
    }
    KLOG(JQ, KDebug::KDBG3) << "Status check will be done every" << interval << "seconds";
    g_statusPeriod = {interval, 0};
    ev_status_timer = event_new(g_base, -1, 0, jq_status_timer, nullptr);
    const timeval now = {0, 0};
    event_add(ev_status_timer, &now);
}
} // namespace

bool jqOnLoopThread()
{
    return g_loopThreadKnown && pthread_equal(pthread_self(), g_loopThread);
}

void jqRunOnLoopThread(std::function<void()> task)
{
    if (g_base && jqOnLoopThread()) {
        task();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_tasksMutex);
        g_tasks.push_back(std::move(task));
    }
    // Safe from any thread: the base was made with pthread locking.
    if (g_base && ev_wake)
        event_active(ev_wake, EV_READ, 0);
}

event_base* jqEventBase()
{
    return g_base;
}

void jqMarkTraffic()
{
    jq_idle = 0;
}

bool jqInIdleMode()
{
    return g_inIdleMode;
}

void jqWatchSignals(int fd, std::function<void()> onSignal)
{
    g_onSignal = std::move(onSignal);
    if (fd < 0)
        return;
    jqRunOnLoopThread([fd] {
        if (!ev_signals) {
            ev_signals = event_new(g_base, fd, EV_READ | EV_PERSIST, jq_signals, nullptr);
            event_add(ev_signals, nullptr);
        }
    });
}

void jqEventInit(JqConfig* config)
{
    g_loopThread = pthread_self();
    g_loopThreadKnown = true;
    signal(SIGPIPE, SIG_IGN);
    jqReloadConfigEx(config, 1);
}

int jqEventLoop()
{
    g_loopThread = pthread_self();
    g_loopThreadKnown = true;
    // Other threads wake the loop through the base: it needs its locks.
    evthread_use_pthreads();
    event_set_log_callback(jq_event_log);
    // The tick is a fraction of a millisecond (job_restart_timeout, in µs):
    // on the base's default coarse clock it came every 4 ms, the clock's
    // step, and a round's free slots waited that long for the next pass. A
    // daemon that runs no jobs never makes a pass, whatever its tick: it
    // keeps the coarse clock, which wakes it less often while it is active.
    event_base* precise = nullptr;
    event_config* settings = config()->getBoolValue("execute_jobs") ? event_config_new() : nullptr;
    if (settings) {
        event_config_set_flag(settings, EVENT_BASE_FLAG_PRECISE_TIMER);
        precise = event_base_new_with_config(settings);
        event_config_free(settings);
    }
    g_base = precise ? precise : event_base_new();
    KLOG(JQ, KDebug::KDBG3) << "libevent" << event_get_version() << event_base_get_method(g_base);

    ev_wake = event_new(g_base, -1, EV_PERSIST, jq_wake, nullptr);
    event_add(ev_wake, nullptr);

    jqSocketStartAccepting();

    jq_idle = 1;
    g_idlePeriod = jqIdleTimeout();
    ev_idle_timer = event_new(g_base, -1, EV_PERSIST, jq_idle_timer, event_self_cbarg());
    event_add(ev_idle_timer, &g_idlePeriod);

    const timeval queuesPeriod = {config()->getNumValue("queues_update_frequency"), 0};
    ev_queues_update_timer = event_new(g_base, -1, EV_PERSIST, jq_queues_update_timer, nullptr);
    event_add(ev_queues_update_timer, &queuesPeriod);

    long delay = config()->getNumValue("idle_timeout");
    try {
        delay = JqScheduler::runScheduledJobs();
    } catch (const std::exception& e) {
        KLOG(JQ, KDebug::KERROR) << "Releasing scheduled jobs failed:" << e.what();
    }
    KLOG(JQ, KDebug::KDBG3) << "Delay scheduler for" << qint64(delay) << "seconds";
    ev_scheduler_timer = event_new(g_base, -1, 0, jq_scheduler_timer, nullptr);
    const timeval schedulerLimit = {delay > 0 ? delay : 0, 0};
    event_add(ev_scheduler_timer, &schedulerLimit);

    // The jobs that waited for the daemon start now, not at the first tick
    // after a round found nothing and sent the daemon idle.
    try {
        JqScheduler::startNextJob();
    } catch (const std::exception& e) {
        KLOG(JQ, KDebug::KERROR) << "Scheduling pass failed:" << e.what();
    }

    setupStatusCheck();

    // What other threads (or start-up) handed over before the base existed.
    runQueuedTasks();
    event_base_dispatch(g_base);

    jqSocketClose();
    return 0;
}

void jqEventShutdown()
{
    jqSocketClose();
}

int jqTimeout(int seconds, void (*callback)(void*), void* arg)
{
    auto* record = new OneShot;
    record->limit = {seconds, 0};
    record->callback = callback;
    record->arg = arg;
    if (g_base && jqOnLoopThread()) {
        record->ev = event_new(g_base, -1, 0, jq_timeout, record);
        return event_add(record->ev, &record->limit);
    }
    jqRunOnLoopThread([record] { addOneShot(record); });
    return 0;
}

void jqReschedule()
{
    if (!g_base || !jqOnLoopThread()) {
        jqRunOnLoopThread(jqReschedule);
        return;
    }
    event_del(ev_scheduler_timer);
    const timeval soon = {0, 1};
    event_add(ev_scheduler_timer, &soon);
}

int jqIdle(bool enter, unsigned long limit)
{
    if (!g_base || !jqOnLoopThread()) {
        jqRunOnLoopThread([enter, limit] { jqIdle(enter, limit); });
        return 0;
    }
    event_del(ev_idle_timer);
    if (enter) {
        if (!config()->dbType().contains(QLatin1String("sqlite"), Qt::CaseInsensitive))
            JqDb::close();
        const unsigned long idleTimeout = static_cast<unsigned long>(config()->getNumValue("idle_timeout"));
        const unsigned long seconds = (limit != 0 && limit <= idleTimeout) ? limit : idleTimeout;
        g_idlePeriod = {static_cast<time_t>(seconds), 0};
        g_inIdleMode = true;
        KLOG(JQ, KDebug::KDBG3) << "Go into idle mode for" << quint64(seconds) << "seconds";
    } else {
        databaseUsable();
        g_idlePeriod = jqIdleTimeout();
        g_inIdleMode = false;
        KLOG(JQ, KDebug::KDBG3) << "Return from idle mode";
    }
    return event_add(ev_idle_timer, &g_idlePeriod);
}

void wakeUp()
{
    // The flags and the loop are the loop thread's: callers elsewhere (the
    // execution thread) hand the wake-up over.
    if (!g_base || !jqOnLoopThread()) {
        jqRunOnLoopThread(wakeUp);
        return;
    }
    if (databaseUsable() && JqScheduler::_idle && !JqScheduler::_suspended) {
        JqScheduler::_idle = false;
        jqIdle(false, 0);
    }
}
