#include "NCAJBHandler.h"

#include "KDbConnectionPtr.h"
#include "NCAConfig.h"
#include "NCADaemonRestartEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCAMessage.h"

namespace
{
/// The context of component (daemon) messages.
const int DaemonMessages = 2;
}

NCAJBHandler::NCAJBHandler(NCAEventDispatcher* dispatcher) : KEventHandler(dispatcher)
{
    connectEvent(NCAEventId::JavaBridgeRestartEnded, this, &NCAJBHandler::onAfterRestart);
}

NCAJBHandler::~NCAJBHandler()
{
    disconnectEvent(NCAEventId::JavaBridgeRestartEnded, this, &NCAJBHandler::onAfterRestart);
}

void NCAJBHandler::onAfterRestart(NCADaemonRestartEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting messages for daemon Java Bridge";
    NCAMessage::deleteByNode(KDbConnectionPtr(event._connection, false), event._config->_nodeId,
                             QStringLiteral("jb"), DaemonMessages);
}
