// The job queue and the event daemon run as the web server's user, started by
// their control scripts as an operator does it so that monitored jobs run as
// that user, beside a node agent and workers that run as root: each client
// reaches each daemon as a daemon of this node, and a reload of the job queue
// goes over its channel instead of becoming a restart as root. Another user of the web
// server's group listening at a stopped daemon's channel is still no daemon
// and hears nothing.

#include "GuiDatabase.h"
#include "MonitorNode.h"
#include "NodeAgent.h"
#include "OutsiderListener.h"
#include "TestFiles.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
using TransportTest::waitUntil;

/// The real user id of a running process, -1 when it is gone.
qint64 uidOf(qint64 pid)
{
    const QByteArray status = TestFiles::read(QStringLiteral("/proc/%1/status").arg(pid));
    const int at = status.indexOf("\nUid:");
    if (at < 0)
        return -1;
    return status.mid(at + 5).trimmed().split('\t').value(0).toLongLong();
}

/// A cart page that throws an exception nobody catches: an issue.
QJsonObject cartRequest()
{
    return QJsonObject{
        {"worker", 1},
        {"uri", "/shop/cart.php"},
        {"headers", QJsonObject{{"Host", "shop.example"}}},
        {"file", "/var/www/html/shop/cart.php"},
        {"script", QJsonArray{QJsonObject{{"throw", "CartException"}, {"message", "empty cart"}, {"line", 31}}}},
    };
}

