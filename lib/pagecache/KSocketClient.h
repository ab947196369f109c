#ifndef KSOCKETCLIENT_H
#define KSOCKETCLIENT_H

#include "KDaemonPeer.h"
#include "KDebug.h"
#include "KSocketBase.h"

/// A KSocketBase that connects to "unix://<path>" or "tcp://<host>:<port>".
/// A connect gives up after timeoutMs(); the descriptor is left non-blocking,
/// every send waits for writability with its own deadline.
/// `daemon` is the program that serves its Unix socket.
class KSocketClient : public KSocketBase
{
public:
    explicit KSocketClient(KDaemonPeer::Program daemon);
    ~KSocketClient() override;

    /// Throws KException with the transport's texts when it cannot connect.
    void connect(const QString& connectionString, KDebug::StreamId log);
    /// Also throws when the peer is not that daemon of this node (`KDaemonPeer`,
    /// refusal logged on `log`): nothing is sent to it.
    void doConnectLocal(const QString& path, KDebug::StreamId log = KDebug::StreamId());
    void doConnectRemote(const QString& host, int port);

protected:
    /// A Unix peer that left the daemon's set since the connect (the
    /// declaration changed) gets nothing more: the socket is closed and the
    /// write throws, as with no daemon there.
    void beforeSend() override;

private:
    /// connect(2) within the deadline; false with errno set.
    bool connectWithin(const void* address, unsigned int length);

    QString m_path;
    KDaemonPeer::Program m_daemon;
    KDaemonPeer::Connection m_peer;
};

#endif // KSOCKETCLIENT_H
