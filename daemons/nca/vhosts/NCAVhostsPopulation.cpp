/*
 * Gives an empty virtual-host table its first rows from the web server's configuration, and moves
 * installed applications from lost host ids to hosts that are there. Detection builds its list in
 * memory first, through the configuration parser or through IIS; the rows are written afterwards,
 * one host at a time, each followed by its event. Re-attachment decides for every stored id of an
 * application which id to keep, and a cache handed through the calls lets later applications reuse
 * a replacement. Where it can, it gives the found host the lost id, so that the application's own
 * record need not change.
 */
#include "NCAVhostsPopulation.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KDeplApp.h"
#include "KException.h"
#include "NCAConfig.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAIISHandler.h"
#include "NCALog.h"
#include "NCAVHostEvent.h"
#include "NCAVhost.h"
#include "NCAVhostsNode.h"
#include "NCAWebServerParser.h"

#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <atomic>

namespace
{
QString idList(const QList<qlonglong>& ids)
{
    // Ids 3 and 7 give "(3, 7)", and an empty list gives "()".
    QStringList items;
    for (qlonglong id : ids)
        items << QString::number(id);
    return QStringLiteral("(%1)").arg(items.join(QStringLiteral(", ")));
}

// The vhost id to keep for one stored id of an application.
qlonglong keptId(KDbConnectionPtr conn, const KDeplApp& app, qlonglong stored,
                 NCAVhostsPopulation::ReplacementCache& cache)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Checking vhost:" << stored;
    // Zero stands for "not cached": only ids of 1 and above are inserted, so the default cannot be
    // mistaken for a replacement.
    const qlonglong cached = cache.value(stored, 0);
    if (cached > 0) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "New id from cache:" << cached;
        return cached;
    }
    if (NCAVhost::loadById(conn, stored, NCA_LOG)) {
        KLOG(NCA_LOG, KDebug::KSYSTEM) << "Id OK:" << stored;
        return stored;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "vhost" << stored << "not found - will look for new id";
    const QUrl url(kdParsableUrl(app.getBaseUrl()), QUrl::TolerantMode);
    const QString host = app.getBaseUrl().contains(QLatin1String("<default-server>")) ? QStringLiteral("*")
                                                                                       : kdUrlHost(url);
    const int port = url.port(80);
    const int found = NCAVhost::getVhostIdByNameAndPort(conn, host, port, NCA_LOG);
    // With no match the lost id is kept, and nothing is cached, so another application with the
    // same id still gets a lookup by its own URL.
    if (found < 1) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "not found";
        return stored;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "New id found:" << found;
    QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(conn, found, NCA_LOG);
    if (vhost) {
        // The id changes in three tables: all of them or none, so a failure
        // cannot leave the host's bindings and node rows behind under the old id.
        const bool own = !conn->isInTransaction();
        try {
            KDbTransaction transaction(conn.Get());
            // The found host takes over the lost id. If an application stores 12 and its host now
            // has id 40, row 40 becomes 12 and the application keeps 12. Later applications that
            // store 12 then pass the loadById check above, which is why this path caches nothing.
            vhost->updateId(conn, stored);
            transaction.commit();
            KLOG(NCA_LOG, KDebug::KDBG1) << "Updated vhost id" << found << "with orig id" << stored;
            return stored;
        } catch (const KException&) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Could not update vhost id" << found << "with orig id" << stored;
            // Inside the caller's transaction the failure is the caller's.
            if (!own)
                throw;
        }
    }
    // Reached when the found row could not be loaded or renumbered. The application then has to
    // change instead, and the cache spares the next holder of this id the same failed attempt.
    cache.insert(stored, found);
    return found;
}
} // namespace

