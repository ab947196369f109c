// The three job-creation commands against the job store the test program is
// built for: the reply is the new job's id, or the store's own message.
#include "TaskdProcess.h"

using namespace TaskdTest;

TEST(TaskdJobCreationTest, TheCommandsReplyTheNewJobsIdOrTheStoresMessage)
{
    TaskdProcess daemon({{"execute_jobs", "0"}}); // jobs keep the status creation gave them
    QProcess* process = daemon.startReady();
    ASSERT_TRUE(process);
    const QByteArray failed = daemon.request(R"({"cmd":"createCliJob","script":"true"})");
    ASSERT_GT(failed.toLongLong(), 0) << failed.constData();
    daemon.exec(QStringLiteral("UPDATE jobqueue_job SET status = 5 WHERE id = %1").arg(QString::fromLatin1(failed)));

    const struct {
        QByteArray request;
        QByteArray reply; ///< empty: a new job's id
        int type;
        int status;
        int queue;
    } cases[] = {
        {R"({"cmd":"createHttpJob","script":"/a.php","vars":{"a":1}})", "", 0, 0, 1},
        {R"({"cmd":"createHttpJob","script":"https://127.0.0.1/a.php"})", "", 4, 0, 1},
        {R"({"cmd":"createCliJob","script":"curl https://127.0.0.1/"})", "", 3, 0, 1},
        {R"({"cmd":"createPHPCliJob","script":"/x.php","options":{"queue_name":"default"}})", "", 2, 0, 1},
        {R"({"cmd":"createHttpJob","script":"/r.php","options":{"interval":"M 5"}})", "", 0, 9, 1},
        {R"({"cmd":"createCliJob","script":"true","options":{"predecessor":)" + failed + "}}", "", 3, 15, 1},
        {R"({"cmd":"createCliJob","script":"true","options":{"queue_name":"nope"}})", R"("No such queue - nope")", 0, 0,
         0},
        {R"({"cmd":"createHttpJob","script":"/a.php","vars":"abc"})", R"({"jq-internal-error":"Bad vars"})", 0, 0, 0},
    };
    for (const auto& c : cases) {
        const QByteArray reply = daemon.request(c.request);
        if (!c.reply.isEmpty()) {
            EXPECT_EQ(reply, c.reply) << c.request.constData();
            continue;
        }
        ASSERT_GT(reply.toLongLong(), 0) << c.request.constData() << " -> " << reply.constData();
        const QVariantMap job = daemon.job(reply);
        EXPECT_EQ(job.value(QStringLiteral("type")).toInt(), c.type) << c.request.constData();
        EXPECT_EQ(job.value(QStringLiteral("status")).toInt(), c.status) << c.request.constData();
        EXPECT_EQ(job.value(QStringLiteral("queue_id")).toInt(), c.queue) << c.request.constData();
        EXPECT_EQ(job.value(QStringLiteral("end_time")).isNull(), c.status != 15) << c.request.constData();
    }
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
}
