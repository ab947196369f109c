/*
 * Builds and runs the SQL behind the monitor's issue list, issue detail and event attributes. The
 * static *Sql methods only compose text and fill a bind list, with addFiltersToQuery() adding the
 * same conditions to each listing statement; the other methods run the result. A listing works in
 * two steps on one connection: the ids of the wanted page go into a temporary table, then the full
 * rows and request components are read for the ids in it. Detail lookups go from the cluster issue
 * id to its aggregation key and from there to the stored row or event.
 */
#include "KMUIDbHandler.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KDbConnectionPtr.h"
#include "KException.h"
#include "KMDatabase.h"
#include "KMEvent.h"
#include "KSafeSqlQuery.h"
#include "MonitorLog.h"
#include "KMUIDbQuery.h"
#include "TempTableLocker.h"

#include <QtCore/QStringList>
#include <QtSql/QSqlRecord>

using namespace KMUIDbQuery;

namespace
{
// The count, id and record statements leave out issues with this status.
const qint32 StatusDeleted = 5;
// LIMIT's count when a page has no limit.
const qint64 NoLimit = 1844674407;
// Holds the cluster issue ids of one page while getIssues() runs; the later statements refer to it
// by this name.
const char* const PageTable = "temp_cluster_issue_ids_table";

// A numeric filter value as the 32-bit integer the statement binds. A value
// that is no number (a text such as "2) OR (1=1") counts as 0, quietly: the
// GUI gets the list that value selects, and the text never reaches the SQL.
qint32 numberOf(const QVariant& value)
{
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    // A number too wide for 32 bits keeps its low 32 bits: 4294967301 is bound as 5.
    return ok ? static_cast<qint32>(number) : 0;
}

// A LIKE pattern holding the text anywhere. Percent and underscore stay
// wildcards; on MySQL a backslash is LIKE's escape character, so one meant
// literally is doubled.
QString containing(const QString& text, bool mysql)
{
    // On MySQL the text a\b becomes %a\\b%. The pattern is bound and not written into the SQL, so
    // one doubling, for LIKE alone, is enough. An empty text gives %%, which matches every value
    // that is not NULL.
    QString pattern = text;
    if (mysql)
        pattern.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    return QLatin1Char('%') + pattern + QLatin1Char('%');
}

// The location column an occurred-at filter searches, per event type.
const char* occurredAtColumn(int eventType)
{
    switch (eventType) {
    case 0:
    case 6:
    case 7:
        return "issues.file_name";
    case 1:
    case 2:
        return "issues.function_name";
    case 3:
    case 4:
    case 5:
    case 8:
    case 9:
        return "issues.full_url";
    default:
        return nullptr;
    }
}

// Turns the caller's sort number into one of a fixed set of expressions. A column in ORDER BY
// can't be bound as a parameter, so this mapping is what keeps the text of the statement
// independent of the input; an unknown number falls to the default order. The page query groups by
// the events' issue id and the records query by the issues' one, hence the two forms for
// DATA_ISSUE_ID.
QString sortColumn(qint32 sortbyData, bool pageQuery, bool mysql)
{
    switch (sortbyData) {
    case KMUIDbHandler::DATA_ISSUE_ID:
        return pageQuery ? QStringLiteral("events.cluster_issue_id") : QStringLiteral("issues.cluster_issue_id");
    case KMUIDbHandler::DATA_RULE_NAME: return QStringLiteral("issues.rule_name");
    case KMUIDbHandler::DATA_EVENT_TYPE: return QStringLiteral("issues.event_type");
    case KMUIDbHandler::DATA_SEVERITY: return QStringLiteral("issues.severity");
    case KMUIDbHandler::DATA_AGG_HINT: return QStringLiteral("issues.agg_hint");
    case KMUIDbHandler::DATA_FULL_URL: return QStringLiteral("issues.full_url");
    case KMUIDbHandler::DATA_FUNCTION_NAME: return QStringLiteral("issues.function_name");
    case KMUIDbHandler::DATA_FILE_NAME: return QStringLiteral("issues.file_name");
    case KMUIDbHandler::DATA_LINE: return QStringLiteral("issues.line");
    // Repeats and timestamps belong to events, and one issue can have several, so these three sort
    // by an aggregate over the issue's group.
    case KMUIDbHandler::DATA_REPEATS: return QStringLiteral("sum(events.repeats)");
    case KMUIDbHandler::DATA_FIRST_TIMESTAMP: return QStringLiteral("min(events.first_timestamp)");
    case KMUIDbHandler::DATA_LAST_TIMESTAMP: return QStringLiteral("max(events.last_timestamp)");
    case KMUIDbHandler::DATA_STATUS: return QStringLiteral("issues.status");
    default:
        // The cluster schema has no row id; its issue id grows the same way.
        return mysql ? QStringLiteral("min(issues.id)") : QStringLiteral("issues.rowid");
    }
}

// The columns of an issue row that the listing and the detail read alike;
// the id comes from elsewhere.
void readIssueColumns(const QSqlRecord& row, KMUIDbHandler::Issue& issue)
{
    // Columns are found by name, and a name the row lacks reads as an empty value or 0, not as an
    // error. The records statement and the get_issue query must therefore both return these exact
    // names, aliases such as rule_id and repeats included.
    issue._aggKey = row.value(QStringLiteral("agg_key")).toByteArray();
    issue._ruleName = row.value(QStringLiteral("rule_name")).toByteArray();
    issue._ruleId = row.value(QStringLiteral("rule_id")).toLongLong();
    issue._eventType = row.value(QStringLiteral("event_type")).toInt();
    issue._severity = row.value(QStringLiteral("severity")).toInt();
    issue._aggHint = row.value(QStringLiteral("agg_hint")).toByteArray();
    issue._fullUrl = row.value(QStringLiteral("full_url")).toByteArray();
    issue._functionName = row.value(QStringLiteral("function_name")).toByteArray();
    issue._fileName = row.value(QStringLiteral("file_name")).toByteArray();
    issue._line = static_cast<quint32>(row.value(QStringLiteral("line")).toLongLong());
    issue._repeats = row.value(QStringLiteral("repeats")).toInt();
    issue._firstTime = row.value(QStringLiteral("first_timestamp")).toInt();
    issue._lastTime = row.value(QStringLiteral("last_timestamp")).toInt();
    issue._status = row.value(QStringLiteral("status")).toInt();
}
} // namespace

