// The scheduling round: which pending jobs start now, within the global
// allowance, each queue's limit and with starving jobs first; then marking
// them running and handing them to their executors.
#include "JqScheduler.h"

#include "JobsLocker.h"
#include "JqBackend.h"
#include "JqConfig.h"
#include "JqDb.h"
#include "JqEventLoop.h"
#include "JqEventReporter.h"
#include "JqJobExecutor.h"
#include "JqLog.h"
#include "JqStatsReporter.h"
#include "JqStoreHelpers.h"
#include "KDbMysqlWait.h"
#include "KException.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <algorithm>
#include <memory>

namespace
{
/// Kept from round to round; touched only under the pulse mutex.
struct RoundState
{
    QMap<qint64, JqQueueInfo> activeQueues;
    QDateTime lastStarvedCheck;
    bool capLogged = false;
    QElapsedTimer lastNotification;
    int httpsEnabled = -1; // read at the first HTTPS job of the process
};

RoundState& roundState()
{
    static RoundState state;
    return state;
}

const int kGlobalCap = 250;

JqConfig* config()
{
    return JqConfig::instance();
}

bool executionQueuesGiven()
{
    return !config()->getStrValue("execution_queues").split(QLatin1Char(','), Qt::SkipEmptyParts).isEmpty();
}

/// The enabled back-end with room and the fewest running jobs, the first
/// listed among equals.
JqBackend* chooseBackend()
{
    JqBackend* best = nullptr;
    for (JqBackend* backend : qAsConst(JqScheduler::_backends))
        if (backend->canTakeJob() && (!best || backend->running < best->running))
            best = backend;
    return best;
}

QString skewText(unsigned long delay)
{
    if (delay < 120)
        return QStringLiteral("%1 seconds").arg(delay);
    if (delay < 7200)
        return QStringLiteral("%1 minutes").arg(delay / 60);
    if (delay < 172800)
        return QStringLiteral("%1 hours").arg(delay / 3600);
    return QStringLiteral("%1 days").arg(delay / 86400);
}
} // namespace

void JqScheduler::applyQueueSettings(QList<JqJob>& jobs, const QMap<qint64, JqQueueInfo>& queues)
{
    for (JqJob& job : jobs) {
        const JqQueueInfo none = [] {
            JqQueueInfo zero;
            zero.id = 0;
            zero.status = 0;
            return zero;
        }();
        const JqQueueInfo queue = queues.value(job.queueId, none);
        if (job.timeout <= 0)
            job.timeout = (job.type == JqJob::TYPE_PHP_CLI || job.type == JqJob::TYPE_CLI) ? queue.cli_job_timeout
                                                                                           : queue.http_job_timeout;
        if (job.connectionTimeout <= 0)
            job.connectionTimeout = queue.http_connection_timeout;
    }
}

void JqScheduler::resetRoundState()
{
    roundState() = RoundState();
}

long JqScheduler::startNextJob()
{
    KLOG(JQ, KDebug::KDBG3) << "JqScheduler::startNextJob";
    if (!config()->getBoolValue("execute_jobs") || !JqDb::init(config()))
        return 0;
    try {
        // The ends gathered in this pass of the loop free their slots first.
        storeGatheredEnds();
        JqDb::updateQueueCache();
        QMutexLocker pulse(&jqPulseMutex);
        JqDb::JobsLocker locker;
        if (!locker.isLocked()) {
            KLOG(JQ, KDebug::KDBG3) << "Locked on startNextJob()";
            if (!_idle) {
                _idle = true;
                jqIdle(true, 60);
            }
            return 0;
        }
        QList<JqJob> jobs;
        if (!getJobsToStart(jobs, false)) {
            KLOG(JQ, KDebug::KDBG2) << "No jobs to start";
            const unsigned long wait = getNextScheuleJobWait();
            KLOG(JQ, KDebug::KDBG2) << "Next job in" << quint64(wait) << "seconds..";
            locker.release();
            _idle = true;
            jqIdle(true, wait);
            return 0;
        }
        KLOG(JQ, KDebug::KDBG1) << "Found" << jobs.size() << "jobs to start";
        return doStartNextJobs(jobs, locker, false) ? 1 : 0;
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KERROR) << "Error in JqScheduler::startNextJob()." << e.what();
        JqDb::close();
        KDbMysqlWait::pauseBeforeRetry(1000);
        return 0;
    }
}

