// The database writer thread on a fresh installation's SQLite node database.
#include "NCADatabaseWriter.h"

#include "KDbConnection.h"
#include "KDbConnectionPtr.h"
#include "KException.h"
#include "NCAConfig.h"
#include "NCADBRecord.h"
#include "NCALog.h"
#include "TestInstallation.h"
#include "TestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <mutex>

namespace
{
/// Inserts its value into WRITER_TEST; a record made to fail throws after
/// its insert, so a batch can be seen to roll back.
class TestRecord : public NCADBRecord
{
public:
    explicit TestRecord(int value, bool fail = false) : value(value), fail(fail) {}
    void update(KDbConnectionPtr conn) override
    {
        // The record notes what it sees at the moment of the write, and the test compares this
        // once the batch is reported done.
        inTransaction = conn->isInTransaction();
        connection = conn.Get();
        QSqlQuery query(conn->getDatabase());
        query.exec(QStringLiteral("INSERT INTO WRITER_TEST (VALUE) VALUES (%1)").arg(value));
        if (fail)
            throw KException(QStringLiteral("record %1 cannot be written").arg(value));
    }
    int value;
    bool fail;
    bool inTransaction = false;
    KDbConnection* connection = nullptr;
};

// The writer reaches the database through config, while the test reads the same file over a
// connection of its own. SQLite shows that second connection committed rows only, so values() can
// tell a rolled back batch from a written one.
class NCADatabaseWriterTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        config.reset(new NCAConfig(install.path(QStringLiteral("etc/nca.ini"))));
        ASSERT_TRUE(config->loadINISettings());
        sql(QStringLiteral("CREATE TABLE WRITER_TEST (VALUE INTEGER)"));
    }
    QList<int> values()
    {
        QList<int> result;
        // rowid follows the order of insertion here, so the list also shows the order in which the
        // records were written.
        for (const QString& v : sql(QStringLiteral("SELECT VALUE FROM WRITER_TEST ORDER BY rowid")))
            result << v.toInt();
        return result;
    }
    QStringList sql(const QString& statement)
    {
        QStringList rows;
        {
            // The inner block ends the life of query and db before removeDatabase() runs; Qt warns
            // that the connection is still in use if a handle to it is left.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("writer-check"));
            db.setDatabaseName(install.path(QStringLiteral("var/db/nca.db")));
            EXPECT_TRUE(db.open());
            QSqlQuery query(db);
            EXPECT_TRUE(query.exec(statement)) << statement.toStdString();
            while (query.next())
                rows << query.value(0).toString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("writer-check"));
        return rows;
    }

    TestInstallation install;
    std::unique_ptr<NCAConfig> config;
};
} // namespace

TEST_F(NCADatabaseWriterTest, QueuedRecordsAreWrittenAsOneBatchInOneTransaction)
{
    NCADatabaseWriter writer(*config);
    std::mutex mutex;
    QList<QPair<int, bool>> batches;
    writer.setBatchDone([&](const QList<NCADBRecord*>& batch, bool written) {
        std::lock_guard<std::mutex> lock(mutex);
        batches << qMakePair(batch.size(), written);
    });
    // The count is the running total since the test began: 2 waits for the second batch, not for
    // two more.
    const auto waitForBatches = [&](int count) {
        return TestWait::waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return batches.size() >= count;
            },
            5000, 10);
    };

    TestRecord a(1), b(2), c(3);
    // All three are queued before the thread starts, so it finds them together and one batch of 3
    // can be expected. The queue takes pointers to objects on this stack, so each batch must be
    // done before the test returns.
    for (TestRecord* record : {&a, &b, &c})
        NCADatabaseWriter::add(record);
    writer.start();
    ASSERT_TRUE(waitForBatches(1));
    EXPECT_EQ(values(), (QList<int>{1, 2, 3}));
    for (TestRecord* record : {&a, &b, &c}) {
        EXPECT_TRUE(record->inTransaction);
        EXPECT_EQ(record->connection, a.connection);
    }

    // A failing record (it inserts, then throws): its batch is rolled back,
    // reported unwritten, and the writer goes on.
    TestRecord failing(5, true);
    NCADatabaseWriter::add(&failing);
    // Waiting here keeps 5 and 6 in separate batches; in a shared one the rollback for 5 would
    // take 6 with it.
    ASSERT_TRUE(waitForBatches(2));
    TestRecord e(6);
    NCADatabaseWriter::add(&e);
    ASSERT_TRUE(waitForBatches(3));
    EXPECT_EQ(values(), (QList<int>{1, 2, 3, 6}));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(batches, (QList<QPair<int, bool>>{qMakePair(3, true), qMakePair(1, false), qMakePair(1, true)}));
    }

    // Idle: stops within about a second.
    QThread::msleep(200);
    QElapsedTimer timer;
    timer.start();
    // The clock covers stop() alone, and 2500 ms leaves room above the expected second.
    writer.stop();
    EXPECT_LT(timer.elapsed(), 2500);
    EXPECT_EQ(NCADatabaseWriter::_queue.size(), 0);
}
