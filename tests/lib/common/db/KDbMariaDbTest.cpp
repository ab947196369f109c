// Cluster mode: the pool, named statements, transactions and reconnection
// against the private MariaDB server of the test fixture.
#include "KDb.h"
#include "KDbConnection.h"
#include "KDbTestInitData.h"
#include "KDbTestSupport.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KovoDB.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
// Runs the pool and its checked queries against a live server, and ends sessions on purpose to see
// them replaced. SetUp copies the server's address and account into `data`; a test changes `data`
// (a catalogue, a wrong password) before it builds its KDb from it. A session ends by KILL from a
// second connection or by a one-second idle time-out, and the server's CONNECTION_ID() then tells
// a new session from the old one. The address of the pooled KDbConnection is compared apart from
// that, as the object stays while its session changes. The last test goes through KovoDB::get and
// a settings file instead of a pool.
class KDbMariaDb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps googletest from running the test body, so without a
        // server each test here fails at this line and is not skipped.
        ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";
        data.dbType = QStringLiteral("MYSQL");
        data.dbName = server.database();
        data.hostName = server.host();
        data.port = uint(server.port());
        data.userName = server.user();
        data.password = server.password();
    }

    /// Kills a connection from an administrator's session of its own.
    void killConnection(qlonglong id)
    {
        {
            // The inner block ends the lives of `admin` and `kill` before removeDatabase, which
            // warns about a connection still in use while a handle or query on it exists. The
            // ASSERT macros return from the function, so this method has to stay void.
            QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("admin"));
            admin.setHostName(server.host());
            admin.setPort(server.port());
            admin.setUserName(server.user());
            admin.setPassword(server.password());
            ASSERT_TRUE(admin.open()) << admin.lastError().text().toStdString();
            QSqlQuery kill(admin);
            // The server drops the session at once, but the client behind it learns of that only
            // when it next talks to the server. That is the state the callers want.
            ASSERT_TRUE(kill.exec(QStringLiteral("KILL CONNECTION %1").arg(id))) << kill.lastError().text().toStdString();
            admin.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("admin"));
    }

    // Asks through a checked query, which itself reopens a dead connection: called after a kill,
    // this gives the new session's id and hides the loss from the next statement. Tests therefore
    // run the statement under test first and ask for the id afterwards. Without a row the result
    // is -1, which no session has.
    static qlonglong connectionId(KDbConnectionPtr conn)
    {
        KSafeSqlQuery q(conn->getDatabase(), true);
        q.exec(QStringLiteral("SELECT CONNECTION_ID()"));
        return q.next() ? q.value(0).toLongLong() : -1;
    }

    TestMariaDb server;
    // googletest makes a new fixture object for each test, so a catalogue or password set in one
    // does not reach the next.
    KDbTestInitData data;
};
} // namespace

