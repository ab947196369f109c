#ifndef NCATASKDISPATCHTABLE_H
#define NCATASKDISPATCHTABLE_H

#include <functional>

class KDbConnection;
class NCA;
class NCATask;

/// The one place that maps a task id to its work, and says what the
/// dispatcher does with the row around it. Each task handler enters the rows
/// of its own ids with its operations (its installAll); the daemon has them
/// all entered before its main loop runs. An id without row is logged as
/// unknown and its row erased; the void task (78) and the configuration
/// reload (42) are the dispatcher's own work.
class NCATaskDispatchTable
{
public:
    enum RowEnd
    {
        /// The dispatcher erases the row after the operation.
        EraseAfter,
        /// The operation deletes the row itself.
        ErasedByHandler,
    };

    /// Runs the claimed task. `argument` is the row's value (task 0: the
    /// restart kind read from the task; task 43: whether the row was addressed
    /// to every node). False means "could not act now": the dispatcher queues
    /// the task again when its row has a re-queue text. Failures are
    /// KException.
    using Operation = std::function<bool(NCATask& task, NCA& daemon, KDbConnection& connection, int argument)>;

    struct Entry
    {
        int taskId;
        Operation run;
        RowEnd rowEnd = EraseAfter;
        /// Passed to the operation: the component code of a restart, 1/0 for
        /// the flag an id stands for.
        int argument = 0;
        /// Tasks 0, 1, 6: logged when the operation could not act now, before
        /// the task is queued again; null for every other id.
        const char* requeueMessage = nullptr;
        /// Logged (with the exception text) when that re-queue fails.
        const char* requeueError = nullptr;
    };

    /// The row of a task id; null for an id without one.
    static const Entry* find(int taskId);
    /// Enters the row of a task id, replacing an earlier one.
    static void add(Entry entry);
    /// Takes a task id's row out again.
    static void remove(int taskId);
    /// Stands another operation in for the one of an id's row, keeping the
    /// rest of the row; false for an id without row.
    static bool replaceOperation(int taskId, Operation run);
    /// Has every task handler enter its rows; the daemon calls it before its main loop.
    static void installBuiltHandlers();
};

#endif // NCATASKDISPATCHTABLE_H
