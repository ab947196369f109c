#ifndef JQDB_H
#define JQDB_H

#include "JqExecutionList.h"
#include "JqJob.h"
#include "JqNodeStatus.h"
#include "JqQueueInfo.h"
#include "JqQueueStats.h"
#include "JqRule.h"
#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

class JqDBHandler;
class JqStoreConfig;
class KDb;
class QMutex;

/// The job store: the daemon's one gateway to the job database (SQLite
/// jobqueue.db in the database directory, or in taskd's own folder there
/// when it has one: KovoServerInfo::sqliteDbFile; or the cluster's MySQL
/// schema). Every operation takes the recursive database mutex (10 s), opens
/// the database when needed and runs statements of JqDBHandler on the one
/// shared connection; writes run in one transaction. Static members only.
class JqDb
{
public:
    // Connection and schema.
    static bool init(JqStoreConfig* config);
    static void close();
    /// The daemon goes down: a failed opening no longer pauses before the
    /// next try, and pauses under way end now. Any thread.
    static void stopWaiting();
    static void reloadConfig(JqStoreConfig* config);
    static QDateTime getTime();
    static KDbConnectionPtr getDbConnection();
    static QMutex* dbMutex();

    // Queue and application caches.
    /// Rebuilds the queue caches unless they were rebuilt a moment ago;
    /// `force` rebuilds them in any case.
    static void updateQueueCache(bool force = false);
    static void doUpdateQueueCache(KDbConnectionPtr conn, bool force);
    static int getQueueId(KDbConnectionPtr conn, const QString& name);
    static QMap<qint64, JqQueueInfo> getQueues();
    static QMap<qint64, JqQueueInfo> getActiveQueues();
    static void updateAppCache(KDbConnectionPtr conn);
    static QHash<QString, int> applicationCache();

    // Job life cycle.
    static long createJob(JqJob::Type type, const QByteArray& script, const QByteArray& vars,
                          JqJob::Priority priority, JqJob::Status status, const QByteArray& name, long predecessor,
                          bool persistent, qint64 timeout, long ruleId, qint64 scheduleTime,
                          const QByteArray& schedule, const QByteArray& httpHeaders, long applicationId,
                          const QString& queueName, qint64 queueId, const QString& options, qint64 endTime);
    /// One job of createJobs: createJob's arguments, then its id or, when it
    /// was not created, the error's text.
    struct NewJob {
        JqJob::Type type = JqJob::TYPE_HTTP;
        QByteArray script;
        QByteArray vars;
        JqJob::Priority priority = JqJob::PRIORITY_NORMAL;
        JqJob::Status status = JqJob::STATUS_PENDING;
        QByteArray name;
        long predecessor = 0;
        bool persistent = false;
        qint64 timeout = 0;
        long ruleId = 0;
        qint64 scheduleTime = 0;
        QByteArray schedule;
        QByteArray httpHeaders;
        long applicationId = 0;
        QString queueName;
        qint64 queueId = 0;
        QString options;
        qint64 endTime = 0;

        long id = 0;
        QString error;
    };
    /// Creates each job as createJob does, on SQLite all in one commit that
    /// waits for the disk once (the ids are set only after it). A job that
    /// fails fails alone and leaves nothing behind: one refused before it
    /// writes is left out of the commit; when a write or the commit fails,
    /// every job is tried again in a commit of its own. When only the log's
    /// sync fails after the commit, every job gets its error (none is
    /// written again).
    static void createJobs(QVector<NewJob>& jobs);
    /// Creates one job as createJob does; its id (the job's own is left as
    /// it was).
    static long createJob(const NewJob& job);
    static void getJob(long id, JqJob& job);
    static int getJobStatus(long id);
    static void startJob(long id, qint64 queueId);
    static void startJobs(const QList<qint64>& ids, const QMap<qint64, int>& perQueue);
    static bool completeJob(long id, JqJob::Status status, const QByteArray& output, const char* error,
                            int errorLength, bool handleSuccessors);
    /// One job's end for completeJobs: completeJob's arguments.
    struct JobEnd {
        long id = 0;
        JqJob::Status status = JqJob::STATUS_COMPLETED;
        QByteArray output;
        QByteArray error;
    };
    /// Stores each end as completeJob does, successors handled, in one
    /// commit (not waiting for the disk, as a single end's). False when it
    /// does not batch (fewer than two, or not on SQLite): the caller stores
    /// each alone. Throws, with nothing of them stored, when a write or the
    /// commit failed.
    static bool completeJobs(const QVector<JobEnd>& ends);
    static void failJob(long id, bool failSuccessors, JqJob::Status status, const QString& output,
                        const QString& error);
    static bool removeJob(long id, bool failSuccessors);
    static void suspendJob(long id);
    static void restartJob(long id, bool inProgress);
    static bool abortJob(long id, const QString& reason);
    static void recoverJobs(int nodeId);
    static void setJobProgress(qint64 id, int percentage, const QString& message);
    static void failSuccessorsJobsRecursively(KDbConnectionPtr conn, long id);
    static void restartSuccessorsJobsRecursively(KDbConnectionPtr conn, long id);

