#ifndef KDCOMMITRETRY_H
#define KDCOMMITRETRY_H

#include "KDbConnectionPtr.h"

#include <functional>

/// Runs `writes` in up to 10 attempts a second apart, in a transaction of its
/// own, each failed one rolled back (also the last, whose KException is
/// passed on); inside a caller's transaction `writes` runs once and its
/// failure goes to the caller with that transaction untouched
/// (KDbTransaction::run). Each failure is logged "Commit error:". Without a
/// connection `writes` runs alone, in up to 10 attempts. A
/// stop that gave the MySQL server up ends the attempts, and a stop signal
/// the second's pause (KDbMysqlWait).
void kdCommitRetry(KDbConnectionPtr connection, const std::function<void()>& writes);

#endif // KDCOMMITRETRY_H
