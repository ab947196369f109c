/*
 * Writes, deletes and looks up message-centre rows on behalf of events and of the scheduler. A
 * report takes connection and node from the event, stores the entry and, only for a new row,
 * queues event 49 on a dispatcher. Deletions go through withRetries, which hands them to a retried
 * transaction. The class keeps no state; everything travels in the arguments.
 */
#include "NCANotificationsManager.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KNotificationEntry.h"
#include "KSafeSqlQuery.h"
#include "NCAConfig.h"
#include "NCAEvent.h"
#include "NCAEventDispatcher.h"
#include "NCALog.h"
#include "NCAMessageEntryEvent.h"
#include "NCATransactionRetry.h"

#include <QtCore/QStringList>

#include <functional>

namespace
{
KDbConnectionPtr borrowed(const NCAEvent& event)
{
    // Both pointers are checked although only the connection is returned, because report reads the
    // node id from the configuration right afterwards.
    if (!event._connection || !event._config)
        throw KException(QStringLiteral("Event %1 carries no configuration or connection").arg(event._eventId));
    return KDbConnectionPtr(event._connection, false);
}

// The entry's delete runs once inside the transaction begun here; this adds
// the daemon's log line of every failed attempt.
void withRetries(KDbConnectionPtr connection, const std::function<void()>& remove)
{
    NCATransactionRetry::run(connection, 10, remove,
                             [](const KException& e) { KLOG(NCA_LOG, KDebug::KERROR) << "Commit error:" << e.what(); });
}
} // namespace

NCANotificationsManager::~NCANotificationsManager() = default;

QList<int> NCANotificationsManager::schedulerTypes()
{
    // getTypesForScheduler looks for these types only, so a type newly reported by a scheduler
    // check has to be added here to be found.
    return {2, 53, 51, 50, 52, 54, 58, 3, 5, 4, 6, 8, 7, 28, 44, 33, 35, 37, 43, 42};
}

void NCANotificationsManager::report(NCAEvent& event, int type, int severity, KEventDispatcher* dispatcher,
                                     bool postEvent, bool* inserted)
{
    KDbConnectionPtr connection = borrowed(event);
    KNotificationEntry entry(event._config->_nodeId, NCA_LOG);
    entry.setType(type);
    entry.setSeverity(severity);
    entry.setExtraData(event._text.toUtf8());
    // The event queued below triggers the row's GUI action; stored as not yet
    // handled, the notification-action pass would trigger it a second time.
    if (postEvent)
        entry.setNotified(1);
    const bool existed = entry.update(connection);
    // The result is set before the early return, so the caller gets it even when no event is
    // wanted.
    if (inserted)
        *inserted = !existed;
    // An entry that already existed queues nothing, so a problem reported twice triggers one GUI
    // action.
    if (existed || !postEvent)
        return;
    NCAMessageEntryEvent message(type, severity);
    (dispatcher ? dispatcher : NCAEventDispatcher::get())->addPendingEvent(message);
}

void NCANotificationsManager::remove(NCAEvent& event, int type)
{
    remove(borrowed(event), type, event._config->_nodeId);
}

void NCANotificationsManager::remove(KDbConnectionPtr connection, int type, int nodeId)
{
    withRetries(connection, [&]() {
        if (type == -1) {
            KNotificationEntry::deleteAllByNodeId(connection, nodeId, NCA_LOG);
        } else {
            KNotificationEntry entry(nodeId, NCA_LOG);
            entry.deleteByType(connection, type, nodeId);
        }
    });
}

void NCANotificationsManager::removeByTypeOnly(KDbConnectionPtr connection, int type)
{
    withRetries(connection, [&]() {
        // The entry object only gives access to the delete; -1 fills its node argument, and the
        // statement is given just the type.
        KNotificationEntry entry(-1, NCA_LOG);
        entry.deleteByTypeOnly(connection, type);
    });
}

QSet<int> NCANotificationsManager::getTypesForScheduler(KDbConnectionPtr connection)
{
    QStringList numbers;
    // The list becomes "2,53,51," and so on inside the IN clause. The values are integers from the
    // code, so they need no quoting or binding.
    for (int type : schedulerTypes())
        numbers << QString::number(type);
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.execWithRetries(
        QStringLiteral("select TYPE from NCA_NOTIFICATIONS WHERE TYPE IN (%1)").arg(numbers.join(QLatin1Char(','))),
        NCA_LOG, 10);
    QSet<int> types;
    // The query has no node condition, and the set folds repeats: type 2 stored for three nodes
    // comes back once.
    while (query.next())
        types.insert(query.value(0).toInt());
    return types;
}
