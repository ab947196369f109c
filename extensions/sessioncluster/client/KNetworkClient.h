#ifndef KNETWORKCLIENT_H
#define KNETWORKCLIENT_H

#include "KDaemonPeer.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QString>

class QTcpSocket;

/// The blocking stream client of the session module: connects with plain
/// POSIX sockets (TCP to an IPv4 address, or a Unix socket), then hands the
/// descriptor to a Qt socket whose blocking waits bound every read and write
/// without an event loop. Every failure throws KException.
class KNetworkClient
{
public:
    /// Every wait for reading or writing: 60 s.
    static constexpr int DEFAULT_WAIT_MS = 60000;

    KNetworkClient();
    ~KNetworkClient();
    KNetworkClient(const KNetworkClient&) = delete;
    KNetworkClient& operator=(const KNetworkClient&) = delete;

    /// TCP to a dotted-decimal IPv4 address (no name lookup); port in host order.
    void connect(const char* ip, quint16 port);
    /// A Unix stream socket at a path (at most 107 bytes).
    void connect(const char* path);
    bool connected() const;
    /// The socket's error text (the last failure's, until the next connect).
    QString errorString() const;
    /// Closes the connection (waiting up to 1 s) and leaves a fresh socket.
    void disconnect();

    /// A Unix peer that left the session daemon's set since the connect (the
    /// declaration changed) gets nothing more: the client disconnects and
    /// the send throws, as with no daemon there.
    void sendBuffer(const void* buffer, quint64 size);
    /// Reads exactly `size` bytes, joining partial arrivals.
    void receiveBuffer(void* buffer, quint64 size);

    /// The limit of each wait (tests shorten it).
    void setWaitTimeout(int milliseconds) { _waitMs = milliseconds; }
    int waitTimeout() const { return _waitMs; }

    /// With one deadline per request (the module's client), the waits do not
    /// get the time-out each: the first wait after resetDeadline() starts a
    /// deadline of waitTimeout(), and every connect, read and write after it
    /// ends by that deadline, so that a daemon which accepts and never
    /// speaks costs a request the read time-out once, not once per attempt.
    void setDeadlinePerRequest(bool on) { _deadlinePerRequest = on; }
    /// Forgets the deadline: at request start, and whenever the daemon has answered.
    void resetDeadline() { _deadlineRunning = false; }
    /// Whether the request's deadline has started and run out.
    bool deadlineExpired() const;
    /// What is left of the running deadline in ms; -1 when none runs.
    qint64 deadlineRemaining() const;

private:
    void adopt(int descriptor);
    void renewSocket();
    /// Disconnects and throws `prefix` + the socket's error text.
    [[noreturn]] void failAndDisconnect(const char* prefix);
    /// The limit of the next wait in ms (-1: none), starting the deadline
    /// when one is kept per request and none runs.
    int nextWaitMs();

    QTcpSocket* _socket;
    KDaemonPeer::Connection _peer;
    int _waitMs = DEFAULT_WAIT_MS;
    bool _deadlinePerRequest = false;
    bool _deadlineRunning = false;
    QDeadlineTimer _deadline;
};

#endif // KNETWORKCLIENT_H
