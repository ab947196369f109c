#ifndef ABSTRACTUNIXNETWORKCLIENT_H
#define ABSTRACTUNIXNETWORKCLIENT_H

#include "NetworkClient.h"

struct iovec;

/// A client over one stream socket (Unix-domain or TCP): frames written with
/// one gathered call, read with scattered calls. Sockets carry send and
/// receive time-outs, so a stalled peer cannot block the caller for long.
class AbstractUnixNetworkClient : public NetworkClient
{
public:
    /// The transport's message ids (catalogue loaded by the first client).
    enum MessageId : quint32
    {
        KN_NO_ERROR = 1,
        KN_OK = 2,
        KN_FATAL = 200,
        KN_NP_WAIT_TIMEOUT = 201,
        KN_NP_CREATE = 202,
        KN_CONNECT_TIMEOUT = 203,
        KN_CONNECT_FAILED = 204,
        KN_DISCONNECT_FAILED = 205,
        KN_EMPTY_MESSAGE = 206,
        KN_READ_FAILED = 207,
        KN_WRITE_FAILED = 208,
        KN_UNSUPPORTED_CON_TYPE = 209,
        KN_INVALID_CTX = 210,
        KN_CONNECTION_CLOSED = 211,
        KN_UNSUPPORTED_SCHEME = 212,
        KN_TCP_CLOSE = 213,
        KN_UNIX_DOMAIN_CLOSE = 214,
        KN_TCP_LISTEN = 215,
        KN_UNIX_DOMAIN_LISTEN = 216,
        KN_TCP_CREATE = 217,
        KN_UNIX_DOMAIN_CREATE = 218,
        KN_FCNTL_FAILED = 219,
        KN_POLL_FAILED = 220,
        KN_SETSOCKOPT_FAILED = 221,
        KN_TCP_BIND_FAILED = 222,
        KN_UNIX_DOMAIN_BIND_FAILED = 223,
        KN_ACCEPT_FAILED = 224
    };

    /// The largest frame body accepted: the event daemon's default queue
    /// budget, since a larger report would be dropped there anyway.
    static const qint32 DefaultMaxMessageSize = 5 * 1048576;
    /// Connect, send and receive time-out, in milliseconds.
    static const int IoTimeoutMs = 1000;

    AbstractUnixNetworkClient();
    ~AbstractUnixNetworkClient() override;

    void sendMessage(CommMessage message) override;
    void sendMultipleBuffers(const QVector<NetworkClientBuffer>& buffers) override;
    /// Throws KReadException when the peer closes, the read times out, or the
    /// announced length is zero, negative or above the maximum.
    CommMessage receiveMessage() override;
    void receiveMultipleBuffers(QVector<NetworkClientBuffer>& buffers) override;
    void disconnect() override;

    void setMaxMessageSize(qint32 bytes) { _maxMessageSize = bytes; }
    qint32 getMaxMessageSize() const { return _maxMessageSize; }
    bool isConnected() const { return _fd != -1; }

    /// The catalogue format of a transport message id.
    static QString messageFormat(quint32 id);

protected:
    /// How a connect that was under way and ended with an error on the socket
    /// is reported: "Connection timeout: <error>" (Unix-domain sockets) or as
    /// a failed connection to the peer (TCP, like an immediate refusal).
    enum class PendingErrorReport
    {
        ConnectionTimeout,
        ConnectFailed
    };

    /// Connects the fresh socket in _fd to the address within IoTimeoutMs and
    /// leaves it blocking with its time-outs set. On a failure before the
    /// connection is under way the descriptor stays in _fd until disconnect.
    void connectWithTimeout(const void* address, unsigned int addressLength, const QString& peer,
                            PendingErrorReport pendingReport);

    int _fd;

private:
    void sendMultipleBuffers(iovec* buffers, quint32 count);
    void receiveMultipleBuffers(iovec* buffers, quint32 count);
    void closeSocket();

    qint32 _maxMessageSize;
};

#endif // ABSTRACTUNIXNETWORKCLIENT_H
