// Job queries through the running daemon's socket: the job object of the
// client protocol, dependants and the filtered list.
#include "TaskdProcess.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

using namespace TaskdTest;

namespace
{
// Asks a live daemon for single jobs, dependants and filtered lists, and compares the replies with
// rows the tests have prepared. Jobs are created through the socket, then set() rewrites their
// columns directly in the database, which gives statuses and outputs without running anything.
// Replies are checked in two ways: as raw text where key order and number format matter, and
// parsed through object() where only the values do.
class TaskdJobQueryTest : public RunningTaskdTest
{
protected:
    TaskdJobQueryTest() : RunningTaskdTest({{"execute_jobs", "0"}}) {} // jobs stay as the commands leave them

    QByteArray create(const QByteArray& options = QByteArray())
    {
        QByteArray body = R"({"cmd":"createHttpJob","script":"/job.php")";
        if (!options.isEmpty())
            body += R"(,"options":)" + options;
        // The closing brace is added here, so the body is complete with or without options.
        const QByteArray id = daemon.request(body + '}');
        EXPECT_GT(id.toLongLong(), 0) << id.constData();
        return id;
    }
    QByteArray command(const char* name, const QByteArray& id)
    {
        return daemon.request(QByteArray(R"({"cmd":")") + name + R"(","job_id":)" + id + '}');
    }
    void set(const QByteArray& id, const QString& assignments)
    {
        // Both places are filled in one arg() call, so a percent sign with a digit inside the
        // assignments is not replaced by the id. The assignments are plain SQL and need their own
        // quotes.
        daemon.exec(QStringLiteral("UPDATE jobqueue_job SET %1 WHERE id = %2").arg(assignments, QString::fromLatin1(id)));
    }
    static QJsonObject object(const QByteArray& reply)
    {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << reply.constData();
        // A reply that is not an object gives an empty one, whose missing values then read as 0 or
        // an empty text.
        return document.object();
    }
    /// The keys of a reply object in the order written.
    static QStringList keys(const QByteArray& reply)
    {
        QStringList names;
        // The raw text is scanned because a parsed QJsonObject does not keep the written order. A
        // name counts when it directly follows a brace or comma and a colon comes after it:
        // {"id":5,"type":0} gives id, type. Quotes escaped inside a text do not match, but the
        // keys of a nested object would be listed too.
        QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("[{,]\"([a-z_]+)\":")).globalMatch(
            QString::fromUtf8(reply));
        while (it.hasNext())
            names << it.next().captured(1);
        return names;
    }
    QList<qint64> ids(const QByteArray& listReply)
    {
        QList<qint64> result;
        for (const QJsonValue& job : object(listReply).value(QStringLiteral("jobs")).toArray())
            result << qint64(job.toObject().value(QStringLiteral("id")).toDouble());
        // Sorted so that callers can compare with ids in creation order, whatever order the daemon
        // lists them in.
        std::sort(result.begin(), result.end());
        return result;
    }
};

TEST_F(TaskdJobQueryTest, AMissingJobIdIsAnInternalError)
{
    for (const char* name : {"getJobStatus", "getJobInfo", "getDependentJobs"}) {
        const QByteArray expected =
            QByteArray(R"({"jq-internal-error":"Got )") + name + R"( request without job_id"})";
        EXPECT_EQ(daemon.request(QByteArray(R"({"cmd":")") + name + R"("})"), expected) << name;
        EXPECT_EQ(command(name, "-5"), expected) << name;
    }
    // A valid id without a row is not an internal error: the reply is a bare false.
    EXPECT_EQ(command("getJobInfo", "999"), "false");
    EXPECT_EQ(command("getJobStatus", "999"), "false");
}

TEST_F(TaskdJobQueryTest, TheJobObjectHasItsKeysInOrderAndEscapesItsTexts)
{
    const QByteArray id = create(R"({"name":"nightly"})");
    // The complete key list of a job without a failure or progress; the comparison below fails on
    // an added, missing or moved key.
    const QStringList plain{"id", "type", "node_id", "queue_name", "queue_id", "status", "priority", "persistent",
                            "script", "predecessor", "name", "vars", "http_headers", "output", "error", "start_time",
                            "creation_time", "end_time", "schedule", "schedule_time", "schedule_id", "validate_ssl",
                            "app_id"};
    const QByteArray info = command("getJobInfo", id);
    EXPECT_EQ(keys(info), plain) << info.constData();
    EXPECT_TRUE(info.startsWith("{\"id\":" + id + ",\"type\":0,")) << info.constData();
    EXPECT_TRUE(info.contains(",\"queue_name\":\"default\",\"queue_id\":1,\"status\":0,")) << info.constData();
    // A job that has not started has an empty text here, not null.
    EXPECT_TRUE(info.contains(",\"start_time\":\"\",")) << info.constData();
    EXPECT_TRUE(info.contains(",\"validate_ssl\":0,")) << info.constData();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\"creation_time\":\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\""))
                    .match(QString::fromUtf8(info))
                    .hasMatch())
        << info.constData();
    EXPECT_EQ(object(info).value(QStringLiteral("name")).toString(), QStringLiteral("nightly"));

