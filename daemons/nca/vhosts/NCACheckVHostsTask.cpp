/*
 * Compares the virtual hosts stored in the database with those found in the web server's
 * configuration and acts on the differences. checkVhosts() sorts the hosts into lists, and
 * process() raises an event for each missing, modified, wrongly owned or new host, while
 * unmodified ones only get their node status refreshed. New hosts go through addVhosts() before
 * their events are raised. On IIS the pass ends by storing the application pools of the deployed
 * applications. The static first-run flag is shared by all instances and makes one pass return
 * without checking.
 */
#include "NCACheckVHostsTask.h"

#include "KDbConnection.h"
#include "KDeplApp.h"
#include "KException.h"
#include "KovoDB.h"
#include "NCAConfig.h"
#include "NCAEventDispatcher.h"
#include "NCAIISHandler.h"
#include "NCALog.h"
#include "NCASchedulerThread.h"
#include "NCATableLocker.h"
#include "NCAVHostEvent.h"
#include "NCAVhostsNode.h"
#include "NCAWebServerConfCache.h"
#include "NCAWebServerParser.h"

#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QUrl>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>

bool NCACheckVHostsTask::_firstRun = true;

namespace
{
// Ids that raise() puts into the event. Unmodified hosts have none, because they raise nothing
// here.
enum EventId
{
    VhostAdded = 79,
    VhostMissing = 82,
    VhostModified = 83,
    VhostWrongOwner = 92
};

void raise(NCAEventDispatcher* bus, int id, const NCAConfig& config, KDbConnectionPtr conn,
           const QSharedPointer<NCAVhost>& vhost)
{
    // The event is a local object and is gone once raise() returns, so a listener must not keep a
    // pointer to it.
    NCAVHostEvent event(id, config, conn, NCAVHostEvent::share(vhost));
    bus->processEvent(event);
}

void logList(const char* title, const NCAVhost::List& vhosts, KDebug::debug_level_t level)
{
    KLOG(NCA_LOG, level) << title << vhosts.size() << "vhosts:";
    for (const QSharedPointer<NCAVhost>& vhost : vhosts)
        KLOG(NCA_LOG, level) << vhost->toString(true);
}

/// The detected hosts looked up by NAME (the first in unique-name order) and
/// by unique name, so a pass over many hosts stays linear.
class DetectedIndex
{
public:
    explicit DetectedIndex(const NCAVhost::List& detected)
    {
        for (const QSharedPointer<NCAVhost>& vhost : detected) {
            // QHash::insert() would replace an earlier host of the same name, so the check is what
            // keeps the first one of the sorted list.
            if (!_byName.contains(vhost->NAME))
                _byName.insert(vhost->NAME, vhost);
            _byUniqueName[vhost->getUniqueName()].append(vhost);
        }
    }
    QSharedPointer<NCAVhost> firstWithName(const QSharedPointer<NCAVhost>& vhost) const
    {
        // An unknown name yields a null pointer, which callers test for.
        return _byName.value(vhost->NAME);
    }
    // Sharing the unique name is not enough: one of the hosts filed under it must also pass
    // sameAs().
    bool hasExactMatch(const QSharedPointer<NCAVhost>& vhost) const
    {
        const auto it = _byUniqueName.constFind(vhost->getUniqueName());
        if (it == _byUniqueName.constEnd())
            return false;
        for (const QSharedPointer<NCAVhost>& candidate : it.value())
            if (vhost->sameAs(candidate))
                return true;
        return false;
    }

private:
    QHash<QString, QSharedPointer<NCAVhost>> _byName;
    QHash<QString, QList<QSharedPointer<NCAVhost>>> _byUniqueName;
};

/// One host's write in a transaction of its own: on MySQL under the table
/// locks (a START TRANSACTION would release them, so autocommit is turned off
/// around the locks instead), on SQLite a plain transaction. A caller that
/// holds a transaction keeps it.
class HostWrite
{
public:
    HostWrite(KDbConnectionPtr conn, bool own) : _conn(conn), _own(own), _done(false)
    {
        // MySQL needs no statement here: with autocommit off, the first statement after a COMMIT
        // or ROLLBACK opens the next transaction by itself.
        if (_own && _conn->isSQlite())
            _conn->beginTransaction();
    }
    ~HostWrite()
    {
        // Reached without commit() when an exception leaves the loop body, so the half-written
        // host is rolled back.
        if (_own && !_done)
            end(false);
    }
    void commit()
    {
        if (_own)
            end(true);
        _done = true;
    }

private:
    void end(bool commit)
    {
        // Set before the statement runs, so that when COMMIT fails and throws, the destructor does
        // not try to end the transaction a second time.
        _done = true;
        if (_conn->isSQlite()) {
            if (commit)
                _conn->commit();
            else
                _conn->rollback();
            return;
        }
        QSqlQuery query(_conn->getDatabase());
        // Only a failed COMMIT throws. ROLLBACK is issued from the destructor, where an exception
        // would end the process, so its failure is ignored.
        if (!query.exec(commit ? QStringLiteral("COMMIT") : QStringLiteral("ROLLBACK")) && commit)
            throw KException(QStringLiteral("Commit failed: %1").arg(query.lastError().text()));
    }

