#ifndef JQWALSYNC_H
#define JQWALSYNC_H

#include "KException.h"

#include <QtCore/QString>

#include <functional>

class QSqlDatabase;
struct sqlite3_file;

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

    /// While one lives on a thread, the creations committed there do not
    /// wait for their log's sync: it is owed, and the caller hands it to
    /// syncLater, which gives the clients their ids once the disk holds the
    /// jobs. The loop thread's commits then leave it free for other work
    /// while the disk syncs, and one sync covers every commit made before it
    /// starts. The first sync after each opening stays in its commit: it
    /// also syncs the log's folder.
    class Deferral
    {
    public:
        Deferral();
        ~Deferral();
        Deferral(const Deferral&) = delete;
        Deferral& operator=(const Deferral&) = delete;

        /// Whether a commit left its sync to the caller.
        bool owed() const { return _log != nullptr; }

    private:
        friend class JqWalSync;
        Deferral* _outer;
        sqlite3_file* _log = nullptr;
        quint64 _opening = 0;
    };
    /// Called after a durable commit on `db`: true when a Deferral lives on
    /// this thread and takes the sync over (the caller then does not sync).
    static bool deferSync(const QSqlDatabase& db);
    /// Syncs what the deferral's commits wrote on the log's sync thread and
    /// then calls `done` there, with an empty text or the failure's message
    /// (the jobs are stored then, how durably is not known). A store closed
    /// since is a failure: its file is not synced any more.
    static void syncLater(const Deferral& deferral, std::function<void(const QString& error)> done);
    /// Waits until every sync handed over so far has ended and called its
    /// `done`.
    static void waitForSyncs();
    /// Before the connection closes: waitForSyncs, and those handed over
    /// later are refused.
    static void drain();

private:
    JqWalSync() = delete;
};

#endif // JQWALSYNC_H
