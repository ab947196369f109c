#ifndef KDBTRANSACTION_H
#define KDBTRANSACTION_H

#include "KDbConnection.h"

/// A transaction held for one scope: begun unless the caller holds one, and
/// what it began is rolled back when the scope ends before commit(). Inside
/// a caller's transaction it neither commits nor rolls back: that is the
/// caller's.
class KDbTransaction
{
public:
    /// Throws KException when the transaction cannot begin.
    explicit KDbTransaction(KDbConnection* conn) : _conn(conn), _owned(!conn->isInTransaction())
    {
        if (_owned)
            _conn->beginTransaction();
    }
    ~KDbTransaction()
    {
        if (_owned && _conn->isInTransaction())
            _conn->rollback();
    }
    /// Throws KException when the commit fails; the transaction is then
    /// rolled back at the scope's end.
    void commit()
    {
        if (_owned)
            _conn->commit();
    }
    /// commit(), tried again up to `retries` times while the database is busy.
    void commitWithRetries(size_t retries)
    {
        if (_owned)
            _conn->commitWithRetries(retries);
    }
    /// Ends what it began now rather than at the scope's end.
    void rollback()
    {
        if (_owned && _conn->isInTransaction())
            _conn->rollback();
    }

private:
    KDbTransaction(const KDbTransaction&) = delete;
    KDbTransaction& operator=(const KDbTransaction&) = delete;
    KDbConnection* _conn;
    bool _owned;
};

#endif // KDBTRANSACTION_H
