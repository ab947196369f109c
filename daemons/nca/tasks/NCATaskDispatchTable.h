#ifndef NCATASKDISPATCHTABLE_H
#define NCATASKDISPATCHTABLE_H

#include <memory>

class NCATaskHandler;

/// The one place that maps a task id to its handler, and says what the
/// dispatcher does with the row around it. The rows are fixed; the handler
/// objects are plugged in by the subsystems that build them (install, before
/// the main loop runs). An id whose handler is not installed yet is logged
/// and its row erased.
class NCATaskDispatchTable
{
public:
    enum RowEnd
    {
        /// The dispatcher erases the row after the handler.
        EraseAfter,
        /// The handler deletes the row itself.
        ErasedByHandler,
    };

    struct Entry
    {
        int taskId;
        /// The handler operation's name, for the log while it is missing.
        const char* handlerName;
        RowEnd rowEnd;
        /// Passed to NCATaskHandler::run (task 0: replaced by the restart kind).
        int argument;
        /// Tasks 0, 1, 6: logged when the handler could not act now, before
        /// the task is queued again; null for every other id.
        const char* requeueMessage;
        /// Logged (with the exception text) when that re-queue fails.
        const char* requeueError;
    };

    /// The row of a task id; null for ids the queue does not know (they are
    /// logged as unknown and erased). Tasks 42 and 78 have rows without handler name:
    /// the dispatcher does their work itself.
    static const Entry* find(int taskId);

    /// Plugs a handler in for a task id that has a row (replacing an earlier
    /// one); a null handler takes it out again. False for an id without row.
    static bool install(int taskId, std::shared_ptr<NCATaskHandler> handler);
    /// The installed handler, or null.
    static std::shared_ptr<NCATaskHandler> handler(int taskId);
    /// Plugs in every handler built so far; the daemon calls it before its main loop.
    static void installBuiltHandlers();
};

#endif // NCATASKDISPATCHTABLE_H
