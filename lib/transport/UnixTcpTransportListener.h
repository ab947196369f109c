#ifndef UNIXTCPTRANSPORTLISTENER_H
#define UNIXTCPTRANSPORTLISTENER_H

#include "TransportListener.h"

#include <QtNetwork/QHostAddress>


/// Accepts connections on one TCP port of an IPv4 address for a transport;
/// otherwise like the Unix-domain listener. Port 0 binds a port of the
/// system's choosing, readable through port() once listening.
class UnixTcpTransportListener : public TransportListener
{
public:
    static const int ListenBacklog = 200;

    UnixTcpTransportListener(TransportAcceptHandler* acceptHandler, Transport* transport, unsigned short port,
                             const QHostAddress& hostAddress);
    ~UnixTcpTransportListener() override;

    /// The listening port (the bound one once listening).
    quint16 port() const { return _listenPort; }
    const QHostAddress& hostAddress() const { return _hostAddress; }
    /// Bound and closed again (never listened on, so the port is free at once).
    QString bindProblem() override;

protected:
    void processIteration() override;
    void preProcess() override;
    void postProcess() override;
    void handleError(const KException& error) override;

private:
    /// A socket bound at the address and port, or -1 with `problem` saying why not.
    int bindSocket(QString& problem) const;

    std::atomic<quint16> _listenPort;
    QHostAddress _hostAddress;
    int _socketFd;
};

#endif // UNIXTCPTRANSPORTLISTENER_H
