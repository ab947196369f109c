// The daemon object's own event slots: flags it keeps in step with the rest
// of the daemon, the cluster's shutdown and restart admissions, and the end
// of a node restart. Members of NCA kept apart from its other sources.
#include "NCA.h"

#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "NCAConfig.h"
#include "NCAEvent.h"
#include "NCAEventId.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCALog.h"
#include "NCAMessage.h"
#include "NCARestartSemaphore.h"
#include "NCAShutdownMarker.h"

namespace
{
const int kVersionUpdateAttempts = 5;

// The event's connection, not owned by the handle.
KDbConnectionPtr borrowed(const NCAEvent& event)
{
    if (!event._connection)
        throw KException(QStringLiteral("Event %1 carries no connection").arg(event._eventId));
    return KDbConnectionPtr(event._connection, false);
}
} // namespace

void NCA::connectEventSlots()
{
    connectEvent(NCAEventId::ServerDisablingStarts, this, &NCA::onDisablingServer);
    connectEvent(NCAEventId::ServerEnablingEnded, this, &NCA::onServerEnabled);
    connectEvent(NCAEventId::NodeRestartEnded, this, &NCA::onRestartNodeEnd);
    connectEvent(NCAEventId::ServerRestartInitializing, this, &NCA::onRestartServerInitializing);
    connectEvent(NCAEventId::ClusterDisconnectInitializing, this, &NCA::onDisconnectInitializing);
    connectEvent(NCAEventId::ClearShutdownMarker, this, &NCA::onClearShutdownMarker);
    connectEvent(NCAEventId::DeployAllAppsStarts, this, &NCA::onDeployAllAppsStart);
    connectEvent(NCAEventId::DeployAllAppsEnded, this, &NCA::onDeployAllAppsEnd);
    connectEvent(NCAEventId::RecreateBlueprint, this, &NCA::onRecreateBlueprint);
    connectEvent(NCAEventId::ExtensionStatusChanged, this, &NCA::onExtensionStatusChanged);
    connectEvent(NCAEventId::NewExtensionAdded, this, &NCA::onNewExtensionAdded);
}

void NCA::onDisablingServer(KEvent&)
{
    _disablingServer = true;
}

void NCA::onServerEnabled(KEvent&)
{
    _disablingServer = false;
}

void NCA::onDeployAllAppsStart(KEvent&)
{
    _context.appsRedeployInProgress = true;
}

void NCA::onDeployAllAppsEnd(KEvent&)
{
    _context.appsRedeployInProgress = false;
}

void NCA::onExtensionStatusChanged(NCAExtentionStatusChangedEvent& event)
{
    if (!event._enabled)
        return;
    _recentlyEnabledExtensions << event._extensionName;
    KLOG(NCA_LOG, KDebug::KDBG1)
        << QStringLiteral("Adding extension '%1' to the 'recently enabled' extensions list").arg(event._extensionName);
}

void NCA::onDisconnectInitializing(NCAEvent& event)
{
    const int nodeId = _config ? _config->_nodeId : 0;
    const int interval = _config ? int(_config->_keepAliveInterval) : 1;
    try {
        KDbConnectionPtr conn = createTempConnection();
        if (!conn)
            throw KException("no database connection");
        if (!NCAShutdownMarker(nodeId, interval).markShutdown(conn))
            event._stopProcessing = true;
    } catch (const KException& e) {
        // Without the slot the node must not leave: two nodes would be out
        // of service at once. The task that raised the event tries again.
        KLOG(NCA_LOG, KDebug::KERROR) << "NCAShutdownMarker error:" << e.what();
        event._stopProcessing = true;
    }
}

void NCA::onClearShutdownMarker(NCAEvent& event)
{
    NCAShutdownMarker(_config ? _config->_nodeId : 0).clearMarker(borrowed(event));
}

void NCA::onRestartServerInitializing(NCAEvent& event)
{
    try {
        KDbConnectionPtr conn = borrowed(event);
        const int allowed = doGetNumNodesPerRestart(conn);
        if (!NCARestartSemaphore().markRestarting(conn, _config ? _config->_nodeId : 0, allowed))
            event._stopProcessing = true;
    } catch (const KException& e) {
        // A restart that cannot be counted is not admitted: it would go on
        // without a row, beyond the cluster's limit. The task tries again.
        KLOG(NCA_LOG, KDebug::KERROR) << "Restart admission failed:" << e.what();
        event._stopProcessing = true;
    }
}

void NCA::onRestartNodeEnd(NCAEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting global messages from NCA_MESSAGES table";
    try {
        clearRestartMarker(event._connection);
        NCAMessage::deleteByNode(borrowed(event), -1);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Error while deleting global messages" << e.what();
    }

    doAddNewDirectivesForEnabledExtensions();

    if (event._connection) {
        KDbConnectionPtr conn = borrowed(event);
        for (int attempt = 1; attempt <= kVersionUpdateAttempts; ++attempt) {
            const bool own = !conn->isInTransaction();
            try {
                KDbTransaction transaction(conn.Get());
                doUpdateExtensionVersionInfo(conn, _recentlyEnabledExtensions);
                transaction.commit();
                break;
            } catch (const KException& e) {
                // Inside the caller's transaction the failure is the caller's.
                if (!own)
                    throw;
                // A stop that gave the database up does not try it again.
                if (attempt == kVersionUpdateAttempts || KDbMysqlWait::givenUp()) {
                    KLOG(NCA_LOG, KDebug::KWARNING)
                        << "Failed to update extension version in the database:" << e.what();
                    break;
                }
                KDbMysqlWait::pauseBeforeRetry(1000);
            }
        }
    }
    _recentlyEnabledExtensions.clear();
}

void NCA::clearRestartMarker(KDbConnection* conn)
{
    if (!conn)
        throw KException("NCA::clearRestartMarker: no database connection");
    NCARestartSemaphore().cleanStatus(KDbConnectionPtr(conn, false), _config ? _config->_nodeId : 0);
}
