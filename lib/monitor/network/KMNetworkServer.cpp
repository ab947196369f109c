/*
 * Accepts connections for the event daemon and passes their messages to the handlers given to
 * addListener. Each listener has an id; a message's context carries that id as its parent, and the
 * handler table turns it into the handler to call. The transport runs the loop and holds plain
 * pointers to objects this server owns. Listeners are added first, then startup blocks in the loop
 * until shutdown is called from elsewhere.
 */
#include "KMNetworkServer.h"

#include "ConnectionContext.h"
#include "KURI.h"
#include "MonitorLog.h"
#include "TransportListener.h"
#include "UnixDomainTransportListener.h"
#include "UnixTcpTransportListener.h"
#include "UnixTransport.h"

void KMNetworkServer::MessageHandler::messageReceived(CommMessage message, ConnectionContext* context)
{
    // The lookup gives null for an id that was never registered, hence the test before the call.
    TransportMessageHandler* handler = _handlers.value(context->parentId());
    if (handler)
        handler->messageReceived(message, context);
}

void KMNetworkServer::MessageHandler::setHandler(const QUuid& listenerId, TransportMessageHandler* handler)
{
    _handlers.insert(listenerId, handler);
}

void KMNetworkServer::ErrorHandler::connectionError(const KException& error, ConnectionContext*)
{
    KLOG(MON_LOG, KDebug::KERROR) << "NetworkServer got Connection Error [" << error.what() << "]";
}

void KMNetworkServer::ErrorHandler::connectionClosed(const KException&, ConnectionContext*)
{
    KLOG(MON_LOG, KDebug::KDBG1) << "NetworkServer Connection Closed";
}

bool KMNetworkServer::AcceptHandler::acceptConnection(ConnectionContext* context)
{
    KLOG(MON_LOG, KDebug::KDBG1) << "Got new connection from" << context->peer().toString();
    return true;
}

KMNetworkServer::KMNetworkServer() : _transport(new UnixTransport)
{
    // The transport gets addresses of members, so the server must stay alive and in place while
    // the loop runs.
    _transport->setMessageHandler(&_messageHandler);
    _transport->setErrorHandler(&_errorHandler);
}

// The loop has stopped and joined the listeners when startup() returned; each
// listener leaves the transport as it goes.
KMNetworkServer::~KMNetworkServer() = default;

TransportListener* KMNetworkServer::addListener(const QString& uri, TransportMessageHandler* handler)
{
    KURI parsed;
    const bool isUri = parsed.parse(uri, MON_LOG);
    // Held by pointer, so the handler's address stays valid for its listener when the vector
    // grows.
    _acceptHandlers.emplace_back(new AcceptHandler);
    AcceptHandler* accept = _acceptHandlers.back().get();
    std::unique_ptr<TransportListener> listener;
    if (isUri && parsed.getUriType() == KURI::kTcp) {
        listener.reset(new UnixTcpTransportListener(accept, _transport.get(), static_cast<quint16>(parsed.getPort()),
                                                    QHostAddress(parsed.getHost())));
    } else {
        KLOG(MON_LOG, KDebug::KDBG1) << "Adding listener" << uri;
        // A unix:// URI names its file by the path, as the client reads it.
        const QString path = isUri && parsed.getUriType() == KURI::kUnix ? parsed.getPath() : uri;
        listener.reset(new UnixDomainTransportListener(accept, _transport.get(), path));
    }
    // The handler is entered before the transport learns of the listener, so no message can arrive
    // without a handler to go to.
    _messageHandler.setHandler(listener->id(), handler);
    _transport->addListener(listener.get());
    _listeners.push_back(std::move(listener));
    return _listeners.back().get();
}

void KMNetworkServer::startup()
{
    // Doesn't return until the loop ends, so shutdown has to come from a handler or another
    // thread.
    _transport->exec();
}

void KMNetworkServer::shutdown()
{
    if (_transport)
        _transport->shutdown();
}

void KMNetworkServer::replyToMessage(ConnectionContext* context)
{
    _transport->postMessage(QByteArrayLiteral("reply"), context);
}
