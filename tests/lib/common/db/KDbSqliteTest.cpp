// The pool, its handles and transactions over SQLite files.
#include "KDb.h"
#include "KDbConnection.h"
#include "KDbTestInitData.h"
#include "KDbTestSupport.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include <pthread.h>
#include <thread>

namespace
{
// Returns -1 when the statement fails or gives no row, so a missing table never passes for an
// empty one: an expected 0 means that the table is there and holds nothing. It uses a plain
// QSqlQuery, which reports failure through its result instead of throwing. The count is taken on
// the given connection, so it also sees rows of that connection's uncommitted transaction.
int countRows(KDbConnectionPtr conn, const QString& table)
{
    QSqlQuery q(conn->getDatabase());
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table) || !q.next())
        return -1;
    return q.value(0).toInt();
}

// Each test gets a fresh directory, deleted with the fixture. The pools are locals of the test
// bodies, so they are gone before the directory is. dbPath() only names the file: it does not
// exist until a test makes it or a connection that may create it is opened.
class KDbSqlite : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString dbPath() const { return dir.filePath(QStringLiteral("test.db")); }
};
} // namespace

TEST(KDbInit, DriverChoiceFromTheTypeText)
{
    // Case does not matter, and a longer name such as MySQL5 still selects QMYSQL. A type that is
    // not recognised is no error: postgres ends up with the SQLite driver, and the pool still
    // counts as initialised.
    const struct
    {
        const char* type;
        const char* driver;
    } cases[] = {
        {"MYSQL", "QMYSQL"}, {"mysql", "QMYSQL"}, {"MySQL5", "QMYSQL"}, {"drizzle", "QMYSQL"},
        {"SQLITE", "QSQLITE"}, {"", "QSQLITE"}, {"postgres", "QSQLITE"},
    };
    for (const auto& c : cases) {
        KDbTestInitData data;
        data.dbType = QString::fromLatin1(c.type);
        KDb pool(&data);
        EXPECT_TRUE(pool.isInitialized()) << c.type;
        EXPECT_EQ(pool.getDbType(), QString::fromLatin1(c.driver)) << c.type;
        EXPECT_EQ(pool.isSqlite(), QByteArray(c.driver) == "QSQLITE") << c.type;
    }
}

TEST(KDbInit, FailingSettingsSourceLeavesPoolUninitialised)
{
    TestLogCapture log;
    // KDbLog is static and so shared by the pools of the whole process. It has to go back to
    // STDERR before the test ends, because the log it points to here belongs to a local object.
    KDb::KDbLog = log.id();
    KDbTestInitData data;
    data.throwOnName = true;
    // The exception of the settings source does not leave the constructor. A caller learns of the
    // failure only by asking isInitialized() or from the log, which carries the source's own
    // reason after the fixed prefix.
    KDb pool(&data);
    EXPECT_FALSE(pool.isInitialized());
    EXPECT_TRUE(log.text().contains(QStringLiteral("Failed to initialize database layer, reason: ")));
    EXPECT_TRUE(log.text().contains(QStringLiteral("settings file unreadable")));
    KDb::KDbLog = KDebug::STDERR;
}

TEST_F(KDbSqlite, InitSqliteAddsTheBusyTimeout)
{
    // A default-constructed pool is unusable until initSqlite() has named its file.
    KDb plain;
    EXPECT_FALSE(plain.isInitialized());
    EXPECT_TRUE(plain.initSqlite(dbPath(), QString()));
    EXPECT_TRUE(plain.isInitialized());
    EXPECT_EQ(plain.getConnectOpts(), QStringLiteral("QSQLITE_BUSY_TIMEOUT=60000"));
    KDb withOptions;
    // The caller's options come first and lose their outer blanks, then the time-out is joined on
    // with a semicolon: "  X=1 " gives "X=1;QSQLITE_BUSY_TIMEOUT=60000".
    withOptions.initSqlite(dbPath(), QStringLiteral("  X=1 "));
    EXPECT_EQ(withOptions.getConnectOpts(), QStringLiteral("X=1;QSQLITE_BUSY_TIMEOUT=60000"));
    EXPECT_TRUE(plain.getBaseConnName().startsWith(QStringLiteral("baseConnection")));
    // Both pools were set up by the same thread, so the thread id alone would not keep their base
    // names apart. The names must differ because QSqlDatabase registers connections by name for
    // the whole process.
    EXPECT_NE(plain.getBaseConnName(), withOptions.getBaseConnName());

    KDbConnectionPtr conn = plain.getConnection();
    EXPECT_EQ(conn->getDatabase().connectOptions(), QStringLiteral("QSQLITE_BUSY_TIMEOUT=60000"));
    EXPECT_TRUE(conn->isSQlite());

    // "N/A" and empty options set nothing on the connections.
    for (const char* opts : {"N/A", ""}) {
        // A pool built from a settings object takes its options from there and, unlike one set up
        // through initSqlite(), gets no busy time-out added.
        KDbTestInitData data;
        data.dbName = dbPath();
        data.connectOptions = QString::fromLatin1(opts);
        KDb pool(&data);
        EXPECT_TRUE(pool.getConnection()->getDatabase().connectOptions().isEmpty()) << opts;
    }
}