// Appends one " AND ..." piece per filter, so the query must already end inside a WHERE clause
// that has a condition, and it must join both issues and events under those names. Binds are
// positional: each piece has to append its values in the order its question marks appear, and
// after any values already in the list. User text goes only into the binds, never into the query.
void KMUIDbHandler::addFiltersToQuery(QString& query, QVariantList& binds, const Filters_t& filters, bool mysql)
{
    qint32 before = 0;
    qint32 after = 0;
    for (auto it = filters.constBegin(); it != filters.constEnd(); ++it) {
        const qint32 kind = it.key();
        const QVariant& value = it.value();
        // Null values and unknown kinds are skipped. The cast turns a negative kind into a very
        // large number, so one comparison rejects both ends of the range.
        if (value.isNull() || static_cast<quint32>(kind) > FT_FREE_TEXT)
            continue;
        // A list filter given a value that is no list sees an empty list. For most kinds that adds
        // no condition, but for FT_APP_ID it selects nothing.
        const bool isList = value.type() == QVariant::List;
        const QVariantList list = isList ? value.toList() : QVariantList();
        switch (kind) {
        case FT_STATUS: {
            if (list.isEmpty())
                break;
            QStringList terms;
            for (const QVariant& element : list) {
                terms << QStringLiteral("issues.status = ?");
                binds << numberOf(element);
            }
            query += QStringLiteral(" AND (") + terms.join(QStringLiteral(" OR ")) + QStringLiteral(")");
            break;
        }
        case FT_RULE_NAME:
            if (list.isEmpty())
                break;
            // The leading 0 is a false term that lets every name be added with the same " OR"; two
            // names give (0 OR issues.rule_name = ? OR issues.rule_name = ?).
            query += QStringLiteral(" AND (0");
            for (const QVariant& element : list) {
                query += QStringLiteral(" OR issues.rule_name = ?");
                binds << element.toString();
            }
            query += QStringLiteral(")");
            break;
        case FT_OCCURED_AT: {
            const QString pattern = containing(value.toString(), mysql);
            query += QStringLiteral(" AND (0");
            // Which column is searched depends on the type of the issue. Types 0 to 9 have a
            // column and bind the pattern once each, ten binds in all; types 10 to 30 are left
            // with (0 ), which is never true, so issues of those types don't pass this filter.
            for (int type = 0; type <= 30; ++type) {
                query += QStringLiteral(" OR (issues.event_type = %1 AND (0 ").arg(type);
                if (const char* column = occurredAtColumn(type)) {
                    query += QStringLiteral("OR %1 like ?").arg(QLatin1String(column));
                    binds << pattern;
                }
                query += QStringLiteral("))");
            }
            query += QStringLiteral(")");
            break;
        }
        case FT_BEFORE_TIMESTAMP:
            before = numberOf(value);
            break;
        case FT_AFTER_TIMESTAMP:
            after = numberOf(value);
            break;
        case FT_EVENT_TYPE:
            if (list.isEmpty())
                break;
            // One bind per element, matched by the placeholders below; the sentinel is written
            // into the text and needs no bind.
            for (const QVariant& element : list)
                binds << numberOf(element);
            // -1 is no event type: the list's closing sentinel.
            query += QStringLiteral(" AND issues.event_type in (%1,-1)").arg(placeholders(list.size()));
            break;
        case FT_SEVERITY:
            query += QStringLiteral(" AND issues.severity = ?");
            binds << numberOf(value);
            break;
        case FT_NODE_ID:
            if (value.toString().isEmpty())
                break;
            query += QStringLiteral(" AND issues.node_id = ?");
            binds << value.toString();
            break;
        case FT_APP_ID:
            // An empty list here means that no application is selected, so the condition is false
            // and the result empty, unlike the other list filters, where empty means unfiltered.
            if (list.isEmpty()) {
                query += QStringLiteral(" AND 0 ");
                break;
            }
            for (const QVariant& element : list)
                binds << numberOf(element);
            query += QStringLiteral(" AND events.app_id IN (%1) ").arg(placeholders(list.size()));
            break;
        case FT_BASE_URL:
            if (value.toString().isEmpty())
                break;
            query += QStringLiteral(" AND issues.full_url like ? ");
            binds << containing(value.toString(), mysql);
            break;
        case FT_REQUEST_COMPONENT:
            if (value.toString().isEmpty())
                break;
            // A subselect and not a join: an issue with several matching components would
            // otherwise come back as several rows and inflate sum(events.repeats).
            query += QStringLiteral(" AND issues.cluster_issue_id IN (select cluster_issue_id FROM request_components "
                                    "WHERE comp_value like ?) ");
            binds << containing(value.toString(), mysql);
            break;
        case FT_ISSUE_IDS:
            if (list.isEmpty())
                break;
            for (const QVariant& element : list)
                binds << numberOf(element);
            query += QStringLiteral(" AND issues.cluster_issue_id IN (%1)").arg(placeholders(list.size()));
            break;
        case FT_FREE_TEXT: {
            const QString pattern = containing(value.toString(), mysql);
            query += QStringLiteral(" AND (issues.full_url LIKE ? OR issues.rule_name LIKE ? OR issues.function_name "
                                    "LIKE ? OR issues.file_name LIKE ? OR issues.cluster_issue_id IN (select "
                                    "cluster_issue_id FROM request_components WHERE comp_value like ?))");
            // One bind for each of the five LIKE marks above; the two counts must change together.
            for (int i = 0; i < 5; ++i)
                binds << pattern;
            break;
        }
        }
    }
    // The bounds are applied after the loop, since they may arrive in either order, and 0 stands
    // for a bound that is not set. Together they select events that overlap the span: with after
    // 100 and before 200, an event from 50 to 150 passes (50 < 200 and 150 > 100), while one from
    // 200 to 250 does not, as both comparisons are strict.
    if (before != 0 && after != 0) {
        query += QStringLiteral(" AND events.first_timestamp < ? AND events.last_timestamp > ?");
        binds << before << after;
    } else if (before != 0) {
        query += QStringLiteral(" AND events.first_timestamp < ?");
        binds << before;
    } else if (after != 0) {
        query += QStringLiteral(" AND events.last_timestamp > ?");
        binds << after;
    }
}

