#ifndef NCASCHEDULERCHECKS_H
#define NCASCHEDULERCHECKS_H

#include <QtCore/QList>

class KScheduledTaskInterface;
class NCASchedulerThread;

/// The scheduler's periodic checks in their fixed order, and the pieces of
/// the scheduler that read the virtual-host records. They live here, above
/// both the node core and the virtual-host library; the program installs
/// them into the scheduler before it starts.
class NCASchedulerChecks
{
public:
    /// Every check, in the order the scheduler runs them; the single-server
    /// database check only on an SQLite pool. Owned by the caller.
    static QList<KScheduledTaskInterface*> create(NCASchedulerThread& scheduler);
    /// Makes new scheduler instances create these checks and the
    /// virtual-host slots.
    static void install();

private:
    NCASchedulerChecks() = delete;
};

#endif // NCASCHEDULERCHECKS_H
