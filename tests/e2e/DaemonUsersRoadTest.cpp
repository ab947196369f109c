// The job queue and the event daemon declared for the web server's user, as
// the README has an operator do it so that monitored jobs run as that user,
// and started by root's control scripts beside a node agent and workers that
// run as root: each client reaches each daemon as a daemon of this node, a
// reload of the job queue goes over its channel instead of becoming a
// restart, and the GUI's restarts keep each daemon's user. Another user of
// the web server's group, or the web server's user itself, listening at the
// channel of a daemon not declared for it is still no daemon and hears
// nothing. Root's control commands reach the daemon of its
// declared user; that other user's pid file is never signalled. The
// declaration changed while the node is in service reaches the running agent
// and workers without a restart; a line removed leaves the GUI's stop and
// restart one daemon of the user declared now, an invalid file stops
// nothing, and the README's lines that take the job queue's line out again
// leave the agent refusing nobody.

#include "DaemonUsersNode.h"
#include "OutsiderListener.h"
#include "TestFiles.h"
#include "TestWait.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QVector>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
using TransportTest::waitUntil;
using ScriptRun = DaemonUsersNode::ScriptRun;

/// The real user id of a running process, -1 when it is gone.
qint64 uidOf(qint64 pid)
{
    const QByteArray status = TestFiles::read(QStringLiteral("/proc/%1/status").arg(pid));
    const int at = status.indexOf("\nUid:");
    if (at < 0)
        return -1;
    return status.mid(at + 5).trimmed().split('\t').value(0).toLongLong();
}

qint64 ownerOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_uid) : -1;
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
    DaemonUsersNode node(DaemonUsersNode::Agent | DaemonUsersNode::Declared);
    ASSERT_TRUE(node.ready());
    const TestKovoHost::Identity& web = node.web();
    NodeAgent& agent = node.agent();
    ASSERT_TRUE(node.rootStarts({QStringLiteral("taskd"), QStringLiteral("eventd")}));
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
    // Nor is the web server's user itself a daemon it is not declared for:
    // its process at the statistics daemon's channel is taken for none.
    const QString statsdChannel = node.path(QStringLiteral("tmp/nca_statsd.sock"));
    OutsiderListener undeclared({statsdChannel}, OutsiderListener::channelStatusReply(), gid_t(web.gid),
                                uid_t(web.uid));
    ASSERT_TRUE(undeclared.ready());

    ASSERT_TRUE(node.startAgent());
    const GuiDatabase& gui = node.gui();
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
        EXPECT_FALSE(log.contains(node.refusalAt(channel))) << log.toStdString();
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
    EXPECT_TRUE(log.contains(
        QStringLiteral("Not talking to %1: it is answered by user %2").arg(statsdChannel, QString::number(web.uid))))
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

    // The GUI's restarts (the agent's stop, then its start) keep each
    // daemon's user: one daemon each, a new one, of that user, whose own
    // control script still works.
    qint64 restarted[2] = {};
    const int restartsFrom = agent.log().size();
    const struct
    {
        const char* daemon;
        const char* pidFile;
        int task;
        qint64 before;
    } restarts[] = {{"taskd", "taskd.pid", 18, taskd}, {"eventd", "Eventd.pid", 16, eventd}};
    for (const auto& r : restarts) {
        SCOPED_TRACE(r.daemon);
        const QString pidFile = QLatin1String(r.pidFile);
        ASSERT_GT(gui.insertTask(0, r.task), 0) << gui.error().toStdString();
        qint64 pid = 0;
        EXPECT_TRUE(waitUntil(
            [&] {
                pid = node.runningPid(pidFile);
                return pid > 0 && pid != r.before;
            },
            LongWaitMs))
            << agent.log().toStdString();
        restarted[&r - restarts] = pid;
        EXPECT_EQ(uidOf(pid), qint64(web.uid));
        EXPECT_TRUE(TestFiles::processHasEnded(r.before));
        EXPECT_EQ(node.processesNamed(QLatin1String(r.daemon)), 1);
        const ScriptRun status = node.script(true, QLatin1String(r.daemon), QStringLiteral("status"));
        EXPECT_EQ(status.code, 0) << status.output.toStdString();
    }
    for (const char* channel : {"nca_taskd", "nca_eventd"})
        EXPECT_FALSE(agent.log().mid(restartsFrom).contains(node.refusalAt(channel)))
            << channel << "\n"
            << agent.log().toStdString();

    // Out of service: the agent has the job queue reload over its channel;
    // the daemon is not restarted, and so keeps its user.
    const qint64 disable = gui.insertTask(0, 6);
    ASSERT_GT(disable, 0) << gui.error().toStdString();
    EXPECT_TRUE(agent.waitForLog(QStringLiteral("TASKD reload command sent successfully")))
        << agent.log().toStdString();
    EXPECT_FALSE(agent.log().contains(QLatin1String("Cannot reload TASKD"))) << agent.log().toStdString();
    EXPECT_EQ(TestFiles::read(node.path(QStringLiteral("tmp/taskd.pid"))).trimmed().toLongLong(), restarted[0]);
    EXPECT_EQ(uidOf(restarted[0]), qint64(web.uid));

    EXPECT_EQ(agent.terminate(), 0);
    ASSERT_TRUE(outsider.stop());
    EXPECT_GE(outsider.connections(), 1);
    EXPECT_EQ(outsider.received(), 0);
    ASSERT_TRUE(undeclared.stop());
    EXPECT_GE(undeclared.connections(), 1);
    EXPECT_EQ(undeclared.received(), 0);
    EXPECT_EQ(uidOf(restarted[1]), qint64(web.uid));
    // Root's stop stops each, and leaves none.
    for (const char* daemon : {"taskd", "eventd"}) {
        const ScriptRun stopped = node.root(QLatin1String(daemon), QStringLiteral("stop"));
        EXPECT_EQ(stopped.code, 0) << daemon;
        EXPECT_EQ(stopped.output, QLatin1String(daemon) + QStringLiteral(" stopped\n"));
        EXPECT_TRUE(waitUntil([&] { return node.processesNamed(QLatin1String(daemon)) == 0; }, LongWaitMs))
            << daemon;
    }
}

