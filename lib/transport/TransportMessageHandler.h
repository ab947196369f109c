#ifndef TRANSPORTMESSAGEHANDLER_H
#define TRANSPORTMESSAGEHANDLER_H

#include "NetworkClient.h"
#include "TransportEventHandler.h"

/// Receives every complete message of a connection, and the outcome of sends;
/// called on the transport's poll thread, one call at a time.
class TransportMessageHandler : public TransportEventHandler
{
public:
    virtual ~TransportMessageHandler() = default;
    virtual void messageReceived(CommMessage message, ConnectionContext* context) = 0;
    virtual void messageSendSuccess(CommMessage, ConnectionContext*) {}
    virtual void messageSendFailed(CommMessage, ConnectionContext*) {}
};

#endif // TRANSPORTMESSAGEHANDLER_H
