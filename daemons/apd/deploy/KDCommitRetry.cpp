#include "KDCommitRetry.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KException.h"

void kdCommitRetry(KDbConnectionPtr connection, const std::function<void()>& writes)
{
    const int attempts = 10;
    // Without a connection there is no transaction to own.
    const bool callersTransaction = !connection || connection->isInTransaction();
    for (int attempt = 1;; ++attempt) {
        try {
            if (!callersTransaction)
                connection->beginTransaction();
            writes();
            if (!callersTransaction)
                connection->commit();
            return;
        } catch (const KException& e) {
            KLOG(KD_LOG, KDebug::KERROR) << "Commit error:" << e.what();
            if (!callersTransaction)
                connection->rollback();
            // A stop that gave the database up does not try it again.
            if (attempt >= attempts || KDbMysqlWait::givenUp())
                throw;
            KDbMysqlWait::pauseBeforeRetry(1000);
        }
    }
}
