// The reads of stored event groups, one event's data and the events of a
// request. Each read opens a temporary connection of its own; ids enter the
// statements bound or written as integers, keys and request ids are bound.

#include "KMUIDbHandler.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KDbConnectionPtr.h"
#include "KException.h"
#include "KMDatabase.h"
#include "KMPhpEventBacktrace.h"
#include "KSafeSqlQuery.h"
#include "MonitorLog.h"

#include <QtCore/QDataStream>
#include <QtCore/QStringList>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

namespace
{
// Passed to execWithRetries by the statements in this namespace and by the readers below, except
// getEventsAttributes, which runs its statement once.
const int RetryLimit = 10;

// readGroup reads these columns by position, so a change in their order or number has to be made
// there too. The trailing space lets callers append their WHERE clause directly.
const char* const GroupColumns = "SELECT events.node_id, events.event_id, events.repeats, events.first_timestamp, "
                                 "events.last_timestamp, events.tracer_dump_file FROM events ";

// Callers keep the returned pointer in a local declared before their query. Locals are destroyed
// in reverse order, so the query is gone before its connection is released.
KDbConnectionPtr eventsConnection()
{
    return KMDatabase::instance()->getDb(KMDatabase::KM_DB_EVENTS)->getTemporaryConnection();
}

// Expects a query built from GroupColumns that already stands on a row, meaning next() has
// returned true.
KMUIDbHandler::EventGroup readGroup(const QSqlQuery& query)
{
    KMUIDbHandler::EventGroup group;
    group._nodeId = query.value(0).toByteArray();
    group._eventId = query.value(1).toInt();
    group._repeats = query.value(2).toInt();
    group._firstTimeStamp = query.value(3).toInt();
    group._lastTimeStamp = query.value(4).toInt();
    // The dump path itself is not kept, only whether there is one. NULL and an empty text both
    // count as none, so a group whose path was cleared by deleteTracingData reads as having no
    // trace files.
    group._hasTraceFiles = !query.value(5).isNull() && !query.value(5).toByteArray().isEmpty();
    return group;
}

// A named statement with the event id bound, run.
KSafeSqlQuery eventQuery(const KDbConnectionPtr& connection, const char* name, KMUIDbHandler::EventId_t eventId)
{
    KSafeSqlQuery query = connection->createQuery(QLatin1String(name));
    query.bindValue(QStringLiteral(":event_id"), eventId);
    query.execWithRetries(MON_LOG, RetryLimit);
    return query;
}
} // namespace

// Events are matched by aggregation key, not by cluster issue id, so the id is first translated
// with getAggKeyFromClusterIssue. Groups are appended and whatever the list already held stays. A
// limit of 0 is a real limit and yields no rows; only negative values leave the clause out.
void KMUIDbHandler::getIssueEventGroups(const IssueId_t& issueId, EventGroups_t& groups, qint64 limit) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getIssueEventGroups-> issueId =" << issueId;
    KDbConnectionPtr connection = eventsConnection();
    const AggKey_t aggKey = getAggKeyFromClusterIssue(issueId);
    QString text = QLatin1String(GroupColumns) +
                   QStringLiteral("WHERE events.agg_key = :agg_key ORDER BY events.first_timestamp DESC");
    // Any negative limit means none: the two databases disagree on what a
    // negative LIMIT does.
    if (limit >= 0)
        text += QStringLiteral(" LIMIT %1").arg(limit);
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(text);
    // Bound as text on purpose: Qt would bind a QByteArray as binary data, which a database need
    // not treat as equal to the same characters stored as text.
    query.bindValue(QStringLiteral(":agg_key"), QString::fromLatin1(aggKey));
    query.execWithRetries(MON_LOG, RetryLimit);
    while (query.next())
        groups << readGroup(query);
}

// An unknown id does not throw here, unlike in getEventData: the caller gets a default group with
// event id 0 and an empty node id.
KMUIDbHandler::EventGroup KMUIDbHandler::getEventGroup(const EventId_t& eventId) const
{
    KDbConnectionPtr connection = eventsConnection();
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QLatin1String(GroupColumns) + QStringLiteral("WHERE events.event_id = :event_id LIMIT 1"));
    query.bindValue(QStringLiteral(":event_id"), eventId);
    query.execWithRetries(MON_LOG, RetryLimit);
    return query.next() ? readGroup(query) : EventGroup();
}

