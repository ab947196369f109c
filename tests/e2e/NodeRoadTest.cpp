// A single server driven as the GUI drives it: the node agent program on a
// fresh installation laid out by the install step, the event daemon it
// starts, tasks written into NCA_TASKS and what the GUI reads back.

#include "GuiDatabase.h"
#include "MonitorNode.h"
#include "NodeAgent.h"
#include "TestFiles.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>

#include <csignal>
#include <sys/sem.h>
#include <unistd.h>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
using TransportTest::waitUntil;

/// A single server's installation with its PHP, the agent logging its tasks.
class NodeRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(node.isValid()) << node.error().toStdString();
        ASSERT_TRUE(NodeAgent::installPhp(node));
        node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.log_verbosity_level", "5"}});
    }

    /// Starts the agent and waits until it is up and its event daemon answers.
    void bringUp(NodeAgent& agent)
    {
        ASSERT_TRUE(agent.start());
        ASSERT_TRUE(agent.waitUntilUp()) << agent.log().toStdString();
        ASSERT_TRUE(waitUntil([&] { return agent.eventdPid() > 0; }, LongWaitMs))
            << "the agent did not start the event daemon\n"
            << agent.log().toStdString();
        ASSERT_TRUE(TransportTest::waitUntilAccepting(
            node.eventsSocket(), [] { return true; }, LongWaitMs));
    }

    /// Waits until the agent has taken the task row and is done with it.
    bool waitForTaskDone(const GuiDatabase& gui, qint64 sequence) const
    {
        return waitUntil(
            [&] {
                return gui.value(QStringLiteral("SELECT count(*) FROM NCA_TASKS WHERE NCA_TASKS_SEQUENCE = %1")
                                     .arg(sequence)) == QLatin1String("0");
            },
            LongWaitMs);
    }

    /// The value of a directive as the real PHP command line reads the
    /// installation's php.ini.
    QString phpReads(const QString& directive) const
    {
        QProcess php;
        php.start(node.path(QStringLiteral("php/active/bin/php")),
                  {QStringLiteral("-n"), QStringLiteral("-c"), node.path(QStringLiteral("php/active/etc/php.ini")),
                   QStringLiteral("-r"), QStringLiteral("echo ini_get('%1');").arg(directive)});
        php.waitForFinished(LongWaitMs);
        return QString::fromUtf8(php.readAllStandardOutput());
    }

    MonitorNode node;
};

/// The files whose names carry the marker in a directory (not below it).
QStringList filesMarked(const QString& dir, const QString& marker)
{
    QStringList found;
    for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::System | QDir::Hidden))
        if (name.contains(marker))
            found << dir + QLatin1Char('/') + name;
    return found;
}

/// The System V semaphore an id file names, -1 for none.
int semaphoreNamedIn(const QString& idFile)
{
    bool number = false;
    const int id = TestFiles::read(idFile).trimmed().toInt(&number);
    return number ? id : -1;
}

bool semaphoreExists(int id)
{
    return id >= 0 && ::semctl(id, 0, GETVAL) >= 0;
}

/// A cart page that warns, then throws an exception nobody catches.
QJsonObject cartRequest()
{
    return QJsonObject{
        {"worker", 1},
        {"uri", "/shop/cart.php"},
        {"headers", QJsonObject{{"Host", "shop.example"}}},
        {"file", "/var/www/html/shop/cart.php"},
        {"script",
         QJsonArray{
             QJsonObject{{"error", "E_WARNING"}, {"message", "Undefined variable: items"}, {"line", 30}},
             QJsonObject{{"throw", "CartException"}, {"message", "empty cart"}, {"line", 31}},
         }},
    };
}
} // namespace

