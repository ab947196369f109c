// The job store's job life cycle, retry records and selection for the scheduler.
#include "JqDb.h"

#include "JqDbOperation.h"
#include "JqStoreHelpers.h"
#include "JqWalSync.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <algorithm>

namespace
{
/// Adds the ids to the sorted work list, keeping it sorted.
void mergeSorted(QList<qint64>& work, QList<qint64> more)
{
    std::sort(more.begin(), more.end());
    QList<qint64> merged;
    std::merge(work.cbegin(), work.cend(), more.cbegin(), more.cend(), std::back_inserter(merged));
    work = merged;
}

/// The walk below a job shared by the failure and the restart cascades:
/// `level` changes the direct successors and tells whether any changed. A
/// chain that loops back (a predecessor named before it existed) is walked
/// once.
template <typename Level>
void walkSuccessors(JqDBHandler& handler, KDbConnectionPtr conn, qint64 id, Level level, QSet<qint64>& visited)
{
    if (visited.contains(id))
        return;
    visited.insert(id);
    if (!level(id))
        return;
    QList<qint64> work = handler.getSuccessorsJobs(conn, id);
    std::sort(work.begin(), work.end());
    while (!work.isEmpty()) {
        const qint64 next = work.takeFirst();
        if (!visited.contains(next))
            mergeSorted(work, handler.getSuccessorsJobs(conn, next));
        walkSuccessors(handler, conn, next, level, visited);
    }
}

/// Reads each queue's starved jobs in turn, up to its free slots, until
/// `count` were added.
void readStarved(JqDBHandler& handler, KDbConnectionPtr conn,
                 int (JqDBHandler::*read)(KDbConnectionPtr, qint64, QList<JqJob>&, int), QList<JqJob>& jobs,
                 uint count, const JqExecutionList& queues)
{
    const int onEntry = jobs.size();
    for (const JqExecutionList::Item& item : queues.items()) {
        if (uint(jobs.size() - onEntry) >= count)
            break;
        // A limit below 1 would read as "no limit" to SQLite.
        if (item.free > 0)
            (handler.*read)(conn, item.id, jobs, item.free);
    }
}
} // namespace

namespace
{
JqDb::FirstJobReporter s_firstJobReporter = nullptr;
// Applications whose first job this process has recorded; only the event-loop
// thread creates jobs.
QSet<qint32> s_reportedFirstJob;
} // namespace

void JqDb::setFirstJobReporter(FirstJobReporter reporter)
{
    s_firstJobReporter = reporter;
}

void JqDb::reportFirstJob(long applicationId)
{
    // Before the mutex, and kept even when the creation then fails.
    if (s_firstJobReporter && !s_reportedFirstJob.contains(qint32(applicationId))) {
        s_reportedFirstJob.insert(qint32(applicationId));
        s_firstJobReporter(qint32(applicationId), QDateTime::currentDateTime());
    }
}

qint64 JqDb::jobQueue(KDbConnectionPtr conn, const NewJob& job)
{
    qint64 queue = job.queueId;
    if (queue <= 0) {
        if (!job.queueName.isEmpty()) {
            queue = getQueueId(conn, job.queueName);
            if (queue == -1)
                throw KException(QStringLiteral("No such queue - %1").arg(job.queueName));
            if (queue <= 0)
                queue = 1;
        } else {
            queue = 1;
        }
    }
    const auto usable = [queue](const QMap<qint64, JqQueueInfo>& queues) {
        return queues.contains(queue) && queues.value(queue).status != 2;
    };
    if (!usable(getQueues())) {
        doUpdateQueueCache(conn, true);
        if (!usable(getQueues()))
            throw KException("The queue does not exist");
    }
    return queue;
}

long JqDb::storeJob(JqDBHandler& handler, KDbConnectionPtr conn, const NewJob& job, qint64 queue)
{
    const QDateTime due = job.scheduleTime ? QDateTime::fromSecsSinceEpoch(job.scheduleTime) : QDateTime();
    const QDateTime end = job.endTime ? QDateTime::fromSecsSinceEpoch(job.endTime) : QDateTime();
    qint64 rule = 0;
    if (!job.schedule.isEmpty()) {
        rule = job.ruleId > 0 ? job.ruleId
                              : handler.createSchedule(conn, job.type, job.script, job.vars, job.priority, job.name,
                                                       job.persistent, job.timeout, job.schedule, job.httpHeaders,
                                                       queue, job.applicationId, job.options);
    }
    const qint64 id =
        handler.createJob(conn, job.type, job.script, job.vars, job.priority, job.status, job.name, job.predecessor,
                          job.persistent, job.timeout, job.httpHeaders, rule, due, queue, job.applicationId,
                          job.options, end);
    if (job.predecessor > 0) {
        kDebug2(JqStoreLog::stream) << "Updating job" << qint64(job.predecessor) << "to have successors";
        handler.updateHasSuccessors(conn, job.predecessor);
    }
    return long(id);
}

