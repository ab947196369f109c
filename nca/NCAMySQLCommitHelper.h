#ifndef NCAMYSQLCOMMITHELPER_H
#define NCAMYSQLCOMMITHELPER_H

#include "KDbConnectionPtr.h"

/// Brackets a scope with a transaction on the cluster's database and commits
/// it, with retries, when the scope ends; does nothing on SQLite, where the
/// statements run as they always do on a single server.
class NCAMySQLCommitHelper
{
public:
    /// Begins a transaction unless the connection is SQLite (or already in one).
    explicit NCAMySQLCommitHelper(KDbConnectionPtr connection);
    /// Commits with up to 10 attempts; a failure reaches the caller, except
    /// while an exception leaves the scope (the caller rolls back then).
    ~NCAMySQLCommitHelper() noexcept(false);

private:
    NCAMySQLCommitHelper(const NCAMySQLCommitHelper&) = delete;
    NCAMySQLCommitHelper& operator=(const NCAMySQLCommitHelper&) = delete;

    KDbConnectionPtr _connection;
    int _uncaught;
};

#endif // NCAMYSQLCOMMITHELPER_H
