// The whole copy of a database that root takes back: every row, its
// write-ahead log's too, under SQLite's own lock; and the one line's reason
// when none can be made in the time given.
#include "DatabaseCopy.h"
#include "ForkedChild.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace
{
class DatabaseCopyTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    QByteArray path(const char* name) const { return QFile::encodeName(_dir.filePath(QLatin1String(name))); }
    /// An empty file, as root's take-back makes the copy's.
    QByteArray emptyFile(const char* name) const
    {
        const QByteArray file = path(name);
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0);
        ::close(fd);
        return file;
    }
    static int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    static int count(const QByteArray& file)
    {
        sqlite3* db = nullptr;
        int rows = -1;
        if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
            sqlite3_exec(
                db, "SELECT count(*) FROM t",
                [](void* into, int, char** values, char**) {
                    *static_cast<int*>(into) = atoi(values[0]);
                    return 0;
                },
                &rows, nullptr);
        sqlite3_close(db);
        return rows;
    }

    QTemporaryDir _dir;
};

// A database in WAL mode whose log holds rows no checkpoint wrote yet, and
// a writer that still has it open: the copy holds them all.
TEST_F(DatabaseCopyTest, TheCopyHoldsEveryRowTheLogHoldsToo)
{
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path("source.db").constData(), &writer), SQLITE_OK);
    ASSERT_EQ(exec(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (x);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                           "INSERT INTO t SELECT i FROM n"),
              SQLITE_OK);
    ASSERT_GT(QFile(QFile::decodeName(path("source.db-wal"))).size(), 0);
    const DaemonFiles::CopyOutcome copied = DaemonFiles::copyWhole(path("source.db"), emptyFile("copy.db"));
    sqlite3_close(writer);
    ASSERT_TRUE(copied.whole) << copied.why.constData();
    EXPECT_EQ(count(path("copy.db")), 500);
    EXPECT_FALSE(QFile::exists(QFile::decodeName(path("copy.db-journal"))));
}

// What keeps a whole copy from being made is said, within the time given.
TEST_F(DatabaseCopyTest, NoWholeCopySaysWhyInTime)
{
    TestFiles::write(QFile::decodeName(path("text.db")), QByteArray(8192, 'x'));
    DaemonFiles::CopyOutcome copied = DaemonFiles::copyWhole(path("text.db"), emptyFile("copy1.db"), 3);
    EXPECT_FALSE(copied.whole);
    EXPECT_EQ(copied.why, QByteArray("it is not a database"));

    // Another process holds the database's lock for as long as it likes.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path("locked.db").constData(), &holder), SQLITE_OK);
    ASSERT_EQ(exec(holder, "CREATE TABLE t (x); INSERT INTO t VALUES (1); BEGIN EXCLUSIVE; INSERT INTO t VALUES (2)"),
              SQLITE_OK);
    QElapsedTimer timer;
    timer.start();
    copied = DaemonFiles::copyWhole(path("locked.db"), emptyFile("copy2.db"), 3);
    EXPECT_LT(timer.elapsed(), 8000);
    sqlite3_close(holder);
    EXPECT_FALSE(copied.whole);
    EXPECT_EQ(copied.why, QByteArray("another process holds a lock on it"));

    // A writer that died in its transaction left a hot journal, which a
    // reader that may not write cannot roll back.
    const pid_t writer = ForkedChild::start([&]() {
        sqlite3* db = nullptr;
        if (sqlite3_open(path("hot.db").constData(), &db) != SQLITE_OK ||
            exec(db, "PRAGMA cache_size=1; CREATE TABLE t (x);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                     "INSERT INTO t SELECT randomblob(600) FROM n; BEGIN; UPDATE t SET x = randomblob(600)") != SQLITE_OK)
            return 1;
        ::_exit(0);
    });
    ASSERT_EQ(ForkedChild::wait(writer, 60000), 0);
    ASSERT_GT(QFile(QFile::decodeName(path("hot.db-journal"))).size(), 0);
    copied = DaemonFiles::copyWhole(path("hot.db"), emptyFile("copy3.db"), 3);
    EXPECT_FALSE(copied.whole);
    EXPECT_EQ(copied.why, QByteArray("a hot journal lies beside it, which a reader cannot roll back"));
}
} // namespace
