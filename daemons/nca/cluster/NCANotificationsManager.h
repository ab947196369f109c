#ifndef NCANOTIFICATIONSMANAGER_H
#define NCANOTIFICATIONSMANAGER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QSet>

class KEventDispatcher;
class NCAEvent;

/// The node daemon's operations on the message centre: report an entry for
/// an event (queuing the new-message event 49 when a row was inserted),
/// remove entries, and tell which of the scheduler's problem types are shown.
class NCANotificationsManager
{
public:
    virtual ~NCANotificationsManager();

    /// Writes an entry of the type and severity for the event's node, with the
    /// event's text as extra data, over the event's connection. `inserted`
    /// (when given) tells whether a new row was inserted. A new row queues
    /// event 49 on `dispatcher` (the main bus when null) when `postEvent` is
    /// set; such a row is stored as handled, since its GUI action is on its way.
    static void report(NCAEvent& event, int type, int severity, KEventDispatcher* dispatcher, bool postEvent,
                       bool* inserted);
    /// Deletes the event's node's entries of the type (and those of node -1).
    static void remove(NCAEvent& event, int type);
    /// Deletes the node's entries of the type and those of node -1; type -1
    /// deletes every entry of the node.
    static void remove(KDbConnectionPtr connection, int type, int nodeId);
    /// Deletes the type's entries of all nodes.
    static void removeByTypeOnly(KDbConnectionPtr connection, int type);
    /// The scheduler's problem types that have at least one row.
    static QSet<int> getTypesForScheduler(KDbConnectionPtr connection);
    /// The problem types the scheduler's checks report, in a fixed order.
    static QList<int> schedulerTypes();

private:
    NCANotificationsManager() = delete;
};

#endif // NCANOTIFICATIONSMANAGER_H
