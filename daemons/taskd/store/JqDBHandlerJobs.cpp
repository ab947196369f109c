// The job state transitions, the retry records and the scheduler's reads.
#include "JqDBHandler.h"

#include "JqDbValues.h"
#include "JqStoreHelpers.h"
#include "JqStoreLog.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <algorithm>

namespace
{
using jqdb::bytes;
using jqdb::dateTime;
using jqdb::orNull;

// This limit goes to execWithRetries for nearly every write here. The insert in createJob gets the
// larger kInsertRetries instead, and a few statements run with plain exec and take no limit at
// all.
const int kRetries = 10;
const int kInsertRetries = 50;
// One statement per batch of ids when many jobs start at once.
const int kStartBatch = 1001;

// The fraction is kept, so 1536 bytes give 1.5. Multiplying by 1/1024, a power of two, adds no
// rounding of its own; the conversion to float can round counts above 16777216 bytes, which is
// close enough for a size figure.
float kilobytes(qint64 byteCount)
{
    return float(byteCount) * (1.0f / 1024.0f);
}

/// The kept "start_job" statement run for one pending job: running, on this node, since `now`.
int runStartJob(KSafeSqlQuery& query, qint64 id, int nodeId, const QString& now)
{
    // The statement is looked up by name, so these placeholder names must match its text. Every
    // placeholder is bound again on each call, because startJobs runs this in a loop over many ids
    // and no value may carry over from the job before.
    query.bindValue(QStringLiteral(":newstatus"), int(JqJob::STATUS_RUNNING));
    query.bindValue(QStringLiteral(":oldstatus"), int(JqJob::STATUS_PENDING));
    query.bindValue(QStringLiteral(":id"), id);
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.bindValue(QStringLiteral(":now"), now);
    query.execWithRetries(JqStoreLog::stream, kRetries);
    return query.numRowsAffected();
}
} // namespace

// The row is inserted first, then the queue's counter of added jobs goes up by one, and the id of
// the new row is returned. This runs outside keepError, unlike the state changes below, so an
// exception from either statement goes straight to the caller.
qint64 JqDBHandler::createJob(KDbConnectionPtr conn, int type, const QByteArray& script, const QByteArray& vars,
                              int priority, int status, const QByteArray& name, qint64 predecessor, bool persistent,
                              qint64 timeout, const QByteArray& httpHeaders, qint64 scheduleId,
                              const QDateTime& scheduleTime, qint64 queueId, qint64 applicationId,
                              const QString& options, const QDateTime& endTime)
{
    KSafeSqlQuery insert = keptQuery(conn, QStringLiteral("create_job"));
    const QString now = nowText();
    // Options are measured as UTF-8 bytes, because a QString's own size counts UTF-16 units. A
    // script of 2000 bytes, vars of 40, no headers and options "{}" make 2042 bytes, bound further
    // down as about 1.99.
    const qint64 size = script.size() + vars.size() + httpHeaders.size() + options.toUtf8().size();
    insert.bindValue(QStringLiteral(":type"), type);
    // Priorities are stored in a database form. Code that reads the column has to turn it back
    // with fromDbPriority, as getNextScheduledJobs does.
    insert.bindValue(QStringLiteral(":priority"), JqJob::toDbPriority(priority));
    insert.bindValue(QStringLiteral(":status"), status);
    insert.bindValue(QStringLiteral(":name"), orNull(name));
    insert.bindValue(QStringLiteral(":predecessor"), predecessor);
    insert.bindValue(QStringLiteral(":persistent"), persistent ? 1 : 0);
    insert.bindValue(QStringLiteral(":timeout"), timeout);
    insert.bindValue(QStringLiteral(":schedule_id"), scheduleId);
    insert.bindValue(QStringLiteral(":schedule_time"), orNull(jqFormatDate(scheduleTime)));
    insert.bindValue(QStringLiteral(":creation_time"), orNull(now));
    insert.bindValue(QStringLiteral(":script"), orNull(script));
    insert.bindValue(QStringLiteral(":vars"), orNull(vars));
    insert.bindValue(QStringLiteral(":http_headers"), orNull(httpHeaders));
    insert.bindValue(QStringLiteral(":queue_id"), queueId);
    insert.bindValue(QStringLiteral(":app_id"), applicationId);
    // Only a null string becomes an empty JSON object. An empty string that is not null is bound
    // as it stands.
    insert.bindValue(QStringLiteral(":options"), options.isNull() ? QStringLiteral("{}") : options);
    insert.bindValue(QStringLiteral(":data_size"), double(kilobytes(size)));
    insert.bindValue(QStringLiteral(":end_time"), orNull(jqFormatDate(endTime)));
    insert.execWithRetries(JqStoreLog::stream, kInsertRetries);

    KSafeSqlQuery counter = keptQuery(conn, QStringLiteral("increment_added_jobs"));
    counter.bindValue(QStringLiteral(":queue_id"), queueId);
    counter.bindValue(QStringLiteral(":count"), 1);
    counter.exec();
    return insert.lastInsertId().toLongLong();
}

