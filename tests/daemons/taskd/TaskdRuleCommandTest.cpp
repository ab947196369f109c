// Scheduling-rule commands through the running daemon's socket: the rule
// object, and how each command changes a rule and its waiting occurrence.
#include "TaskdProcess.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

using namespace TaskdTest;

namespace
{
const char* const RuleCommands[] = {"getSchedulingRule",     "updateSchedulingRule", "deleteSchedulingRule",
                                    "runNowSchedulingRule",  "suspendSchedulingRule", "resumeSchedulingRule"};

class TaskdRuleCommandTest : public RunningTaskdTest
{
protected:
    // Without job execution the queue cache is refreshed with the scheduler's
    // idle round, every idle_timeout seconds.
    TaskdRuleCommandTest()
        : RunningTaskdTest(
              {{"execute_jobs", "0"}, {"queues_update_frequency", "1"}, {"idle_timeout", "1"}, {"enable_https", "0"}})
    {
    }
    void TearDown() override
    {
        RunningTaskdTest::TearDown();
        if (HasFailure())
            std::cerr << daemon.log().toStdString();
    }

    /// A rule made as applications make one: a job with a schedule. The
    /// rule's id.
    QByteArray createRule(const QByteArray& options, const char* command = "createHttpJob",
                          const char* script = "/rule.php")
    {
        const QByteArray job = daemon.request(QByteArray(R"({"cmd":")") + command + R"(","script":")" + script +
                                              R"(","options":)" + options + '}');
        EXPECT_GT(job.toLongLong(), 0) << job.constData();
        return daemon.job(job).value(QStringLiteral("schedule_id")).toByteArray();
    }
    QByteArray command(const char* name, const QByteArray& ruleId, const QByteArray& more = QByteArray())
    {
        return daemon.request(QByteArray(R"({"cmd":")") + name + R"(","rule_id":)" + ruleId + more + '}');
    }
    QVariantMap rule(const QByteArray& id)
    {
        return daemon.row(QStringLiteral("SELECT * FROM jobqueue_schedule WHERE id = %1").arg(QString::fromLatin1(id)));
    }
    int ruleStatus(const QByteArray& id) { return rule(id).value(QStringLiteral("status"), -1).toInt(); }
    /// The rule's waiting occurrences (status 9), oldest first.
    QList<QVariantMap> waiting(const QByteArray& ruleId)
    {
        QList<QVariantMap> jobs;
        const QString select = QStringLiteral("SELECT * FROM jobqueue_job WHERE status = 9 AND schedule_id = %1 "
                                              "ORDER BY id LIMIT 1 OFFSET %2");
        for (int i = 0;; ++i) {
            const QVariantMap job = daemon.row(select.arg(QString::fromLatin1(ruleId)).arg(i));
            if (job.isEmpty())
                return jobs;
            jobs << job;
        }
    }
    /// Seconds from now to an occurrence's run time.
    static qint64 runsIn(const QVariantMap& job)
    {
        return QDateTime::currentDateTime().secsTo(job.value(QStringLiteral("schedule_time")).toDateTime());
    }
    static QString date(const QVariant& value)
    {
        return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
};

TEST_F(TaskdRuleCommandTest, AMissingRuleIdIsAnInternalError)
{
    for (const char* name : RuleCommands) {
        const QByteArray expected =
            QByteArray(R"({"jq-internal-error":"Got )") + name + R"( request without rule_id"})";
        EXPECT_EQ(daemon.request(QByteArray(R"({"cmd":")") + name + R"(","script":"/a.php"})"), expected) << name;
        EXPECT_EQ(command(name, "-5", R"(,"script":"/a.php")"), expected) << name;
        EXPECT_TRUE(daemon.log().contains(QStringLiteral("WARNING] Got %1 request without rule_id").arg(QLatin1String(name))))
            << name;
    }
}

TEST_F(TaskdRuleCommandTest, TheRuleObjectIsIndentedSortedAndEscapedByItsWriter)
{
    EXPECT_EQ(daemon.request(R"({"cmd":"getSchedulingRules"})"), "[]");

    const QByteArray id = createRule(R"({"name":"every five","interval":"M 5","app_id":3,"persistent":true})");
    const QList<QVariantMap> next = waiting(id);
    ASSERT_EQ(next.size(), 1);
    const QByteArray expected = "{\n"
                                "    \"app_id\": 3,\n"
                                "    \"http_headers\": null,\n"
                                "    \"id\": " + id + ",\n"
                                "    \"last_run\": \"\",\n"
                                "    \"name\": \"every five\",\n"
                                "    \"next_run\": \"" + date(next.first().value("schedule_time")).toLatin1() + "\",\n"
                                "    \"persistent\": \"true\",\n"
                                "    \"priority\": 1,\n"
                                "    \"queue_id\": 1,\n"
                                "    \"queue_name\": \"default\",\n"
                                "    \"schedule\": \"M 5\",\n"
                                "    \"script\": \"/rule.php\",\n"
                                "    \"status\": 0,\n"
                                "    \"type\": 0,\n"
                                "    \"validate_ssl\": 0,\n"
                                "    \"vars\": null\n"
                                "}\n";
    EXPECT_EQ(command("getSchedulingRule", id), expected);

    // Texts go through the writer's escaping (not the job object's): a
    // solidus stays, a control character is \u00xx, other characters UTF-8.
    // A rule without a name shows null; its last run is its latest end time.
    const QByteArray other = createRule(R"({"schedule":"0 3 * * *"})", "createCliJob", "/bin/true");
    daemon.exec(QStringLiteral("UPDATE jobqueue_schedule SET vars = ? WHERE id = %1").arg(QString::fromLatin1(other)),
                {QString::fromUtf8("q\"b\\c/d\x01\t\xc3\xa9")});
    daemon.exec(QStringLiteral("UPDATE jobqueue_job SET status = 3, end_time = '2026-03-04 05:06:07' "
                               "WHERE schedule_id = %1")
                    .arg(QString::fromLatin1(other)));
    const QByteArray second = command("getSchedulingRule", other);
    EXPECT_TRUE(second.contains("    \"vars\": \"q\\\"b\\\\c/d\\u0001\\t\xc3\xa9\"\n}\n")) << second.constData();
    EXPECT_TRUE(second.contains("    \"name\": null,\n")) << second.constData();
    EXPECT_TRUE(second.contains("    \"persistent\": \"false\",\n")) << second.constData();
    EXPECT_TRUE(second.contains("    \"last_run\": \"2026-03-04 05:06:07\",\n")) << second.constData();
    EXPECT_TRUE(second.contains("    \"next_run\": \"\",\n")) << second.constData();
    EXPECT_TRUE(second.contains("    \"type\": 3,\n")) << second.constData();

    // Rules far apart in id: the list stays in id order.
    QByteArray listed = "[" + command("getSchedulingRule", id) + "," + second;
    for (const char* far : {"300", "5000", "70000", "900000"}) {
        daemon.exec(QStringLiteral("INSERT INTO jobqueue_schedule (id, schedule, name, script, options) VALUES "
                                   "(%1, 'H 1', 'far', '/far.php', '{}')")
                        .arg(QLatin1String(far)));
        listed += "," + command("getSchedulingRule", far);
    }
    EXPECT_EQ(daemon.request(R"({"cmd":"getSchedulingRules"})"), listed + "]");

    // Unknown and deleted rules are not shown.
    EXPECT_EQ(command("getSchedulingRule", "99"), "false");
    EXPECT_TRUE(daemon.log().contains(
        QStringLiteral("WARNING] getSchedulingRule: getSchedulingRule: No rule with such id exists: 99")));
    for (const char* far : {"300", "5000", "70000", "900000"})
        EXPECT_EQ(command("deleteSchedulingRule", far), "true");
    EXPECT_EQ(command("getSchedulingRule", "70000"), "false");
    EXPECT_EQ(daemon.request(R"({"cmd":"getSchedulingRules"})"),
              "[" + command("getSchedulingRule", id) + "," + second + "]");
}

TEST_F(TaskdRuleCommandTest, SuspendResumeRunNowAndDeleteChangeTheRuleAndItsOccurrence)
{
    const QByteArray id = createRule(R"({"name":"five","interval":"M 5","validate_ssl":1})");
    const QList<QVariantMap> first = waiting(id);
    ASSERT_EQ(first.size(), 1);

    EXPECT_EQ(command("suspendSchedulingRule", id), "true");
    EXPECT_EQ(ruleStatus(id), 10);
    EXPECT_EQ(daemon.job(first.first().value("id").toByteArray()).value("status").toInt(), 8);
    EXPECT_EQ(command("suspendSchedulingRule", id), "false");
    EXPECT_EQ(command("runNowSchedulingRule", id), "false"); // no occurrence to run

    // Resuming makes one occurrence at the next run after now, with the
    // rule's validate_ssl only.
    EXPECT_EQ(command("resumeSchedulingRule", id), "true");
    EXPECT_EQ(ruleStatus(id), 0);
    QList<QVariantMap> next = waiting(id);
    ASSERT_EQ(next.size(), 1);
    EXPECT_NEAR(double(runsIn(next.first())), 300.0, 5.0);
    EXPECT_EQ(next.first().value("name").toString(), QStringLiteral("five"));
    EXPECT_EQ(next.first().value("options").toString(), QStringLiteral("{\"validate_ssl\":1}"));
    EXPECT_EQ(command("resumeSchedulingRule", id), "false");
    EXPECT_EQ(waiting(id).size(), 1);

    EXPECT_EQ(command("runNowSchedulingRule", id), "true");
    next = waiting(id);
    ASSERT_EQ(next.size(), 1);
    EXPECT_NEAR(double(runsIn(next.first())), 0.0, 5.0);

    EXPECT_EQ(command("deleteSchedulingRule", id), "true");
    EXPECT_EQ(ruleStatus(id), 8);
    EXPECT_TRUE(rule(id).value("schedule").toString().isEmpty());
    EXPECT_TRUE(waiting(id).isEmpty());
    for (const char* name : {"deleteSchedulingRule", "suspendSchedulingRule", "resumeSchedulingRule",
                             "runNowSchedulingRule"}) {
        EXPECT_EQ(command(name, id), "false") << name;
        EXPECT_EQ(command(name, "99"), "false") << name;
    }
    EXPECT_EQ(ruleStatus(id), 8);
}

TEST_F(TaskdRuleCommandTest, AResumedRuleWithABadScheduleStaysActiveWithoutAnOccurrence)
{
    const QByteArray id = createRule(R"({"interval":"M 5"})");
    EXPECT_EQ(command("suspendSchedulingRule", id), "true");
    daemon.exec(QStringLiteral("UPDATE jobqueue_schedule SET schedule = 'bogus' WHERE id = %1").arg(QString::fromLatin1(id)));
    EXPECT_EQ(command("resumeSchedulingRule", id), "false");
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("WARNING] Cannot reschedule job, job has bad 'schedule'")));
    EXPECT_EQ(ruleStatus(id), 0);
    EXPECT_TRUE(waiting(id).isEmpty());
}

TEST_F(TaskdRuleCommandTest, UpdateRefusesBadRequestsAndChangesNothing)
{
    const QByteArray id = createRule(R"({"name":"keep","interval":"M 5"})");
    const QVariantMap before = rule(id);
    const struct {
        QByteArray more;
        QByteArray error;
    } cases[] = {
        {"", "Request without script"},
        {R"(,"script":"https://example.com/a.php")", "Cannot update rule to HTTPS - HTTPS not enabled"},
        {R"(,"script":"HTTPS://example.com/a.php")", "Cannot update rule to HTTPS - HTTPS not enabled"},
        {R"(,"script":"http://[x/")", "Bad script URL"},
        {R"(,"script":"/a.php","vars":"a=1")", "Bad vars"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(command("updateSchedulingRule", id, c.more), R"({"jq-internal-error":")" + c.error + "\"}")
            << c.more.constData();
    EXPECT_EQ(rule(id), before);
    EXPECT_EQ(waiting(id).size(), 1);

    // Nothing to change: a rule that does not exist.
    EXPECT_EQ(command("updateSchedulingRule", "99", R"(,"script":"/a.php")"), "false");
}

TEST_F(TaskdRuleCommandTest, UpdateStoresTheFieldsAndReplacesTheOccurrence)
{
    const QByteArray id = createRule(R"({"name":"old","interval":"M 5"})");
    const QByteArray old = waiting(id).first().value("id").toByteArray();

    // A JSON array is fine as a rule's vars; the new interval decides the
    // next run; the queue is found by its exact name.
    EXPECT_EQ(command("updateSchedulingRule", id,
                      R"(,"script":"/new.php","vars":[1,2],"queue_name":"default",)"
                      R"("options":{"name":"new","interval":"H 1","priority":2,"validate_ssl":1})"),
              "true");
    QVariantMap stored = rule(id);
    EXPECT_EQ(stored.value("script").toString(), QStringLiteral("/new.php"));
    EXPECT_EQ(stored.value("vars").toString(), QStringLiteral("[1,2]"));
    EXPECT_EQ(stored.value("name").toString(), QStringLiteral("new"));
    EXPECT_EQ(stored.value("schedule").toString(), QStringLiteral("H 1"));
    EXPECT_EQ(stored.value("queue_id").toInt(), 1);
    EXPECT_EQ(daemon.job(old).value("status").toInt(), 8);
    QList<QVariantMap> next = waiting(id);
    ASSERT_EQ(next.size(), 1);
    EXPECT_NEAR(double(runsIn(next.first())), 3600.0, 5.0);
    EXPECT_EQ(next.first().value("script").toString(), QStringLiteral("/new.php"));
    EXPECT_EQ(next.first().value("name").toString(), QStringLiteral("new"));
    EXPECT_EQ(next.first().value("options").toString(), QStringLiteral("{\"validate_ssl\":1}"));
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("Updated scheduling rule %1").arg(QString::fromLatin1(id))));

    // Without "interval" the stored interval still gives the next run.
    EXPECT_EQ(command("updateSchedulingRule", id, R"(,"script":"/newer.php")"), "true");
    next = waiting(id);
    ASSERT_EQ(next.size(), 1);
    EXPECT_NEAR(double(runsIn(next.first())), 3600.0, 5.0);
    EXPECT_EQ(next.first().value("script").toString(), QStringLiteral("/newer.php"));

    // A cron-like schedule replaces the interval.
    EXPECT_EQ(command("updateSchedulingRule", id, R"(,"script":"/newer.php","options":{"schedule":"*/5 * * * *"})"),
              "true");
    EXPECT_EQ(rule(id).value("schedule").toString(), QStringLiteral("*/5 * * * *"));
    next = waiting(id);
    ASSERT_EQ(next.size(), 1);
    EXPECT_GE(runsIn(next.first()), -1);
    EXPECT_LE(runsIn(next.first()), 301);

    // A suspended rule takes the new fields and gets no occurrence.
    EXPECT_EQ(command("suspendSchedulingRule", id), "true");
    EXPECT_EQ(command("updateSchedulingRule", id, R"(,"script":"/quiet.php")"), "true");
    EXPECT_EQ(rule(id).value("script").toString(), QStringLiteral("/quiet.php"));
    EXPECT_EQ(ruleStatus(id), 10);
    EXPECT_TRUE(waiting(id).isEmpty());

    // A schedule that cannot be read: stored, no occurrence, "false".
    EXPECT_EQ(command("resumeSchedulingRule", id), "true");
    EXPECT_EQ(command("updateSchedulingRule", id, R"(,"script":"/quiet.php","options":{"schedule":"bogus"})"), "false");
    EXPECT_EQ(rule(id).value("schedule").toString(), QStringLiteral("bogus"));
    EXPECT_TRUE(waiting(id).isEmpty());
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("WARNING] Cannot reschedule job, job has bad 'schedule'")));
}

TEST_F(TaskdRuleCommandTest, UpdateMovesARuleToAnotherQueueByItsExactName)
{
    // The queue cache fills on the store's first periodic refresh.
    ASSERT_TRUE(waitUntil([&] { return daemon.request(R"({"cmd":"getQueues"})").contains(R"("default":)"); }, 30000));
    EXPECT_EQ(daemon.request(R"({"cmd":"createQueue","queue_name":"nightly"})"), "true");
    ASSERT_TRUE(waitUntil([&] { return daemon.request(R"({"cmd":"getQueues"})").contains(R"("nightly":)"); }, 30000));
    const QByteArray nightly =
        daemon.row(QStringLiteral("SELECT id FROM jobqueue_queue WHERE name = 'nightly'")).value("id").toByteArray();
    const QByteArray id = createRule(R"({"interval":"M 5"})");

    // Another spelling is no queue's name: queue_id stays in force.
    EXPECT_EQ(command("updateSchedulingRule", id, R"(,"script":"/a.php","queue_name":"Nightly","queue_id":1)"), "true");
    EXPECT_EQ(rule(id).value("queue_id").toByteArray(), QByteArray("1"));
    EXPECT_EQ(command("updateSchedulingRule", id, R"(,"script":"/a.php","queue_name":"nightly","queue_id":1)"), "true");
    EXPECT_EQ(rule(id).value("queue_id").toByteArray(), nightly);
    ASSERT_EQ(waiting(id).size(), 1);
    EXPECT_EQ(waiting(id).first().value("queue_id").toByteArray(), nightly);
}

// With the scheduler releasing jobs: the re-armed timer releases an
// occurrence that was brought to now at once, not at the rule's next run.
TEST(TaskdRuleRunNowTest, TheOccurrenceIsReleasedAtOnce)
{
    TaskdProcess daemon{{{"idle_timeout", "600"}}};
    QProcess* process = daemon.startReady();
    const QByteArray job = daemon.request(R"({"cmd":"createHttpJob","script":"/rule.php","options":{"interval":"H 1"}})");
    ASSERT_GT(job.toLongLong(), 0) << job.constData();
    const QByteArray rule = daemon.job(job).value(QStringLiteral("schedule_id")).toByteArray();
    EXPECT_EQ(daemon.request(R"({"cmd":"runNowSchedulingRule","rule_id":)" + rule + "}"), "true");
    EXPECT_TRUE(daemon.waitForLog(QStringLiteral("Triggered scheduled job %1").arg(QString::fromLatin1(job)), 1, 20000))
        << daemon.log().toStdString();
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
}
} // namespace
