// Checked queries: exception texts, retries on a locked file, the SQL debug logs.
#include "KDbTestSupport.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "TestInstallation.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace
{
/// An SQLite connection that gives up on a lock at once.
class SqliteFile
{
public:
    // The name is the key in Qt's connection registry. It must differ between objects alive at the
    // same time, since adding a name again replaces the earlier connection.
    explicit SqliteFile(const QString& name)
        : _name(name)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _name);
        db.setDatabaseName(_dir.filePath(QStringLiteral("q.db")));
        // Connect options take effect on opening, so they are set first. With a timeout of 0
        // SQLite does not wait for a lock itself, and any waiting the tests measure comes from
        // KSafeSqlQuery.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        db.open();
    }
    // Queries on this connection must be gone by now, which holds when a test declares them after
    // the SqliteFile. This body runs before _dir is destroyed, so the connection is released
    // before its directory is deleted.
    ~SqliteFile() { QSqlDatabase::removeDatabase(_name); }
    QSqlDatabase db() const { return QSqlDatabase::database(_name, false); }
    QString path() const { return _dir.filePath(QStringLiteral("q.db")); }

private:
    QTemporaryDir _dir;
    QString _name;
};

// Makes logQuery callable from the tests, so they can log a statement with a chosen time instead
// of having to run a slow one.
class DebugQuery : public KSafeSqlQuery
{
public:
    using KSafeSqlQuery::KSafeSqlQuery;
    using KSafeSqlQuery::logQuery;
};
} // namespace

TEST(KSafeSqlQuery, RetryDecisionByErrorText)
{
    // Matching ignores case and accepts further text after the known part, as in "database table
    // is locked: t". Lock and disk I/O errors are worth another try; an empty text is not.
    const struct
    {
        const char* error;
        bool retry;
    } cases[] = {
        {"database is locked", true}, {"DATABASE IS LOCKED", true}, {"disk I/O error", true},
        {"database table is locked: t", true}, {"syntax error", false}, {"no such table: x", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kdbShouldRetryOnSqlError(QString::fromLatin1(c.error)), c.retry) << c.error;
}

TEST(KSafeSqlQuery, FailuresThrowWithStatementAndDriverText)
{
    SqliteFile file(QStringLiteral("texts"));
    KSafeSqlQuery query(file.db(), true);
    EXPECT_TRUE(query.isSQlite());
    EXPECT_TRUE(query.exec(QStringLiteral("CREATE TABLE t (v INTEGER)")));
    try {
        query.exec(QStringLiteral("SELECT * FROM missing"));
        FAIL();
    } catch (KException& e) {
        EXPECT_STREQ(e.what(), "QSafeSqlQuery::exec -> error in query: SELECT * FROM missing. "
                               "[no such table: missing Unable to execute statement]");
    }
    try {
        query.prepare(QStringLiteral("SELEC 1"));
        FAIL();
    } catch (KException& e) {
        // Only the part up to the bracket is compared; the wording of the driver's syntax error is
        // left open.
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(
            QStringLiteral("QSafeSqlQuery::prepare -> error in query: SELEC 1. [")))
            << e.what();
    }
    // A prepared statement that fails when run names the statement as executed.
    query.exec(QStringLiteral("CREATE TABLE u (v INTEGER UNIQUE)"));
    query.exec(QStringLiteral("INSERT INTO u VALUES (1)"));
    query.prepare(QStringLiteral("INSERT INTO u VALUES (:v)"));
    // The table u already holds 1, so the insert breaks the UNIQUE constraint. The message shows
    // the placeholder :v, not the bound value.
    query.bindValue(QStringLiteral(":v"), 1);
    try {
        query.exec();
        FAIL();
    } catch (KException& e) {
        EXPECT_STREQ(e.what(), "QSafeSqlQuery::exec -> error in query: INSERT INTO u VALUES (:v). "
                               "[UNIQUE constraint failed: u.v Unable to fetch row]");
    }
}

