#ifndef TRANSPORTLISTENER_H
#define TRANSPORTLISTENER_H

#include "ConnectionContext.h"
#include "KStatefulIterativeThread.h"

#include <QtCore/QUuid>

#include <atomic>

class Transport;
class TransportAcceptHandler;

/// A thread that accepts connections for a transport. Each connection context
/// it makes carries the listener's id, by which messages are routed later.
/// The transport starts, stops and joins it.
class TransportListener : protected KStatefulIterativeThread
{
public:
    TransportListener(TransportAcceptHandler* acceptHandler, Transport* transport);
    /// Removes itself from its transport; the thread must have ended.
    ~TransportListener() override;

    /// Asks the thread to end and wakes it out of its wait for a connection.
    /// The wake-up is the listener's own: it needs neither the socket's file
    /// nor its address, so a listener whose socket file was removed stops too.
    virtual void stop();
    /// Binds the listener's socket as its thread would and lets it go again:
    /// why the thread could not serve it, empty when it could. A daemon asks
    /// before its start comes through, so that it never runs without a socket
    /// any client can reach.
    virtual QString bindProblem() { return QString(); }

    const QUuid& id() const { return _uuid; }

    using KStatefulIterativeThread::join;
    using KStatefulIterativeThread::start;
    using KStatefulIterativeThread::state;

protected:
    /// Pause when the process is out of descriptors, in seconds.
    static const unsigned int ExhaustedPauseSeconds = 2;

    /// Waits for the next connection: its descriptor, or -1 when stopping
    /// (stop() wakes the wait), when the call was interrupted or descriptors
    /// ran out (after a pause). Throws message 224 on any other failure.
    int acceptNext(int socketFd);
    /// Makes the accepted descriptor non-blocking and offers the connection to
    /// the accept handler; a taken one goes to the transport. False: refused,
    /// the descriptor is closed. Throws messages 219/221 (descriptor closed).
    bool handOver(int fd, ConnectionContext::ConnectionType type);
    /// At a stop, before the socket closes: hands over every connection still
    /// waiting in the backlog. Such a peer's connect() has succeeded and what
    /// it wrote counts as sent, so the transport still reads it.
    void handOverBacklog(int socketFd, ConnectionContext::ConnectionType type);

    /// Set by stop() before it wakes the thread.
    std::atomic<bool> _stopping;
    /// Readable once stop() ran; -1 when it could not be made (the wait then
    /// looks at _stopping twice a second).
    int _wakeFd;
    TransportAcceptHandler* _acceptHandler;
    Transport* _transport;
    QUuid _uuid;
};

#endif // TRANSPORTLISTENER_H
