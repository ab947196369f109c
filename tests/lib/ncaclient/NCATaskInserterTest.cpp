// Queuing tasks for the node daemon: rows of NCA_TASKS in the installation's
// nca.db (made with the product script), waits for the daemon to take them,
// and the one-shot producer of processes without a connection.

#include "KDb.h"
#include "KDbConnectionPtr.h"
#include "KException.h"
#include "KovoServerInfo.h"
#include "NCATaskInserter.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestSqlScript.h"
#include "TestWait.h"

#include <QtSql/QSqlDatabase>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class NCATaskInserterTest : public ::testing::Test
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
    QList<QStringList> rows()
    {
        QList<QStringList> out;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rows"));
            db.setDatabaseName(dbFile());
            if (db.open())
                out = TestSqlScript::rows(db, "SELECT NODE_ID, TASK_ID, EXTRA_DATA, typeof(EXTRA_DATA), AUDIT_ID, IN_PROGRESS FROM NCA_TASKS "
                                              "ORDER BY NCA_TASKS_SEQUENCE");
        }
        QSqlDatabase::removeDatabase(QStringLiteral("rows"));
        return out;
    }

    TestInstallation inst;
    TestLogCapture log;
};

TEST_F(NCATaskInserterTest, AddTaskWritesOneRowForThisNodeOrAnyNode)
{
    const KovoServerInfo info(inst.root(), QString());
    NCATaskInserter::addTask(71, false, info, QStringLiteral("Dump to /x failed"), log.id());
    NCATaskInserter::addTask(20, true, info, QString(), log.id());
    const QList<QStringList> found = rows();
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0], (QStringList{"0", "71", "Dump to /x failed", "blob", "-1", "0"})) << qPrintable(found[0].join('|'));
    // An empty payload is an empty value, not NULL (which reads back the same).
    EXPECT_EQ(found[1].mid(0, 2), (QStringList{"-1", "20"}));
    EXPECT_EQ(found[1].mid(3), (QStringList{"blob", "-1", "0"})) << qPrintable(found[1].join('|'));
    EXPECT_EQ(log.linesWith(QStringLiteral("NCATaskInserter::addTask called")).size(), 2);
    EXPECT_EQ(log.linesWith(QStringLiteral("NCATaskInserter::addTask database is SQLite")).size(), 2);
}

TEST_F(NCATaskInserterTest, AWaitEndsWhenTheRowIsGoneOrTheTimeOutRunsOut)
{
    KDb db;
    ASSERT_TRUE(db.initSqlite(dbFile(), QString()));
    KDbConnectionPtr conn = db.getTemporaryConnection();
    NCATaskInserter inserter(log.id());
    inserter.setTaskType(24);
    inserter.setNodeId(3);
    inserter.setExtraData("{\"x\":1}");

    // Time-out 0: no check at all, the wait counts as timed out.
    inserter.insert(conn, true, 0);
    EXPECT_TRUE(inserter.isTimeoutOccured());
    // Nobody takes the row: two checks a second apart, then the time-out.
    const auto start = std::chrono::steady_clock::now();
    inserter.insert(conn, true, 2);
    EXPECT_TRUE(inserter.isTimeoutOccured());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // The daemon erases the row while the producer waits.
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(dbFile(), "DELETE FROM NCA_TASKS"));
    std::atomic<bool> erased{false};
    std::thread daemon([&] {
        TestWait::waitUntil(
            [&] {
                if (!rows().isEmpty())
                    erased = TestSqlScript::execOnSqliteFile(dbFile(), "DELETE FROM NCA_TASKS WHERE TASK_ID = 24");
                return bool(erased);
            },
            60000, 100);
    });
    inserter.insert(conn, true, 120);
    daemon.join();
    EXPECT_TRUE(erased);
    EXPECT_FALSE(inserter.isTimeoutOccured());
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(NCATaskInserterTest, AMissingTableIsAPrepareFailure)
{
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(dbFile(), "DROP TABLE NCA_TASKS"));
    KDb db;
    ASSERT_TRUE(db.initSqlite(dbFile(), QString()));
    NCATaskInserter inserter(log.id());
    try {
        inserter.insert(db.getTemporaryConnection(), false, 0);
        FAIL() << "no exception";
    } catch (KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith("Prepare failed. INSERT INTO NCA_TASKS")) << e.what();
    }
}

} // namespace