// Marks one job as running on this node and adds one to the served count of its queue. The queue
// id comes from the caller and is not looked up from the job, so the two arguments have to belong
// together.
void JqDBHandler::startJob(KDbConnectionPtr conn, qint64 id, qint64 queueId)
{
    keepError([&] {
        const QString now = nowText();
        kDebug2(JqStoreLog::stream) << "Starting job at" << now;
        KSafeSqlQuery query = keptQuery(conn, QStringLiteral("start_job"));
        runStartJob(query, id, _nodeId, now);
        KSafeSqlQuery counter = keptQuery(conn, QStringLiteral("increment_served_jobs"));
        counter.bindValue(QStringLiteral(":queue_id"), queueId);
        counter.bindValue(QStringLiteral(":count"), 1);
        counter.exec();
    });
}

// The list is taken by value because the loop eats it up batch by batch. All batches share one
// start time. The counts in perQueue are the caller's and are not worked out from the ids, so both
// arguments must describe the same jobs. With no ids the method returns before the counters and
// perQueue is ignored.
void JqDBHandler::startJobs(KDbConnectionPtr conn, QList<qint64> ids, const QMap<qint64, int>& perQueue)
{
    keepError([&] {
        const QString now = nowText();
        kDebug2(JqStoreLog::stream) << "Starting jobs at" << now;
        if (ids.isEmpty())
            return;
        // The text is fetched once and checked before the first batch, so a missing statement
        // throws while no job has been started yet. The check also applies on SQLite, where the
        // loop then uses "start_job" instead.
        const QString statement = KDbConfigReader::instance()->getStatement(QStringLiteral("start_jobs"));
        if (statement.isEmpty())
            throw KException("No such query: start_jobs");
        // Each pass takes up to kStartBatch ids from the front and keeps the rest. 2500 ids run as
        // batches of 1001, 1001 and 498; after the last one the remainder is empty and the loop
        // ends.
        while (!ids.isEmpty()) {
            const QList<qint64> batch = ids.mid(0, kStartBatch);
            ids = ids.mid(batch.size());
            if (conn->isSQlite()) {
                // The kept statement once a job: no text to compile at every
                // round, whose list of ids differs each time.
                KSafeSqlQuery query = keptQuery(conn, QStringLiteral("start_job"));
                int started = 0;
                for (const qint64 id : batch)
                    started += runStartJob(query, id, _nodeId, now);
                kDebug3(JqStoreLog::stream) << "Started" << started << "jobs";
                continue;
            }
            // A list of ids cannot be bound as one value, so it is written into the text. The
            // replacement works on a copy, which leaves :ids in place for the next batch. It hits
            // every occurrence, so no other placeholder in the statement may begin with :ids.
            KSafeSqlQuery query =
                rawQuery(conn, QString(statement).replace(QLatin1String(":ids"), idsToBindedValue(batch)));
            query.bindValue(QStringLiteral(":newstatus"), int(JqJob::STATUS_RUNNING));
            query.bindValue(QStringLiteral(":oldstatus"), int(JqJob::STATUS_PENDING));
            query.bindValue(QStringLiteral(":node_id"), _nodeId);
            query.bindValue(QStringLiteral(":now"), now);
            query.execWithRetries(JqStoreLog::stream, kRetries);
            kDebug3(JqStoreLog::stream) << "Started" << query.numRowsAffected() << "jobs";
        }
        // The counters are raised once per queue after all batches have run, so an exception from
        // a batch skips them all. A queue with three started jobs gets one update with a count of
        // 3, not three updates.
        for (auto it = perQueue.cbegin(); it != perQueue.cend(); ++it) {
            KSafeSqlQuery counter = keptQuery(conn, QStringLiteral("increment_served_jobs"));
            counter.bindValue(QStringLiteral(":queue_id"), it.key());
            counter.bindValue(QStringLiteral(":count"), it.value());
            counter.execWithRetries(JqStoreLog::stream, kRetries);
        }
    });
}