    KDbConnectionPtr _conn;
    bool _own;
    bool _done;
};

/// Autocommit off on MySQL for the life of the table locks.
class ManualCommit
{
public:
    ManualCommit(KDbConnectionPtr conn, bool on) : _conn(conn), _on(on && !conn->isSQlite())
    {
        if (_on)
            QSqlQuery(_conn->getDatabase()).exec(QStringLiteral("SET autocommit=0"));
    }
    ~ManualCommit()
    {
        // Turning autocommit on again commits whatever is still open in MySQL, so every HostWrite
        // must have ended its transaction before this point.
        if (_on)
            QSqlQuery(_conn->getDatabase()).exec(QStringLiteral("SET autocommit=1"));
    }

private:
    KDbConnectionPtr _conn;
    bool _on;
};
} // namespace

NCACheckVHostsTask::NCACheckVHostsTask() : KScheduledTaskInterface("CheckVHosts") {}

NCACheckVHostsTask::~NCACheckVHostsTask() = default;

// Makes the next process() call return without checking; the one after it works again.
void NCACheckVHostsTask::resetFirstRun()
{
    _firstRun = true;
}

void NCACheckVHostsTask::process(NCASchedulerThread* scheduler)
{
    if (_firstRun) {
        KLOG(NCA_LOG, KDebug::KDBG2) << "Checking VHOSTS first run - will wait for next time..";
        _firstRun = false;
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG2) << "Checking VHOSTS...";

    NCAConfig& config = scheduler->config;
    const QString type = config._webServerType;
    // Any other type, an empty one included, ends the pass before the database is read.
    if (type != QLatin1String("apache") && type != QLatin1String("nginx") && type != QLatin1String("iis")) {
        KLOG(NCA_LOG, KDebug::KDBG2) << "Vhost check is ignored for unknown webserver type:" << type;
        return;
    }
    KDbConnectionPtr conn = scheduler->connection;
    NCAEventDispatcher* bus = scheduler->eventDispatcher();
    const bool iis = type == QLatin1String("iis");

    NCAVhost::List nonModified, missing, added, modified, wrongOwner;
    checkVhosts(conn, config, nonModified, missing, added, modified, wrongOwner);

    for (const QSharedPointer<NCAVhost>& vhost : missing)
        raise(bus, VhostMissing, config, conn, vhost);
    for (const QSharedPointer<NCAVhost>& vhost : modified) {
        // On IIS, checkVhosts() has copied the detected bindings and document root into the stored
        // record, so the row is written before the event goes out. For Apache and nginx only the
        // event is raised.
        if (iis) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Modifying detected data for" << vhost->toString(false);
            vhost->update(conn);
        }
        raise(bus, VhostModified, config, conn, vhost);
    }
    for (const QSharedPointer<NCAVhost>& vhost : nonModified) {
        // The try block sits inside the loop, so a failure for one host is logged and the
        // remaining hosts still get their status.
        try {
            NCAVhostsNode::updateStatusIfNotPendingRestart(conn, vhost->ID, config._nodeId, NCAVhostsNode::VHOST_OK,
                                                           QString(), NCA_LOG);
        } catch (KException& e) {
            KLOG(NCA_LOG, KDebug::KWARNING) << "Error while updating NCA_VHOSTS_NODES table:" << e.what();
        }
    }
    for (const QSharedPointer<NCAVhost>& vhost : wrongOwner)
        raise(bus, VhostWrongOwner, config, conn, vhost);
    if (!added.empty()) {
        NCAVhost::List vhostsAdded;
        // The hosts are stored before their events are raised. The last argument gives their node
        // rows the status VHOST_OK instead of VHOST_PENDING_RESTART.
        addVhosts(conn, added, vhostsAdded, &config, false);
        for (const QSharedPointer<NCAVhost>& vhost : added)
            raise(bus, VhostAdded, config, conn, vhost);
    }
    if (type.contains(QLatin1String("iis"), Qt::CaseInsensitive))
        updateAppPoolsForApps(conn, &config);
}

