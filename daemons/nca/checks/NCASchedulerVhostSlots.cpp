#include "NCASchedulerVhostSlots.h"

#include "KDbConnection.h"
#include "KDeplApp.h"
#include "KException.h"
#include "KJSONRoot.h"
#include "KovoDB.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCAMessage.h"
#include "NCANetwork.h"
#include "NCANotificationsHandler.h"
#include "NCASchedulerThread.h"
#include "NCAVHostEvent.h"
#include "NCAVhost.h"
#include "NCAVhostsNode.h"

#include <mutex>

int NCASchedulerVhostSlots::_replyTimeoutSeconds = 120;

namespace
{
const int ContextVhost = 6;
/// The virtual-host check's event: the deployment configuration was not applied.
const int VhostWrongOwner = 92;

/// Sends the command to the deployment daemon and reads its reply under the
/// channels' lock; the result is logged only.
void tellApd(nca::CommandType command, const char* sent, const char* notSent, KDebug::debug_level_t sentLevel)
{
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    NCANetwork& network = NCANetwork::get();
    try {
        if (!network.sendCommand(NCANetwork::APD, command)) {
            KLOG(NCA_LOG, KDebug::KDBG1) << notSent;
            return;
        }
        const NCADaemonStatus reply =
            network.readResponse(NCANetwork::APD, NCASchedulerVhostSlots::_replyTimeoutSeconds);
        if (reply.statusCode == NCADaemonStatus::STATUS_OK)
            KLOG(NCA_LOG, sentLevel) << sent;
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KDBG1) << notSent << e.what();
    }
}

QString shortName(const NCAVhost& vhost)
{
    return vhost.toString(true);
}
} // namespace

NCASchedulerVhostSlots::NCASchedulerVhostSlots(NCASchedulerThread& scheduler)
    : KEventHandler(scheduler.eventDispatcher()), _scheduler(scheduler)
{
    connectAll(true);
}

NCASchedulerVhostSlots::~NCASchedulerVhostSlots()
{
    connectAll(false);
}

void NCASchedulerVhostSlots::connectAll(bool on)
{
    using S = NCASchedulerVhostSlots;
    auto link = [this, on](int id, auto method) {
        if (on)
            connectEvent(id, this, method);
        else
            disconnectEvent(id, this, method);
    };
    link(NCAEventId::VHostMissing, &S::onVhostMissing);
    link(NCAEventId::VHostModifiedNotification, &S::onVhostModified);
    link(NCAEventId::VHostAdded, &S::onVhostAdded);
    link(VhostWrongOwner, &S::onVhostWrongOwner);
}

void NCASchedulerVhostSlots::onVhostAdded(NCAVHostEvent& /*event*/)
{
    tellApd(nca::CMD_VHOST_ADDED, "APD added vhost command sent successfully", "Cannot send vhost added command to APD",
            KDebug::KDBG2);
}

void NCASchedulerVhostSlots::onVhostWrongOwner(NCAVHostEvent& event)
{
    if (!event._vhost)
        return;
    NCAVhostsNode::updateStatusIfNotPendingRestart(
        event._connection, event._vhost->ID, event._config._nodeId, NCAVhostsNode::VHOST_WRONG_OWNER,
        QStringLiteral("Enable Deployment configuration hasn't been applied on this vhost"), NCA_LOG);
}

