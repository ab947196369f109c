#include "NCAIBMiCommitHelper.h"

#include "KDbConnection.h"
#include "KException.h"

#include <exception>

NCAIBMiCommitHelper::NCAIBMiCommitHelper(KDbConnectionPtr connection)
    : _connection(connection), _uncaught(std::uncaught_exceptions())
{
    _connection->beginTransaction();
}

NCAIBMiCommitHelper::~NCAIBMiCommitHelper() noexcept(false)
{
    KDbConnectionPtr connection = _connection;
    _connection = KDbConnectionPtr();
    // Leaving by an exception: the callers roll back right after the scope,
    // so no commit here (and nothing may be thrown now).
    if (std::uncaught_exceptions() > _uncaught)
        return;
    connection->commitWithRetries(10);
}