// Merges stored and detected hosts into one list without duplicates, then puts each entry into the
// list that fits it. The entries are shared pointers, so a change made to one here is seen by the
// caller.
void NCACheckVHostsTask::checkVhosts(KDbConnectionPtr conn, const NCAConfig& config,
                                     NCAVhost::List& nonModifiedVhosts, NCAVhost::List& missingVhosts,
                                     NCAVhost::List& newVhosts, NCAVhost::List& modifiedVhosts,
                                     NCAVhost::List& wrongOwnerVhosts)
{
    NCAVhost::List stored = NCAVhost::loadAllWithStatus(conn, config._nodeId, NCA_LOG);
    stored.sort(NCAVhost::SortFunctor);
    KLOG(NCA_LOG, KDebug::KDBG2) << "NCACheckVHostsTask::checkVhosts: Found" << stored.size() << "vhosts in db:";
    for (const QSharedPointer<NCAVhost>& vhost : stored)
        KLOG(NCA_LOG, KDebug::KDBG2) << vhost->toString(true);

    const bool iis = config._webServerType == QLatin1String("iis");
    NCAVhost::List detected;
    if (!iis) {
        // Kept from the last parse while none of the files it read has changed.
        detected = NCAWebServerConfCache::shared().vhosts(config._webServerConfigFile, config._serverInfo, NCA_LOG,
                                                          QString(), NCAWebServerParser::SKIP_FILE_CHECKS);
    } else {
        detected = NCAIISHandler(config._installDir, NCA_LOG).detectIISVhosts();
        KLOG(NCA_LOG, KDebug::KDBG2) << "NCACheckVHostsTask::checkVhosts: Found" << detected.size()
                                     << "configured web sites:";
        for (const QSharedPointer<NCAVhost>& vhost : detected)
            KLOG(NCA_LOG, KDebug::KDBG2) << vhost->toString(true);
    }
    detected.sort(NCAVhost::SortFunctor);
    KLOG(NCA_LOG, KDebug::KDBG3) << "The following vhosts found on the file system:";
    for (const QSharedPointer<NCAVhost>& vhost : detected)
        KLOG(NCA_LOG, KDebug::KDBG2) << vhost->toString(true);

    NCAVhost::List merged;
    // std::merge puts elements of the first range ahead of equal ones from the second, so a stored
    // host comes directly before its detected twin. Swapping the two ranges would make the
    // detected copy survive the next step and lose the database ids.
    std::merge(stored.begin(), stored.end(), detected.begin(), detected.end(), std::back_inserter(merged),
               iis ? NCAVhost::SortFunctorByName : NCAVhost::SortFunctor);
    logList("NCACheckVHostsTask::checkVhosts: After merge", merged, KDebug::KDBG3);
    // std::unique keeps the first of equal neighbours. With a and b stored and b and c detected,
    // the merge gives a, b, b, c, and what remains is a and b from the database and c from the
    // configuration. Below, a has no match and counts as missing, b is compared, and c is new if
    // its file exists.
    merged.erase(std::unique(merged.begin(), merged.end(),
                             [iis](const QSharedPointer<NCAVhost>& a, const QSharedPointer<NCAVhost>& b) {
                                 return iis ? a->NAME == b->NAME : a->getUniqueName() == b->getUniqueName();
                             }),
                 merged.end());
    logList("NCACheckVHostsTask::checkVhosts: After unique", merged, KDebug::KDBG3);
    NCAVhost::printVhosts(merged, NCA_LOG);

    const DetectedIndex index(detected);
    for (const QSharedPointer<NCAVhost>& v : merged) {
        // This check does not end the iteration, so a host with the wrong owner is also sorted
        // into one of the other lists below.
        if (!iis && v->OWNER == NCAVhost::OWNER_MANAGED) {
            const QSharedPointer<NCAVhost> namesake = index.firstWithName(v);
            if (namesake && namesake->OWNER != v->OWNER) {
                KLOG(NCA_LOG, KDebug::KDBG2) << "Wrong type for" << v->toString(false);
                wrongOwnerVhosts.push_back(v);
            }
        }
        const QSharedPointer<NCAVhost> nameMatch = index.firstWithName(v);
        const bool exactMatch = index.hasExactMatch(v);
        // A positive local_id marks a record that came from the database; this relies on the
        // stored copy having survived the merge.
        const bool hasRow = v->local_id > 0;

        if (!iis) {
            const bool fileExists = !v->CONFIG_FILE.isEmpty() && QFileInfo::exists(v->CONFIG_FILE);
            // Outside IIS a host is present only if an exact match was detected and its file
            // exists. A match by name alone does not save it, unlike in the IIS branch.
            const bool gone = !exactMatch || !fileExists;
            QString difference;
            // Without a file the difference stays empty, which does no harm because the test for
            // gone comes before the test for an empty difference.
            if (fileExists)
                v->isFileChanged(difference);
            if (!hasRow && !gone) {
                KLOG(NCA_LOG, KDebug::KDBG2) << "VHOST new" << v->toString(false);
                newVhosts.push_back(v);
            } else if (gone) {
                // Only hosts of this node, or the cluster's own, can be missing
                // here: another node's user host is not this node's to report.
                if (hasRow || v->OWNER == NCAVhost::OWNER_KOVO) {
                    KLOG(NCA_LOG, KDebug::KDBG2) << "VHOST missing" << v->toString(false);
                    missingVhosts.push_back(v);
                }
            } else if (difference.isEmpty()) {
                KLOG(NCA_LOG, KDebug::KDBG2) << "VHOST ok" << v->toString(false);
                nonModifiedVhosts.push_back(v);
            } else {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Vhost:" << v->toString(false) << "is modified: [" << difference << "]";
                v->differenceText = difference;
                modifiedVhosts.push_back(v);
            }
            continue;
        }

        // IIS hosts are not checked against a file. The name decides whether the site exists, and
        // the exact match then separates unmodified from modified.
        if (!nameMatch) {
            if (hasRow || v->OWNER == NCAVhost::OWNER_KOVO) {
                KLOG(NCA_LOG, KDebug::KDBG2) << "VHOST missing" << v->toString(false);
                missingVhosts.push_back(v);
            }
        } else if (!hasRow) {
            KLOG(NCA_LOG, KDebug::KDBG2) << "VHOST new" << v->toString(false);
            newVhosts.push_back(v);
        } else if (exactMatch) {
            KLOG(NCA_LOG, KDebug::KDBG2) << "VHOST ok" << v->toString(false);
            nonModifiedVhosts.push_back(v);
        } else {
            // v is the stored record here, so it takes over the detected values while keeping its
            // database ids; process() then writes it back with update().
            v->bindings = nameMatch->bindings;
            std::sort(v->bindings.begin(), v->bindings.end(), NCAVhost::CompareBindingsFunc);
            v->setDocumentRoot(nameMatch->DOCUMENT_ROOT);
            KLOG(NCA_LOG, KDebug::KDBG2) << "VHOST modified" << v->toString(false);
            modifiedVhosts.push_back(v);
        }
    }
}