// The final status is the caller's choice, and no old status is bound, whereas failJob binds
// RUNNING as the one it expects. A caller therefore has to know that the job may be finished now.
void JqDBHandler::completeJob(KDbConnectionPtr conn, qint64 id, int status, const QByteArray& output,
                              const QByteArray& error)
{
    keepError([&] {
        KSafeSqlQuery query = keptQuery(conn, QStringLiteral("complete_job"));
        query.bindValue(QStringLiteral(":newstatus"), status);
        // Output is stored as text. Bytes that are not valid UTF-8 turn into replacement
        // characters, so binary output cannot be read back unchanged.
        query.bindValue(QStringLiteral(":output"), QString::fromUtf8(output));
        query.bindValue(QStringLiteral(":error"), QString::fromUtf8(error));
        query.bindValue(QStringLiteral(":id"), id);
        query.bindValue(QStringLiteral(":now"), nowText());
        // The size is taken from the raw bytes and not from the decoded text. 3000 bytes of output
        // and 72 of error are bound as 3.0.
        query.bindValue(QStringLiteral(":data_size"), double(kilobytes(output.size() + error.size())));
        query.execWithRetries(JqStoreLog::stream, kRetries);
    });
}

// Output and error arrive already decoded here, while completeJob takes raw bytes. No data size is
// bound, and the statement runs with plain exec, without the retry limit.
void JqDBHandler::failJob(KDbConnectionPtr conn, qint64 id, int status, const QString& output, const QString& error)
{
    keepError([&] {
        KSafeSqlQuery query = keptQuery(conn, QStringLiteral("fail_job"));
        query.bindValue(QStringLiteral(":newstatus"), status);
        query.bindValue(QStringLiteral(":oldstatus"), int(JqJob::STATUS_RUNNING));
        query.bindValue(QStringLiteral(":id"), id);
        query.bindValue(QStringLiteral(":now"), nowText());
        query.bindValue(QStringLiteral(":output"), output);
        query.bindValue(QStringLiteral(":error"), error);
        query.exec();
    });
}

// Moves jobs that wait for this predecessor to the failed-predecessor state. Only the one id is
// bound, and true means that at least one row changed. False does not tell a job without
// successors from one whose successors were no longer waiting.
bool JqDBHandler::failSuccessorsJobs(KDbConnectionPtr conn, qint64 predecessor)
{
    return keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("fail_successors_jobs"));
        query.bindValue(QStringLiteral(":newstatus"), int(JqJob::STATUS_PREDECESSOR_FAILED));
        query.bindValue(QStringLiteral(":oldstatus"), int(JqJob::STATUS_WAITING_PREDECESSOR));
        query.bindValue(QStringLiteral(":predecessor"), predecessor);
        query.bindValue(QStringLiteral(":now"), nowText());
        query.execWithRetries(JqStoreLog::stream, kRetries);
        return query.numRowsAffected() > 0;
    });
}

// Two old statuses and two job types are bound, running or suspended and the two command-line
// types. True needs exactly one changed row, so false covers an unknown id as well as a job the
// statement does not match. getAbortedJobsFromList looks for the same two types.
bool JqDBHandler::abortJob(KDbConnectionPtr conn, qint64 id, const QString& reason)
{
    return keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("abort_job"));
        query.bindValue(QStringLiteral(":newstatus"), int(JqJob::STATUS_ABORTED));
        query.bindValue(QStringLiteral(":error"), reason);
        query.bindValue(QStringLiteral(":now"), nowText());
        query.bindValue(QStringLiteral(":id"), id);
        query.bindValue(QStringLiteral(":status1"), int(JqJob::STATUS_RUNNING));
        query.bindValue(QStringLiteral(":status2"), int(JqJob::STATUS_SUSPENDED));
        query.bindValue(QStringLiteral(":type1"), int(JqJob::TYPE_CLI));
        query.bindValue(QStringLiteral(":type2"), int(JqJob::TYPE_PHP_CLI));
        query.execWithRetries(JqStoreLog::stream, kRetries);
        return query.numRowsAffected() == 1;
    });
}

// No old status is bound, so it is up to the caller to know that the job is not being run. The
// schedule time becomes the current time. For a job that is running or suspended there is
// restartJobInProgress, which binds those two as the expected statuses.
void JqDBHandler::restartJobIdle(KDbConnectionPtr conn, qint64 id)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("restart_job_idle"));
        query.bindValue(QStringLiteral(":newstatus"), int(JqJob::STATUS_PENDING));
        query.bindValue(QStringLiteral(":id"), id);
        query.bindValue(QStringLiteral(":new_schedule_time"), nowText());
        query.execWithRetries(JqStoreLog::stream, kRetries);
    });
}

