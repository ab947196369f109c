#ifndef KMUIDBHANDLER_H
#define KMUIDBHANDLER_H

#include "KMonitorDefines.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVector>

class KDbConnectionPtr;
class KMPhpEventBacktrace;

/// The issues module's queries over the monitor database. Stateless: every
/// operation opens a temporary connection of its own, and every value that
/// reaches SQL is bound as a parameter, never written into the statement.
class KMUIDbHandler
{
public:
    typedef QByteArray AggKey_t;
    typedef qint32 IssueId_t;
    typedef QList<QPair<QByteArray, QByteArray>> RequestComponents_t;
    typedef QList<qint32> AppIdList_t;
    typedef QHash<qint32, QVariant> Attributes_t;

    /// Filter kinds of an issue list (the KM_FILTER_* numbers).
    enum FILTER_TYPES_t : qint32
    {
        FT_STATUS = 0,
        FT_RULE_NAME = 1,
        FT_OCCURED_AT = 2,
        FT_BEFORE_TIMESTAMP = 3,
        FT_AFTER_TIMESTAMP = 4,
        FT_EVENT_TYPE = 5,
        FT_SEVERITY = 6,
        FT_NODE_ID = 7,
        FT_APP_ID = 8,
        FT_BASE_URL = 9,
        FT_REQUEST_COMPONENT = 10,
        FT_ISSUE_IDS = 11,
        FT_FREE_TEXT = 12,
        FIRST_FILTER_TYPE = 0,
        LAST_FILTER_TYPE = 13,
        NUM_OF_FILTER_TYPES = 12
    };
    /// One value per kind: a 64-bit integer, a text, or a list of 32-bit
    /// integers and texts.
    typedef QHash<qint32, QVariant> Filters_t;

    /// Keys of the arrays handed to PHP and sort columns of issue listings
    /// (the KM_DATA_* numbers).
    enum DATA_t : qint32
    {
        DATA_ISSUE_ID = 0,
        DATA_NODE_ID = 1,
        DATA_AGG_KEY = 2,
        DATA_RULE_ID = 3,
        DATA_RULE_NAME = 4,
        DATA_EVENT_TYPE = 5,
        DATA_SEVERITY = 6,
        DATA_AGG_HINT = 7,
        DATA_FULL_URL = 8,
        DATA_FUNCTION_NAME = 9,
        DATA_FILE_NAME = 10,
        DATA_LINE = 11,
        DATA_REPEATS = 12,
        DATA_FIRST_TIMESTAMP = 13,
        DATA_LAST_TIMESTAMP = 14,
        DATA_STATUS = 15,
        DATA_HAS_TRACE_FILES = 16,
        DATA_EVENT_ID = 17,
        DATA_ATTR = 18,
        DATA_BACKTRACE = 19,
        DATA_FUNC_DETAILS = 20,
        DATA_FUNCTION_ARGS = 21,
        DATA_ISSUE_AGG_KEY_ATTRIBUTES = 22,
        DATA_TRACER = 23,
        DATA_BACKTRACE_CLASS_NAME = 24,
        DATA_BACKTRACE_OBJECT_NAME = 25,
        DATA_BACKTRACE_FUNCTION_NAME = 26,
        DATA_BACKTRACE_LINE_NUMBER = 27,
        DATA_BACKTRACE_FILE = 28,
        DATA_BACKTRACE_IS_STATIC = 29,
        DATA_REQUEST_COMPONENTS = 30,
        DATA_ISSUE_APP_IDS = 31,
        DATA_ACTION_URL = 32,
        DATA_ACTION_EMAIL = 33,
        DATA_SUPER_GLOBALS = 34,
        DATA_VAR_GET = 35,
        DATA_VAR_POST = 36,
        DATA_VAR_COOKIE = 37,
        DATA_VAR_SESSION = 38,
        DATA_VAR_ENV = 39,
        DATA_VAR_SERVER = 40,
        DATA_VAR_FILES = 41,
        DATA_VAR_RAW_POST_DATA = 42,
        DATA_NONE = 43,
        DATA_TRACER_EVENT_NUM = 44,
        DATA_TRACER_DUMP_FILE = 45,
        DATA_EVENT_GROUP_EXTRA_DATA = 46,
        DATA_PHP_VERSION = 47,
        FIRST_SUPER_GLOBALS = DATA_VAR_GET,
        NUM_OF_SUPER_GLOBALS = 8
    };

