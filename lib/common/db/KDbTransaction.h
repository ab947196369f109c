#ifndef KDBTRANSACTION_H
#define KDBTRANSACTION_H

#include "KDbConnection.h"

#include <QtSql/QSqlDatabase>

#include <functional>

class KException;

/// A transaction held for one scope: begun unless the caller holds one, and
/// what it began is rolled back when the scope ends before commit(). Inside
/// a caller's transaction it neither begins, commits nor rolls back: that
/// transaction is the caller's to end, and a failure inside it is the
/// caller's to hear of.
class KDbTransaction
{
public:
    /// Throws KException when the transaction cannot begin.
    explicit KDbTransaction(KDbConnection* conn);
    /// The same on a plain QtSql connection. A transaction that a
    /// KDbConnection or another KDbTransaction holds on it counts as the
    /// caller's; one begun there by hand is not seen.
    explicit KDbTransaction(const QSqlDatabase& db);
    ~KDbTransaction();
    /// Throws KException when the commit fails; the transaction is then
    /// rolled back at the scope's end.
    void commit();
    /// commit(), tried again up to `retries` times while the database is busy.
    void commitWithRetries(size_t retries);
    /// Ends what it began now rather than at the scope's end.
    void rollback();
    /// False inside a caller's transaction.
    bool owned() const { return _owned; }

    /// Runs `work` in a transaction of its own, up to `attempts` times
    /// `pauseMs` apart, each failed attempt rolled back; the last failure is
    /// thrown. Inside a caller's transaction `work` runs once and a failure
    /// goes straight to the caller with its transaction as it was: a retry
    /// there would repeat statements of a half-done attempt, and a rollback
    /// would drop the caller's earlier ones while it goes on to commit.
    /// `onFailure`, when given, sees every failure first. A stop that gave
    /// the MySQL server up ends the attempts, and a stop signal the pause
    /// (KDbMysqlWait).
    static void run(KDbConnection* conn, int attempts, const std::function<void()>& work,
                    const std::function<void(const KException&)>& onFailure = nullptr, int pauseMs = 1000);

private:
    KDbTransaction(const KDbTransaction&) = delete;
    KDbTransaction& operator=(const KDbTransaction&) = delete;
    bool isOpen() const;

    KDbConnection* _conn;
    QSqlDatabase _db;
    bool _owned;
    /// Plain connections only: begun here and not yet ended.
    bool _plainOpen;
};

#endif // KDBTRANSACTION_H