TEST(DaemonUsersRoad, TaskdAndEventdOfTheWebServersUserAreReachedAsTheNodesDaemonsAndAnOutsiderIsNot)
{
    if (::geteuid() != 0 || !OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root: the daemons run as the web server's user beside a root agent";
    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    ASSERT_TRUE(NodeAgent::installPhp(node));
    node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.blueprint_check_interval", "1"},
                                                       {"kovo_server_daemon.log_verbosity_level", "5"}});
    const TestKovoHost::Identity web = node.worker();
    ASSERT_NE(web.uid, 0u);
    // What the operator gives the user the daemons run as: their databases
    // and the database settings.
    for (const char* name : {"var/db", "var/db/nca.db", "var/db/statistics.db", "var/db/pagecache_purge.db"})
        ASSERT_EQ(::chown(QFile::encodeName(node.path(QLatin1String(name))).constData(), web.uid, web.gid), 0) << name;
    ASSERT_EQ(::chown(QFile::encodeName(node.path(QStringLiteral("etc/kovo_database.ini"))).constData(), 0, web.gid),
              0);

    const auto control = [&](const char* daemon, const char* command) {
        return node.execute(QStringLiteral("runuser"),
                            {QStringLiteral("-u"), QStringLiteral("www-data"), QStringLiteral("--"),
                             node.installedPath(QStringLiteral("bin/%1.sh").arg(QLatin1String(daemon))),
                             QLatin1String(command)});
    };
    // The agent goes after the daemons' own user stopped them (its own stop
    // of the event daemon, as root, finds none of its own), and takes along
    // whatever is left.
    NodeAgent agent(node);
    struct Stop
    {
        const std::function<int(const char*, const char*)> control;
        const NodeAgent& agent;
        ~Stop()
        {
            for (const char* daemon : {"eventd", "taskd"})
                control(daemon, "stop");
            agent.endProcessesOfInstallation();
        }
    } stop{control, agent};
    ASSERT_EQ(control("taskd", "start"), 0);
    ASSERT_EQ(control("eventd", "start"), 0);
    ASSERT_TRUE(TransportTest::waitUntilAccepting(
        node.eventsSocket(), [] { return true; }, LongWaitMs));
    const qint64 taskd = TestFiles::read(node.path(QStringLiteral("tmp/taskd.pid"))).trimmed().toLongLong();
    const qint64 eventd = TestFiles::read(node.path(QStringLiteral("tmp/Eventd.pid"))).trimmed().toLongLong();
    ASSERT_EQ(uidOf(taskd), qint64(web.uid));
    ASSERT_EQ(uidOf(eventd), qint64(web.uid));

    // The deployment daemon is not started: a user of the web server's group
    // that is not its user listens at its channel's name.
    const QString apdChannel = node.path(QStringLiteral("tmp/nca_apd.sock"));
    OutsiderListener outsider({apdChannel}, OutsiderListener::channelStatusReply(), gid_t(web.gid));
    ASSERT_TRUE(outsider.ready());

    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitUntilUp()) << agent.log().toStdString();
    GuiDatabase gui(node);
    const auto cycles = [&] { return agent.log().count(QLatin1String("Node status updated")); };
    ASSERT_TRUE(waitUntil([&] { return cycles() >= 3; }, LongWaitMs)) << agent.log().toStdString();

    // The agent talks to both daemons over their channels; neither is offline
    // for the GUI, and the agent started no event daemon of its own.
    const QString log = agent.log();
    for (const char* channel : {"nca_taskd", "nca_eventd"}) {
        SCOPED_TRACE(channel);
        EXPECT_TRUE(
            log.contains(QStringLiteral("Connection to ' %1 ' established successfully").arg(QLatin1String(channel))))
            << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("Not talking to %1")
                                      .arg(node.path(QStringLiteral("tmp/%1.sock").arg(QLatin1String(channel))))))
            << log.toStdString();
    }
    for (const char* daemon : {"taskd", "eventd"})
        EXPECT_EQ(gui.value(QStringLiteral("SELECT count(*) FROM NCA_MESSAGES WHERE NODE_ID = 0 AND MSG_KEY = '%1'")
                                .arg(QLatin1String(daemon))),
                  QStringLiteral("0"))
            << daemon << "\n"
            << log.toStdString();
    EXPECT_EQ(agent.eventdPid(), eventd);
    EXPECT_EQ(uidOf(taskd), qint64(web.uid));

    // The outsider is refused, said with its uid, and hears nothing.
    EXPECT_TRUE(log.contains(QStringLiteral("Not talking to %1: it is answered by user %2")
                                 .arg(apdChannel, QString::number(OutsiderListener::Uid))))
        << log.toStdString();

    // A root worker's report reaches the event daemon: the GUI (root too)
    // lists its issue and finds the daemon running.
    const TestKovoHost::Result run = node.runRootWorkers({cartRequest()});
    ASSERT_EQ(run.exitCode, 0) << hostDump(run);
    TestKovoHost::Result issues;
    EXPECT_TRUE(waitUntil(
        [&] {
            issues = node.runGui({hostCall("kovo_monitor_is_node_running"), hostCall("kovo_monitor_get_issues_count")});
            return hostResult(issues, "kovo_monitor_get_issues_count").toInt() == 1;
        },
        LongWaitMs))
        << hostDump(issues) << node.eventdLog().toStdString();
    EXPECT_EQ(hostResult(issues, "kovo_monitor_is_node_running"), QJsonValue(true)) << hostDump(issues);

    // Out of service: the agent has the job queue reload over its channel;
    // the daemon is not restarted, and so keeps its user.
    const qint64 disable = gui.insertTask(0, 6);
    ASSERT_GT(disable, 0) << gui.error().toStdString();
    EXPECT_TRUE(agent.waitForLog(QStringLiteral("TASKD reload command sent successfully")))
        << agent.log().toStdString();
    EXPECT_FALSE(agent.log().contains(QLatin1String("Cannot reload TASKD"))) << agent.log().toStdString();
    EXPECT_EQ(TestFiles::read(node.path(QStringLiteral("tmp/taskd.pid"))).trimmed().toLongLong(), taskd);
    EXPECT_EQ(uidOf(taskd), qint64(web.uid));

    EXPECT_EQ(agent.terminate(), 0);
    ASSERT_TRUE(outsider.stop());
    EXPECT_GE(outsider.connections(), 1);
    EXPECT_EQ(outsider.received(), 0);
    EXPECT_EQ(uidOf(eventd), qint64(web.uid));
}
} // namespace
