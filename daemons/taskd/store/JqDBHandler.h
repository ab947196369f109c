#ifndef JQDBHANDLER_H
#define JQDBHANDLER_H

#include "JqJob.h"
#include "JqNodeStatus.h"
#include "JqQueueInfo.h"
#include "JqQueueStats.h"
#include "JqRule.h"
#include "KDbConnectionPtr.h"
#include "KException.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QSet>
#include <QtCore/QString>

class JqDbInitData;
class KSafeSqlQuery;

/// The statement layer of the job store: every read and write of jobs,
/// retries, rules, queues, applications, heartbeats and statistics as a named
/// statement of the catalogue, on the connection the facade hands over. It
/// takes no lock and opens no transaction: the facade (JqDb) holds its
/// database mutex around every call and runs writes in its transaction.
class JqDBHandler
{
public:
    static JqDBHandler* instance();

    // Foundation.
    KSafeSqlQuery getQuery(KDbConnectionPtr conn, const QString& name);
    /// A writing statement of a per-job path, prepared once per connection
    /// (never a SELECT: a kept read would hold its snapshot open).
    KSafeSqlQuery keptQuery(KDbConnectionPtr conn, const QString& name);
    KSafeSqlQuery keptRawQuery(KDbConnectionPtr conn, const QString& text);
    QString sqlSafeString(KDbConnectionPtr conn, const QString& text, bool stripQuotes);
    void getTime(KDbConnectionPtr conn, QDateTime& time);
    void refreshTimeOffsetFromDb(KDbConnectionPtr conn);
    QDateTime getCurrentDbTime() const;
    int timeOffset() const { return _timeOffset; }
    QString getSchemaVersion(KDbConnectionPtr conn);
    bool init(KDbConnectionPtr conn, int nodeId, const JqDbInitData& data, bool runSchema);
    void initSchema(KDbConnectionPtr conn, const QString& script);
    bool acquireJobsLock(KDbConnectionPtr conn);
    void releaseJobsLock(KDbConnectionPtr conn);
    const QString& lastError() const { return _lastError; }
    int nodeId() const { return _nodeId; }

    // Row readers and job reads.
    static JqQueueInfo queueInfoFromQuery(const KSafeSqlQuery& query);
    static void initJobFromQuery(JqJob& job, const KSafeSqlQuery& query);
    void getJob(KDbConnectionPtr conn, qint64 id, JqJob& job);
    int getJobStatus(KDbConnectionPtr conn, qint64 id);
    void getDependentJobs(KDbConnectionPtr conn, qint64 id, QList<JqJob>& jobs);
    void getJobsList(KDbConnectionPtr conn, QList<JqJob>& jobs, int& total, const QList<qint64>& queueIds,
                     const QList<qint64>& appIds, const QByteArray& name, const QByteArray& script, uint typeMask,
                     uint priorityMask, uint statusMask, qint64 ruleId, const QByteArray& scheduledBefore,
                     const QByteArray& scheduledAfter, const QByteArray& executedBefore,
                     const QByteArray& executedAfter, const QByteArray& freeText, int sortBy, int sortDirection,
                     int firstRow, int rowCount);

    // Job state transitions.
    qint64 createJob(KDbConnectionPtr conn, int type, const QByteArray& script, const QByteArray& vars, int priority,
                     int status, const QByteArray& name, qint64 predecessor, bool persistent, qint64 timeout,
                     const QByteArray& httpHeaders, qint64 scheduleId, const QDateTime& scheduleTime, qint64 queueId,
                     qint64 applicationId, const QString& options, const QDateTime& endTime);
    void startJob(KDbConnectionPtr conn, qint64 id, qint64 queueId);
    void startJobs(KDbConnectionPtr conn, QList<qint64> ids, const QMap<qint64, int>& perQueue);
    void completeJob(KDbConnectionPtr conn, qint64 id, int status, const QByteArray& output, const QByteArray& error);
    void failJob(KDbConnectionPtr conn, qint64 id, int status, const QString& output, const QString& error);
    bool failSuccessorsJobs(KDbConnectionPtr conn, qint64 predecessor);
    bool abortJob(KDbConnectionPtr conn, qint64 id, const QString& reason);
    void restartJobIdle(KDbConnectionPtr conn, qint64 id);
    void restartJobInProgress(KDbConnectionPtr conn, qint64 id);
    bool restartSuccessorsJobs(KDbConnectionPtr conn, qint64 predecessor);
    bool releaseSuccessorsJobs(KDbConnectionPtr conn, qint64 predecessor);
    QList<qint64> getSuccessorsJobs(KDbConnectionPtr conn, qint64 predecessor);
    void updateHasSuccessors(KDbConnectionPtr conn, qint64 id);
    bool removeJob(KDbConnectionPtr conn, qint64 id);
    void suspendJob(KDbConnectionPtr conn, qint64 id);
    bool releaseScheduledJob(KDbConnectionPtr conn, qint64 id);
    int recoverJobs(KDbConnectionPtr conn, int nodeId);
    void setJobProgress(KDbConnectionPtr conn, qint64 id, int progress, const QString& message);