// Stores each new host, if its unique name is not known yet, and the row that ties it to this
// node. vhostsAdded receives only the hosts inserted here. The config pointer must be valid unless
// the list is empty.
void NCACheckVHostsTask::addVhosts(KDbConnectionPtr conn, const NCAVhost::List& newVhosts,
                                   NCAVhost::List& vhostsAdded, const NCAConfig* config, bool pendingRestart)
{
    if (newVhosts.empty())
        return;
    // Inside a caller's transaction nothing here locks, commits or rolls back, so the caller
    // decides whether the whole batch stays.
    const bool ownTransactions = !conn->isInTransaction();
    // Declared before the locker and therefore destroyed after it, so autocommit stays off for as
    // long as the locker exists.
    ManualCommit manualCommit(conn, ownTransactions);
    NCATableLocker locker(conn, NCATableLocker::TableList{{QStringLiteral("NCA_VHOSTS"), QStringLiteral("WRITE")},
                                                          {QStringLiteral("NCA_VHOSTS_BINDINGS"), QStringLiteral("WRITE")},
                                                          {QStringLiteral("NCA_VHOSTS_NODES"), QStringLiteral("WRITE")}});
    // LOCK TABLES (and UNLOCK TABLES) would commit the caller's open
    // transaction; inside one, the unique keys on the host's name and on
    // (host, node) keep a second writer out until the caller commits.
    if (ownTransactions)
        locker.lock();
    for (const QSharedPointer<NCAVhost>& v : newVhosts) {
        // Hosts from such files are skipped before HostWrite is created, so no transaction is
        // opened for them.
        if (v->CONFIG_FILE.contains(QLatin1String("_kovo_tmp_")))
            continue;
        KLOG(NCA_LOG, KDebug::KDBG2) << "Found new vhost:" << v->toString(false) << "defined in file:" << v->CONFIG_FILE;
        // Each host with its bindings and its node row goes in whole or not at all.
        HostWrite write(conn, ownTransactions);
        int id = NCAVhost::getVhostIdByUniqueName(conn, v->getUniqueName(), NCA_LOG);
        // Any id other than -1 means the host is already stored, for instance by another node;
        // then only the node row below is added.
        if (id == -1) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Adding new entry to NCA_VHOSTS:";
            // The text has to be filled in before insertNew() writes the record. Hosts with
            // another owner, or with a text already set, are stored as they are.
            if (v->OWNER == NCAVhost::OWNER_KOVO && v->TEXT.isEmpty()) {
                if (config->_webServerType == QLatin1String("iis"))
                    v->TEXT = NCAIISHandler(config->_installDir, NCA_LOG).getSiteConfigXml(v->NAME);
                else
                    v->setTextFromFile(v->CONFIG_FILE);
            }
            v->print(KDebug::KDBG1);
            v->insertNew(conn);
            vhostsAdded.push_back(v);
            // The node row needs the id, which the record carries once insertNew() has run.
            id = v->ID;
        }
        NCAVhostsNode row(NCA_LOG);
        row.vhostId = id;
        row.nodeId = config->_nodeId;
        row.status = pendingRestart ? NCAVhostsNode::VHOST_PENDING_RESTART : NCAVhostsNode::VHOST_OK;
        row.insertOrIgnore(conn);
        KLOG(NCA_LOG, KDebug::KDBG1) << "Adding NCA_VHOSTS_NODES entry:";
        row.print(KDebug::KDBG1);
        // Ends this host's transaction only. If a later host fails, the ones committed before it
        // remain stored.
        write.commit();
    }
}

