#ifndef UNIXTCPNETWORKCLIENT_H
#define UNIXTCPNETWORKCLIENT_H

#include "AbstractUnixNetworkClient.h"

#include <QtNetwork/QHostAddress>

/// A client of a daemon's TCP socket; the host is a numeric IPv4 address.
class UnixTcpNetworkClient : public AbstractUnixNetworkClient
{
public:
    UnixTcpNetworkClient(const char* host, quint16 port);
    ~UnixTcpNetworkClient() override;

    /// Throws KConnectionException when the socket cannot be made, or the
    /// connection fails or does not complete within the time-out.
    void connect() override;

    const QHostAddress& getHost() const { return _host; }
    quint16 getPort() const { return _port; }

private:
    QHostAddress _host;
    quint16 _port;
};

#endif // UNIXTCPNETWORKCLIENT_H
