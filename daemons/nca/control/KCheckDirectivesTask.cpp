/*
 * Compares the ini files of each available PHP version with the blueprint and raises one event per
 * differing directive. The comparison itself is done by the _commonDirectives member; process
 * supplies the paths, versions and extension map and turns the findings into events and log lines.
 * Nothing is caught here, so an exception ends the pass with the remaining versions unchecked.
 */
#include "KCheckDirectivesTask.h"

#include "KovoServerInfo.h"
#include "NCADirectiveBlueprintError.h"
#include "NCAEventId.h"
#include "NCAExtensionsData.h"
#include "NCALog.h"
#include "NCARestartManager.h"
#include "NCASchedulerThread.h"

KCheckDirectivesTask::KCheckDirectivesTask() : KScheduledTaskInterface("checkDirectives") {}

KCheckDirectivesTask::~KCheckDirectivesTask() = default;

void KCheckDirectivesTask::process(NCASchedulerThread* scheduler)
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "Checking daemon status... (directives)";
    // A restart rewrites ini files and restarts PHP: what the check would see
    // meanwhile is not drift.
    if (NCARestartManager::get()->state() == NCARestartManager::Busy) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Restart is in progress ignoring directive status check";
        return;
    }

    KDbConnectionPtr conn = scheduler->connection;
    KovoServerInfo info(scheduler->installDir, QString());
    const QStringList versions = info.getAvailablePHPVersions();
    // Every version is compared against the active version's extension map:
    // the maps differ only in what is installed, not in the defaults.
    const NCAPHPExtensionsData& extensionMap = NCAExtensionsData::get(QString());
    QStringList differingFiles;
    for (const QString& version : versions) {
        // The result decides whether there is anything to report: on false the version is skipped,
        // on true the findings are read from the same object before the next version is compared.
        if (!_commonDirectives.isFlushNeeded(conn, QStringList{info.getPHPConfDir(version)}, scheduler->installDir,
                                             extensionMap, differingFiles, version))
            continue;
        for (const NCADirectiveErrorInfo& error : _commonDirectives.directiveErrors()) {
            NCADirectiveBlueprintError event(NCAEventId::BlueprintDirectiveDiffers, &scheduler->config, conn.Get());
            // The event carries both values as they were found, whereas the log lines below pass
            // them through shownValue first; keep that call when changing the log text.
            event._directiveName = error.name;
            event._actualValue = error.foundValue;
            event._expectedValue = error.diskValue;
            event._iniFile = error.iniFile;
            scheduler->eventDispatcher()->processEvent(event);
            KLOG(NCA_LOG, KDebug::KDBG1) << "Node is not consistent with the cluster.";
            KLOG(NCA_LOG, KDebug::KDBG1) << "Directive name:" << error.name << ", Actual:"
                                         << NCADirectives::shownValue(error.name, error.foundValue) << ", Expected:"
                                         << NCADirectives::shownValue(error.name, error.diskValue);
        }
    }
}
