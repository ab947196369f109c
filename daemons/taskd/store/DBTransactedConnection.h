#ifndef DBTRANSACTEDCONNECTION_H
#define DBTRANSACTEDCONNECTION_H

#include "KDbConnectionPtr.h"

/// A transaction on the job store's shared connection for one operation:
/// begun when made, committed when it goes unless rolled back. A failing
/// commit is logged, not thrown. Made while a transaction is open, it joins
/// that one: only the outer one commits or rolls back.
/// A durable one commits waiting for the disk (on SQLite, whose connection
/// otherwise does not sync), through commit(), which throws: a log the store
/// syncs itself (JqWalSync) is synced after the commit, a rollback journal
/// commits at the full level.
class DBTransactedConnection
{
public:
    explicit DBTransactedConnection(bool durable = false);
    ~DBTransactedConnection();

    void rollback();
    /// Commits now; throws KException when the commit fails, leaving the
    /// transaction to rollback(). A joined transaction is the outer one's.
    void commit();

private:
    DBTransactedConnection(const DBTransactedConnection&) = delete;
    DBTransactedConnection& operator=(const DBTransactedConnection&) = delete;

    /// The connection's own setting back, once the transaction has ended.
    void endSyncedCommit();
    /// A durable commit's sync of the log; the log's copy when due.
    void afterCommit(KDbConnectionPtr conn);

    bool active;
    bool synced = false;
    bool syncsLog = false;
};

#endif // DBTRANSACTEDCONNECTION_H
