// Removing, aborting and restarting jobs through the running daemon's socket.
#include "TaskdProcess.h"

#include <QtCore/QDateTime>

using namespace TaskdTest;

namespace
{
// Sends removeJob, abortJob and restartJob to a live daemon and checks the reply, the rows left in
// jobqueue_job and the log. create() and command() build their JSON by hand and go through the
// socket, while daemon.exec(), daemon.job() and daemon.row() reach the job database over the
// test's own connection. With execute_jobs at 0 no job is run, so a test first puts a job into the
// state it needs by SQL and then sends the command under test.
class TaskdJobControlTest : public RunningTaskdTest
{
protected:
    TaskdJobControlTest() : RunningTaskdTest({{"execute_jobs", "0"}}) {} // jobs stay as the commands leave them

    // The arguments are pasted into the JSON unescaped, so options must be a complete JSON object
    // and script must hold no quotes. The reply is a bare id; an error object converts to 0 and
    // fails the check here, but the test still goes on with that reply.
    QByteArray create(const QByteArray& options = QByteArray(), const char* command = "createHttpJob",
                      const char* script = "/job.php")
    {
        QByteArray body = QByteArray(R"({"cmd":")") + command + R"(","script":")" + script + '"';
        if (!options.isEmpty())
            body += R"(,"options":)" + options;
        const QByteArray id = daemon.request(body + '}');
        EXPECT_GT(id.toLongLong(), 0) << id.constData();
        return id;
    }
    // The id goes in unquoted, as a JSON number, and more must bring its own leading comma, as in
    // ,"reason":"stop it".
    QByteArray command(const char* name, const QByteArray& id, const QByteArray& more = QByteArray())
    {
        return daemon.request(QByteArray(R"({"cmd":")") + name + R"(","job_id":)" + id + more + '}');
    }
    // A job without a row also reads as 0, the same value as a pending job.
    int status(const QByteArray& id) { return daemon.job(id).value(QStringLiteral("status")).toInt(); }
    int jobCount() { return daemon.row(QStringLiteral("SELECT count(*) AS n FROM jobqueue_job")).value("n").toInt(); }
    /// A recurring rule with `schedule` whose waiting occurrence is a new
    /// scheduled job; the job's id.
    QByteArray ruleOccurrence(const char* schedule)
    {
        // The fixed rule id 7 is what the schedule_id of the next occurrence is compared with
        // later.
        daemon.exec(QStringLiteral("INSERT INTO jobqueue_schedule (id, schedule, name, script) VALUES (7, '%1', "
                                   "'every five', '/rule.php')")
                        .arg(QString::fromLatin1(schedule)));
        // The job gets a valid interval of its own, so it reaches status 9 even when the rule's
        // schedule text is bad. Only the UPDATE that follows ties it to the rule.
        const QByteArray id = create(R"({"name":"every five","interval":"M 5"})", "createHttpJob", "/rule.php");
        daemon.exec(QStringLiteral("UPDATE jobqueue_job SET schedule_id = 7 WHERE id = %1").arg(QString::fromLatin1(id)));
        EXPECT_EQ(status(id), 9);
        return id;
    }
};

TEST_F(TaskdJobControlTest, AMissingJobIdIsAnInternalError)
{
    for (const char* name : {"removeJob", "abortJob", "restartJob"}) {
        const QByteArray expected =
            QByteArray(R"({"jq-internal-error":"Got )") + name + R"( request without job_id"})";
        EXPECT_EQ(daemon.request(QByteArray(R"({"cmd":")") + name + R"("})"), expected) << name;
        // A negative id gets the same answer as no id at all.
        EXPECT_EQ(command(name, "-5"), expected) << name;
        // The log is read once, without polling, so the warning has to be written by the time the
        // reply is here.
        EXPECT_TRUE(daemon.log().contains(QStringLiteral("WARNING] Got %1 request without job_id").arg(QLatin1String(name))))
            << name;
    }
}

TEST_F(TaskdJobControlTest, RemovingFailsWaitingSuccessorsAndASecondRemoveIsAnError)
{
    const QByteArray first = create();
    const QByteArray successor = create(R"({"predecessor":)" + first + '}');
    EXPECT_EQ(status(successor), 1);

    EXPECT_EQ(command("removeJob", first), "true");
    // Removing keeps the row: it gets status 8 and an end time, and the successor waiting in
    // status 1 moves to 15.
    EXPECT_EQ(status(first), 8);
    EXPECT_FALSE(daemon.job(first).value(QStringLiteral("end_time")).isNull());
    EXPECT_EQ(status(successor), 15);
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("Removed job %1").arg(QString::fromLatin1(first))));

    // The row still exists with status 8, yet the answer is the same as for 999, an id that was
    // never created.
    EXPECT_EQ(command("removeJob", first),
              R"({"jq-internal-error":"getJob: No job with such id exists: )" + first + R"("})");
    EXPECT_EQ(command("removeJob", "999"), R"({"jq-internal-error":"getJob: No job with such id exists: 999"})");

    // A delayed one-off job leaves nothing behind.
    const QByteArray delayed =
        create(R"({"schedule_time":)" + QByteArray::number(QDateTime::currentSecsSinceEpoch() + 3600) + '}');
    EXPECT_EQ(status(delayed), 9);
    // Since a removed row stays in the table, an unchanged count means that no further occurrence
    // was added.
    const int before = jobCount();
    EXPECT_EQ(command("removeJob", delayed), "true");
    EXPECT_EQ(jobCount(), before);
}

TEST_F(TaskdJobControlTest, RemovingARulesWaitingOccurrenceSchedulesTheNextOne)
{
    const QByteArray id = ruleOccurrence("M 5");
    // Read before the removal, to have the old type and planned time to compare the next
    // occurrence with.
    const QVariantMap removed = daemon.job(id);
    const int before = jobCount();
    EXPECT_EQ(command("removeJob", id, R"(,"options":{"validate_ssl":0})"), "true");
    ASSERT_EQ(jobCount(), before + 1);

    // The highest id is the row just added.
    const QVariantMap next = daemon.row(QStringLiteral("SELECT * FROM jobqueue_job ORDER BY id DESC LIMIT 1"));
    EXPECT_EQ(next.value("status").toInt(), 9);
    EXPECT_EQ(next.value("schedule_id").toInt(), 7);
    EXPECT_EQ(next.value("script").toString(), QStringLiteral("/rule.php"));
    EXPECT_EQ(next.value("name").toString(), QStringLiteral("every five"));
    EXPECT_EQ(next.value("type").toInt(), removed.value("type").toInt());
    const QDateTime was = removed.value("schedule_time").toDateTime();
    const QDateTime now = next.value("schedule_time").toDateTime();
    ASSERT_TRUE(was.isValid() && now.isValid());
    // The five minutes count from the removed occurrence's planned time, not from the moment of
    // removal: one planned for 12:05:00 is followed by one at 12:10:00.
    EXPECT_EQ(was.secsTo(now), 300);
}

TEST_F(TaskdJobControlTest, ARuleWithABadScheduleIsRemovedWithoutANextOccurrence)
{
    // The bad text reaches the rule by a direct INSERT, so the daemon first has to make sense of
    // it when the job is removed.
    const QByteArray id = ruleOccurrence("not a schedule");
    const int before = jobCount();
    // The removal itself succeeds; the failure to reschedule shows only in the log.
    EXPECT_EQ(command("removeJob", id), "true");
    EXPECT_EQ(status(id), 8);
    EXPECT_EQ(jobCount(), before);
    EXPECT_TRUE(daemon.waitForLog(QStringLiteral("removeJob: Cannot reschedule job:")));
}

TEST_F(TaskdJobControlTest, OnlyARunningCommandLineJobIsAborted)
{
    const QByteArray http = create();
    // The reply is true although the pending HTTP job is left as it was, so only the status tells
    // whether anything was aborted.
    EXPECT_EQ(command("abortJob", http, R"(,"reason":"stop it")"), "true");
    EXPECT_EQ(status(http), 0);

    const QByteArray cli = create(QByteArray(), "createCliJob", "/bin/sleep 60");
    // No process is behind this job; status 2 is written by hand to make it count as running.
    daemon.exec(QStringLiteral("UPDATE jobqueue_job SET status = 2 WHERE id = %1").arg(QString::fromLatin1(cli)));
    const QByteArray successor = create(R"({"predecessor":)" + cli + '}');
    EXPECT_EQ(command("abortJob", cli, R"(,"reason":"stop it")"), "true");
    EXPECT_EQ(status(cli), 16);
    EXPECT_EQ(daemon.job(cli).value(QStringLiteral("error")).toString(), QStringLiteral("stop it"));
    EXPECT_EQ(status(successor), 15);
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("Aborting job... %1").arg(QString::fromLatin1(cli))));

