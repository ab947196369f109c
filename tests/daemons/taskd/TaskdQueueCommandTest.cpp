// Queue commands through the running daemon's socket.
#include "TaskdProcess.h"

using namespace TaskdTest;

namespace
{
class TaskdQueueCommandTest : public RunningTaskdTest
{
protected:
    // Without job execution the queue cache is refreshed with the scheduler's
    // idle round, every idle_timeout seconds.
    TaskdQueueCommandTest()
        : RunningTaskdTest({{"queues_update_frequency", "1"}, {"execute_jobs", "0"}, {"idle_timeout", "1"}})
    {
    }

    QByteArray send(const QByteArray& body) { return daemon.request(body); }
    int queueStatus(const QString& name)
    {
        return daemon
            .row(QStringLiteral("SELECT status FROM jobqueue_queue WHERE name = '%1'").arg(QString(name).replace("'", "''")))
            .value(QStringLiteral("status"), -1)
            .toInt();
    }
    /// getQueues once the store's cache shows `member`.
    bool queuesShow(const QByteArray& member)
    {
        return waitUntil([&] { return send(R"({"cmd":"getQueues"})").contains(member); }, 30000);
    }
};

TEST_F(TaskdQueueCommandTest, SuspendAndResumeTheDaemonsQueue)
{
    EXPECT_EQ(send(R"({"cmd":"isSuspended"})"), "false");
    EXPECT_EQ(send(R"({"cmd":"resumeQueue"})"), "null");
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("Resumed")));

    EXPECT_EQ(send(R"({"cmd":"suspendQueue"})"), "null");
    EXPECT_EQ(send(R"({"cmd":"isSuspended"})"), "true");
    EXPECT_EQ(send(R"({"cmd":"suspendQueue"})"), "null");
    EXPECT_EQ(daemon.log().count(QStringLiteral("NOTICE] Suspended")), 2);

    EXPECT_EQ(send(R"({"cmd":"resumeQueue"})"), "null");
    EXPECT_EQ(send(R"({"cmd":"isSuspended"})"), "false");
    EXPECT_EQ(daemon.log().count(QStringLiteral("NOTICE] Resumed")), 1);
}

TEST_F(TaskdQueueCommandTest, QueuesAreCreatedListedAndDeletedButNeverTheDefaultOne)
{
    for (const QByteArray& body : {QByteArray(R"({"cmd":"deleteQueue","queue_name":"Default"})"),
                                   QByteArray(R"({"cmd":"deleteQueue","options":{"queue_name":"DEFAULT"}})"),
                                   QByteArray(R"({"cmd":"deleteQueue","queue_name":"other","queue_id":1})")})
        EXPECT_EQ(send(body), "false") << body.constData();
    EXPECT_EQ(daemon.log().count(QStringLiteral("Cannot delete the Default queue. Request to delete denied.")), 3);
    EXPECT_EQ(queueStatus(QStringLiteral("default")), 1);

    // The cache fills on the store's first periodic refresh.
    ASSERT_TRUE(queuesShow(R"({"default":)"));
    const QByteArray listed = send(R"({"cmd":"getQueues"})");
    EXPECT_TRUE(listed.startsWith(R"({"default":{"max_http_jobs":)")) << listed.constData();
    EXPECT_TRUE(listed.endsWith(R"(,"status":1,"assigned_nodes":[0]}})")) << listed.constData();

    // A quote in the name stays valid JSON; the copy takes the default queue's settings.
    EXPECT_EQ(send(R"({"cmd":"createQueue","queue_name":"night\"ly"})"), "true");
    EXPECT_EQ(queueStatus(QStringLiteral("night\"ly")), 1);
    const QByteArray defaults = daemon.row(QStringLiteral("SELECT max_http_jobs FROM jobqueue_queue WHERE id = 1"))
                                    .value(QStringLiteral("max_http_jobs"))
                                    .toByteArray();
    EXPECT_TRUE(queuesShow(R"(,"night\"ly":{"max_http_jobs":)" + defaults + R"(,"status":1,"assigned_nodes":[0]})"));

    // Deleted queues stay listed; creating one again brings it back.
    EXPECT_EQ(send(R"({"cmd":"deleteQueue","queue_name":"night\"ly"})"), "true");
    EXPECT_EQ(queueStatus(QStringLiteral("night\"ly")), 2);
    EXPECT_TRUE(queuesShow(R"("night\"ly":{"max_http_jobs":)" + defaults + R"(,"status":2,)"));
    EXPECT_EQ(send(R"({"cmd":"createQueue","queue_name":"night\"ly"})"), "true");
    EXPECT_EQ(queueStatus(QStringLiteral("night\"ly")), 1);

    // The store refuses a name no queue has: a store failure.
    EXPECT_EQ(send(R"({"cmd":"deleteQueue","queue_name":"nowhere"})"), "false");
}
} // namespace