TEST(KSafeSqlQuery, LongStatementsAreShortenedInMessages)
{
    SqliteFile file(QStringLiteral("long"));
    KSafeSqlQuery query(file.db(), true);
    // The statement has 33 + 1000 + 500 + 1000 + 1 = 2534 characters. The message keeps the first
    // 1000 (33 of SQL and 967 h) and the last 1000 (999 t and the closing quote), so the whole m
    // block is gone.
    const QString head = QStringLiteral("SELECT * FROM nowhere WHERE a = '") + QString(1000, QLatin1Char('h'));
    const QString statement = head + QString(500, QLatin1Char('m')) + QString(1000, QLatin1Char('t')) + QStringLiteral("'");
    ASSERT_GT(statement.size(), 2000);
    try {
        query.exec(statement);
        FAIL();
    } catch (KException& e) {
        const QString text = QString::fromLatin1(e.what());
        const QString expected = statement.left(1000) + QStringLiteral("...") + statement.right(1000);
        EXPECT_TRUE(text.startsWith(QStringLiteral("QSafeSqlQuery::exec -> error in query: ") + expected + QStringLiteral(". [")));
    }
    // With 8 + 1970 + 14 = 1992 characters this one stays within 2000 and must appear whole.
    const QString shortOne = QStringLiteral("SELECT '") + QString(1970, QLatin1Char('x')) + QStringLiteral("' FROM nowhere");
    ASSERT_LE(shortOne.size(), 2000);
    try {
        query.exec(shortOne);
        FAIL();
    } catch (KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).contains(shortOne));
    }
}

TEST(KSafeSqlQuery, StatementsInMessagesStandOnOneLine)
{
    // A schema script's statement spans lines; a log line must not.
    EXPECT_EQ(KSafeSqlQuery::forMessage(QStringLiteral("\nCREATE TABLE t (\n    a INTEGER,\r\n\tb TEXT\n)\n")),
              QStringLiteral("CREATE TABLE t ( a INTEGER, b TEXT )"));
    // There is no line break here, so the double spaces stay, inside the quotes and outside. In
    // the statement above, each run of white space with a line break becomes one space, or nothing
    // at either end.
    EXPECT_EQ(KSafeSqlQuery::forMessage(QStringLiteral("SELECT  'a  b' FROM t")),
              QStringLiteral("SELECT  'a  b' FROM t"));
    const QString spread = QStringLiteral("SELECT\n") + QString(2500, QLatin1Char('x'));
    const QString joined = QStringLiteral("SELECT ") + QString(2500, QLatin1Char('x'));
    EXPECT_EQ(KSafeSqlQuery::forMessage(spread), joined.left(1000) + QStringLiteral("...") + joined.right(1000));

    SqliteFile file(QStringLiteral("lines"));
    KSafeSqlQuery query(file.db(), true);
    try {
        query.exec(QStringLiteral("SELECT *\nFROM missing\nWHERE 1"));
        FAIL();
    } catch (KException& e) {
        EXPECT_STREQ(e.what(), "QSafeSqlQuery::exec -> error in query: SELECT * FROM missing WHERE 1. "
                               "[no such table: missing Unable to execute statement]");
    }
}