    // Finished: nothing changes.
    EXPECT_EQ(command("abortJob", cli), "true");
    EXPECT_EQ(status(cli), 16);
}

TEST_F(TaskdJobControlTest, RestartingACompletedJobPutsItAndItsSuccessorsBack)
{
    const QByteArray first = create();
    const QByteArray successor = create(R"({"predecessor":)" + first + '}');
    // Both columns are filled so that finding them empty after the restart proves they were
    // cleared.
    daemon.exec(QStringLiteral("UPDATE jobqueue_job SET status = 3, output = 'done', end_time = creation_time "
                               "WHERE id = %1")
                    .arg(QString::fromLatin1(first)));
    // Moved off its waiting status 1, so that reading 1 again below can only come from the
    // restart.
    daemon.exec(QStringLiteral("UPDATE jobqueue_job SET status = 4 WHERE id = %1").arg(QString::fromLatin1(successor)));

    EXPECT_EQ(command("restartJob", first), "true");
    const QVariantMap job = daemon.job(first);
    EXPECT_EQ(job.value("status").toInt(), 0);
    EXPECT_TRUE(job.value("end_time").isNull());
    EXPECT_TRUE(job.value("output").toString().isEmpty());
    EXPECT_EQ(status(successor), 1);
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("Restarted job %1").arg(QString::fromLatin1(first))));
}
} // namespace
