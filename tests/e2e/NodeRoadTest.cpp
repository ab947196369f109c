// A single server driven as the GUI drives it: the node agent program on a
// fresh installation laid out by the install step, the event daemon it
// starts, tasks written into NCA_TASKS and what the GUI reads back.

#include "GuiDatabase.h"
#include "MonitorNode.h"
#include "NodeAgent.h"
#include "TestFiles.h"
#include "TransportTestSupport.h"
#include "WebServersUnderTest.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtNetwork/QTcpServer>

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

    /// The scheduler's checks every second instead of every thirty, as an
    /// operator may set it.
    void checkOften() const
    {
        node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.blueprint_check_interval", "1"}});
    }

    /// Scheduler cycles that ran to their end (each writes the node's
    /// status and its messages).
    static int cyclesDone(const NodeAgent& agent) { return agent.log().count(QLatin1String("Node status updated")); }

    /// Until `count` more cycles have written their findings, so that at
    /// least one of them started after the call.
    static bool waitForCycles(const NodeAgent& agent, int count)
    {
        const int done = cyclesDone(agent);
        return waitUntil([&] { return cyclesDone(agent) >= done + count; }, LongWaitMs);
    }

    /// The node messages the GUI lists for a key (a directive, a daemon).
    static int messagesAbout(const GuiDatabase& gui, const QString& key)
    {
        return gui
            .value(QStringLiteral("SELECT count(*) FROM NCA_MESSAGES WHERE NODE_ID = 0 AND MSG_KEY = '%1'").arg(key))
            .toInt();
    }

    MonitorNode node;
};

int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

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
    checkOften();
    NodeAgent agent(node, {QStringLiteral("INSTALLATION_UID=") + marker});
    bringUp(agent);

    // The node and its heartbeat, as the GUI reads them: a single server is
    // node 0, with its profile (the installation's PHP) and no other node.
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
    // The event daemon's status channel answers the agent, its one client
    // (it serves one connection at a time and the agent keeps it): the
    // agent's checks list nothing about the daemon.
    EXPECT_TRUE(agent.waitForLog(QStringLiteral("Connection to ' nca_eventd ' established successfully")))
        << agent.log().toStdString();
    EXPECT_TRUE(waitForCycles(agent, 2));
    EXPECT_EQ(messagesAbout(gui, QStringLiteral("eventd")), 0) << agent.log().toStdString();

    // The event daemon dies; the operator restarts it from the GUI.
    const qint64 killed = agent.eventdPid();
    ASSERT_EQ(::kill(pid_t(killed), SIGKILL), 0);
    // Gone, reaped too: the restart manager takes any process its pid file
    // names for the running daemon.
    ASSERT_TRUE(waitUntil([&] { return agent.eventdPid() == 0; }, LongWaitMs));
    const int beforeRestart = agent.log().size();
    const qint64 restart = gui.insertTask(0, 16);
    ASSERT_GT(restart, 0) << gui.error().toStdString();
    ASSERT_TRUE(waitForTaskDone(gui, restart)) << agent.log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return agent.eventdPid() > 0; }, LongWaitMs)) << agent.log().toStdString();
    EXPECT_NE(agent.eventdPid(), killed);
    EXPECT_TRUE(agent.waitForLog(QStringLiteral("Processing: Task Sequence: %1, Task Id 16").arg(restart)));
    // The agent's own daemon check holds the event daemon's channel: it is
    // the agent that must reach the restarted daemon, and the GUI then
    // lists no message about it (a check that fell while it was down may
    // have listed one).
    EXPECT_TRUE(waitUntil(
        [&] {
            return agent.log()
                .mid(beforeRestart)
                .contains(QLatin1String("Connection to ' nca_eventd ' established successfully"));
        },
        LongWaitMs))
        << agent.log().toStdString();
    EXPECT_TRUE(waitForCycles(agent, 2));
    EXPECT_TRUE(waitUntil([&] { return messagesAbout(gui, QStringLiteral("eventd")) == 0; }, LongWaitMs))
        << agent.log().toStdString();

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
    NodeAgent agent(node);
    bringUp(agent);
    // The blueprint the GUI shows: each directive of the installation's
    // php.ini with the value the file holds.
    GuiDatabase gui(node);
    const QString phpIni = node.path(QStringLiteral("php/8.2/etc/php.ini"));
    const auto seeded = [&](const char* name) {
        return gui.value(QStringLiteral("SELECT DISK_VALUE FROM NCA_PHP_EXTENSIONS_DIRECTIVES WHERE NAME = '%1' "
                                        "AND PHP_VERSION = '8.2' AND INI_FILE = '%2'")
                             .arg(QLatin1String(name), phpIni));
    };
    EXPECT_EQ(seeded("memory_limit"), QStringLiteral("128M")) << agent.log().toStdString();
    EXPECT_EQ(seeded("max_execution_time"), QStringLiteral("30"));
    EXPECT_EQ(seeded("display_errors"), QStringLiteral("Off"));
    // What only the running PHP knows is there too, from its defaults.
    EXPECT_NE(
        gui.value(QStringLiteral("SELECT count(*) FROM NCA_PHP_EXTENSIONS_DIRECTIVES WHERE NAME = 'post_max_size' "
                                 "AND PHP_VERSION = '8.2'")),
        QStringLiteral("0"));
}