TEST(KSafeSqlQuery, LockedFileIsRetriedThenThrows)
{
    SqliteFile file(QStringLiteral("locked"));
    {
        // The table has to exist before the lock is taken, and the block ends this query so that
        // it holds nothing open while the file is locked.
        KSafeSqlQuery setup(file.db(), true);
        setup.exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));
    }
    TestLogCapture log;
    SqliteLocker lock(file.path(), QStringLiteral("BEGIN EXCLUSIVE;"));
    ASSERT_TRUE(lock.isLocked());

    KSafeSqlQuery prepared(file.db(), true);
    prepared.prepare(QStringLiteral("INSERT INTO t VALUES (:v)"));
    prepared.bindValue(QStringLiteral(":v"), 1);
    QElapsedTimer timer;
    timer.start();
    try {
        prepared.execWithRetries(log.id(), 3);
        FAIL() << "the file stays locked";
    } catch (KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).contains(QStringLiteral("database is locked"))) << e.what();
    }
    // The pauses before three retries must add up to at least 1400 ms; a shorter time would mean
    // that the retries hardly waited.
    EXPECT_GE(timer.elapsed(), 1400);
    const QString text = log.text();
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(text.contains(QStringLiteral("DBG3] DB is locked. Performing retry number: %1 ").arg(n))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("retry number: 4")));

    KSafeSqlQuery direct(file.db(), true);
    try {
        // The overload that takes the statement logs its retries at NOTICE with the exception's
        // text in front, while the prepared form above logs them at DBG3 without it.
        direct.execWithRetries(QStringLiteral("INSERT INTO t VALUES (2)"), log.id(), 1);
        FAIL();
    } catch (KException& e) {
        EXPECT_TRUE(log.text().contains(QStringLiteral("NOTICE] ") + QString::fromLatin1(e.what())
                                        + QStringLiteral(" : DB is locked. Performing retry number: 1 ")))
            << log.text().toStdString();
    }
}

TEST(KSafeSqlQuery, OtherErrorsAreNotRetried)
{
    SqliteFile file(QStringLiteral("noretry"));
    TestLogCapture log;
    KSafeSqlQuery query(file.db(), true);
    QElapsedTimer timer;
    timer.start();
    // Waiting cannot create a missing table, so the error must come out at once and leave no
    // mention of a retry in the log.
    EXPECT_THROW(query.execWithRetries(QStringLiteral("SELECT * FROM no_such_table"), log.id(), 3), KException);
    EXPECT_LT(timer.elapsed(), 400);
    EXPECT_FALSE(log.text().contains(QStringLiteral("retry")));
}

TEST(KSafeSqlQuery, LockReleasedDuringRetriesSucceeds)
{
    SqliteFile file(QStringLiteral("released"));
    {
        KSafeSqlQuery setup(file.db(), true);
        setup.exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));
    }
    TestLogCapture log;
    // A shell that takes the lock and lets it go by itself while the query pauses.
    QProcess locker;
    // The subshell feeds sqlite3 step by step: take the lock, report it, sleep 0.8 s, roll back.
    // The lock thus ends without help from this thread, which is busy retrying.
    locker.start(QStringLiteral("bash"),
                 {QStringLiteral("-c"), QStringLiteral("(echo 'BEGIN EXCLUSIVE;'; echo \"SELECT 'locked';\"; sleep 0.8; "
                                                       "echo 'ROLLBACK;') | sqlite3 '%1'").arg(file.path())});
    QByteArray out;
    // Waiting for the word ensures that the lock is held before the insert starts; otherwise the
    // first attempt could succeed and no retry would be logged.
    while (!out.contains("locked") && locker.waitForReadyRead(5000))
        out += locker.readAllStandardOutput();
    ASSERT_TRUE(out.contains("locked"));
    KSafeSqlQuery query(file.db(), true);
    query.prepare(QStringLiteral("INSERT INTO t VALUES (7)"));
    EXPECT_TRUE(query.execWithRetries(log.id(), 5));
    EXPECT_TRUE(log.text().contains(QStringLiteral("DB is locked. Performing retry number: 1 ")));
    EXPECT_FALSE(log.text().contains(QStringLiteral("retry number: 5")));
    locker.waitForFinished(5000);
    // Exactly one row must be there: the attempts that met the lock may not add any.
    KSafeSqlQuery count(file.db(), true);
    count.exec(QStringLiteral("SELECT COUNT(*) FROM t"));
    ASSERT_TRUE(count.next());
    EXPECT_EQ(count.value(0).toInt(), 1);
}