TEST_F(KDbSqlite, PoolNamesAndReusesConnectionsNewestFirst)
{
    KDb pool;
    pool.initSqlite(dbPath(), QString());
    KDbConnection* first;
    KDbConnection* second;
    {
        KDbConnectionPtr a = pool.getConnection();
        KDbConnectionPtr b = pool.getConnection();
        first = a.Get();
        second = b.Get();
        const QString nameA = a->getDatabase().connectionName();
        const QString nameB = b->getDatabase().connectionName();
        ASSERT_TRUE(nameA.startsWith(pool.getBaseConnName()));
        // The number after the base name is read from the first connection instead of being taken
        // as 1; only its being positive and the next connection having n + 1 is relied on. If the
        // first ends in 4, the second must end in 5.
        const int n = nameA.mid(pool.getBaseConnName().size()).toInt();
        EXPECT_GT(n, 0);
        EXPECT_EQ(nameB, pool.getBaseConnName() + QString::number(n + 1));
        EXPECT_EQ(a->getKdb(), &pool);
        EXPECT_TRUE(a->getDatabase().isOpen());
    }
    // Both are back; the one released last comes out first.
    KDbConnectionPtr again = pool.getConnection();
    // Locals are destroyed in reverse order, so b went back to the pool before a, and the
    // connection of a is the newest free one. Swapping the two declarations above would swap the
    // results expected here.
    EXPECT_EQ(again.Get(), first);
    // Read-only requests draw on the same free connections as ordinary ones: the one left over
    // from b is handed out, not a new one opened.
    KDbConnectionPtr readOnly = pool.getReadOnlyConnection();
    EXPECT_EQ(readOnly.Get(), second);
    // The two free connections are both in use again, so the pool has to open another.
    KDbConnectionPtr third = pool.getConnection();
    EXPECT_NE(third.Get(), first);
    EXPECT_NE(third.Get(), second);
}

TEST_F(KDbSqlite, HandleCopiesReturnTheConnectionWithTheLastOne)
{
    KDb pool;
    pool.initSqlite(dbPath(), QString());
    // The raw pointer is kept to compare addresses and to read the count after the last handle is
    // gone. That works because a pooled connection goes back to the pool at a count of 0 and is
    // not deleted.
    KDbConnection* conn;
    {
        KDbConnectionPtr a = pool.getConnection();
        conn = a.Get();
        EXPECT_EQ(conn->getRefCount().GetRefCount(), 1);
        // These handles live on the heap so that they can be destroyed one at a time, in the
        // middle of the scope, while the first is still held.
        auto* b = new KDbConnectionPtr(a);
        auto* c = new KDbConnectionPtr(*b);
        EXPECT_EQ(conn->getRefCount().GetRefCount(), 3);
        *c = a; // same connection: no change
        EXPECT_EQ(conn->getRefCount().GetRefCount(), 3);
        delete b;
        // Two handles still hold the connection, a and c. Had the deletion of b returned it too
        // early, the pool would hand the same connection to a second user here.
        KDbConnectionPtr probe = pool.getConnection(); // the pool has nothing free yet
        EXPECT_NE(probe.Get(), conn);
        delete c;
        EXPECT_EQ(conn->getRefCount().GetRefCount(), 1);
        KDbConnectionPtr empty;
        EXPECT_TRUE(!empty);
        // Assigning to an empty handle only adds a reference, from 1 to 2. Assigning an empty
        // handle over it drops that reference again and leaves the connection with a.
        empty = a;
        EXPECT_TRUE(bool(empty));
        EXPECT_EQ(conn->getRefCount().GetRefCount(), 2);
        empty = KDbConnectionPtr();
        EXPECT_EQ(conn->getRefCount().GetRefCount(), 1);
    }
    EXPECT_EQ(conn->getRefCount().GetRefCount(), 0);
    // The probe's connection was returned as well, but a was declared first and so destroyed last.
    // Its connection is therefore the newest free one and comes out first.
    KDbConnectionPtr next = pool.getConnection();
    EXPECT_EQ(next.Get(), conn);
}