// The join gives one row per event, so the ids are counted as DISTINCT. The LEFT JOIN keeps issues
// without events, but only until a filter tests an events column: NULL fails that comparison and
// the issue drops out.
QString KMUIDbHandler::issuesCountSql(const Filters_t& filters, bool mysql, QVariantList& binds)
{
    QString text = QStringLiteral(
                       "SELECT COUNT(DISTINCT issues.cluster_issue_id) cluster_issue_id, min(events.first_timestamp) "
                       "first_timestamp, max(events.last_timestamp) last_timestamp FROM issues LEFT JOIN events ON "
                       "(issues.cluster_issue_id = events.cluster_issue_id AND issues.node_id = events.node_id) WHERE "
                       "issues.cluster_issue_id > -1 AND issues.status != %1 ")
                       .arg(StatusDeleted);
    addFiltersToQuery(text, binds, filters, mysql);
    return text;
}

// Fills the temporary table with the ids of one page. The table's id is a primary key, so a
// repeated id would make the insert fail; the grouping yields each id once. The sort decides which
// ids fall on the page, but the table doesn't preserve that order, so issuesRecordsSql() has to
// sort again by the same column.
QString KMUIDbHandler::issuesPageSql(const QString& tmpTable, const Filters_t& filters, qint64 firstIssue,
                                     qint64 numOfIssues, qint32 sortbyData, bool ascendingSortby, bool mysql,
                                     QVariantList& binds)
{
    QString text = QStringLiteral("INSERT INTO %1 SELECT DISTINCT(events.cluster_issue_id) FROM events LEFT JOIN issues "
                                  "ON (issues.cluster_issue_id = events.cluster_issue_id AND issues.node_id = "
                                  "events.node_id) WHERE events.cluster_issue_id > -1 ")
                       .arg(tmpTable);
    addFiltersToQuery(text, binds, filters, mysql);
    text += QStringLiteral(" GROUP BY events.cluster_issue_id");
    // The limit is tied to the sort: with DATA_NONE neither is written, and firstIssue and
    // numOfIssues have no effect.
    if (sortbyData != DATA_NONE) {
        text += QStringLiteral(" ORDER BY ") + QLatin1Char(' ') + sortColumn(sortbyData, true, mysql);
        text += ascendingSortby ? QStringLiteral(" ASC ") : QStringLiteral(" DESC ");
        // Equal sort values are ordered newest first; the extra column is left out when it is
        // already the main one.
        if (sortbyData != DATA_LAST_TIMESTAMP)
            text += QStringLiteral(", events.last_timestamp DESC");
        text += QStringLiteral(" LIMIT ?,?");
        // Offset first, then count: firstIssue 20 with numOfIssues 10 skips twenty ids and takes
        // the next ten. A negative count means no limit, yet the two-part LIMIT still needs a
        // number. These binds come after those of the filters, as their marks do.
        binds << firstIssue << (numOfIssues < 0 ? NoLimit : numOfIssues);
    }
    return text;
}

