#ifndef NCATASKHANDLER_H
#define NCATASKHANDLER_H

class KDbConnection;
class NCA;
class NCATask;

/// The work behind one or more task ids, plugged into the dispatch table
/// (NCATaskDispatchTable::install). The dispatcher keeps the queue
/// bookkeeping (gates, erase, re-queue); a handler only acts.
class NCATaskHandler
{
public:
    virtual ~NCATaskHandler() = default;

    /// Runs the claimed task. `argument` is the dispatch table's value for
    /// the task id (the restart kind for task 0, the component code of a
    /// restart, 1/0 for the flag the id stands for). A handler whose row is
    /// left to it deletes the row itself. False means "could not act now":
    /// the dispatcher queues tasks 0, 1 and 6 again; other ids ignore it.
    /// Failures are KException.
    virtual bool run(NCATask& task, NCA& daemon, KDbConnection& connection, int argument) = 0;
};

#endif // NCATASKHANDLER_H