TEST_F(KDbSqlite, ReadOnlyConnectionNeverCreatesTheFile)
{
    KDb pool;
    pool.initSqlite(dbPath(), QString());
    // With no file and no free connection the result is an empty handle, not an exception, so
    // callers have to test the handle before using it.
    EXPECT_TRUE(!pool.getReadOnlyConnection());
    EXPECT_FALSE(QFile::exists(dbPath()));
    {
        KDbConnectionPtr writer = pool.getConnection();
        KSafeSqlQuery(writer->getDatabase(), true).exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));
    }
    // The writer's connection is back in the pool and still has the file open. On Unix removing
    // the file takes away only its name, which gives the state wanted here: a free connection
    // whose file no longer exists under its path.
    ASSERT_TRUE(QFile::remove(dbPath()));
    // A free connection is handed out whether or not the file is there.
    EXPECT_TRUE(bool(pool.getReadOnlyConnection()));
}

TEST_F(KDbSqlite, TemporaryConnectionIsNeverPooled)
{
    KDb pool;
    pool.initSqlite(dbPath(), QString());
    QString name;
    KDbConnection* temp;
    {
        KDbConnectionPtr t = pool.getTemporaryConnection();
        temp = t.Get();
        EXPECT_TRUE(t->isTemporary());
        name = t->getDatabase().connectionName();
        EXPECT_TRUE(QSqlDatabase::contains(name));
    }
    // The Qt registration goes with the last handle, where a pooled connection would stay
    // registered for the next user.
    EXPECT_FALSE(QSqlDatabase::contains(name));
    KDbConnectionPtr pooled = pool.getConnection();
    EXPECT_FALSE(pooled->isTemporary());
    EXPECT_NE(pooled->getDatabase().connectionName(), name);
    Q_UNUSED(temp);
}

TEST_F(KDbSqlite, OpenFailureAndTestConnection)
{
    KDb pool;
    const QString bad = dir.filePath(QStringLiteral("missing/dir/x.db"));
    pool.initSqlite(bad, QString());
    // testConnection() turns a failed open into false, while getConnection() on the same path
    // throws. The message that it throws ends with the path, so the log shows which file could not
    // be opened.
    EXPECT_FALSE(pool.testConnection());
    try {
        pool.getConnection();
        FAIL() << "opening a file in a missing directory must throw";
    } catch (KException& e) {
        const QString text = QString::fromLatin1(e.what());
        EXPECT_TRUE(text.startsWith(QStringLiteral("Failed to allocate connection, reason: "))) << e.what();
        EXPECT_TRUE(text.endsWith(QStringLiteral(" in db ") + bad)) << e.what();
    }
    // No registration is left behind by the failed opens.
    for (const QString& name : QSqlDatabase::connectionNames())
        EXPECT_FALSE(name.startsWith(pool.getBaseConnName())) << name.toStdString();

    KDb good;
    good.initSqlite(dbPath(), QString());
    // The successful check must not leave its connection registered either, as the loop below
    // verifies.
    EXPECT_TRUE(good.testConnection());
    for (const QString& name : QSqlDatabase::connectionNames())
        EXPECT_FALSE(name.startsWith(good.getBaseConnName())) << name.toStdString();
}

TEST_F(KDbSqlite, SessionStatementSetsJournalMode)
{
    KDbTestInitData data;
    data.dbName = dbPath();
    // The blanks around the mode are there to show that the setting is accepted untrimmed. The
    // file is new, so WAL can only have come from the session statement run at the opening; SQLite
    // reports the mode in lower case.
    data.journalMode = QStringLiteral(" WAL ");
    KDb pool(&data);
    KDbConnectionPtr conn = pool.getConnection();
    QSqlQuery q(conn->getDatabase());
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("wal"));
}

TEST_F(KDbSqlite, SqlSafeStringQuotesAsTheDriverDoes)
{
    KDb pool;
    pool.initSqlite(dbPath(), QString());
    KDbConnectionPtr conn = pool.getConnection();
    // With true the text comes back escaped but without its outer quotes, for a caller that writes
    // them itself; with false the quotes are included. Blanks inside the value are kept in the
    // quoted form.
    EXPECT_EQ(pool.sqlSafeString(conn, QStringLiteral("O'Brien"), true), QStringLiteral("O''Brien"));
    EXPECT_EQ(pool.sqlSafeString(conn, QStringLiteral("O'Brien"), false), QStringLiteral("'O''Brien'"));
    EXPECT_EQ(pool.sqlSafeString(conn, QStringLiteral(" x "), false), QStringLiteral("' x '"));
}

