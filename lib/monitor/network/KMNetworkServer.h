#ifndef KMNETWORKSERVER_H
#define KMNETWORKSERVER_H

#include "TransportAcceptHandler.h"
#include "TransportErrorHandler.h"
#include "TransportMessageHandler.h"

#include <QtCore/QHash>
#include <QtCore/QUuid>

#include <memory>
#include <vector>

class TransportListener;
class UnixTransport;

/// The event daemon's socket server: one transport, a listener per transport
/// URI, and each message routed to the handler registered for the listener
/// that accepted its connection.
class KMNetworkServer
{
public:
    /// Routes each message by the accepting listener's id; unknown ids are dropped.
    class MessageHandler : public TransportMessageHandler
    {
    public:
        void messageReceived(CommMessage message, ConnectionContext* context) override;
        void messageSendSuccess(CommMessage, ConnectionContext*) override {}
        void messageSendFailed(CommMessage, ConnectionContext*) override {}
        void setHandler(const QUuid& listenerId, TransportMessageHandler* handler);

    private:
        QHash<QUuid, TransportMessageHandler*> _handlers;
    };

    /// Logs connection errors and closes on the monitor's log.
    class ErrorHandler : public TransportErrorHandler
    {
    public:
        void connectionError(const KException& error, ConnectionContext* context) override;
        void connectionClosed(const KException& error, ConnectionContext* context) override;
    };

    /// Logs each new connection and takes it.
    class AcceptHandler : public TransportAcceptHandler
    {
    public:
        bool acceptConnection(ConnectionContext* context) override;
    };

    KMNetworkServer();
    ~KMNetworkServer();

    /// "tcp://<ipv4>:<port>" gives a TCP listener; "unix://<path>" and a plain
    /// path give a Unix-domain listener on that file. Call before startup().
    TransportListener* addListener(const QString& uri, TransportMessageHandler* handler);
    /// Runs the transport's loop in the calling thread until shutdown().
    void startup();
    /// Asks the loop to stop; any thread, returns at once.
    void shutdown();
    /// Queues the 5-byte answer "reply" on the connection (poll thread only).
    void replyToMessage(ConnectionContext* context);

    UnixTransport* transport() const { return _transport.get(); }

private:
    KMNetworkServer(const KMNetworkServer&) = delete;
    KMNetworkServer& operator=(const KMNetworkServer&) = delete;

    // Declared so that they go in reverse: listeners, then the transport that
    // calls the handlers, then the handlers.
    MessageHandler _messageHandler;
    ErrorHandler _errorHandler;
    std::vector<std::unique_ptr<AcceptHandler>> _acceptHandlers;
    std::unique_ptr<UnixTransport> _transport;
    std::vector<std::unique_ptr<TransportListener>> _listeners;
};

#endif // KMNETWORKSERVER_H
