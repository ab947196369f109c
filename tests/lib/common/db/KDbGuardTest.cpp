// A daemon's connections to a database another user may write: which files
// count as such, the defences and the deadline on each statement there
// (a view or a trigger that never ends fails as a database error, said
// once), a stop that ends a running statement, and an own file left as it is.
#include "ForkedChild.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDbGuard.h"
#include "KDbTestSupport.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "TestLogCapture.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <sqlite3.h>

#include <csignal>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{
const int DeadlineMs = 400;
// What a loaded machine may add to a wait the guard bounds.
const int SlackMs = 3000;
const gid_t WebGroup = 33;

// Before SQLite starts: every connection would map up to 1 MB of its file,
// which a guarded one must not.
const bool s_installed = [] {
    sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, sqlite3_int64(1) << 20, sqlite3_int64(1) << 30);
    KDbGuard::install(DeadlineMs);
    KDbGuard::setWebServerGroup(WebGroup);
    return true;
}();

const QString NeverEnds = QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                         "SELECT x FROM c WHERE x < 0");

sqlite3* handleOf(const QSqlDatabase& db)
{
    const QVariant handle = db.driver()->handle();
    return qstrcmp(handle.typeName(), "sqlite3*") == 0 ? *static_cast<sqlite3* const*>(handle.constData()) : nullptr;
}

int dbConfig(const QSqlDatabase& db, int option)
{
    int value = -1;
    sqlite3_db_config(handleOf(db), option, -1, &value);
    return value;
}

sqlite3_int64 mappingLimit(const QSqlDatabase& db)
{
    sqlite3_int64 limit = -1;
    sqlite3_file_control(handleOf(db), "main", SQLITE_FCNTL_MMAP_SIZE, &limit);
    return limit;
}

/// A database file with a table, made by this process, then given `mode`.
QString makeDatabase(const QTemporaryDir& dir, const QString& name, mode_t mode, const QStringList& schema = {})
{
    const QString file = dir.filePath(name);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("maker"));
        db.setDatabaseName(file);
        EXPECT_TRUE(db.open());
        QSqlQuery query(db);
        EXPECT_TRUE(query.exec(QStringLiteral("CREATE TABLE t (a INTEGER)")));
        for (const QString& statement : schema)
            EXPECT_TRUE(query.exec(statement)) << statement.toStdString() << query.lastError().text().toStdString();
        query.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("maker"));
    EXPECT_EQ(::chmod(QFile::encodeName(file).constData(), mode), 0);
    return file;
}

/// A pool's connection to the file, as the daemons take theirs.
class Pool
{
public:
    explicit Pool(const QString& file) { _db.initSqlite(file, QString()); }
    KDbConnectionPtr connection() { return _db.getConnection(); }

private:
    KDb _db;
};

/// Runs the statement through a checked query: empty when it went through,
/// else the error, with how long it ran in `ranMs`.
QString run(KDbConnectionPtr& conn, const QString& sql, qint64* ranMs = nullptr)
{
    QElapsedTimer clock;
    clock.start();
    QString failure;
    try {
        KSafeSqlQuery query(conn->getDatabase(), true);
        query.exec(sql);
        while (query.next()) {
        }
    } catch (const KException& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (ranMs)
        *ranMs = clock.elapsed();
    return failure;
}

class KDbGuardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        KDbGuard::setLogStream(log.id());
    }
    QStringList endedLines() const { return log.linesWith(QStringLiteral("and was ended")); }

    QTemporaryDir dir;
    TestLogCapture log;
};
} // namespace

TEST(KDbGuard, WhichFilesAnotherUserMayWrite)
{
    const uid_t root = 0;
    const gid_t rootGroup = 0;
    const uid_t other = 65534;
    const struct
    {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        uid_t self;
        gid_t selfGroup;
        gid_t webGroup;
        const char* reason; // empty: trusted
    } cases[] = {
        {"root's 0600", root, rootGroup, S_IFREG | 0600, root, rootGroup, WebGroup, ""},
        {"0660 root:<web group>", root, WebGroup, S_IFREG | 0660, root, rootGroup, WebGroup,
         "the web server's group 33 may write (mode 0660)"},
        {"another owner's 0600", other, rootGroup, S_IFREG | 0600, root, rootGroup, WebGroup, "is user 65534's"},
        {"a root file 0664 of another group", root, 65534, S_IFREG | 0664, root, rootGroup, WebGroup, ""},
        {"a root file 0640 of the web group", root, WebGroup, S_IFREG | 0640, root, rootGroup, WebGroup, ""},
        {"root's 0666", root, rootGroup, S_IFREG | 0666, root, rootGroup, WebGroup,
         "every user may write (mode 0666)"},
        {"a link", root, rootGroup, S_IFLNK | 0777, root, rootGroup, WebGroup, "is no plain file"},
        {"root's file to a daemon of another user", root, rootGroup, S_IFREG | 0644, other, other, WebGroup, ""},
        {"its own file to a daemon of another user", other, other, S_IFREG | 0600, other, other, WebGroup, ""},
        {"0660 root:<web group> to a daemon in that group", root, WebGroup, S_IFREG | 0660, other, WebGroup,
         WebGroup, ""},
        {"0660 root:<web group> while no web group is known", root, WebGroup, S_IFREG | 0660, root, rootGroup, 0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KDbGuard::untrustedReason(c.owner, c.group, c.mode, c.self, c.selfGroup, c.webGroup),
                  QString::fromLatin1(c.reason));
    }
    EXPECT_TRUE(KDbGuard::untrustedReason(QString()).isEmpty()) << "a database in memory";
    EXPECT_EQ(KDbGuard::untrustedReason(QStringLiteral("/nonexistent/x.db")),
              QStringLiteral("cannot be looked at (No such file or directory)"));
}

