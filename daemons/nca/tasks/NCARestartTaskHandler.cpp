/*
 * Restarts and stops the node's components by handing commands to NCARestartManager, with events
 * raised around most restarts. installAll binds the task ids to their operations, which the
 * dispatcher in NCATask later runs on a claimed task. A queued restart of the whole node can be
 * refused by an event handler and then goes back to the queue; a component restart takes its
 * command and events from a table. Results are shared through NCASchedulerThread's static state
 * (startup time, _daemonsRestarted) and through the node's messages in the database, which are
 * deleted once the restart they call for has run.
 */
#include "NCARestartTaskHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "NCADaemonRestartEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCAMessage.h"
#include "NCAMonitorTaskHandler.h"
#include "NCANodeRestartEvent.h"
#include "NCANodeStatus.h"
#include "NCARestartManager.h"
#include "NCASchedulerPause.h"
#include "NCASchedulerThread.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"

#include <ctime>

namespace
{
KDbConnectionPtr borrowed(KDbConnection& connection)
{
    // The connection stays with the caller. NCATask::process pins it with an extra reference count
    // for the whole dispatch, so dropping this handle neither returns it to its pool nor deletes
    // it.
    return KDbConnectionPtr(&connection, false);
}

/// Raises a node-restart event; true when a handler vetoed it.
bool raiseNodeRestart(int eventId, NCATask& task, KDbConnection& connection, bool flag)
{
    NCANodeRestartEvent event(eventId, &task._config, &connection);
    event._restartFlag = flag;
    event._taskAuditId = task._auditId;
    event._appsRedeployInProgress = task._context.appsRedeployInProgress;
    // Handlers run before this returns and answer through the event itself, which lives on the
    // stack: _stopProcessing is meaningful only after the call.
    NCAEventDispatcher::get()->processEvent(event);
    return event._stopProcessing;
}

// Unlike raiseNodeRestart, this ignores _stopProcessing, so a handler cannot hold back the restart
// of a single component.
void raiseDaemonRestart(int eventId, NCATask& task, KDbConnection& connection)
{
    NCADaemonRestartEvent event(eventId, &task._config, &connection);
    NCAEventDispatcher::get()->processEvent(event);
}

struct ComponentRestart
{
    // Id of the start event. The end event is not stored: doRestartDaemon raises eventBefore + 1,
    // so the two ids must be consecutive.
    int eventBefore;
    int command;
    // When false, the restart leaves NCASchedulerThread::_daemonsRestarted as it was.
    bool setsRestarted;
};

// Indexed directly by the Daemon enum, so the rows must keep its order: Apd = 4 picks the fifth
// row. A new component needs its enum value, its row here and the upper bound in doRestartDaemon
// changed together.
const ComponentRestart s_components[] = {
    {NCAEventId::PhpRestartStarts, NCARestartManager::RESTART_PHP, false},
    {NCAEventId::EventdRestartStarts, NCARestartManager::RESTART_EVENTD, true},
    {NCAEventId::SessdRestartStarts, NCARestartManager::RESTART_SESSD, true},
    {NCAEventId::TaskdRestartStarts, NCARestartManager::RESTART_TASKD, true},
    {NCAEventId::ApdRestartStarts, NCARestartManager::RESTART_APD, true},
    {NCAEventId::JavaBridgeRestartStarts, NCARestartManager::RESTART_JAVA_BRIDGE, true},
    // The web server's restart restarts PHP with it when PHP runs under FPM.
    {NCAEventId::PhpRestartStarts, NCARestartManager::RESTART_WEBSERVER, false},
    {NCAEventId::StatsdRestartStarts, NCARestartManager::RESTART_STATSD, true},
};

void stampServerStartup()
{
    NCASchedulerThread::setServerStartupTime(std::time(nullptr));
}

// Must run after the restart, because a selective restart reads its component list from these
// messages.
void deleteNodeMessages(KDbConnectionPtr connection, const NCAConfig& config)
{
    NCAMessage::deleteByNode(connection, -1);
    NCAMessage::deleteByNode(connection, config._nodeId);
}
} // namespace