// Looks up the IIS application pool for each host an installed application is assigned to, and
// saves it in the deployment database. The hosts come from conn, the applications from a second
// connection.
void NCACheckVHostsTask::updateAppPoolsForApps(KDbConnectionPtr conn, NCAConfig* config)
{
    const QString name = QStringLiteral("NCACheckVHostsTask::updateAppPoolsForApps");
    // The try block surrounds the whole loop: the first KException is logged and ends the update
    // for the remaining applications, but does not reach process().
    try {
        // The handle removes the named connection when it goes, on every path.
        KDbConnectionPtr deployment(
            new KDbConnection(KovoDB::get(KovoDB::DEPLOYMENT, name, config->_installDir)), true);
        QList<KDeplApp> apps = KDeplApp::getAllInstalledApps(deployment, true);
        NCAIISHandler iis(config->_installDir, NCA_LOG);
        for (KDeplApp& app : apps) {
            for (qlonglong id : app.getVhostsIds(deployment)) {
                // An application can refer to a host that cannot be loaded; it is skipped and the
                // next id is tried.
                const QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(conn, id, NCA_LOG);
                if (!vhost)
                    continue;
                // Only the decoded path of the base URL is used for the lookup, so a path written
                // as /my%20shop is searched as "/my shop".
                const QString path = QUrl(app.getBaseUrl()).path(QUrl::FullyDecoded);
                app.setApplicationPool(iis.getAppPoolForApp(vhost->NAME, path));
                app.updateApplicationPool(deployment);
            }
        }
    } catch (KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCACheckVHostsTask::process:" << e.what();
    }
}
