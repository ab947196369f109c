#ifndef DBTRANSACTEDCONNECTION_H
#define DBTRANSACTEDCONNECTION_H

/// A transaction on the job store's shared connection for one operation:
/// begun when made, committed when it goes unless rolled back. A failing
/// commit is logged, not thrown. Made while a transaction is open, it joins
/// that one: only the outer one commits, and a rollback ends it for both.
class DBTransactedConnection
{
public:
    DBTransactedConnection();
    ~DBTransactedConnection();

    void rollback();

private:
    DBTransactedConnection(const DBTransactedConnection&) = delete;
    DBTransactedConnection& operator=(const DBTransactedConnection&) = delete;

    bool active;
    bool joined;
};

#endif // DBTRANSACTEDCONNECTION_H
