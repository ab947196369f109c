#include "NCATransactionRetry.h"

#include "KDbConnection.h"
#include "KDbTransaction.h"

void NCATransactionRetry::run(KDbConnectionPtr connection, int attempts, const std::function<void()>& work,
                              const std::function<void(const KException&)>& onFailure)
{
    KDbTransaction::run(connection.Get(), attempts, work, onFailure);
}