TEST(DaemonUsersRoad, RootsControlCommandsReachTheDaemonOfItsDeclaredUserAndNeverAnOutsider)
{
    if (::geteuid() != 0 || !OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root: the daemons run as the web server's user, root controls them";
    DaemonUsersNode node(DaemonUsersNode::Declared);
    ASSERT_TRUE(node.ready());
    const TestKovoHost::Identity& web = node.web();

    const struct
    {
        const char* daemon;
        const char* pidFile;
        const char* program;
        QStringList arguments; // a start by hand as root, beside the running daemon
        QByteArray refusal;    // what that start says
    } daemons[] = {
        {"taskd",
         "taskd.pid",
         "bin/taskd",
         {QStringLiteral("-e"), QStringLiteral("-f"), node.installedPath(QStringLiteral("etc/taskd.ini"))},
         "taskd is already running (pid "},
        // Started so, under its program's name, its pid file is another; its
        // lock file is the same.
        {"eventd",
         "Eventd.pid",
         "bin/eventd",
         {QStringLiteral("-e"), node.installedPath(QStringLiteral("etc/eventd.ini"))},
         "An instance of Eventd is already runing. Exiting"},
    };
    for (const auto& d : daemons) {
        SCOPED_TRACE(d.daemon);
        const QString daemon = QLatin1String(d.daemon);
        const QString pidFile = QLatin1String(d.pidFile);
        // Root's start runs it as its declared user.
        ScriptRun run = node.root(daemon, QStringLiteral("start"));
        ASSERT_EQ(run.code, 0) << run.output.toStdString();
        const qint64 first = node.runningPid(pidFile);
        ASSERT_GT(first, 0);
        ASSERT_EQ(uidOf(first), qint64(web.uid));
        const QString running = QStringLiteral(" (pid %1)\n").arg(first);

        // Root sees the daemon, and its start finds it running.
        run = node.root(daemon, QStringLiteral("status"));
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.output, daemon + QStringLiteral(" is running") + running);
        run = node.root(daemon, QStringLiteral("start"));
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.output, daemon + QStringLiteral(" is already running") + running);
        // Nor does the program started by hand as root go beside it.
        QProcess byHand;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KOVO_TMPDIR"), node.installedPath(QStringLiteral("tmp")));
        byHand.setProcessEnvironment(environment);
        byHand.setProcessChannelMode(QProcess::MergedChannels);
        node.startProgram(byHand, node.installedPath(QLatin1String(d.program)), d.arguments);
        ASSERT_TRUE(byHand.waitForFinished(LongWaitMs));
        EXPECT_EQ(byHand.exitCode(), 1);
        const QByteArray refusal = byHand.readAll() + node.readFile(QStringLiteral("var/log/%1.log").arg(daemon));
        EXPECT_TRUE(refusal.contains(d.refusal)) << refusal.constData();
        EXPECT_EQ(node.runningPid(pidFile), first);

        // Root's restart keeps the daemon's user, and its control lock in
        // that user's own folder of the installation's control folder.
        run = node.root(daemon, QStringLiteral("restart"));
        EXPECT_EQ(run.code, 0) << run.output.toStdString();
        const qint64 second = node.runningPid(pidFile);
        EXPECT_GT(second, 0);
        EXPECT_NE(second, first);
        EXPECT_TRUE(TestFiles::processHasEnded(first));
        EXPECT_EQ(uidOf(second), qint64(web.uid));
        EXPECT_EQ(node.processesNamed(daemon), 1);
        EXPECT_EQ(ownerOf(node.path(QStringLiteral("var/control/%1").arg(web.uid))), qint64(web.uid));
        EXPECT_EQ(ownerOf(node.path(QStringLiteral("tmp/") + pidFile)), qint64(web.uid));

        // Root's stop; the declared user's own script works too.
        run = node.root(daemon, QStringLiteral("stop"));
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.output, daemon + QStringLiteral(" stopped\n"));
        EXPECT_TRUE(TestFiles::processHasEnded(second));
        EXPECT_EQ(node.root(daemon, QStringLiteral("status")).code, 3);
        const struct
        {
            const char* command;
            int code;
        } own[] = {{"status", 3}, {"start", 0}, {"status", 0}, {"stop", 0}};
        for (const auto& step : own) {
            run = node.script(true, daemon, QLatin1String(step.command));
            EXPECT_EQ(run.code, step.code) << step.command << ": " << run.output.toStdString();
        }
    }

    // Another user of the web server's group runs a process of the job
    // queue's name, named by a pid file of its own: root takes it for no
    // daemon and signals it not.
    const QString outsiderDir = node.path(QStringLiteral("var/outsider"));
    ASSERT_TRUE(QDir().mkpath(outsiderDir));
    ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/sleep"), outsiderDir + QStringLiteral("/taskd")));
    const QByteArray program = QFile::encodeName(outsiderDir + QStringLiteral("/taskd"));
    const QByteArray pidPath = QFile::encodeName(node.path(QStringLiteral("tmp/taskd.pid")));
    const pid_t outsider = ForkedChild::start([&] {
        if (!OtherUserProcess::become(gid_t(web.gid)))
            return 1;
        const QByteArray pid = QByteArray::number(::getpid());
        const int fd = ::open(pidPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, pid.constData(), size_t(pid.size())) != pid.size())
            return 2;
        ::close(fd);
        ::execl(program.constData(), program.constData(), "120", static_cast<char*>(nullptr));
        return 3;
    });
    ASSERT_GT(outsider, 0);
    const auto endOutsider = qScopeGuard([outsider] {
        ::kill(outsider, SIGKILL);
        ForkedChild::wait(outsider, LongWaitMs);
    });
    ASSERT_TRUE(
        waitUntil([&] { return TestFiles::read(QStringLiteral("/proc/%1/comm").arg(outsider)).trimmed() == "taskd"; },
                  LongWaitMs));
    ASSERT_EQ(uidOf(outsider), qint64(OutsiderListener::Uid));
    const struct
    {
        const char* command;
        int code;
    } steps[] = {{"status", 3}, {"stop", 0}, {"status", 3}};
    for (const auto& step : steps) {
        const ScriptRun run = node.root(QStringLiteral("taskd"), QLatin1String(step.command));
        EXPECT_EQ(run.code, step.code) << step.command;
        EXPECT_EQ(run.output, QStringLiteral("taskd is not running\n")) << step.command;
    }
    EXPECT_FALSE(TestFiles::processHasEnded(outsider));
    EXPECT_EQ(ownerOf(node.path(QStringLiteral("tmp/taskd.pid"))), qint64(OutsiderListener::Uid));
}