// The tests' shorter deadline from a daemon's environment is read as decimal
// milliseconds and only ever shortens the daemon's own.
TEST(KDbGuard, TheEnvironmentsDeadlineIsDecimalAndOnlyShortens)
{
    const struct
    {
        const char* value;
        int deadlineMs;
    } cases[] = {
        {"3000", 3000},   {"0100", 100}, {" 250 ", 250}, {"0x10", 60000}, {"1e3", 60000},
        {"120000", 60000}, {"0", 60000},  {"-5", 60000},  {"", 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ForkedChild::runTest([&] {
            ASSERT_TRUE(qputenv("KOVO_DB_GUARD_DEADLINE_MS", c.value));
            KDbGuard::install(60000);
            EXPECT_EQ(KDbGuard::deadlineMs(), c.deadlineMs);
        });
    }
}

// The same files on disk, opened as the daemons open theirs: what the table
// calls untrusted is guarded, with every defence; the rest is left as it is.
TEST_F(KDbGuardTest, ConnectionsToFilesAnotherUserMayWriteAreGuarded)
{
    const bool asRoot = ::geteuid() == 0;
    const struct
    {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        bool guarded;
        bool needsRoot;
    } cases[] = {
        {"own-0600.db", 0600, uid_t(-1), gid_t(-1), false, false},
        {"own-0666.db", 0666, uid_t(-1), gid_t(-1), true, false},
        {"web-0660.db", 0660, uid_t(-1), WebGroup, true, true},
        {"other-0644.db", 0644, 65534, gid_t(-1), true, true},
        {"othergroup-0664.db", 0664, uid_t(-1), 65534, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !asRoot)
            continue;
        const QString file = makeDatabase(dir, QLatin1String(c.name), c.mode);
        ASSERT_EQ(::chown(QFile::encodeName(file).constData(), c.owner, c.group), 0);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("case"));
            db.setDatabaseName(file);
            ASSERT_TRUE(db.open());
            EXPECT_EQ(KDbGuard::guards(db), c.guarded);
            EXPECT_EQ(dbConfig(db, SQLITE_DBCONFIG_DEFENSIVE), c.guarded ? 1 : 0);
            EXPECT_EQ(dbConfig(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA), c.guarded ? 0 : 1);
            EXPECT_EQ(mappingLimit(db), c.guarded ? 0 : sqlite3_int64(1) << 20);
            QSqlQuery query(db);
            EXPECT_TRUE(query.exec(QStringLiteral("INSERT INTO t VALUES (1)"))) << query.lastError().text().toStdString();
            query.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("case"));
    }
}