TEST_F(KDbSqlite, TransactionsCommitRollBackAndDoNotNest)
{
    KDb pool;
    pool.initSqlite(dbPath(), QString());
    KDbConnectionPtr conn = pool.getConnection();
    KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));

    conn->beginTransaction();
    // The second begin joins the open transaction and is not counted. One rollback therefore ends
    // it: the connection is out of the transaction at once and the inserted row is gone.
    conn->beginTransaction(); // no nesting, no error
    EXPECT_TRUE(conn->isInTransaction());
    KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("INSERT INTO t VALUES (1)"));
    conn->rollback();
    EXPECT_FALSE(conn->isInTransaction());
    EXPECT_EQ(countRows(conn, QStringLiteral("t")), 0);

    conn->beginTransaction();
    KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("INSERT INTO t VALUES (2)"));
    conn->commit();
    EXPECT_FALSE(conn->isInTransaction());
    EXPECT_EQ(countRows(conn, QStringLiteral("t")), 1);

    try {
        conn->commit();
        FAIL() << "commit without a transaction must throw";
    } catch (KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(QStringLiteral("Commit operation failed, reason: ")));
    }
    // An error that speaks of neither a lock nor the disk is not retried.
    QElapsedTimer timer;
    timer.start();
    try {
        conn->commitWithRetries(10);
        FAIL() << "commit without a transaction must throw";
    } catch (KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(QStringLiteral("Commit operation failed, reason: ")));
    }
    // A pause between attempts takes longer than this limit: the test of the locked file expects
    // at least 1400 ms for three attempts. Staying below 400 ms shows that the first failure was
    // handed over without a pause.
    EXPECT_LT(timer.elapsed(), 400);
}

// The scoped transaction ends only what it began: nested in a caller's it
// neither commits nor rolls back, on a pooled connection or a plain handle;
// run() retries only in a transaction of its own, each attempt rolled back,
// and inside a caller's runs once and hands the failure over.
TEST_F(KDbSqlite, TheScopedTransactionEndsOnlyWhatItBegan)
{
    KDb pool;
    pool.initSqlite(dbPath(), QString());
    KDbConnectionPtr conn = pool.getConnection();
    KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));
    // Inserts through the connection, so the row belongs to whatever transaction is open on it at
    // the moment, whichever object began it.
    const auto insert = [&conn](int v) {
        KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("INSERT INTO t VALUES (%1)").arg(v));
    };

    // Its own: rolled back at the scope's end unless committed.
    {
        KDbTransaction own(conn.Get());
        EXPECT_TRUE(own.owned());
        insert(1);
    }
    EXPECT_FALSE(conn->isInTransaction());
    EXPECT_EQ(countRows(conn, QStringLiteral("t")), 0);

    // Nested, on the connection and on its plain handle: the caller's
    // transaction outlives commit, rollback and the scope's end.
    conn->beginTransaction();
    insert(1);
    for (int form = 0; form < 2; ++form) {
        // The first round wraps the connection and the second its plain database handle, as the
        // two constructors must both notice a transaction that is already open.
        std::unique_ptr<KDbTransaction> nested(form == 0 ? new KDbTransaction(conn.Get())
                                                         : new KDbTransaction(conn->getDatabase()));
        EXPECT_FALSE(nested->owned()) << form;
        insert(2 + form);
        // Neither call may reach the database. A real rollback would lose the rows inserted so
        // far, and a real commit would end the caller's transaction, which the check after the
        // reset would show.
        nested->rollback();
        nested->commit();
        nested.reset();
        EXPECT_TRUE(conn->isInTransaction()) << form;
    }
    conn->commit();
    // Three rows: 1 from the caller, 2 and 3 from the two nested rounds.
    EXPECT_EQ(countRows(conn, QStringLiteral("t")), 3);

    // A plain handle of its own: committed, or rolled back at the scope's end.
    QSqlDatabase plain = conn->getDatabase();
    {
        KDbTransaction own(plain);
        EXPECT_TRUE(own.owned());
        insert(4);
        own.commit();
    }
    {
        KDbTransaction own(plain);
        insert(5);
    }
    // Only the row 4 was added to the three before; the row 5 went with its scope, which ended
    // without a commit.
    EXPECT_EQ(countRows(conn, QStringLiteral("t")), 4);

    // run(): a failed attempt of its own is rolled back and tried again.
    int calls = 0;
    QStringList seen;
    KDbTransaction::run(
        conn.Get(), 3,
        [&] {
            // The row is inserted before the exception, so the failed attempt has something to
            // undo. Without the rollback between attempts the value 10 would be stored twice and
            // the count below would be 6 instead of 5.
            insert(10);
            if (++calls == 1)
                throw KException(QStringLiteral("first attempt fails"));
        },
        [&](const KException& e) { seen << QString::fromUtf8(e.what()); }, 0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, QStringList{QStringLiteral("first attempt fails")});
    EXPECT_EQ(countRows(conn, QStringLiteral("t")), 5) << "one row of the two attempts";

    // Inside a caller's transaction: once, the failure to the caller, whose
    // transaction and rows stay.
    calls = 0;
    conn->beginTransaction();
    insert(20);
    // A retry would have to roll back first, and that would take the caller's row 20 with it. So
    // the limit of 3 attempts is not used here: the body runs once and its exception passes
    // through, with no failure callback needed.
    EXPECT_THROW(KDbTransaction::run(
                     conn.Get(), 3,
                     [&] {
                         ++calls;
                         throw KException(QStringLiteral("refused"));
                     },
                     nullptr, 0),
                 KException);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(conn->isInTransaction());
    conn->commit();
    // The five rows from before and the caller's row 20, committed after the failure.
    EXPECT_EQ(countRows(conn, QStringLiteral("t")), 6);
}

