/*
 * Keeps the virtual-host tables, the host files and the applications folder in step with the
 * node's place in a cluster. The constructor ties the methods to numbered dispatcher events, and
 * the working methods take their configuration and database connection from the event. A join runs
 * in two halves: the starting event clears local hosts and application data, and the end event,
 * like an enable, runs doRedeployClusterVhosts(). For a host that cannot be written, that method
 * raises event 80, which onVhostAddError() turns into a stored message. A KException from the
 * database work is caught and logged here instead of reaching the dispatcher.
 */
#include "NCAVhostsHandler.h"

#include "KException.h"
#include "KGlobals.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCAConfig.h"
#include "NCADisableServerEvent.h"
#include "NCADisconnectClusterEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAIdleEvent.h"
#include "NCAJoinClusterEvent.h"
#include "NCALog.h"
#include "NCAMessage.h"
#include "NCANodeRestartEvent.h"
#include "NCANodeStatus.h"
#include "NCARestartManager.h"
#include "NCASchedulerThread.h"
#include "NCATask.h"
#include "NCAVHostEvent.h"
#include "NCAVhost.h"
#include "NCAVhostsNode.h"
#include "NCAWebServerParser.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace
{
const int kVhostContext = 6;
const int kSeverityError = 2;

// Wraps the connection the event carries, so the queries run on that connection and not on one
// opened here.
KDbConnectionPtr handleOf(NCAEvent& event)
{
    return KDbConnectionPtr(event._connection, false);
}

// Builds a virtual-host event and hands it to the dispatcher. The text is set after construction;
// for id 80 it is what onVhostAddError() stores, while id 79 goes out with an empty one.
void raise(int id, const NCAConfig& config, KDbConnectionPtr conn, const QSharedPointer<NCAVhost>& vhost,
           const QString& text)
{
    NCAVHostEvent event(id, config, conn, NCAVHostEvent::share(vhost));
    event._text = text;
    NCAEventDispatcher::get()->processEvent(event);
}

// Records the failure of one host on one node as a VHOST_CREATE_ERROR row. insert() issues a
// REPLACE, so an older row that collides on a unique key gives way to this one instead of making
// the statement fail.
void recordCreateError(KDbConnectionPtr conn, int vhostId, int nodeId, const QString& message)
{
    NCAVhostsNode row(NCA_LOG);
    row.vhostId = vhostId;
    row.nodeId = nodeId;
    row.status = NCAVhostsNode::VHOST_CREATE_ERROR;
    row.statusMessage = message;
    row.insert(conn);
}

// Compares text only, so both paths must already be canonical or cleaned. The added slash keeps
// siblings out: with dir /opt/a, the path /opt/a/apps passes, while /opt/ab/apps and /opt/a itself
// do not. An empty dir matches nothing, and neither does /, because the prefix then becomes // and
// a cleaned Unix path does not start with that.
bool isStrictlyInside(const QString& path, const QString& dir)
{
    return !dir.isEmpty() && path.startsWith(dir + QLatin1Char('/'));
}
} // namespace

// The number selects the event and the method that answers it. Ids 3, 71 and 56 lead to empty
// methods. A pair added here needs its counterpart in the destructor.
NCAVhostsHandler::NCAVhostsHandler(NCAEventDispatcher* dispatcher) : NCADirectiveHandler(dispatcher)
{
    connectEvent(0, this, &NCAVhostsHandler::onClusterDisconnectStart);
    connectEvent(1, this, &NCAVhostsHandler::onClusterDisconnectEnd);
    connectEvent(3, this, &NCAVhostsHandler::onJoinClusterStarted);
    connectEvent(2, this, &NCAVhostsHandler::onJoinClusterStarting);
    connectEvent(5, this, &NCAVhostsHandler::onJoinClusterEnd);
    connectEvent(10, this, &NCAVhostsHandler::onDisableServerStart);
    connectEvent(12, this, &NCAVhostsHandler::onEnableServerStart);
    connectEvent(70, this, &NCAVhostsHandler::onDeployAllAppsStart);
    connectEvent(71, this, &NCAVhostsHandler::onDeployAllAppsEnd);
    connectEvent(56, this, &NCAVhostsHandler::onIdle);
    connectEvent(9, this, &NCAVhostsHandler::onRestartEnded);
    connectEvent(80, this, &NCAVhostsHandler::onVhostAddError);
}

