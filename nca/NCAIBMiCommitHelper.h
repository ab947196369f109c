#ifndef NCAIBMICOMMITHELPER_H
#define NCAIBMICOMMITHELPER_H

#include "KDbConnectionPtr.h"

/// Brackets a scope with a transaction on any connection, whatever its
/// driver, and commits it with retries when the scope ends.
class NCAIBMiCommitHelper
{
public:
    /// Begins a transaction (nothing when one is already open).
    explicit NCAIBMiCommitHelper(KDbConnectionPtr connection);
    /// Commits with up to 10 attempts; a failure reaches the caller, except
    /// while an exception leaves the scope (the caller rolls back then).
    ~NCAIBMiCommitHelper() noexcept(false);

private:
    NCAIBMiCommitHelper(const NCAIBMiCommitHelper&) = delete;
    NCAIBMiCommitHelper& operator=(const NCAIBMiCommitHelper&) = delete;

    KDbConnectionPtr _connection;
    int _uncaught;
};

#endif // NCAIBMICOMMITHELPER_H
