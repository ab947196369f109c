/*
 * Keeps a restart message for eventd in step with three events. A modified directive and one
 * written to disk both lead to handleDirective(), which saves the message when the directive
 * concerns eventd; the end of eventd's restart deletes it. The constructor connects the methods
 * and the destructor disconnects them, so a newly handled event needs a line in both.
 */
#include "NCAMonitorNodeHandler.h"

#include "KException.h"
#include "NCAConfig.h"
#include "NCADaemonDirectiveMessage.h"
#include "NCADaemonRestartEvent.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCAMessage.h"

NCAMonitorNodeHandler::NCAMonitorNodeHandler(NCAEventDispatcher* dispatcher) : KEventHandler(dispatcher)
{
    connectEvent(NCAEventId::DirectiveModified, this, &NCAMonitorNodeHandler::onDirectiveModified);
    connectEvent(NCAEventId::DirectiveWrittenToDisk, this, &NCAMonitorNodeHandler::onDirectiveSynched);
    connectEvent(NCAEventId::EventdRestartEnded, this, &NCAMonitorNodeHandler::deleteMessages);
}

NCAMonitorNodeHandler::~NCAMonitorNodeHandler()
{
    // Disconnected here, while the object is still whole, so that no event can reach a method of a
    // destroyed handler.
    disconnectEvent(NCAEventId::EventdRestartEnded, this, &NCAMonitorNodeHandler::deleteMessages);
    disconnectEvent(NCAEventId::DirectiveWrittenToDisk, this, &NCAMonitorNodeHandler::onDirectiveSynched);
    disconnectEvent(NCAEventId::DirectiveModified, this, &NCAMonitorNodeHandler::onDirectiveModified);
}

void NCAMonitorNodeHandler::handleDirective(NCADirectiveModifiedEvent& event)
{
    if (!NCADaemonDirectiveMessage::isRelatedToDaemon(event._name, QStringLiteral("eventd")))
        return;
    NCADaemonDirectiveMessage::saveRestartMessage(event, QStringLiteral("eventd"));
}

void NCAMonitorNodeHandler::onDirectiveModified(NCADirectiveModifiedEvent& event)
{
    try {
        handleDirective(event);
    } catch (const KException& e) {
        // A KException stops here: the change of the directive goes on, and only the restart
        // message may be absent.
        KLOG(NCA_LOG, KDebug::KERROR) << "Error in handleDirective():" << e.what();
    }
}

void NCAMonitorNodeHandler::onDirectiveSynched(NCADirectiveModifiedEvent& event)
{
    try {
        handleDirective(event);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Error in handleDirectiveSynched():" << e.what();
    }
}

void NCAMonitorNodeHandler::deleteMessages(NCADaemonRestartEvent& event)
{
    // Connection and node id both come from the event, so the handler keeps no state of its own.
    NCAMessage::deleteByNode(KDbConnectionPtr(event._connection, false), event._config->_nodeId,
                             QStringLiteral("eventd"), 2);
}