long JqDb::createJob(JqJob::Type type, const QByteArray& script, const QByteArray& vars, JqJob::Priority priority,
                     JqJob::Status status, const QByteArray& name, long predecessor, bool persistent, qint64 timeout,
                     long ruleId, qint64 scheduleTime, const QByteArray& schedule, const QByteArray& httpHeaders,
                     long applicationId, const QString& queueName, qint64 queueId, const QString& options,
                     qint64 endTime)
{
    NewJob job;
    job.type = type;
    job.script = script;
    job.vars = vars;
    job.priority = priority;
    job.status = status;
    job.name = name;
    job.predecessor = predecessor;
    job.persistent = persistent;
    job.timeout = timeout;
    job.ruleId = ruleId;
    job.scheduleTime = scheduleTime;
    job.schedule = schedule;
    job.httpHeaders = httpHeaders;
    job.applicationId = applicationId;
    job.queueName = queueName;
    job.queueId = queueId;
    job.options = options;
    job.endTime = endTime;
    return createJob(job);
}

long JqDb::createJob(const NewJob& job)
{
    reportFirstJob(job.applicationId);
    // The client is told the job's id once the job is on disk.
    return jqDurableWrite(
        [&](JqDBHandler& handler, KDbConnectionPtr conn) { return storeJob(handler, conn, job, jobQueue(conn, job)); });
}

bool JqDb::onSqlite()
{
    // The handle is copied and dropped only under the database mutex, as in
    // every operation: the scheduler's and the executions' threads copy it
    // (its count is a plain int) and close the store meanwhile.
    JQMutexLocker lock(dbMutex(), JqStoreLog::stream, kJqDbMutexTimeout);
    if (!lock.isLocked())
        return false;
    const KDbConnectionPtr conn = getDbConnection();
    return conn && conn->isSQlite();
}

void JqDb::createJobs(QVector<NewJob>& jobs)
{
    // Before the mutex, as for a single job (createJob reports no job twice).
    for (const NewJob& job : jobs)
        reportFirstJob(job.applicationId);
    const auto oneByOne = [&jobs] {
        for (NewJob& job : jobs) {
            try {
                job.id = createJob(job);
            } catch (KException& e) {
                job.error = QString::fromLatin1(e.what());
            }
        }
    };
    // A server's transaction may end at any failure (a deadlock rolls all of
    // it back): there each job keeps a commit of its own.
    if (jobs.size() == 1 || !onSqlite()) {
        oneByOne();
        return;
    }
    kDebug2(JqStoreLog::stream) << QStringLiteral("Creating %1 jobs in one commit").arg(jobs.size());
    QVector<long> ids(jobs.size(), 0);
    try {
        jqDurableWrite([&](JqDBHandler& handler, KDbConnectionPtr current) {
            for (int i = 0; i < jobs.size(); ++i) {
                // A job refused before it writes anything fails alone here.
                qint64 queue = 0;
                try {
                    queue = jobQueue(current, jobs[i]);
                } catch (KException& e) {
                    jobs[i].error = QString::fromLatin1(e.what());
                    continue;
                }
                ids[i] = storeJob(handler, current, jobs[i], queue);
            }
            return 0;
        });
    } catch (JqSyncFailed& e) {
        // The commit held but the log's sync failed: the jobs are stored, how
        // durably is not known. Each gets the error, as a single job does; a
        // retry would store them twice.
        const QString error = QString::fromLatin1(e.what());
        for (NewJob& job : jobs) {
            if (job.error.isEmpty())
                job.error = error;
        }
        return;
    } catch (KException&) {
        // A write or the commit failed, and nothing of the batch is stored:
        // each job is tried again in a commit of its own, to fail alone.
        for (NewJob& job : jobs)
            job.error.clear();
        oneByOne();
        return;
    }
    for (int i = 0; i < jobs.size(); ++i)
        jobs[i].id = jobs[i].error.isEmpty() ? ids[i] : 0;
}