TEST_F(KDbSqlite, ConnectionReturnedWithOpenTransactionIsRolledBack)
{
    TestLogCapture log;
    KDb::KDbLog = log.id();
    KDb pool;
    pool.initSqlite(dbPath(), QString());
    KDbConnection* conn;
    {
        KDbConnectionPtr c = pool.getConnection();
        conn = c.Get();
        KSafeSqlQuery(c->getDatabase(), true).exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));
        // The table is created before the transaction begins and so survives the rollback. Only
        // the insert is left pending when the handle goes out of scope and the connection returns
        // to the pool.
        c->beginTransaction();
        KSafeSqlQuery(c->getDatabase(), true).exec(QStringLiteral("INSERT INTO t VALUES (1)"));
    }
    EXPECT_TRUE(log.text().contains(QStringLiteral("WARNING]"))) << log.text().toStdString();
    EXPECT_TRUE(log.text().contains(QStringLiteral("open transaction")));
    KDbConnectionPtr next = pool.getConnection();
    EXPECT_EQ(next.Get(), conn);
    EXPECT_FALSE(next->isInTransaction());
    EXPECT_EQ(countRows(next, QStringLiteral("t")), 0);
    // The next user's transaction is its own.
    next->beginTransaction();
    KSafeSqlQuery(next->getDatabase(), true).exec(QStringLiteral("INSERT INTO t VALUES (2)"));
    next->commit();
    // The count would be 2 if the first user's transaction had stayed open, as this commit would
    // then have stored that user's row too.
    EXPECT_EQ(countRows(next, QStringLiteral("t")), 1);
    KDb::KDbLog = KDebug::STDERR;
}

TEST_F(KDbSqlite, DestroyedConnectionRollsBackAndFreeStandingHandlesHonourTheRemoveFlag)
{
    {
        KDbConnectionPtr conn;
        {
            // The local QSqlDatabase lives in a scope of its own, so that the connection holds the
            // remaining copy. Qt warns that a connection is still in use when it is removed while
            // other copies of it exist.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fs1"));
            db.setDatabaseName(dbPath());
            ASSERT_TRUE(db.open());
            // The flag decides what happens to the Qt registration when the last handle goes: true
            // removes it, as checked for fs1, and false leaves it to the owner of the name, as
            // with fs2 below.
            conn = KDbConnectionPtr(new KDbConnection(db), true);
        }
        EXPECT_TRUE(conn->isSQlite());
        EXPECT_EQ(conn->getKdb(), nullptr);
        KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));
        // Left open on purpose: the connection belongs to no pool, so its destruction has to roll
        // the transaction back.
        conn->beginTransaction();
        KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("INSERT INTO t VALUES (1)"));
    }
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("fs1")));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fs2"));
        db.setDatabaseName(dbPath());
        ASSERT_TRUE(db.open());
        KDbConnectionPtr conn(new KDbConnection(db), false);
        EXPECT_EQ(countRows(conn, QStringLiteral("t")), 0); // the open transaction was rolled back
        try {
            conn->createQuery(QStringLiteral("any"));
            FAIL() << "a free-standing connection has no catalogue";
        } catch (KException& e) {
            EXPECT_STREQ(e.what(), "NULL ConfigReader, can not create SqlQuery");
        }
    }
    EXPECT_TRUE(QSqlDatabase::contains(QStringLiteral("fs2")));
    // Done outside the block, after both the local database object and the handle are gone, since
    // the flag false left the registration to this test.
    QSqlDatabase::removeDatabase(QStringLiteral("fs2"));
}