// The schema another user may put there: a view and a trigger that never end.
// Each statement is ended at the deadline and fails as a database error of
// its path; the trigger's insert is not stored; the file's first end is said
// once; the connection serves the next statement at once.
TEST_F(KDbGuardTest, AViewOrATriggerThatNeverEndsFailsAtTheDeadlineAndIsSaidOnce)
{
    const QString file = makeDatabase(
        dir, QStringLiteral("hostile.db"), 0666,
        {QStringLiteral("CREATE VIEW endless AS ") + NeverEnds, QStringLiteral("CREATE TABLE u (b INTEGER)"),
         QStringLiteral("CREATE TRIGGER endless_insert AFTER INSERT ON u BEGIN INSERT INTO t ") + NeverEnds +
             QStringLiteral("; END"),
         // A thousand programs of a trigger in a row, each far within the
         // deadline, all of them far beyond it.
         QStringLiteral("CREATE TABLE r (n INTEGER)"),
         QStringLiteral("CREATE TRIGGER again AFTER INSERT ON r WHEN new.n < 1000 BEGIN INSERT INTO t WITH RECURSIVE "
                        "c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) SELECT count(*) FROM c; "
                        "INSERT INTO r VALUES (new.n + 1); END")});
    Pool pool(file);
    KDbConnectionPtr conn = pool.connection();
    ASSERT_TRUE(KDbGuard::guards(conn->getDatabase()));
    const struct
    {
        const char* what;
        QString sql;
    } cases[] = {
        {"a view", QStringLiteral("SELECT * FROM endless")},
        {"a trigger", QStringLiteral("INSERT INTO u VALUES (7)")},
        {"the view again", QStringLiteral("SELECT count(*) FROM endless")},
        {"a trigger that fires itself", QStringLiteral("INSERT INTO r VALUES (0)")},
    };
    ASSERT_TRUE(run(conn, QStringLiteral("PRAGMA recursive_triggers = ON")).isEmpty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qint64 ran = 0;
        const QString failure = run(conn, c.sql, &ran);
        EXPECT_TRUE(failure.contains(QLatin1String("interrupted"))) << failure.toStdString();
        EXPECT_TRUE(failure.startsWith(QLatin1String("QSafeSqlQuery::exec -> error in query:")))
            << failure.toStdString();
        EXPECT_GE(ran, DeadlineMs - 50);
        EXPECT_LT(ran, DeadlineMs + SlackMs);
        EXPECT_TRUE(run(conn, QStringLiteral("SELECT 1")).isEmpty());
    }
    QSqlQuery stored(conn->getDatabase());
    ASSERT_TRUE(stored.exec(QStringLiteral("SELECT (SELECT count(*) FROM u) + (SELECT count(*) FROM r)")) &&
                stored.next());
    EXPECT_EQ(stored.value(0).toInt(), 0);
    stored.finish();

    const QStringList lines = endedLines();
    ASSERT_EQ(lines.size(), 1) << log.text().toStdString();
    EXPECT_TRUE(lines.first().contains(QLatin1String("WARNING")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("A statement on the database %1, which every user may write "
                                                      "(mode 0666), ran for ")
                                           .arg(file)))
        << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("past the deadline of %1 ms").arg(DeadlineMs)))
        << lines.first().toStdString();
}

// A write ended there inside a transaction ends the transaction, as SQLite
// does for every interrupted write: what the transaction wrote before is
// gone, and a caller that goes on writes outside it.
TEST_F(KDbGuardTest, AWriteEndedInsideATransactionEndsTheTransaction)
{
    const QString file = makeDatabase(
        dir, QStringLiteral("batch.db"), 0666,
        {QStringLiteral("CREATE TABLE u (b INTEGER)"),
         QStringLiteral("CREATE TRIGGER endless_insert AFTER INSERT ON u BEGIN INSERT INTO t ") + NeverEnds +
             QStringLiteral("; END")});
    Pool pool(file);
    KDbConnectionPtr conn = pool.connection();
    conn->beginTransaction();
    EXPECT_TRUE(run(conn, QStringLiteral("INSERT INTO t VALUES (1)")).isEmpty());
    EXPECT_TRUE(run(conn, QStringLiteral("INSERT INTO u VALUES (2)")).contains(QLatin1String("interrupted")));
    EXPECT_TRUE(sqlite3_get_autocommit(handleOf(conn->getDatabase())));
    conn->rollback();
    QSqlQuery stored(conn->getDatabase());
    ASSERT_TRUE(stored.exec(QStringLiteral("SELECT count(*) FROM t")) && stored.next());
    EXPECT_EQ(stored.value(0).toInt(), 0);
}

// Each statement has a deadline of its own: one that starts on a connection
// whose last statement began long ago (one led by a comment too) runs its
// course.
TEST_F(KDbGuardTest, EachStatementHasItsOwnDeadline)
{
    const QString file = makeDatabase(dir, QStringLiteral("busy.db"), 0666);
    Pool pool(file);
    KDbConnectionPtr conn = pool.connection();
    ASSERT_TRUE(run(conn, QStringLiteral("SELECT 1")).isEmpty());
    QThread::msleep(DeadlineMs + 100);
    // Some ten thousand steps, well past the guard's first look.
    const QString counts = QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
                                          "2000) SELECT count(*) FROM c");
    EXPECT_TRUE(run(conn, counts).isEmpty());
    QThread::msleep(DeadlineMs + 100);
    EXPECT_TRUE(run(conn, QStringLiteral("-- the rows so far\n") + counts).isEmpty());
    EXPECT_TRUE(endedLines().isEmpty()) << log.text().toStdString();
}

