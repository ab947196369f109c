#ifndef UNIXDOMAINNETWORKCLIENT_H
#define UNIXDOMAINNETWORKCLIENT_H

#include "AbstractUnixNetworkClient.h"
#include "KDaemonPeer.h"

/// A client of a daemon's Unix-domain stream socket; `daemon` is the program
/// that serves it.
class UnixDomainNetworkClient : public AbstractUnixNetworkClient
{
public:
    UnixDomainNetworkClient(const char* path, KDaemonPeer::Program daemon);
    ~UnixDomainNetworkClient() override;

    /// Throws KConnectionException when the socket cannot be made, the path
    /// does not fit a socket address, the connection fails or times out, or
    /// the peer is not that daemon of this node (`KDaemonPeer`; nothing is
    /// sent).
    void connect() override;

    const QString& getPath() const { return _path; }

protected:
    /// A peer that left the daemon's set since the connect (the declaration
    /// changed) gets nothing more: the client disconnects and the send
    /// fails as with no daemon there; the next connect checks afresh.
    void beforeSend() override;

private:
    QString _path;
    KDaemonPeer::Program _daemon;
    KDaemonPeer::Connection _peer;
};

#endif // UNIXDOMAINNETWORKCLIENT_H
