// The release of due scheduled jobs: status 9 to pending, and each rule's
// next waiting job.
#include "JqScheduler.h"

#include "JobsLocker.h"
#include "JqConfig.h"
#include "JqDb.h"
#include "JqLog.h"
#include "JqStatsReporter.h"
#include "KException.h"

#include <QtCore/QSet>

#include <algorithm>

long JqScheduler::runScheduledJobs()
{
    JqConfig* config = JqConfig::instance();
    QMutexLocker pulse(&jqPulseMutex);
    KLOG(JQ, KDebug::KDBG3) << "JqScheduler::runScheduledJobs";
    const long idleTimeout = config->getNumValue("idle_timeout");
    try {
        if (!JqDb::init(config))
            return idleTimeout;
        JqDb::updateQueueCache();
        if (!config->getBoolValue("execute_jobs") || config->getStrValue("execution_queues").isEmpty()) {
            KLOG(JQ, KDebug::KDBG1) << "Will not execute any jobs (disabled or execution_queues is empty)";
            return idleTimeout;
        }
        const QDateTime start = JqDb::getTime();
        // Rules created next in this call: a rule whose next time is not
        // later than the one just released is not released again here, so
        // the step always ends.
        QSet<qint64> createdNow;
        for (;;) {
            JqDb::JobsLocker locker;
            if (!locker.isLocked()) {
                KLOG(JQ, KDebug::KDBG3) << "JqScheduler::runScheduledJobs()";
                locker.release();
                return idleTimeout;
            }
            QList<JqJob> due;
            JqDb::getScheduledJobs(due);
            QList<JqJob> jobs;
            for (const JqJob& job : qAsConst(due))
                if (!createdNow.contains(job.id))
                    jobs.append(job);
            if (jobs.isEmpty()) {
                locker.release();
                return std::min(idleTimeout, JqDb::getNextScheuleJobWait());
            }
            for (const JqJob& job : qAsConst(jobs)) {
                KLOG(JQ, KDebug::KDBG2) << "JqDb::getScheduledJob returned" << jobs.size()
                                        << "jobs that need to be executed";
                const qint64 late = job.scheduleTime.secsTo(start);
                JqDb::triggerScheduledJob(long(job.id));
                KLOG(JQ, KDebug::KDBG1) << "Triggered scheduled job" << job.id;
                KLOG(JQ, KDebug::KDBG3) << "Job" << job.id << "is scheduled to run at"
                                        << job.scheduleTime.toString(Qt::ISODate);
                if (job.schedule.isEmpty())
                    continue;
                QDateTime base;
                if (late >= -60 && config->getBoolValue("reschedule_missed_jobs")) {
                    base = job.scheduleTime;
                    KLOG(JQ, KDebug::KDBG3) << "Job" << job.id
                                            << "will be rescheduled by schedule time (fill in missing jobs..)"
                                            << base.toString(Qt::ISODate);
                } else if (config->getBoolValue("reschedule_by_exec_time")) {
                    base = JqDb::getTime();
                    KLOG(JQ, KDebug::KDBG3) << "Job" << job.id << "will be rescheduled by exec time"
                                            << base.toString(Qt::ISODate);
                } else {
                    base = job.scheduleTime;
                    KLOG(JQ, KDebug::KDBG3) << "Job" << job.id << "will be rescheduled by schedule time"
                                            << base.toString(Qt::ISODate);
                }
                QDateTime next = base;
                try {
                    const char first = job.schedule.at(0);
                    if (first == 'S' || first == 'M' || first == 'D' || first == 'H')
                        scheduleIntervalJob(job.schedule, next, false);
                    else
                        scheduleCronJob(job.schedule, next, false);
                } catch (const KException& e) {
                    KLOG(JQ, KDebug::KWARNING) << QStringLiteral("Cannot reschedule job: ") + QString::fromUtf8(e.what());
                    continue;
                }
                const QString options = QStringLiteral("{\"validate_ssl\":%1}").arg(job.validateSsl);
                const long created = JqDb::createJob(job.type, job.script, job.vars, job.priority,
                                                     JqJob::STATUS_SCHEDULED, job.name, 0, job.persistent, job.timeout,
                                                     long(job.scheduleId), next.toSecsSinceEpoch(), job.schedule,
                                                     job.httpHeaders, long(job.applicationId),
                                                     QString::fromUtf8(job.queueName), job.queueId, options, 0);
                if (next <= job.scheduleTime)
                    createdNow.insert(created);
                KLOG(JQ, KDebug::KDBG1) << "Rescheduled job" << job.id << "to"
                                        << next.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) << " (job"
                                        << qint64(created) << ")";
            }
            newJobs();
            locker.release();
        }
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KERROR) << "JqScheduler::runScheduledJobs -" << e.what();
        return idleTimeout;
    }
}
