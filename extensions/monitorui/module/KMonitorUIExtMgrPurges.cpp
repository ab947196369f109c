// The purges that the issues module runs straight in the monitor database:
// expiry of old event groups, removal of obsolete ones, and the sweep of
// everything that no event group references any more. Each purge works in one
// transaction on a temporary connection of its own, with its candidates in a
// temporary table on that connection.

#include "KMonitorUIExtMgr.h"

#include "KDbTransaction.h"
#include "KException.h"
#include "KMUIDbQuery.h"
#include "TempTableLocker.h"

#include <QtCore/QDateTime>
#include <QtCore/QThread>

using namespace KMUIDbQuery;

namespace
{
const int SweepRetries = 5;
// Above this many removed event groups SQLite gets a fresh cluster_issues table.
const quint32 RebuildThreshold = 10000;
const int ExpiryAttempts = 20;
const qint32 StatusDeleted = 5;
const char* const TmpEvents = "tmp_events";

const char* const OrphanDeletes[] = {
    "DELETE FROM backtraces WHERE event_id NOT IN (select event_id from events)",
    "DELETE FROM event_attributes WHERE event_id NOT IN (select event_id from events)",
    "DELETE FROM func_args WHERE event_id NOT IN (select event_id from events)",
    "DELETE FROM matched_rules WHERE event_id NOT IN (select event_id from events)",
    "DELETE FROM event_tags WHERE event_id NOT IN (select event_id from events)",
    "DELETE FROM events_jobs WHERE event_id NOT IN (select event_id from events)",
    "DELETE FROM requests where id NOT IN (select request_id from events)",
    // After the requests, so that it sees the requests just removed.
    "DELETE FROM request_uid_to_event_id where request_id NOT IN (select id from requests)",
    "DELETE FROM request_components where cluster_issue_id NOT IN (select cluster_issue_id from events)",
};

// A purge's own groups and their requests (tmp_events): the rows keyed by
// them go through the indexes, instead of a sweep over each whole table. The
// event daemon's own delete of an issue removes these rows with its groups,
// so no others are left without a group.
const char* const RemovedGroupsDeletes[] = {
    "DELETE FROM backtraces WHERE event_id IN (select id from tmp_events)",
    "DELETE FROM event_attributes WHERE event_id IN (select id from tmp_events)",
    "DELETE FROM func_args WHERE event_id IN (select id from tmp_events)",
    "DELETE FROM matched_rules WHERE event_id IN (select id from tmp_events)",
    "DELETE FROM event_tags WHERE event_id IN (select id from tmp_events)",
    "DELETE FROM events_jobs WHERE event_id NOT IN (select event_id from events)",
    "DELETE FROM requests WHERE id IN (select request_id from tmp_events) AND id NOT IN (select request_id from events)",
    "DELETE FROM request_uid_to_event_id where request_id NOT IN (select id from requests)",
    "DELETE FROM request_components where cluster_issue_id NOT IN (select cluster_issue_id from events)",
};

const char* const IssueIndexDrops[] = {
    "DROP INDEX RULE_NAME_IDX",
    "DROP INDEX EVENT_TYPE_IDX",
    "DROP INDEX ISSUES_CLUSTER_ISSUE_ID_IDX",
    "DROP INDEX ISSUES_NODE_ID_STATUS_IDX",
    "DROP INDEX ISSUES_CLUSTER_ISSUE_ID_SEVERITY_IDX",
};

const char* const IssueIndexCreates[] = {
    "CREATE INDEX IF NOT EXISTS RULE_NAME_IDX on issues(rule_name)",
    "CREATE INDEX IF NOT EXISTS EVENT_TYPE_IDX on issues(event_type)",
    "CREATE INDEX IF NOT EXISTS ISSUES_CLUSTER_ISSUE_ID_IDX ON issues (cluster_issue_id)",
    "CREATE INDEX IF NOT EXISTS ISSUES_NODE_ID_STATUS_IDX on issues (node_id, status)",
    "CREATE INDEX IF NOT EXISTS ISSUES_CLUSTER_ISSUE_ID_SEVERITY_IDX ON issues (cluster_issue_id, severity)",
};

// What the expiry keeps of each candidate group in tmp_events.
const char* const CandidateColumns =
    "events.event_id, events.request_id, events.node_id, events.agg_key, events.tracer_dump_file";

void execText(const KDbConnectionPtr& connection, const QString& text, int retries)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.execWithRetries(text, MON_LOG, retries);
}