// Undoes the constructor's connections one for one, with the same id and method, so that no
// registration is left for an object that is going away.
NCAVhostsHandler::~NCAVhostsHandler()
{
    disconnectEvent(0, this, &NCAVhostsHandler::onClusterDisconnectStart);
    disconnectEvent(1, this, &NCAVhostsHandler::onClusterDisconnectEnd);
    disconnectEvent(3, this, &NCAVhostsHandler::onJoinClusterStarted);
    disconnectEvent(2, this, &NCAVhostsHandler::onJoinClusterStarting);
    disconnectEvent(5, this, &NCAVhostsHandler::onJoinClusterEnd);
    disconnectEvent(10, this, &NCAVhostsHandler::onDisableServerStart);
    disconnectEvent(12, this, &NCAVhostsHandler::onEnableServerStart);
    disconnectEvent(70, this, &NCAVhostsHandler::onDeployAllAppsStart);
    disconnectEvent(71, this, &NCAVhostsHandler::onDeployAllAppsEnd);
    disconnectEvent(56, this, &NCAVhostsHandler::onIdle);
    disconnectEvent(9, this, &NCAVhostsHandler::onRestartEnded);
    disconnectEvent(80, this, &NCAVhostsHandler::onVhostAddError);
}

void NCAVhostsHandler::onClusterDisconnectStart(NCADisconnectClusterEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Handling onClusterDisconnectStart event";
    cleanupBeforeLeavingCluster(*event._config, handleOf(event));
}

void NCAVhostsHandler::onClusterDisconnectEnd(NCADisconnectClusterEvent&)
{
    NCASchedulerThread::instance()->wakeupNext();
}

void NCAVhostsHandler::onJoinClusterStarted(NCAJoinClusterEvent&) {}

// Two flags decide what survives. Either one keeps the hosts, but the application data is kept
// only with upgradeFrom56: with _fromUpgrade set and upgradeFrom56 clear, the hosts stay and the
// applications folder is still emptied. A KException while hosts are being removed skips the rest,
// deleteAppsData() included.
void NCAVhostsHandler::onJoinClusterStarting(NCAJoinClusterEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "onJoinClusterStarting:: Removing kovo server vhosts before joining cluster";
    const NCAConfig& config = *event._config;
    const bool upgradeFrom56 = event._joinInfo.upgradeFrom56;
    try {
        if (event._fromUpgrade || upgradeFrom56) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "onJoinClusterStarting:: upgrade flow detected, will _not_ remove any vhosts";
        } else {
            KDbConnectionPtr conn = handleOf(event);
            for (const QSharedPointer<NCAVhost>& vhost : NCAVhost::loadAll(conn, NCA_LOG)) {
                if (vhost->OWNER == NCAVhost::OWNER_KOVO)
                    KLOG(NCA_LOG, KDebug::KDBG2) << "Deleting" << vhost->toString(false);
                else
                    KLOG(NCA_LOG, KDebug::KDBG2) << vhost->toString(false)
                                                 << "is not a Kovo vhost. Will only delete its db entries.";
                // Rows are matched on node id 0, the value a new NCAVhostsNode starts with, and
                // not on config._nodeId; rows under another id are left alone.
                NCAVhostsNode::deleteByVhostId(conn, vhost->ID, 0, NCA_LOG);
                NCAVhost::deleteById(conn, vhost->ID, NCA_LOG);
                // Files go last, and just for OWNER_KOVO hosts. An exception from either delete
                // above leaves them on disk, and a host with another owner loses its database
                // entries only.
                if (vhost->OWNER == NCAVhost::OWNER_KOVO) {
                    vhost->log = NCA_LOG;
                    vhost->deleteFilesAndFolders(config._installDir, config._confDir);
                }
            }
        }
        if (upgradeFrom56)
            KLOG(NCA_LOG, KDebug::KDBG2) << "Upgrading from 5.6 - will not remove apps and vhosts";
        else
            deleteAppsData(config);
    } catch (KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Error removing local vhosts:" << e.what();
    }
}