    // Retry records.
    void addFirstJobRetry(KDbConnectionPtr conn, qint64 id, int status);
    void addPendingJobRetry(KDbConnectionPtr conn, qint64 id);
    void scheduleJobRetry(KDbConnectionPtr conn, qint64 id);
    void startJobRetry(KDbConnectionPtr conn, qint64 id);
    void startJobsRetry(KDbConnectionPtr conn, const QList<qint64>& ids);
    void completeJobRetry(KDbConnectionPtr conn, qint64 id, int status);
    void removeJobRetries(KDbConnectionPtr conn, qint64 id);
    QMap<qint64, int> getRetriesCountForJobs(KDbConnectionPtr conn, const QList<qint64>& ids);

    // Selection for the scheduler.
    bool getNextScheduledJobs(KDbConnectionPtr conn, QList<JqJob>& jobs, int count);
    int getStarvedJobs(KDbConnectionPtr conn, qint64 queueId, QList<JqJob>& jobs, int count);
    int getStarvedJobsQt(KDbConnectionPtr conn, qint64 queueId, QList<JqJob>& jobs, int count);
    int getTopPriorityJobs(KDbConnectionPtr conn, qint64 queueId, QList<JqJob>& jobs, int count);
    int getTopPriorityJobsQt(KDbConnectionPtr conn, qint64 queueId, QList<JqJob>& jobs, int count);
    qint64 getNextScheuleJobWait(KDbConnectionPtr conn, const QMap<qint64, JqQueueInfo>& queues);
    QSet<qint64> getAbortedJobsFromList(KDbConnectionPtr conn, const QSet<qint64>& ids);

    // Scheduling rules.
    qint64 createSchedule(KDbConnectionPtr conn, int type, const QByteArray& script, const QByteArray& vars,
                          int priority, const QByteArray& name, bool persistent, qint64 timeout,
                          const QByteArray& schedule, const QByteArray& httpHeaders, qint64 queueId,
                          qint64 applicationId, const QString& options);
    void getSchedulingRule(KDbConnectionPtr conn, qint64 id, JqRule& rule);
    void getSchedulingRules(KDbConnectionPtr conn, QList<JqRule>& rules);
    bool updateSchedulingRule(KDbConnectionPtr conn, qint64 id, const QByteArray& script, const QByteArray& vars,
                              const QByteArray& name, const QByteArray& schedule, const QString& options,
                              qint64 queueId, int priority);
    bool deleteSchedulingRule(KDbConnectionPtr conn, qint64 id);
    bool suspendSchedulingRule(KDbConnectionPtr conn, qint64 id);
    bool resumeSchedulingRule(KDbConnectionPtr conn, qint64 id);
    void deleteScheduledJobs(KDbConnectionPtr conn, qint64 id);
    bool runNowSchedulingRule(KDbConnectionPtr conn, qint64 id);

    // Queues, applications, heartbeats.
    QMap<qint64, JqQueueInfo> getQueues(KDbConnectionPtr conn);
    qint64 getQueueId(KDbConnectionPtr conn, const QByteArray& name);
    qint64 createQueue(KDbConnectionPtr conn, const JqQueueInfo& queue);
    void updateQueueStatus(KDbConnectionPtr conn, qint64 queueId, int status);
    QMap<qint64, QPair<quint64, quint64>> getRunningJobsCount(KDbConnectionPtr conn, int nodeId);
    QHash<qint64, QByteArray> getApplications(KDbConnectionPtr conn);
    void updateNodeStatus(KDbConnectionPtr conn, int nodeId);
    void deleteNodeStatus(KDbConnectionPtr conn, int nodeId);
    QList<JqNodeStatus> getNodesStatus(KDbConnectionPtr conn);

    // Statistics snapshot, all under key 1.
    void getJobsHistoryCount(KDbConnectionPtr conn, QMap<qint64, JqQueueStats>& stats);
    void getStatisticsCountByGroup(KDbConnectionPtr conn, QMap<qint64, JqQueueStats>& stats);
    void getStatisticsAverageWait(KDbConnectionPtr conn, QMap<qint64, JqQueueStats>& stats);
    void getStatisticsAverageRun(KDbConnectionPtr conn, QMap<qint64, JqQueueStats>& stats);

private:
    JqDBHandler() = default;
    JqDBHandler(const JqDBHandler&) = delete;
    JqDBHandler& operator=(const JqDBHandler&) = delete;

    /// Runs `step`; a KException becomes the last-error text and is thrown on.
    template <typename Step>
    auto keepError(Step step) -> decltype(step());
    QString nowText() const;
    /// Sets rule `id` from `fromStatus` to `toStatus`; true when it was in `fromStatus`.
    bool moveSchedulingRule(KDbConnectionPtr conn, qint64 id, int fromStatus, int toStatus);
    /// A prepared query on the connection for a statement text of our own.
    KSafeSqlQuery rawQuery(KDbConnectionPtr conn, const QString& text, bool forwardOnly = true);
    /// Reads the executed query's remaining rows as jobs onto `jobs`; gives how many.
    static int appendJobsFromQuery(KSafeSqlQuery& query, QList<JqJob>& jobs);

    static JqDBHandler* _instance;

    QString _lastError;
    int _nodeId = 0;
    int _timeOffset = 0;
    /// nowText's last second and its text (operations run under the
    /// database mutex, one thread at a time).
    mutable qint64 _nowSecond = -1;
    mutable QString _nowText;
};

template <typename Step>
auto JqDBHandler::keepError(Step step) -> decltype(step())
{
    try {
        return step();
    } catch (KException& e) {
        _lastError = QString::fromLatin1(e.what());
        throw KException(_lastError);
    }
}

#endif // JQDBHANDLER_H
