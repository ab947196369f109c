/*
 * Reads the toolbar's cleanup frequency from oxlen.ini, publishes it to the maintenance thread
 * through a shared atomic, then queues a task for this node.
 */
#include "KCheckReqbarTask.h"

#include "KException.h"
#include "KMaintenanceThread.h"
#include "KScanDir.h"
#include "NCALog.h"
#include "NCASchedulerThread.h"
#include "NCATaskInserter.h"
#include "NCATaskType.h"

#include <QtCore/QDir>

KCheckReqbarTask::KCheckReqbarTask() : KScheduledTaskInterface("checkReqbarAllowedHosts") {}

KCheckReqbarTask::~KCheckReqbarTask() = default;

void KCheckReqbarTask::process(NCASchedulerThread* scheduler)
{
    try {
        const NCAConfig& config = scheduler->config;
        KScanDir ini(NCA_LOG);
        ini.addFile(config._confDir + QDir::separator() + config._iniScanDir + QStringLiteral("/oxlen.ini"));
        ini.scan();
        // The setting is multiplied by 60 to give seconds, so the default 10 becomes 600, and 0
        // stays 0, which turns the toolbar runs off. It is stored before the insert, so a database
        // failure there does not hold back the new interval.
        KMaintenanceThread::_reqbarCleanupInterval.store(ini.getInt(QStringLiteral("oxlen.cleanup_frequency"), 10) * 60,
                                                         std::memory_order_relaxed);
        NCATaskInserter inserter(NCA_LOG);
        inserter.setTaskType(nca::UpdateReqbarAllowedHostsDirective);
        inserter.setNodeId(config._nodeId);
        inserter.insert(scheduler->connection, false, 0);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Error occurred while checking Oxlen access tokens." << e.what();
    }
}