long JqScheduler::startNextJobQt(long id)
{
    KLOG(JQ, KDebug::KDBG3) << "JqScheduler::startNextJobQt";
    if (!JqDb::init(config()))
        return 0;
    try {
        JqDb::updateQueueCache();
        QMutexLocker pulse(&jqPulseMutex);
        JqDb::JobsLocker locker;
        if (!locker.isLocked()) {
            KLOG(JQ, KDebug::KDBG3) << "Locked on startNextJobQt()";
            return 0;
        }
        QList<JqJob> jobs;
        if (id == -1) {
            getJobsToStart(jobs, true);
        } else {
            try {
                JqJob job;
                JqDb::getJob(id, job);
                jobs.append(job);
            } catch (const KException& e) {
                KLOG(JQ, KDebug::KWARNING) << "Unable to fetch a job" << e.what();
            }
        }
        if (jobs.isEmpty()) {
            KLOG(JQ, KDebug::KDBG2) << "No jobs to start";
            locker.release();
            return 0;
        }
        KLOG(JQ, KDebug::KDBG1) << "Found" << jobs.size() << "jobs to start";
        applyQueueSettings(jobs, JqDb::getActiveQueues());
        return doStartNextJobs(jobs, locker, false) ? 1 : 0;
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KERROR) << "Error in JqScheduler::startNextJobQt()." << e.what();
        JqDb::close();
        KDbMysqlWait::pauseBeforeRetry(1000);
        return 0;
    }
}

bool JqScheduler::getJobsToStart(QList<JqJob>& jobs, bool qt)
{
    RoundState& state = roundState();
    try {
        const QDateTime now = JqDb::getTime();
        if (!executionQueuesGiven())
            return !jobs.isEmpty();
        state.activeQueues = JqDb::getActiveQueues();
        if (state.activeQueues.isEmpty())
            return !jobs.isEmpty();

        const bool clusterWide = config()->getBoolValue("max_http_jobs_for_entire_cluster");
        KLOG(JQ, KDebug::KDBG3) << (clusterWide ? "Max jobs limit is cluster-wide" : "Max jobs limit is per server");
        int allowance = config()->getNumValue("max_http_jobs");
        if (allowance < 1)
            return !jobs.isEmpty();
        if (allowance > kGlobalCap) {
            allowance = kGlobalCap;
            if (!state.capLogged) {
                state.capLogged = true;
                KLOG(JQ, KDebug::KNOTICE) << "Will limit the number of concurrent jobs for the server to a maximum of"
                                          << kGlobalCap << "jobs";
            }
        }
        KLOG(JQ, KDebug::KDBG2) << "Going to look for new jobs from the database with initial" << allowance
                                << "concurrent jobs allowed globally...";

        QList<JqQueueInfo> ordered = state.activeQueues.values();
        std::sort(ordered.begin(), ordered.end(), [](const JqQueueInfo& a, const JqQueueInfo& b) {
            return a.queue_priority > b.queue_priority;
        });

        // Per queue: running in the whole database, and of those on this node.
        const QMap<qint64, QPair<quint64, quint64>> running = JqDb::getRunningJobsCount(config()->nodeId());
        if (!clusterWide)
            for (const QPair<quint64, quint64>& count : running)
                allowance -= int(count.second);

        JqExecutionList list;
        for (const JqQueueInfo& queue : qAsConst(ordered)) {
            const int inQueue = int(running.value(queue.id).first);
            if (inQueue != 0)
                KLOG(JQ, KDebug::KDBG2) << "Queue" << queue.name << "currently has" << inQueue << "running jobs";
            JqExecutionList::Item item;
            static_cast<JqQueueInfo&>(item) = queue;
            if (inQueue < queue.max_http_jobs) {
                item.free = queue.max_http_jobs - inQueue;
                KLOG(JQ, KDebug::KDBG2) << "Can execute" << item.free << "more jobs for queue" << queue.name;
            } else {
                item.free = 0;
                KLOG(JQ, KDebug::KDBG2) << "Cannot execute more jobs for queue" << queue.name;
            }
            list.push_back(item);
            if (clusterWide)
                allowance -= inQueue;
        }
        KLOG(JQ, KDebug::KDBG2) << "Globally concurrent jobs allowed is now" << allowance;
        if (allowance <= 0) {
            KLOG(JQ, KDebug::KDBG2) << "General concurrency limit reached";
            return !jobs.isEmpty();
        }

        // Starving jobs first, looked for at most every 10 seconds.
        QMap<qint64, int> starvedPerQueue;
        if (state.lastStarvedCheck.isNull() || state.lastStarvedCheck.secsTo(now) > 9) {
            state.lastStarvedCheck = now;
            QList<JqJob> starved;
            if (qt)
                JqDb::getStarvedJobsQt(starved, uint(allowance), list);
            else
                JqDb::getStarvedJobs(starved, uint(allowance), list);
            if (starved.isEmpty())
                KLOG(JQ, KDebug::KDBG2) << "No starved jobs to execute";
            else
                KLOG(JQ, KDebug::KDBG2) << "Will execute" << starved.size() << "starved jobs";
            for (const JqJob& job : qAsConst(starved))
                ++starvedPerQueue[job.queueId];
            allowance -= starved.size();
            jobs += starved;
        }
        JqExecutionList finalList;
        for (JqExecutionList::Item item : list.items()) {
            item.free -= starvedPerQueue.value(item.id);
            finalList.push_back(item);
        }
        KLOG(JQ, KDebug::KDBG2) << "Final execution list:" << finalList.toString()
                                << "with globally allowed count:" << allowance;

        for (const JqExecutionList::Item& item : finalList.items()) {
            if (allowance < 1)
                break;
            const int n = std::min(item.free, allowance);
            KLOG(JQ, KDebug::KDBG2) << "Can execute" << n << "jobs for queue" << item.name;
            if (n <= 0)
                continue;
            QList<JqJob> top;
            if (qt)
                JqDb::getJobsToStartQt(item.id, top, uint(n));
            else
                JqDb::getJobsToStart(item.id, top, uint(n));
            KLOG(JQ, KDebug::KDBG2) << item.name << ":" << top.size() << "new jobs";
            allowance -= top.size();
            jobs += top;
        }

        applyQueueSettings(jobs, state.activeQueues);
        QSet<qint64> seen;
        for (int i = 0; i < jobs.size();) {
            if (seen.contains(jobs.at(i).id)) {
                jobs.removeAt(i);
                continue;
            }
            seen.insert(jobs.at(i).id);
            ++i;
        }

        const int margin = config()->getNumValue("high_concurrency_margin_allowed");
        if (config()->getNumValue("max_http_jobs") - jobs.size() < margin
            && (!state.lastNotification.isValid() || state.lastNotification.elapsed() >= 61 * 1000)) {
            doNotifyNCA(JqDb::getDbConnection(), 21, 1);
            state.lastNotification.start();
        }
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KERROR) << "Error in getJobsToStart()." << e.what();
    }
    return !jobs.isEmpty();
}