TEST_F(NodeRoad, ADirectiveSetByTaskReachesPhpIniAndTheRealPhpReadsIt)
{
    NodeAgent agent(node);
    bringUp(agent);
    GuiDatabase gui(node);
    EXPECT_EQ(phpReads(QStringLiteral("memory_limit")), QStringLiteral("128M"));
    const qint64 sequence =
        gui.insertTask(-1, 2, R"({"phpVersions": ["8.2"], "directives": [{"name": "memory_limit", "value": "256M"}]})");
    ASSERT_GT(sequence, 0) << gui.error().toStdString();
    ASSERT_TRUE(waitForTaskDone(gui, sequence)) << agent.log().toStdString();
    EXPECT_EQ(phpReads(QStringLiteral("memory_limit")), QStringLiteral("256M")) << agent.log().toStdString();
    EXPECT_EQ(
        gui.value(QStringLiteral("SELECT DISK_VALUE FROM NCA_PHP_EXTENSIONS_DIRECTIVES WHERE NAME = 'memory_limit' "
                                 "AND PHP_VERSION = '8.2' AND INI_FILE = '%1'")
                      .arg(node.path(QStringLiteral("php/8.2/etc/php.ini")))),
        QStringLiteral("256M"));
    // The file keeps the rest as the installer left it (the writer drops
    // the last line break).
    EXPECT_EQ(node.readFile(QStringLiteral("php/8.2/etc/php.ini")).trimmed().toStdString(),
              "[PHP]\nmemory_limit=256M\nmax_execution_time=30\ndisplay_errors=Off");
}

TEST_F(NodeRoad, AHandEditOfPhpIniIsANodeMessageWithinOneCycleUntilReverted)
{
    checkOften();
    NodeAgent agent(node);
    bringUp(agent);
    GuiDatabase gui(node);
    const QString phpIni = QStringLiteral("php/8.2/etc/php.ini");
    const QByteArray original = node.readFile(phpIni);
    const auto message = [&] {
        return gui.rows(QStringLiteral("SELECT MSG_KEY, DETAILS FROM NCA_MESSAGES WHERE NODE_ID = 0 AND "
                                       "MSG_KEY = 'memory_limit'"));
    };
    // Cycles have run with the files as seeded: nothing to say about them.
    ASSERT_TRUE(waitForCycles(agent, 2)) << agent.log().toStdString();
    ASSERT_EQ(message(), QList<QStringList>());

    QByteArray edited = original;
    edited.replace("memory_limit=128M", "memory_limit=64M");
    ASSERT_NE(edited, original);
    node.writeFile(phpIni, edited);
    // Within a cycle on an idle machine; the deadline allows for a loaded one.
    ASSERT_TRUE(waitUntil([&] { return !message().isEmpty(); }, LongWaitMs)) << agent.log().toStdString();
    const QString details = message().value(0).value(1);
    EXPECT_TRUE(details.contains(QLatin1String("128M")) && details.contains(QLatin1String("64M")))
        << details.toStdString();
    // The edit is the operator's: the agent reports it and leaves the file alone.
    EXPECT_EQ(node.readFile(phpIni), edited);

    node.writeFile(phpIni, original);
    EXPECT_TRUE(waitUntil([&] { return message().isEmpty(); }, LongWaitMs)) << agent.log().toStdString();
}

TEST_F(NodeRoad, AKilledEventdIsReportedAsANodeMessage)
{
    checkOften();
    NodeAgent agent(node);
    bringUp(agent);
    GuiDatabase gui(node);
    const auto offline = [&] { return messagesAbout(gui, QStringLiteral("eventd")); };
    // The agent's checks have seen the event daemon answer.
    ASSERT_TRUE(waitForCycles(agent, 2)) << agent.log().toStdString();
    ASSERT_EQ(offline(), 0) << agent.log().toStdString();
    ASSERT_EQ(::kill(pid_t(agent.eventdPid()), SIGKILL), 0);
    EXPECT_TRUE(waitUntil([&] { return offline() > 0; }, LongWaitMs)) << agent.log().toStdString();
    // The node is in error for the GUI.
    EXPECT_EQ(gui.value(QStringLiteral("SELECT STATUS_CODE FROM NCA_NODES WHERE NODE_ID = 0")), QStringLiteral("1"));

    // Started again by its control script, it answers and the message goes.
    ASSERT_TRUE(waitUntil([&] { return agent.eventdPid() == 0; }, LongWaitMs));
    ASSERT_EQ(agent.eventdControl(QStringLiteral("start")), 0);
    EXPECT_TRUE(waitUntil([&] { return offline() == 0; }, LongWaitMs)) << agent.log().toStdString();
}