// The README's way to run taskd as the web server's user, line for line,
// beside root's control commands of another daemon before and after, and the
// GUI's stop and start tasks for taskd through a root agent; then a root stop
// and start, which keep the declared user.
TEST(DaemonUsersRoad, TheReadmesLinesRunTaskdAsTheWebServersUserBesideRootsCommandsAndTheGuisTasks)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: taskd runs as the web server's user beside a root agent";
    DaemonUsersNode node(DaemonUsersNode::Agent);
    ASSERT_TRUE(node.ready());
    const TestKovoHost::Identity& web = node.web();
    NodeAgent& agent = node.agent();
    const QStringList readme = node.readme();
    ASSERT_FALSE(readme.isEmpty());
    const QString taskdPid = QStringLiteral("taskd.pid");

    // Root's commands of another daemon first.
    for (const char* command : {"start", "stop"}) {
        const ScriptRun run = node.root("eventd", command);
        EXPECT_EQ(run.code, 0) << command << ": " << run.output.toStdString();
    }

    ASSERT_TRUE(node.runReadmeLines(readme));
    const qint64 first = node.runningPid(taskdPid);
    ASSERT_GT(first, 0);
    EXPECT_EQ(uidOf(first), qint64(web.uid));

    // Root's commands of another daemon afterwards leave taskd alone; root's
    // own commands of taskd reach it and start it as its user.
    const struct
    {
        const char* daemon;
        const char* command;
        int code;
    } afterwards[] = {{"apd", "status", 3}, {"eventd", "start", 0}, {"eventd", "stop", 0}, {"taskd", "status", 0}};
    for (const auto& step : afterwards) {
        const ScriptRun run = node.root(step.daemon, step.command);
        EXPECT_EQ(run.code, step.code) << step.daemon << " " << step.command << ": " << run.output.toStdString();
    }
    EXPECT_EQ(node.runningPid(taskdPid), first);
    ScriptRun run = node.root("taskd", "restart");
    EXPECT_EQ(run.code, 0) << run.output.toStdString();
    const qint64 restarted = node.runningPid(taskdPid);
    EXPECT_NE(restarted, first);
    EXPECT_EQ(uidOf(restarted), qint64(web.uid));
    EXPECT_EQ(ownerOf(node.path(QStringLiteral("var/control/0"))), 0);
    EXPECT_EQ(ownerOf(node.path(QStringLiteral("var/control/%1").arg(web.uid))), qint64(web.uid));

    // The GUI's stop task, then its restart task, which starts taskd again:
    // as its declared user, and no control command fails.
    ASSERT_TRUE(node.startAgent());
    const GuiDatabase& gui = node.gui();
    ASSERT_GT(gui.insertTask(0, 33), 0) << gui.error().toStdString();
    EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(restarted); }, LongWaitMs))
        << agent.log().toStdString();
    // The agent may have started it again on its own by now.
    const qint64 beforeStart = node.runningPid(taskdPid);
    ASSERT_GT(gui.insertTask(0, 18), 0) << gui.error().toStdString();
    qint64 started = 0;
    EXPECT_TRUE(TestWait::waitUntil(
        [&] {
            started = node.runningPid(taskdPid);
            return started > 0 && started != beforeStart;
        },
        LongWaitMs))
        << agent.log().toStdString();
    EXPECT_EQ(uidOf(started), qint64(web.uid));
    EXPECT_EQ(node.processesNamed(QStringLiteral("taskd")), 1);
    for (const char* command : {"taskd.sh stop failed", "taskd.sh start failed"})
        EXPECT_FALSE(agent.log().contains(QLatin1String(command))) << agent.log().toStdString();
    // The agent reaches the restarted taskd over its channel: no offline
    // message for it once the agent has checked it again.
    const int checksFrom = agent.log().size();
    EXPECT_TRUE(waitUntil([&] { return agent.log().mid(checksFrom).count(QLatin1String("Node status updated")) >= 2; },
                          LongWaitMs))
        << agent.log().toStdString();
    EXPECT_FALSE(agent.log().mid(checksFrom).contains(node.refusalAt("nca_taskd"))) << agent.log().toStdString();
    EXPECT_EQ(gui.value(QStringLiteral("SELECT count(*) FROM NCA_MESSAGES WHERE NODE_ID = 0 AND MSG_KEY = 'taskd'")),
              QStringLiteral("0"))
        << agent.log().toStdString();
    EXPECT_EQ(agent.terminate(), 0);

    // A root stop then start keeps the declared user, as does the README's
    // last line again.
    for (const char* command : {"stop", "start"}) {
        run = node.root("taskd", command);
        EXPECT_EQ(run.code, 0) << command << ": " << run.output.toStdString();
    }
    EXPECT_EQ(uidOf(node.runningPid(taskdPid)), qint64(web.uid));
    ASSERT_TRUE(node.runReadmeLines({readme.last()}));
    EXPECT_EQ(uidOf(node.runningPid(taskdPid)), qint64(web.uid));
    EXPECT_EQ(node.processesNamed(QStringLiteral("taskd")), 1);
    run = node.root("taskd", "stop");
    EXPECT_EQ(run.output, QStringLiteral("taskd stopped\n"));
    EXPECT_TRUE(waitUntil([&] { return node.processesNamed(QStringLiteral("taskd")) == 0; }, LongWaitMs));
}

