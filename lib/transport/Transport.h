#ifndef TRANSPORT_H
#define TRANSPORT_H

#include "KMutex.h"
#include "NetworkClient.h"

#include <QtCore/QVector>

class ConnectionContext;
class DefaultTransportErrorHandler;
class TransportErrorHandler;
class TransportListener;
class TransportMessageHandler;

/// The server end of the socket transport: keeps the message and error
/// handlers and the listeners that feed it connections. Neither handlers nor
/// listeners are owned.
class Transport
{
public:
    /// Loads the transport's message catalogue; installs the default error handler.
    Transport();
    virtual ~Transport();

    virtual void setMessageHandler(TransportMessageHandler* handler);
    virtual void setErrorHandler(TransportErrorHandler* handler);
    /// Called before exec(), which starts the listener's thread.
    virtual void addListener(TransportListener* listener);
    virtual void removeListener(TransportListener* listener);
    /// Takes ownership of the context; any thread.
    virtual void addConnectionContext(ConnectionContext* context) = 0;
    /// The connection closes on the next pass of the loop; any thread.
    virtual void removeConnectionContext(ConnectionContext* context) = 0;
    /// Queues the message on the connection and starts writing it.
    virtual void postMessage(CommMessage message, ConnectionContext* context) = 0;
    /// Starts the listener threads.
    virtual void exec();
    /// Stops and joins the listeners.
    virtual void shutdown();

    /// Stops every listener, then joins each; the first failure ends it.
    void stopAllListeners();

    /// Every transport's error handler until its owner sets another; never freed.
    static DefaultTransportErrorHandler* const internalErrorHandler;

protected:
    TransportMessageHandler* _messageHandler;
    TransportErrorHandler* _errorHandler;
    QVector<TransportListener*> _listeners;
    KMutex _listenersMutex;

private:
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
};

#endif // TRANSPORT_H
