/*
 * Takes the node out of service and brings it back by raising start and end events, telling the
 * other members through broadcast tasks and pausing or starting the neighbour checks. Disabling
 * first needs the cluster's shutdown slot and reports a refusal to the dispatcher through its
 * return value. The daemon's status code carries the state between attempts, because
 * NCATask::process uses it to decide which tasks may still run. Enabling ends with a restart of
 * the node.
 */
#include "NCAServerStateTaskHandler.h"

#include "KDbConnection.h"
#include "NCA.h"
#include "NCADisableServerEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCANeighbourServices.h"
#include "NCANodeAddEvent.h"
#include "NCANodeStatus.h"
#include "NCARestartTaskHandler.h"
#include "NCAStatusCode.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"

namespace
{
KDbConnectionPtr borrowed(KDbConnection& connection)
{
    return KDbConnectionPtr(&connection, false);
}

// Works for event classes that have _nodeIp and _flag. A veto by a handler is not looked at here.
template <class Event> void raiseServerState(int eventId, NCATask& task, KDbConnection& connection)
{
    Event event(eventId, &task._config, &connection);
    event._nodeIp = task._config._nodeIp;
    event._flag = true;
    NCAEventDispatcher::get()->processEvent(event);
}
} // namespace

void NCAServerStateTaskHandler::installAll()
{
    using Table = NCATaskDispatchTable;
    Table::add({nca::DisableServer, Table::call(doDisableServer), Table::EraseAfter, 0,
                "Could not disable server, requeuing the request", "Failed to re-queue disable server request."});
    // The dispatcher leaves this row alone, so doEnableServer has to erase it.
    Table::add({nca::EnableServer, Table::call(doEnableServer), Table::ErasedByHandler});
}

bool NCAServerStateTaskHandler::doDisableServer(NCATask& task, NCA& daemon, KDbConnection& connection)
{
    // The checks stay off while the node is out of service.
    NCANeighbourServices::get().pauseScheduler();
    KDbConnectionPtr handle = borrowed(connection);
    NCANodeStatus::updateStatusPendingDisabled(handle, task._config.getNodeInfo());

    // Event 8 takes the cluster's single shutdown slot, shared with disconnects.
    NCAEvent initializing(NCAEventId::ClusterDisconnectInitializing, &task._config, &connection);
    NCAEventDispatcher::get()->processEvent(initializing);
    if (initializing._stopProcessing) {
        // Lets just DisableServer and ForceDisconnect through the gate in NCATask::process; other
        // tasks are dropped. The requeued request therefore still gets its turn.
        daemon._nodeStatusCode = nca::STATUS_PENDING_DISABLE;
        return false;
    }
    // Ends the pending state of an earlier refused attempt. The value is brief: after true is
    // returned, the dispatcher sets STATUS_DISABLED.
    daemon._nodeStatusCode = nca::STATUS_OK;

    raiseServerState<NCADisableServerEvent>(NCAEventId::ServerDisablingStarts, task, connection);
    raiseServerState<NCADisableServerEvent>(NCAEventId::ServerDisablingEnded, task, connection);
    task.broadcast(handle, nca::ClusterMemberRemoved, nullptr, QByteArray(), false);
    return true;
}

void NCAServerStateTaskHandler::doEnableServer(NCATask& task, NCA&, KDbConnection& connection)
{
    raiseServerState<NCAEnableServerEvent>(NCAEventId::ServerEnablingStarts, task, connection);
    raiseServerState<NCAEnableServerEvent>(NCAEventId::ServerEnablingEnded, task, connection);
    KDbConnectionPtr handle = borrowed(connection);
    // If a later step throws, NCATask::process tries to erase the row again; that finds no row and
    // merely logs a warning.
    task.erase(handle);

    NCANodeAddEvent added(NCAEventId::NodeAdded, &task._config, &connection);
    NCAEventDispatcher::get()->processEvent(added);
    task.broadcast(handle, nca::ClusterMemberAdded, nullptr, QByteArray(), false);

    // Back in service: the node restarts as after a disconnect and its
    // checks run again.
    NCARestartTaskHandler::restartServer(handle, task._config, NCARestartTaskHandler::ForDisconnect, false,
                                         task._context);
    NCANeighbourServices::get().startScheduler(task._config);
}