TEST_F(NodeRoad, AVirtualHostAddedByTaskPassesTheRealConfigurationTest)
{
    // The node's web server: the machine's Apache on a configuration of its
    // own that includes the installation's sites.d, never the system's.
    const QString web = node.path(QStringLiteral("web"));
    const QString sited = node.path(QStringLiteral("etc/sites.d"));
    ASSERT_TRUE(QDir().mkpath(sited));
    const QString apacheCtl = WebServersUnderTest::apache(web, sited, freePort());
    const QString mainFile = web + QStringLiteral("/conf/apache2.conf");
    node.setDirectives(QStringLiteral("etc/KovoGlobalDirectives.ini"), {{"kovo.webserver_type", "apache"}});
    node.setDirectives(QStringLiteral("etc/nca.ini"),
                       {{"kovo_server_daemon.webserver.apache.ctl", apacheCtl.toUtf8()},
                        {"kovo_server_daemon.webserver_config_file", mainFile.toUtf8()}});
    NodeAgent agent(node);
    bringUp(agent);
    GuiDatabase gui(node);

    // The GUI's form: the host's name and port and the template it chose.
    const int port = freePort();
    const QJsonObject entry{{"name", "shop.example"},
                            {"port", port},
                            {"template", "<VirtualHost 127.0.0.1:${port}>\n"
                                         "    ServerName ${vhost}\n"
                                         "    DocumentRoot \"${docroot}\"\n"
                                         "</VirtualHost>\n"}};
    const qint64 sequence = gui.insertTask(-1, 43, QJsonDocument(QJsonArray{entry}).toJson(QJsonDocument::Compact));
    ASSERT_GT(sequence, 0) << gui.error().toStdString();
    ASSERT_TRUE(waitForTaskDone(gui, sequence)) << agent.log().toStdString();

    // The GUI reads the verdict, the host and the node's restart request.
    EXPECT_EQ(
        QJsonDocument::fromJson(
            gui.value(QStringLiteral("SELECT REPLY_BODY FROM NCA_REPLIES WHERE NCA_TASKS_SEQUENCE = %1").arg(sequence))
                .toUtf8())
            .object(),
        (QJsonObject{{"success", 1}, {"message", ""}}))
        << agent.log().toStdString();
    const QList<QStringList> hosts = gui.rows(
        QStringLiteral("SELECT h.NAME, b.PORT, h.OWNER, h.CONFIG_FILE, n.STATUS FROM NCA_VHOSTS h "
                       "JOIN NCA_VHOSTS_BINDINGS b ON b.VHOST_ID = h.ID JOIN NCA_VHOSTS_NODES n ON n.VHOST_ID = h.ID "
                       "WHERE h.NAME = 'shop.example' AND n.NODE_ID = 0"));
    const QString file = sited + QStringLiteral("/vhost_http_shop.example_%1.conf").arg(port);
    // Created by the product, deployed on this node.
    EXPECT_EQ(hosts, (QList<QStringList>{{"shop.example", QString::number(port), "1", file, "2"}}))
        << agent.log().toStdString();
    ASSERT_TRUE(QFileInfo::exists(file));
    EXPECT_TRUE(TestFiles::read(file).contains("ServerName shop.example"));

    // The real configuration test reads the new host and accepts it.
    QProcess test;
    test.setProcessChannelMode(QProcess::MergedChannels);
    test.start(apacheCtl, {QStringLiteral("-S")});
    ASSERT_TRUE(test.waitForFinished(LongWaitMs));
    const QString hostsDump = QString::fromUtf8(test.readAll());
    EXPECT_EQ(test.exitCode(), 0) << hostsDump.toStdString();
    EXPECT_TRUE(hostsDump.contains(QStringLiteral("shop.example"))) << hostsDump.toStdString();
    test.start(apacheCtl, {QStringLiteral("configtest")});
    ASSERT_TRUE(test.waitForFinished(LongWaitMs));
    const QString verdict = QString::fromUtf8(test.readAll());
    EXPECT_EQ(test.exitCode(), 0) << verdict.toStdString();
    EXPECT_TRUE(verdict.contains(QLatin1String("Syntax OK"))) << verdict.toStdString();
    // Testing the configuration started no web server.
    EXPECT_FALSE(QFileInfo::exists(web + QStringLiteral("/apache.pid")));
}
