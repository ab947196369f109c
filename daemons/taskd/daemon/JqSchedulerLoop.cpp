// The scheduler's state: back-ends, limits, idle and suspended flags, and the
// small commands around them. The rounds are in JqSchedulerRound.cpp, the
// release of scheduled jobs in JqSchedulerRelease.cpp, the cluster timers in
// JqSchedulerCluster.cpp.
#include "JqScheduler.h"

#include "JqBackend.h"
#include "JqConfig.h"
#include "JqDb.h"
#include "JqEventLoop.h"
#include "JqJobSenderObject.h"
#include "JqLog.h"

#include <QtCore/QStringList>

#include <memory>
#include <vector>

std::atomic<bool> JqScheduler::_idle{false};
std::atomic<bool> JqScheduler::_suspended{false};
std::atomic<int> JqScheduler::_max_http_relative_jobs{0};
QList<JqBackend*> JqScheduler::_backends;
QMap<qint64, JqBackend*> JqScheduler::_job_backend;
int JqScheduler::_max_http_jobs = 0;

namespace
{
/// This daemon's queue: the first name of queue_name, as written.
QString ownQueueName()
{
    return JqConfig::instance()->getStrValue("queue_name").split(QLatin1Char(',')).first();
}

/// Owns every back-end the lists point at, so that none is left unreleased
/// when the program ends.
std::vector<std::unique_ptr<JqBackend>>& ownedBackends()
{
    static std::vector<std::unique_ptr<JqBackend>> owned;
    return owned;
}

JqBackend* newBackend(const QByteArray& url, int limit)
{
    ownedBackends().emplace_back(new JqBackend(url, limit));
    return ownedBackends().back().get();
}
} // namespace

void JqScheduler::init(JqConfig* config)
{
    const QByteArray list = config->getStrValue("back_end_server").toUtf8();
    const int limit = config->getNumValue("max_http_jobs");
    // Jobs may still point at the old objects only before the first start.
    _backends.clear();
    ownedBackends().clear();
    _job_backend.clear();
    for (const QByteArray& piece : list.split(','))
        _backends.append(newBackend(piece.trimmed(), limit));
    _max_http_jobs = limit;
    _max_http_relative_jobs = limit;
    _idle = false;
    if (JqDb::init(config)) {
        _suspended = JqDb::isSuspended(ownQueueName().trimmed());
        KLOG(JQ, KDebug::KNOTICE) << "Queue is suspended -" << (_suspended ? "true" : "false");
    }
}

void JqScheduler::reloadConfig(JqConfig* config)
{
    const QByteArray list = config->getStrValue("back_end_server").toUtf8();
    const int limit = config->getNumValue("max_http_jobs");
    for (JqBackend* backend : qAsConst(_backends))
        backend->removed = true;
    for (const QByteArray& piece : list.split(',')) {
        const QByteArray url = piece.trimmed();
        JqBackend* found = nullptr;
        for (JqBackend* backend : qAsConst(_backends))
            if (backend->url == url)
                found = backend;
        if (!found) {
            _backends.append(newBackend(url, limit));
            continue;
        }
        found->removed = false;
        found->jobLimit = limit;
    }
    for (JqBackend* backend : qAsConst(_backends))
        if (backend->removed)
            backend->enabled = false;
    _max_http_jobs = limit;
    _max_http_relative_jobs = limit;
    wakeUp();
}

void JqScheduler::newJobs()
{
    wakeUp();
}

unsigned long JqScheduler::getNextScheuleJobWait()
{
    return static_cast<unsigned long>(JqDb::getNextScheuleJobWait());
}

JqBackend* JqScheduler::findBackendByJobId(long id)
{
    return _job_backend.value(id, nullptr);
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
    runScheduledJobs();
    newJobs();
}

void JqScheduler::abortJob(long long id, const QString& reason)
{
    // Only command-line jobs can be aborted; the execution thread learns of
    // it from the database, the rescheduler drops a waiting retry.
    if (JqDb::abortJob(long(id), reason)) {
        JqDb::completeJobRetry(id, JqJob::STATUS_ABORTED);
        if (JqJobSenderObject* executions = JqJobSenderObject::instance())
            executions->signalJobAborted(id);
    }
}