// For rows (issue 7, event 10), (7, 12) and (9, 11), asking for "7" and "9" gives the pairs (7,
// 12) and (9, 11). Issues without events give no pair and a repeated id gives just one, so the
// result can be shorter than the input. There is no ORDER BY, so callers must match pairs by issue
// id and not by position.
KMUIDbHandler::IssueIdEventIdPairList_t
KMUIDbHandler::getRecentEventGroupsForIssues(const QList<QString>& issueIds) const
{
    IssueIdEventIdPairList_t pairs;
    KDbConnectionPtr connection = eventsConnection();
    if (issueIds.isEmpty())
        return pairs;
    // Only integers reach the statement: a text that is no decimal integer
    // counts as the id 0.
    QStringList numbers;
    // A number outside the 32-bit range also becomes 0: "7" and "3000000000" produce IN (7,0).
    for (const QString& id : issueIds)
        numbers << QString::number(id.toInt(nullptr, 10));
    const QString text = QStringLiteral("SELECT cluster_issue_id, MAX(event_id) FROM events WHERE cluster_issue_id "
                                        "IN (%1) GROUP BY cluster_issue_id")
                             .arg(numbers.join(','));
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getRecentEventGroupsForIssues-> " << text;
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(text);
    query.execWithRetries(MON_LOG, RetryLimit);
    while (query.next())
        pairs << qMakePair(query.value(0).toInt(), query.value(1).toInt());
    return pairs;
}

void KMUIDbHandler::getEventsAttributes(const QList<EventId_t>& eventIds, EventsAttributes_t& attributes) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getEventsAttributes-> eventIds =" << eventIds.size();
    KDbConnectionPtr connection = eventsConnection();
    QStringList numbers;
    for (EventId_t id : eventIds)
        numbers << QString::number(id);
    // With no ids the statement would end in "IN ()", which MySQL rejects as a syntax error. The
    // connection is opened before this test, so a failure to connect shows even for an empty list.
    if (numbers.isEmpty())
        return;
    const QString text = QStringLiteral("select event_id, attribute_id, value_str from event_attributes where "
                                        "event_id IN (%1)")
                             .arg(numbers.join(','));
    KLOG(MON_LOG, KDebug::KDBG3) << text;
    // Run once, unchecked: a failing statement reads as no attributes.
    QSqlQuery query(connection->getDatabase());
    // Has to be set before exec to take effect. The rows are read once from first to last, so Qt
    // need not cache them for moving backwards.
    query.setForwardOnly(true);
    if (!query.exec(text))
        return;
    while (query.next()) {
        const qint32 attributeId = query.value(1).toInt();
        // The subscript creates the entry on the first row of an event, so an event whose only row
        // is the skipped serialized backtrace still gets an empty map. Several rows of one event
        // gather in the same map, and entries the caller passed in are added to, not replaced.
        Attributes_t& map = attributes[query.value(0).toInt()];
        applyAttributeRow(attributeId, query.value(2), map);
    }
}

KMUIDbHandler::EventData KMUIDbHandler::getEventData(const EventId_t& eventId) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getEventData-> eventId =" << eventId;
    KDbConnectionPtr connection = eventsConnection();
    KSafeSqlQuery query = eventQuery(connection, "get_event_data", eventId);
    if (!query.next())
        throw KException(QStringLiteral("No Event found for ID: %1").arg(eventId));
    // Columns are looked up by name, so get_event_data may list them in any order. A name it does
    // not return gives index -1, and the field then ends up empty or 0.
    const QSqlRecord row = query.record();
    EventData data;
    data._extraData = query.value(row.indexOf(QStringLiteral("extra_data"))).toByteArray();
    data._tracingEventId = query.value(row.indexOf(QStringLiteral("tracer_event_num"))).toInt();
    data._tracingEventDumpFile = query.value(row.indexOf(QStringLiteral("tracer_dump_file"))).toByteArray();
    data._nodeId = query.value(row.indexOf(QStringLiteral("node_id"))).toByteArray();
    data._actionUrl = query.value(row.indexOf(QStringLiteral("action_url"))).toByteArray();
    data._actionEmail = query.value(row.indexOf(QStringLiteral("action_email"))).toByteArray();
    return data;
}

// An unknown event gives an empty key and no exception, so callers have to test for it.
KMUIDbHandler::AggKey_t KMUIDbHandler::getEventAggKey(const EventId_t& eventId) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getEventAggKey-> eventId =" << eventId;
    KDbConnectionPtr connection = eventsConnection();
    KSafeSqlQuery query = eventQuery(connection, "get_event_agg_key", eventId);
    return query.next() ? query.value(0).toByteArray() : AggKey_t();
}

KMUIDbHandler::IssueId_t KMUIDbHandler::getClusterIssueIdFromAggKey(const AggKey_t& aggKey) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getClusterIssueIdFromAggKey-> aggKey =" << aggKey;
    KDbConnectionPtr connection = eventsConnection();
    KSafeSqlQuery query = connection->createQuery(QStringLiteral("get_cluster_issue_by_agg_key"));
    query.bindValue(QStringLiteral(":agg_key"), QString::fromLatin1(aggKey));
    query.execWithRetries(MON_LOG, RetryLimit);
    return query.next() ? query.value(0).toInt() : 0;
}

