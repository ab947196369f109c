#ifndef NCACOMMITSCOPE_H
#define NCACOMMITSCOPE_H

#include "KDbConnectionPtr.h"
#include "KDbTransaction.h"

#include <optional>

/// Brackets a scope with a transaction and commits it, with up to 10
/// attempts, when the scope ends. A failed commit reaches the caller; a scope
/// left by an exception rolls back what it began. Inside a caller's
/// transaction it neither commits nor rolls back: that one is the caller's.
/// The commit helpers differ only in whether SQLite connections take part.
class NCACommitScope
{
protected:
    /// Begins a transaction (nothing when one is already open); with
    /// skipSqlite, a SQLite connection is left alone from start to end.
    NCACommitScope(KDbConnectionPtr connection, bool skipSqlite);
    ~NCACommitScope() noexcept(false);

private:
    NCACommitScope(const NCACommitScope&) = delete;
    NCACommitScope& operator=(const NCACommitScope&) = delete;

    // Declared first: the connection outlives the transaction held on it.
    KDbConnectionPtr _connection;
    int _uncaught;
    std::optional<KDbTransaction> _transaction;
};

#endif // NCACOMMITSCOPE_H
