// Copying cluster tables from the MariaDB fixture into a node's SQLite file.
#include "KDbTableCopier.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

namespace
{
// Gives each test a MariaDB fixture as the source and a new SQLite file as the target, with one
// connection to each. The members are destroyed in reverse order, so the connections go before the
// two KDb objects, those go before the temporary directory is removed, and the application object
// outlives all of them.
class KDbTableCopierMariaDbTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // connection.
        ASSERT_TRUE(maria.isAvailable()) << "the MariaDb fixture did not start";
        ASSERT_TRUE(mysqlDb.initMySQL(maria.host(), maria.user(), maria.password(), maria.database(),
                                      uint(maria.port()), QString()));
        ASSERT_TRUE(sqliteDb.initSqlite(dir.filePath(QStringLiteral("node.db")), QString()));
        mysql = mysqlDb.getTemporaryConnection();
        sqlite = sqliteDb.getTemporaryConnection();
        ASSERT_TRUE(mysql);
        ASSERT_TRUE(sqlite);
    }

    void run(KDbConnectionPtr conn, const QStringList& statements)
    {
        // A failed assertion ends only this helper: the remaining statements are skipped, but the
        // calling test goes on. The message names the statement because one call may run several.
        for (const QString& s : statements) {
            QSqlQuery q(conn->getDatabase());
            ASSERT_TRUE(q.exec(s)) << s.toStdString() << ": " << q.lastError().text().toStdString();
        }
    }

    // Reads back the SQLite target only. Expectations spell SQL NULL as the field NULL and an
    // empty string as an empty field, which keeps the two apart.
    QList<QStringList> rows(const QString& select) { return TestSqlScript::rows(sqlite->getDatabase(), select); }

    QByteArray logText() const { return capture.text().toUtf8(); }

    // QCoreApplication keeps a reference to argc, so argc must be declared before app and live as
    // long.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestMariaDb maria;
    QTemporaryDir dir;
    KDb mysqlDb;
    KDb sqliteDb;
    KDbConnectionPtr mysql;
    KDbConnectionPtr sqlite;
    TestLogCapture capture;
};

QStringList row(std::initializer_list<const char*> fields)
{
    return TestSqlScript::row(fields);
}
} // namespace