// One statement of the sweep: logged, then run with the sweep's retries.
void sweepStep(const KDbConnectionPtr& connection, const QString& text)
{
    KLOG(MON_LOG, KDebug::KDBG3) << "KMonitorUIExtMgr::removeIssuesFromDb - " << text;
    execText(connection, text, SweepRetries);
}

// A group of index statements that stops quietly at its first failure: an
// index that is missing or already there never fails the sweep.
template <size_t N>
void runIndexStatements(const KDbConnectionPtr& connection, const char* const (&statements)[N], const char* what)
{
    KLOG(MON_LOG, KDebug::KDBG3) << "KMonitorUIExtMgr::removeIssuesFromDb - " << what << "ISSUES indexes";
    try {
        for (const char* text : statements)
            execText(connection, QLatin1String(text), SweepRetries);
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KDBG3) << "KMonitorUIExtMgr::removeIssuesFromDb - " << what << "ISSUES indexes:"
                                     << e.what();
        return;
    }
    KLOG(MON_LOG, KDebug::KDBG3) << "KMonitorUIExtMgr::removeIssuesFromDb - " << what << "ISSUES indexes - DONE";
}

void recreateIssueIndexes(const KDbConnectionPtr& connection)
{
    runIndexStatements(connection, IssueIndexCreates, "Recreating");
}

// Runs the prepared text with the values bound, once (no statement retries);
// the number of rows it changed.
int execOnce(const KDbConnectionPtr& connection, const QString& text, const QVariantList& binds)
{
    return run(connection, text, binds, 0).numRowsAffected();
}

void appendDumpPaths(KSafeSqlQuery& query, QList<QByteArray>& traceIdsList)
{
    while (query.next()) {
        const QByteArray path = query.value(0).toByteArray();
        if (!path.isEmpty())
            traceIdsList << path;
    }
}

QList<QVariant> boundList(const QList<qint64>& values)
{
    QVariantList binds;
    for (qint64 value : values)
        binds << value;
    return binds;
}
} // namespace

void KMonitorUIExtMgr::removeIssuesFromDb(KDbConnectionPtr dbConnection, quint32 numEvents, bool removedGroupsListed)
{
    const bool sqlite =
        KMDatabase::instance()->getDb(KMDatabase::KM_DB_EVENTS)->getDbType() == QLatin1String("QSQLITE");
    // Rebuilding the indexes of issues costs their whole table; it beats
    // maintaining them row by row only when a large part of it goes.
    const bool rebuildIndexes = sqlite && numEvents > RebuildThreshold;
    try {
        if (removedGroupsListed) {
            for (const char* text : RemovedGroupsDeletes)
                sweepStep(dbConnection, QLatin1String(text));
        } else {
            for (const char* text : OrphanDeletes)
                sweepStep(dbConnection, QLatin1String(text));
        }
        if (rebuildIndexes)
            runIndexStatements(dbConnection, IssueIndexDrops, "Dropping");
        // Without DISTINCT, NOT IN probes the index of the column instead of
        // first listing the whole table.
        sweepStep(dbConnection, QStringLiteral("DELETE FROM issues WHERE id NOT IN (select issue_id from events)"));
        // Also after a small sweep: one that is missing is made once.
        if (sqlite)
            recreateIssueIndexes(dbConnection);
        if (sqlite && numEvents > RebuildThreshold) {
            // Copy the cluster issues that issues still name into a new table
            // rather than a NOT IN delete over a large table.
            const QString table = QStringLiteral("cluster_issues_%1").arg(QDateTime::currentSecsSinceEpoch());
            execText(dbConnection,
                     QStringLiteral("create table %1 (id INTEGER NOT NULL UNIQUE PRIMARY KEY AUTOINCREMENT,  "
                                    "agg_key varchar(32) NOT NULL UNIQUE)")
                         .arg(table),
                     SweepRetries);
            sweepStep(dbConnection, QStringLiteral("insert or ignore into %1 (id, agg_key) select cluster_issue_id,agg_key "
                                                   "from issues")
                                        .arg(table));
            sweepStep(dbConnection, QStringLiteral("DROP TABLE cluster_issues"));
            sweepStep(dbConnection, QStringLiteral("ALTER TABLE %1 RENAME TO cluster_issues").arg(table));
        } else {
            sweepStep(dbConnection,
                      QStringLiteral("DELETE FROM cluster_issues WHERE id NOT IN (select cluster_issue_id from issues)"));
        }
    } catch (const KException& e) {
        // A failed sweep never leaves issues without its indexes; the caller
        // rolls the rest back.
        if (sqlite)
            recreateIssueIndexes(dbConnection);
        throw KException(e);
    }
}

