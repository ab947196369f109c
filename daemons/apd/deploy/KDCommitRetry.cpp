#include "KDCommitRetry.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KDbTransaction.h"
#include "KException.h"

void kdCommitRetry(KDbConnectionPtr connection, const std::function<void()>& writes)
{
    const int attempts = 10;
    const auto logFailure = [](const KException& e) { KLOG(KD_LOG, KDebug::KERROR) << "Commit error:" << e.what(); };
    if (connection) {
        KDbTransaction::run(connection.Get(), attempts, writes, logFailure);
        return;
    }
    // Without a connection there is no transaction to own.
    for (int attempt = 1;; ++attempt) {
        try {
            writes();
            return;
        } catch (const KException& e) {
            logFailure(e);
            // A stop that gave the database up does not try it again.
            if (attempt >= attempts || KDbMysqlWait::givenUp())
                throw;
            KDbMysqlWait::pauseBeforeRetry(1000);
        }
    }
}