// Every matching id, without order or limit. Events that have no issue row are dropped by the
// status test, because their joined status is NULL.
QString KMUIDbHandler::issuesIdsSql(const Filters_t& filters, bool mysql, QVariantList& binds)
{
    QString text = QStringLiteral("select DISTINCT(issues.cluster_issue_id) FROM events LEFT JOIN issues ON "
                                  "(issues.cluster_issue_id = events.cluster_issue_id AND issues.node_id = "
                                  "events.node_id) WHERE issues.status != %1 ")
                       .arg(StatusDeleted);
    addFiltersToQuery(text, binds, filters, mysql);
    return text;
}

// Reads one row per issue of the page. The filters are applied again although the table already
// holds only matching ids: they restrict which events enter the sums and timestamps. An issue with
// events of 3 and 4 repeats, of which only the second lies in the filtered time span, shows 4 and
// not 7.
QString KMUIDbHandler::issuesRecordsSql(const QString& tmpTable, const Filters_t& filters, qint32 sortbyData,
                                        bool ascendingSortby, bool mysql, QVariantList& binds)
{
    QString text = QStringLiteral(
                       "SELECT issues.agg_key, issues.cluster_issue_id, matched_rules.id as rule_id, issues.rule_name, "
                       "issues.event_type, issues.severity, issues.agg_hint, issues.full_url, issues.function_name, "
                       "issues.file_name, issues.line, sum(events.repeats) repeats, min(events.first_timestamp) "
                       "first_timestamp, max(events.last_timestamp) last_timestamp, issues.status FROM issues LEFT "
                       "JOIN events ON (issues.cluster_issue_id = events.cluster_issue_id AND issues.node_id = "
                       "events.node_id) LEFT JOIN matched_rules ON (issues.rule_name = matched_rules.rule_name AND "
                       "matched_rules.event_id = events.event_id) WHERE (issues.status < %1 OR issues.status > %1) ")
                       .arg(StatusDeleted);
    text += QStringLiteral("AND issues.cluster_issue_id IN (select id from %1) ").arg(tmpTable);
    addFiltersToQuery(text, binds, filters, mysql);
    text += QStringLiteral(" GROUP BY issues.cluster_issue_id");
    if (sortbyData != DATA_NONE) {
        text += QStringLiteral(" ORDER BY ") + sortColumn(sortbyData, false, mysql);
        text += ascendingSortby ? QStringLiteral(" ASC ") : QStringLiteral(" DESC ");
        if (sortbyData != DATA_LAST_TIMESTAMP)
            text += QStringLiteral(", max(events.last_timestamp) DESC");
    }
    return text;
}