// An upgrade by the install step over the job queue and the event daemon of
// the web server's user: the programs get new files, root's status still
// names the running daemons, and root's restart and stop reach them, one of
// each, of the declared user.
TEST(DaemonUsersRoad, AnInstallOverRunningDaemonsOfTheWebServersUserLeavesOneOfEachOfThatUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the daemons run as the web server's user, root installs over them";
    DaemonUsersNode node(DaemonUsersNode::Declared);
    ASSERT_TRUE(node.ready());
    const TestKovoHost::Identity& web = node.web();
    const struct
    {
        const char* daemon;
        const char* pidFile;
    } daemons[] = {{"taskd", "taskd.pid"}, {"eventd", "Eventd.pid"}};
    qint64 before[2] = {};
    const auto inodeOf = [&](const char* daemon) {
        struct stat info;
        return ::stat(QFile::encodeName(node.path(QStringLiteral("bin/") + QLatin1String(daemon))).constData(),
                      &info) == 0
                   ? qint64(info.st_ino)
                   : qint64(-1);
    };
    qint64 inodes[2] = {};
    for (const auto& d : daemons) {
        SCOPED_TRACE(d.daemon);
        const ScriptRun run = node.root(QLatin1String(d.daemon), QStringLiteral("start"));
        ASSERT_EQ(run.code, 0) << run.output.toStdString();
        before[&d - daemons] = node.runningPid(QLatin1String(d.pidFile));
        ASSERT_EQ(uidOf(before[&d - daemons]), qint64(web.uid));
        inodes[&d - daemons] = inodeOf(d.daemon);
        // Older than the build's: the install writes it anew.
        ASSERT_EQ(node.execute(QStringLiteral("touch"), {QStringLiteral("-d"), QStringLiteral("2000-01-01"),
                                                          node.installedPath(QStringLiteral("bin/") +
                                                                             QLatin1String(d.daemon))}),
                  0);
    }

    QString failure;
    ASSERT_TRUE(node.runInstallStep(&failure)) << failure.toStdString();

    for (const auto& d : daemons) {
        SCOPED_TRACE(d.daemon);
        const QString daemon = QLatin1String(d.daemon);
        const qint64 first = before[&d - daemons];
        EXPECT_NE(inodeOf(d.daemon), inodes[&d - daemons]) << "the install kept the program's file";
        ScriptRun run = node.root(daemon, QStringLiteral("status"));
        EXPECT_EQ(run.code, 0) << run.output.toStdString();
        EXPECT_EQ(run.output, QStringLiteral("%1 is running (pid %2)\n").arg(daemon, QString::number(first)));
        run = node.root(daemon, QStringLiteral("start"));
        EXPECT_EQ(run.output, QStringLiteral("%1 is already running (pid %2)\n").arg(daemon, QString::number(first)));
        run = node.root(daemon, QStringLiteral("restart"));
        EXPECT_EQ(run.code, 0) << run.output.toStdString();
        EXPECT_EQ(run.output.count(QLatin1Char('\n')), 2) << run.output.toStdString();
        const qint64 second = node.runningPid(QLatin1String(d.pidFile));
        EXPECT_GT(second, 0);
        EXPECT_NE(second, first);
        EXPECT_TRUE(TestFiles::processHasEnded(first));
        EXPECT_EQ(uidOf(second), qint64(web.uid));
        EXPECT_EQ(node.processesNamed(daemon), 1);
        run = node.root(daemon, QStringLiteral("stop"));
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.output, daemon + QStringLiteral(" stopped\n"));
        EXPECT_TRUE(waitUntil([&] { return node.processesNamed(daemon) == 0; }, LongWaitMs));
    }
}

