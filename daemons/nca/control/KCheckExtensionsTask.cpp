/*
 * Runs one extension check per scheduler cycle with a checker built afresh from the scheduler's
 * directories, connection and configuration, so this task itself keeps nothing between cycles.
 */
#include "KCheckExtensionsTask.h"

#include "NCAExtensionChecker.h"
#include "NCALog.h"
#include "NCASchedulerThread.h"

KCheckExtensionsTask::KCheckExtensionsTask() : KScheduledTaskInterface("checkExtensions") {}

KCheckExtensionsTask::~KCheckExtensionsTask() = default;

void KCheckExtensionsTask::process(NCASchedulerThread* scheduler)
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "Checking daemon status... (extensions)";
    NCAExtensionChecker checker(scheduler->installDir, scheduler->scanDir, scheduler->connection.Get(),
                                &scheduler->config);
    checker.check(scheduler->eventDispatcher());
}