void NCAVhostsHandler::onJoinClusterEnd(NCAJoinClusterEvent& event)
{
    // After a failed join the node's virtual hosts are its own, as they were.
    if (!event._succeeded)
        return;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Handling onJoinClusterEnd event";
    doRedeployClusterVhosts(*event._config, handleOf(event));
}

void NCAVhostsHandler::onDisableServerStart(NCADisableServerEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Handling onDisableServerStart event";
    doDeleteClusterVhosts(event);
}

void NCAVhostsHandler::onEnableServerStart(NCAEnableServerEvent& event)
{
    doRedeployClusterVhosts(*event._config, handleOf(event));
}

void NCAVhostsHandler::onDeployAllAppsStart(NCAEvent&)
{
    NCASchedulerThread::instance()->wakeupNext();
}

void NCAVhostsHandler::onDeployAllAppsEnd(NCAEvent&) {}

void NCAVhostsHandler::onIdle(NCAIdleEvent&) {}

// Returns early on failure, so the closing "done" line is logged only after the update has gone
// through.
void NCAVhostsHandler::onRestartEnded(NCANodeRestartEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Clearing Pending Restart status from NCA_VHOSTS_NODES table...";
    try {
        // Only this node has been restarted: other nodes' pending rows stay.
        NCAVhostsNode::clearPendingRestartStatus(handleOf(event), event._config->_nodeId, NCA_LOG);
    } catch (KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCAVhostsHandler::onRestartEnded:" << e.what();
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Clearing Pending Restart status from NCA_VHOSTS_NODES table... done";
}

// Stores the text as a JSON object with one "message" member, keyed by the host's unique name, or
// by an empty key when the event carries no host. The catch matters to doRedeployClusterVhosts(),
// which raises event 80 inside its host loop: an exception that got back there would end the loop
// before the remaining hosts.
void NCAVhostsHandler::onVhostAddError(NCAVHostEvent& event)
{
    try {
        KJSONRoot details(KJSONElement::Object);
        KJSONElement root = details.toElement();
        root.append(QStringLiteral("message"), event._text);
        NCAMessage message;
        message._nodeId = event._config._nodeId;
        message._context = kVhostContext;
        message._key = event._vhost ? event._vhost->getUniqueName() : QString();
        message._severity = kSeverityError;
        message._details = root.format(true);
        message._type = NCAMessage::VhostAdded;
        message.save(event._connection);
    } catch (KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "onVhostAddError:" << e.what();
    }
}

// Writes the OWNER_KOVO hosts found in the database out to this node and asks for a restart if at
// least one succeeded. One bad host does not stop the others. With three hosts, one of another
// owner, one that fails the check and one good, the first is skipped without a row, the second
// gets an error row, the third raises event 79, and a single restart task follows the loop.
void NCAVhostsHandler::doRedeployClusterVhosts(const NCAConfig& config, KDbConnectionPtr conn)
{
    const int nodeId = config._nodeId;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Creating vhosts from cluster (for nodeId:" << nodeId << ")";
    // Set only after redeploy() has returned, so hosts that were skipped or failed cause no
    // restart by themselves.
    bool redeployed = false;
    try {
        // The folder that holds the main configuration file: /etc/httpd/conf/httpd.conf gives
        // /etc/httpd/conf.
        const QString baseDir = QFileInfo(config._webServerConfigFile).absolutePath();
        for (const QSharedPointer<NCAVhost>& vhost : NCAVhost::loadAll(conn, NCA_LOG)) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Found cluster vhost" << vhost->getUniqueName();
            if (vhost->OWNER != NCAVhost::OWNER_KOVO) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Vhost '" << vhost->toString(false)
                                             << "' is not a Kovo vhost, will not redeploy it";
                continue;
            }
            KLOG(NCA_LOG, KDebug::KDBG1) << "Redeploying vhost" << vhost->getUniqueName();
            vhost->log = NCA_LOG;
            // The check has its own try so that redeploy() is not called for a host that fails it.
            // Such a failure is recorded in the node's row but raises no event, unlike a failure
            // of redeploy() below.
            try {
                vhost->checkBeforeRedeploy(config._serverInfo, baseDir,
                                           NCAWebServerParser::STRICT_SYNTAX | NCAWebServerParser::CHECK_SSL_FILES);
            } catch (KException& e) {
                recordCreateError(conn, vhost->ID, nodeId, QString::fromUtf8(e.what()));
                KLOG(NCA_LOG, KDebug::KDBG1) << "Will not redeploy vhost " << vhost->toString(false) << "." << e.what();
                continue;
            }
            try {
                vhost->redeploy(conn, nodeId, config._serverInfo);
            } catch (KException& e) {
                const QString text = QString::fromUtf8(e.what());
                // The row is written before event 80 is raised, and both carry the same text.
                recordCreateError(conn, vhost->ID, nodeId, text);
                KLOG(NCA_LOG, KDebug::KDBG1) << "Redeploy error. Vhost:" << vhost->toString(false) << "." << e.what();
                raise(80, config, conn, vhost, text);
                continue;
            }
            raise(79, config, conn, vhost, QString());
            redeployed = true;
        }
    } catch (KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCAVhostsHandler::doRedeployClusterVhosts:" << e.what();
        return;
    }
    if (!redeployed)
        return;
    // A separate try, because the hosts are already in place by now: a failure here is logged and
    // does not undo them.
    try {
        NCANodeStatus::updateRestartRequired(conn, config.getNodeInfo(), QString());
        NCARestartManager::get()->setState(2);
        KLOG(NCA_LOG, KDebug::KDBG1) << "Node status updated to STATUS_RESTART_REQUIRED";
        // Inserted once after the loop and addressed to this node, so one task covers all the
        // hosts redeployed above.
        NCATask task(config, NCAContext());
        task._taskId = 0;
        task._nodeId = nodeId;
        task._extraData = QByteArrayLiteral("[1]");
        task.insert(conn);
    } catch (KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "error occured while inserting restart-server task" << e.what();
    }
}

