// The job queue and the event daemon declared for the web server's user, as
// the README has an operator do it so that monitored jobs run as that user,
// and started by root's control scripts beside a node agent and workers that
// run as root: each client reaches each daemon as a daemon of this node, a
// reload of the job queue goes over its channel instead of becoming a
// restart, and the GUI's restarts keep each daemon's user. Another user of
// the web server's group, or the web server's user itself, listening at the
// channel of a daemon not declared for it is still no daemon and hears
// nothing. Root's control commands reach the daemon of its
// declared user; that other user's pid file is never signalled.

#include "GuiDatabase.h"
#include "MonitorNode.h"
#include "NodeAgent.h"
#include "OutsiderListener.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestWait.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>

#include <csignal>
#include <fcntl.h>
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

/// The README's lines that run a daemon as the web server's user, with the
/// node's installation for <install>: the operator's, word for word.
QStringList readmeLinesForTheWebServersUser(const MonitorNode& node)
{
    return TestInstallation::readmeLines(QStringLiteral("kovo_daemon_users.conf"),
                                         QDir::cleanPath(node.installedPath(QStringLiteral("."))));
}

/// Runs README lines in the node as root: a failure names the line.
::testing::AssertionResult runReadmeLines(const MonitorNode& node, const QStringList& lines)
{
    if (lines.isEmpty())
        return ::testing::AssertionFailure() << "the README shows no such lines";
    for (const QString& line : lines) {
        const int code = node.execute(QStringLiteral("bash"), {QStringLiteral("-c"), line});
        if (code != 0)
            return ::testing::AssertionFailure() << line.toStdString() << " gave " << code;
    }
    return ::testing::AssertionSuccess();
}

/// What the operator declares and gives the user the daemons run as, as the
/// README says for taskd and for eventd "the same way": the declarations,
/// their databases and the database settings (its lines that run no script).
::testing::AssertionResult giveDaemonsToTheWebServersUser(const MonitorNode& node)
{
    QStringList giving;
    for (const QString& line : readmeLinesForTheWebServersUser(node)) {
        if (line.contains(QLatin1String(".sh ")))
            continue;
        giving << line;
        if (line.contains(QLatin1String("taskd=www-data")))
            giving << QString(line).replace(QLatin1String("taskd=www-data"), QLatin1String("eventd=www-data"));
    }
    return runReadmeLines(node, giving);
}

struct ScriptRun
{
    int code = -1;
    QString output;
};

/// `bin/<daemon>.sh <command>`, as root or as the web server's user.
ScriptRun runScript(const MonitorNode& node, bool asWebServer, const QString& daemon, const QString& command)
{
    const QString script = node.installedPath(QStringLiteral("bin/%1.sh").arg(daemon));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // As the node agent gives its scripts: a loaded machine's daemon may need
    // more than the script's 30 s to write its pid file.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DAEMON_START_WAIT"), QStringLiteral("55"));
    process.setProcessEnvironment(environment);
    if (asWebServer)
        node.startProgram(process, QStringLiteral("runuser"),
                          {QStringLiteral("-u"), QStringLiteral("www-data"), QStringLiteral("--"), script, command});
    else
        node.startProgram(process, script, {command});
    ScriptRun run;
    if (process.waitForFinished(3 * NodeAgent::LongWaitMs) && process.exitStatus() == QProcess::NormalExit)
        run.code = process.exitCode();
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}

/// The pid the daemon's pid file holds while that process runs, else 0.
qint64 runningPid(const MonitorNode& node, const QString& pidFile)
{
    const qint64 pid = node.readFile(QStringLiteral("tmp/") + pidFile).trimmed().toLongLong();
    return pid > 0 && !TestFiles::processHasEnded(pid) ? pid : 0;
}

