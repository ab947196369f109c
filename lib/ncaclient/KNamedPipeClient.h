#ifndef KNAMEDPIPECLIENT_H
#define KNAMEDPIPECLIENT_H

#include "KNamedPipe.h"

#include "KDaemonPeer.h"
#include "KDebug.h"

/// The connecting end of a channel. The socket path comes from the channel
/// name (see `KNamedPipe::socketPath`); the socket is opened by `connect`,
/// once per object. Destroying the client closes its socket. Only the daemon
/// of this node that serves the channel ("nca_<program>": that daemon's
/// program) is taken as the peer (`KDaemonPeer`); refusals go to `log`.
class KNamedPipeClient : public KNamedPipe
{
public:
    KNamedPipeClient(const char* channelName, QByteArray dir = QByteArray(),
                     KDebug::StreamId log = KDebug::StreamId());
    ~KNamedPipeClient() override;

    /// Returns -1 when closed; otherwise shuts the socket down, closes it and
    /// returns the result of the close.
    virtual int disconnect();
    /// Connects within `timeoutSec` seconds. A path that does not fit a socket
    /// address (terminator included) fails with ENAMETOOLONG; every failure
    /// leaves the client closed. A peer that is not a daemon of this node
    /// fails it with EPERM, before anything is sent.
    virtual bool connect(qint64 timeoutSec);
    virtual bool isConnected() const;
    /// A peer that left the daemon's set since the connect (the declaration
    /// changed) gets nothing more: the client disconnects and the write fails
    /// with EPERM, as with no daemon there; a later connect checks afresh.
    /// A peer that has closed its end (an ended daemon) fails it with EPIPE,
    /// by the send itself or, once the declaration changed, in place of the
    /// refusal: nothing is logged of a process that answers no more.
    bool write(const void* data, quint64 size, quint64& written, qint64 timeout) override;

    /// Connects to the channel and closes again at once, sending nothing:
    /// the stop of this process's own listener there ends its wait so. No
    /// peer is asked for and nothing is logged: nothing is said to whoever
    /// answers, and the listener's own user may have left the daemon's set
    /// since it started. False when nothing answered.
    static bool knock(const char* channelName, QByteArray dir = QByteArray());

private:
    /// Opens the socket and connects it within `timeoutSec` seconds, without
    /// the peer check; `flags` receives the caller's file status flags.
    /// Every failure leaves the client closed.
    bool reach(qint64 timeoutSec, int& flags);
    /// Back to the caller's flags, once the peer is known to be a daemon.
    bool accepted(int fd, int flags);

    KDebug::StreamId _log;
    KDaemonPeer::Program _daemon;
    KDaemonPeer::Connection _peer;
};

#endif // KNAMEDPIPECLIENT_H