// Goes through this node's rows and drops the hosts that are not OWNER_KOVO, together with their
// rows. OWNER_KOVO hosts keep their entries, and this method removes no host files in either case.
// doDeleteClusterVhosts() is the wider variant.
void NCAVhostsHandler::cleanupBeforeLeavingCluster(const NCAConfig& config, KDbConnectionPtr conn)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Cleaning vhosts before leaving cluster";
    const int nodeId = config._nodeId;
    try {
        // getAllByNodeId() has read the whole result into a list, so deleting rows inside the loop
        // does not disturb the iteration.
        for (const NCAVhostsNode& row : NCAVhostsNode::getAllByNodeId(conn, nodeId, NCA_LOG)) {
            const QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(conn, row.vhostId, NCA_LOG);
            // A row whose host is gone is an orphan of this node: it goes too.
            if (vhost && vhost->OWNER == NCAVhost::OWNER_KOVO)
                continue;
            KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting vhost " << (vhost ? vhost->toString(false) : QString::number(row.vhostId))
                                         << "for nodeID:" << nodeId;
            NCAVhostsNode::deleteByVhostId(conn, row.vhostId, nodeId, NCA_LOG);
            NCAVhost::deleteById(conn, row.vhostId, NCA_LOG);
        }
    } catch (KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Failed to clean vhosts before leaving cluster:" << e.what();
    }
}