// Fetches the components of the whole page at once, which spares a query per issue. The table name
// is put in as text because an identifier can't be bound.
QString KMUIDbHandler::requestComponentsSql(const QString& tmpTable)
{
    return QStringLiteral("select cluster_issue_id,comp_name,comp_value from request_components WHERE cluster_issue_id "
                          "IN (select id from %1)")
        .arg(tmpTable);
}

// Only the existence of a trace file matters, so one row is enough; a NULL file name fails the
// comparison just as an empty one does.
const char* const KMUIDbHandler::TraceFileOfKeySql =
    "SELECT tracer_dump_file FROM events WHERE agg_key = ? AND tracer_dump_file != '' LIMIT 1";
const char* const KMUIDbHandler::AppIdsOfIssueSql = "SELECT distinct(app_id) from events where cluster_issue_id=?";

qint64 KMUIDbHandler::getIssuesCount(const Filters_t& filters) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getIssuesCount";
    KDbConnectionPtr connection = listingConnection();
    QVariantList binds;
    const QString text = issuesCountSql(filters, isMySql(connection), binds);
    KLOG(MON_LOG, KDebug::KDBG3) << "KMUIDbHandler::getIssuesCount->" << text;
    KSafeSqlQuery query = run(connection, text, binds);
    const qint64 count = query.next() ? query.value(0).toInt() : 0;
    KLOG(MON_LOG, KDebug::KDBG3) << "KMUIDbHandler::getIssuesCount-> issuesCount =" << count;
    return count;
}

quint32 KMUIDbHandler::getIssuesIds(KDbConnectionPtr dbConnection, const QString& tmpTable, const Filters_t& filters,
                                    qint64 firstIssue, qint64 numOfIssues, qint32 sortbyData,
                                    bool ascendingSortby) const
{
    QVariantList binds;
    const QString text = issuesPageSql(tmpTable, filters, firstIssue, numOfIssues, sortbyData, ascendingSortby,
                                       isMySql(dbConnection), binds);
    KLOG(MON_LOG, KDebug::KDBG3) << "KMUIDbHandler::getIssuesIds->" << text;
    KSafeSqlQuery query = run(dbConnection, text, binds);
    // Qt reports -1 when the number of affected rows can't be determined. Without the clamp the
    // cast would turn that into 4294967295; as 0 it makes getIssues() return an empty page.
    return static_cast<quint32>(qMax(0, query.numRowsAffected()));
}