void NCASchedulerVhostSlots::onVhostMissing(NCAVHostEvent& event)
{
    if (!event._vhost)
        return;
    const NCAVhost& vhost = *event._vhost;
    const int nodeId = event._config._nodeId;
    if (NCANotificationsHandler* notifications = _scheduler.notificationsHandler())
        notifications->collect(nodeId, KNotificationEntry::TYPE_VHOST_MISSING, 2, vhost.NAME.toLocal8Bit());
    bool removeIt = vhost.OWNER != NCAVhost::OWNER_KOVO;
    if (event._config._webServerType == QLatin1String("iis")) {
        QList<qlonglong> withApps;
        try {
            KDbConnectionPtr deployment = event._connection;
            // A single server keeps the deployment data in a database of its own.
            if (event._connection->isSQlite())
                deployment = KDbConnectionPtr(
                    new KDbConnection(KovoDB::get(KovoDB::DEPLOYMENT, QStringLiteral("KDeplApp::getVhostIdsWithApps"),
                                                  event._config._installDir)),
                    true);
            withApps = KDeplApp::getVhostIdsWithApps(deployment);
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KERROR) << "NCASchedulerThread::onVhostMissing:" << e.what();
        }
        removeIt = !withApps.contains(vhost.ID);
        if (removeIt)
            KLOG(NCA_LOG, KDebug::KDBG2) << "Missing website" << shortName(vhost)
                                         << "does not contain apps. Removing it from the database";
        else
            KLOG(NCA_LOG, KDebug::KDBG2) << "Missing website" << shortName(vhost)
                                         << "contains apps. Will not remove it from the database";
    }
    if (removeIt) {
        KLOG(NCA_LOG, KDebug::KDBG2) << "User vhost" << shortName(vhost) << "is missing. Removing it from the database";
        try {
            NCAVhostsNode::deleteByVhostId(event._connection, vhost.ID, nodeId, NCA_LOG);
            if (NCAVhostsNode::getAllByVhostId(event._connection, vhost.ID, NCA_LOG).isEmpty()) {
                NCAVhost::deleteById(event._connection, vhost.ID, NCA_LOG);
                KLOG(NCA_LOG, KDebug::KDBG2) << "Vhost" << shortName(vhost) << "removed successfully from the database";
            } else {
                KLOG(NCA_LOG, KDebug::KDBG2)
                    << "Vhost" << shortName(vhost) << "will not be deleted because it is referenced by other nodes";
            }
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KWARNING)
                << "Failed to remove vhost" << shortName(vhost) << "from the database." << e.what();
        }
    } else {
        NCAVhostsNode::deleteByVhostIdIfNotCreateError(event._connection, vhost.ID, nodeId, NCA_LOG);
    }
    tellApd(nca::CMD_VHOST_MISSING, "APD missing vhost command sent successfully",
            "Cannot send vhost missing command to APD", KDebug::KDBG1);
}

void NCASchedulerVhostSlots::onVhostModified(NCAVHostEvent& event)
{
    if (!event._vhost)
        return;
    NCAVhost& vhost = *event._vhost;
    // Only a host the system created is a message-centre entry.
    NCANotificationsHandler* notifications = _scheduler.notificationsHandler();
    if (notifications && vhost.OWNER == NCAVhost::OWNER_KOVO)
        notifications->collect(event._config._nodeId, KNotificationEntry::TYPE_VHOST_MODIFIED, 2,
                               vhost.getUniqueName().toLocal8Bit());
    if (vhost.OWNER == NCAVhost::OWNER_KOVO) {
        NCAMessage message;
        message._nodeId = NCASchedulerThread::_nodeId;
        message._context = ContextVhost;
        message._severity = 2;
        message._type = NCAMessage::VhostModified;
        message._key = QStringLiteral("PHP");
        _scheduler.messages.append(message);
        KLOG(NCA_LOG, KDebug::KDBG1) << "Kovo Vhost" << shortName(vhost) << "is modified, updating its status to ERROR";
        NCAVhostsNode row =
            NCAVhostsNode::loadByVhostIdAndNodeId(event._connection, vhost.ID, event._config._nodeId, NCA_LOG);
        KJSONRoot root(5);
        KJSONElement text = root.toElement();
        text.arrayAppend(vhost.differenceText);
        row.updateStatus(event._connection, NCAVhostsNode::VHOST_MODIFIED, text.format(true));
        KLOG(NCA_LOG, KDebug::KDBG1) << "Kovo Vhost" << shortName(vhost)
                                     << "is modified, updating its status to ERROR...done";
    } else if (vhost.OWNER == NCAVhost::OWNER_MANAGED) {
        vhost.updateOwner(event._connection);
    }
    tellApd(nca::CMD_VHOST_MODIFIED, "APD modified vhost command sent successfully",
            "Cannot send vhost modified command to APD", KDebug::KDBG1);
}