void KMUIDbHandler::getEventRequestSuperGlobals(const EventId_t& eventId, SuperGlobals& superGlobals) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getEventRequestSuperGlobals-> eventId =" << eventId;
    KDbConnectionPtr connection = eventsConnection();
    KSafeSqlQuery query = eventQuery(connection, "get_event_request_super_globals", eventId);
    // The order is that of the DATA_VAR_* numbers: slot 0 is "get" (35), slot 5 "var_server" (40),
    // slot 7 "raw_post_data" (42). Reordering either list alone would file texts under the wrong
    // number.
    static const char* const columns[NUM_OF_SUPER_GLOBALS] = {"get", "post", "cookie", "session",
                                                              "env", "var_server", "files", "raw_post_data"};
    int positions[NUM_OF_SUPER_GLOBALS];
    // The record describes the columns even before the first next(), so the name lookups are done
    // once and not for every row.
    const QSqlRecord row = query.record();
    for (int slot = 0; slot < NUM_OF_SUPER_GLOBALS; ++slot)
        positions[slot] = row.indexOf(QLatin1String(columns[slot]));
    // Each row overwrites all eight slots, so the last one wins. Without a row the caller's values
    // stay as they were.
    while (query.next()) {
        for (int slot = 0; slot < NUM_OF_SUPER_GLOBALS; ++slot)
            superGlobals._values[slot] = query.value(positions[slot]).toByteArray();
    }
}

// Pass in an empty backtrace: the choice of the second source depends on whether the object holds
// frames after the first read, not on how many rows were found.
void KMUIDbHandler::getEventBacktrace(const EventId_t& eventId, KMPhpEventBacktrace& backtrace) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getEventBacktrace-> eventId =" << eventId;
    KDbConnectionPtr connection = eventsConnection();
    {
        // The inner block ends this query before the next one runs on the same connection. Values
        // are taken by position, so the column order of get_event_backtrace must fit the arguments
        // of addBacktrace.
        KSafeSqlQuery query = eventQuery(connection, "get_event_backtrace", eventId);
        while (query.next()) {
            backtrace.addBacktrace(query.value(0).toByteArray(), static_cast<quint16>(query.value(1).toLongLong()),
                                   query.value(2).toByteArray(), query.value(3).toByteArray(),
                                   query.value(4).toByteArray(), query.value(5).toBool());
        }
    }
    if (!backtrace.isEmpty())
        return;
    // Events stored since backtraces became an attribute keep their frames
    // serialized there.
    KSafeSqlQuery query = connection->createQuery(QStringLiteral("get_event_backtrace_new"));
    query.bindValue(QStringLiteral(":event_id"), eventId);
    query.bindValue(QStringLiteral(":attribute_id"), int(KMonitorDefines::EEA_SERIALIZED_BACKTRACE));
    query.execWithRetries(MON_LOG, RetryLimit);
    if (query.next()) {
        const QByteArray bytes = query.value(0).toByteArray();
        QDataStream stream(bytes);
        // The stream version fixes how Qt types are laid out in the bytes, so it must match the
        // one used for writing and be set before anything is read. Changing it would make stored
        // backtraces unreadable wherever the layouts differ.
        stream.setVersion(QDataStream::Qt_5_5);
        backtrace.fromByteArray(stream);
    }
}

// Arguments are appended in the order the statement returns them; the list is not cleared first.
void KMUIDbHandler::getEventFuncArgs(const EventId_t& eventId, QList<QByteArray>& args) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getEventFuncArgs-> eventId =" << eventId;
    KDbConnectionPtr connection = eventsConnection();
    KSafeSqlQuery query = eventQuery(connection, "get_event_func_args", eventId);
    while (query.next())
        args << query.value(0).toByteArray();
}

void KMUIDbHandler::getEventRequestPhpVersion(const EventId_t& eventId, QByteArray& phpVersion) const
{
    // Cleared before connecting, so a value from an earlier call cannot survive an unknown event
    // or a failure further down.
    phpVersion.clear();
    KDbConnectionPtr connection = eventsConnection();
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("SELECT php_version FROM requests, events where id=events.request_id and "
                                 "events.event_id = :event_id"));
    query.bindValue(QStringLiteral(":event_id"), eventId);
    query.execWithRetries(MON_LOG, RetryLimit);
    if (query.next())
        phpVersion = query.value(0).toByteArray();
}

// Ids are appended to the vector, and an unknown request leaves it unchanged.
void KMUIDbHandler::getRequestEventsByRquestUid(const QByteArray& requestUid, QVector<EventId_t>& eventIds) const
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMUIDbHandler::getRequestEventsByRquestUid-> requestUid =" << requestUid;
    KDbConnectionPtr connection = eventsConnection();
    KSafeSqlQuery query = connection->createQuery(QStringLiteral("get_request_uid_events"));
    query.bindValue(QStringLiteral(":request_id_str"), QString::fromUtf8(requestUid));
    query.execWithRetries(MON_LOG, RetryLimit);
    while (query.next())
        eventIds << query.value(0).toInt();
}
