#ifndef JQWALSYNC_H
#define JQWALSYNC_H

#include "KException.h"

class QSqlDatabase;

/// The log's sync failed after its commit held: what was committed is in the
/// store, how durably is not known, so it must not be written again.
class JqSyncFailed : public KException
{
public:
    using KException::KException;
};

/// When the job store's SQLite file writes ahead, the store decides itself
/// when the log reaches the disk. The connection runs unsynced; a job's
/// creation syncs the log once after its commit, with no change of the
/// connection's safety level (two pragmas compiled a commit cost more than the
/// commit's own statements). The log is copied into the database file by the
/// store, not inside whichever commit crosses the threshold: each copy syncs
/// the log before and the file after, so the log never starts again over
/// pages the file does not hold on disk (with the connection unsynced, a
/// power cut would otherwise lose jobs acknowledged long before).
class JqWalSync
{
public:
    /// Takes over the log of this connection when its file writes ahead;
    /// nothing is taken over otherwise. Called at every opening.
    static void install(const QSqlDatabase& db);
    /// Whether `install` took over this connection's log.
    static bool isInstalled(const QSqlDatabase& db);
    /// Waits until the disk holds everything committed on the connection;
    /// throws JqSyncFailed when the sync fails.
    static void syncCommitted(const QSqlDatabase& db);
    /// Outside a transaction: copies the log into the file once it holds a
    /// thousand pages or more, syncing both. A copy that a reader holds up
    /// is tried again once the log has grown by another thousand pages.
    static void checkpointIfDue(const QSqlDatabase& db);

private:
    JqWalSync() = delete;
};

#endif // JQWALSYNC_H