void JqDBHandler::restartJobInProgress(KDbConnectionPtr conn, qint64 id)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("restart_job_in_progress"));
        query.bindValue(QStringLiteral(":newstatus"), int(JqJob::STATUS_PENDING));
        query.bindValue(QStringLiteral(":id"), id);
        query.bindValue(QStringLiteral(":oldstatus1"), int(JqJob::STATUS_RUNNING));
        query.bindValue(QStringLiteral(":oldstatus2"), int(JqJob::STATUS_SUSPENDED));
        query.execWithRetries(JqStoreLog::stream, kRetries);
    });
}

// Puts the successors back to waiting, with a fresh creation time, when their predecessor is to
// run again. From there releaseSuccessorsJobs can make them pending or failSuccessorsJobs can fail
// them, since both bind the waiting status as the old one.
bool JqDBHandler::restartSuccessorsJobs(KDbConnectionPtr conn, qint64 predecessor)
{
    return keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("restart_successors_jobs"));
        query.bindValue(QStringLiteral(":newstatus"), int(JqJob::STATUS_WAITING_PREDECESSOR));
        query.bindValue(QStringLiteral(":predecessor"), predecessor);
        query.bindValue(QStringLiteral(":new_creation_time"), nowText());
        query.execWithRetries(JqStoreLog::stream, kRetries);
        return query.numRowsAffected() > 0;
    });
}

// The counterpart of failSuccessorsJobs for a predecessor that no longer holds its successors
// back. Both start from the waiting status, and here too true means that at least one job moved.
bool JqDBHandler::releaseSuccessorsJobs(KDbConnectionPtr conn, qint64 predecessor)
{
    return keepError([&] {
        KSafeSqlQuery query = keptQuery(conn, QStringLiteral("release_successors_jobs"));
        query.bindValue(QStringLiteral(":newstatus"), int(JqJob::STATUS_PENDING));
        query.bindValue(QStringLiteral(":oldstatus"), int(JqJob::STATUS_WAITING_PREDECESSOR));
        query.bindValue(QStringLiteral(":predecessor"), predecessor);
        query.execWithRetries(JqStoreLog::stream, kRetries);
        return query.numRowsAffected() > 0;
    });
}

QList<qint64> JqDBHandler::getSuccessorsJobs(KDbConnectionPtr conn, qint64 predecessor)
{
    return keepError([&] {
        QList<qint64> ids;
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_successors_jobs"));
        query.bindValue(QStringLiteral(":predecessor"), predecessor);
        query.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_REMOVED));
        query.exec();
        while (query.next())
            ids.append(query.value(0).toLongLong());
        return ids;
    });
}

// The test on has_successors makes repeated calls harmless: once the flag is 1, the statement
// matches no row and writes nothing.
void JqDBHandler::updateHasSuccessors(KDbConnectionPtr conn, qint64 id)
{
    KSafeSqlQuery query =
        rawQuery(conn, QStringLiteral("UPDATE jobqueue_job SET has_successors = 1 WHERE id = :id AND has_successors = 0"));
    query.bindValue(QStringLiteral(":id"), id);
    query.execWithRetries(JqStoreLog::stream, kRetries);
}

bool JqDBHandler::removeJob(KDbConnectionPtr conn, qint64 id)
{
    return keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("remove_job_including_scheduled"));
        query.bindValue(QStringLiteral(":newstatus"), int(JqJob::STATUS_REMOVED));
        query.bindValue(QStringLiteral(":oldstatus1"), int(JqJob::STATUS_REMOVED));
        query.bindValue(QStringLiteral(":id"), id);
        query.execWithRetries(JqStoreLog::stream, kRetries);
        return query.numRowsAffected() == 1;
    });
}

// Only RUNNING is bound as the old status. A suspended job still counts as in progress elsewhere:
// abortJob, restartJobInProgress and recoverJobs all bind SUSPENDED beside RUNNING.
void JqDBHandler::suspendJob(KDbConnectionPtr conn, qint64 id)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("suspend_job"));
        query.bindValue(QStringLiteral(":newstatus"), int(JqJob::STATUS_SUSPENDED));
        query.bindValue(QStringLiteral(":oldstatus"), int(JqJob::STATUS_RUNNING));
        query.bindValue(QStringLiteral(":id"), id);
        query.execWithRetries(JqStoreLog::stream, kRetries);
    });
}

