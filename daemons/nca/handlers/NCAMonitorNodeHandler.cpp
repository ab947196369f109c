#include "NCAMonitorNodeHandler.h"

#include "NCAConfig.h"
#include "NCADaemonRestartEvent.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCAEventId.h"
#include "NCAMessage.h"

namespace
{
const QString kEventd = QStringLiteral("eventd");
} // namespace

NCAMonitorNodeHandler::NCAMonitorNodeHandler(KEventDispatcher* bus) : NCADirectiveHandler(bus)
{
    connectEvent(NCAEventId::EventdRestartEnded, this, &NCAMonitorNodeHandler::deleteMessages);
}

NCAMonitorNodeHandler::~NCAMonitorNodeHandler()
{
    disconnectEvent(NCAEventId::EventdRestartEnded, this, &NCAMonitorNodeHandler::deleteMessages);
}

void NCAMonitorNodeHandler::handleDirective(NCADirectiveModifiedEvent& event)
{
    if (!isRelatedToDaemon(event, kEventd))
        return;
    saveMessage(event, 2, kEventd, NCAMessage::DirectiveChanged, directiveDetails(event));
}

void NCAMonitorNodeHandler::deleteMessages(NCADaemonRestartEvent& event)
{
    NCAMessage::deleteByNode(borrowed(event), event._config->_nodeId, kEventd, 2);
}
