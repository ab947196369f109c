#ifndef DEPLOYMENTDBFIXTURE_H
#define DEPLOYMENTDBFIXTURE_H

// A fresh installation, the deployment records' log captured at DBG3 and the
// deployment tables laid out by the installation's own creation script: the
// SQLite deployment.db or, built with KOVO_TEST_MARIADB, a private MariaDB
// schema. The connection comes from a pool, as the daemons get theirs.
#include "KDCommon.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

class DeploymentDbFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        previousLog = KD_LOG;
        KD_LOG = log.id();
#ifdef KOVO_TEST_MARIADB
        maria.reset(new TestMariaDb);
        ASSERT_TRUE(maria->isAvailable()) << "the MariaDb fixture did not start";
        ASSERT_TRUE(db.initMySQL(maria->host(), maria->user(), maria->password(), maria->database(),
                                 uint(maria->port()), QString()));
        const QString script = QStringLiteral("share/deployment_mysql_create_database.sql");
#else
        ASSERT_TRUE(db.initSqlite(install.path(QStringLiteral("var/db/deployment.db")), QString()));
        const QString script = QStringLiteral("share/deployment_sqlite_create_database.sql");
#endif
        conn = db.getConnection();
        ASSERT_TRUE(conn);
        QSqlDatabase handle = conn->getDatabase();
        QString error;
        ASSERT_TRUE(TestSqlScript::run(handle, install.path(script), &error)) << error.toStdString();
    }
    void TearDown() override
    {
        conn = KDbConnectionPtr();
        KD_LOG = previousLog;
    }

    bool isMySql() const { return maria != nullptr; }

    void exec(const QString& statement)
    {
        QSqlQuery query(conn->getDatabase());
        EXPECT_TRUE(query.exec(statement)) << statement.toStdString() << ": " << query.lastError().text().toStdString();
    }

    /// The number of rows of a table, as text.
    QString count(const char* table) { return value(QStringLiteral("select count(*) from %1").arg(QLatin1String(table))); }

    QList<QStringList> rows(const QString& select) { return TestSqlScript::rows(conn->getDatabase(), select); }

    /// The single value of a select, as text.
    QString value(const QString& select)
    {
        const QList<QStringList> all = rows(select);
        return all.isEmpty() || all.first().isEmpty() ? QStringLiteral("<no row>") : all.first().first();
    }

    TestInstallation install;
    TestLogCapture log;
    KDebug::StreamId previousLog = KDebug::STDERR;
    std::unique_ptr<TestMariaDb> maria;
    KDb db;
    KDbConnectionPtr conn;
};

#endif // DEPLOYMENTDBFIXTURE_H