// True says that the statement ran, not that a row changed, so unlike abortJob or removeJob the
// result does not show whether the job was still scheduled.
bool JqDBHandler::releaseScheduledJob(KDbConnectionPtr conn, qint64 id)
{
    return keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("release_scheduled_job"));
        query.bindValue(QStringLiteral(":newstatus"), int(JqJob::STATUS_PENDING));
        query.bindValue(QStringLiteral(":oldstatus"), int(JqJob::STATUS_SCHEDULED));
        query.bindValue(QStringLiteral(":job_id"), id);
        query.execWithRetries(JqStoreLog::stream, kRetries);
        return true;
    });
}

// Returns the jobs a node left running or suspended to pending. The retry records go first: both
// statements are given the same old statuses, and once the jobs are pending those statuses no
// longer point to them. The result counts the jobs, not the retry records.
int JqDBHandler::recoverJobs(KDbConnectionPtr conn, int nodeId)
{
    return keepError([&] {
        KSafeSqlQuery retries = getQuery(conn, QStringLiteral("recover_jobs_retries"));
        retries.bindValue(QStringLiteral(":oldstatus1"), int(JqJob::STATUS_RUNNING));
        retries.bindValue(QStringLiteral(":oldstatus2"), int(JqJob::STATUS_SUSPENDED));
        retries.bindValue(QStringLiteral(":node_id"), nodeId);
        retries.execWithRetries(JqStoreLog::stream, kRetries);
        KSafeSqlQuery jobs = getQuery(conn, QStringLiteral("recover_jobs"));
        jobs.bindValue(QStringLiteral(":newstatus"), int(JqJob::STATUS_PENDING));
        jobs.bindValue(QStringLiteral(":oldstatus1"), int(JqJob::STATUS_RUNNING));
        jobs.bindValue(QStringLiteral(":oldstatus2"), int(JqJob::STATUS_SUSPENDED));
        jobs.bindValue(QStringLiteral(":node_id"), nodeId);
        jobs.execWithRetries(JqStoreLog::stream, kRetries);
        const int recovered = jobs.numRowsAffected();
        kDebug3(JqStoreLog::stream) << "JqDb:: recovered" << recovered << "jobs of node" << nodeId;
        return recovered;
    });
}

// Progress and message are written as given, with no check of their range or of the job's status.
// An unknown id changes nothing and raises no error here.
void JqDBHandler::setJobProgress(KDbConnectionPtr conn, qint64 id, int progress, const QString& message)
{
    KSafeSqlQuery query = rawQuery(conn, QStringLiteral(
        "update jobqueue_job set progress=:progress, progress_message=:progress_message where id = :job_id"));
    query.bindValue(QStringLiteral(":job_id"), id);
    query.bindValue(QStringLiteral(":progress"), progress);
    query.bindValue(QStringLiteral(":progress_message"), message);
    query.exec();
}

// Builds the record of the first attempt from the job's own row, so it must run while that row
// still holds the times of that attempt. A job that never had a schedule time uses its creation
// time instead, which keeps scheduleJobRetry from later matching this record. An unknown id
// inserts nothing.
void JqDBHandler::addFirstJobRetry(KDbConnectionPtr conn, qint64 id, int status)
{
    KSafeSqlQuery query = rawQuery(conn, QStringLiteral(
        "INSERT INTO jobqueue_job_retries (job_id, creation_time, schedule_time, start_time, end_time, status) "
        "select id, creation_time, case when (schedule_time IS NOT NULL) then schedule_time else creation_time end, "
        "start_time, :end_time, :status from jobqueue_job where jobqueue_job.id = :job_id"));
    query.bindValue(QStringLiteral(":job_id"), id);
    query.bindValue(QStringLiteral(":end_time"), orNull(nowText()));
    query.bindValue(QStringLiteral(":status"), status);
    query.execWithRetries(JqStoreLog::stream, kRetries);
}

// In this table SUSPENDED marks a retry that has not started. The schedule, start and end times
// are left out, and the later steps find the record by what is still open: scheduleJobRetry by the
// missing schedule time, startJobRetry by the SUSPENDED status, completeJobRetry by the missing
// end time.
void JqDBHandler::addPendingJobRetry(KDbConnectionPtr conn, qint64 id)
{
    KSafeSqlQuery query = rawQuery(conn, QStringLiteral(
        "INSERT INTO jobqueue_job_retries (job_id, creation_time, status) VALUES (:job_id, :creation_time, :status)"));
    query.bindValue(QStringLiteral(":job_id"), id);
    query.bindValue(QStringLiteral(":creation_time"), nowText());
    query.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_SUSPENDED));
    query.execWithRetries(JqStoreLog::stream, kRetries);
}

