#ifndef TESTMARIADB_H
#define TESTMARIADB_H

#include <QtCore/QString>

class QSqlDatabase;

/// The private MariaDB server that the ctest fixture "MariaDb" starts. Each
/// instance owns a schema of its own, created empty and dropped at the end,
/// so tests that run in parallel never see each other's tables.
class TestMariaDb
{
public:
    TestMariaDb();
    ~TestMariaDb();
    TestMariaDb(const TestMariaDb&) = delete;
    TestMariaDb& operator=(const TestMariaDb&) = delete;

    /// False when the fixture did not run: the test then fails at once, in
    /// its SetUp, and touches nothing of the absent server.
    bool isAvailable() const { return _available; }

    QString host() const { return _host; }
    int port() const { return _port; }
    QString socket() const { return _socket; }
    QString user() const { return _user; }
    QString password() const { return _password; }
    /// This instance's own schema.
    QString database() const { return _database; }
    /// A QMYSQL connection of that name on this schema, set up and not yet open.
    QSqlDatabase addConnection(const QString& name) const;

private:
    bool runSql(const QString& sql) const;

    bool _available = false;
    QString _host;
    int _port = 0;
    QString _socket;
    QString _user;
    QString _password;
    QString _database;
};

#endif // TESTMARIADB_H
