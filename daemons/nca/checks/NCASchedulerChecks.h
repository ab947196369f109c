#ifndef NCASCHEDULERCHECKS_H
#define NCASCHEDULERCHECKS_H

#include <QtCore/QList>

class KScheduledTaskInterface;
class NCASchedulerThread;

/// The scheduler's periodic checks in their fixed order; the process's
/// scheduler makes them when it starts.
class NCASchedulerChecks
{
public:
    /// Every check, in the order the scheduler runs them; the single-server
    /// database check only on an SQLite pool. Owned by the caller.
    static QList<KScheduledTaskInterface*> create(NCASchedulerThread& scheduler);

private:
    NCASchedulerChecks() = delete;
};

#endif // NCASCHEDULERCHECKS_H