TEST_F(KDbTableCopierMariaDbTest, CopiesRowsWithTheRepairRules)
{
    // Row 1 has NULL texts and a real timestamp, row 2 empty texts and a NULL timestamp. Row 3
    // belongs to node 8, so the where clause must leave it out.
    run(mysql, {QStringLiteral("CREATE TABLE deployment_apps (id INT NOT NULL PRIMARY KEY, name VARCHAR(20) NULL, "
                               "title VARCHAR(20) NULL, created TIMESTAMP NULL DEFAULT NULL, enabled BIT(1), "
                               "data LONGBLOB, stamp DATETIME NULL, node_id INT)"),
                QStringLiteral("INSERT INTO deployment_apps VALUES (1, NULL, NULL, FROM_UNIXTIME(1767323045), b'1', "
                               "x'00ff10', '2026-01-01 00:00:00', 7)"),
                QStringLiteral("INSERT INTO deployment_apps VALUES (2, '', '', NULL, b'0', NULL, NULL, 7)"),
                QStringLiteral("INSERT INTO deployment_apps VALUES (3, 'other node', 't', NULL, b'0', NULL, NULL, 8)")});
    // Here name is NOT NULL although the source allows NULL, and created is an INTEGER fed from a
    // TIMESTAMP; these differences call for the repairs. Row 99 has no counterpart in the source
    // and must be gone after the copy.
    run(sqlite, {QStringLiteral("CREATE TABLE deployment_apps (id INTEGER PRIMARY KEY, name TEXT NOT NULL, title "
                                "TEXT, created INTEGER, enabled INTEGER, data BLOB, stamp DATETIME, node_id INTEGER)"),
                 QStringLiteral("INSERT INTO deployment_apps VALUES (99, 'stale', NULL, 0, 0, NULL, NULL, 7)")});

    KDbTableCopier copier(capture.id());
    copier.copy(mysql, sqlite, QStringLiteral("deployment_apps"), QStringLiteral("where node_id = 7"));

    // NULL and '' into a NOT NULL text column arrive as ''; a nullable one keeps
    // NULL; a timestamp into an integer column becomes seconds since the epoch,
    // and a NULL timestamp the largest 32-bit number.
    EXPECT_EQ(rows(QStringLiteral("select id, name, title, created, enabled, node_id from deployment_apps order by id")),
              QList<QStringList>({row({"1", "", "NULL", "1767323045", "1", "7"}),
                                  row({"2", "", "", "4294967295", "0", "7"})}));
    // typeof shows that the repaired name is stored as text, and the bytes 00 ff 10 show that the
    // blob is neither cut at its zero byte nor changed by a text conversion.
    QSqlQuery blob(sqlite->getDatabase());
    ASSERT_TRUE(blob.exec(QStringLiteral("select data, typeof(name), stamp from deployment_apps where id = 1")));
    ASSERT_TRUE(blob.next());
    EXPECT_EQ(blob.value(0).toByteArray(), QByteArray::fromHex("00ff10"));
    EXPECT_EQ(blob.value(1).toString(), QStringLiteral("text"));
    // A datetime column is of unknown type and is carried as text, so only the date is compared,
    // not how the time is written.
    EXPECT_TRUE(blob.value(2).toString().startsWith(QStringLiteral("2026-01-01"))) << blob.value(2).toString().toStdString();

    const QByteArray text = logText();
    EXPECT_TRUE(text.contains("Copying table deployment_apps from mysql to sqlite")) << text.constData();
    EXPECT_TRUE(text.contains("Copied 2 rows")) << text.constData();
    EXPECT_TRUE(text.contains("Will convert empty value of name to an empty string")) << text.constData();
    EXPECT_TRUE(text.contains("KDbTableCopier: Unknown mysql field type: datetime")) << text.constData();
    EXPECT_TRUE(text.contains("Source columns:")) << text.constData();
    // Columns are listed with a zero-based index: id, name and title are 0 to 2, so created is 3.
    EXPECT_TRUE(text.contains("3 created 16 0")) << text.constData();
}

TEST_F(KDbTableCopierMariaDbTest, EmptySourceStillEmptiesTheTarget)
{
    // With no source rows there is nothing to insert, yet the old row must still go: an empty
    // source means an empty target.
    run(mysql, {QStringLiteral("CREATE TABLE NCA_VHOSTS (ID INT PRIMARY KEY, NAME VARCHAR(50) NOT NULL)")});
    run(sqlite, {QStringLiteral("CREATE TABLE NCA_VHOSTS (ID INTEGER PRIMARY KEY, NAME TEXT NOT NULL)"),
                 QStringLiteral("INSERT INTO NCA_VHOSTS VALUES (1, 'old')")});
    KDbTableCopier copier(capture.id());
    copier.copy(mysql, sqlite, QStringLiteral("NCA_VHOSTS"), QString());
    EXPECT_TRUE(rows(QStringLiteral("select * from NCA_VHOSTS")).isEmpty());
    EXPECT_TRUE(logText().contains("Copied 0 rows")) << logText().constData();
}

TEST_F(KDbTableCopierMariaDbTest, ValuesAreRepairedForTheColumnTheyLandIn)
{
    // The two tables list their columns in different orders.
    run(mysql, {QStringLiteral("CREATE TABLE T (a TIMESTAMP NULL DEFAULT NULL, b VARCHAR(10) NULL)"),
                QStringLiteral("INSERT INTO T VALUES (FROM_UNIXTIME(1000000000), NULL)")});
    // Matched by position, the timestamp would land in the NOT NULL text column b and the NULL in
    // a. Matched by name, a gets 1000000000 and b the empty string that its NOT NULL calls for.
    run(sqlite, {QStringLiteral("CREATE TABLE T (b TEXT NOT NULL, a INTEGER)")});
    KDbTableCopier copier(capture.id());
    copier.copy(mysql, sqlite, QStringLiteral("T"), QString());
    EXPECT_EQ(rows(QStringLiteral("select a, b from T")), QList<QStringList>({row({"1000000000", ""})}));
}

