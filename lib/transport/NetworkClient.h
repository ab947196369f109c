#ifndef NETWORKCLIENT_H
#define NETWORKCLIENT_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVector>

class ConnectionContext;

/// One message of the socket transport: the body of a frame.
typedef QByteArray CommMessage;

/// The system's text for the current errno, read at the moment of the call.
QString kSafeNetworkErrorStr();

/// The client end of a socket connection to a daemon. A message travels as one
/// frame: a 4-byte big-endian length and the body.
class NetworkClient
{
public:
    struct NetworkClientBuffer
    {
        void* data;
        qint32 length;
    };

    NetworkClient() : _ctx(nullptr) {}
    virtual void sendMessage(CommMessage message) = 0;
    /// Writes the buffers completely, without a frame.
    virtual void sendMultipleBuffers(const QVector<NetworkClientBuffer>& buffers) = 0;
    virtual CommMessage receiveMessage() = 0;
    /// Fills the buffers completely, without a frame.
    virtual void receiveMultipleBuffers(QVector<NetworkClientBuffer>& buffers) = 0;
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    /// The server side's connection; none for a client.
    virtual ConnectionContext* connectionContext() { return _ctx; }
    virtual ~NetworkClient() = default;

protected:
    ConnectionContext* _ctx;

private:
    NetworkClient(const NetworkClient&) = delete;
    NetworkClient& operator=(const NetworkClient&) = delete;
};

#endif // NETWORKCLIENT_H
