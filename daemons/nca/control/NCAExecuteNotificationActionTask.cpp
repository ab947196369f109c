/*
 * Fetches unhandled message entries of selected types, queues an event for each and marks it
 * handled. The scheduler's check and the queued task share the same pass and differ in the bus
 * they use and in how a failure ends: the first lets the exception out, the second logs it and
 * returns false.
 */
#include "NCAExecuteNotificationActionTask.h"

#include "KException.h"
#include "NCAEventDispatcher.h"
#include "NCALog.h"
#include "NCAMessageEntryEvent.h"
#include "NCASchedulerThread.h"

const QList<KNotificationEntry::NotificationEntryType> NCAExecuteNotificationActionTask::_notificationTypes2Handle =
    NCAExecuteNotificationActionTask::initNotificationTypeList();

NCAExecuteNotificationActionTask::NCAExecuteNotificationActionTask()
    : KScheduledTaskInterface("executeNotificationAction"), _name("executeNotificationAction")
{
}

NCAExecuteNotificationActionTask::~NCAExecuteNotificationActionTask() = default;

// Serves as the filter of the fetch, so an entry of a type not listed here gets no event from this
// task. It uses nothing but enumerators, which lets the static list be filled at program start.
QList<KNotificationEntry::NotificationEntryType> NCAExecuteNotificationActionTask::initNotificationTypeList()
{
    using E = KNotificationEntry;
    return {E::TYPE_DEPLOYMENT_FAILURE,
            E::TYPE_DEPLOYMENT_REDEPLOY_FAILURE,
            E::TYPE_LIBRARY_DEPLOY_FAILURE,
            E::TYPE_DEPLOYMENT_DEFINE_APP_FAILURE,
            E::TYPE_DEPLOYMENT_HEALTH_CHECK_FAILURE,
            E::TYPE_DEPLOYMENT_REMOVE_FAILURE,
            E::TYPE_LIBRARY_REMOVE_FAILURE,
            E::TYPE_DEPLOYMENT_UPDATE_FAILURE,
            E::TYPE_LIBRARY_SET_DEFAULT_FAILURE,
            E::TYPE_DEPLOYMENT_ROLLBACK_FAILURE,
            E::TYPE_JOB_QUEUE_HIGH_CONCURRENCY};
}

void NCAExecuteNotificationActionTask::process(KDbConnectionPtr connection, KEventDispatcher* bus)
{
    QList<KNotificationEntry> entries;
    KNotificationEntry::getUnhandledNotificationList(connection, _notificationTypes2Handle, entries, NCA_LOG);
    for (KNotificationEntry& entry : entries) {
        // Queued before it is marked: if the mark throws, the event is already on the bus and the
        // entry, still unhandled, is fetched again by the next pass.
        handleNotfication(bus, entry);
        entry.updateHandled(connection, NCA_LOG);
    }
}

void NCAExecuteNotificationActionTask::process(NCASchedulerThread* scheduler)
{
    process(scheduler->connection, scheduler->eventDispatcher());
}

bool NCAExecuteNotificationActionTask::execute(KDbConnectionPtr connection, qint64 sequence, int nodeId,
                                               const QByteArray& /*extraData*/)
{
    try {
        process(connection, NCAEventDispatcher::get());
        return true;
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Task" << sequence << "for node" << nodeId << _name << "failed:" << e.what();
        return false;
    }
}

void NCAExecuteNotificationActionTask::handleNotfication(KEventDispatcher* bus, const KNotificationEntry& entry)
{
    // Only the type and severity go into the event, not the entry's other contents.
    const NCAMessageEntryEvent event(entry.getType(), entry.getSeverity());
    bus->addPendingEvent(event);
}
