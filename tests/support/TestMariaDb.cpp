/*
 * Reads the server's address and login from the fixture's mariadb.env, then creates a schema with
 * a unique name through the command-line client. Success of that step decides isAvailable, and the
 * destructor drops the schema only in that case. Tests reach the schema through addConnection,
 * which uses host and port, while runSql goes through the socket.
 */
#include "TestMariaDb.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtSql/QSqlDatabase>

namespace
{
QAtomicInt s_counter;

QString fixtureDir()
{
    const QByteArray env = qgetenv("KOVO_MARIADB_DIR");
    return env.isEmpty() ? QStringLiteral(KOVO_MARIADB_DIR_DEFAULT) : QString::fromLocal8Bit(env);
}
} // namespace

TestMariaDb::TestMariaDb()
{
    QFile env(fixtureDir() + QStringLiteral("/mariadb.env"));
    if (!env.open(QIODevice::ReadOnly))
        return;
    while (!env.atEnd()) {
        const QString line = QString::fromUtf8(env.readLine()).trimmed();
        // Only the first '=' splits, so "password=a=b" gives "a=b". Lines without one are skipped,
        // and unknown keys are ignored.
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq);
        const QString value = line.mid(eq + 1);
        if (key == QLatin1String("host"))
            _host = value;
        else if (key == QLatin1String("port"))
            _port = value.toInt();
        else if (key == QLatin1String("socket"))
            _socket = value;
        else if (key == QLatin1String("user"))
            _user = value;
        else if (key == QLatin1String("password"))
            _password = value;
    }
    // The process id separates tests running in parallel, the counter instances within one
    // process: the first instance in process 4711 gets kovo_t4711_0.
    _database = QStringLiteral("kovo_t%1_%2").arg(QCoreApplication::applicationPid()).arg(s_counter.fetchAndAddOrdered(1));
    // The port is tested first, so no client starts when the file gave none. The leading DROP
    // clears a schema left behind under a reused process id.
    _available = _port > 0 && runSql(QStringLiteral("DROP DATABASE IF EXISTS %1; CREATE DATABASE %1 CHARACTER SET utf8mb4;").arg(_database));
}

TestMariaDb::~TestMariaDb()
{
    if (_available)
        runSql(QStringLiteral("DROP DATABASE IF EXISTS %1;").arg(_database));
}

bool TestMariaDb::runSql(const QString& sql) const
{
    // The command-line client keeps schema handling apart from the code under test.
    QProcess client;
    client.start(QStringLiteral("mariadb"),
                 {QStringLiteral("--no-defaults"), QStringLiteral("--socket=") + _socket,
                  QStringLiteral("-u") + _user, QStringLiteral("-p") + _password,
                  QStringLiteral("-e"), sql});
    // Blocks for up to 30 seconds; a client that is missing, too slow, killed or exits non-zero
    // counts as failure.
    return client.waitForFinished(30000) && client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0;
}

QSqlDatabase TestMariaDb::addConnection(const QString& name) const
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
    db.setHostName(_host);
    db.setPort(_port);
    db.setUserName(_user);
    db.setPassword(_password);
    db.setDatabaseName(_database);
    return db;
}
