#ifndef NCAIPCSERVER_H
#define NCAIPCSERVER_H

#include "KDebug.h"
#include "NCADaemonStatus.h"

#include <QtCore/QByteArray>

class KJSONRoot;
class KNamedPipe;
class NCAIpcServerThread;

/// A daemon's end of its channel to the node agent. `startServer` runs one
/// thread that listens on the channel's socket, serves several connections
/// side by side but one request at a time, answers the status command (type
/// 0) with `getDaemonStatus` and hands every other request to
/// `doHandleCommand`. Both run on that thread.
class NCAIpcServer
{
public:
    /// The waits of the serving sequence. The defaults are the protocol's;
    /// tests shorten them.
    struct Timings
    {
        int acceptWaitMs = 1000;
        int headerWaitSec = 1;
        /// Empty header waits in a row after which an idle connection closes
        /// (on the next one).
        int idleWaits = 60;
        int bodyTimeoutSec = 30;
    };

    explicit NCAIpcServer(KDebug::StreamId log);
    /// Stops the thread and waits for it. A subclass calls `stopServer` in its
    /// own destructor, so the thread never calls into a half-destroyed endpoint.
    virtual ~NCAIpcServer();

    virtual NCADaemonStatus getDaemonStatus() = 0;
    /// Answers (or not) a request whose "type" is not 0; may read further
    /// members and writes its own reply on the connection. A KException closes
    /// the connection. The base answers nothing.
    virtual bool doHandleCommand(KNamedPipe& connection, const KJSONRoot& request);

    /// Starts the server thread on the channel; once per endpoint. Throws when
    /// the thread cannot be created.
    void startServer(const QByteArray& channelName);
    /// Asks the thread to stop and returns at once.
    void signalStop();
    /// Stops the thread and waits for it; the socket file goes with it.
    void stopServer();
    /// True while the thread has its listening socket.
    bool isListening() const;

    /// Before `startServer`.
    void setTimings(const Timings& timings) { _timings = timings; }
    const Timings& timings() const { return _timings; }
    KDebug::StreamId logStream() const { return _log; }

private:
    NCAIpcServer(const NCAIpcServer&) = delete;
    NCAIpcServer& operator=(const NCAIpcServer&) = delete;

    KDebug::StreamId _log;
    Timings _timings;
    NCAIpcServerThread* _thread;
};

#endif // NCAIPCSERVER_H