TEST_F(NodeRoad, TheAgentComesUpHeartbeatsRestartsAKilledEventdByTaskAndStopsLeavingNothing)
{
    // A mark in every name of a key file the node's processes make, so that
    // one made outside the test's tree would be found.
    const QString marker = QStringLiteral("noderoad%1").arg(::getpid());
    NodeAgent agent(node, {QStringLiteral("INSTALLATION_UID=") + marker});
    bringUp(agent);
    // The status channel opens a moment after the events socket.
    EXPECT_TRUE(waitUntil([&] { return agent.eventdStatus() == 0; }, LongWaitMs))
        << "the event daemon's status channel does not answer";

    // The node and its heartbeat, as the GUI reads them: a single server is
    // node 0, with its profile (the installation's PHP); the scheduler's first
    // cycle may already have written node 0's status row, and no other.
    GuiDatabase gui(node);
    EXPECT_EQ(gui.rows(QStringLiteral("SELECT NODE_ID, PHPVERSION FROM NCA_NODES_PROFILE")),
              (QList<QStringList>{{"0", "8.2"}}));
    EXPECT_EQ(gui.value(QStringLiteral("SELECT count(*) FROM NCA_NODES WHERE NODE_ID <> 0")), QStringLiteral("0"));
    const auto beat = [&] {
        return gui.value(QStringLiteral("SELECT LAST_UPDATED FROM NCA_TIMESTAMP WHERE NODE_ID = 0")).toLongLong();
    };
    ASSERT_TRUE(waitUntil([&] { return beat() > 0; }, LongWaitMs)) << agent.log().toStdString();
    const qint64 firstBeat = beat();
    EXPECT_TRUE(waitUntil([&] { return beat() > firstBeat; }, LongWaitMs)) << "no heartbeat after " << firstBeat;

    // The event daemon dies; the operator restarts it from the GUI.
    const qint64 killed = agent.eventdPid();
    ASSERT_EQ(::kill(pid_t(killed), SIGKILL), 0);
    // Gone, reaped too: the restart manager takes any process its pid file
    // names for the running daemon.
    ASSERT_TRUE(waitUntil([&] { return agent.eventdPid() == 0; }, LongWaitMs));
    const qint64 restart = gui.insertTask(0, 16);
    ASSERT_GT(restart, 0) << gui.error().toStdString();
    ASSERT_TRUE(waitForTaskDone(gui, restart)) << agent.log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return agent.eventdPid() > 0; }, LongWaitMs)) << agent.log().toStdString();
    EXPECT_NE(agent.eventdPid(), killed);
    EXPECT_TRUE(agent.waitForLog(QStringLiteral("Processing: Task Sequence: %1, Task Id 16").arg(restart)));
    // The agent's own daemon check now holds the event daemon's channel:
    // it is the agent that must reach the restarted daemon.
    EXPECT_TRUE(agent.waitForLog(QStringLiteral("Connection to ' nca_eventd ' established successfully")))
        << agent.log().toStdString();
    EXPECT_FALSE(agent.log().contains(QStringLiteral("Daemon eventd is not responding")));

    // The agent's log semaphore lies in the node's tree, not elsewhere.
    const int logSemaphore =
        semaphoreNamedIn(node.path(QStringLiteral("tmp/ksemfile_nca_rotationSem%1_semid").arg(marker)));
    EXPECT_TRUE(semaphoreExists(logSemaphore));

    // SIGTERM stops the agent cleanly; the event daemon, which outlives it
    // by design, goes with its control script as the run script does it.
    EXPECT_EQ(agent.terminate(), 0);
    const QString log = agent.log();
    EXPECT_TRUE(log.contains(QLatin1String("Shutting down...completed"))) << log.toStdString();
    EXPECT_EQ(agent.eventdControl(QStringLiteral("stop")), 0);
    EXPECT_TRUE(waitUntil([&] { return agent.processesOfInstallation().isEmpty(); }, LongWaitMs))
        << "still running: "
        << QStringList([&] {
               QStringList pids;
               for (qint64 pid : agent.processesOfInstallation())
                   pids << QString::number(pid);
               return pids;
           }())
               .join(QLatin1Char(' '))
               .toStdString();
    // The agent removed its log's semaphore; nothing of the node lies
    // outside its tree.
    EXPECT_FALSE(semaphoreExists(logSemaphore));
    for (const QString& dir : {QStringLiteral("/"), QStringLiteral("/tmp"), QDir::tempPath()})
        EXPECT_EQ(filesMarked(dir, marker), QStringList()) << dir.toStdString();
}

