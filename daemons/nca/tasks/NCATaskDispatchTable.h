#ifndef NCATASKDISPATCHTABLE_H
#define NCATASKDISPATCHTABLE_H

#include "KDbConnectionPtr.h"
#include "NCALog.h"

#include <functional>
#include <type_traits>

class KDbConnection;
class NCA;
class NCATask;

/// What `NCATaskDispatchTable::call` hands a handler, chosen by the type of
/// each of its parameters.
namespace NCATaskDispatchArguments
{
/// What the dispatcher has for a task's operation.
struct Given
{
    NCATask& task;
    NCA& daemon;
    KDbConnection& connection;
    int argument;
};
template <typename Parameter>
struct Tag
{
};
inline NCATask& pass(const Given& given, Tag<NCATask&>) { return given.task; }
inline NCA& pass(const Given& given, Tag<NCA&>) { return given.daemon; }
inline NCA* pass(const Given& given, Tag<NCA*>) { return &given.daemon; }
inline KDbConnection& pass(const Given& given, Tag<KDbConnection&>) { return given.connection; }
/// A handle over the dispatcher's connection that does not take it over.
inline KDbConnectionPtr pass(const Given& given, Tag<KDbConnectionPtr>)
{
    return KDbConnectionPtr(&given.connection, false);
}
inline bool pass(const Given& given, Tag<bool>) { return given.argument != 0; }
inline int pass(const Given& given, Tag<int>) { return given.argument; }
/// Read when the task runs: the daemon registers its log file after start.
inline KDebug::StreamId pass(const Given&, Tag<KDebug::StreamId>) { return NCA_LOG; }
} // namespace NCATaskDispatchArguments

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

    /// The operation that calls `handler` with what its parameters name: the
    /// task (`NCATask&`), the daemon (`NCA&`, `NCA*`), the raw connection
    /// (`KDbConnection&`), a handle over it (`KDbConnectionPtr`), the row's
    /// argument (`int`, or `bool`: whether it is set) and the daemon's log
    /// stream (`KDebug::StreamId`). A handler's bool result is the
    /// operation's; any other result, or none, counts as done.
    template <typename Result, typename... Parameters>
    static Operation call(Result (*handler)(Parameters...))
    {
        return [handler](NCATask& task, NCA& daemon, KDbConnection& connection, int argument) {
            using namespace NCATaskDispatchArguments;
            const Given given{task, daemon, connection, argument};
            if constexpr (std::is_same<Result, bool>::value) {
                return handler(pass(given, Tag<Parameters>())...);
            } else {
                handler(pass(given, Tag<Parameters>())...);
                return true;
            }
        };
    }
    /// The same for a handler of the task and a handle, also where its name
    /// stands for more than one function.
    static Operation call(void (*handler)(NCATask&, KDbConnectionPtr))
    {
        return call<void, NCATask&, KDbConnectionPtr>(handler);
    }
};

#endif // NCATASKDISPATCHTABLE_H
