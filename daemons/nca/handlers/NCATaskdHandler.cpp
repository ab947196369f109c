/*
 * Keeps taskd in step with the node: slots bound to server, cluster, extension and rule events
 * rewrite its ini file, make it reload or save messages under the key taskd. Switching job
 * execution goes through enableDaemon, which updates the blueprint row if asked, flushes the ini
 * file and then calls reloadDaemon. Changed directives and monitor rules are merely recorded, and
 * deleteMessages clears those records once a restart has ended. The class adds no fields of its
 * own; what its methods share is the channel to the daemon, guarded by NCANetwork::MUTEX.
 */
#include "NCATaskdHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KScanDir.h"
#include "NCACommandType.h"
#include "NCAConfig.h"
#include "NCADaemonRestartEvent.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCADisableServerEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventId.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCAJoinClusterEvent.h"
#include "NCALog.h"
#include "NCAMessage.h"
#include "NCAMonitorRulesUpdatedEvent.h"
#include "NCANetwork.h"
#include "NCARestartManager.h"
#include "NCAStatusCode.h"

#include <QtCore/QDir>
#include <QtCore/QSet>

#include <mutex>

namespace
{
const QString kTaskd = QStringLiteral("taskd");
const QString kExecuteJobs = QStringLiteral("kovo_jobqueue.execute_jobs");
const QString kClusterHttpJobs = QStringLiteral("kovo_jobqueue.max_http_jobs_for_entire_cluster");

QString taskdIni(const NCAConfig& config)
{
    return config._installDir + QDir::separator() + QStringLiteral("etc") + QDir::separator() +
           QStringLiteral("taskd.ini");
}
} // namespace

NCATaskdHandler::NCATaskdHandler(KEventDispatcher* bus) : NCADirectiveHandler(bus)
{
    connectEvent(NCAEventId::TaskdRestartEnded, this, &NCATaskdHandler::deleteMessages);
    connectEvent(NCAEventId::MonitorRulesUpdated, this, &NCATaskdHandler::onMonitorRulesUpdated);
    connectEvent(NCAEventId::ServerDisablingStarts, this, &NCATaskdHandler::onDisableServerStart);
    connectEvent(NCAEventId::ServerDisablingEnded, this, &NCATaskdHandler::onDisableServerEnd);
    connectEvent(NCAEventId::ServerEnablingEnded, this, &NCATaskdHandler::onEnableServerEnd);
    connectEvent(NCAEventId::ClusterJoinStarts, this, &NCATaskdHandler::onJoinClusterStart);
    connectEvent(NCAEventId::ExtensionStatusChanged, this, &NCATaskdHandler::onExtensionStatusChanged);
}

NCATaskdHandler::~NCATaskdHandler()
{
    disconnectEvent(NCAEventId::TaskdRestartEnded, this, &NCATaskdHandler::deleteMessages);
    disconnectEvent(NCAEventId::MonitorRulesUpdated, this, &NCATaskdHandler::onMonitorRulesUpdated);
    disconnectEvent(NCAEventId::ServerDisablingStarts, this, &NCATaskdHandler::onDisableServerStart);
    disconnectEvent(NCAEventId::ServerDisablingEnded, this, &NCATaskdHandler::onDisableServerEnd);
    disconnectEvent(NCAEventId::ServerEnablingEnded, this, &NCATaskdHandler::onEnableServerEnd);
    disconnectEvent(NCAEventId::ClusterJoinStarts, this, &NCATaskdHandler::onJoinClusterStart);
    disconnectEvent(NCAEventId::ExtensionStatusChanged, this, &NCATaskdHandler::onExtensionStatusChanged);
}