TEST_F(NodeRoad, AMonitoredRequestsIssueIsListedWithTheEventDaemonTheAgentStarted)
{
    NodeAgent agent(node);
    bringUp(agent);

    TestKovoHost::Result run = node.runWorkers({cartRequest()});
    ASSERT_EQ(run.exitCode, 0) << hostDump(run);
    // The GUI's issues module lists the uncaught exception (the installed
    // rules report fatal errors only).
    TestKovoHost::Result gui;
    ASSERT_TRUE(waitUntil(
        [&] {
            gui = node.runGui({hostCall("kovo_monitor_get_issues_count")});
            return hostResult(gui, "kovo_monitor_get_issues_count").toInt() == 1;
        },
        LongWaitMs))
        << hostDump(gui) << node.eventdLog().toStdString();
    gui = node.runGui({hostCall("kovo_monitor_get_issues", {QJsonObject{}, QJsonArray{0, 50}, QJsonArray{0, true}})});
    const QJsonObject issues = hostResult(gui, "kovo_monitor_get_issues").toObject();
    ASSERT_EQ(issues.size(), 1) << hostDump(gui);
    const QJsonObject issue = issues.begin().value().toObject();
    EXPECT_EQ(issue.value(QStringLiteral("11")).toVariant().toInt(), 31) << hostDump(gui);
    EXPECT_TRUE(agent.running());
}

TEST_F(NodeRoad, TheBlueprintIsSeededFromTheInstallationsPhp)
{
    GTEST_SKIP() << "blueprint seeding at start-up is not built yet (drift-blueprint)";
    NodeAgent agent(node);
    bringUp(agent);
    GuiDatabase gui(node);
    ASSERT_TRUE(waitUntil(
        [&] {
            return gui.value(QStringLiteral("SELECT DISK_VALUE FROM NCA_PHP_DIRECTIVES WHERE NAME = 'memory_limit' "
                                            "AND PHP_VERSION = '8.2'")) == QLatin1String("128M");
        },
        LongWaitMs))
        << agent.log().toStdString();
    EXPECT_EQ(gui.value(QStringLiteral("SELECT DISK_VALUE FROM NCA_PHP_DIRECTIVES WHERE NAME = 'max_execution_time' "
                                       "AND PHP_VERSION = '8.2'")),
              QStringLiteral("30"));
}

TEST_F(NodeRoad, ADirectiveSetByTaskReachesPhpIniAndTheRealPhpReadsIt)
{
    GTEST_SKIP() << "the directive tasks (save and apply the blueprint) are not built yet";
    NodeAgent agent(node);
    bringUp(agent);
    GuiDatabase gui(node);
    EXPECT_EQ(phpReads(QStringLiteral("memory_limit")), QStringLiteral("128M"));
    const qint64 sequence =
        gui.insertTask(-1, 2, R"({"phpVersions": ["8.2"], "directives": [{"name": "memory_limit", "value": "256M"}]})");
    ASSERT_GT(sequence, 0) << gui.error().toStdString();
    ASSERT_TRUE(waitForTaskDone(gui, sequence)) << agent.log().toStdString();
    EXPECT_TRUE(
        waitUntil([&] { return phpReads(QStringLiteral("memory_limit")) == QLatin1String("256M"); }, LongWaitMs))
        << agent.log().toStdString();
    EXPECT_EQ(gui.value(QStringLiteral("SELECT DISK_VALUE FROM NCA_PHP_DIRECTIVES WHERE NAME = 'memory_limit' "
                                       "AND PHP_VERSION = '8.2'")),
              QStringLiteral("256M"));
}

