#ifndef KCOMMANDSMESSAGEHANDLER_H
#define KCOMMANDSMESSAGEHANDLER_H

#include "TransportMessageHandler.h"

class KMNetworkServer;

/// The commands socket's handler: carries each command out, then answers
/// "reply" on its connection, whatever the outcome.
class KCommandsMessageHandler : public TransportMessageHandler
{
public:
    explicit KCommandsMessageHandler(KMNetworkServer* networkServer) : _networkServer(networkServer) {}
    void messageReceived(CommMessage message, ConnectionContext* context) override;

private:
    KMNetworkServer* _networkServer;
};

#endif // KCOMMANDSMESSAGEHANDLER_H
