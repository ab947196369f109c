#include "NCACommitScope.h"

#include "KDbConnection.h"
#include "KException.h"

#include <exception>

NCACommitScope::NCACommitScope(KDbConnectionPtr connection, bool skipSqlite)
    : _connection(connection), _uncaught(std::uncaught_exceptions())
{
    if (!(skipSqlite && connection->isSQlite()))
        _transaction.emplace(_connection.Get());
}

NCACommitScope::~NCACommitScope() noexcept(false)
{
    // Leaving by an exception: what the scope began is rolled back by the
    // transaction's own end, and nothing may be thrown now.
    if (_transaction && std::uncaught_exceptions() <= _uncaught)
        _transaction->commitWithRetries(10);
}