TEST_F(KDbTableCopierMariaDbTest, FailedCopyLosesNoRows)
{
    // Rows 1 and 2 share the name 'dup', which the source allows and the target's UNIQUE column
    // refuses, so this copy cannot complete.
    run(mysql, {QStringLiteral("CREATE TABLE NCA_MONITOR_RULES (RULE_ID INT PRIMARY KEY, NAME VARCHAR(20))"),
                QStringLiteral("INSERT INTO NCA_MONITOR_RULES VALUES (1, 'dup'), (2, 'dup'), (3, 'x')")});
    run(sqlite, {QStringLiteral("CREATE TABLE NCA_MONITOR_RULES (RULE_ID INTEGER PRIMARY KEY, NAME TEXT UNIQUE)"),
                 QStringLiteral("INSERT INTO NCA_MONITOR_RULES VALUES (10, 'local one'), (11, 'local two')")});
    const QList<QStringList> before = rows(QStringLiteral("select * from NCA_MONITOR_RULES order by RULE_ID"));
    KDbTableCopier copier(capture.id());

    // The copier's own transaction is rolled back.
    EXPECT_THROW(copier.copy(mysql, sqlite, QStringLiteral("NCA_MONITOR_RULES"), QString()), KException);
    EXPECT_FALSE(sqlite->isInTransaction());
    EXPECT_EQ(rows(QStringLiteral("select * from NCA_MONITOR_RULES order by RULE_ID")), before);

    // Inside the caller's transaction the copier neither commits nor ends it.
    sqlite->beginTransaction();
    // The transaction is still open after the exception, so undoing the copy is left to the
    // caller, whose rollback must bring both local rows back.
    EXPECT_THROW(copier.copy(mysql, sqlite, QStringLiteral("NCA_MONITOR_RULES"), QString()), KException);
    EXPECT_TRUE(sqlite->isInTransaction());
    sqlite->rollback();
    EXPECT_EQ(rows(QStringLiteral("select * from NCA_MONITOR_RULES order by RULE_ID")), before);

    // Renaming row 2 removes the clash, so the same copy now succeeds. Three rows rather than five
    // show that the two local ones were replaced, and the commit is again left to the caller.
    run(mysql, {QStringLiteral("UPDATE NCA_MONITOR_RULES SET NAME = 'unique' WHERE RULE_ID = 2")});
    sqlite->beginTransaction();
    copier.copy(mysql, sqlite, QStringLiteral("NCA_MONITOR_RULES"), QString());
    EXPECT_TRUE(sqlite->isInTransaction());
    sqlite->commit();
    EXPECT_EQ(rows(QStringLiteral("select * from NCA_MONITOR_RULES order by RULE_ID")).size(), 3);
}

TEST_F(KDbTableCopierMariaDbTest, TargetWithoutASourceColumnIsRefusedUntouched)
{
    // The source column extra has no place in the target. The exception must name it, and the
    // target's row 42 must stay, rather than the column being dropped silently.
    run(mysql, {QStringLiteral("CREATE TABLE T (a INT, extra VARCHAR(5))"), QStringLiteral("INSERT INTO T VALUES (1, 'x')")});
    run(sqlite, {QStringLiteral("CREATE TABLE T (a INTEGER)"), QStringLiteral("INSERT INTO T VALUES (42)")});
    KDbTableCopier copier(capture.id());
    try {
        copier.copy(mysql, sqlite, QStringLiteral("T"), QString());
        FAIL() << "copied into a table that lacks a column";
    } catch (const KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).contains(QStringLiteral("the target has no column extra"))) << e.what();
    }
    EXPECT_EQ(rows(QStringLiteral("select a from T")), QList<QStringList>({row({"42"})}));
}

TEST_F(KDbTableCopierMariaDbTest, MissingSourceTableIsAnException)
{
    // T is created only in the target, so the copy fails on the source side; the row 42 must
    // survive that.
    run(sqlite, {QStringLiteral("CREATE TABLE T (a INTEGER)"), QStringLiteral("INSERT INTO T VALUES (42)")});
    KDbTableCopier copier(capture.id());
    EXPECT_THROW(copier.copy(mysql, sqlite, QStringLiteral("T"), QString()), KException);
    EXPECT_EQ(rows(QStringLiteral("select a from T")), QList<QStringList>({row({"42"})}));
}