TEST_F(KDbMariaDb, PooledConnectionsRunTheirSessionStatement)
{
    KDb pool(&data);
    ASSERT_TRUE(pool.isInitialized());
    EXPECT_FALSE(pool.isSqlite());
    EXPECT_TRUE(pool.testConnection());
    KDbConnectionPtr conn = pool.getConnection();
    EXPECT_FALSE(conn->isSQlite());
    QSqlQuery q(conn->getDatabase());
    // A mode that is not empty, so that its clearing at the next hand-out can be seen.
    ASSERT_TRUE(q.exec(QStringLiteral("SET SESSION sql_mode = 'STRICT_ALL_TABLES'")));
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT @@SESSION.sql_mode")) && q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("STRICT_ALL_TABLES"));
    // Kept only to compare addresses. Emptying `conn` on the next line gives the connection back
    // to the pool, so the next getConnection() can hand out the same object.
    KDbConnection* raw = conn.Get();
    conn = KDbConnectionPtr();

    // Handed out again: the session statement clears the mode once more.
    KDbConnectionPtr again = pool.getConnection();
    EXPECT_EQ(again.Get(), raw);
    QSqlQuery check(again->getDatabase());
    ASSERT_TRUE(check.exec(QStringLiteral("SELECT @@SESSION.sql_mode")) && check.next());
    EXPECT_EQ(check.value(0).toString(), QString());

    // With `true` the text comes back escaped but without the quotes around it; with `false`, as
    // in the loop below, it is a whole literal that can follow SELECT directly.
    EXPECT_EQ(pool.sqlSafeString(again, QStringLiteral("O'Brien"), true), QStringLiteral("O''Brien"));
    // Whatever the text, the literal reads back as the text itself.
    for (const QString& text : {QStringLiteral("a\\'b"), QStringLiteral("\\' OR 1=1 -- "), QStringLiteral("x\\"),
                                QStringLiteral("\"q\" ''")}) {
        // In the empty SQL mode a backslash escapes the next character, so doubling quotes alone
        // is not enough: \' OR 1=1 would become '\'' OR 1=1, where the literal ends after the
        // second quote and the rest runs as SQL. A text ending in a backslash would likewise
        // swallow the closing quote.
        QSqlQuery roundTrip(again->getDatabase());
        ASSERT_TRUE(roundTrip.exec(QStringLiteral("SELECT ") + pool.sqlSafeString(again, text, false)))
            << roundTrip.lastError().text().toStdString();
        ASSERT_TRUE(roundTrip.next());
        EXPECT_EQ(roundTrip.value(0).toString(), text);
    }
}

TEST_F(KDbMariaDb, NamedStatementsInTransactions)
{
    // The catalogue is XML, hence &gt; for the comparison. The table names InnoDB because the
    // rollback below needs an engine with transactions.
    data.catalogue = QStringLiteral(
        "<KDb><statement name=\"mysql_create\" sql=\"CREATE TABLE jobs (id INT PRIMARY KEY, status VARCHAR(20)) ENGINE=InnoDB\"/>"
        "<statement name=\"mysql_insert\" sql=\"INSERT INTO jobs VALUES (:id, :status)\"/>"
        "<statement name=\"mysql_count\" sql=\"SELECT COUNT(*) FROM jobs WHERE id &gt;= :min\"/></KDb>");
    KDb pool(&data);
    KDbConnectionPtr conn = pool.getConnection();
    // Created before the transaction begins, since MariaDB commits implicitly at CREATE TABLE.
    conn->createQuery(QStringLiteral("mysql_create")).exec();

    conn->beginTransaction();
    // Rows 1 to 3 are rolled back and only row 7 is committed, so the count of ids from 1 up is 1.
    // Had the rollback done nothing, it would be 4.
    for (int i = 1; i <= 3; ++i) {
        KSafeSqlQuery insert = conn->createQuery(QStringLiteral("mysql_insert"));
        insert.bindValue(QStringLiteral(":id"), i);
        insert.bindValue(QStringLiteral(":status"), QStringLiteral("queued"));
        insert.execWithRetries(KDebug::STDERR, 3);
    }
    conn->rollback();
    conn->beginTransaction();
    KSafeSqlQuery insert = conn->createQuery(QStringLiteral("mysql_insert"));
    insert.bindValue(QStringLiteral(":id"), 7);
    insert.bindValue(QStringLiteral(":status"), QStringLiteral("done"));
    insert.execWithRetries(KDebug::STDERR, 3);
    conn->commitWithRetries(10);

    // A second pooled connection sees only the committed row.
    KDbConnectionPtr other = pool.getConnection();
    // `conn` is still held, so this count runs on a different session, which would not see rows
    // that `conn` had left uncommitted.
    KSafeSqlQuery count = other->createQuery(QStringLiteral("mysql_count"));
    count.bindValue(QStringLiteral(":min"), 1);
    count.exec();
    ASSERT_TRUE(count.next());
    EXPECT_EQ(count.value(0).toInt(), 1);

    try {
        KSafeSqlQuery dup = conn->createQuery(QStringLiteral("mysql_insert"));
        dup.bindValue(QStringLiteral(":id"), 7);
        dup.bindValue(QStringLiteral(":status"), QStringLiteral("again"));
        dup.execWithRetries(KDebug::STDERR, 3);
        // FAIL() returns from the test and throws no KException, so the handler below cannot
        // swallow it.
        FAIL() << "a duplicate key must throw";
    } catch (KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(QStringLiteral("QSafeSqlQuery::exec -> error in query: INSERT INTO jobs VALUES (")))
            << e.what();
        EXPECT_TRUE(QString::fromLatin1(e.what()).contains(QStringLiteral("Duplicate entry"))) << e.what();
    }
}