void JqDBHandler::scheduleJobRetry(KDbConnectionPtr conn, qint64 id)
{
    KSafeSqlQuery query = rawQuery(conn, QStringLiteral(
        "UPDATE jobqueue_job_retries SET schedule_time = :schedule_time WHERE job_id=:job_id and schedule_time IS NULL"));
    query.bindValue(QStringLiteral(":job_id"), id);
    query.bindValue(QStringLiteral(":schedule_time"), nowText());
    query.execWithRetries(JqStoreLog::stream, kRetries);
}

// Matches the waiting record that addPendingJobRetry made. Earlier attempts have another status
// and keep their start times, and a job with no waiting record changes nothing.
void JqDBHandler::startJobRetry(KDbConnectionPtr conn, qint64 id)
{
    KSafeSqlQuery query = rawQuery(conn, QStringLiteral(
        "UPDATE jobqueue_job_retries SET start_time = :start_time, status = :running_status "
        "WHERE job_id=:job_id and status = :creation_status"));
    query.bindValue(QStringLiteral(":job_id"), id);
    query.bindValue(QStringLiteral(":start_time"), nowText());
    query.bindValue(QStringLiteral(":running_status"), int(JqJob::STATUS_RUNNING));
    query.bindValue(QStringLiteral(":creation_status"), int(JqJob::STATUS_SUSPENDED));
    query.execWithRetries(JqStoreLog::stream, kRetries);
}

// The same change as startJobRetry for many jobs in one statement. An empty list has to return
// early, since an empty IN list is a syntax error in databases such as MySQL.
void JqDBHandler::startJobsRetry(KDbConnectionPtr conn, const QList<qint64>& ids)
{
    if (ids.isEmpty())
        return;
    KSafeSqlQuery query = rawQuery(conn, QStringLiteral(
        "UPDATE jobqueue_job_retries SET start_time = :start_time, status = :running_status "
        "WHERE job_id in (%1)  and status = :creation_status").arg(idsToBindedValue(ids)));
    query.bindValue(QStringLiteral(":start_time"), nowText());
    query.bindValue(QStringLiteral(":running_status"), int(JqJob::STATUS_RUNNING));
    query.bindValue(QStringLiteral(":creation_status"), int(JqJob::STATUS_SUSPENDED));
    query.execWithRetries(JqStoreLog::stream, kRetries);
}

// Closes the record that has no end time yet, so finished attempts keep their own end time and
// status, and a second call finds nothing to change. The text is the same for every job, which
// lets the statement be kept.
void JqDBHandler::completeJobRetry(KDbConnectionPtr conn, qint64 id, int status)
{
    KSafeSqlQuery query = keptRawQuery(conn, QStringLiteral(
        "UPDATE jobqueue_job_retries set end_time = :end_time, status=:status WHERE job_id=:job_id and end_time IS NULL"));
    query.bindValue(QStringLiteral(":job_id"), id);
    query.bindValue(QStringLiteral(":end_time"), nowText());
    query.bindValue(QStringLiteral(":status"), status);
    query.execWithRetries(JqStoreLog::stream, kRetries);
}

void JqDBHandler::removeJobRetries(KDbConnectionPtr conn, qint64 id)
{
    keepError([&] {
        KSafeSqlQuery query = rawQuery(conn, QStringLiteral("DELETE FROM jobqueue_job_retries WHERE job_id = :job_id"));
        query.bindValue(QStringLiteral(":job_id"), id);
        query.execWithRetries(JqStoreLog::stream, kRetries);
    });
}

