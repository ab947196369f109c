#ifndef UNIXDOMAINNETWORKCLIENT_H
#define UNIXDOMAINNETWORKCLIENT_H

#include "AbstractUnixNetworkClient.h"

/// A client of a daemon's Unix-domain stream socket.
class UnixDomainNetworkClient : public AbstractUnixNetworkClient
{
public:
    explicit UnixDomainNetworkClient(const char* path);
    ~UnixDomainNetworkClient() override;

    /// Throws KConnectionException when the socket cannot be made, the path
    /// does not fit a socket address, the connection fails or times out, or
    /// the peer is not a daemon of this node (`KDaemonPeer`; nothing is sent).
    void connect() override;

    const QString& getPath() const { return _path; }

private:
    QString _path;
};

#endif // UNIXDOMAINNETWORKCLIENT_H