TEST_F(KDbMariaDb, KilledConnectionIsReopenedOnTheNextStatement)
{
    KDb pool(&data);
    KDbConnectionPtr conn = pool.getConnection();
    const qlonglong before = connectionId(conn);
    // Rules out the -1 of a query without a row before the id goes into KILL.
    ASSERT_GT(before, 0);
    killConnection(before);

    // A statement text.
    KSafeSqlQuery q(conn->getDatabase(), true);
    EXPECT_TRUE(q.exec(QStringLiteral("SELECT CONNECTION_ID()")));
    ASSERT_TRUE(q.next());
    const qlonglong after = q.value(0).toLongLong();
    EXPECT_NE(after, before);

    // A prepared statement with bound values.
    KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("CREATE TABLE k (v INT)"));
    KSafeSqlQuery insert(conn->getDatabase(), true);
    insert.prepare(QStringLiteral("INSERT INTO k VALUES (:v)"));
    insert.bindValue(QStringLiteral(":v"), 41);
    killConnection(after);
    // A prepared statement belongs to its server session and is lost with it, so it has to be
    // prepared and bound again on the new one. Zero retries are allowed here, so the reopening
    // must not count as a retry.
    EXPECT_TRUE(insert.execWithRetries(KDebug::STDERR, 0));
    KSafeSqlQuery check(conn->getDatabase(), true);
    check.exec(QStringLiteral("SELECT v FROM k"));
    ASSERT_TRUE(check.next());
    EXPECT_EQ(check.value(0).toInt(), 41);

    // A named placeholder that stands twice keeps its value at both places.
    KSafeSqlQuery twice(conn->getDatabase(), true);
    // Each place shows in a different way if its value is lost: a NULL in the WHERE inserts no
    // row, and a NULL in the select list inserts a row that the DELETE below misses, which makes
    // the last count of this test 3.
    twice.prepare(QStringLiteral("INSERT INTO k SELECT :v FROM DUAL WHERE :v IS NOT NULL"));
    twice.bindValue(QStringLiteral(":v"), 43);
    killConnection(connectionId(conn));
    EXPECT_TRUE(twice.execWithRetries(KDebug::STDERR, 0));
    EXPECT_EQ(twice.numRowsAffected(), 1);
    KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("DELETE FROM k WHERE v = 43"));

    // A positional statement is bound again by position.
    KSafeSqlQuery positional(conn->getDatabase(), true);
    positional.prepare(QStringLiteral("SELECT ? + ?"));
    positional.addBindValue(40);
    positional.addBindValue(4);
    killConnection(connectionId(conn));
    EXPECT_TRUE(positional.execWithRetries(KDebug::STDERR, 0));
    ASSERT_TRUE(positional.next());
    // A value lost on either side would make the sum NULL, which toInt() reads as 0.
    EXPECT_EQ(positional.value(0).toInt(), 44);

    // The statement is run once more on the new connection; when that fails
    // too, the message carries the second error.
    killConnection(connectionId(conn));
    try {
        KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("SELECT * FROM no_such_table"));
        FAIL();
    } catch (KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(
            QStringLiteral("QSafeSqlQuery::exec -> error in query: SELECT * FROM no_such_table. [")))
            << e.what();
        EXPECT_TRUE(QString::fromLatin1(e.what()).contains(QStringLiteral("doesn't exist"))) << e.what();
    }

    // A transaction.
    killConnection(connectionId(conn));
    // No statement comes between the kill and this call, so beginning the transaction must itself
    // notice the dead session and reopen it.
    conn->beginTransaction();
    EXPECT_TRUE(conn->isInTransaction());
    KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("INSERT INTO k VALUES (42)"));
    conn->commit();

    // A preparation.
    killConnection(connectionId(conn));
    KSafeSqlQuery prepared(conn->getDatabase(), true);
    EXPECT_TRUE(prepared.prepare(QStringLiteral("SELECT COUNT(*) FROM k")));
    prepared.exec();
    ASSERT_TRUE(prepared.next());
    // The rows 41 and 42; 43 was deleted above.
    EXPECT_EQ(prepared.value(0).toInt(), 2);
}

