#include "NCAMySQLCommitHelper.h"

#include "KDbConnection.h"
#include "KException.h"

#include <exception>

NCAMySQLCommitHelper::NCAMySQLCommitHelper(KDbConnectionPtr connection)
    : _connection(connection), _uncaught(std::uncaught_exceptions())
{
    if (!_connection->isSQlite())
        _connection->beginTransaction();
}

NCAMySQLCommitHelper::~NCAMySQLCommitHelper() noexcept(false)
{
    KDbConnectionPtr connection = _connection;
    _connection = KDbConnectionPtr();
    if (connection->isSQlite())
        return;
    // Leaving by an exception: the callers roll back right after the scope,
    // so no commit here (and nothing may be thrown now).
    if (std::uncaught_exceptions() > _uncaught)
        return;
    connection->commitWithRetries(10);
}