// How long the node's processes may take to act on a changed declaration:
// each looks at the file at most once a second, the agent checks its daemons
// every second here, and a loaded machine gets a margin.
const int DeclarationWaitMs = 15000;

/// The issues the GUI lists, -1 when it could not tell.
int issuesListed(const MonitorNode& node)
{
    const TestKovoHost::Result run = node.runGui({hostCall("kovo_monitor_get_issues_count")});
    const QJsonValue count = hostResult(run, "kovo_monitor_get_issues_count");
    return count.isDouble() ? count.toInt() : -1;
}

/// A page that first waits at `gate`, a FIFO (its copy opens it and reads
/// until the test has opened and closed it), then throws: another issue,
/// reported by a worker that ran before.
QJsonObject checkoutRequestAfter(const QString& gate)
{
    return QJsonObject{
        {"uri", "/shop/checkout.php"},
        {"headers", QJsonObject{{"Host", "shop.example"}}},
        {"file", "/var/www/html/shop/checkout.php"},
        {"script", QJsonArray{QJsonObject{{"call", "copy"}, {"args", QJsonArray{gate, "/dev/null"}}},
                              QJsonObject{{"throw", "CheckoutException"}, {"message", "no address"}, {"line", 12}}}},
    };
}

/// Lets the worker waiting at the gate go on: once it holds the FIFO open
/// (an open for writing that does not wait succeeds only then), an open and
/// a close give it the end of its input.
bool openGate(const QString& gate)
{
    const QByteArray path = QFile::encodeName(gate);
    int fd = -1;
    if (!TestWait::waitUntil(
            [&] {
                fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0;
            },
            LongWaitMs))
        return false;
    ::close(fd);
    return true;
}