    /// One cluster issue: the rows of every node sharing its cluster issue id.
    struct Issue {
        AggKey_t _aggKey;
        IssueId_t _id = 0;
        QByteArray _ruleName;
        qint64 _ruleId = 0;
        qint32 _eventType = 0;
        qint32 _severity = 0;
        QByteArray _aggHint;
        QByteArray _fullUrl;
        QByteArray _functionName;
        QByteArray _fileName;
        quint32 _line = 0;
        qint32 _repeats = 0;
        qint64 _firstTime = 0;
        qint64 _lastTime = 0;
        qint32 _status = 0;
        bool _hasTraceFiles = false;
        RequestComponents_t _requestComponents;
        AppIdList_t _appIds;
    };
    typedef QList<Issue> IssuesList_t;

    typedef qint32 EventId_t;
    typedef qint32 TracingEventId_t;
    typedef QByteArray NodeId_t;

    /// One stored event group: an `events` row.
    struct EventGroup {
        NodeId_t _nodeId;
        EventId_t _eventId = 0;
        qint32 _repeats = 0;
        qint64 _firstTimeStamp = 0;
        qint64 _lastTimeStamp = 0;
        bool _hasTraceFiles = false;
    };
    typedef QList<EventGroup> EventGroups_t;
    /// (cluster issue id, event id) pairs in the order the database gave them.
    typedef QList<QPair<qint32, qint32>> IssueIdEventIdPairList_t;
    /// Attribute maps by event id, in ascending event id.
    typedef QMap<EventId_t, Attributes_t> EventsAttributes_t;

    /// The stored data of one event with the rule action that ran for it.
    struct EventData {
        QByteArray _extraData;
        TracingEventId_t _tracingEventId = 0;
        QByteArray _tracingEventDumpFile;
        NodeId_t _nodeId;
        NodeId_t _actionEmail;
        NodeId_t _actionUrl;
    };
    /// The stored super-global texts of a request, slot i holding the one
    /// whose DATA_VAR_* number is FIRST_SUPER_GLOBALS + i.
    struct SuperGlobals {
        QByteArray _values[NUM_OF_SUPER_GLOBALS];
    };

    /// Appends the conjuncts of the filters to a statement that ends inside its
    /// WHERE clause, with one positional placeholder per value, and the values
    /// to `binds` in placeholder order. `mysql` selects the LIKE escaping of
    /// the cluster database (a backslash is its escape character). Numeric
    /// values are bound as 32-bit integers; one that is no number counts as 0
    /// (and a time bound of 0 as none). Throws nothing.
    static void addFiltersToQuery(QString& query, QVariantList& binds, const Filters_t& filters, bool mysql);

    // The statements of the listing, as the operations below run them (the
    // values go to `binds` in placeholder order); their query plans are
    // checked against the indexes of the creation scripts.
    static QString issuesCountSql(const Filters_t& filters, bool mysql, QVariantList& binds);
    static QString issuesPageSql(const QString& tmpTable, const Filters_t& filters, qint64 firstIssue,
                                 qint64 numOfIssues, qint32 sortbyData, bool ascendingSortby, bool mysql,
                                 QVariantList& binds);
    static QString issuesIdsSql(const Filters_t& filters, bool mysql, QVariantList& binds);
    static QString issuesRecordsSql(const QString& tmpTable, const Filters_t& filters, qint32 sortbyData,
                                    bool ascendingSortby, bool mysql, QVariantList& binds);
    static QString requestComponentsSql(const QString& tmpTable);
    /// Per listed issue: one bound aggregation key, one bound cluster issue id.
    static const char* const TraceFileOfKeySql;
    static const char* const AppIdsOfIssueSql;

    qint64 getIssuesCount(const Filters_t& filters) const;
    /// Writes one page of cluster issue ids into the table on the connection;
    /// the number of ids written.
    quint32 getIssuesIds(KDbConnectionPtr dbConnection, const QString& tmpTable, const Filters_t& filters,
                         qint64 firstIssue, qint64 numOfIssues, qint32 sortbyData, bool ascendingSortby) const;
    /// Appends the ids of every matching issue that is not deleted.
    void getIssuesIds(QList<qint32>& ids, const Filters_t& filters) const;
    /// Appends one page of issue records.
    void getIssues(IssuesList_t& issues, const Filters_t& filters, qint64 firstIssue, qint64 numOfIssues,
                   qint32 sortbyData, bool ascendingSortby) const;
    /// The highest cluster issue id, 0 when there is none.
    IssueId_t getMaxIssueId() const;
    QList<QByteArray> getRulesNames() const;

