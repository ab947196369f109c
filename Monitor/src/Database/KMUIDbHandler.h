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

class KDbConnectionPtr;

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
        DATA_ISSUE_AGG_KEY_ATTRIBUTES = 22,
        DATA_REQUEST_COMPONENTS = 30,
        DATA_ISSUE_APP_IDS = 31,
        DATA_NONE = 43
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

    /// Appends the conjuncts of the filters to a statement that ends inside its
    /// WHERE clause, with one positional placeholder per value, and the values
    /// to `binds` in placeholder order. `mysql` selects the LIKE escaping of
    /// the cluster database (a backslash is its escape character). Throws
    /// KException for a value that is not what its kind needs: nothing runs then.
    static void addFiltersToQuery(QString& query, QVariantList& binds, const Filters_t& filters, bool mysql);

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
};

#endif // KMUIDBHANDLER_H
