#ifndef NCATRANSACTIONRETRY_H
#define NCATRANSACTIONRETRY_H

#include "KDbConnectionPtr.h"

#include <functional>

class KException;

/// Database work retried in a transaction of its own.
class NCATransactionRetry
{
public:
    /// Runs `work` in a transaction of its own, up to `attempts` times a
    /// second apart, rolling each failed attempt back; the last failure is
    /// thrown. Inside a caller's transaction `work` runs once and a failure
    /// goes straight to the caller with its transaction untouched: a rollback
    /// here would drop the caller's earlier statements while it goes on to
    /// commit. `onFailure`, when given, sees every failure first. A stop
    /// that gave the MySQL server up ends the attempts, and a stop signal the
    /// second's pause (KDbMysqlWait).
    static void run(KDbConnectionPtr connection, int attempts, const std::function<void()>& work,
                    const std::function<void(const KException&)>& onFailure = nullptr);
};

#endif // NCATRANSACTIONRETRY_H
