#ifndef NCAIBMICOMMITHELPER_H
#define NCAIBMICOMMITHELPER_H

#include "NCACommitScope.h"

/// Brackets a scope with a transaction on any connection, whatever its
/// driver, and commits it with retries when the scope ends.
class NCAIBMiCommitHelper : public NCACommitScope
{
public:
    /// Begins a transaction (nothing when one is already open).
    explicit NCAIBMiCommitHelper(KDbConnectionPtr connection) : NCACommitScope(connection, false) {}
};

#endif // NCAIBMICOMMITHELPER_H
