#ifndef NCAEXECUTENOTIFICATIONACTIONTASK_H
#define NCAEXECUTENOTIFICATIONACTIONTASK_H

#include "KDbConnectionPtr.h"
#include "KNotificationEntry.h"
#include "KScheduledTaskInterface.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

class KEventDispatcher;

/// Turns message-centre entries that other processes (the deployment daemon,
/// the job queue) wrote into new-message events (49), which the node daemon's
/// notifications handler passes on to the GUI. Each pass queues one event per
/// entry not yet handled and marks the entry handled.
class NCAExecuteNotificationActionTask : public KScheduledTaskInterface
{
public:
    NCAExecuteNotificationActionTask();
    ~NCAExecuteNotificationActionTask() override;

    const QByteArray& getName() const { return _name; }

    /// One pass on the given connection, queuing on the given bus. Throws
    /// KException; entries after a failed mark wait for the next pass.
    void process(KDbConnectionPtr connection, KEventDispatcher* bus);
    /// The pass as the scheduler's check: its connection, its bus.
    void process(NCASchedulerThread* scheduler) override;
    /// The pass as a queued task: on the main bus; false (logged) when it failed.
    bool execute(KDbConnectionPtr connection, qint64 sequence, int nodeId, const QByteArray& extraData);

    /// Queues event 49 for one entry.
    void handleNotfication(KEventDispatcher* bus, const KNotificationEntry& entry);

    /// The types the deployment daemon and the job queue write.
    static QList<KNotificationEntry::NotificationEntryType> initNotificationTypeList();
    static const QList<KNotificationEntry::NotificationEntryType> _notificationTypes2Handle;

private:
    QByteArray _name;
};

#endif // NCAEXECUTENOTIFICATIONACTIONTASK_H
