#ifndef ABSTRACTUNIXNETWORKCLIENT_H
#define ABSTRACTUNIXNETWORKCLIENT_H

#include "NetworkClient.h"
#include "TransportMessages.h"

struct iovec;

/// A client over one stream socket (Unix-domain or TCP): frames written with
/// one gathered call, read with scattered calls. Sockets carry send and
/// receive time-outs, so a stalled peer cannot block the caller for long.
class AbstractUnixNetworkClient : public NetworkClient, public TransportMessages
{
public:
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
    /// How long a read may wait for the peer (IoTimeoutMs by default), for
    /// peers that answer only after work of their own; applies from now on.
    void setReceiveTimeoutMs(int ms);
    qint32 getMaxMessageSize() const { return _maxMessageSize; }
    bool isConnected() const { return _fd != -1; }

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

    /// Before each frame goes out (a connected client only): a subclass
    /// that may no longer send over _fd disconnects and throws
    /// KWriteException here.
    virtual void beforeSend() {}

    int _fd;

private:
    void sendMultipleBuffers(iovec* buffers, quint32 count);
    void receiveMultipleBuffers(iovec* buffers, quint32 count);
    void closeSocket();

    qint32 _maxMessageSize;
    int _receiveTimeoutMs;
};

#endif // ABSTRACTUNIXNETWORKCLIENT_H
