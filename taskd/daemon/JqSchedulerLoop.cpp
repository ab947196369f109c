// The scheduler's calls that the event loop and the commands make. Picking
// and starting jobs, releasing scheduled jobs and the back-end list come with
// the scheduler itself; until then a pass starts nothing and enters idle mode.
#include "JqScheduler.h"

#include "JqConfig.h"
#include "JqDb.h"
#include "JqEventLoop.h"
#include "JqLog.h"

#include <QtCore/QStringList>

std::atomic<bool> JqScheduler::_idle{false};
std::atomic<bool> JqScheduler::_suspended{false};
std::atomic<int> JqScheduler::_max_http_relative_jobs{0};

namespace
{
/// This daemon's queue: the first name of queue_name.
QString ownQueueName()
{
    return JqConfig::instance()->getStrValue("queue_name").split(QLatin1Char(',')).first().trimmed();
}
} // namespace

void JqScheduler::init(JqConfig* config)
{
    _idle = false;
    _max_http_relative_jobs = config->getNumValue("max_http_jobs");
    bool suspended = false;
    const QString own = ownQueueName();
    const QMap<qint64, JqQueueInfo> queues = JqDb::getQueues();
    for (const JqQueueInfo& queue : queues)
        if (queue.name == own)
            suspended = queue.status == 0;
    _suspended = suspended;
}

void JqScheduler::reloadConfig(JqConfig* config)
{
    _max_http_relative_jobs = config->getNumValue("max_http_jobs");
    wakeUp();
}

void JqScheduler::newJobs()
{
    wakeUp();
}

void JqScheduler::startNextJob()
{
    long next = JqConfig::instance()->getNumValue("idle_timeout");
    if (JqDb::init(JqConfig::instance()))
        next = JqDb::getNextScheuleJobWait();
    KLOG(JQ, KDebug::KDBG3) << "No jobs to start";
    KLOG(JQ, KDebug::KDBG3) << "Next job in" << qint64(next) << "seconds..";
    _idle = true;
    jqIdle(true, next > 0 ? static_cast<unsigned long>(next) : 0);
}

long JqScheduler::runScheduledJobs()
{
    if (!JqDb::init(JqConfig::instance()))
        return JqConfig::instance()->getNumValue("idle_timeout");
    return JqDb::getNextScheuleJobWait();
}

bool JqScheduler::isSuspended()
{
    return _suspended;
}

void JqScheduler::suspend()
{
    JqDb::suspend(ownQueueName());
    _suspended = true;
}

void JqScheduler::resume()
{
    JqDb::resume(ownQueueName());
    _suspended = false;
    newJobs();
}

void JqScheduler::abortJob(long long id, const QString& reason)
{
    if (JqDb::abortJob(long(id), reason))
        JqDb::completeJobRetry(id, JqJob::STATUS_ABORTED);
}
