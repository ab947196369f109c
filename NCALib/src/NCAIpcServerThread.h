#ifndef NCAIPCSERVERTHREAD_H
#define NCAIPCSERVERTHREAD_H

#include "KDebug.h"
#include "KThread.h"

#include <QtCore/QByteArray>

#include <atomic>

class KNamedPipeServer;
class NCAIpcServer;

/// The serving loop of one channel: waits for a connection, then reads its
/// requests one after the other until the peer goes, stays silent too long,
/// sends something broken, or the thread is asked to stop.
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
    /// Serves one connection until it is to be closed.
    void serve(KNamedPipeServer& connection);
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
