#ifndef NCAMYSQLCOMMITHELPER_H
#define NCAMYSQLCOMMITHELPER_H

#include "NCACommitScope.h"

/// Brackets a scope with a transaction on the cluster's database and commits
/// it, with retries, when the scope ends; does nothing on SQLite, where the
/// statements run as they always do on a single server.
class NCAMySQLCommitHelper : public NCACommitScope
{
public:
    /// Begins a transaction unless the connection is SQLite (or already in one).
    explicit NCAMySQLCommitHelper(KDbConnectionPtr connection) : NCACommitScope(connection, true) {}
};

#endif // NCAMYSQLCOMMITHELPER_H