/// The running processes of the installation named `program`.
int processesNamed(const MonitorNode& node, const QString& program)
{
    int found = 0;
    for (const qint64 pid : NodeAgent::processesOf(node))
        if (!TestFiles::processHasEnded(pid) &&
            TestFiles::read(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed() == program.toLatin1())
            ++found;
    return found;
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
    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    ASSERT_TRUE(NodeAgent::installPhp(node));
    node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.blueprint_check_interval", "1"},
                                                       {"kovo_server_daemon.log_verbosity_level", "5"}});
    const TestKovoHost::Identity web = node.worker();
    ASSERT_NE(web.uid, 0u);
    ASSERT_TRUE(giveDaemonsToTheWebServersUser(node));

    const auto control = [&](const char* daemon, const char* command) {
        return node.execute(node.installedPath(QStringLiteral("bin/%1.sh").arg(QLatin1String(daemon))),
                            {QLatin1String(command)});
    };
    // The agent goes after root's scripts stopped the daemons, and takes
    // along whatever is left.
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
    // Nor is the web server's user itself a daemon it is not declared for:
    // its process at the statistics daemon's channel is taken for none.
    const QString statsdChannel = node.path(QStringLiteral("tmp/nca_statsd.sock"));
    OutsiderListener undeclared({statsdChannel}, OutsiderListener::channelStatusReply(), gid_t(web.gid),
                                uid_t(web.uid));
    ASSERT_TRUE(undeclared.ready());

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
                pid = runningPid(node, pidFile);
                return pid > 0 && pid != r.before;
            },
            LongWaitMs))
            << agent.log().toStdString();
        restarted[&r - restarts] = pid;
        EXPECT_EQ(uidOf(pid), qint64(web.uid));
        EXPECT_TRUE(TestFiles::processHasEnded(r.before));
        EXPECT_EQ(processesNamed(node, QLatin1String(r.daemon)), 1);
        const ScriptRun status = runScript(node, true, QLatin1String(r.daemon), QStringLiteral("status"));
        EXPECT_EQ(status.code, 0) << status.output.toStdString();
    }
    for (const char* channel : {"nca_taskd", "nca_eventd"})
        EXPECT_FALSE(agent.log()
                         .mid(restartsFrom)
                         .contains(QStringLiteral("Not talking to %1")
                                       .arg(node.path(QStringLiteral("tmp/%1.sock").arg(QLatin1String(channel))))))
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
        const ScriptRun stopped = runScript(node, false, QLatin1String(daemon), QStringLiteral("stop"));
        EXPECT_EQ(stopped.code, 0) << daemon;
        EXPECT_EQ(stopped.output, QLatin1String(daemon) + QStringLiteral(" stopped\n"));
        EXPECT_TRUE(waitUntil([&] { return processesNamed(node, QLatin1String(daemon)) == 0; }, LongWaitMs))
            << daemon;
    }
}

// At a test's end, whatever it left: root's stop of both daemons, then any
// process of the installation that is still there.
struct RootStopsTheDaemons
{
    const MonitorNode& node;
    ~RootStopsTheDaemons()
    {
        for (const char* daemon : {"eventd", "taskd"})
            runScript(node, false, QLatin1String(daemon), QStringLiteral("stop"));
        NodeAgent(node).endProcessesOfInstallation();
    }
};

