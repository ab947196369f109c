/*
 * Keeps one process-wide hash from task id to the operation and settings the dispatcher uses for
 * that task. installBuiltHandlers() fills it, find() reads it, and replaceOperation() swaps only
 * the callable inside a row that exists.
 */
#include "NCATaskDispatchTable.h"

#include "KDCommon.h"
#include "NCACacheTaskHandler.h"
#include "NCAClusterMembershipTaskHandler.h"
#include "NCAConfigurationExportTaskHandler.h"
#include "NCADirectiveTaskHandler.h"
#include "NCAExtensionTaskHandler.h"
#include "NCAMonitorTaskHandler.h"
#include "NCAPhpVersionTaskHandler.h"
#include "NCAReqbarTaskHandler.h"
#include "NCARestartTaskHandler.h"
#include "NCAServerStateTaskHandler.h"
#include "NCASyncedFilesTaskHandler.h"
#include "NCATask.h"
#include "NCATaskType.h"
#include "NCAVhostTaskHandler.h"

#include <QtCore/QHash>

namespace
{
QHash<int, NCATaskDispatchTable::Entry>& rows()
{
    // Constructed on the first call, so entering rows does not depend on the order in which static
    // objects are initialised.
    static QHash<int, NCATaskDispatchTable::Entry> entries;
    return entries;
}
} // namespace

// The pointer leads into the hash itself, so use it before the next add() or remove() of a row.
const NCATaskDispatchTable::Entry* NCATaskDispatchTable::find(int taskId)
{
    const auto it = rows().constFind(taskId);
    return it == rows().cend() ? nullptr : &it.value();
}

void NCATaskDispatchTable::add(Entry entry)
{
    // The key is read out before the entry is moved from.
    const int taskId = entry.taskId;
    rows().insert(taskId, std::move(entry));
}

void NCATaskDispatchTable::remove(int taskId)
{
    rows().remove(taskId);
}

bool NCATaskDispatchTable::replaceOperation(int taskId, Operation run)
{
    const auto it = rows().find(taskId);
    if (it == rows().end())
        return false;
    it->run = std::move(run);
    return true;
}

void NCATaskDispatchTable::installBuiltHandlers()
{
    NCAMonitorTaskHandler::installAll();
    NCARestartTaskHandler::installAll();
    NCAServerStateTaskHandler::installAll();
    NCAClusterMembershipTaskHandler::installAll();
    NCAPhpVersionTaskHandler::installAll();
    NCASyncedFilesTaskHandler::installAll();
    NCACacheTaskHandler::installAll();
    NCAReqbarTaskHandler::installAll();
    NCAConfigurationExportTaskHandler::installAll();
    NCADirectiveTaskHandler::installAll();
    NCAExtensionTaskHandler::installAll();
    // A later row replaces an earlier one with the same id, so the order of these calls decides
    // which wins.
    NCAVhostTaskHandler::installAll();
    // The deployment daemon changed the application list: the monitor's
    // collectors are told through the event daemon's up-time stamp.
    add({nca::AppsListUpdated, call(kdUpdateAppListChanged)});
}