// Adds to the list without clearing it first.
void KMUIDbHandler::getIssuesIds(QList<qint32>& ids, const Filters_t& filters) const
{
    KDbConnectionPtr connection = listingConnection();
    QVariantList binds;
    const QString text = issuesIdsSql(filters, isMySql(connection), binds);
    KLOG(MON_LOG, KDebug::KDBG3) << "KMUIDbHandler::getIssuesIds->" << text;
    KSafeSqlQuery query = run(connection, text, binds);
    while (query.next())
        ids << static_cast<qint32>(query.value(0).toUInt());
}

// Appends the page to the list, in sort order. Every statement has to run on the connection
// obtained here, because a temporary table is visible only to the connection that created it.
void KMUIDbHandler::getIssues(IssuesList_t& issues, const Filters_t& filters, qint64 firstIssue, qint64 numOfIssues,
                              qint32 sortbyData, bool ascendingSortby) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getIssues";
    KDbConnectionPtr connection = listingConnection();
    KLOG(MON_LOG, KDebug::KDBG3) << "== > Using connection: " << connection->getDatabase().connectionName();
    const bool mysql = isMySql(connection);
    const QString table = QLatin1String(PageTable);
    // Declared after the connection and before the queries that read the table: locals are
    // destroyed in reverse order, so the queries end first, then the locker, and the connection is
    // released last.
    TempTableLocker locker(connection, table,
                           QStringLiteral("CREATE TEMPORARY TABLE %1 (id INTEGER UNIQUE PRIMARY KEY)").arg(table));
    const quint32 written =
        getIssuesIds(connection, table, filters, firstIssue, numOfIssues, sortbyData, ascendingSortby);
    KLOG(MON_LOG, KDebug::KDBG3) << "KMUIDbHandler::getIssues - Got" << written << "cluster issues";
    if (written == 0)
        return;

    QVariantList binds;
    const QString text = issuesRecordsSql(table, filters, sortbyData, ascendingSortby, mysql, binds);
    KLOG(MON_LOG, KDebug::KDBG3) << "KMUIDbHandler::getIssues->" << text;
    KSafeSqlQuery records = run(connection, text, binds);

    const QString componentsText = requestComponentsSql(table);
    KLOG(MON_LOG, KDebug::KDBG3) << "KMUIDbHandler::getIssues->(requestCompQUery)" << componentsText;
    // Components grouped by cluster issue id, read completely before the issue rows are walked. An
    // issue without components gets an empty list from value() below.
    QHash<qint32, RequestComponents_t> components;
    {
        KSafeSqlQuery query = run(connection, componentsText, QVariantList());
        while (query.next())
            components[query.value(0).toInt()] << qMakePair(query.value(1).toByteArray(), query.value(2).toByteArray());
    }

    while (records.next()) {
        const QSqlRecord row = records.record();
        Issue issue;
        readIssueColumns(row, issue);
        issue._id = row.value(QStringLiteral("cluster_issue_id")).toInt();
        // This and the next line run one statement each for every issue, so a page of 50 issues
        // costs 100 statements on top of the three for the page.
        issue._hasTraceFiles = hasIssueTraceFiles(connection, issue._aggKey);
        doGetIssueAppIds(connection, issue._id, issue._appIds);
        issue._requestComponents = components.value(issue._id);
        issues << issue;
    }
}

KMUIDbHandler::IssueId_t KMUIDbHandler::getMaxIssueId() const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getMaxIssueId";
    KDbConnectionPtr connection = temporaryConnection();
    KSafeSqlQuery query = connection->createQuery(QStringLiteral("max_issue_id"));
    query.execWithRetries(MON_LOG, RetryLimit);
    // 0 stands both for a query without a row and for a NULL maximum.
    const IssueId_t id = query.next() ? query.value(0).toInt() : 0;
    KLOG(MON_LOG, KDebug::KDBG3) << "KMUIDbHandler::getMaxIssueId-> maxIssueId =" << id;
    return id;
}

