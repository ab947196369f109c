#include "NCATransactionRetry.h"

#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KException.h"

void NCATransactionRetry::run(KDbConnectionPtr connection, int attempts, const std::function<void()>& work,
                              const std::function<void(const KException&)>& onFailure)
{
    const bool ownTransaction = !connection->isInTransaction();
    if (!ownTransaction)
        attempts = 1;
    for (int attempt = 1;; ++attempt) {
        try {
            if (ownTransaction)
                connection->beginTransaction();
            work();
            if (ownTransaction)
                connection->commit();
            return;
        } catch (const KException& e) {
            if (onFailure)
                onFailure(e);
            if (ownTransaction)
                connection->rollback();
            // A stop that gave the database up does not try it again.
            if (attempt >= attempts || KDbMysqlWait::givenUp())
                throw;
            KDbMysqlWait::pauseBeforeRetry(1000);
        }
    }
}
