/*
 * Ends a command-line job from the timer callback once its time is up, unless the process has just
 * finished.
 */
#include "JqCliJobMonitor.h"

#include "JqLog.h"

#include "JqCliProcess.h"

JqCliJobMonitor::JqCliJobMonitor(JqCliProcess* process, qint64 jobLimit)
    : JqJobMonitor(jobLimit)
    , _process(process)
{
    QObject::connect(&_jobTimer, &QTimer::timeout, this, [this] { onJobTimer(); });
}

JqCliJobMonitor::~JqCliJobMonitor() = default;

void JqCliJobMonitor::onJobTimer()
{
    if (!_process || _process->waitForFinished(0))
        return;
    KLOG(JQ, KDebug::KWARNING) << "cli job for" << _process->program() << "has exceeded the job timeout";
    // Set before close(), which can run the process's ended handler before it returns.
    _errorKind = JobTimeout;
    _aborted = true;
    _process->close();
}
