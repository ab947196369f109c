// The private MariaDB server that cluster-mode tests use.
#include "TestMariaDb.h"

#include <QtCore/QCoreApplication>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

TEST(TestMariaDb, ConnectsThroughTheQtMySqlDriver)
{
    TestMariaDb server;
    ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";

    int argc = 0;
    QCoreApplication app(argc, nullptr);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("smoke"));
        db.setHostName(server.host());
        db.setPort(server.port());
        db.setUserName(server.user());
        db.setPassword(server.password());
        db.setDatabaseName(server.database());
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();

        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10))")));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO t VALUES (1, 'one')")));
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT v FROM t WHERE id = 1")));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), QStringLiteral("one"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("smoke"));
}