quint32 KMonitorUIExtMgr::deleteOldClusterIssues(qint32 nodeId, qint32 expirationDays, QList<QByteArray>& traceIdsList,
                                                 QList<QString>& aggKeysList)
{
    return deleteOldClusterIssues(nodeId, QDateTime::currentDateTime().addDays(-expirationDays), traceIdsList,
                                  aggKeysList);
}

quint32 KMonitorUIExtMgr::deleteOldClusterIssues(qint32 nodeId, const QDateTime& expirationTime,
                                                 QList<QByteArray>& traceIdsList, QList<QString>& aggKeysList)
{
    KDbConnectionPtr connection = temporaryConnection();
    KLOG(MON_LOG, KDebug::KDBG1) << "Deleting all events older then" << expirationTime.toString();
    const qint64 cutOff = expirationTime.toSecsSinceEpoch();
    // Each candidate with what the later steps read of it, so that the
    // groups are read once.
    TempTableLocker candidates(connection, QLatin1String(TmpEvents),
                               QStringLiteral("CREATE TEMPORARY TABLE tmp_events (id INTEGER UNIQUE PRIMARY KEY, "
                                              "request_id INTEGER, node_id INTEGER, agg_key VARCHAR(32), "
                                              "tracer_dump_file TEXT)"));
    const int pathsBefore = traceIdsList.size();
    const int keysBefore = aggKeysList.size();
    for (int attempt = 0;; ++attempt) {
        // Every attempt starts from what the caller handed in: a rolled-back
        // attempt leaves no path or key behind.
        traceIdsList.erase(traceIdsList.begin() + pathsBefore, traceIdsList.end());
        aggKeysList.erase(aggKeysList.begin() + keysBefore, aggKeysList.end());
        try {
            KDbTransaction transaction(connection.Get());
            execOnce(connection, QStringLiteral("DELETE FROM tmp_events"), {});
            // This node's groups whose last occurrence is older than the
            // cut-off, then (none of those twice) those whose issue on this
            // node is deleted: each half is found through an index ((node,
            // last time), (node, status)) rather than by joining every group
            // of the node with its issue. CROSS JOIN keeps SQLite's planner
            // from starting at the node's groups; elsewhere it is a join.
            const QString findOld =
                QStringLiteral("INSERT INTO tmp_events SELECT %1 FROM events WHERE events.node_id = ? AND "
                               "events.last_timestamp < ? AND events.cluster_issue_id <> -1 AND EXISTS (SELECT 1 FROM "
                               "issues WHERE issues.cluster_issue_id = events.cluster_issue_id AND issues.node_id = "
                               "events.node_id)")
                    .arg(QLatin1String(CandidateColumns));
            KLOG(MON_LOG, KDebug::KDBG3) << "findOldIssues() -> " << findOld << "with" << nodeId << cutOff;
            execOnce(connection, findOld, {nodeId, cutOff});
            const QString findDeleted =
                QStringLiteral("INSERT INTO tmp_events SELECT DISTINCT %1 FROM issues CROSS JOIN events WHERE "
                               "issues.node_id = ? "
                               "AND issues.status = ? AND events.cluster_issue_id = issues.cluster_issue_id AND "
                               "events.node_id = issues.node_id AND events.cluster_issue_id <> -1 AND "
                               "events.last_timestamp >= ?")
                    .arg(QLatin1String(CandidateColumns));
            KLOG(MON_LOG, KDebug::KDBG3) << "findOldIssues() -> " << findDeleted << "with" << nodeId << StatusDeleted
                                         << cutOff;
            execOnce(connection, findDeleted, {nodeId, StatusDeleted, cutOff});
            execOnce(connection,
                     QStringLiteral("INSERT INTO tmp_events SELECT DISTINCT %1 from events WHERE cluster_issue_id = -1")
                         .arg(QLatin1String(CandidateColumns)),
                     {});
            selectTracerDumpByIdAndNode(connection, nodeId, traceIdsList);
            {
                KSafeSqlQuery keys = run(connection, QStringLiteral("SELECT agg_key FROM tmp_events ORDER BY id"), {}, 0);
                while (keys.next())
                    aggKeysList << keys.value(0).toString();
            }
            const QString deleteText = QStringLiteral("delete from events where event_id IN (select id from tmp_events)");
            KLOG(MON_LOG, KDebug::KDBG3) << "deleting old event groups() -> " << deleteText;
            const int removed = execOnce(connection, deleteText, {});
            const quint32 n = removed > 0 ? static_cast<quint32>(removed) : 0;
            KLOG(MON_LOG, KDebug::KDBG3) << "findOldIssues() -> found" << n << "event groups to delete";
            if (n != 0) {
                KLOG(MON_LOG, KDebug::KDBG3) << "findOldIssues() -> found" << traceIdsList.size() - pathsBefore
                                             << "tracer IDs";
                removeIssuesFromDb(connection, n, true);
            }
            transaction.commit();
            return n;
        } catch (const KException& e) {
            // The attempt was rolled back as its transaction ended.
            const QString message = QString::fromLocal8Bit(e.what());
            if (message.toLower().contains(QLatin1String("locked")) && attempt < ExpiryAttempts - 1) {
                KLOG(MON_LOG, KDebug::KDBG1) << "deleteOldClusterIssues - " << message;
                QThread::sleep(1);
                continue;
            }
            KLOG(MON_LOG, KDebug::KERROR) << "deleteOldClusterIssues - " << message;
            traceIdsList.erase(traceIdsList.begin() + pathsBefore, traceIdsList.end());
            aggKeysList.erase(aggKeysList.begin() + keysBefore, aggKeysList.end());
            throw KException(e);
        }
    }
}

