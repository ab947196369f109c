#include "NCAServerStateTaskHandler.h"

#include "KDbConnection.h"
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

template <class Event> void raiseServerState(int eventId, NCATask& task, KDbConnection& connection)
{
    Event event(eventId, &task._config, &connection);
    event._nodeIp = task._config._nodeIp;
    event._flag = true;
    NCAEventDispatcher::get()->processEvent(event);
}
} // namespace

bool NCAServerStateTaskHandler::run(NCATask& task, NCA& daemon, KDbConnection& connection, int)
{
    if (task._taskId == nca::DisableServer)
        return doDisableServer(task, daemon, connection);
    if (task._taskId == nca::EnableServer)
        doEnableServer(task, daemon, connection);
    return true;
}

void NCAServerStateTaskHandler::installAll()
{
    auto handler = std::make_shared<NCAServerStateTaskHandler>();
    NCATaskDispatchTable::install(nca::DisableServer, handler);
    NCATaskDispatchTable::install(nca::EnableServer, handler);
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
        NCATask::s_daemon.nodeStatusCode(daemon) = nca::STATUS_PENDING_DISABLE;
        return false;
    }
    NCATask::s_daemon.nodeStatusCode(daemon) = nca::STATUS_OK;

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
