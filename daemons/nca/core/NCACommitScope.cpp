#include "NCACommitScope.h"

#include "KDbConnection.h"
#include "KException.h"

#include <exception>

NCACommitScope::NCACommitScope(KDbConnectionPtr connection, bool skipSqlite)
    : _connection(connection), _uncaught(std::uncaught_exceptions()),
      _active(!(skipSqlite && connection->isSQlite()))
{
    if (_active)
        _connection->beginTransaction();
}

NCACommitScope::~NCACommitScope() noexcept(false)
{
    KDbConnectionPtr connection = _connection;
    _connection = KDbConnectionPtr();
    if (!_active)
        return;
    // Leaving by an exception: the callers roll back right after the scope,
    // so no commit here (and nothing may be thrown now).
    if (std::uncaught_exceptions() > _uncaught)
        return;
    connection->commitWithRetries(10);
}