// Removes the database entries of each host that has a row for this node, whatever its owner, and
// for OWNER_KOVO hosts the files as well. Hosts without a row for this node are not visited.
void NCAVhostsHandler::doDeleteClusterVhosts(NCAEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Cleaning vhosts before leaving cluster";
    const NCAConfig& config = *event._config;
    const int nodeId = config._nodeId;
    KDbConnectionPtr conn = handleOf(event);
    try {
        for (const NCAVhostsNode& row : NCAVhostsNode::getAllByNodeId(conn, nodeId, NCA_LOG)) {
            // Loaded before the deletes, because the owner and the file removal are needed once
            // the database entry is gone. It is null for a row whose host no longer exists; that
            // row is still deleted by its id, and the file step is skipped.
            const QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(conn, row.vhostId, NCA_LOG);
            KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting vhost " << (vhost ? vhost->toString(false) : QString::number(row.vhostId))
                                         << "for nodeID:" << nodeId;
            NCAVhostsNode::deleteByVhostId(conn, row.vhostId, nodeId, NCA_LOG);
            NCAVhost::deleteById(conn, row.vhostId, NCA_LOG);
            if (!vhost)
                continue;
            if (vhost->OWNER == NCAVhost::OWNER_KOVO) {
                vhost->log = NCA_LOG;
                vhost->deleteFilesAndFolders(config._installDir, config._confDir);
            } else {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Vhost:" << vhost->toString(false)
                                             << "is a system vhost and will not be deleted from the file system";
            }
        }
    } catch (KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Failed to clean vhosts before leaving cluster:" << e.what();
    }
}

// Decides first whether the folder may be emptied and removes nothing until every test has passed.
void NCAVhostsHandler::deleteAppsData(const NCAConfig& config)
{
    const QString appsDir = config._appsDir;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Removing apps dir contents from" << appsDir;
    // An empty or stray setting must not empty an unrelated tree.
    const QString cleaned = QDir::cleanPath(QFileInfo(appsDir).absoluteFilePath());
    // Links are resolved so that a folder reached through a link is judged by where it really
    // lies. canonicalFilePath() returns an empty string for a path that does not exist, hence the
    // fallback to the cleaned absolute path.
    const QString canonical = QFileInfo(appsDir).exists() ? QFileInfo(appsDir).canonicalFilePath() : cleaned;
    bool allowed = false;
    // Lying inside one of the two directories is enough. An unset one is skipped, so it cannot
    // make the folder acceptable.
    for (const QString& root : {config._installDir, config._dataDir}) {
        if (root.isEmpty())
            continue;
        const QString rootCanonical = QFileInfo(root).exists() ? QFileInfo(root).canonicalFilePath()
                                                               : QDir::cleanPath(QFileInfo(root).absoluteFilePath());
        if (isStrictlyInside(canonical, rootCanonical))
            allowed = true;
    }
    // Blank text needs its own test: a name such as a single space is resolved against the working
    // directory, which may itself lie inside an allowed directory.
    if (appsDir.trimmed().isEmpty() || cleaned == QLatin1String("/") || !allowed) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Refusing to remove the contents of" << appsDir
                                      << ": not a folder inside the installation or data directory";
        return;
    }

    // Hidden and special entries (broken links, sockets, devices) stay.
    const QFileInfoList entries = QDir(appsDir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        const QString path = entry.absoluteFilePath();
        KLOG(NCA_LOG, KDebug::KDBG1) << "Removing" << path;
        if (entry.isDir()) {
            // The first folder that cannot be removed ends the method: later entries stay, and the
            // default-site folder is not re-created by this call.
            if (!KGlobals::removeDir(path, NCA_LOG)) {
                KLOG(NCA_LOG, KDebug::KERROR) << "Unable to remove" << path;
                return;
            }
        } else {
            QFile::remove(path);
        }
    }
    // mkpath() also creates the missing parents, and it reports success when the folder already
    // exists.
    const QString defaultSite = appsDir + QStringLiteral("/http/__default__/0");
    if (!QDir().mkpath(defaultSite))
        KLOG(NCA_LOG, KDebug::KERROR) << "Unable to re-create" << defaultSite;
}
