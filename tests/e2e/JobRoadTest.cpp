// The job queue on one server, with the real programs only: an installation
// laid out by the install step, taskd started and stopped through its control
// script, a PHP application submitting jobs over the daemon's Unix socket
// with its client, jobs run against PHP's built-in server and as PHP and
// shell command lines, a failed job's event reaching the event daemon and the
// GUI's issues module.
#include "JobNode.h"
#include "JobScriptServer.h"
#include "TestPhpServer.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtSql/QSqlQuery>

#include <algorithm>

namespace
{
const int LongWaitMs = MonitorNode::LongWaitMs;

// The operator's rule: a job that cannot be run is an issue.
const char* const s_rules = R"([{"app-id":-1,"rules":[
 {"rule-id":1,"rule-name":"Job failures","rule-parent-id":-1,"app-id":-1,"rule-type":"jq-job-exec-error","enabled":true,"description":"","severity":2,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]}
]}])";

class JobRoad : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char arg0[] = "jobroad";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    /// One call's result; fails the test when the client did not answer.
    QJsonValue call(const QJsonArray& arguments)
    {
        QString failure;
        const QJsonArray results = node.client({arguments}, &failure);
        EXPECT_EQ(results.size(), 1) << failure.toStdString();
        return results.at(0);
    }
    /// A shell command line that notes its run in the runs file after a pause.
    QString noting(const QString& label, const char* pause = "0.3") const
    {
        return QStringLiteral("/bin/sh -c \"sleep %1; echo %2; echo %2 >> %3\"")
            .arg(QLatin1String(pause), label, runsFile());
    }
    /// Like `noting`, but the job first waits until the test opens `gate`: a
    /// loaded machine must not decide whether the job has ended at a check.
    QString gated(const QString& label, const QString& gate) const
    {
        return QStringLiteral("/bin/sh -c \"while [ ! -e %1 ]; do sleep 0.1; done; echo %2; echo %2 >> %3\"")
            .arg(gatePath(gate), label, runsFile());
    }
    QString gatePath(const QString& gate) const { return node.path(QStringLiteral("tmp/gate-") + gate); }
    void open(const QString& gate) const { node.node().writeFile(QStringLiteral("tmp/gate-") + gate, "open"); }
    QString runsFile() const { return node.path(QStringLiteral("tmp/runs")); }
    QStringList runs() const
    {
        return QString::fromUtf8(node.node().readFile(QStringLiteral("tmp/runs"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    static int status(const QVariantMap& row) { return row.value(QStringLiteral("status")).toInt(); }

    JobNode node;
    JobScriptServer scripts;
};

TEST_F(JobRoad, EveryKindOfJobEndsAsItShouldAndARestartLosesAndRepeatsNone)
{
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    ASSERT_TRUE(scripts.isReady()) << "php -S did not start";
    node.node().writeFile(QStringLiteral("etc/monitor_rules.json"), s_rules);
    ASSERT_TRUE(node.node().startEventd()) << node.node().eventdLog().toStdString();
    node.setTaskd({{"max_http_jobs", "4"}});

    QString output;
    ASSERT_EQ(node.control(QStringLiteral("start"), &output), 0) << output.toStdString() << node.log().toStdString();
    ASSERT_GT(node.pid(), 0);
    // A job that fails is not tried again here: its failure is final at once.
    ASSERT_TRUE(node.exec(QStringLiteral("UPDATE jobqueue_queue SET http_job_retry_count = 0")));

    const QString base = QString::fromLatin1(scripts.base());
    const QString phpJob = node.jobFile(QStringLiteral("progress_job.php"));
    QString failure;
    const QJsonArray created = node.client(
        {QJsonArray{"createHttpJob", base + "/status.php?h=0%20all%20fine&count=http", QJsonObject{{"item", 7}},
                    QJsonObject{{"name", "http"}}},
         QJsonArray{"createPHPCliJob", phpJob, QJsonArray{runsFile(), "php"}, QJsonObject{{"name", "php"}}},
         QJsonArray{"createHttpJob", base + "/status.php?h=0&count=recurring", QJsonValue(),
                    QJsonObject{{"name", "recurring"}, {"interval", "S 2"}}},
         QJsonArray{"createCliJob", gated(QStringLiteral("first"), QStringLiteral("first")), QJsonObject{{"name", "first"}}},
         QJsonArray{"createHttpJob", base + "/status.php?code=500", QJsonValue(), QJsonObject{{"name", "broken"}}}},
        &failure);
    ASSERT_EQ(created.size(), 5) << failure.toStdString();
    for (const QJsonValue& id : created)
        ASSERT_TRUE(id.isDouble() && id.toInt() > 0) << QJsonDocument(created).toJson().toStdString();
    const int http = created.at(0).toInt(), php = created.at(1).toInt(), recurring = created.at(2).toInt(),
              first = created.at(3).toInt(), broken = created.at(4).toInt();

    // The successor waits for its predecessor, which is still running.
    const QJsonValue second =
        call({"createCliJob", QStringLiteral("/bin/echo second"), QJsonObject{{"name", "second"}, {"predecessor", first}}});
    ASSERT_GT(second.toInt(), 0) << second.toString().toStdString();
    EXPECT_EQ(call({"getJobStatus", second}).toObject(), (QJsonObject{{"status", 1}}));
    open(QStringLiteral("first"));

    // The HTTP job: the whole answer is its output, the result header's text its message.
    EXPECT_EQ(status(node.ended(http)), 4);
    const QJsonObject httpStatus = call({"getJobStatus", http}).toObject();
    EXPECT_EQ(httpStatus.value("status").toInt(), 4);
    EXPECT_TRUE(httpStatus.value("output").toString().startsWith("HTTP/1.")) << httpStatus.value("output").toString().toStdString();
    EXPECT_TRUE(httpStatus.value("output").toString().endsWith("\r\n\r\nbody of the job"));
    EXPECT_EQ(httpStatus.value("error").toString(), QStringLiteral("all fine"));
    EXPECT_EQ(scripts.calls(QStringLiteral("http")), 1);

    // The PHP job: its success message ends it, its last progress stays.
    EXPECT_EQ(status(node.ended(php)), 4);
    const QJsonObject phpInfo = call({"getJobInfo", php}).toObject();
    EXPECT_EQ(phpInfo.value("status").toInt(), 4);
    EXPECT_EQ(phpInfo.value("type").toInt(), 2);
    EXPECT_EQ(phpInfo.value("output").toString(), QStringLiteral("processed php\n"));
    EXPECT_EQ(phpInfo.value("progress").toInt(), 75) << QJsonDocument(phpInfo).toJson().toStdString();
    EXPECT_EQ(phpInfo.value("progress_message").toString(), QStringLiteral("three quarters"));

    // The dependent pair: the successor starts only once its predecessor ended.
    EXPECT_EQ(status(node.ended(first)), 3);
    const QVariantMap secondRow = node.ended(second.toInt());
    EXPECT_EQ(status(secondRow), 3);
    EXPECT_EQ(call({"getJobStatus", second}).toObject(), (QJsonObject{{"status", 3}, {"output", "second\n"}}));
    EXPECT_GE(secondRow.value(QStringLiteral("start_time")).toDateTime(),
              node.job(first).value(QStringLiteral("end_time")).toDateTime());
    const QJsonArray dependants = call({"getDependentJobs", first}).toArray();
    ASSERT_EQ(dependants.size(), 1);
    EXPECT_EQ(dependants.at(0).toObject().value("id").toInt(), second.toInt());

    // The recurring job: the first occurrence ran, the rule's next one waits.
    EXPECT_EQ(status(node.ended(recurring, 2 * LongWaitMs)), 4);
    const QJsonObject recurringInfo = call({"getJobInfo", recurring}).toObject();
    EXPECT_EQ(recurringInfo.value("schedule").toString(), QStringLiteral("S 2"));
    const int rule = recurringInfo.value("schedule_id").toInt();
    ASSERT_GT(rule, 0);
    ASSERT_TRUE(TransportTest::waitUntil([&] { return scripts.calls(QStringLiteral("recurring")) >= 2; }, LongWaitMs));
    const QJsonObject occurrences = call({"getJobsList", QJsonObject{{"rule_id", rule}}}).toObject();
    EXPECT_GE(occurrences.value("total").toInt(), 2);
    int waiting = 0;
    for (const QJsonValue& job : occurrences.value("jobs").toArray())
        waiting += job.toObject().value("status").toInt() == 9 ? 1 : 0;
    EXPECT_EQ(waiting, 1) << QJsonDocument(occurrences).toJson().toStdString();

    // The failing job: the server's error is final, the rule makes it an issue.
    const QVariantMap brokenRow = node.ended(broken);
    EXPECT_EQ(status(brokenRow), 13) << brokenRow.value(QStringLiteral("error")).toString().toStdString();
    TestKovoHost::Result issues;
    ASSERT_TRUE(TransportTest::waitUntil(
        [&] {
            issues = node.node().runGui(
                {hostCall("kovo_monitor_get_issues", {QJsonObject{}, QJsonArray{0, 10}, QJsonArray{0, true}})});
            return issues.exitCode == 0 && !hostResult(issues, "kovo_monitor_get_issues").toObject().isEmpty();
        },
        LongWaitMs))
        << hostDump(issues) << node.node().eventdLog().toStdString();
    const QJsonObject listed = hostResult(issues, "kovo_monitor_get_issues").toObject();
    ASSERT_EQ(listed.size(), 1) << hostDump(issues);
    const QJsonObject issue = listed.begin()->toObject();
    EXPECT_EQ(issue.value("4").toString(), QStringLiteral("Job failures"));
    EXPECT_EQ(issue.value("5").toInt(), 8);
    EXPECT_EQ(issue.value("8").toString(), base + QStringLiteral("/status.php?code=500"));

    // A stop in the middle of a batch (held until after the restart): the
    // running jobs go back to pending and nothing is lost or run twice after
    // the start; a delayed job and a waiting successor keep their state.
    QList<QJsonArray> batch;
    for (int i = 0; i < 12; ++i)
        batch.append(QJsonArray{"createCliJob", gated(QStringLiteral("r%1").arg(i), QStringLiteral("batch")),
                                QJsonObject{{"name", "batch"}}});
    batch.append(QJsonArray{"createCliJob", noting(QStringLiteral("later")),
                            QJsonObject{{"name", "later"}, {"schedule_time", QDateTime::currentSecsSinceEpoch() + 6}}});
    const QJsonArray batchIds = node.client(batch, &failure);
    ASSERT_EQ(batchIds.size(), 13) << failure.toStdString();
    const QJsonValue last = call({"createCliJob", noting(QStringLiteral("after")),
                                  QJsonObject{{"name", "after"}, {"predecessor", batchIds.at(11)}}});
    ASSERT_GT(last.toInt(), 0);
    ASSERT_TRUE(TransportTest::waitUntil(
        [&] { return !node.rows(QStringLiteral("SELECT id FROM jobqueue_job WHERE name = 'batch' AND status = 2")).isEmpty(); },
        LongWaitMs));
    const QList<QVariantMap> before = node.rows(QStringLiteral("SELECT id, status, output FROM jobqueue_job WHERE id < %1 "
                                                               "AND schedule_id = 0 ORDER BY id").arg(batchIds.at(0).toInt()));
    ASSERT_EQ(node.control(QStringLiteral("stop"), &output), 0) << output.toStdString();
    EXPECT_EQ(node.pid(), 0);
    EXPECT_TRUE(node.rows(QStringLiteral("SELECT id FROM jobqueue_job WHERE status = 2")).isEmpty());
    EXPECT_EQ(node.job(last.toInt()).value(QStringLiteral("status")).toInt(), 1);
    const int stoppedAfter = runs().size();

    open(QStringLiteral("batch"));
    ASSERT_EQ(node.control(QStringLiteral("start"), &output), 0) << output.toStdString();
    for (const QJsonValue& id : batchIds)
        EXPECT_EQ(status(node.ended(id.toInt())), 3) << id.toInt();
    EXPECT_EQ(status(node.ended(last.toInt())), 3);
    QStringList expected{QStringLiteral("php"), QStringLiteral("first"), QStringLiteral("later"), QStringLiteral("after")};
    for (int i = 0; i < 12; ++i)
        expected << QStringLiteral("r%1").arg(i);
    QStringList seen = runs();
    EXPECT_LT(stoppedAfter, seen.size()) << "the stop came after the whole batch";
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
    // The jobs that had ended kept their end.
    EXPECT_EQ(node.rows(QStringLiteral("SELECT id, status, output FROM jobqueue_job WHERE id < %1 AND schedule_id = 0 "
                                       "ORDER BY id").arg(batchIds.at(0).toInt())),
              before);
    EXPECT_EQ(scripts.calls(QStringLiteral("http")), 1);

    ASSERT_EQ(node.control(QStringLiteral("stop")), 0);
    EXPECT_EQ(node.node().stopEventd(), 0);
    EXPECT_FALSE(node.log().contains(QStringLiteral("CRITICAL")));
}

/// Queues a task for the node agent as the GUI does, on the node's nca.db.
bool queueAgentTask(const JobNode& node, int task)
{
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("gui"));
        db.setDatabaseName(node.path(QStringLiteral("var/db/nca.db")));
        ok = db.open() && QSqlQuery(db).exec(
                              QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) VALUES (-1, %1, '')").arg(task));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("gui"));
    return ok;
}

// The node agent restarts the job queue daemon through its restart manager
// (the control script) when a restart task comes, and talks to the running
// daemon over its channel when the server is taken out of service: the
// daemon reloads with job execution off and says so to the agent.
TEST_F(JobRoad, TheNodeAgentStartsTheDaemonAndReloadsItOverTheChannel)
{
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    node.node().setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.log_verbosity_level", "5"}});
    node.setTaskd({{"daemon.log_verbosity_level", "5"}});
    // The node's internal web server, which the agent asks for the running PHP's state.
    TestPhpServer php;
    ASSERT_TRUE(php.isReady()) << "php -S did not start";
    node.node().setDirectives(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                              {{"kovo.user_webserver_port", QByteArray::number(php.port())}});
    QProcess agent;
    // Whatever the test's end, the agent goes, and the event daemon it started
    // with it (the job queue daemon goes with the node).
    struct AgentStop
    {
        QProcess& agent;
        const JobNode& node;
        ~AgentStop()
        {
            if (agent.state() != QProcess::NotRunning) {
                agent.terminate();
                if (!agent.waitForFinished(LongWaitMs)) {
                    agent.kill();
                    agent.waitForFinished(LongWaitMs);
                }
            }
            QProcess stop;
            stop.start(node.path(QStringLiteral("bin/eventd.sh")), {QStringLiteral("stop")});
            stop.waitForFinished(LongWaitMs);
        }
    } agentStop{agent, node};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KOVO_TMPDIR"), node.node().tmp());
    agent.setProcessEnvironment(env);
    agent.setProcessChannelMode(QProcess::ForwardedChannels);
    agent.start(node.path(QStringLiteral("bin/nca")), {node.path(QStringLiteral("etc/nca.ini")), QStringLiteral("-e")});
    const auto agentLog = [&] { return QString::fromUtf8(node.node().readFile(QStringLiteral("var/log/nca.log"))); };
    const auto waitForAgent = [&](const QString& text) {
        return TransportTest::waitUntil([&] { return agentLog().contains(text) || agent.state() == QProcess::NotRunning; },
                                        LongWaitMs) &&
               agentLog().contains(text);
    };
    ASSERT_TRUE(waitForAgent(QStringLiteral("This Kovo Server instance is now working in Single Server Mode")))
        << agentLog().toStdString();
    EXPECT_EQ(node.pid(), 0) << "the agent starts only the event daemon by itself";

    // Restart task of the job queue daemon: stop and start through the control script.
    ASSERT_TRUE(queueAgentTask(node, 18));
    ASSERT_TRUE(waitForAgent(QStringLiteral("taskd.sh start ... done"))) << agentLog().toStdString();
    ASSERT_TRUE(TransportTest::waitUntil([&] { return node.pid() > 0; }, LongWaitMs));
    const qint64 started = node.pid();
    ASSERT_TRUE(node.waitForLog(QStringLiteral("Starting NCA IPC Server..."))) << node.log().toStdString();
    // The daemon serves applications.
    QString failure;
    const QJsonArray id = node.client({QJsonArray{"createCliJob", QStringLiteral("/bin/echo served")}}, &failure);
    ASSERT_EQ(id.size(), 1) << failure.toStdString() << node.log().toStdString();
    EXPECT_EQ(node.ended(id.at(0).toInt()).value(QStringLiteral("output")).toString(), QStringLiteral("served\n"));

    // Out of service: the agent has the daemon reload over the channel, which
    // answers "reloading"; job execution switched off in its configuration
    // takes effect without a restart.
    node.setTaskd({{"execute_jobs", "0"}});
    ASSERT_TRUE(queueAgentTask(node, 6));
    ASSERT_TRUE(waitForAgent(QStringLiteral("TASKD reload command sent successfully"))) << agentLog().toStdString();
    EXPECT_TRUE(node.waitForLog(QStringLiteral("Sent OK reply to NCA"))) << node.log().toStdString();
    EXPECT_EQ(node.pid(), started) << "reloaded, not restarted";
    // A job submitted now is kept, not run: the daemon's scheduler has had
    // two passes over the queue after it (so at least one began after the
    // job was stored) and left it waiting.
    const QString refusal = QStringLiteral("Will not execute any jobs (disabled or execution_queues is empty)");
    const int passesBefore = node.log().count(refusal);
    const QJsonArray kept = node.client({QJsonArray{"createCliJob", QStringLiteral("/bin/echo later")}});
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(node.waitForLog(refusal, passesBefore + 2)) << node.log().toStdString();
    EXPECT_EQ(node.job(kept.at(0).toInt()).value(QStringLiteral("status")).toInt(), 0);

    EXPECT_EQ(node.control(QStringLiteral("stop")), 0);
}
} // namespace