TEST(DaemonUsersRoad, RootsControlCommandsReachTheDaemonOfItsDeclaredUserAndNeverAnOutsider)
{
    if (::geteuid() != 0 || !OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root: the daemons run as the web server's user, root controls them";
    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    const TestKovoHost::Identity web = node.worker();
    ASSERT_NE(web.uid, 0u);
    ASSERT_TRUE(giveDaemonsToTheWebServersUser(node));
    const RootStopsTheDaemons stop{node};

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
        ScriptRun run = runScript(node, false, daemon, QStringLiteral("start"));
        ASSERT_EQ(run.code, 0) << run.output.toStdString();
        const qint64 first = runningPid(node, pidFile);
        ASSERT_GT(first, 0);
        ASSERT_EQ(uidOf(first), qint64(web.uid));
        const QString running = QStringLiteral(" (pid %1)\n").arg(first);

        // Root sees the daemon, and its start finds it running.
        run = runScript(node, false, daemon, QStringLiteral("status"));
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.output, daemon + QStringLiteral(" is running") + running);
        run = runScript(node, false, daemon, QStringLiteral("start"));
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
        EXPECT_EQ(runningPid(node, pidFile), first);

        // Root's restart keeps the daemon's user, and its control lock in
        // that user's own folder of the installation's control folder.
        run = runScript(node, false, daemon, QStringLiteral("restart"));
        EXPECT_EQ(run.code, 0) << run.output.toStdString();
        const qint64 second = runningPid(node, pidFile);
        EXPECT_GT(second, 0);
        EXPECT_NE(second, first);
        EXPECT_TRUE(TestFiles::processHasEnded(first));
        EXPECT_EQ(uidOf(second), qint64(web.uid));
        EXPECT_EQ(processesNamed(node, daemon), 1);
        EXPECT_EQ(ownerOf(node.path(QStringLiteral("var/control/%1").arg(web.uid))), qint64(web.uid));
        EXPECT_EQ(ownerOf(node.path(QStringLiteral("tmp/") + pidFile)), qint64(web.uid));

        // Root's stop; the declared user's own script works too.
        run = runScript(node, false, daemon, QStringLiteral("stop"));
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.output, daemon + QStringLiteral(" stopped\n"));
        EXPECT_TRUE(TestFiles::processHasEnded(second));
        EXPECT_EQ(runScript(node, false, daemon, QStringLiteral("status")).code, 3);
        const struct
        {
            const char* command;
            int code;
        } own[] = {{"status", 3}, {"start", 0}, {"status", 0}, {"stop", 0}};
        for (const auto& step : own) {
            run = runScript(node, true, daemon, QLatin1String(step.command));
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
        const ScriptRun run = runScript(node, false, QStringLiteral("taskd"), QLatin1String(step.command));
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
    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    ASSERT_TRUE(NodeAgent::installPhp(node));
    node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.blueprint_check_interval", "1"},
                                                       {"kovo_server_daemon.log_verbosity_level", "5"}});
    const TestKovoHost::Identity web = node.worker();
    ASSERT_NE(web.uid, 0u);
    const QStringList readme = readmeLinesForTheWebServersUser(node);
    ASSERT_FALSE(readme.isEmpty());
    // As the node agent gives its scripts: a loaded machine's daemon may need
    // more than the script's 30 s to write its pid file.
    const TestEnvironmentVariable startWait("DAEMON_START_WAIT", "55");
    NodeAgent agent(node);
    struct Stop
    {
        const MonitorNode& node;
        const NodeAgent& agent;
        ~Stop()
        {
            for (const bool asWebServer : {true, false})
                for (const char* daemon : {"taskd", "eventd"})
                    runScript(node, asWebServer, QLatin1String(daemon), QStringLiteral("stop"));
            agent.endProcessesOfInstallation();
        }
    } stop{node, agent};
    const auto root = [&](const char* daemon, const char* command) {
        return runScript(node, false, QLatin1String(daemon), QLatin1String(command));
    };
    const QString taskdPid = QStringLiteral("taskd.pid");

    // Root's commands of another daemon first.
    for (const char* command : {"start", "stop"}) {
        const ScriptRun run = root("eventd", command);
        EXPECT_EQ(run.code, 0) << command << ": " << run.output.toStdString();
    }

    ASSERT_TRUE(runReadmeLines(node, readme));
    const qint64 first = runningPid(node, taskdPid);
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
        const ScriptRun run = root(step.daemon, step.command);
        EXPECT_EQ(run.code, step.code) << step.daemon << " " << step.command << ": " << run.output.toStdString();
    }
    EXPECT_EQ(runningPid(node, taskdPid), first);
    ScriptRun run = root("taskd", "restart");
    EXPECT_EQ(run.code, 0) << run.output.toStdString();
    const qint64 restarted = runningPid(node, taskdPid);
    EXPECT_NE(restarted, first);
    EXPECT_EQ(uidOf(restarted), qint64(web.uid));
    EXPECT_EQ(ownerOf(node.path(QStringLiteral("var/control/0"))), 0);
    EXPECT_EQ(ownerOf(node.path(QStringLiteral("var/control/%1").arg(web.uid))), qint64(web.uid));

    // The GUI's stop task, then its restart task, which starts taskd again:
    // as its declared user, and no control command fails.
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitUntilUp()) << agent.log().toStdString();
    GuiDatabase gui(node);
    ASSERT_GT(gui.insertTask(0, 33), 0) << gui.error().toStdString();
    EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(restarted); }, LongWaitMs))
        << agent.log().toStdString();
    // The agent may have started it again on its own by now.
    const qint64 beforeStart = runningPid(node, taskdPid);
    ASSERT_GT(gui.insertTask(0, 18), 0) << gui.error().toStdString();
    qint64 started = 0;
    EXPECT_TRUE(TestWait::waitUntil(
        [&] {
            started = runningPid(node, taskdPid);
            return started > 0 && started != beforeStart;
        },
        LongWaitMs))
        << agent.log().toStdString();
    EXPECT_EQ(uidOf(started), qint64(web.uid));
    EXPECT_EQ(processesNamed(node, QStringLiteral("taskd")), 1);
    for (const char* command : {"taskd.sh stop failed", "taskd.sh start failed"})
        EXPECT_FALSE(agent.log().contains(QLatin1String(command))) << agent.log().toStdString();
    // The agent reaches the restarted taskd over its channel: no offline
    // message for it once the agent has checked it again.
    const int checksFrom = agent.log().size();
    EXPECT_TRUE(waitUntil([&] { return agent.log().mid(checksFrom).count(QLatin1String("Node status updated")) >= 2; },
                          LongWaitMs))
        << agent.log().toStdString();
    EXPECT_FALSE(agent.log().mid(checksFrom).contains(
        QStringLiteral("Not talking to %1").arg(node.path(QStringLiteral("tmp/nca_taskd.sock")))))
        << agent.log().toStdString();
    EXPECT_EQ(gui.value(QStringLiteral("SELECT count(*) FROM NCA_MESSAGES WHERE NODE_ID = 0 AND MSG_KEY = 'taskd'")),
              QStringLiteral("0"))
        << agent.log().toStdString();
    EXPECT_EQ(agent.terminate(), 0);

    // A root stop then start keeps the declared user, as does the README's
    // last line again.
    for (const char* command : {"stop", "start"}) {
        run = root("taskd", command);
        EXPECT_EQ(run.code, 0) << command << ": " << run.output.toStdString();
    }
    EXPECT_EQ(uidOf(runningPid(node, taskdPid)), qint64(web.uid));
    ASSERT_TRUE(runReadmeLines(node, {readme.last()}));
    EXPECT_EQ(uidOf(runningPid(node, taskdPid)), qint64(web.uid));
    EXPECT_EQ(processesNamed(node, QStringLiteral("taskd")), 1);
    run = root("taskd", "stop");
    EXPECT_EQ(run.output, QStringLiteral("taskd stopped\n"));
    EXPECT_TRUE(waitUntil([&] { return processesNamed(node, QStringLiteral("taskd")) == 0; }, LongWaitMs));
}