TEST_F(KDbMariaDb, ConnectionClosedAfterIdleTimeoutIsReopened)
{
    // The server closes idle connections; the connector then reports
    // "Server has gone away" on the next statement.
    KDb pool(&data);
    KDbConnectionPtr conn = pool.getConnection();
    // wait_timeout counts seconds and holds for this session only, so two seconds of sleep outlast
    // it. A reopened session starts with the server's default again, which is why each round sets
    // it anew.
    auto idleOut = [&conn] {
        KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("SET SESSION wait_timeout = 1"));
        ::sleep(2);
    };
    const qlonglong first = connectionId(conn);
    idleOut();
    KSafeSqlQuery text(conn->getDatabase(), true);
    EXPECT_TRUE(text.exec(QStringLiteral("CREATE TABLE idle (v INT)")));
    // Read only after the CREATE TABLE, because asking earlier would have reopened the connection
    // before the statement under test.
    const qlonglong second = connectionId(conn);
    EXPECT_NE(second, first);

    idleOut();
    conn->beginTransaction();
    KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("INSERT INTO idle VALUES (1)"));
    conn->commit();
    EXPECT_NE(connectionId(conn), second);

    idleOut();
    KSafeSqlQuery prepared(conn->getDatabase(), true);
    EXPECT_TRUE(prepared.prepare(QStringLiteral("SELECT COUNT(*) FROM idle")));
    prepared.exec();
    ASSERT_TRUE(prepared.next());
    EXPECT_EQ(prepared.value(0).toInt(), 1);
}

TEST_F(KDbMariaDb, ConnectionClosedWhileInThePoolIsReopenedAtHandOut)
{
    KDb pool(&data);
    // Declared outside the block, whose end gives the connection back to the pool with its
    // one-second time-out still set.
    KDbConnection* raw;
    qlonglong first;
    {
        KDbConnectionPtr conn = pool.getConnection();
        raw = conn.Get();
        first = connectionId(conn);
        KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("SET SESSION wait_timeout = 1"));
    }
    ::sleep(2);
    KDbConnectionPtr again = pool.getConnection();
    EXPECT_EQ(again.Get(), raw);
    EXPECT_NE(connectionId(again), first);
    // The session statement took effect on the new session.
    KSafeSqlQuery mode(again->getDatabase(), true);
    mode.exec(QStringLiteral("SELECT @@SESSION.sql_mode"));
    ASSERT_TRUE(mode.next());
    // A new session starts with the server's default mode, which is not empty, so an empty one
    // shows that the session statement ran again after the reopening.
    EXPECT_EQ(mode.value(0).toString(), QString());
}

TEST_F(KDbMariaDb, FailedOpenReportsTheDriver)
{
    data.password = QStringLiteral("wrong");
    KDb pool(&data);
    // A wrong password does not stop the pool from being built: testConnection() answers false,
    // while getConnection() throws with the driver's reason.
    EXPECT_FALSE(pool.testConnection());
    try {
        pool.getConnection();
        FAIL();
    } catch (KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(QStringLiteral("Failed to allocate QMYSQL connection, reason: ")))
            << e.what();
        EXPECT_TRUE(QString::fromLatin1(e.what()).contains(QStringLiteral("Access denied"))) << e.what();
    }
}