// A lock that another connection holds there for as long as it likes (that
// user's own, say) is waited for within the statement's deadline, not the
// pool's busy time-out of a minute: the statement fails as a locked
// database does, and the next one, the lock gone, goes through.
TEST_F(KDbGuardTest, ALockHeldThereIsWaitedForWithinTheDeadline)
{
    const QString file = makeDatabase(dir, QStringLiteral("locked.db"), 0666);
    Pool pool(file);
    KDbConnectionPtr conn = pool.connection();
    ASSERT_TRUE(KDbGuard::guards(conn->getDatabase()));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(file).constData(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(holder);
    qint64 ran = 0;
    const QString failure = run(conn, QStringLiteral("INSERT INTO t VALUES (1)"), &ran);
    EXPECT_TRUE(failure.contains(QLatin1String("locked"))) << failure.toStdString();
    EXPECT_GE(ran, DeadlineMs - 50);
    EXPECT_LT(ran, DeadlineMs + SlackMs);
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    EXPECT_TRUE(run(conn, QStringLiteral("INSERT INTO t VALUES (2)")).isEmpty());
}

// A connection opened while that lock is held, as the layer and the daemons
// open theirs (KDbGuard::open), with the driver's busy time-out of a minute:
// its first statement, whose preparation reads the schema, waits no longer
// than the deadline either.
TEST_F(KDbGuardTest, AConnectionOpenedWhileALockIsHeldWaitsNoLongerThanTheDeadline)
{
    const QString file = makeDatabase(dir, QStringLiteral("locked-at-open.db"), 0666);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(file).constData(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(holder);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("opened"));
        db.setDatabaseName(file);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=60000"));
        ASSERT_TRUE(KDbGuard::open(db));
        ASSERT_TRUE(KDbGuard::guards(db));
        QElapsedTimer clock;
        clock.start();
        QSqlQuery query(db);
        EXPECT_FALSE(query.exec(QStringLiteral("SELECT count(*) FROM t")));
        EXPECT_TRUE(query.lastError().text().contains(QLatin1String("locked"))) << query.lastError().text().toStdString();
        EXPECT_LT(clock.elapsed(), DeadlineMs + SlackMs);
        query.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("opened"));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
}

// An own file: no defences, and a statement longer than the deadline runs
// its course.
TEST_F(KDbGuardTest, AnOwnFileIsLeftAsItIs)
{
    const QString file = makeDatabase(dir, QStringLiteral("own.db"), 0600);
    Pool pool(file);
    KDbConnectionPtr conn = pool.connection();
    EXPECT_FALSE(KDbGuard::guards(conn->getDatabase()));
    EXPECT_EQ(dbConfig(conn->getDatabase(), SQLITE_DBCONFIG_TRUSTED_SCHEMA), 1);
    QString failure;
    qint64 ran = 0;
    // Long enough to outlast the deadline on any machine.
    for (int rows = 1000000; ran <= DeadlineMs && failure.isEmpty() && rows < 1000000000; rows *= 4)
        failure = run(conn,
                      QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < %1) "
                                     "SELECT count(*) FROM c")
                          .arg(rows),
                      &ran);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_GT(ran, DeadlineMs);
    EXPECT_TRUE(endedLines().isEmpty()) << log.text().toStdString();
}

// A stop asked while a statement runs (here a stop signal that every thread
// blocks, as a daemon starting its workers does) ends it StopGraceMs later
// whatever its deadline; a statement begun after that is ended at its first
// look, one too short to reach it still runs; the log says so once.
TEST_F(KDbGuardTest, AStopEndsARunningStatement)
{
    const QString file = makeDatabase(dir, QStringLiteral("stopping.db"), 0666,
                                      {QStringLiteral("CREATE VIEW endless AS ") + NeverEnds});
    ForkedChild::runTest([&] {
        KDbGuard::install(600000);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, nullptr), 0);
        Pool pool(file);
        KDbConnectionPtr conn = pool.connection();
        std::thread signaller([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(::getpid(), SIGTERM);
        });
        qint64 ran = 0;
        const QString failure = run(conn, QStringLiteral("SELECT * FROM endless"), &ran);
        signaller.join();
        EXPECT_TRUE(failure.contains(QLatin1String("interrupted"))) << failure.toStdString();
        EXPECT_GE(ran, 300 + KDbGuard::StopGraceMs - 50);
        EXPECT_LT(ran, 300 + KDbGuard::StopGraceMs + SlackMs);

        EXPECT_TRUE(run(conn, QStringLiteral("SELECT 1")).isEmpty());
        const QString again = run(conn, QStringLiteral("SELECT * FROM endless"), &ran);
        EXPECT_TRUE(again.contains(QLatin1String("interrupted"))) << again.toStdString();
        EXPECT_LT(ran, SlackMs);

        const QStringList lines = endedLines();
        ASSERT_EQ(lines.size(), 1) << log.text().toStdString();
        EXPECT_TRUE(lines.first().contains(QLatin1String("ms after the daemon was asked to stop")))
            << lines.first().toStdString();
    });
}

static ::testing::Environment* const s_app = ::testing::AddGlobalTestEnvironment(new KDbTestApp);