    /// Throws KException "No Issue found for issueId: %1" when there is none.
    Issue getIssueData(const IssueId_t& issueId) const;
    AggKey_t getAggKeyFromClusterIssue(const IssueId_t& issueId) const;
    bool hasIssueTraceFiles(KDbConnectionPtr connection, AggKey_t aggKey) const;
    void doGetIssueAppIds(KDbConnectionPtr connection, const IssueId_t& issueId, AppIdList_t& appIds) const;
    void getIssueAttributes(const IssueId_t& issueId, Attributes_t& attributes) const;
    void getEventAttributes(const qint32& eventId, Attributes_t& attributes) const;

    /// The aggregation key of the issue row with that id; empty when there is
    /// none or the lookup failed (logged).
    AggKey_t getIssueAggKey(qint32 issueId) const;
    /// The keys of the issue rows with those ids; empty when the lookup
    /// failed (logged) or matched nothing.
    QList<AggKey_t> getIssuesAggKeys(const QList<qint32>& issueIds) const;

    // Removal, status changes and trace references.
    /// The keys of the cluster issues with those ids; empty when none matched
    /// or the lookup failed (logged).
    QList<AggKey_t> getClusterIssuesAggKeys(const QList<qint32>& clusterIssueIds) const;
    /// The same lookup for callers that must tell a failure from no match:
    /// throws KException.
    QList<AggKey_t> findClusterIssuesAggKeys(const QList<qint32>& clusterIssueIds) const;
    /// The ids of the issue rows of every node that carry one of the keys.
    /// Throws KException.
    QList<IssueId_t> findIssueIdsOfAggKeys(const QList<AggKey_t>& aggKeys) const;
    /// Clears the dump path of every event group naming one of the paths, in
    /// one transaction; false when it failed (logged, rolled back).
    bool deleteTracingData(const QList<QString>& traceFiles) const;
    /// The cluster issue id of the event groups naming each path (the last row
    /// read wins); a failed query gives no entry.
    QMap<QString, qint32> getClusterIssueIdsByTraceFiles(const QList<QString>& traceFiles) const;

    /// Appends the event groups of the cluster issue, latest first occurrence
    /// first; a limit of -1 means none.
    void getIssueEventGroups(const IssueId_t& issueId, EventGroups_t& groups, qint64 limit) const;
    EventGroup getEventGroup(const EventId_t& eventId) const;
    /// The largest event id of each listed cluster issue that has events.
    IssueIdEventIdPairList_t getRecentEventGroupsForIssues(const QList<QString>& issueIds) const;
    /// Adds an entry per event that has attribute rows. Only a failure to
    /// connect throws; a failing statement reads as no rows.
    void getEventsAttributes(const QList<EventId_t>& eventIds, EventsAttributes_t& attributes) const;

    /// Throws KException "No Event found for ID: %1" when there is none.
    EventData getEventData(const EventId_t& eventId) const;
    AggKey_t getEventAggKey(const EventId_t& eventId) const;
    /// 0 when no cluster issue has the key.
    IssueId_t getClusterIssueIdFromAggKey(const AggKey_t& aggKey) const;
    void getEventRequestSuperGlobals(const EventId_t& eventId, SuperGlobals& superGlobals) const;
    /// Appends the frames: the backtrace rows, or else the serialized form.
    void getEventBacktrace(const EventId_t& eventId, KMPhpEventBacktrace& backtrace) const;
    void getEventFuncArgs(const EventId_t& eventId, QList<QByteArray>& args) const;
    /// Empty when the request is unknown.
    void getEventRequestPhpVersion(const EventId_t& eventId, QByteArray& phpVersion) const;
    void getRequestEventsByRquestUid(const QByteArray& requestUid, QVector<EventId_t>& eventIds) const;

private:
    /// One `event_attributes` row into an attribute map: the serialized
    /// extra data is decoded into its attributes, the serialized backtrace
    /// skipped, any other row stored under its id.
    static void applyAttributeRow(qint32 attributeId, const QVariant& value, Attributes_t& attributes);
};

#endif // KMUIDBHANDLER_H