QList<QByteArray> KMUIDbHandler::getRulesNames() const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getRuleNames";
    KDbConnectionPtr connection = temporaryConnection();
    KSafeSqlQuery query = connection->createQuery(QStringLiteral("get_rules_names"));
    query.execWithRetries(MON_LOG, RetryLimit);
    QList<QByteArray> names;
    while (query.next())
        names << query.value(0).toByteArray();
    return names;
}

// Collects one issue from several queries: components by issue id, then the aggregation key, then
// the row for that key, and last the trace and application lookups. It throws a KException when no
// row is found, so a caller never gets a half-filled issue back.
KMUIDbHandler::Issue KMUIDbHandler::getIssueData(const IssueId_t& issueId) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getIssueData-> issueId =" << issueId;
    KDbConnectionPtr connection = temporaryConnection();
    Issue issue;
    const QString componentsText =
        QStringLiteral("select comp_name,comp_value from request_components WHERE cluster_issue_id=:cluster_issue_id");
    KLOG(MON_LOG, KDebug::KDBG3) << "KMUIDbHandler::getIssueData->" << componentsText;
    {
        KSafeSqlQuery query(connection->getDatabase(), true);
        query.prepare(componentsText);
        query.bindValue(QStringLiteral(":cluster_issue_id"), issueId);
        query.execWithRetries(MON_LOG, RetryLimit);
        while (query.next()) {
            const QByteArray name = query.value(0).toByteArray();
            const QByteArray value = query.value(1).toByteArray();
            KLOG(MON_LOG, KDebug::KDBG3) << "Found request components:" << name << value;
            issue._requestComponents << qMakePair(name, value);
        }
    }
    // The get_issue query is keyed by aggregation key, so the id has to be translated first; the
    // helper obtains a connection of its own.
    const AggKey_t aggKey = getAggKeyFromClusterIssue(issueId);
    KSafeSqlQuery query = connection->createQuery(QStringLiteral("get_issue"));
    query.bindValue(QStringLiteral(":agg_key"), QString::fromLatin1(aggKey));
    query.execWithRetries(MON_LOG, RetryLimit);
    if (!query.next())
        throw KException(QStringLiteral("No Issue found for issueId: %1").arg(issueId));
    const QSqlRecord row = query.record();
    readIssueColumns(row, issue);
    // readIssueColumns() leaves the id unset, so it is taken from the argument.
    issue._id = issueId;
    issue._hasTraceFiles = hasIssueTraceFiles(connection, issue._aggKey);
    doGetIssueAppIds(connection, issue._id, issue._appIds);
    return issue;
}

KMUIDbHandler::AggKey_t KMUIDbHandler::getAggKeyFromClusterIssue(const IssueId_t& issueId) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getAggKeyFromIssue-> issueId =" << issueId;
    KDbConnectionPtr connection = temporaryConnection();
    KSafeSqlQuery query = connection->createQuery(QStringLiteral("get_cluster_agg_key_by_id"));
    query.bindValue(QStringLiteral(":id"), issueId);
    query.execWithRetries(MON_LOG, RetryLimit);
    return query.next() ? query.value(0).toByteArray() : AggKey_t();
}

bool KMUIDbHandler::hasIssueTraceFiles(KDbConnectionPtr connection, AggKey_t aggKey) const
{
    const QString text = QLatin1String(TraceFileOfKeySql);
    KLOG(MON_LOG, KDebug::KDBG3) << "Fetching TRACE_ID for Issue with aggregation key" << aggKey;
    KLOG(MON_LOG, KDebug::KDBG3) << text;
    // The key is bound as text. As a QByteArray it would reach SQLite as a blob, which never
    // equals a text value.
    KSafeSqlQuery query = run(connection, text, QVariantList{QString::fromLatin1(aggKey)});
    if (query.next()) {
        KLOG(MON_LOG, KDebug::KDBG3) << "Issue with aggregation key" << aggKey << "has trace file";
        return true;
    }
    KLOG(MON_LOG, KDebug::KDBG3) << "No trace file is associated with issue" << aggKey;
    return false;
}

void KMUIDbHandler::doGetIssueAppIds(KDbConnectionPtr connection, const IssueId_t& issueId,
                                     AppIdList_t& appIds) const
{
    appIds.clear();
    KSafeSqlQuery query = run(connection, QLatin1String(AppIdsOfIssueSql), QVariantList{issueId});
    while (query.next())
        appIds << query.value(0).toInt();
}