// An upgrade by the install step over the job queue and the event daemon of
// the web server's user: the programs get new files, root's status still
// names the running daemons, and root's restart and stop reach them, one of
// each, of the declared user.
TEST(DaemonUsersRoad, AnInstallOverRunningDaemonsOfTheWebServersUserLeavesOneOfEachOfThatUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the daemons run as the web server's user, root installs over them";
    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    const TestKovoHost::Identity web = node.worker();
    ASSERT_NE(web.uid, 0u);
    ASSERT_TRUE(giveDaemonsToTheWebServersUser(node));
    const RootStopsTheDaemons stop{node};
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
        const ScriptRun run = runScript(node, false, QLatin1String(d.daemon), QStringLiteral("start"));
        ASSERT_EQ(run.code, 0) << run.output.toStdString();
        before[&d - daemons] = runningPid(node, QLatin1String(d.pidFile));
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
        ScriptRun run = runScript(node, false, daemon, QStringLiteral("status"));
        EXPECT_EQ(run.code, 0) << run.output.toStdString();
        EXPECT_EQ(run.output, QStringLiteral("%1 is running (pid %2)\n").arg(daemon, QString::number(first)));
        run = runScript(node, false, daemon, QStringLiteral("start"));
        EXPECT_EQ(run.output, QStringLiteral("%1 is already running (pid %2)\n").arg(daemon, QString::number(first)));
        run = runScript(node, false, daemon, QStringLiteral("restart"));
        EXPECT_EQ(run.code, 0) << run.output.toStdString();
        EXPECT_EQ(run.output.count(QLatin1Char('\n')), 2) << run.output.toStdString();
        const qint64 second = runningPid(node, QLatin1String(d.pidFile));
        EXPECT_GT(second, 0);
        EXPECT_NE(second, first);
        EXPECT_TRUE(TestFiles::processHasEnded(first));
        EXPECT_EQ(uidOf(second), qint64(web.uid));
        EXPECT_EQ(processesNamed(node, daemon), 1);
        run = runScript(node, false, daemon, QStringLiteral("stop"));
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.output, daemon + QStringLiteral(" stopped\n"));
        EXPECT_TRUE(waitUntil([&] { return processesNamed(node, daemon) == 0; }, LongWaitMs));
    }
}

} // namespace