/// Ends the installation's request hosts (a worker the test no longer waits for).
void endWorkers(const MonitorNode& node)
{
    for (const qint64 pid : NodeAgent::processesOf(node))
        if (TestFiles::read(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed() == "kovohost")
            ::kill(pid_t(pid), SIGKILL);
}

/// All the while it lives, counts the installation's job queues running at
/// once (processes named taskd with its taskd.ini in their command line), as
/// often as the machine lets it: a second one even for a moment, one that
/// the daemon's own lock ends at once, is seen by the count of that moment.
class TaskdWatch
{
public:
    explicit TaskdWatch(const MonitorNode& node)
        : _ini(QFile::encodeName(node.installedPath(QStringLiteral("etc/taskd.ini")))), _thread([this] { watch(); })
    {
    }
    ~TaskdWatch() { stop(); }
    TaskdWatch(const TaskdWatch&) = delete;
    TaskdWatch& operator=(const TaskdWatch&) = delete;

    /// Ends the count: the most seen at once, and the pids of that moment.
    QPair<int, QString> stop()
    {
        if (_thread.joinable()) {
            _stop.store(true);
            _thread.join();
        }
        return {_most, _seen};
    }

private:
    // The fields of /proc/<pid>/stat after the name: state first, then
    // parent, ..., start time at 19.
    static QList<QByteArray> statOf(const QString& pid)
    {
        const QByteArray stat = TestFiles::read(QStringLiteral("/proc/%1/stat").arg(pid));
        return stat.mid(stat.lastIndexOf(") ") + 2).split(' ');
    }

    // Whether `pid` runs taskd of this node (a zombie has no command line:
    // it is gone but for its parent).
    bool isTaskd(const QString& pid) const
    {
        return TestFiles::read(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed() == "taskd" &&
               TestFiles::read(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains(_ini);
    }

    void watch()
    {
        while (!_stop.load()) {
            // The start time of each taskd the walk through /proc met.
            QMap<QString, QByteArray> running;
            for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                if (entry.front().isDigit() && isTaskd(entry))
                    running.insert(entry, statOf(entry).value(19));
            }
            // A task of a daemon's own (a child it forks, the leak
            // checker's tracer of a sanitized build) is no second daemon.
            // The walk takes a while on a loaded machine, so one that ended
            // while it went on is no second either: those met early are
            // asked again after it, each still the same process then, so that
            // all of them ran at the moment the walk met the last.
            QStringList daemons;
            for (auto it = running.constBegin(); it != running.constEnd(); ++it) {
                const QList<QByteArray> fields = statOf(it.key());
                if (!running.contains(QString::fromLatin1(fields.value(1))) && isTaskd(it.key()) &&
                    fields.value(19) == it.value())
                    daemons << it.key();
            }
            if (daemons.size() > _most) {
                _most = daemons.size();
                // Each with what tells them apart: its state, user, parent
                // and start time.
                QStringList seen;
                for (const QString& pid : daemons) {
                    const QList<QByteArray> fields = statOf(pid);
                    seen << QStringLiteral("%1 (state %2, uid %3, parent %4, started %5)")
                                .arg(pid, QString::fromLatin1(fields.value(0)),
                                     QString::number(uidOf(pid.toLongLong())),
                                     QString::fromLatin1(fields.value(1)), QString::fromLatin1(fields.value(19)));
                }
                _seen = seen.join(QStringLiteral(", "));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const QByteArray _ini;
    std::atomic<bool> _stop{false};
    // Only the watching thread writes them; stop() reads them after the join.
    int _most = 0;
    QString _seen;
    std::thread _thread;
};

// The README's lines (and the same for the event daemon) followed while the
// node is in service: the agent and a worker, both running since before the
// declaration changed and restarted by nobody, take the job queue and the
// event daemon of the web server's user for the node's own within a few
// seconds.
TEST(DaemonUsersRoad, TheReadmesLinesFollowedInServiceReachTheRunningAgentAndWorker)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the daemons go to the web server's user beside a root agent and worker";
    DaemonUsersNode node(DaemonUsersNode::Agent);
    ASSERT_TRUE(node.ready());
    const TestKovoHost::Identity& web = node.web();
    NodeAgent& agent = node.agent();
    const QStringList readme = node.readme();
    ASSERT_FALSE(readme.isEmpty());

    // In service: both daemons of the owner (root), the agent reaching them.
    ASSERT_TRUE(node.rootStarts({QStringLiteral("taskd"), QStringLiteral("eventd")}));
    const qint64 taskdBefore = node.runningPid(QStringLiteral("taskd.pid"));
    const qint64 eventdBefore = node.runningPid(QStringLiteral("Eventd.pid"));
    ASSERT_EQ(uidOf(taskdBefore), 0);
    ASSERT_EQ(uidOf(eventdBefore), 0);
    ASSERT_TRUE(node.startAgent());
    const qint64 agentPid = agent.pid();
    ASSERT_TRUE(node.agentFindsOnline(0, {QStringLiteral("taskd"), QStringLiteral("eventd")}, LongWaitMs));

    // A worker: its first page's issue reaches the event daemon of root; its
    // second page waits at the gate until the declaration has changed.
    const QString gate = node.path(QStringLiteral("var/worker_gate"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(gate).constData(), 0600), 0) << std::strerror(errno);
    std::future<TestKovoHost::Result> worker = std::async(std::launch::async, [&node, gate] {
        return node.runRootWorkers({cartRequest(), checkoutRequestAfter(gate)});
    });
    const auto endWorker = qScopeGuard([&] {
        if (worker.valid() && worker.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            endWorkers(node);
            worker.wait();
        }
    });
    ASSERT_TRUE(TestWait::waitUntil([&] { return issuesListed(node) == 1; }, LongWaitMs, 100))
        << node.eventdLog().toStdString();

    // The operator's lines, word for word, for the job queue, then the same
    // for the event daemon: after each restart the agent, the same process,
    // reaches the daemon again within a few seconds and refuses it no more.
    const struct
    {
        const char* daemon;
        const char* pidFile;
        const char* channel;
        qint64 before;
        bool sameWay;
    } steps[] = {{"taskd", "taskd.pid", "nca_taskd", taskdBefore, false},
                 {"eventd", "Eventd.pid", "nca_eventd", eventdBefore, true}};
    qint64 running[2] = {};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.daemon);
        const int changed = agent.log().size();
        ASSERT_TRUE(node.runReadmeLines(step.sameWay ? node.theSameWayForEventd() : readme));
        const int restarted = agent.log().size();
        const qint64 pid = node.runningPid(QLatin1String(step.pidFile));
        running[&step - steps] = pid;
        EXPECT_NE(pid, step.before);
        EXPECT_EQ(uidOf(pid), qint64(web.uid));
        EXPECT_TRUE(node.agentFindsOnline(restarted, {QStringLiteral("taskd"), QStringLiteral("eventd")},
                                     DeclarationWaitMs));
        EXPECT_TRUE(agent.running());
        EXPECT_EQ(agent.pid(), agentPid);
        const QString since = agent.log().mid(changed);
        EXPECT_TRUE(since.contains(
            QStringLiteral("Connection to ' %1 ' established successfully").arg(QLatin1String(step.channel))))
            << node.daemonLines(changed);
        EXPECT_FALSE(agent.log().mid(restarted).contains(node.refusalAt(step.channel))) << node.daemonLines(changed);
    }
    const qint64 taskd = running[0];
    const qint64 eventd = running[1];

    // The worker's second page, held at the gate until now: its issue reaches
    // the event daemon of the web server's user, from the process that sent
    // the first.
    EXPECT_EQ(issuesListed(node), 1);
    ASSERT_TRUE(openGate(gate));
    ASSERT_EQ(worker.wait_for(std::chrono::milliseconds(LongWaitMs)), std::future_status::ready);
    const TestKovoHost::Result run = worker.get();
    EXPECT_EQ(run.exitCode, 0) << hostDump(run);
    // Its page's issue is listed: the second of its exception (a slow
    // machine may add one of the page's time, held at the gate).
    QString listed;
    EXPECT_TRUE(TestWait::waitUntil(
        [&] {
            const TestKovoHost::Result gui = node.runGui(
                {hostCall("kovo_monitor_get_issues", {QJsonObject{}, QJsonArray{0, 50}, QJsonArray{0, true}})});
            listed = QString::fromStdString(hostDump(gui));
            return listed.contains(QLatin1String("CheckoutException")) && issuesListed(node) >= 2;
        },
        DeclarationWaitMs, 100))
        << listed.toStdString() << "\n"
        << hostDump(run) << node.eventdLog().toStdString();
    EXPECT_EQ(node.runningPid(QStringLiteral("taskd.pid")), taskd);
    EXPECT_EQ(node.runningPid(QStringLiteral("Eventd.pid")), eventd);
}

// The job queue and the event daemon of the web server's user; the operator
// takes the job queue's line out (sed, as an operator does), and the GUI's
// restart task, or its stop task and then its restart task, leave one job
// queue, of the owner the file now leaves it to, which the agent reaches:
// never two at once, and the event daemon untouched.
TEST(DaemonUsersRoad, TheGuisStopAndRestartOfTaskdWhoseLineWentLeaveOneTaskdOfTheOwnerNeverTwo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the daemons run as the web server's user beside a root agent";
    const struct
    {
        const char* name;
        QVector<int> tasks;
    } cases[] = {{"restart", {18}}, {"stop, then restart", {33, 18}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonUsersNode node(DaemonUsersNode::Agent | DaemonUsersNode::Declared);
        ASSERT_TRUE(node.ready());
        const TestKovoHost::Identity& web = node.web();
        NodeAgent& agent = node.agent();
        ASSERT_TRUE(node.rootStarts({QStringLiteral("taskd"), QStringLiteral("eventd")}));
        const qint64 first = node.runningPid(QStringLiteral("taskd.pid"));
        const qint64 eventd = node.runningPid(QStringLiteral("Eventd.pid"));
        ASSERT_EQ(uidOf(first), qint64(web.uid));
        ASSERT_EQ(uidOf(eventd), qint64(web.uid));
        ASSERT_TRUE(node.startAgent());
        const GuiDatabase& gui = node.gui();
        ASSERT_TRUE(node.agentFindsOnline(0, {QStringLiteral("taskd"), QStringLiteral("eventd")}, LongWaitMs));

        TaskdWatch watch(node);
        ASSERT_EQ(node.execute(QStringLiteral("sed"),
                               {QStringLiteral("-i"), QStringLiteral("/^taskd=/d"), node.declarationFile()}),
                  0);
        ASSERT_FALSE(node.readFile(QStringLiteral("etc/kovo_daemon_users.conf")).contains("taskd="));
        // Root's scripts still know the daemon they started, and that a
        // restart is due.
        const ScriptRun status = node.root(QStringLiteral("taskd"), QStringLiteral("status"));
        EXPECT_EQ(status.code, 0);
        const QString control = node.installedPath(QStringLiteral("bin/taskd.sh"));
        EXPECT_EQ(status.output.toStdString(),
                  QStringLiteral("taskd is running (pid %1)\ntaskd is already running as www-data (pid %1), not as "
                                 "root: stop it with %2 stop, or run %2 restart\n")
                      .arg(QString::number(first), control)
                      .toStdString());

        for (const int task : c.tasks) {
            SCOPED_TRACE(task);
            const qint64 sequence = gui.insertTask(0, task);
            ASSERT_GT(sequence, 0) << gui.error().toStdString();
            ASSERT_TRUE(node.waitForTaskDone(sequence)) << node.daemonLines();
            if (task == 33) {
                // Stopped, the one of the web server's user, and none left.
                EXPECT_TRUE(TestFiles::processHasEnded(first)) << node.daemonLines();
                EXPECT_EQ(node.processesNamed(QStringLiteral("taskd")), 0);
            }
        }
        const int done = agent.log().size();
        const qint64 now = node.runningPid(QStringLiteral("taskd.pid"));
        EXPECT_GT(now, 0) << node.daemonLines();
        EXPECT_NE(now, first);
        EXPECT_TRUE(TestFiles::processHasEnded(first));
        EXPECT_EQ(uidOf(now), 0);
        EXPECT_EQ(node.processesNamed(QStringLiteral("taskd")), 1);
        for (const char* failed : {"taskd.sh stop failed", "taskd.sh start failed"})
            EXPECT_FALSE(agent.log().contains(QLatin1String(failed))) << node.daemonLines();

        // The agent reaches it, and the event daemon as before.
        EXPECT_TRUE(
            node.agentFindsOnline(done, {QStringLiteral("taskd"), QStringLiteral("eventd")}, DeclarationWaitMs));
        EXPECT_FALSE(agent.log().mid(done).contains(node.refusalAt("nca_taskd"))) << node.daemonLines();
        EXPECT_EQ(node.runningPid(QStringLiteral("Eventd.pid")), eventd);
        EXPECT_EQ(uidOf(eventd), qint64(web.uid));
        EXPECT_EQ(node.runningPid(QStringLiteral("taskd.pid")), now);

        const QPair<int, QString> most = watch.stop();
        EXPECT_LE(most.first, 1) << "at once: " << most.second.toStdString() << "\n" << node.daemonLines();
    }
}

// A declaration made invalid while the job queue of the web server's user
// runs (a user the system does not know): the GUI's stop task fails with the
// file's reason and the daemon runs on; root's status says the reason.
TEST(DaemonUsersRoad, AnInvalidDeclarationFailsTheGuisStopOfTaskdWhichRunsOnAndRootsStatusSaysWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: taskd runs as the web server's user beside a root agent";
    DaemonUsersNode node(DaemonUsersNode::Agent | DaemonUsersNode::Declared);
    ASSERT_TRUE(node.ready());
    const TestKovoHost::Identity& web = node.web();
    NodeAgent& agent = node.agent();
    ASSERT_TRUE(node.rootStarts({QStringLiteral("taskd")}));
    const qint64 taskd = node.runningPid(QStringLiteral("taskd.pid"));
    ASSERT_EQ(uidOf(taskd), qint64(web.uid));
    ASSERT_TRUE(node.startAgent());
    const GuiDatabase& gui = node.gui();

    // The valid file again before the end, so that root's stop ends the daemons.
    const auto putBack = qScopeGuard([&] {
        node.execute(
            QStringLiteral("sed"),
            {QStringLiteral("-i"), QStringLiteral("s/^taskd=nosuchuser$/taskd=www-data/"), node.declarationFile()});
    });
    ASSERT_EQ(node.execute(QStringLiteral("sed"),
                           {QStringLiteral("-i"), QStringLiteral("s/^taskd=www-data$/taskd=nosuchuser/"),
                            node.declarationFile()}),
              0);
    const QByteArray invalid = node.readFile(QStringLiteral("etc/kovo_daemon_users.conf"));
    const int line = invalid.split('\n').indexOf("taskd=nosuchuser") + 1;
    ASSERT_GT(line, 0) << invalid.constData();
    const QString reason = QStringLiteral("%1: line %2: no user \"nosuchuser\" is known")
                               .arg(node.declarationFile(), QString::number(line));

    const qint64 sequence = gui.insertTask(0, 33);
    ASSERT_GT(sequence, 0) << gui.error().toStdString();
    ASSERT_TRUE(node.waitForTaskDone(sequence)) << node.daemonLines();
    EXPECT_TRUE(agent.log().contains(QStringLiteral("taskd.sh stop failed, exit code 1: ") + reason))
        << node.daemonLines();
    EXPECT_FALSE(TestFiles::processHasEnded(taskd));
    EXPECT_EQ(uidOf(taskd), qint64(web.uid));
    EXPECT_EQ(node.processesNamed(QStringLiteral("taskd")), 1);

    const ScriptRun run = node.root(QStringLiteral("taskd"), QStringLiteral("status"));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output.toStdString(), (reason + QLatin1Char('\n')).toStdString());
    EXPECT_FALSE(TestFiles::processHasEnded(taskd));
}

// The README's lines that give the job queue to the web server's user, then
// those that take its line out again, word for word, beside a running agent
// that checks its daemons every 30 s (the default): its channel to the job
// queue of that user, made before, is next used long after root's restart.
// For 40 s after, the agent refuses nobody at the channel, and it reaches the
// job queue of root that answers there now. (A listener whose user is no
// longer declared is still refused: DaemonUsersConnections.
// TheAgentClosesItsChannelToAJobQueueWhoseLineWentAndShowsItOffline.)
TEST(DaemonUsersRoad, TheReadmesLinesThatTakeTaskdsLineOutLeaveTheAgentRefusingNobody)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: taskd goes to the web server's user and back beside a root agent";
    DaemonUsersNode node(DaemonUsersNode::Agent);
    ASSERT_TRUE(node.ready());
    node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.blueprint_check_interval", "30"}});
    const TestKovoHost::Identity& web = node.web();
    NodeAgent& agent = node.agent();
    const QStringList takingOut = node.readmeTakingTheLineOut();
    ASSERT_FALSE(takingOut.isEmpty()) << "the README shows no lines that take taskd's line out";

    ASSERT_TRUE(node.runReadmeLines(node.readme()));
    const qint64 before = node.runningPid(QStringLiteral("taskd.pid"));
    ASSERT_EQ(uidOf(before), qint64(web.uid));
    ASSERT_TRUE(node.startAgent());
    const QString reached = QStringLiteral("Connection to ' nca_taskd ' established successfully");
    ASSERT_TRUE(agent.waitForLog(reached)) << node.daemonLines();

    const int from = agent.log().size();
    ASSERT_TRUE(node.runReadmeLines(takingOut));
    const qint64 now = node.runningPid(QStringLiteral("taskd.pid"));
    EXPECT_GT(now, 0);
    EXPECT_EQ(uidOf(now), 0);
    EXPECT_TRUE(TestFiles::processHasEnded(before));

    // 40 s, over the agent's next check: no refusal at any time.
    EXPECT_FALSE(TestWait::waitUntil(
        [&] { return agent.log().mid(from).contains(QLatin1String("Not talking to ")); }, 40000, 100))
        << node.daemonLines(from);
    EXPECT_TRUE(agent.log().mid(from).contains(reached)) << node.daemonLines(from);
    EXPECT_TRUE(node.agentFindsOnline(from, {QStringLiteral("taskd")}, DeclarationWaitMs)) << node.daemonLines(from);
    EXPECT_EQ(node.runningPid(QStringLiteral("taskd.pid")), now);
    EXPECT_TRUE(agent.running());
}

} // namespace
