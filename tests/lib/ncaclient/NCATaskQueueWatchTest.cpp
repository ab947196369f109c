// The watch on the task queue's SQLite file: a write through another
// connection wakes it, in rollback-journal and WAL mode (a log made after the
// watch included) and after the file was replaced; without writes it waits
// its time; another descriptor ends its wait unread; no file, no watch.
// A producer's wait for its row ends at the agent's erasure, not at its next
// check a second later.

#include "KDb.h"
#include "KDbConnectionPtr.h"
#include "NCATaskInserter.h"
#include "NCATaskQueueWatch.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestSqlScript.h"
#include "TestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace
{
const int kLongWaitMs = 20000;

class NCATaskQueueWatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inst.isValid());
        QString error;
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(dbFile(), inst.path("share/nca_sqlite_create_schema.sql"), &error))
            << qPrintable(error);
    }
    QString dbFile() const { return inst.path(QStringLiteral("var/db/nca.db")); }
    /// Runs `statement` on nca.db from another thread after `delayMs`.
    std::thread writeLater(const QString& statement, int delayMs = 50)
    {
        return std::thread([this, statement, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            written = TestSqlScript::execOnSqliteFile(dbFile(), statement);
        });
    }

    TestInstallation inst;
    TestLogCapture log;
    std::atomic<bool> written{false};
};

TEST_F(NCATaskQueueWatchTest, AWriteOfAnotherConnectionWakesTheWatchAndNothingElseDoes)
{
    NCATaskQueueWatch watch(dbFile());
    ASSERT_TRUE(watch.isWatching());
    EXPECT_EQ(watch.wait(200), NCATaskQueueWatch::TimedOut);
    EXPECT_FALSE(watch.drain());

    std::thread writer = writeLater(QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID) VALUES (0, 38)"));
    EXPECT_EQ(watch.wait(kLongWaitMs), NCATaskQueueWatch::Changed);
    writer.join();
    EXPECT_TRUE(written);
    // The wake took the notifications: a read does not write the file.
    TestSqlScript::execOnSqliteFile(dbFile(), QStringLiteral("SELECT COUNT(*) FROM NCA_TASKS"));
    watch.drain();
    EXPECT_EQ(watch.wait(200), NCATaskQueueWatch::TimedOut);

    // Another descriptor ends the wait and is left unread.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_EQ(watch.wait(kLongWaitMs, fds[0]), NCATaskQueueWatch::Other);
    char byte = 0;
    EXPECT_EQ(::read(fds[0], &byte, 1), 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(NCATaskQueueWatchTest, WalModeAndAReplacedFileAreWatchedToo)
{
    // WAL mode, its log made after the watch (the first connection opens it).
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(dbFile(), QStringLiteral("PRAGMA journal_mode=WAL")));
    ASSERT_FALSE(QFile::exists(dbFile() + QStringLiteral("-wal")));
    NCATaskQueueWatch watch(dbFile());
    {
        QSqlDatabase held = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("held"));
        held.setDatabaseName(dbFile());
        ASSERT_TRUE(held.open());
        QSqlQuery(held).exec(QStringLiteral("SELECT COUNT(*) FROM NCA_TASKS"));
        watch.drain();
        // The held connection keeps the log; the writer's commit goes there only.
        std::thread writer = writeLater(QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID) VALUES (0, 38)"));
        EXPECT_EQ(watch.wait(kLongWaitMs), NCATaskQueueWatch::Changed);
        writer.join();
        EXPECT_TRUE(written);
        held.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("held"));

    // A file put in the place of the watched one is watched from then on.
    const QString copy = inst.path(QStringLiteral("var/db/copy.db"));
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(copy, inst.path("share/nca_sqlite_create_schema.sql")));
    ASSERT_EQ(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(dbFile()).constData()), 0);
    QFile::remove(dbFile() + QStringLiteral("-wal"));
    QFile::remove(dbFile() + QStringLiteral("-shm"));
    watch.wait(200);
    watch.drain();
    written = false;
    std::thread writer = writeLater(QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID) VALUES (0, 38)"));
    EXPECT_EQ(watch.wait(kLongWaitMs), NCATaskQueueWatch::Changed);
    writer.join();
    EXPECT_TRUE(written);
}

TEST_F(NCATaskQueueWatchTest, NoFileNoWatch)
{
    for (const QString& file : {QString(), inst.path(QStringLiteral("var/db/none.db"))}) {
        NCATaskQueueWatch watch(file);
        EXPECT_FALSE(watch.isWatching()) << qPrintable(file);
        EXPECT_EQ(watch.wait(50), NCATaskQueueWatch::TimedOut);
        EXPECT_FALSE(watch.drain());
    }
}

// The checks a wait makes a second apart stretched to a minute: the wait
// ends at the erasure, and writes that leave the row where it is do not end it.
TEST_F(NCATaskQueueWatchTest, AProducersWaitEndsAtTheErasureNotAtItsNextCheck)
{
    const int interval = NCATaskInserter::s_checkIntervalMs;
    NCATaskInserter::s_checkIntervalMs = 60000;
    KDb db;
    ASSERT_TRUE(db.initSqlite(dbFile(), QString()));
    KDbConnectionPtr conn = db.getTemporaryConnection();
    NCATaskInserter inserter(log.id());
    inserter.setTaskType(38);
    inserter.setNodeId(0);

    std::atomic<bool> erased{false};
    std::atomic<bool> stampedFirst{false};
    std::thread agent([&] {
        TestWait::waitUntil(
            [&] {
                QList<QStringList> rows;
                {
                    QSqlDatabase look = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("agent"));
                    look.setDatabaseName(dbFile());
                    if (look.open())
                        rows = TestSqlScript::rows(look, QStringLiteral("SELECT NCA_TASKS_SEQUENCE FROM NCA_TASKS"));
                }
                QSqlDatabase::removeDatabase(QStringLiteral("agent"));
                if (rows.isEmpty())
                    return false;
                // A write beside the row first (the agent's heartbeat), then the erasure.
                stampedFirst = TestSqlScript::execOnSqliteFile(
                    dbFile(), QStringLiteral("REPLACE INTO NCA_TIMESTAMP (NODE_ID, LAST_UPDATED) VALUES (0, 1)"));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                erased = TestSqlScript::execOnSqliteFile(dbFile(), QStringLiteral("DELETE FROM NCA_TASKS"));
                return bool(erased);
            },
            20000, 10);
    });
    QElapsedTimer timer;
    timer.start();
    inserter.insert(conn, true, 2);
    const qint64 waited = timer.elapsed();
    agent.join();
    NCATaskInserter::s_checkIntervalMs = interval;
    EXPECT_TRUE(stampedFirst);
    EXPECT_TRUE(erased);
    EXPECT_FALSE(inserter.isTimeoutOccured());
    EXPECT_LT(waited, 30000) << "the wait went on to its next check";
}

} // namespace