TEST_F(NodeRoad, AHandEditOfPhpIniIsANodeMessageWithinOneCycleUntilReverted)
{
    GTEST_SKIP() << "the scheduler's directive checks and their node messages are not built yet (drift-checks)";
    node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.blueprint_check_interval", "2"}});
    NodeAgent agent(node);
    bringUp(agent);
    GuiDatabase gui(node);
    const QByteArray original = node.readFile(QStringLiteral("php/8.2/etc/php.ini"));
    const auto messages = [&] {
        return gui
            .value(QStringLiteral("SELECT count(*) FROM NCA_MESSAGES WHERE NODE_ID = 0 AND "
                                  "(MSG_KEY LIKE '%memory_limit%' OR DETAILS LIKE '%memory_limit%')"))
            .toInt();
    };
    ASSERT_EQ(messages(), 0);
    QByteArray edited = original;
    edited.replace("memory_limit=128M", "memory_limit=64M");
    node.writeFile(QStringLiteral("php/8.2/etc/php.ini"), edited);
    EXPECT_TRUE(waitUntil([&] { return messages() > 0; }, 3 * 2000 + 5000)) << agent.log().toStdString();
    node.writeFile(QStringLiteral("php/8.2/etc/php.ini"), original);
    EXPECT_TRUE(waitUntil([&] { return messages() == 0; }, 3 * 2000 + 5000)) << agent.log().toStdString();
}

TEST_F(NodeRoad, AKilledEventdIsReportedAsANodeMessage)
{
    GTEST_SKIP() << "the scheduler's daemon checks and their node messages are not built yet (drift-checks)";
    NodeAgent agent(node);
    bringUp(agent);
    GuiDatabase gui(node);
    ASSERT_EQ(::kill(pid_t(agent.eventdPid()), SIGKILL), 0);
    EXPECT_TRUE(waitUntil(
        [&] {
            return gui.value(QStringLiteral("SELECT count(*) FROM NCA_MESSAGES WHERE NODE_ID = 0 AND "
                                            "(MSG_KEY LIKE '%eventd%' OR DETAILS LIKE '%eventd%')"))
                       .toInt() > 0;
        },
        LongWaitMs))
        << agent.log().toStdString();
}

TEST_F(NodeRoad, AVirtualHostAddedByTaskPassesTheRealConfigurationTest)
{
    GTEST_SKIP() << "the virtual-host tasks are not built yet (vhost-tasks)";
    node.setDirectives(QStringLiteral("etc/KovoGlobalDirectives.ini"), {{"kovo.webserver_type", "nginx"}});
    NodeAgent agent(node);
    bringUp(agent);
    GuiDatabase gui(node);
    const QString docroot = node.path(QStringLiteral("var/www/shop"));
    QDir().mkpath(docroot);
    const qint64 sequence = gui.insertTask(
        -1, 43, QStringLiteral(R"({"name": "shop.example", "port": 80, "docroot": "%1"})").arg(docroot).toUtf8());
    ASSERT_GT(sequence, 0) << gui.error().toStdString();
    ASSERT_TRUE(waitForTaskDone(gui, sequence)) << agent.log().toStdString();
    EXPECT_EQ(gui.value(QStringLiteral("SELECT count(*) FROM NCA_VHOSTS WHERE NAME = 'shop.example'")),
              QStringLiteral("1"));
    const QString config = node.path(QStringLiteral("etc/nginx/nginx.conf"));
    ASSERT_TRUE(QFileInfo::exists(config)) << agent.log().toStdString();
    QProcess test;
    test.setProcessChannelMode(QProcess::MergedChannels);
    test.start(QStringLiteral("/usr/sbin/nginx"), {QStringLiteral("-t"), QStringLiteral("-c"), config});
    ASSERT_TRUE(test.waitForFinished(LongWaitMs));
    EXPECT_EQ(test.exitCode(), 0) << test.readAll().toStdString();
}