namespace
{
// Every debug test uses the same filter so the pattern, which is fixed by
// the first statement logged, is the same whichever test runs first.
void enableDebugMode(const TestInstallation& inst, const QByteArray& processes, const QByteArray& extra = QByteArray())
{
    QByteArray ini = inst.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini"));
    // The directives are appended to the ini file that the installation already has, and it must
    // be written before initDebugMode reads it. The settings apply to the process, not to one
    // query, so each debug test sets them for its own installation.
    ini += "\nkovo.database.debug.enable=1\nkovo.database.debug.processes=" + processes
        + "\nkovo.database.debug.log_regex=dbg_\n" + extra;
    inst.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), ini);
    KSafeSqlQuery::initDebugMode(inst.root());
}

int countLines(const QByteArray& text, const QByteArray& needle)
{
    int n = 0;
    // Counts lines, not occurrences: a line that holds the needle twice adds 1.
    for (const QByteArray& line : text.split('\n'))
        n += line.contains(needle) ? 1 : 0;
    return n;
}
} // namespace

TEST(KSafeSqlQueryDebug, ListedProcessLogsEveryStatement)
{
    TestInstallation inst;
    // The list entry is in lower case while the application is named KovoDbTests, so process names
    // must match regardless of case.
    enableDebugMode(inst, "other,kovodbtests");
    SqliteFile file(QStringLiteral("debug"));
    KSafeSqlQuery query(file.db(), true);
    query.exec(QStringLiteral("CREATE TABLE dbg_t (v INTEGER)"));
    query.prepare(QStringLiteral("INSERT INTO dbg_t VALUES (:v)"));
    query.bindValue(QStringLiteral(":v"), 3);
    query.execWithRetries(KDebug::STDERR, 2);
    query.execWithRetries(QStringLiteral("SELECT v FROM dbg_t"), KDebug::STDERR, 2);
    query.exec(QStringLiteral("SELECT 1")); // filtered out by the pattern

    const QByteArray log = inst.readFile(QStringLiteral("var/log/query_KovoDbTests.log"));
    EXPECT_EQ(countLines(log, "CREATE TABLE dbg_t (v INTEGER)  "), 1) << log.constData();
    EXPECT_EQ(countLines(log, "INSERT INTO dbg_t VALUES (:v)  "), 1) << log.constData();
    // A text run through execWithRetries is timed twice.
    EXPECT_EQ(countLines(log, "SELECT v FROM dbg_t  "), 2) << log.constData();
    EXPECT_EQ(countLines(log, "SELECT 1"), 0);
    const QList<QByteArray> lines = log.split('\n');
    ASSERT_FALSE(lines.isEmpty());
    // An entry consists of the time in brackets, the elapsed time in brackets, the statement and
    // two blanks.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\]\\[\\d+\\]CREATE TABLE dbg_t \\(v INTEGER\\)  \\z"))
                    .match(QString::fromUtf8(lines.first()))
                    .hasMatch())
        << lines.first().constData();
    EXPECT_TRUE(log.endsWith("  \n"));
    // The default slow-query log lies beside it and stays empty at 1000 ms.
    EXPECT_TRUE(inst.readFile(QStringLiteral("var/log/slow_query_KovoDbTests.log")).isEmpty());
}

TEST(KSafeSqlQueryDebug, SlowQueryThresholdIsExclusive)
{
    TestInstallation inst;
    enableDebugMode(inst, "KOVODBTESTS",
                    "kovo.database.debug.slow_query_timeout=1000\n"
                    "kovo.database.debug.query_log=sql\n"
                    "kovo.database.debug.slow_query_log=/elsewhere/slow.txt\n");
    SqliteFile file(QStringLiteral("slow"));
    DebugQuery query(file.db(), true);
    query.exec(QStringLiteral("CREATE TABLE dbg_s (v INTEGER)"));
    // logQuery logs the statement run last. 1000 equals the limit and is not slow, 1001 is.
    // Together with the entry from exec this makes 3 lines in the query log and 1 in the slow one.
    query.logQuery(1000);
    query.logQuery(1001);
    // A name without suffix gets ".log"; a path keeps only its base name.
    const QByteArray log = inst.readFile(QStringLiteral("var/log/sql_KovoDbTests.log"));
    // The directory /elsewhere is dropped and the process name goes in front of the suffix, so
    // slow.txt becomes slow_KovoDbTests.txt in var/log.
    const QByteArray slow = inst.readFile(QStringLiteral("var/log/slow_KovoDbTests.txt"));
    EXPECT_EQ(countLines(log, "dbg_s"), 3) << log.constData();
    EXPECT_EQ(countLines(slow, "dbg_s"), 1) << slow.constData();
    EXPECT_TRUE(slow.contains("][1001]CREATE TABLE dbg_s"));
}

