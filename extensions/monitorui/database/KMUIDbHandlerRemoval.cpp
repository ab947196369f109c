// The lookups behind removing issues and changing their status (cluster issue
// ids to aggregation keys, keys to every node's issue rows) and the trace
// dump references of event groups. Every value is bound; long id and path
// lists go in slices of one statement each.

#include "KMUIDbHandler.h"

#include "KDbTransaction.h"
#include "KException.h"
#include "KMUIDbQuery.h"

using namespace KMUIDbQuery;

namespace
{
// Runs the statement made from `pattern` (its %1 the placeholders) once per
// slice of the values, on one connection, handing each run query to `read`.
template <typename T, typename Read>
void runInSlices(const KDbConnectionPtr& connection, const QString& pattern, const QList<T>& values, int retries,
                 Read read)
{
    for (int first = 0; first < values.size(); first += InListSlice) {
        const QList<T> slice = values.mid(first, InListSlice);
        QVariantList binds;
        for (const T& value : slice)
            binds << QVariant::fromValue(value);
        KSafeSqlQuery query = run(connection, pattern.arg(placeholders(slice.size())), binds, retries);
        read(query);
    }
}
} // namespace

QList<KMUIDbHandler::AggKey_t> KMUIDbHandler::findClusterIssuesAggKeys(const QList<qint32>& clusterIssueIds) const
{
    QList<AggKey_t> keys;
    if (clusterIssueIds.isEmpty())
        return keys;
    runInSlices(temporaryConnection(), QStringLiteral("SELECT agg_key FROM cluster_issues WHERE id IN (%1)"),
                clusterIssueIds, RetryLimit, [&](KSafeSqlQuery& query) {
                    while (query.next())
                        keys << query.value(0).toByteArray();
                });
    return keys;
}

QList<KMUIDbHandler::AggKey_t> KMUIDbHandler::getClusterIssuesAggKeys(const QList<qint32>& clusterIssueIds) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getClusterIssuesAggKeys";
    try {
        return findClusterIssuesAggKeys(clusterIssueIds);
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KDBG1) << "getClusterIssuesAggKeys failed: " << e.what();
        return QList<AggKey_t>();
    }
}

QList<KMUIDbHandler::IssueId_t> KMUIDbHandler::findIssueIdsOfAggKeys(const QList<AggKey_t>& aggKeys) const
{
    // Keys are text columns: bound as bytes they would match nothing on SQLite.
    QList<QString> keys;
    for (const AggKey_t& key : aggKeys)
        keys << QString::fromLatin1(key);
    QList<IssueId_t> ids;
    runInSlices(temporaryConnection(), QStringLiteral("SELECT id FROM issues WHERE agg_key IN (%1) ORDER BY id"),
                keys, RetryLimit, [&](KSafeSqlQuery& query) {
                    while (query.next())
                        ids << query.value(0).toInt();
                });
    return ids;
}

bool KMUIDbHandler::deleteTracingData(const QList<QString>& traceFiles) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::deleteTracingData";
    if (traceFiles.isEmpty()) {
        KLOG(MON_LOG, KDebug::KDBG3) << "No trace files to delete";
        return true;
    }
    KDbConnectionPtr connection;
    try {
        connection = temporaryConnection();
        KLOG(MON_LOG, KDebug::KDBG3) << "== > Using connection: " << connection->getDatabase().connectionName();
        KDbTransaction transaction(connection.Get());
        KLOG(MON_LOG, KDebug::KDBG2) << "KMUIDbHandler::deleteTracingData: ids" << QStringList(traceFiles).join(',');
        runInSlices(connection, QStringLiteral("UPDATE events SET tracer_dump_file = '' WHERE tracer_dump_file IN (%1)"),
                    traceFiles, RetryLimit, [](KSafeSqlQuery&) {});
        transaction.commit();
        return true;
    } catch (const KException& e) {
        // What the transaction began is rolled back as it ends.
        KLOG(MON_LOG, KDebug::KERROR) << "KMUIDbHandler::deleteTracingData:" << e.what();
        return false;
    }
}

QMap<QString, qint32> KMUIDbHandler::getClusterIssueIdsByTraceFiles(const QList<QString>& traceFiles) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getClusterIssueIdsByTraceFiles-> traceFile ="
                                 << "(" + QStringList(traceFiles).join(QStringLiteral(", ")) + ")";
    QMap<QString, qint32> ids;
    if (traceFiles.isEmpty())
        return ids;
    try {
        // Run once: a failed statement only means no mapping.
        runInSlices(temporaryConnection(),
                    QStringLiteral("select tracer_dump_file, cluster_issue_id from events where tracer_dump_file IN (%1)"),
                    traceFiles, 0, [&](KSafeSqlQuery& query) {
                        while (query.next())
                            ids.insert(query.value(0).toString(), query.value(1).toInt());
                    });
    } catch (const KException&) {
        ids.clear();
    }
    return ids;
}