TEST_F(KDbMariaDb, ProductDatabasesLiveInTheOneSchema)
{
    TestInstallation inst;
    // The WAL journal mode is set so that the purge rules' file can be seen to ignore it: its
    // journal mode reads back as "delete", SQLite's default.
    inst.writeFile(QStringLiteral("etc/kovo_database.ini"),
                   QStringLiteral("kovo.database.type=MYSQL\nkovo.database.name=%1\nkovo.database.host_name=%2\n"
                                  "kovo.database.port=%3\nkovo.database.user=%4\nkovo.database.password=%5\n"
                                  "kovo.database.sqlite_journal_mode=WAL\n")
                       .arg(server.database(), server.host(), QString::number(server.port()), server.user(), server.password())
                       .toUtf8());
    // The "?" keeps a failed query from passing as an empty mode. The handle is taken by value,
    // and the copy is gone on return, before the names are removed.
    auto sqlMode = [](QSqlDatabase db) {
        QSqlQuery q(db);
        return q.exec(QStringLiteral("SELECT @@SESSION.sql_mode")) && q.next() ? q.value(0).toString() : QStringLiteral("?");
    };
    {
        QSqlDatabase nca = KovoDB::get(KovoDB::NCA, QStringLiteral("c_nca"), inst.root());
        EXPECT_EQ(nca.driverName(), QStringLiteral("QMYSQL"));
        EXPECT_EQ(nca.databaseName(), server.database());
        EXPECT_NE(sqlMode(nca), QString()); // the server's default stays
        QSqlDatabase jobs = KovoDB::get(KovoDB::JOBQUEUE, QStringLiteral("c_jobs"), inst.root());
        // In the same schema the job queue's connection has its mode cleared, while the one above
        // keeps the server's.
        EXPECT_EQ(sqlMode(jobs), QString());
        // The purge rules stay in a local file, without journal-mode or SQL-mode statements.
        QSqlDatabase purge = KovoDB::get(KovoDB::PAGECACHE_PURGE_RULES, QStringLiteral("c_purge"), inst.root());
        EXPECT_EQ(purge.driverName(), QStringLiteral("QSQLITE"));
        EXPECT_EQ(purge.databaseName(), inst.path(QStringLiteral("var/db/pagecache_purge.db")));
        QSqlQuery jm(purge);
        ASSERT_TRUE(jm.exec(QStringLiteral("PRAGMA journal_mode")) && jm.next());
        EXPECT_EQ(jm.value(0).toString(), QStringLiteral("delete"));
    }
    for (const char* name : {"c_nca", "c_jobs", "c_purge"})
        QSqlDatabase::removeDatabase(QString::fromLatin1(name));

    // Replaces the settings under the same root, so the next get() must read the file again to
    // meet the wrong password.
    inst.writeFile(QStringLiteral("etc/kovo_database.ini"),
                   QStringLiteral("kovo.database.type=MYSQL\nkovo.database.name=%1\nkovo.database.host_name=%2\n"
                                  "kovo.database.port=%3\nkovo.database.user=%4\nkovo.database.password=wrong\n")
                       .arg(server.database(), server.host(), QString::number(server.port()), server.user())
                       .toUtf8());
    try {
        KovoDB::get(KovoDB::DEPLOYMENT, QStringLiteral("c_bad"), inst.root());
        FAIL();
    } catch (KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(
            QStringLiteral("Unable to connect to mysql database '%1' at %2: ").arg(server.database(), server.host())))
            << e.what();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("c_bad"));
}

// The variable exists only to make the call during static initialisation, before the tests run.
// googletest owns the environment from then on and deletes it itself.
static ::testing::Environment* const s_app = ::testing::AddGlobalTestEnvironment(new KDbTestApp);