TEST_F(KDbSqlite, NamedStatementsFromThePoolCatalogue)
{
    KDbTestInitData data;
    data.dbName = dbPath();
    // The statements are XML attributes, so a greater-than sign in the SQL is written as an entity
    // and arrives as the plain character. The broken statement does no harm to the others: it is
    // noticed only when it is asked for.
    data.catalogue = QStringLiteral(
        "<KDb><statement name=\"sqlite_create\" sql=\"CREATE TABLE q (id INTEGER, status TEXT)\"/>"
        "<statement name=\"sqlite_insert\" sql=\"INSERT INTO q VALUES (:id, :status)\"/>"
        "<statement name=\"sqlite_status\" sql=\"SELECT status FROM q WHERE id &gt; :id ORDER BY id\"/>"
        "<statement name=\"sqlite_broken\" sql=\"SELECT FROM WHERE\"/></KDb>");
    KDb pool(&data);
    KDbConnectionPtr conn = pool.getConnection();
    conn->createQuery(QStringLiteral("sqlite_create")).exec();
    conn->beginTransaction();
    for (int i = 1; i <= 3; ++i) {
        KSafeSqlQuery insert = conn->createQuery(QStringLiteral("sqlite_insert"));
        insert.bindValue(QStringLiteral(":id"), i);
        insert.bindValue(QStringLiteral(":status"), QStringLiteral("s%1").arg(i));
        EXPECT_TRUE(insert.execWithRetries(KDebug::STDERR, 3));
    }
    conn->commitWithRetries(10);
    KSafeSqlQuery select = conn->createQuery(QStringLiteral("sqlite_status"));
    select.bindValue(QStringLiteral(":id"), 1);
    select.exec();
    QStringList got;
    while (select.next())
        got << select.value(0).toString();
    // The bound id is 1 and the comparison is strict, so the first row is left out.
    EXPECT_EQ(got, QStringList({QStringLiteral("s2"), QStringLiteral("s3")}));

    try {
        conn->createQuery(QStringLiteral("nope"));
        FAIL();
    } catch (KException& e) {
        EXPECT_STREQ(e.what(), "No such query: nope");
    }
    try {
        // createQuery() prepares the statement, so an error in the SQL shows here, before anything
        // is bound or executed. The exception carries the text of the statement, while an unknown
        // name is reported by the name alone.
        conn->createQuery(QStringLiteral("sqlite_broken"));
        FAIL();
    } catch (KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(
            QStringLiteral("QSafeSqlQuery::prepare -> error in query: SELECT FROM WHERE. [")))
            << e.what();
    }
}

// A kept statement serves every use with the values of that use, and a
// write through it leaves no lock behind for other connections.
TEST_F(KDbSqlite, KeptStatementsServeEveryUseAndHoldNoLock)
{
    KDbTestInitData data;
    data.dbName = dbPath();
    data.catalogue = QStringLiteral(
        "<KDb><statement name=\"sqlite_create\" sql=\"CREATE TABLE q (id INTEGER, status TEXT)\"/>"
        "<statement name=\"sqlite_insert\" sql=\"INSERT INTO q VALUES (:id, :status)\"/></KDb>");
    KDb pool(&data);
    KDbConnectionPtr conn = pool.getConnection();
    conn->createQuery(QStringLiteral("sqlite_create")).exec();
    const QString update = QStringLiteral("UPDATE q SET status = :status WHERE id = :id");
    for (int i = 1; i <= 3; ++i) {
        // The two ways to a kept statement are used in turn: preparedQuery() finds it by its name
        // in the catalogue, preparedStatement() takes the SQL text itself. Both return to a
        // statement used in the previous round, which must not bring back old values or results.
        KSafeSqlQuery insert = conn->preparedQuery(QStringLiteral("sqlite_insert"));
        insert.bindValue(QStringLiteral(":id"), i);
        // The third round binds a null after two texts. A value left over from the previous use
        // would show up as s2 in row 3 instead of null.
        insert.bindValue(QStringLiteral(":status"), i == 3 ? QVariant(QVariant::String) : QVariant(QStringLiteral("s%1").arg(i)));
        EXPECT_TRUE(insert.exec());
        KSafeSqlQuery change = conn->preparedStatement(update);
        change.bindValue(QStringLiteral(":status"), QStringLiteral("u%1").arg(i));
        // Each round changes the row of the round before. Round 1 looks for id 0 and touches
        // nothing, round 2 makes row 1 u2 and round 3 makes row 2 u3, so row 3 keeps its null.
        change.bindValue(QStringLiteral(":id"), i - 1);
        EXPECT_TRUE(change.exec());
        EXPECT_EQ(change.numRowsAffected(), i == 1 ? 0 : 1);
    }
    // The last use left nothing open: another writer gets the file at once.
    {
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("kept_other"));
        other.setDatabaseName(dbPath());
        // With no time to wait, a lock left behind by a kept statement fails the insert at once
        // instead of being hidden by a wait.
        other.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        ASSERT_TRUE(other.open());
        QSqlQuery write(other);
        EXPECT_TRUE(write.exec(QStringLiteral("INSERT INTO q VALUES (9, 'other')"))) << write.lastError().text().toStdString();
        other.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("kept_other"));
    QSqlQuery rows(conn->getDatabase());
    ASSERT_TRUE(rows.exec(QStringLiteral("SELECT id, coalesce(status, 'null') FROM q ORDER BY id")));
    QStringList got;
    while (rows.next())
        got << rows.value(0).toString() + '=' + rows.value(1).toString();
    EXPECT_EQ(got, QStringList({QStringLiteral("1=u2"), QStringLiteral("2=u3"), QStringLiteral("3=null"),
                                QStringLiteral("9=other")}));
    try {
        conn->preparedQuery(QStringLiteral("nope"));
        FAIL();
    } catch (KException& e) {
        EXPECT_STREQ(e.what(), "No such query: nope");
    }
}

