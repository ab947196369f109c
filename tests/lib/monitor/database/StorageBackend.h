/*
 * Gives storage tests a prepared monitor database on either backend, with log output captured for
 * the assertions. SetUp builds the connection descriptions and, for MySQL, starts the server and
 * runs the schema script; a test then calls connect() to open the program's own connections. The
 * query helpers go through a separate named connection that is opened on first use. TearDown
 * releases the program's database before removing that connection and restoring the log target.
 */
#ifndef STORAGEBACKEND_H
#define STORAGEBACKEND_H

// The monitor databases a storage test runs on: SQLite files in a private
// data directory, or (built with KOVO_STORAGE_MARIADB) a schema of the
// private MariaDB server laid out as a cluster's installer does.
#include "KDb.h"
#include "KDbConnection.h"
#include "KMDatabase.h"
#include "KMDbConnector.h"
#include "KMDbInitData.h"
#include "MonitorLog.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

class StorageBackend : public ::testing::Test
{
protected:
#ifdef KOVO_STORAGE_MARIADB
    // This is an ordinary constant, not a preprocessor switch, in the functions below: both
    // branches of each test on it must compile in either build.
    static constexpr bool isMySql = true;
#else
    static constexpr bool isMySql = false;
#endif

    void SetUp() override
    {
        // The program's log id is global, so it points at this test's capture until TearDown
        // resets it.
        MON_LOG = log.id();
        KMDbConnector::setRetryDelay(1);
        if (isMySql) {
            server.reset(new TestMariaDb);
            // A failed assertion leaves SetUp at once with tracing still null, so a derived
            // fixture must check HasFatalFailure() before it calls connect().
            ASSERT_TRUE(server->isAvailable()) << "the MariaDb fixture did not start";
            monitor.reset(description(QStringLiteral("MYSQL"), server->database()));
            // On MySQL both descriptions name the same schema, while on SQLite the deployment data
            // gets its own file name.
            deployment.reset(description(QStringLiteral("MYSQL"), server->database()));
            QString error;
            QSqlDatabase db = adminDatabase();
            ASSERT_TRUE(TestSqlScript::run(db, TestSqlScript::shippedScript(QStringLiteral("monitor_mysql_create_database.sql")),
                                           &error))
                << error.toStdString();
        } else {
            ASSERT_TRUE(dataDir.isValid());
            monitor.reset(description(QStringLiteral("SQLITE"), QString()));
            deployment.reset(description(QStringLiteral("SQLITE"), QStringLiteral("deployment.db")));
        }
        // The tracing settings start as a copy of the monitor's, made last because the monitor
        // description must exist by then.
        tracing.reset(new KMDbInitData(*monitor));
    }

    void TearDown() override
    {
        KMDatabase::release();
        if (QSqlDatabase::contains(QStringLiteral("storage_admin"))) {
            QSqlDatabase::database(QStringLiteral("storage_admin")).close();
            QSqlDatabase::removeDatabase(QStringLiteral("storage_admin"));
        }
        // The capture object is destroyed with the fixture after TearDown, so the global id must
        // not go on naming it.
        MON_LOG = KDebug::STDERR;
    }

    // Returns a new object that the caller must own; SetUp hands each one straight to a
    // unique_ptr. For MYSQL the server must already be running, as its host, port and login are
    // read here.
    KMDbInitData* description(const QString& type, const QString& name) const
    {
        if (type == QLatin1String("MYSQL"))
            return new KMDbInitData(type, name, server->host(), uint(server->port()), server->user(),
                                    server->password(), QString(), QString());
        return new KMDbInitData(type, name, QString(), 0, QString(), QString(), dataDir.path(), QString());
    }

    bool connect() { return KMDbConnector::connectToDb(monitor.get(), deployment.get(), tracing.get()); }

    /// A connection of the test's own to the monitor database, outside every pool.
    QSqlDatabase adminDatabase()
    {
        const QString name = QStringLiteral("storage_admin");
        // An open connection is returned as it is, so a change to sqliteDir after the first call
        // has no effect until that connection is closed.
        if (QSqlDatabase::contains(name)) {
            QSqlDatabase db = QSqlDatabase::database(name);
            if (db.isOpen())
                return db;
        }
        QSqlDatabase db = QSqlDatabase::addDatabase(isMySql ? QStringLiteral("QMYSQL") : QStringLiteral("QSQLITE"), name);
        if (isMySql) {
            db.setHostName(server->host());
            db.setPort(server->port());
            db.setUserName(server->user());
            db.setPassword(server->password());
            db.setDatabaseName(server->database());
        } else {
            db.setDatabaseName((sqliteDir.isEmpty() ? dataDir.path() : sqliteDir) + QStringLiteral("/monitor.db"));
        }
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        return db;
    }

    QList<QStringList> rows(const QString& select)
    {
        QSqlDatabase db = adminDatabase();
        // The probe runs the statement first so that a bad one is reported with its text and the
        // database error. The statement therefore runs twice and should only read.
        QSqlQuery probe(db);
        EXPECT_TRUE(probe.exec(select)) << select.toStdString() << ": " << probe.lastError().text().toStdString();
        return TestSqlScript::rows(db, select);
    }

    bool exec(const QString& statement)
    {
        QSqlQuery q(adminDatabase());
        const bool ok = q.exec(statement);
        EXPECT_TRUE(ok) << statement.toStdString() << ": " << q.lastError().text().toStdString();
        return ok;
    }

    qlonglong count(const QString& table)
    {
        const QList<QStringList> r = rows(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table));
        // Gives -1 when the query returned no row, which keeps a failed count distinct from an
        // empty table.
        return r.isEmpty() ? -1 : r.first().first().toLongLong();
    }

    TestLogCapture log;
    QTemporaryDir dataDir;
    // Where the SQLite files are when not in dataDir.
    QString sqliteDir;
    // Members are destroyed in reverse order, so the descriptions go before the server they were
    // built from.
    std::unique_ptr<TestMariaDb> server;
    std::unique_ptr<KMDbInitData> monitor;
    std::unique_ptr<KMDbInitData> deployment;
    std::unique_ptr<KMDbInitData> tracing;
};

#endif // STORAGEBACKEND_H
