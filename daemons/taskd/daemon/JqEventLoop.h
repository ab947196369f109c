#ifndef JQEVENTLOOP_H
#define JQEVENTLOOP_H

// The daemon's single event loop on the main thread: the client socket
// (JqSocketServer.h), the idle tick, the scheduler and queue timers, one-shot
// timers and idle mode. The event base is only ever touched on the loop
// thread: calls made on other threads are queued and the loop is woken.

#include <functional>

struct event_base;
class JqConfig;
class QDebug;

/// Ignores SIGPIPE and opens the client socket (first listener load); throws
/// KException on a bad binding or a socket failure.
void jqEventInit(JqConfig* config);
/// Builds the event base, registers the listener and the timers and runs
/// until no registration remains; returns 0.
int jqEventLoop();
/// Stops accepting, removes the Unix socket file, closes the listener.
void jqEventShutdown();
/// Runs `callback(arg)` once after `seconds` on the loop thread.
int jqTimeout(int seconds, void (*callback)(void*), void* arg);
/// The scheduler timer fires at the next pass of the loop.
void jqReschedule();
/// Enters (true) or leaves (false) idle mode; `limit` caps the idle period.
int jqIdle(bool enter, unsigned long limit);
/// Leaves idle mode when the daemon is idle, its queue is not suspended and
/// the job database can be used.
void wakeUp();

/// True on the thread that runs (or will run) the loop.
bool jqOnLoopThread();
/// Runs `task` on the loop thread: at once when called there and the loop
/// is built, otherwise queued; the loop is woken to run it.
void jqRunOnLoopThread(std::function<void()> task);
/// The loop's base; null before the loop is built. Loop thread only.
event_base* jqEventBase();
/// Called from every client socket callback: traffic postpones the next
/// scheduling pass by one tick.
void jqMarkTraffic();
/// The daemon is in idle mode (the idle tick runs with the long period).
bool jqInIdleMode();
/// Watches the daemon shell's signal descriptor from the loop, so signals
/// are acted on from the loop thread.
void jqWatchSignals(int fd, std::function<void()> onSignal);

/// Log verbosity copied at every configuration load, to skip building
/// debug lines.
extern int _debug_level;

#endif // JQEVENTLOOP_H