TEST_F(KDbSqlite, CommitWithRetriesWaitsOutALockedFile)
{
    KDbTestInitData data;
    data.dbName = dbPath();
    data.connectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=0");
    KDb pool(&data);
    // The pool's own busy timeout comes from the settings here; keep it at 0
    // so that the lock shows at once.
    KDbConnectionPtr conn = pool.getConnection();
    KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));
    KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("INSERT INTO t VALUES (0)"));

    // The SELECT matters: a plain BEGIN takes no lock in SQLite until the first read. The other
    // side then holds a shared lock, which lets the insert below through but blocks the commit,
    // since that needs the file exclusively.
    SqliteLocker reader(dbPath(), QStringLiteral("BEGIN; SELECT COUNT(*) FROM t;"));
    ASSERT_TRUE(reader.isLocked());
    conn->beginTransaction();
    KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("INSERT INTO t VALUES (1)"));
    QElapsedTimer timer;
    timer.start();
    try {
        conn->commitWithRetries(3);
        FAIL() << "the reader keeps the commit locked";
    } catch (KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(QStringLiteral("Commit operation failed, reason: ")));
        EXPECT_TRUE(QString::fromLatin1(e.what()).contains(QStringLiteral("locked"))) << e.what();
    }
    EXPECT_GE(timer.elapsed(), 1400); // three attempts, each followed by a pause
    // A failed commit leaves the transaction open with its row still pending. The caller decides
    // whether to try again or to roll back, as the end of this test does.
    EXPECT_TRUE(conn->isInTransaction());

    try {
        // With no attempt allowed nothing is committed, and this must be an exception too: a
        // normal return would tell the caller that the row was stored.
        conn->commitWithRetries(0);
        FAIL();
    } catch (KException& e) {
        EXPECT_STREQ(e.what(), "");
    }
    conn->rollback();
}
TEST_F(KDbSqlite, EachThreadUsesItsOwnPool)
{
    // Catalogue and first connections are set up before the threads start.
    KDb setup;
    setup.initSqlite(dbPath(), QString());
    KSafeSqlQuery(setup.getConnection()->getDatabase(), true)
        .exec(QStringLiteral("CREATE TABLE t (thread INTEGER, v INTEGER)"));

    // Each thread writes only to its own list, so no lock is needed, and the main thread reads the
    // lists after both have been joined.
    QStringList baseNames[2];
    std::thread workers[2];
    for (int w = 0; w < 2; ++w) {
        workers[w] = std::thread([this, w, &baseNames] {
            // The pool is made inside the thread because Qt allows a database connection to be
            // used only by the thread that created it. The loop number is captured by value, since
            // the loop goes on while the thread runs.
            KDb pool;
            pool.initSqlite(dbPath(), QString());
            baseNames[w] << pool.getBaseConnName();
            // The base name ends with the id of the thread that set the pool up.
            if (!pool.getBaseConnName().endsWith(QString::number(qulonglong(pthread_self()))))
                baseNames[w] << QStringLiteral("wrong thread id");
            for (int i = 0; i < 20; ++i) {
                KDbConnectionPtr conn = pool.getConnection();
                conn->beginTransaction();
                KSafeSqlQuery insert(conn->getDatabase(), true);
                insert.prepare(QStringLiteral("INSERT INTO t VALUES (:thread, :v)"));
                insert.bindValue(QStringLiteral(":thread"), w);
                insert.bindValue(QStringLiteral(":v"), i);
                // Both threads write to one file, and SQLite admits one writer at a time. Losing
                // the race for the lock is expected here, so both the insert and the commit are
                // given retries.
                insert.execWithRetries(KDebug::STDERR, 10);
                conn->commitWithRetries(10);
            }
        });
    }
    for (auto& t : workers)
        t.join();
    EXPECT_NE(baseNames[0], baseNames[1]);
    // A list holds the base name alone; a second entry is the note about a wrong thread id, and
    // the message then prints it.
    for (const QStringList& names : baseNames)
        EXPECT_EQ(names.size(), 1) << names.join(QLatin1Char(' ')).toStdString();
    KDbConnectionPtr conn = setup.getConnection();
    // Two threads with 20 committed inserts each; a lower number means that an insert or a commit
    // was lost without an exception.
    EXPECT_EQ(countRows(conn, QStringLiteral("t")), 40);
}

// Registered while the static objects are set up, so it is in place before the tests run, wherever
// in the file this line stands. GoogleTest takes ownership of the object, so it must not be
// deleted here.
static ::testing::Environment* const s_app = ::testing::AddGlobalTestEnvironment(new KDbTestApp);

