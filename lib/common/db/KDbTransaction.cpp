#include "KDbTransaction.h"

#include "KDbMysqlWait.h"
#include "KException.h"

void KDbTransaction::run(KDbConnection* conn, int attempts, const std::function<void()>& work,
                         const std::function<void(const KException&)>& onFailure, int pauseMs)
{
    for (int attempt = 1;; ++attempt) {
        // A failed begin is an attempt of its own too.
        const bool owned = !conn->isInTransaction();
        try {
            KDbTransaction transaction(conn);
            work();
            transaction.commit();
            return;
        } catch (const KException& e) {
            if (onFailure)
                onFailure(e);
            // A stop that gave the database up does not try it again.
            if (!owned || attempt >= attempts || KDbMysqlWait::givenUp())
                throw;
            KDbMysqlWait::pauseBeforeRetry(pauseMs);
        }
    }
}