TEST(KSafeSqlQueryDebug, UnlistedProcessLogsNothing)
{
    TestInstallation inst;
    enableDebugMode(inst, "nca,apd");
    SqliteFile file(QStringLiteral("unlisted"));
    KSafeSqlQuery query(file.db(), true);
    query.exec(QStringLiteral("CREATE TABLE dbg_u (v INTEGER)"));
    // Logging is enabled and the statement passes the pattern, so only the process list keeps it
    // out; not even an empty log file may appear.
    EXPECT_FALSE(QFile::exists(inst.path(QStringLiteral("var/log/query_KovoDbTests.log"))));

    // Listed but switched off: nothing either.
    TestInstallation off;
    // A fresh installation is used, so a log file found there could come only from this second
    // half. The process is listed this time, which leaves enable=0 as the one thing that stops the
    // logging.
    QByteArray ini = off.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini"));
    off.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                  ini + "\nkovo.database.debug.enable=0\nkovo.database.debug.processes=kovodbtests\n");
    KSafeSqlQuery::initDebugMode(off.root());
    query.exec(QStringLiteral("INSERT INTO dbg_u VALUES (1)"));
    EXPECT_FALSE(QFile::exists(off.path(QStringLiteral("var/log/query_KovoDbTests.log"))));
}

TEST(KSafeSqlQueryDebug, ThreadsFilterTheirStatementsSideBySide)
{
    // The pool threads of a daemon log their statements at the same time;
    // the one filter of the process must serve them all.
    TestInstallation inst;
    enableDebugMode(inst, "kovodbtests");
    SqliteFile file(QStringLiteral("threads"));
    std::vector<std::unique_ptr<DebugQuery>> queries;
    for (int i = 0; i < 4; ++i) {
        // The queries are created and run in this thread, because a Qt SQL connection may be used
        // only in the thread that created it. The threads below call nothing but logQuery.
        queries.emplace_back(new DebugQuery(file.db(), true));
        // Statements of different lengths, none of them passes the filter.
        queries.back()->exec(QStringLiteral("SELECT %1 AS not_logged").arg(QString(200 * (i + 1), QLatin1Char('7'))));
    }
    std::vector<std::thread> threads;
    for (auto& query : queries)
        threads.emplace_back([&query] {
            // Four threads make 200000 calls in all, on statements with 200 to 800 digits. The
            // captured reference stays valid because the vector is not changed before the threads
            // are joined.
            for (int n = 0; n < 50000; ++n)
                query->logQuery(0);
        });
    for (std::thread& t : threads)
        t.join();
    // After that load a matching statement must still pass the same filter.
    queries.front()->exec(QStringLiteral("CREATE TABLE dbg_threads (v INTEGER)"));
    const QByteArray log = inst.readFile(QStringLiteral("var/log/query_KovoDbTests.log"));
    EXPECT_EQ(countLines(log, "not_logged"), 0);
    EXPECT_EQ(countLines(log, "CREATE TABLE dbg_threads (v INTEGER)  "), 1) << log.constData();
}

// Runs during static initialization, so the environment is registered before the tests start. Its
// SetUp then provides the application object and the name that the log file names contain. gtest
// owns and deletes the environment; the variable is there only to make the call.
static ::testing::Environment* const s_app = ::testing::AddGlobalTestEnvironment(new KDbTestApp);
