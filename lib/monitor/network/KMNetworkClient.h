#ifndef KMNETWORKCLIENT_H
#define KMNETWORKCLIENT_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

class NetworkClient;

/// What producers of monitor events hold to reach the event daemon: one framed
/// message per send over a Unix-domain socket or TCP, chosen from the events
/// transport parameter. Connects lazily and reconnects after a failed write.
class KMNetworkClient
{
public:
    /// "tcp://<ipv4>:<port>" gives a TCP client, "unix://<path>" a client of
    /// that socket file; anything else is a socket path.
    explicit KMNetworkClient(const QString& clientParameter);
    ~KMNetworkClient();

    void startup();
    /// Closes the connection; the next send reconnects.
    void shutdown();
    /// Returns once the whole frame is written. Throws KException "Failed to
    /// Send Message" when four attempts or a reconnect fail; the message is lost.
    void send(QByteArray message);
    /// Waits for one framed reply and discards it; no reconnect. Throws
    /// KException when none arrives within the receive time-out.
    void receive();
    /// How long receive waits for the daemon (1 s by default).
    void setReceiveTimeout(int ms);

private:
    KMNetworkClient(const KMNetworkClient&) = delete;
    KMNetworkClient& operator=(const KMNetworkClient&) = delete;

    NetworkClient* _networkClient;
};

#endif // KMNETWORKCLIENT_H