// Counts the records of each job less one, because the first record stands for the original
// attempt: three records mean two retries. A job with no records has no entry in the map, so
// callers should read a missing key as zero.
QMap<qint64, int> JqDBHandler::getRetriesCountForJobs(KDbConnectionPtr conn, const QList<qint64>& ids)
{
    return keepError([&] {
        QMap<qint64, int> counts;
        if (ids.isEmpty())
            return counts;
        // A round's ids lie close together: one kept statement reads the
        // retries of their span, instead of a list of ids compiled for each
        // round. Ids far apart (a job that waited long beside new ones) are
        // listed, so that a span never reads the records of many other jobs.
        const auto bounds = std::minmax_element(ids.cbegin(), ids.cend());
        // The span may be about four times the number of ids, plus 64. With 10 ids the limit is
        // 104: a lowest id of 500 and a highest of 603 differ by 103 and are read as a span, while
        // a highest of 604 means a list. A single id always counts as a span.
        const bool span = *bounds.second - *bounds.first < qint64(ids.size()) * 4 + 64;
        KSafeSqlQuery query =
            span ? keptRawQuery(conn, QStringLiteral("SELECT job_id, COUNT(*) FROM jobqueue_job_retries "
                                                     "WHERE job_id BETWEEN :low AND :high GROUP BY job_id"))
                 : rawQuery(conn, QStringLiteral("SELECT job_id, COUNT(*) from jobqueue_job_retries where job_id "
                                                 "IN (%1) group by job_id")
                                      .arg(idsToBindedValue(ids)));
        if (span) {
            query.bindValue(QStringLiteral(":low"), *bounds.first);
            query.bindValue(QStringLiteral(":high"), *bounds.second);
        }
        query.exec();
        while (query.next()) {
            const qint64 id = query.value(0).toLongLong();
            // A span also returns jobs that lie between the bounds but were not asked for, so
            // these are dropped. The listed form has already been filtered by the database.
            if (!span || ids.contains(id))
                counts.insert(id, qMax(query.value(1).toInt() - 1, 0));
        }
        // A kept statement holds its read until finished.
        query.finish();
        return counts;
    });
}

// Rows are appended to what the list already holds, and the result is whether the list is
// non-empty afterwards. Pass an empty list if true should mean that this call found something.
bool JqDBHandler::getNextScheduledJobs(KDbConnectionPtr conn, QList<JqJob>& jobs, int count)
{
    return keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_next_scheduled_jobs"));
        query.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_SCHEDULED));
        query.bindValue(QStringLiteral(":queue_status"), 1);
        query.bindValue(QStringLiteral(":count"), count);
        query.exec();
        while (query.next()) {
            // Columns are read by position, so the order of the select list in the statement must
            // stay in step with these numbers. Column 20 is used only if column 9 holds a rule id;
            // a NULL there reads as 0, meaning no rule.
            const auto v = [&query](int i) { return query.value(i); };
            const qint64 ruleId = v(9).toLongLong();
            JqJob job;
            // The job object is made PENDING although its row was read as SCHEDULED. The row
            // itself changes only through releaseScheduledJob.
            job.init(v(0).toLongLong(), -1, JqJob::Type(v(1).toInt()), JqJob::STATUS_PENDING,
                     JqJob::fromDbPriority(v(2).toInt()), v(3).toLongLong(), bytes(v(4)), bytes(v(5)), bytes(v(6)),
                     bytes(v(7)), QByteArray(), QByteArray(), dateTime(v(8)), QDateTime(), QDateTime(), ruleId,
                     ruleId != 0 ? bytes(v(20)) : QByteArray(), dateTime(v(10)), v(11).toBool(), v(12).toLongLong(),
                     v(13).toLongLong(), v(14).toLongLong(), bytes(v(15)), v(16).toBool(), v(17).toString(),
                     v(18).toInt(), v(19).toLongLong(), -1, QByteArray());
            jobs.append(job);
        }
        return !jobs.isEmpty();
    });
}

// The caller must have executed the query. Jobs already in the list stay and are not counted in
// the result. The query is not finished here, so a caller with a kept statement has to do that
// after this returns, as getTopPriorityJobs does.
int JqDBHandler::appendJobsFromQuery(KSafeSqlQuery& query, QList<JqJob>& jobs)
{
    int appended = 0;
    while (query.next()) {
        JqJob job;
        initJobFromQuery(job, query);
        jobs.append(job);
        ++appended;
    }
    return appended;
}

int JqDBHandler::getStarvedJobs(KDbConnectionPtr conn, qint64 queueId, QList<JqJob>& jobs, int count)
{
    KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_starved_jobs"));
    query.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_PENDING));
    query.bindValue(QStringLiteral(":queue_id"), queueId);
    query.bindValue(QStringLiteral(":count"), count);
    // The current time is bound only when the database is not SQLite, here as seconds since the
    // epoch. getStarvedJobsQt binds the same placeholder as formatted text, so the two forms must
    // not be swapped.
    if (!conn->isSQlite())
        query.bindValue(QStringLiteral(":now"), getCurrentDbTime().toSecsSinceEpoch());
    query.exec();
    return appendJobsFromQuery(query, jobs);
}

