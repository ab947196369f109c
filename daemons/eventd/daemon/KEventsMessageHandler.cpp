#include "KEventsMessageHandler.h"

#include "KEventdMgr.h"

void KEventsMessageHandler::messageReceived(CommMessage message, ConnectionContext*)
{
    KEventdMgr::getInstance()->receiveEventsReport(message);
}
