/*
 * Remembers at construction whether the checks were running unpaused, and restarts them on
 * destruction only then, so a scheduler that was already paused stays paused.
 */
#include "NCASchedulerPause.h"

#include "KException.h"
#include "NCALog.h"
#include "NCANeighbourServices.h"
#include "NCASchedulerThread.h"

NCASchedulerPause::NCASchedulerPause(const NCAConfig& config) : _config(config)
{
    try {
        NCASchedulerThread* scheduler = NCASchedulerThread::instance();
        _paused = scheduler->isRunning() && !scheduler->isPaused();
    } catch (const KException&) {
        _paused = false;
    }
    if (_paused)
        NCANeighbourServices::get().pauseScheduler();
}

NCASchedulerPause::~NCASchedulerPause()
{
    if (!_paused)
        return;
    // An exception leaving a destructor would end the process, so a failed restart is only logged.
    try {
        NCANeighbourServices::get().startScheduler(_config);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Failed to resume the scheduler thread:" << e.what();
    }
}