void JqDb::getJob(long id, JqJob& job)
{
    jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) { handler.getJob(conn, id, job); });
}

int JqDb::getJobStatus(long id)
{
    return jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) { return handler.getJobStatus(conn, id); });
}

void JqDb::startJob(long id, qint64 queueId)
{
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) { handler.startJob(conn, id, queueId); });
}

void JqDb::startJobs(const QList<qint64>& ids, const QMap<qint64, int>& perQueue)
{
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) { handler.startJobs(conn, ids, perQueue); });
}

bool JqDb::completeJob(long id, JqJob::Status status, const QByteArray& output, const char* error, int errorLength,
                       bool handleSuccessors)
{
    return jqWrite(true, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        const QByteArray errorText = error ? QByteArray(error, qMax(errorLength, 0)) : QByteArray("");
        storeEnd(handler, conn, id, status, output, errorText, handleSuccessors);
        return true;
    });
}

void JqDb::storeEnd(JqDBHandler& handler, KDbConnectionPtr conn, long id, JqJob::Status status,
                    const QByteArray& output, const QByteArray& error, bool handleSuccessors)
{
    handler.completeJob(conn, id, status, output, error);
    handler.completeJobRetry(conn, id, status);
    if (!handleSuccessors)
        return;
    if (jqFailedStatus(status)) {
        kDebug1(JqStoreLog::stream) << "Failing successor jobs of job" << qint64(id);
        failSuccessorsJobsRecursively(conn, id);
    } else if (handler.releaseSuccessorsJobs(conn, id)) {
        kDebug1(JqStoreLog::stream) << "Releasing some successor jobs of job" << qint64(id);
    } else {
        kDebug1(JqStoreLog::stream) << "No successor jobs to release for job" << qint64(id);
    }
}

bool JqDb::completeJobs(const QVector<JobEnd>& ends)
{
    // As for creations: a server's transaction may end at any failure and
    // leave the statements after it on their own, so there each end keeps
    // its commit.
    if (ends.size() < 2 || !onSqlite())
        return false;
    kDebug2(JqStoreLog::stream) << QStringLiteral("Completing %1 jobs in one commit").arg(ends.size());
    jqCommittedWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        for (const JobEnd& end : ends)
            storeEnd(handler, conn, end.id, end.status, end.output, end.error, true);
        return 0;
    });
    return true;
}

void JqDb::failJob(long id, bool failSuccessors, JqJob::Status status, const QString& output, const QString& error)
{
    jqWrite(true, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        handler.failJob(conn, id, status, output, error);
        if (failSuccessors)
            failSuccessorsJobsRecursively(conn, id);
    });
}

bool JqDb::removeJob(long id, bool failSuccessors)
{
    return jqWrite(true, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        const bool removed = handler.removeJob(conn, id);
        if (removed && failSuccessors)
            failSuccessorsJobsRecursively(conn, id);
        return removed;
    });
}

void JqDb::suspendJob(long id)
{
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        handler.suspendJob(conn, id);
        handler.addPendingJobRetry(conn, id);
    });
}

void JqDb::restartJob(long id, bool inProgress)
{
    jqWrite(true, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        if (inProgress) {
            handler.scheduleJobRetry(conn, id);
            handler.restartJobInProgress(conn, id);
            return;
        }
        handler.removeJobRetries(conn, id);
        handler.scheduleJobRetry(conn, id);
        handler.restartJobIdle(conn, id);
        restartSuccessorsJobsRecursively(conn, id);
    });
}

bool JqDb::abortJob(long id, const QString& reason)
{
    return jqWrite(true, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        const bool aborted = handler.abortJob(conn, id, reason);
        if (aborted)
            failSuccessorsJobsRecursively(conn, id);
        else
            kDebug1(JqStoreLog::stream) << "Could not abort job" << qint64(id);
        return aborted;
    });
}

void JqDb::recoverJobs(int nodeId)
{
    kDebug2(JqStoreLog::stream) << "JqDb:: recovering jobs of node" << nodeId;
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) { handler.recoverJobs(conn, nodeId); });
}

void JqDb::setJobProgress(qint64 id, int percentage, const QString& message)
{
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        handler.setJobProgress(conn, id, percentage, message);
    });
}