int JqDBHandler::getStarvedJobsQt(KDbConnectionPtr conn, qint64 queueId, QList<JqJob>& jobs, int count)
{
    KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_starved_jobs_https"));
    query.bindValue(QStringLiteral(":type"), int(JqJob::TYPE_HTTPS));
    query.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_PENDING));
    query.bindValue(QStringLiteral(":queue_id"), queueId);
    query.bindValue(QStringLiteral(":count"), count);
    if (!conn->isSQlite())
        query.bindValue(QStringLiteral(":now"), jqFormatDate(getCurrentDbTime()));
    query.exec();
    return appendJobsFromQuery(query, jobs);
}

// This only reads. The jobs stay pending in the table until startJob or startJobs marks them, so a
// second call before that can return the same jobs again.
int JqDBHandler::getTopPriorityJobs(KDbConnectionPtr conn, qint64 queueId, QList<JqJob>& jobs, int count)
{
    return keepError([&] {
        // Kept: every round reads it. Finished after its rows, so that it
        // holds no read open.
        KSafeSqlQuery query = keptQuery(conn, QStringLiteral("get_top_priority_job"));
        query.bindValue(QStringLiteral(":queue_id"), queueId);
        query.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_PENDING));
        query.bindValue(QStringLiteral(":count"), count);
        query.exec();
        const int appended = appendJobsFromQuery(query, jobs);
        query.finish();
        return appended;
    });
}

// Works like getTopPriorityJobs but also binds the HTTPS type and the two command-line types. The
// statement is not a kept one, and the rows are read without a call to finish.
int JqDBHandler::getTopPriorityJobsQt(KDbConnectionPtr conn, qint64 queueId, QList<JqJob>& jobs, int count)
{
    return keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_top_priority_job_qt"));
        query.bindValue(QStringLiteral(":queue_id"), queueId);
        query.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_PENDING));
        query.bindValue(QStringLiteral(":type_https"), int(JqJob::TYPE_HTTPS));
        query.bindValue(QStringLiteral(":type_cli"), int(JqJob::TYPE_CLI));
        query.bindValue(QStringLiteral(":type_php_cli"), int(JqJob::TYPE_PHP_CLI));
        query.bindValue(QStringLiteral(":count"), count);
        query.exec();
        return appendJobsFromQuery(query, jobs);
    });
}

// Gives the seconds until the earliest scheduled job of these queues is due, or 60 if there are no
// queues or no such job. The result is not capped at 60, and it is zero or negative for a job
// already due, so the caller has to cope with both.
qint64 JqDBHandler::getNextScheuleJobWait(KDbConnectionPtr conn, const QMap<qint64, JqQueueInfo>& queues)
{
    if (queues.isEmpty())
        return 60;
    KSafeSqlQuery query = rawQuery(conn, QStringLiteral(
        "SELECT MIN(schedule_time) from jobqueue_job where status = :status and queue_id IN (%1)")
                                             .arg(idsToBindedValue(queues.keys())));
    query.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_SCHEDULED));
    query.exec();
    // MIN without GROUP BY returns one row even when nothing matches, with NULL in it, so the
    // validity of the date is what shows that a job exists.
    if (query.next()) {
        const QDateTime due = dateTime(query.value(0));
        // The offset shifts the stored time to this machine's clock before the two are compared. A
        // job due at 1030 with an offset of 2, seen at 1000, gives a wait of 32 seconds.
        if (due.isValid())
            return due.toSecsSinceEpoch() + _timeOffset - QDateTime::currentSecsSinceEpoch();
    }
    return 60;
}

// Narrows the given ids to those the table marks as aborted, which lets a caller learn of an abort
// written to the database by abortJob. An empty set returns before the query, as the IN list would
// have nothing in it.
QSet<qint64> JqDBHandler::getAbortedJobsFromList(KDbConnectionPtr conn, const QSet<qint64>& ids)
{
    return keepError([&] {
        QSet<qint64> aborted;
        if (ids.isEmpty())
            return aborted;
        KSafeSqlQuery query = rawQuery(conn, QStringLiteral(
            "SELECT id from jobqueue_job where type IN (:type1, :type2) and STATUS = :status and id IN (%1)")
                                                 .arg(idsToBindedValue(ids.values())));
        query.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_ABORTED));
        query.bindValue(QStringLiteral(":type1"), int(JqJob::TYPE_CLI));
        query.bindValue(QStringLiteral(":type2"), int(JqJob::TYPE_PHP_CLI));
        query.exec();
        while (query.next())
            aborted.insert(query.value(0).toLongLong());
        return aborted;
    });
}