void KMonitorUIExtMgr::selectTracerDumpByIdAndNode(KDbConnectionPtr dbConnection, qint32 nodeId,
                                                   QList<QByteArray>& traceIdsList)
{
    const QString text = QStringLiteral("SELECT tracer_dump_file FROM tmp_events WHERE node_id=? ORDER BY id");
    KLOG(MON_LOG, KDebug::KDBG3) << "selectTracerDumpByIdAndNode() [searching for trace files]-> " << text << "with"
                                 << nodeId;
    KSafeSqlQuery query = run(dbConnection, text, {nodeId});
    appendDumpPaths(query, traceIdsList);
}

void KMonitorUIExtMgr::deleteObsoleteIssues(const QList<qint64>& nodesIds, QList<QString>& aggKeyList,
                                            QList<QByteArray>& traceIdsList)
{
    KDbConnectionPtr connection = temporaryConnection();
    TempTableLocker candidates(
        connection, QLatin1String(TmpEvents),
        QStringLiteral("CREATE TEMPORARY TABLE tmp_events (id INTEGER UNIQUE PRIMARY KEY, agg_key VARCHAR(32), "
                       "request_id INTEGER)"));
    const int pathsBefore = traceIdsList.size();
    const int keysBefore = aggKeyList.size();
    try {
        KDbTransaction transaction(connection.Get());
        QString select = QStringLiteral("INSERT INTO tmp_events SELECT events.event_id, events.agg_key, events.request_id "
                                        "from events LEFT JOIN issues on (events.issue_id = issues.id) WHERE "
                                        "issues.status = ?");
        QVariantList binds{StatusDeleted};
        if (!nodesIds.isEmpty()) {
            select += QStringLiteral(" OR issues.node_id NOT IN (%1)").arg(placeholders(nodesIds.size()));
            binds += boundList(nodesIds);
        }
        KLOG(MON_LOG, KDebug::KDBG3) << "findObsoleteIssues() -> " << select << "with nodes" << nodesIds;
        const int selected = execOnce(connection, select, binds);
        const quint32 found = selected > 0 ? static_cast<quint32>(selected) : 0;
        KLOG(MON_LOG, KDebug::KDBG3) << "findObsoleteIssues() -> found" << found << "event groups";
        if (found != 0) {
            {
                KSafeSqlQuery keys = run(connection, QStringLiteral("SELECT DISTINCT agg_key FROM tmp_events"), {}, 0);
                while (keys.next())
                    aggKeyList << keys.value(0).toString();
            }
            {
                const QString paths =
                    QStringLiteral("SELECT tracer_dump_file FROM events WHERE event_id IN (SELECT id from tmp_events)");
                KLOG(MON_LOG, KDebug::KDBG3) << "findObsoleteIssues() [searching for trace files]-> " << paths;
                KSafeSqlQuery query = run(connection, paths, {}, 0);
                appendDumpPaths(query, traceIdsList);
            }
            KLOG(MON_LOG, KDebug::KDBG3) << "findObsoleteIssues() -> found" << traceIdsList.size() - pathsBefore
                                         << "tracer IDs";
            // The selected event groups go in this transaction, so that the
            // sweep removes what hung on them.
            execOnce(connection, QStringLiteral("delete from events where event_id IN (select id from tmp_events)"), {});
            removeIssuesFromDb(connection, found, true);
        }
        transaction.commit();
    } catch (const KException& e) {
        // Rolled back as its transaction ended.
        traceIdsList.erase(traceIdsList.begin() + pathsBefore, traceIdsList.end());
        aggKeyList.erase(aggKeyList.begin() + keysBefore, aggKeyList.end());
        throw KException(e);
    }
}
