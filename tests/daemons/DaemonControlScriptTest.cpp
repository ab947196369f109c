// The control scripts on an installation laid out as the install step leaves
// it for the web server's user (tmp/ and var/log that user's group's, 1770):
// each user that runs them takes a control lock of its own, none takes away
// another's, and a start that fails says why on the script's standard error.
#include "OtherUserLocks.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtNetwork/QTcpServer>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>

namespace
{
const int LongWaitMs = 120000;

struct ScriptRun
{
    int code = -1;
    QString said;
};

bool installProgram(const QString& built, const QString& path)
{
    QFile::remove(path);
    return QFile::copy(built, path) && ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

/// An installation whose daemons the web server's user (www-data) may run.
class ControlScripts
{
public:
    explicit ControlScripts(const passwd& web) : _webName(QString::fromLocal8Bit(web.pw_name))
    {
        if (!_install.isValid())
            return;
        // As the install step leaves it, and what the README has root give
        // that user (the databases and their settings).
        const auto own = [](const QString& path, uid_t uid, gid_t gid, mode_t mode) {
            const QByteArray native = QFile::encodeName(path);
            return ::chown(native.constData(), uid, gid) == 0 && (mode == 0 || ::chmod(native.constData(), mode) == 0);
        };
        _valid = own(_install.root(), 0, 0, 0755) && own(path("tmp"), 0, web.pw_gid, 01770) &&
                 own(path("var/log"), 0, web.pw_gid, 01770) && own(path("var/db"), web.pw_uid, web.pw_gid, 0) &&
                 own(path("etc/kovo_database.ini"), 0, web.pw_gid, 0);
        _install.setGlobalDirective("kovo.httpd_uid", QByteArray::number(web.pw_uid));
        _install.setGlobalDirective("kovo.httpd_gid", QByteArray::number(web.pw_gid));
        // taskd is declared for that user; the program is a copy, as the
        // install step puts it there.
        _install.writeFile(QStringLiteral("etc/kovo_daemon_users.conf"), QByteArray("taskd=") + QByteArray(web.pw_name) + QByteArray("\n"));
        _valid = _valid && own(path("etc/kovo_daemon_users.conf"), 0, 0, 0644) &&
                 installProgram(QStringLiteral(TASKD_BINARY), path("bin/taskd"));
    }
    ~ControlScripts()
    {
        for (const bool asWeb : {true, false})
            run(asWeb, "taskd", "stop");
    }

    bool isValid() const { return _valid; }
    QString path(const char* relative) const { return _install.path(QLatin1String(relative)); }
    const TestInstallation& install() const { return _install; }

    /// `bin/<daemon>.sh <command>`, as root or as the web server's user, its
    /// standard output and error together. Its caller's pipe is read to its
    /// end, and handed to it twice (also as descriptor 3): a daemon or
    /// anything else the script leaves running that held it would keep the
    /// run from ending.
    ScriptRun run(bool asWeb, const char* daemon, const char* command, const QByteArray& startWait = "55") const
    {
        QStringList line{path("bin/") + QLatin1String(daemon) + QStringLiteral(".sh"), QLatin1String(command)};
        if (asWeb)
            line = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), _webName,
                               QStringLiteral("--")} +
                   line;
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DAEMON_START_WAIT"), QString::fromLatin1(startWait));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(QStringLiteral("/"));
        process.start(QStringLiteral("bash"),
                      QStringList{QStringLiteral("-c"), QStringLiteral("set -o pipefail; \"$@\" 3>&1 2>&1 | cat"), QStringLiteral("run")} +
                          line);
        ScriptRun result;
        if (process.waitForFinished(LongWaitMs) && process.exitStatus() == QProcess::NormalExit)
            result.code = process.exitCode();
        else
            process.kill();
        result.said = QString::fromLocal8Bit(process.readAllStandardOutput());
        return result;
    }

    /// The running taskd's pid, 0 when none runs.
    qint64 taskd() const
    {
        const qint64 pid = TestFiles::read(path("tmp/taskd.pid")).trimmed().toLongLong();
        return pid > 0 && !TestFiles::processHasEnded(pid) ? pid : 0;
    }