void NCATaskdHandler::reloadDaemon()
{
    // Held across the fallback too, so no other thread talks to the daemon
    // while it is stopped and started.
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    NCANetwork& network = NCANetwork::get();
    // The result of sendCommand decides about the fallback. Once the command is sent, the method
    // returns whatever the daemon answers, and an answer other than STATUS_RELOADING merely goes
    // without the log line. The stop and start below are for a command that could not be sent at
    // all.
    if (network.sendCommand(NCANetwork::TASKD, nca::CMD_RELOAD_CONFIG)) {
        if (network.readResponse(NCANetwork::TASKD, 15).statusCode == nca::STATUS_RELOADING)
            KLOG(NCA_LOG, KDebug::KDBG1) << "TASKD reload command sent successfully";
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Cannot reload TASKD. Wil restart it.";
    NCARestartManager::get()->execute(NCARestartManager::STOP_TASKD);
    NCARestartManager::get()->execute(NCARestartManager::START_TASKD);
}

void NCATaskdHandler::enableDaemon(KDbConnection* connection, bool enable, bool updateBlueprint)
{
    const QString value = enable ? QStringLiteral("1") : QStringLiteral("0");
    try {
        KDbConnectionPtr conn(connection, false);
        NCADirectives row =
            NCADirectives::loadDirective(conn, kExecuteJobs, NCADirectives::DIRECTIVE_DAEMON, QString(), QString());
        QString iniFile;
        if (!row.name.isEmpty()) {
            iniFile = row.iniFile;
            // With updateBlueprint false the row is read just for its ini file path, and its
            // stored value stays as it was while the file gets the new one.
            if (updateBlueprint) {
                row.diskValue = value;
                row.update(conn);
            }
        } else {
            KLOG(NCA_LOG, KDebug::KDBG2) << "Cannot locate kovo_jobqueue.execute_jobs in daemon blueprint";
        }
        KScanDir scanDir(KDebug::STDERR);
        scanDir.addFile(iniFile);
        scanDir.scan();
        if (scanDir.contains(kExecuteJobs))
            scanDir.setStringValue(kExecuteJobs, value);
        else
            scanDir.addDirective(kExecuteJobs, iniFile, value);
        scanDir.flush();
        // The file is flushed first because the daemon is told to reload its configuration; told
        // earlier, it could read the old value.
        reloadDaemon();
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Cannot change JQ daemon status:" << e.what();
    }
}

bool NCATaskdHandler::isDirectiveReloadable(const QString& name)
{
    // Built on the first call and shared by later ones. A name outside this set counts as needing
    // a restart: kovo_jobqueue.history gives ReloadableDirectiveChanged in handleDirective, while
    // kovo_jobqueue.execute_jobs, which is not listed, gives DirectiveChanged.
    static const QSet<QString> reloadable{QStringLiteral("kovo_jobqueue.binding"),
                                          QStringLiteral("kovo_jobqueue.back_end_server"),
                                          QStringLiteral("kovo_jobqueue.max_http_jobs"),
                                          QStringLiteral("kovo_jobqueue.history"),
                                          QStringLiteral("kovo_jobqueue.client_keep_alive"),
                                          QStringLiteral("kovo_jobqueue.client_read_timeout"),
                                          QStringLiteral("kovo_jobqueue.client_write_timeout"),
                                          QStringLiteral("kovo_jobqueue.connection_timeout"),
                                          QStringLiteral("kovo_jobqueue.http_job_timeout"),
                                          QStringLiteral("kovo_jobqueue.job_restart_timeout"),
                                          QStringLiteral("kovo_jobqueue.daemon.log_verbosity_level"),
                                          QStringLiteral("kovo_jobqueue.execution_queues"),
                                          kClusterHttpJobs};
    return reloadable.contains(name);
}

void NCATaskdHandler::handleDirective(NCADirectiveModifiedEvent& event)
{
    if (!isRelatedToDaemon(event, kTaskd))
        return;
    const int type =
        isDirectiveReloadable(event._name) ? NCAMessage::ReloadableDirectiveChanged : NCAMessage::DirectiveChanged;
    saveMessage(event, 2, kTaskd, type, directiveDetails(event));
}

void NCATaskdHandler::deleteMessages(NCADaemonRestartEvent& event)
{
    // The key and the context 2 are the ones handleDirective and onMonitorRulesUpdated save under.
    // With a different pair here, their messages would outlive the restart that settled them.
    NCAMessage::deleteByNode(borrowed(event), event._config->_nodeId, kTaskd, 2);
}

void NCATaskdHandler::onMonitorRulesUpdated(NCAMonitorRulesUpdatedEvent& event)
{
    saveMessage(event, 2, kTaskd, NCAMessage::MonitorRulesChanged, QString());
}

void NCATaskdHandler::onDisableServerStart(NCADisableServerEvent& event)
{
    // The last argument leaves the blueprint alone: the ini file gets 0 and the daemon reloads,
    // while the stored row keeps the value it had before the server was disabled.
    enableDaemon(event._connection, false, false);
}

void NCATaskdHandler::onDisableServerEnd(NCADisableServerEvent&)
{
    // Reloads once more after the reload at the start of disabling, so ini changes made in between
    // are picked up as well.
    reloadDaemon();
}

void NCATaskdHandler::onEnableServerEnd(NCAEnableServerEvent&)
{
    reloadDaemon();
}

void NCATaskdHandler::onJoinClusterStart(NCAJoinClusterEvent& event)
{
    // Directives already in the database mean that this is not the cluster's first node, and the
    // limit in the ini file is then left as it is.
    if (NCADirectives::isDbHasDirectives(borrowed(event)))
        return;
    KScanDir scanDir(NCA_LOG);
    scanDir.addFile(taskdIni(*event._config));
    scanDir.scan();
    KLOG(NCA_LOG, KDebug::KDBG1) << "This is the first node in the cluster. Updating the following directives for "
                                    "TASKD:";
    KLOG(NCA_LOG, KDebug::KDBG1) << kClusterHttpJobs << "0";
    // Written to the ini file alone; this slot does not ask the daemon to reload.
    scanDir.setStringValue(kClusterHttpJobs, QStringLiteral("0"));
    scanDir.flush();
}

void NCATaskdHandler::onExtensionStatusChanged(NCAExtentionStatusChangedEvent& event)
{
    if (event._extensionName != QLatin1String("Kovo Job Queue"))
        return;
    enableDaemon(event._connection, event._enabled, event._updateBlueprint);
}