void NCARestartTaskHandler::installAll()
{
    using Table = NCATaskDispatchTable;
    // Task 0 is a queued request; its argument is the restart kind its row names.
    const auto restartServer = [](NCATask& task, NCA&, KDbConnection& connection, int restartType) {
        // The true marks the restart as queued: it can be refused, and it ends with the status
        // write.
        return doRestartServer(task, connection, true, restartType);
    };
    // The dispatcher replaces the argument 0 with the first item of the task's extra data: [1]
    // gives Selective, while text that is not such an array gives -1. The two messages matter
    // beyond logging, since a refused task is queued again only when its row has a requeue
    // message.
    Table::add({nca::RestartServer, restartServer, Table::EraseAfter, 0,
                "Could not perform restart, requeuing the request", "Failed to re-queue restart request."});
    // The argument is the component to restart.
    Table::add({nca::RestartPHP, Table::call(doRestartDaemon), Table::EraseAfter, PHP});
    Table::add({nca::RestartEventd, Table::call(doRestartDaemon), Table::EraseAfter, Eventd});
    Table::add({nca::RestartSESSD, Table::call(doRestartDaemon), Table::EraseAfter, Sessd});
    Table::add({nca::RestartTASKD, Table::call(doRestartDaemon), Table::EraseAfter, Taskd});
    Table::add({nca::RestartAPD, Table::call(doRestartDaemon), Table::EraseAfter, Apd});
    Table::add({nca::RestartJB, Table::call(doRestartDaemon), Table::EraseAfter, JavaBridge});
    Table::add({nca::RestartSTATSD, Table::call(doRestartDaemon), Table::EraseAfter, Statsd});
    // The four stop tasks share one operation without an argument; doStopDaeamon tells them apart
    // by the task id.
    Table::add({nca::StopAPD, Table::call(doStopDaeamon)});
    Table::add({nca::StopTASKD, Table::call(doStopDaeamon)});
    Table::add({nca::StopEventd, Table::call(doStopDaeamon)});
    Table::add({nca::StopSESSD, Table::call(doStopDaeamon)});
    Table::add({nca::RestartWebServer, Table::call(doRestartWebServerForDeployment)});
    Table::add({nca::StopStartWebServer, Table::call(doStopStartWebServer)});
}

// Order is fixed: ask for the slot, announce the start, restart, delete the messages, announce the
// end, then write the status. On a refusal nothing has been restarted or deleted; the dispatcher
// erases the claimed row and inserts a new one, which therefore goes behind the tasks already
// waiting.
bool NCARestartTaskHandler::doRestartServer(NCATask& task, KDbConnection& connection, bool queued, int restartType)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Received request to restart Kovo Server...";
    // Event 7 asks the cluster for a restart slot.
    if (queued && raiseNodeRestart(NCAEventId::ServerRestartInitializing, task, connection, true))
        return false;
    raiseNodeRestart(NCAEventId::ServerRestartStarts, task, connection, queued);

    NCARestartManager* manager = NCARestartManager::get();
    KDbConnectionPtr handle = borrowed(connection);
    switch (restartType) {
    case Selective: {
        QHash<QString, NCAMessage::MessageType> components =
            NCAMessage::listDaemonMessagesByNode(handle, task._config._nodeId);
        // With no messages there is nothing to select from, so PHP alone is restarted.
        if (components.isEmpty())
            components.insert(QStringLiteral("PHP"), NCAMessage::DirectiveDiffers);
        try {
            manager->restartNode(&connection, &task._config, components);
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KERROR) << "Failed to restart selectively, restarting all server" << e.what();
            // The fallback is a restart of the whole node. Its own KException is swallowed, so the
            // steps after the switch still run. The other restart kinds let the exception out,
            // which skips those steps.
            try {
                manager->restartNode();
            } catch (const KException&) {
            }
            NCASchedulerThread::_daemonsRestarted = true;
        }
        break;
    }
    case ForJoin:
        manager->restartNodeForJoin();
        NCASchedulerThread::_daemonsRestarted = true;
        break;
    case ForDisconnect:
        manager->restartNodeForDisconnect();
        NCASchedulerThread::_daemonsRestarted = true;
        break;
    // Takes Full and unknown kinds alike, including the -1 that stands for unreadable extra data.
    default:
        manager->restartNode();
        NCASchedulerThread::_daemonsRestarted = true;
        break;
    }

    deleteNodeMessages(handle, task._config);
    raiseNodeRestart(NCAEventId::NodeRestartEnded, task, connection, queued);
    stampServerStartup();
    // During a redeployment of applications, or for a restart that was not queued, the node status
    // is left alone and the scheduler is not woken.
    if (queued && !task._context.appsRedeployInProgress) {
        NCANodeStatus::updateStatusOK(handle, task._config.getNodeInfo());
        try {
            NCASchedulerThread::instance()->wakeupNext();
        } catch (const KException&) {
            // No scheduler thread yet: its first pass runs at once anyway.
        }
    }
    return true;
}

