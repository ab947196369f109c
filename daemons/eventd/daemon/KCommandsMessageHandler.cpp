/*
 * Runs the command to its end on the calling thread before replying to it.
 */
#include "KCommandsMessageHandler.h"

#include "KEventdMgr.h"
#include "KMNetworkServer.h"

void KCommandsMessageHandler::messageReceived(CommMessage message, ConnectionContext* context)
{
    KEventdMgr::getInstance()->recieveCommand(message);
    _networkServer->replyToMessage(context);
}