void NCAVhostsPopulation::populate(KDbConnectionPtr conn, const NCAConfig& config)
{
    try {
        // A table that already has rows is left as it is, and a failed query counts as a reason to
        // stop too.
        if (!NCAVhost::isEmpty(conn, NCA_LOG))
            return;
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "doPopuplateVHostsTable:" << e.what();
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Popuplating NCA_VHOSTS table...";

    NCAVhost::List detected;
    try {
        if (config._webServerType.compare(QLatin1String("iis"), Qt::CaseInsensitive) != 0) {
            QSharedPointer<NCAWebServerParser> parser =
                NCAWebServerParser::createParser(config._webServerConfigFile, &config._serverInfo, NCA_LOG, QString());
            // Without INCLUDE_INTERNAL_VHOSTS the parser leaves out the product's internal hosts.
            // Without STRICT_SYNTAX it logs a syntax error itself and returns, so the hosts closed
            // before the error are still recorded.
            parser->parse(NCAWebServerParser::SKIP_FILE_CHECKS);
            for (const QSharedPointer<NCAVhost>& vhost : parser->vhosts)
                vhost->print(KDebug::KDBG3);
            KLOG(NCA_LOG, KDebug::KDBG1) << "Populating NCA_VHOSTS table... done";
            detected = parser->vhosts;
        } else {
            detected = NCAIISHandler(config._installDir, NCA_LOG).detectIISVhosts();
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "doPopuplateVHostsTable:" << e.what();
        // With an empty list the loop below does nothing, so a failed detection writes no rows and
        // sends no events.
        detected.clear();
    }

    try {
        for (const QSharedPointer<NCAVhost>& vhost : detected) {
            // The lookup is needed even though the table began empty: when two detected hosts
            // share a unique name, the second finds the row of the first and takes its id.
            const int id = NCAVhost::getVhostIdByUniqueName(conn, vhost->getUniqueName(), NCA_LOG);
            if (id == -1) {
                KLOG(NCA_LOG, KDebug::KDBG3) << "Inserting vhost" << vhost->toString(false) << "to the database";
                vhost->insertNew(conn);
            } else {
                KLOG(NCA_LOG, KDebug::KDBG3) << "vhost" << vhost->toString(false) << "got id" << id
                                             << "from the database";
                vhost->ID = id;
            }
            NCAVhostsNode node(NCA_LOG);
            node.vhostId = vhost->ID;
            node.nodeId = config._nodeId;
            node.status = NCAVhostsNode::VHOST_OK;
            // Comes after the branch above because the row needs the host's id. For a repeated
            // unique name it replaces the pair's earlier row.
            node.insert(conn);

            // Its handlers (deployment, PHP) run before the next host.
            NCAVHostEvent added(NCAEventId::VHostAdded, config, conn, NCAVHostEvent::share(vhost));
            NCAEventDispatcher::get()->processEvent(added);
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "doPopuplateVHostsTable:" << e.what();
    }
}

void NCAVhostsPopulation::reattachApps(KDbConnectionPtr conn, const NCAConfig& config, ReplacementCache& cache)
{
    for (const KDeplApp& app : KDeplApp::getAllInstalledApps(conn, true)) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Checking" << app.getBaseUrl();
        const QList<qlonglong> original = app.getVhostsIds(conn);
        KLOG(NCA_LOG, KDebug::KDBG1) << "Original vhosts:" << idList(original);
        QList<qlonglong> kept;
        // Keeps the order and number of the stored ids; ids without a replacement stay in the
        // list.
        for (qlonglong stored : original)
            kept << keptId(conn, app, stored, cache);
        KLOG(NCA_LOG, KDebug::KDBG1) << "Corrected vhosts:" << idList(kept);
        // Stored even when no id changed. An exception here or in keptId ends the loop and goes to
        // the caller, with the remaining applications not visited.
        app.updateVhostsIds(conn, kept, config._nodeId);
    }
}

void fixAppsVhostsAttachements(KDbConnectionPtr conn, const NCAConfig& config)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "FixAppsVhostsAttachements begin";
    // Stored vhost ids go stale only against a shared database, and once
    // per process start is enough.
    static std::atomic<bool> done(false);
    // The exchange is evaluated first, so the first call sets the flag whatever its connection is,
    // and of several threads calling at once just one goes on. The flag stays set if the
    // re-attachment throws.
    if (done.exchange(true) || !conn || conn->isSQlite())
        return;
    NCAVhostsPopulation::ReplacementCache cache;
    NCAVhostsPopulation::reattachApps(conn, config, cache);
    KLOG(NCA_LOG, KDebug::KDBG1) << "FixAppsVhostsAttachements end";
}
