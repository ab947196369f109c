#ifndef NCAIPCSERVERTHREAD_H
#define NCAIPCSERVERTHREAD_H

#include "KDebug.h"
#include "KThread.h"

#include <QtCore/QByteArray>

#include <atomic>

class KNamedPipeServer;
class NCAIpcServer;

/// The serving loop of one channel: accepts connections and reads the
/// requests of each one after the other until its peer goes, stays silent
/// too long, sends something broken, or the thread is asked to stop. Several
/// connections are served side by side (the node agent keeps its own open for
/// good, and another client must still get an answer), but their requests are
/// handled one at a time on this thread, so handlers never run concurrently.
class NCAIpcServerThread : public KThread
{
public:
    /// `endpoint` is not owned.
    NCAIpcServerThread(NCAIpcServer* endpoint, KDebug::StreamId log, const QByteArray& channelName);
    ~NCAIpcServerThread() override;

    void run() override;
    /// Sets the stop flag; logs only the first time.
    void signalStop();
    /// Signals and waits for the thread.
    void stop();
    bool isListening() const { return _listening.load(); }

private:
    /// Handles the next request waiting on the connection; false when the
    /// connection is to be closed. `lastCommandMs` is set after each request.
    bool serveOne(KNamedPipeServer& connection, qint64& lastCommandMs);
    void doHandleStatusCommand(KNamedPipeServer& connection);
    /// Waits for the stop flag for up to `ms`, in short steps.
    void pause(int ms);

    std::atomic<bool> _stop;
    std::atomic<bool> _listening;
    KDebug::StreamId _log;
    QByteArray _channelName;
    NCAIpcServer* _endpoint;
};

#endif // NCAIPCSERVERTHREAD_H
