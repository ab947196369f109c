#ifndef KNAMEDPIPECLIENT_H
#define KNAMEDPIPECLIENT_H

#include "KNamedPipe.h"

/// The connecting end of a channel. The socket path comes from the channel
/// name (see `KNamedPipe::socketPath`); the socket is opened by `connect`,
/// once per object. Destroying the client closes its socket.
class KNamedPipeClient : public KNamedPipe
{
public:
    KNamedPipeClient(const char* channelName, QByteArray dir = QByteArray());
    ~KNamedPipeClient() override;

    /// Returns -1 when closed; otherwise shuts the socket down, closes it and
    /// returns the result of the close.
    virtual int disconnect();
    /// Connects within `timeoutSec` seconds. A path that does not fit a socket
    /// address (terminator included) fails with ENAMETOOLONG; every failure
    /// leaves the client closed.
    virtual bool connect(qint64 timeoutSec);
    virtual bool isConnected() const;
};

#endif // KNAMEDPIPECLIENT_H