    // A pending job's status never shows its stored output.
    set(id, QStringLiteral("output = 'kept'"));
    // Compared as a whole, so any extra key would fail the test.
    EXPECT_EQ(command("getJobStatus", id), R"({"status":0})");

    // Ended with status 11: the reason follows the status; progress comes with its message.
    const QString output = QStringLiteral("say \"hi\"\\ \n\tend") + QChar(1);
    // The output is bound to the "?" because of its quotes and backslash; arg() fills in only the
    // id.
    daemon.exec(QStringLiteral("UPDATE jobqueue_job SET status = 11, output = ?, progress = 40, progress_message = "
                               "'almost' WHERE id = %1")
                    .arg(QString::fromLatin1(id)),
                {output});
    const QByteArray failed = command("getJobInfo", id);
    QStringList withReason = plain;
    // The reason is expected right behind status: status has index 5 in the plain list, so
    // fail_reason goes in at 6 and the rest moves up by one.
    withReason.insert(withReason.indexOf(QStringLiteral("status")) + 1, QStringLiteral("fail_reason"));
    withReason << QStringLiteral("progress") << QStringLiteral("progress_message");
    EXPECT_EQ(keys(failed), withReason) << failed.constData();
    EXPECT_TRUE(failed.contains("\"status\":11,\"fail_reason\":11,")) << failed.constData();
    EXPECT_TRUE(failed.endsWith(",\"progress\":40,\"progress_message\":\"almost\"}")) << failed.constData();
    // Parsing has to give back exactly the text that was stored, which checks the escaping in both
    // replies.
    EXPECT_EQ(object(failed).value(QStringLiteral("output")).toString(), output);
    EXPECT_EQ(object(command("getJobStatus", id)).value(QStringLiteral("output")).toString(), output);

    // Completed without output or error: the status alone.
    set(id, QStringLiteral("status = 3, output = NULL, error = NULL"));
    // The row still has progress 40 from the update above, but the status reply leaves it out.
    EXPECT_EQ(command("getJobStatus", id), R"({"status":3})");
}

TEST_F(TaskdJobQueryTest, DependentJobsAreListed)
{
    const QByteArray first = create();
    // A job without dependants gives an empty list, not false.
    EXPECT_EQ(command("getDependentJobs", first), "[]");
    const QByteArray a = create(R"({"predecessor":)" + first + '}');
    const QByteArray b = create(R"({"predecessor":)" + first + '}');
    const QByteArray reply = command("getDependentJobs", first);
    QList<qint64> found;
    // This reply is a bare array, without the total and jobs keys of getJobsList, so ids() cannot
    // read it.
    for (const QJsonValue& job : QJsonDocument::fromJson(reply).array())
        found << qint64(job.toObject().value(QStringLiteral("id")).toDouble());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (QList<qint64>{a.toLongLong(), b.toLongLong()})) << reply.constData();
}

TEST_F(TaskdJobQueryTest, TheListFiltersByStatusAndQueueName)
{
    QList<qint64> failed;
    const int statuses[] = {0, 3, 5, 11, 14, 16, 8};
    for (int status : statuses) {
        const QByteArray id = create();
        set(id, QStringLiteral("status = %1").arg(status));
        // Of the seven jobs, those with status 5, 11, 14 and 16 are expected as failed; 0, 3 and 8
        // are not.
        if (status == 5 || status >= 11)
            failed << id.toLongLong();
    }
    // The 32 is a filter value of the query, not a job status: none of the jobs has it, yet it has
    // to select the four failed ones.
    const QByteArray byStatus = daemon.request(R"({"cmd":"getJobsList","query":{"status":32}})");
    EXPECT_EQ(ids(byStatus), failed) << byStatus.constData();
    EXPECT_EQ(object(byStatus).value(QStringLiteral("total")).toInt(), failed.size());

    // Every status but removed, in the queue named in any letter case.
    const QByteArray all = daemon.request(R"({"cmd":"getJobsList","query":{"queue_name":"DEFAULT"}})");
    // Seven jobs were created and the one with status 8 is left out, which makes 6.
    EXPECT_EQ(object(all).value(QStringLiteral("total")).toInt(), 6) << all.constData();
    EXPECT_TRUE(all.startsWith("{\"total\":6,\"jobs\":[{\"id\":")) << all.constData();

    const QByteArray page =
        daemon.request(R"({"cmd":"getJobsList","query":{"sort_by":1,"sort_direction":1,"start":0,"count":1}})");
    // The total counts all matching jobs, while count limits only the jobs returned: 6 against 1.
    EXPECT_EQ(object(page).value(QStringLiteral("total")).toInt(), 6) << page.constData();
    EXPECT_EQ(object(page).value(QStringLiteral("jobs")).toArray().size(), 1);

    // An unknown queue name gives an empty list rather than an error; only the log mentions it.
    EXPECT_EQ(daemon.request(R"({"cmd":"getJobsList","query":{"queue_name":"nowhere"}})"), R"({"total":0,"jobs":[]})");
    EXPECT_TRUE(daemon.waitForLog(QStringLiteral("getJobsList(): queue")));
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("nowhere")));
}
} // namespace
