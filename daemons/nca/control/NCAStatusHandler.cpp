/*
 * Reacts to server-level events on the bus by writing the matching status to the node's database
 * row. Registration lasts as long as the object: the constructor subscribes each member to one
 * event id and the destructor undoes the same pairs. The status members take both the connection
 * and the node's identity from the event, so the handler keeps no state of its own between events.
 * Two further members act on the scheduler and on a running configuration export instead of the
 * row.
 */
#include "NCAStatusHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "NCAConfig.h"
#include "NCAConfigurationExportEvent.h"
#include "NCADisableServerEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCANeighbourServices.h"
#include "NCANodeProfile.h"
#include "NCANodeRestartEvent.h"
#include "NCANodeStatus.h"

namespace
{
// The raiser holds its handle on the event's connection while it dispatches;
// this one only adds a count for the duration of the member.
KDbConnectionPtr borrowed(const NCAEvent& event)
{
    // Throws KException naming the event's id when either pointer is null. The status members let
    // that exception travel on to whoever dispatched the event; only the export member catches it.
    if (!event._connection || !event._config)
        throw KException(QStringLiteral("Event %1 carries no configuration or connection").arg(event._eventId));
    return KDbConnectionPtr(event._connection, false);
}
} // namespace

NCAStatusHandler::NCAStatusHandler(KEventDispatcher* bus) : KEventHandler(bus)
{
    // Each pair of id and member here needs its counterpart in the destructor, so an added
    // subscription means a change in both places.
    connectEvent(NCAEventId::ServerDisablingStarts, this, &NCAStatusHandler::onDisableServerStart);
    connectEvent(NCAEventId::ServerDisablingEnded, this, &NCAStatusHandler::onDisableServerEnd);
    connectEvent(NCAEventId::ServerEnablingEnded, this, &NCAStatusHandler::onEnableServerEnd);
    connectEvent(NCAEventId::ServerRestartStarts, this, &NCAStatusHandler::onRestartServerStart);
    connectEvent(NCAEventId::NodeRestartEnded, this, &NCAStatusHandler::onRestartServerEnd);
    connectEvent(NCAEventId::EnableScheduler, this, &NCAStatusHandler::onEnableSchedThread);
    connectEvent(NCAEventId::ConfigurationExport, this, &NCAStatusHandler::onConfigurationExport);
}

NCAStatusHandler::~NCAStatusHandler()
{
    // Without these calls the bus would still hold members of an object that is gone.
    disconnectEvent(NCAEventId::ServerDisablingStarts, this, &NCAStatusHandler::onDisableServerStart);
    disconnectEvent(NCAEventId::ServerDisablingEnded, this, &NCAStatusHandler::onDisableServerEnd);
    disconnectEvent(NCAEventId::ServerEnablingEnded, this, &NCAStatusHandler::onEnableServerEnd);
    disconnectEvent(NCAEventId::ServerRestartStarts, this, &NCAStatusHandler::onRestartServerStart);
    disconnectEvent(NCAEventId::NodeRestartEnded, this, &NCAStatusHandler::onRestartServerEnd);
    disconnectEvent(NCAEventId::EnableScheduler, this, &NCAStatusHandler::onEnableSchedThread);
    disconnectEvent(NCAEventId::ConfigurationExport, this, &NCAStatusHandler::onConfigurationExport);
}

void NCAStatusHandler::onDisableServerStart(NCADisableServerEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Shutting down scheduler thread...";
    // Paused before the row says "disabling", so its status pass cannot
    // overwrite the new status.
    NCANeighbourServices::get().pauseScheduler();
    NCANodeStatus::updateStatusDisabling(borrowed(event), event._config->getNodeInfo());
}

void NCAStatusHandler::onDisableServerEnd(NCADisableServerEvent& event)
{
    NCANodeStatus::updateStatusDisabled(borrowed(event), event._config->getNodeInfo());
}

void NCAStatusHandler::onEnableServerEnd(NCAEnableServerEvent& event)
{
    NCANodeStatus::updateStatusOK(borrowed(event), event._config->getNodeInfo());
}

void NCAStatusHandler::onRestartServerStart(NCANodeRestartEvent& event)
{
    // A redeploy of applications leaves the row as it was. The end handler tests the same flag, so
    // such a run writes neither "restarting" nor "OK".
    if (event._appsRedeployInProgress)
        return;
    NCANodeStatus::updateStatusRestarting(borrowed(event), event._config->getNodeInfo());
}

void NCAStatusHandler::onRestartServerEnd(NCANodeRestartEvent& event)
{
    if (event._appsRedeployInProgress)
        return;
    NCANodeStatus::updateStatusOK(borrowed(event), event._config->getNodeInfo());
}

void NCAStatusHandler::onEnableSchedThread(NCAEvent&)
{
    // Reads nothing from the event, so unlike the status members it works without a configuration
    // or connection.
    KLOG(NCA_LOG, KDebug::KDBG1) << "Enabling scheduler thread... (timeout)";
    NCANeighbourServices::get().enableSchedulerChecks();
}

// Adds one "metadata" entry to the export's files. A missing profile or a KException is logged and
// the entry left out, so neither one aborts the export.
void NCAStatusHandler::onConfigurationExport(NCAConfigurationExportEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "NCAStatusHandler::onConfigurationExport";
    try {
        KDbConnectionPtr connection = borrowed(event);
        NCANodeProfile profile(event._config->_installDir);
        profile.loadByNodeId(connection, event._config->_nodeId);
        // A negative id after the load means that no profile was found for this node.
        if (profile._nodeId < 0) {
            KLOG(NCA_LOG, KDebug::KWARNING) << "Cannot find node profile for server" << event._config->_nodeId;
            return;
        }
        // One arg() call with five strings substitutes in a single pass, so a "%1" inside a value
        // is not expanded again. Readers depend on the field order: for instance
        // "Linux,x86_64,apache,8.1,9.0".
        const QString metadata = QStringLiteral("%1,%2,%3,%4,%5")
                                     .arg(profile._os, profile._arch, profile._webserver, profile._phpVersion,
                                          profile._productVersion);
        event._files.insert(QStringLiteral("metadata"), metadata.toLocal8Bit());
        KLOG(NCA_LOG, KDebug::KDBG2) << "Added metadata to export:" << metadata;
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCAStatusHandler::onConfigurationExport: " << e.what();
    }
}