    /// What taskd started by hand as the script starts it says first at
    /// ERROR on its standard error, as root or as the web server's user.
    QString firstErrorByHand(bool asWeb) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KOVO_TMPDIR"), path("tmp"));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(QStringLiteral("/"));
        const QString line = QStringLiteral("exec -a taskd \"$0\" -e -f \"$1\"");
        QStringList command{QStringLiteral("bash"), QStringLiteral("-c"), line, path("bin/taskd"), path("etc/taskd.ini")};
        if (asWeb)
            command = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), _webName,
                                  QStringLiteral("--")} +
                      command;
        process.start(command.takeFirst(), command);
        if (!process.waitForFinished(LongWaitMs))
            process.kill();
        for (const QByteArray& said : process.readAllStandardError().split('\n'))
            if (said.startsWith('[') && said.contains(" ERROR] "))
                return QString::fromLocal8Bit(said.mid(said.indexOf(" ERROR] ") + 8).trimmed());
        return QString();
    }

private:
    const QString _webName;
    TestInstallation _install;
    bool _valid = false;
};

qint64 uidOf(qint64 pid)
{
    const QByteArray status = TestFiles::read(QStringLiteral("/proc/%1/status").arg(pid));
    const int at = status.indexOf("\nUid:");
    return at < 0 ? -1 : status.mid(at + 5).trimmed().split('\t').value(0).toLongLong();
}

struct Owner
{
    qint64 uid = -1;
    mode_t mode = 0;
    bool directory = false;
};

Owner ownerOf(const QString& path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return Owner();
    return Owner{qint64(info.st_uid), mode_t(info.st_mode & 07777), S_ISDIR(info.st_mode)};
}

const passwd* webServersUser()
{
    return ::geteuid() == 0 ? ::getpwnam("www-data") : nullptr;
}

// Root's commands of any daemon once made the one shared lock folder root's,
// and the web server's user could then neither start its taskd nor have root
// stop it: each user's lock now lies in a folder of that user's own.
TEST(DaemonControlScriptTest, EachUserTakesAControlLockOfItsOwnAndLeavesAnothersAlone)
{
    const passwd* web = webServersUser();
    if (!web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const qint64 webUid = web->pw_uid;
    ControlScripts node(*web);
    ASSERT_TRUE(node.isValid());

    const struct
    {
        bool asWeb;
        const char* daemon;
        const char* command;
        int code;
        const char* said; // how its output begins
        qint64 taskdUser; // the user taskd runs as afterwards, -1 for none
    } steps[] = {
        {false, "eventd", "stop", 0, "eventd is not running\n", -1},
        {true, "taskd", "start", 0, "taskd started (pid ", webUid},
        {false, "taskd", "status", 0, "taskd is running (pid ", webUid},
        {false, "taskd", "restart", 0, "taskd stopped\ntaskd started (pid ", webUid},
        {false, "apd", "status", 3, "apd is not running\n", webUid},
        {false, "eventd", "restart", 1, "eventd is not running\n", webUid},
        {true, "taskd", "status", 0, "taskd is running (pid ", webUid},
        {false, "taskd", "stop", 0, "taskd stopped\n", -1},
        {true, "taskd", "start", 0, "taskd started (pid ", webUid},
        {true, "taskd", "stop", 0, "taskd stopped\n", -1},
    };
    qint64 previous = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.asWeb ? "the web server's user: " : "root: ") + step.daemon + " " + step.command);
        const ScriptRun run = node.run(step.asWeb, step.daemon, step.command);
        EXPECT_EQ(run.code, step.code) << run.said.toStdString();
        EXPECT_TRUE(run.said.startsWith(QLatin1String(step.said))) << run.said.toStdString();
        const qint64 pid = node.taskd();
        if (step.taskdUser < 0) {
            EXPECT_EQ(pid, 0);
            continue;
        }
        EXPECT_EQ(uidOf(pid), step.taskdUser);
        if (QByteArray(step.command) == "restart" && QByteArray(step.daemon) == "taskd") {
            EXPECT_NE(pid, previous);
        }
        previous = pid;
    }

    // Each lock in its user's own folder, which nobody else may enter; the
    // other user's folder still there.
    const struct
    {
        qint64 uid;
        const char* lock;
    } folders[] = {{0, "Eventd.lock"}, {webUid, "taskd.lock"}};
    for (const auto& f : folders) {
        const QString folder = node.path("tmp/.control.") + QString::number(f.uid);
        const Owner owner = ownerOf(folder);
        EXPECT_TRUE(owner.directory) << folder.toStdString();
        EXPECT_EQ(owner.uid, f.uid) << folder.toStdString();
        EXPECT_EQ(owner.mode, mode_t(0700)) << folder.toStdString();
        EXPECT_EQ(ownerOf(folder + QLatin1Char('/') + QLatin1String(f.lock)).uid, f.uid) << f.lock;
    }
    EXPECT_FALSE(QFileInfo::exists(node.path("tmp/.control")));
}

