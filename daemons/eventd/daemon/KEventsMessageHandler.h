#ifndef KEVENTSMESSAGEHANDLER_H
#define KEVENTSMESSAGEHANDLER_H

#include "TransportMessageHandler.h"

/// The events socket's handler: queues each report with the manager.
class KEventsMessageHandler : public TransportMessageHandler
{
public:
    void messageReceived(CommMessage message, ConnectionContext* context) override;
};

#endif // KEVENTSMESSAGEHANDLER_H
