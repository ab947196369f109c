#ifndef VHOSTSTESTDATABASE_H
#define VHOSTSTESTDATABASE_H

// The node database as the installation's schema script lays it out: an
// SQLite file of a fresh installation, or, built with KOVO_TEST_MARIADB, a
// private MariaDB schema.

#include "KDb.h"
#include "KDbConnection.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

class VhostsTestDatabase
{
public:
    /// Opens the database and lays out the tables; a failure fails the running test.
    void open()
    {
        ASSERT_TRUE(install.isValid());
#ifdef KOVO_TEST_MARIADB
        maria.reset(new TestMariaDb);
        ASSERT_TRUE(maria->isAvailable()) << "the MariaDb fixture did not start";
        ASSERT_TRUE(db.initMySQL(maria->host(), maria->user(), maria->password(), maria->database(),
                                 uint(maria->port()), QString()));
        const QString script = QStringLiteral("nca_mysql_create_schema.sql");
#else
        ASSERT_TRUE(db.initSqlite(install.path(QStringLiteral("var/db/nca.db")), QString()));
        const QString script = QStringLiteral("nca_sqlite_create_schema.sql");
#endif
        conn = db.getTemporaryConnection();
        ASSERT_TRUE(conn);
        QSqlDatabase handle = conn->getDatabase();
        QString error;
        ASSERT_TRUE(TestSqlScript::run(handle, install.path(QStringLiteral("share/") + script), &error))
            << error.toStdString();
    }

    bool isMySql() const { return maria != nullptr; }

    /// Runs a statement; a failure fails the running test.
    void exec(const QString& statement)
    {
        QSqlQuery query(conn->getDatabase());
        EXPECT_TRUE(query.exec(statement)) << statement.toStdString() << ": " << query.lastError().text().toStdString();
    }

    QList<QStringList> rows(const QString& select) { return TestSqlScript::rows(conn->getDatabase(), select); }

    TestInstallation install;
    std::unique_ptr<TestMariaDb> maria;
    KDb db;
    KDbConnectionPtr conn;
};

#endif // VHOSTSTESTDATABASE_H