// A stop that cannot be carried out says so at once: a pid file of the web
// server's user left naming a pid that root's taskd (of another
// installation here) now has.
TEST(DaemonControlScriptTest, AStopThatIsNotAllowedSaysWhyAtOnce)
{
    const passwd* web = webServersUser();
    if (!web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    ControlScripts roots(*web), webs(*web);
    ASSERT_TRUE(roots.isValid() && webs.isValid());
    ASSERT_EQ(roots.run(false, "taskd", "start").code, 0);
    const qint64 pid = roots.taskd();
    ASSERT_GT(pid, 0);
    const QString stale = TestFiles::write(webs.path("tmp/taskd.pid"), QByteArray::number(pid) + '\n');
    ASSERT_EQ(::chown(QFile::encodeName(stale).constData(), web->pw_uid, web->pw_gid), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(stale).constData(), 0600), 0);

    const ScriptRun run = webs.run(true, "taskd", "stop");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.said, QStringLiteral("cannot stop taskd (pid %1): Operation not permitted\n").arg(pid));
    EXPECT_EQ(roots.taskd(), pid);
}

// A start that fails says why: the daemon's first ERROR line, or the reason
// the script gave up. What the daemon says is read while it starts, into its
// user's own folder, the first 64 KiB of it; the rest is read and dropped.
TEST(DaemonControlScriptTest, AFailedStartSaysWhy)
{
    const passwd* web = webServersUser();
    if (!web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    ControlScripts node(*web);
    ASSERT_TRUE(node.isValid());
    const QString taskdBinary = node.path("bin/taskd");

    {
        SCOPED_TRACE("taskd cannot bind its client socket");
        QTcpServer holder;
        ASSERT_TRUE(holder.listen(QHostAddress::LocalHost));
        TestFiles::setIniDirectives(node.path("etc/taskd.ini"),
                                    {{"kovo_jobqueue.binding", "tcp://127.0.0.1:" + QByteArray::number(holder.serverPort())}});
        const QString reason = node.firstErrorByHand(false);
        EXPECT_TRUE(reason.contains(QLatin1String("bind"))) << reason.toStdString();
        const ScriptRun run = node.run(false, "taskd", "start");
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.said, QStringLiteral("taskd exited during start-up with code 2: %1\n").arg(reason));
        TestFiles::setIniDirectives(node.path("etc/taskd.ini"), {{"kovo_jobqueue.binding", "unix://jobqueue.sock"}});
    }
    {
        SCOPED_TRACE("what root's taskd left behind, at a start of the web server's user");
        ASSERT_EQ(node.run(false, "taskd", "start").code, 0);
        const qint64 root = node.taskd();
        ASSERT_GT(root, 0);
        ::kill(pid_t(root), SIGKILL);
        ASSERT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(root); }, LongWaitMs));
        const QString reason = node.firstErrorByHand(true);
        EXPECT_TRUE(reason.contains(QLatin1String("user 0"))) << reason.toStdString();
        const ScriptRun run = node.run(true, "taskd", "start");
        EXPECT_EQ(run.code, 1);
        EXPECT_TRUE(run.said.startsWith(QLatin1String("taskd exited during start-up with code "))) << run.said.toStdString();
        EXPECT_TRUE(run.said.endsWith(QStringLiteral(": %1\n").arg(reason))) << run.said.toStdString();
        // Root's start replaces what root left.
        EXPECT_EQ(node.run(false, "taskd", "start").code, 0);
        EXPECT_EQ(node.run(false, "taskd", "stop").code, 0);
    }

    {
        SCOPED_TRACE("eventd can bind neither of its sockets");
        ASSERT_TRUE(installProgram(QStringLiteral(EVENTD_BINARY), node.path("bin/eventd")));
        const QString missing = node.path("tmp/a(1)");
        const QByteArray globals = TestFiles::read(node.path("etc/KovoGlobalDirectives.ini"));
        node.install().setGlobalDirective("kovo.temp_dir", QFile::encodeName(missing));
        const QString unbindable = QStringLiteral("Failed to bind a unix domain socket (path %1/%2)(No such file or directory)");
        const ScriptRun run = node.run(false, "eventd", "start");
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.said, QStringLiteral("eventd exited during start-up with code 1: Failed to start Eventd. Why? %1; %2\n")
                                .arg(unbindable.arg(missing, QStringLiteral("monitor_events.sock")),
                                     unbindable.arg(missing, QStringLiteral("monitor_commands.sock"))));
        EXPECT_EQ(node.run(false, "eventd", "status").code, 3);
        TestFiles::write(node.path("etc/KovoGlobalDirectives.ini"), globals);
    }

    // Stand-ins for the program, each saying what it says as a daemon would.
    const QString ended = node.path("var/stand-in.pid");
    const struct
    {
        const char* name;
        QByteArray program;
        QByteArray startWait;
        QString said;
    } standIns[] = {
        {"the first ERROR line, written in two pieces, among a megabyte of other lines",
         "echo 'Job Queue Daemon: service is starting'\n"
         "printf '[31.12.2026 10:00:00 p1/t2 ERR'; sleep 0.5; printf 'OR] the first reason  \\n'\n"
         "echo '[31.12.2026 10:00:00 p1/t2 ERROR] the second reason'\n"
         "head -c 1048576 /dev/zero | tr '\\0' x | fold -w 100\n"
         "exit 4\n",
         "55", QStringLiteral("taskd exited during start-up with code 4: the first reason\n")},
        {"no ERROR line", "echo 'Usage: taskd'\nexit 1\n", "55",
         QStringLiteral("taskd exited during start-up with code 1\n")},
        {"no pid file in time", "echo $$ > \"" + QFile::encodeName(ended) +
                                    "\"\necho '[31.12.2026 10:00:00 ERROR] waiting for something'\nexec sleep 60\n",
         "1", QStringLiteral("taskd did not write its pid file in 1 seconds: waiting for something\n")},
    };
    ASSERT_TRUE(QFile::remove(taskdBinary));
    for (const auto& s : standIns) {
        SCOPED_TRACE(s.name);
        TestFiles::write(taskdBinary, "#!/bin/bash\n" + s.program);
        ASSERT_EQ(::chmod(QFile::encodeName(taskdBinary).constData(), 0755), 0);
        const ScriptRun run = node.run(false, "taskd", "start", s.startWait);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.said, s.said);
        const Owner capture = ownerOf(node.path("tmp/.control.0/taskd.output"));
        EXPECT_EQ(capture.uid, 0);
        EXPECT_LE(QFileInfo(node.path("tmp/.control.0/taskd.output")).size(), 65536 + 1024);
    }
    const qint64 sleeper = TestFiles::read(ended).trimmed().toLongLong();
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(sleeper); }, LongWaitMs));

    {
        SCOPED_TRACE("another user's folder at the lock's place of the web server's user");
        const QString folder = node.path("tmp/.control.") + QString::number(web->pw_uid);
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), OtherUserProcess::Uid, OtherUserProcess::Uid), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
        const ScriptRun run = node.run(true, "taskd", "start");
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.said, QStringLiteral("cannot use %1 for the lock of taskd: it is not a directory of %2 alone\n")
                                .arg(folder, QString::fromLocal8Bit(web->pw_name)));
        EXPECT_EQ(ownerOf(folder).uid, qint64(OtherUserProcess::Uid));
    }
}
} // namespace
