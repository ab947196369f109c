#ifndef NCACLUSTERDBFIXTURE_H
#define NCACLUSTERDBFIXTURE_H

// An installation with a loaded configuration and the node database: the
// SQLite file of a single server or, with KOVO_TEST_MARIADB, a private
// MariaDB schema shared by the "nodes" of a test.
#include "KDb.h"
#include "KDbConnection.h"
#include "NCADbInitData.h"
#include "NCATask.h"
#include "NCATestDaemon.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QUuid>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

class NCAClusterDbFixture : public NCADaemonFixture
{
protected:
    void SetUp() override
    {
        NCADaemonFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The table of synced files is made once a process, from the first
        // task's installation: this test's installation is the one.
        NCATask::_filesMap.clear();
        QString error;
#ifdef KOVO_TEST_MARIADB
        maria.reset(new TestMariaDb);
        ASSERT_TRUE(maria->isAvailable()) << "the MariaDb fixture did not start";
        admin = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QUuid::createUuid().toString());
        admin.setHostName(maria->host());
        admin.setPort(maria->port());
        admin.setUserName(maria->user());
        admin.setPassword(maria->password());
        admin.setDatabaseName(maria->database());
        ASSERT_TRUE(admin.open()) << admin.lastError().text().toStdString();
        ASSERT_TRUE(
            TestSqlScript::run(admin, install.path(QStringLiteral("share/nca_mysql_create_schema.sql")), &error))
            << error.toStdString();
        install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                          QStringLiteral("kovo.database.type=MYSQL\nkovo.database.host_name=%1\nkovo.database.port=%2\n"
                                         "kovo.database.name=%3\nkovo.database.user=%4\nkovo.database.password=%5\n")
                              .arg(maria->host())
                              .arg(maria->port())
                              .arg(maria->database(), maria->user(), maria->password())
                              .toUtf8());
#else
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                   install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error))
            << error.toStdString();
#endif
        loadConfig();
        NCADbInitData settings(*NCA::_config);
        db.reset(new KDb(&settings));
        conn = db->getConnection();
        ASSERT_TRUE(conn);
    }
    void TearDown() override
    {
        conn = KDbConnectionPtr();
        db.reset();
        if (admin.isOpen())
            admin.close();
        NCATask::_filesMap.clear();
        NCADaemonFixture::TearDown();
    }

    bool isSqlite() const
    {
        return conn->isSQlite();
    }

    /// Runs a statement on a connection of its own.
    void sql(const QString& statement)
    {
        KDbConnectionPtr other = db->getTemporaryConnection();
        QSqlQuery q(other->getDatabase());
        ASSERT_TRUE(q.exec(statement)) << q.lastError().text().toStdString() << " " << statement.toStdString();
    }
    /// Rows as text, read on a connection of its own; NULL reads "<null>".
    QList<QStringList> rows(const QString& select)
    {
        KDbConnectionPtr other = db->getTemporaryConnection();
        QSqlQuery q(other->getDatabase());
        EXPECT_TRUE(q.exec(select)) << q.lastError().text().toStdString();
        QList<QStringList> result;
        while (q.next()) {
            QStringList row;
            for (int i = 0; i < q.record().count(); ++i)
                row << (q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString());
            result << row;
        }
        return result;
    }
    /// The database that holds the deployment tables of a single server (its
    /// own file); in a cluster they are in the cluster schema.
    QString deploymentDb() const
    {
        return install.path(QStringLiteral("var/db/deployment.db"));
    }
    /// A statement on, and the rows of a select from, the database that holds
    /// the deployment tables for the node.
    void deploymentSql(const QString& statement)
    {
        if (!isSqlite())
            return sql(statement);
        QString error;
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(deploymentDb(), statement, &error)) << error.toStdString();
    }
    QList<QStringList> deploymentRows(const QString& select)
    {
        return isSqlite() ? TestSqlScript::rowsOfSqliteFile(deploymentDb(), select) : rows(select);
    }
    QString nowSql() const
    {
        return isSqlite() ? QStringLiteral("strftime('%s','now')") : QStringLiteral("UNIX_TIMESTAMP()");
    }

    std::unique_ptr<TestMariaDb> maria;
    QSqlDatabase admin;
    std::unique_ptr<KDb> db;
    KDbConnectionPtr conn;
};

#endif // NCACLUSTERDBFIXTURE_H
