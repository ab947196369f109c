#ifndef KDCOMMITRETRY_H
#define KDCOMMITRETRY_H

#include "KDbConnectionPtr.h"

#include <functional>

/// Runs `writes` in up to 10 attempts a second apart: a transaction of its
/// own unless the connection already has one open (decided once), committed
/// when it was begun here. Each failure is logged "Commit error:"; only a
/// transaction of its own is rolled back (also after the last attempt, whose
/// KException is passed on). Without a connection `writes` runs alone. A
/// stop that gave the MySQL server up ends the attempts, and a stop signal
/// the second's pause (KDbMysqlWait).
void kdCommitRetry(KDbConnectionPtr connection, const std::function<void()>& writes);

#endif // KDCOMMITRETRY_H