void NCARestartTaskHandler::doRestartDaemon(NCATask& task, int daemon, KDbConnection& connection)
{
    // Guards the table index below; an unknown value is logged and nothing is restarted.
    if (daemon < PHP || daemon > Statsd) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Unknown restart type" << daemon;
        return;
    }
    // Has to remain a named local, so that it lives until the function returns and spans both
    // events and the command.
    NCASchedulerPause pause(task._config);
    const ComponentRestart& component = s_components[daemon];
    // The web server's own events tell about PHP, so only when PHP goes with it.
    const bool withEvents = daemon != WebServer || NCARestartManager::get()->phpIntegration() != 0;
    if (withEvents)
        raiseDaemonRestart(component.eventBefore, task, connection);
    // If this throws, neither the flag is set nor the end event raised. For Apd the sequence is
    // ApdRestartStarts, RESTART_APD, flag set, ApdRestartStarts + 1; for the web server without
    // PHP integration it is the command alone.
    NCARestartManager::get()->execute(component.command);
    if (component.setsRestarted)
        NCASchedulerThread::_daemonsRestarted = true;
    if (withEvents)
        raiseDaemonRestart(component.eventBefore + 1, task, connection);
}

void NCARestartTaskHandler::doStopDaeamon(NCATask& task, KDbConnection& connection)
{
    int command = -1;
    switch (task._taskId) {
    case nca::StopAPD:
        command = NCARestartManager::STOP_APD;
        break;
    case nca::StopTASKD:
        command = NCARestartManager::STOP_TASKD;
        break;
    case nca::StopEventd:
        command = NCARestartManager::STOP_EVENTD;
        break;
    case nca::StopSESSD:
        command = NCARestartManager::STOP_SESSD;
        break;
    // Leaves before execute, so the initial -1 is never sent as a command.
    default:
        return;
    }
    NCARestartManager::get()->execute(command);
    // The copies carry their node's id, so they are not forwarded again.
    if (task._nodeId == -1)
        task.broadcast(borrowed(connection), task._taskId, nullptr, task._extraData, false);
}

void NCARestartTaskHandler::doRestartWebServerForDeployment(NCATask& task, KDbConnection& connection)
{
    NCAMonitorTaskHandler::doExportMonitorRules(task, connection, false);
    doRestartDaemon(task, WebServer, connection);
    KDbConnectionPtr handle = borrowed(connection);
    // Only PHP's messages go, as other daemons may still need their restart. This has to precede
    // fixNodeStatus, which returns early while the node has daemon messages left.
    NCAMessage::deleteByNode(handle, task._config._nodeId, QStringLiteral("PHP"));
    NCATask::fixNodeStatus(handle, task._config, task._context);
}

void NCARestartTaskHandler::doStopStartWebServer(NCATask& task, KDbConnectionPtr connection)
{
    // The result is ignored: unlike a queued restart, this one cannot be refused.
    raiseNodeRestart(NCAEventId::ServerRestartStarts, task, *connection.Get(), false);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Stopping and starting webserver...";
    NCARestartManager::get()->stopStartWebServer();
    KLOG(NCA_LOG, KDebug::KDBG1) << "Stopping and starting webserver...done";
    deleteNodeMessages(connection, task._config);
    raiseNodeRestart(NCAEventId::NodeRestartEnded, task, *connection.Get(), false);
    stampServerStartup();
}

void NCARestartTaskHandler::restartServer(KDbConnectionPtr connection, const NCAConfig& config, int restartKind,
                                          bool flag, const NCAContext& context)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Restarting Kovo Server...";
    // A task built here has no queue row: its sequence is -1, so erase would throw, and its audit
    // id is 0, which the events carry on. With flag false no slot is requested and the result is
    // always true, so it is dropped.
    NCATask task(config, context);
    doRestartServer(task, *connection.Get(), flag, restartKind);
}