    // Retry records.
    static QMap<qint64, int> getRetriesCountForJobs(const QList<qint64>& ids);
    static void addFirstJobRetry(qint64 id, JqJob::Status status);
    static void startJobRetry(qint64 id);
    static void startJobsRetry(const QList<qint64>& ids);
    static void completeJobRetry(qint64 id, JqJob::Status status);

    // Selection for the scheduler.
    static int getJobsToStart(qint64 queueId, QList<JqJob>& jobs, uint count);
    static int getJobsToStartQt(qint64 queueId, QList<JqJob>& jobs, uint count);
    static bool getStarvedJobs(QList<JqJob>& jobs, uint count, const JqExecutionList& queues);
    static bool getStarvedJobsQt(QList<JqJob>& jobs, uint count, const JqExecutionList& queues);
    static bool getScheduledJobs(QList<JqJob>& jobs);
    static bool triggerScheduledJob(long id);
    static long getNextScheuleJobWait();
    static QMap<qint64, QPair<quint64, quint64>> getRunningJobsCount(int nodeId);
    static QSet<qint64> getAbortedJobsFromList(const QSet<qint64>& ids);

    // Scheduling rules and queues.
    static void getSchedulingRules(QList<JqRule>& rules);
    static void getSchedulingRule(long id, JqRule& rule);
    static bool updateSchedulingRule(long id, const QByteArray& script, const QByteArray& vars,
                                     const QByteArray& name, const QByteArray& schedule, qint64 applicationId,
                                     qint64 queueId, int priority, const QString& options);
    static bool deleteSchedulingRule(long id);
    static bool suspendSchedulingRule(long id);
    static bool resumeSchedulingRule(long id);
    static bool runNowSchedulingRule(long id);
    static qint64 createQueue(const JqQueueInfo& queue);
    static void deleteQueue(const QString& name);
    static void suspend(const QString& name);
    static void resume(const QString& name);
    static bool isSuspended(const QString& name);

    // Heartbeats, statistics and lists.
    static QList<JqNodeStatus> getNodesStatus();
    static void updateNodeStatus(int nodeId);
    static void deleteNodeStatus(int nodeId);
    static void getStatistics(QMap<qint64, JqQueueStats>& stats);
    static void getJobsList(const QList<qint64>& queueIds, const QList<qint64>& appIds, const QByteArray& name,
                            const QByteArray& script, uint typeMask, uint priorityMask, uint statusMask, int ruleId,
                            const QByteArray& scheduledBefore, const QByteArray& scheduledAfter,
                            const QByteArray& startedBefore, const QByteArray& startedAfter,
                            const QByteArray& searchText, int sortBy, int sortDirection, int firstRow, int rowCount,
                            QList<JqJob>& jobs, int& total);
    static void getDependentJobs(long id, QList<JqJob>& jobs);
    static void getApplications(QStringList& names);

    class JobsLocker;

    /// Opens the database with the registered configuration, as every
    /// operation does first; the outcome shows in the statements that follow.
    static void ensureOpen();

    /// Records an application's first job time (the insights statistics set
    /// it); createJob calls it once per application and process.
    typedef void (*FirstJobReporter)(int applicationId, const QDateTime& time);
    static void setFirstJobReporter(FirstJobReporter reporter);

private:
    JqDb() = delete;

    /// The queue a new job goes to; throws when there is no such queue or
    /// it cannot take jobs, before anything is written.
    static qint64 jobQueue(KDbConnectionPtr conn, const NewJob& job);
    /// createJob's writes inside the caller's transaction; the new job's id.
    static long storeJob(JqDBHandler& handler, KDbConnectionPtr conn, const NewJob& job, qint64 queue);
    /// A job's end and its successors, in the caller's transaction.
    static void storeEnd(JqDBHandler& handler, KDbConnectionPtr conn, long id, JqJob::Status status,
                         const QByteArray& output, const QByteArray& error, bool handleSuccessors);
    /// Whether the store is SQLite, looked at under the database mutex.
    static bool onSqlite();
    static void reportFirstJob(long applicationId);

    static QMutex* queueCacheMutex();

    static KDbConnectionPtr globalDbConn;
    static KDb* _db;
    static bool lastInitSucced;
    static bool needCheckSchema;
    static JqStoreConfig* lastConfig;

    static QMap<qint64, JqQueueInfo> _queueCacheById;
    static QHash<QString, JqQueueInfo> _queueCacheByName;
    static QDateTime _queueCacheLastUpdated;
    static QHash<QString, int> _applicationCache;
};

#endif // JQDB_H
