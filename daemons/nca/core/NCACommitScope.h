#ifndef NCACOMMITSCOPE_H
#define NCACOMMITSCOPE_H

#include "KDbConnectionPtr.h"

/// Brackets a scope with a transaction and commits it, with up to 10
/// attempts, when the scope ends. A failed commit reaches the caller, except
/// while an exception leaves the scope (the caller rolls back then). The
/// commit helpers differ only in whether SQLite connections take part.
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

    KDbConnectionPtr _connection;
    int _uncaught;
    bool _active;
};

#endif // NCACOMMITSCOPE_H
