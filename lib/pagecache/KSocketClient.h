#ifndef KSOCKETCLIENT_H
#define KSOCKETCLIENT_H

#include "KDebug.h"
#include "KSocketBase.h"

/// A KSocketBase that connects to "unix://<path>" or "tcp://<host>:<port>".
/// A connect gives up after timeoutMs(); the descriptor is left non-blocking,
/// every send waits for writability with its own deadline.
class KSocketClient : public KSocketBase
{
public:
    KSocketClient();
    ~KSocketClient() override;

    /// Throws KException with the transport's texts when it cannot connect.
    void connect(const QString& connectionString, KDebug::StreamId log);
    /// Also throws when the peer is not a daemon of this node (`KDaemonPeer`,
    /// refusal logged on `log`): nothing is sent to it.
    void doConnectLocal(const QString& path, KDebug::StreamId log = KDebug::StreamId());
    void doConnectRemote(const QString& host, int port);

private:
    /// connect(2) within the deadline; false with errno set.
    bool connectWithin(const void* address, unsigned int length);

    QString m_path;
};

#endif // KSOCKETCLIENT_H