void JqDb::failSuccessorsJobsRecursively(KDbConnectionPtr conn, long id)
{
    JqDBHandler& handler = *JqDBHandler::instance();
    QSet<qint64> visited;
    walkSuccessors(handler, conn, id, [&](qint64 job) { return handler.failSuccessorsJobs(conn, job); }, visited);
}

void JqDb::restartSuccessorsJobsRecursively(KDbConnectionPtr conn, long id)
{
    JqDBHandler& handler = *JqDBHandler::instance();
    QSet<qint64> visited;
    walkSuccessors(handler, conn, id, [&](qint64 job) {
        kDebug3(JqStoreLog::stream) << "JqDb::restartSuccessorsJobsRecursively for job" << job;
        if (handler.restartSuccessorsJobs(conn, job))
            return true;
        kDebug3(JqStoreLog::stream) << "JqDb::restartSuccessorsJobsRecursively - no successors to restart";
        return false;
    }, visited);
}

QMap<qint64, int> JqDb::getRetriesCountForJobs(const QList<qint64>& ids)
{
    return jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) { return handler.getRetriesCountForJobs(conn, ids); });
}

void JqDb::addFirstJobRetry(qint64 id, JqJob::Status status)
{
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) { handler.addFirstJobRetry(conn, id, status); });
}

void JqDb::startJobRetry(qint64 id)
{
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) { handler.startJobRetry(conn, id); });
}

void JqDb::startJobsRetry(const QList<qint64>& ids)
{
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) { handler.startJobsRetry(conn, ids); });
}

void JqDb::completeJobRetry(qint64 id, JqJob::Status status)
{
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) { handler.completeJobRetry(conn, id, status); });
}

int JqDb::getJobsToStart(qint64 queueId, QList<JqJob>& jobs, uint count)
{
    if (count == 0)
        return 0;
    return jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) {
        return handler.getTopPriorityJobs(conn, queueId, jobs, int(count));
    });
}

int JqDb::getJobsToStartQt(qint64 queueId, QList<JqJob>& jobs, uint count)
{
    if (uint(jobs.size()) >= count)
        return 0;
    return jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) {
        return handler.getTopPriorityJobsQt(conn, queueId, jobs, int(count) - jobs.size());
    });
}

bool JqDb::getStarvedJobs(QList<JqJob>& jobs, uint count, const JqExecutionList& queues)
{
    if (count == 0)
        return false;
    return jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) {
        const int onEntry = jobs.size();
        readStarved(handler, conn, &JqDBHandler::getStarvedJobs, jobs, count, queues);
        if (uint(jobs.size()) > count)
            jobs.erase(jobs.begin() + int(count), jobs.end());
        return jobs.size() != onEntry;
    });
}

bool JqDb::getStarvedJobsQt(QList<JqJob>& jobs, uint count, const JqExecutionList& queues)
{
    if (count == 0)
        return false;
    return jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) {
        const int onEntry = jobs.size();
        readStarved(handler, conn, &JqDBHandler::getStarvedJobsQt, jobs, count, queues);
        return jobs.size() != onEntry;
    });
}

bool JqDb::getScheduledJobs(QList<JqJob>& jobs)
{
    return jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) {
        const int onEntry = jobs.size();
        handler.getNextScheduledJobs(conn, jobs, 100);
        return jobs.size() != onEntry;
    });
}

bool JqDb::triggerScheduledJob(long id)
{
    return jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        try {
            return handler.releaseScheduledJob(conn, id);
        } catch (KException& e) {
            throw KException(QStringLiteral("JqDb::triggerScheduledJob: job %1. %2").arg(id).arg(QString::fromLatin1(e.what())));
        }
    });
}

long JqDb::getNextScheuleJobWait()
{
    const QMap<qint64, JqQueueInfo> queues = getActiveQueues();
    if (queues.isEmpty())
        return 60;
    return jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) {
        return long(handler.getNextScheuleJobWait(conn, queues));
    });
}

QMap<qint64, QPair<quint64, quint64>> JqDb::getRunningJobsCount(int nodeId)
{
    return jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) { return handler.getRunningJobsCount(conn, nodeId); });
}

QSet<qint64> JqDb::getAbortedJobsFromList(const QSet<qint64>& ids)
{
    return jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) { return handler.getAbortedJobsFromList(conn, ids); });
}