// Resolves the issue to its aggregation key, the key to an event id, and reads that event's
// attributes. When no event is found, the map stays as the caller passed it.
void KMUIDbHandler::getIssueAttributes(const IssueId_t& issueId, Attributes_t& attributes) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getIssueAttributes-> issueId =" << issueId;
    KDbConnectionPtr connection = temporaryConnection();
    const AggKey_t aggKey = getAggKeyFromClusterIssue(issueId);
    KSafeSqlQuery query = connection->createQuery(QStringLiteral("get_issue_event_id"));
    query.bindValue(QStringLiteral(":agg_key"), QString::fromLatin1(aggKey));
    query.execWithRetries(MON_LOG, RetryLimit);
    if (query.next())
        getEventAttributes(query.value(0).toInt(), attributes);
}

void KMUIDbHandler::getEventAttributes(const qint32& eventId, Attributes_t& attributes) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getEventAttributes-> eventId =" << eventId;
    KDbConnectionPtr connection = temporaryConnection();
    KSafeSqlQuery query = connection->createQuery(QStringLiteral("get_event_attributes"));
    query.bindValue(QStringLiteral(":event_id"), eventId);
    query.execWithRetries(MON_LOG, RetryLimit);
    while (query.next())
        applyAttributeRow(query.value(0).toInt(), query.value(1), attributes);
}

// Handles one attribute row in one of three ways. The row with all the serialized extras is
// unpacked and each attribute in it stored under its own id; a serialized backtrace is left out;
// any other row is stored as it is.
void KMUIDbHandler::applyAttributeRow(qint32 attributeId, const QVariant& value, Attributes_t& attributes)
{
    if (attributeId == KMonitorDefines::EEA_SERIALIZED_EXTRA_ATTR_ALL) {
        QMap<KMonitorDefines::EVENT_EXTRA_ATTRIBUTES_t, QVariant> decoded;
        KMEvent::unSerializedExtData(value.toByteArray(), decoded);
        for (auto it = decoded.constBegin(); it != decoded.constEnd(); ++it)
            attributes.insert(it.key(), it.value());
    } else if (attributeId != KMonitorDefines::EEA_SERIALIZED_BACKTRACE) {
        attributes.insert(attributeId, value);
    }
}

// An empty key means either that no row exists or that the query failed; a KException is logged
// and not passed on, unlike in getIssueData().
KMUIDbHandler::AggKey_t KMUIDbHandler::getIssueAggKey(qint32 issueId) const
{
    try {
        KDbConnectionPtr connection = temporaryConnection();
        KSafeSqlQuery query = connection->createQuery(QStringLiteral("get_issue_agg_key"));
        query.bindValue(QStringLiteral(":issue_id"), issueId);
        query.execWithRetries(MON_LOG, RetryLimit);
        if (query.next())
            return query.value(0).toByteArray();
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KDBG1) << "getIssueAggKey failed: " << e.what();
    }
    return AggKey_t();
}

// The keys come in the order of the database, not of the ids, and an id without a row leaves no
// gap: for ids 7 and 9 with only 9 stored, the list has one key. Results can't be matched to the
// ids by position.
QList<KMUIDbHandler::AggKey_t> KMUIDbHandler::getIssuesAggKeys(const QList<qint32>& issueIds) const
{
    QList<AggKey_t> keys;
    // Without this return the statement would contain "IN ()", which MySQL rejects as a syntax
    // error.
    if (issueIds.isEmpty())
        return keys;
    try {
        QVariantList binds;
        for (qint32 id : issueIds)
            binds << id;
        KSafeSqlQuery query =
            run(temporaryConnection(),
                QStringLiteral("SELECT agg_key FROM issues WHERE id IN (%1)").arg(placeholders(issueIds.size())), binds);
        while (query.next())
            keys << query.value(0).toByteArray();
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KDBG1) << "getIssuesAggKeys failed: " << e.what();
        // Drops keys read before the failure, so a caller gets the complete result or an empty
        // list, never a part.
        keys.clear();
    }
    return keys;
}