bool JqScheduler::doStartNextJobs(const QList<JqJob>& jobs, JqDb::JobsLocker& locker, bool redirect)
{
    if (jobs.isEmpty())
        return true;
    const QDateTime now = JqDb::getTime();
    const qint64 nowMSecs = jqMSecsSinceEpoch(now);
    QList<qint64> ids;
    for (const JqJob& job : jobs)
        ids.append(job.id);
    const QMap<qint64, int> retries = JqDb::getRetriesCountForJobs(ids);
    const bool chunked = !redirect && config()->getBoolValue("start_jobs_chunked");
    if (chunked) {
        QMap<qint64, int> perQueue;
        for (const JqJob& job : jobs)
            ++perQueue[job.queueId];
        JqDb::startJobs(ids, perQueue);
        // Only jobs with retry records have one to start.
        QList<qint64> retried;
        for (const qint64 id : qAsConst(ids))
            if (retries.contains(id))
                retried.append(id);
        if (!retried.isEmpty())
            JqDb::startJobsRetry(retried);
        locker.release();
    }

    bool result = true;
    // A start step that ends early leaves the jobs after the failing one
    // marked running but never handed over: put them back to pending.
    auto stopAt = [&](int failed) {
        if (!chunked)
            return;
        for (int j = failed + 1; j < jobs.size(); ++j)
            JqDb::restartJob(long(jobs.at(j).id), true);
    };
    const int skewAllowed = config()->getNumValue("job_time_skew_allowed");
    for (int i = 0; i < jobs.size(); ++i) {
        const JqJob& job = jobs.at(i);
        if (!redirect && !chunked) {
            JqDb::startJob(long(job.id), job.queueId);
            if (retries.value(job.id) > 0)
                JqDb::startJobRetry(job.id);
        }
        KLOG(JQ, KDebug::KDBG2) << "Job" << job.id << "(" << (job.redirectUrl.isEmpty() ? job.script : job.redirectUrl)
                                << ") is ready to start";
        if (!redirect) {
            const QDateTime due = job.scheduleTime.isValid() ? job.scheduleTime : job.creationTime;
            const qint64 delay = due.isValid() && now.isValid() ? (nowMSecs - jqMSecsSinceEpoch(due)) / 1000 : 0;
            if (delay >= skewAllowed)
                handleJobSkewed(job, static_cast<unsigned long>(delay));
        }
        switch (job.type) {
        case JqJob::TYPE_HTTP_ABSOLUTE: {
            std::unique_ptr<JqBackend> own;
            try {
                own.reset(new JqBackend(job.redirectUrl.isEmpty() ? job.script : job.redirectUrl, _max_http_jobs));
            } catch (const KException& e) {
                handleJobFailedOnStart(job, QString::fromUtf8(e.what()));
                result = false;
                break;
            }
            // The transport copies the address: the one-job back-end goes here.
            if (JqJobExecutor::instance()->startHttpJob(job, own.get())) {
                KLOG(JQ, KDebug::KDBG2) << "Started HTTP job" << job.id;
            } else {
                handleJobFailedOnStart(job, QStringLiteral("Cannot connect to ") + QString::fromLatin1(own->host));
                result = false;
            }
            break;
        }
        case JqJob::TYPE_HTTPS: {
            if (roundState().httpsEnabled < 0)
                roundState().httpsEnabled = config()->getBoolValue("enable_https") ? 1 : 0;
            if (roundState().httpsEnabled == 0) {
                handleJobFailedOnStart(job, QStringLiteral("HTTPS jobs are not enabled"));
                stopAt(i);
                return false;
            }
            JqJobExecutor::instance()->startHttpsJob(job);
            KLOG(JQ, KDebug::KDBG2) << "Started HTTPS job" << job.id;
            break;
        }
        case JqJob::TYPE_PHP_CLI:
        case JqJob::TYPE_CLI:
            JqJobExecutor::instance()->startCliJob(job);
            break;
        case JqJob::TYPE_HTTP: {
            JqBackend* backend = chooseBackend();
            if (!backend) {
                handleJobFailedOnStart(job, QStringLiteral("No backend available to execute job %1").arg(job.id));
                stopAt(i);
                return false;
            }
            // Assigned first, so that a start failure reaches the back-end
            // branch of the retry decision.
            ++backend->running;
            _job_backend.insert(job.id, backend);
            if (JqJobExecutor::instance()->startHttpJob(job, backend)) {
                KLOG(JQ, KDebug::KDBG2) << "Started HTTP job" << job.id;
            } else {
                handleJobFailedOnStart(job, QStringLiteral("Cannot connect to %1").arg(QString::fromLatin1(backend->host)));
                result = false;
            }
            break;
        }
        default:
            JqDb::failJob(long(job.id), job.hasSuccessors, JqJob::STATUS_FAILED_TO_START, QString(), QStringLiteral("Bad Job type"));
            break;
        }
    }
    locker.release();
    return redirect ? result : true;
}

void JqScheduler::handleJobFailedOnStart(const JqJob& job, const QString& reason)
{
    KLOG(JQ, KDebug::KERROR) << "Cannot start job" << job.id << "(" << job.script << "). " << reason;
    httpJobRetryOrFail(long(job.id), job.retryCount, job.retryTimeout, JqJob::STATUS_BACKEND_NOT_RESPONDING, QString(),
                       reason);
    JqEventReporter::instance()->reportJobExecErrorEvent(job, QString::fromUtf8(job.name), QString::fromUtf8(job.script),
                                                         config()->getStrValue("queue_name"), job.applicationId, reason,
                                                         QString::fromUtf8(job.vars), long(job.scheduleId));
}

void JqScheduler::handleJobSkewed(const JqJob& job, unsigned long delay)
{
    KLOG(JQ, KDebug::KWARNING) << "Scheduled Job" << job.id << "has time skewed with" << skewText(delay);
    JqEventReporter::instance()->reportJobExecDelayEvent(job, QString::fromUtf8(job.name), QString::fromUtf8(job.script),
                                                         config()->getStrValue("queue_name"), job.applicationId,
                                                         QString::fromUtf8(job.vars), int(delay));
}