TEST_F(KDbSqlite, AFileThatIsNoDatabaseIsRefusedWithItsNameBeforeAnyStatement)
{
    const QByteArray text("this file holds text, not a database\n");
    QFile garbage(dbPath());
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write(text);
    garbage.close();
    const QString expected =
        QStringLiteral("The database file %1 is not an SQLite database (file is not a database)").arg(dbPath());
    EXPECT_EQ(KDb::sqliteFileProblem(dbPath()), expected);

    KDb pool;
    pool.initSqlite(dbPath(), QString());
    // Pooled and temporary openings must both make the check and throw its text unchanged, without
    // the prefix that other failures to open carry.
    for (const bool temporary : {false, true}) {
        try {
            temporary ? pool.getTemporaryConnection() : pool.getConnection();
            FAIL() << "a file that is no database must not give a connection";
        } catch (KException& e) {
            EXPECT_EQ(QString::fromLatin1(e.what()), expected);
        }
    }
    for (const QString& name : QSqlDatabase::connectionNames())
        EXPECT_FALSE(name.startsWith(pool.getBaseConnName())) << name.toStdString();
    EXPECT_EQ(garbage.size(), text.size()) << "the file is left as it was";

    // A database yet to be made, and a real one, are no problem.
    EXPECT_EQ(KDb::sqliteFileProblem(dir.filePath(QStringLiteral("missing.db"))), QString());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("missing.db"))));
    // SQLite treats a file of no bytes as a new database, so it must not be refused. The pool
    // below then turns this same file into a real one.
    QFile empty(dir.filePath(QStringLiteral("empty.db")));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    EXPECT_EQ(KDb::sqliteFileProblem(empty.fileName()), QString());
    KDb real;
    real.initSqlite(empty.fileName(), QString());
    KSafeSqlQuery(real.getConnection()->getDatabase(), true).exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));
    EXPECT_EQ(KDb::sqliteFileProblem(empty.fileName()), QString());

    // A pool looks again once the file it found good is another or has
    // another size: written over in place or replaced.
    const auto refused = [this, &expected](KDb& pool, const QString& path) {
        try {
            pool.getTemporaryConnection();
            return false;
        } catch (KException& e) {
            return QString::fromLatin1(e.what()) == QString(expected).replace(dbPath(), path);
        }
    };
    // This opening succeeds, so the pool has found the file good before it is spoilt. The
    // overwriting then keeps the same file but changes its size, from whole database pages to a
    // short text.
    real.getTemporaryConnection();
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly | QIODevice::Truncate));
    empty.write(text);
    empty.close();
    EXPECT_TRUE(refused(real, empty.fileName()));
    const QString good = dir.filePath(QStringLiteral("good.db"));
    KDb other;
    other.initSqlite(good, QString());
    KSafeSqlQuery(other.getConnection()->getDatabase(), true).exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));
    other.getTemporaryConnection();
    const QString replacement = dir.filePath(QStringLiteral("replacement"));
    QFile garbageCopy(replacement);
    ASSERT_TRUE(garbageCopy.open(QIODevice::WriteOnly));
    // The replacement has exactly the size of the good database, so the size gives nothing away:
    // only its being another file can make the pool look again. The rename puts it under the old
    // name in one step.
    garbageCopy.write(QByteArray(int(QFileInfo(good).size()), 'x'));
    garbageCopy.close();
    ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(good).constData()), 0);
    EXPECT_TRUE(refused(other, good));
}

TEST_F(KDbSqlite, LookingAtTheFileLeavesThisProcesssLocksInPlace)
{
    // A descriptor of the file opened and closed beside SQLite's own would
    // drop every lock this process holds on it: another process could then
    // write into a transaction in progress.
    KDb pool;
    pool.initSqlite(dbPath(), QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
    KDbConnectionPtr writer = pool.getConnection();
    KSafeSqlQuery(writer->getDatabase(), true).exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));
    writer->beginTransaction();
    // The insert is what takes the write lock; the transaction alone would hold none yet, and the
    // test would prove nothing.
    KSafeSqlQuery(writer->getDatabase(), true).exec(QStringLiteral("INSERT INTO t VALUES (1)"));

    EXPECT_EQ(KDb::sqliteFileProblem(dbPath()), QString());
    // Opening a temporary connection makes the pool look at the file, and dropping its only handle
    // closes it again. Both happen while the writer's transaction is open, which is when a lost
    // lock would do damage.
    KDbConnectionPtr another = pool.getTemporaryConnection();
    another = KDbConnectionPtr();

    QProcess outsider;
    // It has to be another process, because these file locks belong to a process as a whole and do
    // not show a loss from within. BEGIN IMMEDIATE asks for the write lock at once, so it fails as
    // long as the writer's lock is still in place.
    outsider.start(QStringLiteral("sqlite3"), {dbPath(), QStringLiteral("BEGIN IMMEDIATE;")});
    // Also fails if the sqlite3 command cannot be started, so a machine without it does not pass
    // for one where the lock held.
    ASSERT_TRUE(outsider.waitForFinished(30000));
    EXPECT_TRUE(outsider.readAllStandardError().contains("database is locked"))
        << "the outside process got the write lock";
    writer->rollback();
}
