// The control scripts on an installation laid out as the install step leaves
// it for the web server's user (tmp/ and var/log that user's group's, 1770),
// taskd declared for that user: root starts it as that user, the lock of a
// daemon is its user's in the installation's control folder, a command of a
// user the daemon does not run as is refused in one line, a start that
// fails says why on the script's standard error, a dead daemon's pid taken
// by another process names no daemon, and root's status of a daemon of a user
// it no longer runs as says what root's start says of it.
#include "DaemonBinaries.h"
#include "DaemonStandin.h"
#include "KDaemonPidFile.h"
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
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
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
    explicit ControlScripts(const passwd& web, const QByteArray& declaration = "taskd=www-data\n")
        : _webName(QString::fromLocal8Bit(web.pw_name))
    {
        if (!_install.isValid())
            return;
        // As the install step leaves it: root's start gives a daemon declared
        // for that user its own databases.
        const auto own = [](const QString& path, uid_t uid, gid_t gid, mode_t mode) {
            const QByteArray native = QFile::encodeName(path);
            return ::chown(native.constData(), uid, gid) == 0 && (mode == 0 || ::chmod(native.constData(), mode) == 0);
        };
        _valid = own(_install.root(), 0, 0, 0755) && own(path("tmp"), 0, web.pw_gid, 01770) &&
                 own(path("var/log"), 0, web.pw_gid, 01770);
        _install.setGlobalDirective("kovo.httpd_uid", QByteArray::number(web.pw_uid));
        _install.setGlobalDirective("kovo.httpd_gid", QByteArray::number(web.pw_gid));
        _valid = _valid && installProgram(daemonBinary("taskd"), path("bin/taskd")) && declare(declaration);
        // As the README has it for a taskd of the web server's user: its
        // store's settings its own.
        TestFiles::setIniDirectives(path("etc/taskd.ini"), {{"kovo_jobqueue.database.type", "SQLITE"}});
    }
    /// Root's etc/kovo_daemon_users.conf (mode 0644); none for empty text.
    bool declare(const QByteArray& text) const
    {
        const QString file = path("etc/kovo_daemon_users.conf");
        QFile::remove(file);
        return text.isEmpty() || (!TestFiles::write(file, text).isEmpty() &&
                                  ::chmod(QFile::encodeName(file).constData(), 0644) == 0);
    }
    ~ControlScripts()
    {
        for (const char* daemon : {"taskd", "eventd"})
            run(false, daemon, "stop");
    }

    bool isValid() const { return _valid; }
    QString path(const char* relative) const { return _install.path(QLatin1String(relative)); }
    const TestInstallation& install() const { return _install; }

    /// `bin/<daemon>.sh <command>`, as root or as the web server's user, its
    /// standard output and error together. Its caller's pipe is read to its
    /// end, and handed to it twice (also as descriptor 3): a daemon or
    /// anything else the script leaves running that held it would keep the
    /// run from ending.
    ScriptRun run(bool asWeb, const char* daemon, const char* command, const QByteArray& startWait = "55",
                  const QByteArray& lang = QByteArray(), bool outputOnly = false) const
    {
        QStringList line{path("bin/") + QLatin1String(daemon) + QStringLiteral(".sh"), QLatin1String(command)};
        if (asWeb)
            line = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), _webName,
                               QStringLiteral("--")} +
                   line;
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DAEMON_START_WAIT"), QString::fromLatin1(startWait));
        if (!lang.isEmpty()) {
            environment.remove(QStringLiteral("LC_ALL"));
            environment.insert(QStringLiteral("LANG"), QString::fromLatin1(lang));
        }
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(QStringLiteral("/"));
        const QString script = outputOnly ? QStringLiteral("set -o pipefail; \"$@\" 3>&1 2>/dev/null | cat")
                                          : QStringLiteral("set -o pipefail; \"$@\" 3>&1 2>&1 | cat");
        process.start(QStringLiteral("bash"), QStringList{QStringLiteral("-c"), script, QStringLiteral("run")} + line);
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

/// Kills process `pid` and waits until it is gone, not only ended: reaped,
/// its pid free again, so that what it left names a daemon that has ended.
bool killedAndGone(qint64 pid)
{
    return ::kill(pid_t(pid), SIGKILL) == 0 &&
           TestWait::waitUntil([pid] { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }, LongWaitMs);
}

const passwd* webServersUser()
{
    return ::geteuid() == 0 ? ::getpwnam("www-data") : nullptr;
}

// Root starts taskd as the user it is declared for, and its stop then start
// keeps that user; the web server's user may start and stop it too, in the
// same lock (its user's folder, which root's script made), never a second
// one; eventd, declared for nobody, is root's alone. No folder of the shared
// tmp/ is used.
TEST(DaemonControlScriptTest, RootStartsADaemonAsItsDeclaredUserAndBothTakeThatUsersLock)
{
    const passwd* web = webServersUser();
    if (!web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const qint64 webUid = web->pw_uid;
    ControlScripts node(*web);
    ASSERT_TRUE(node.isValid());
    const QString folder = node.path("var/control/") + QString::number(webUid);
    const QString conf = node.path("etc/kovo_daemon_users.conf");

    const struct
    {
        bool asWeb;
        const char* daemon;
        const char* command;
        int code;
        QString said; // how its output begins
        qint64 taskdUser; // the user taskd runs as afterwards, -1 for none
    } steps[] = {
        {true, "taskd", "start", 1,
         QStringLiteral("www-data has no control folder %1 yet: run %2 start as root once, which makes it\n")
             .arg(folder, node.path("bin/taskd.sh")),
         -1},
        {false, "eventd", "stop", 0, QStringLiteral("eventd is not running\n"), -1},
        {false, "taskd", "start", 0, QStringLiteral("taskd started (pid "), webUid},
        {false, "taskd", "status", 0, QStringLiteral("taskd is running (pid "), webUid},
        {true, "taskd", "start", 0, QStringLiteral("taskd is already running (pid "), webUid},
        {false, "taskd", "restart", 0, QStringLiteral("taskd stopped\ntaskd started (pid "), webUid},
        {false, "apd", "status", 3, QStringLiteral("apd is not running\n"), webUid},
        {true, "eventd", "start", 1,
         QStringLiteral("eventd runs as root, the installation's owner (no user is declared for it in %1): only root "
                        "may start it\n")
             .arg(conf),
         webUid},
        {true, "taskd", "status", 0, QStringLiteral("taskd is running (pid "), webUid},
        {false, "taskd", "stop", 0, QStringLiteral("taskd stopped\n"), -1},
        {false, "taskd", "start", 0, QStringLiteral("taskd started (pid "), webUid},
        {true, "taskd", "stop", 0, QStringLiteral("taskd stopped\n"), -1},
        {true, "taskd", "start", 0, QStringLiteral("taskd started (pid "), webUid},
        {false, "taskd", "stop", 0, QStringLiteral("taskd stopped\n"), -1},
    };
    qint64 previous = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.asWeb ? "the web server's user: " : "root: ") + step.daemon + " " + step.command);
        const ScriptRun run = node.run(step.asWeb, step.daemon, step.command);
        EXPECT_EQ(run.code, step.code) << run.said.toStdString();
        EXPECT_TRUE(run.said.startsWith(step.said)) << run.said.toStdString();
        // Nothing more than that line, and for a start its pid.
        EXPECT_EQ(run.said.count(QLatin1Char('\n')), step.said.count(QLatin1Char('\n')) + (step.said.endsWith(QLatin1Char('\n')) ? 0 : 1))
            << run.said.toStdString();
        const qint64 pid = node.taskd();
        if (step.taskdUser < 0) {
            EXPECT_EQ(pid, 0);
            continue;
        }
        EXPECT_EQ(uidOf(pid), step.taskdUser);
        if (QByteArray(step.command) == "restart") {
            EXPECT_NE(pid, previous);
        }
        previous = pid;
    }

    // The control folder is the installation's, each user's folder its own
    // (mode 0700), the lock of taskd in its user's.
    const Owner control = ownerOf(node.path("var/control"));
    EXPECT_TRUE(control.directory);
    EXPECT_EQ(control.uid, 0);
    EXPECT_EQ(control.mode, mode_t(0755));
    const struct
    {
        qint64 uid;
        const char* inside;
    } folders[] = {{0, "Eventd.lock"}, {webUid, "taskd.lock"}, {0, "taskd.output"}, {webUid, "taskd.output"}};
    for (const auto& f : folders) {
        const QString at = node.path("var/control/") + QString::number(f.uid);
        const Owner owner = ownerOf(at);
        EXPECT_TRUE(owner.directory) << at.toStdString();
        EXPECT_EQ(owner.uid, f.uid) << at.toStdString();
        EXPECT_EQ(owner.mode, mode_t(0700)) << at.toStdString();
        // The output is the file of the user that started the daemon; a
        // lock, whoever made it first, a folder in the daemon user's.
        const Owner inside = ownerOf(at + QLatin1Char('/') + QLatin1String(f.inside));
        if (QByteArray(f.inside).endsWith(".lock"))
            EXPECT_TRUE(inside.directory) << f.inside;
        else
            EXPECT_EQ(inside.uid, f.uid) << f.inside;
    }
    EXPECT_EQ(QDir(node.path("tmp")).entryList({QStringLiteral(".control*")}, QDir::AllEntries | QDir::Hidden),
              QStringList());
}

// A pid file of the web server's user never gets another process signalled
// nor taken for the daemon: undeclared, that user is none of taskd's, whose
// commands it may not give; declared, its file counts only for a process of
// its own (here it names root's taskd of another installation).
TEST(DaemonControlScriptTest, APidFileOfAnotherUserNamesNoDaemonOfAnother)
{
    const passwd* web = webServersUser();
    if (!web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    ControlScripts roots(*web, QByteArray()), webs(*web, QByteArray());
    ASSERT_TRUE(roots.isValid() && webs.isValid());
    ASSERT_EQ(roots.run(false, "taskd", "start").code, 0);
    const qint64 pid = roots.taskd();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(uidOf(pid), 0);
    const QString stale = TestFiles::write(webs.path("tmp/taskd.pid"), QByteArray::number(pid) + '\n');
    ASSERT_EQ(::chown(QFile::encodeName(stale).constData(), web->pw_uid, web->pw_gid), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(stale).constData(), 0600), 0);

    ScriptRun run = webs.run(true, "taskd", "stop");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.said, QStringLiteral("taskd runs as root, the installation's owner (no user is declared for it in "
                                       "%1): only root may stop it\n")
                            .arg(webs.path("etc/kovo_daemon_users.conf")));
    for (const bool declared : {false, true}) {
        SCOPED_TRACE(declared ? "taskd declared for the web server's user" : "nothing declared");
        ASSERT_TRUE(webs.declare(declared ? "taskd=www-data\n" : ""));
        run = webs.run(false, "taskd", "status");
        EXPECT_EQ(run.code, 3);
        EXPECT_EQ(run.said, QStringLiteral("taskd is not running\n"));
        run = webs.run(false, "taskd", "stop");
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.said, QStringLiteral("taskd is not running\n"));
        EXPECT_EQ(roots.taskd(), pid);
    }
    run = webs.run(true, "taskd", "stop");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.said, QStringLiteral("taskd is not running\n"));
    EXPECT_EQ(roots.taskd(), pid);
}

// What another user cannot read names no daemon, nor its absence: root's
// taskd runs as root when taskd=www-data is declared and not yet restarted,
// and the web server's user, who cannot read root's pid file, is told that
// it cannot tell, never that taskd is not running, and neither starts a
// second taskd nor stops nothing as if none ran. Where nothing is there at
// all it is "not running", whatever root's control folder it cannot search;
// a pid file it cannot read of a user who is no daemon's counts for nothing.
TEST(DaemonControlScriptTest, AStatusThatCannotReadThePidFileSaysItCannotTell)
{
    const passwd* web = webServersUser();
    if (!web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    ControlScripts node(*web, QByteArray());
    ASSERT_TRUE(node.isValid());
    const QString pidFile = node.path("tmp/taskd.pid");
    // As root's script makes it for the declared user at its first command.
    const QString folder = node.path("var/control/") + QString::number(web->pw_uid);
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), web->pw_uid, web->pw_gid), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    const QString untold = QStringLiteral("cannot tell whether taskd runs%1: its pid file %2 is root's and uid %3 cannot "
                                          "read it (ask root: %4 %5)\n");
    const auto cannotTell = [&](const char* so, const char* command) {
        return untold.arg(QLatin1String(so), pidFile, QString::number(web->pw_uid), node.path("bin/taskd.sh"),
                          QLatin1String(command));
    };
    const QString refused = QStringLiteral("taskd runs as root, the installation's owner (no user is declared for it in "
                                           "%1): only root may %2 it\n")
                                .arg(node.path("etc/kovo_daemon_users.conf"));

    ScriptRun run = node.run(false, "taskd", "start");
    ASSERT_EQ(run.code, 0) << run.said.toStdString();
    const qint64 roots = node.taskd();
    ASSERT_GT(roots, 0);
    ASSERT_EQ(uidOf(roots), 0);
    const struct
    {
        const char* what;
        QByteArray declaration;
        const char* command;
        int code;
        QString said;
    } whileRootsRuns[] = {
        {"declared, not yet restarted", "taskd=www-data\n", "status", 4, cannotTell("", "status")},
        {"declared, not yet restarted", "taskd=www-data\n", "start", 1, cannotTell(", so it is not started", "start")},
        {"declared, not yet restarted", "taskd=www-data\n", "stop", 1, cannotTell(", so nothing is stopped", "stop")},
        {"declared, not yet restarted", "taskd=www-data\n", "restart", 1,
         cannotTell(", so it is not restarted", "restart")},
        {"not declared", QByteArray(), "status", 4, cannotTell("", "status")},
        {"not declared", QByteArray(), "start", 1, refused.arg(QLatin1String("start"))},
    };
    for (const auto& c : whileRootsRuns) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.command);
        ASSERT_TRUE(node.declare(c.declaration));
        run = node.run(true, "taskd", c.command);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.said, c.said) << run.said.toStdString();
        EXPECT_EQ(node.taskd(), roots);
    }
    // The line is on standard error; root tells.
    EXPECT_EQ(node.run(true, "taskd", "status", "55", QByteArray(), true).said, QString());
    run = node.run(false, "taskd", "status");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.said, QStringLiteral("taskd is running (pid %1)\n").arg(roots)) << run.said.toStdString();
    // No start of the web server's user went as far as running the program.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/taskd.output")));

    // Killed, it leaves its pid file: still nothing the web server's user can tell.
    ASSERT_TRUE(killedAndGone(roots));
    ASSERT_TRUE(QFile::exists(pidFile));
    ASSERT_TRUE(node.declare("taskd=www-data\n"));
    run = node.run(true, "taskd", "status");
    EXPECT_EQ(run.code, 4);
    EXPECT_EQ(run.said, cannotTell("", "status")) << run.said.toStdString();

    // A pid file of a user of no daemon's set counts for nothing, read or not.
    ASSERT_EQ(::chown(QFile::encodeName(pidFile).constData(), OtherUserProcess::Uid, OtherUserProcess::Uid), 0);
    run = node.run(true, "taskd", "status");
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.said, QStringLiteral("taskd is not running\n")) << run.said.toStdString();

    // Root's stop forgets what its taskd left: nothing there, though root's
    // control folder stays where the web server's user cannot look.
    ASSERT_EQ(::chown(QFile::encodeName(pidFile).constData(), 0, 0), 0);
    run = node.run(false, "taskd", "stop");
    EXPECT_EQ(run.said, QStringLiteral("taskd is not running\n")) << run.said.toStdString();
    EXPECT_FALSE(QFile::exists(pidFile));
    ASSERT_TRUE(QFileInfo(node.path("var/control/0")).isDir());
    run = node.run(true, "taskd", "status");
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.said, QStringLiteral("taskd is not running\n")) << run.said.toStdString();
}

// Root's taskd killed with SIGKILL (a crash, the OOM killer) leaves its pid
// file and root's record of its start; its pid, taken again by another
// process of root's named taskd (another installation's taskd), names no
// taskd of this installation, to the scripts as to the node agent's reader:
// status says it is not running, stop ends nothing and forgets what the dead
// daemon left, start starts one, and that other process lives on. The pid
// coming round is played by naming the other process's pid in what the dead
// daemon left, its start time kept: the kernel's next pid is the whole
// machine's, which a test does not set.
TEST(DaemonControlScriptTest, ADeadDaemonsPidTakenByAnotherProcessNamesNoDaemon)
{
    const passwd* web = webServersUser();
    if (!web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    ControlScripts node(*web, QByteArray());
    ASSERT_TRUE(node.isValid());
    const QString pidFile = node.path("tmp/taskd.pid");
    const QString record = node.path("var/control/0/taskd.started");
    const auto nodeAgentSees = [&]() {
        return KDaemonPidFile::running(node.install().root(), pidFile, QStringLiteral("taskd"), KDaemonPeer::Taskd)
            .pid;
    };
    ScriptRun run = node.run(false, "taskd", "start");
    ASSERT_EQ(run.code, 0) << run.said.toStdString();
    const pid_t dead = pid_t(node.taskd());
    ASSERT_GT(dead, 0);
    ASSERT_EQ(nodeAgentSees(), dead);
    ASSERT_TRUE(killedAndGone(dead));
    ASSERT_TRUE(QFile::exists(pidFile) && QFile::exists(record));
    DaemonStandin::Options options;
    options.comm = "taskd";
    const auto other = std::make_unique<DaemonStandin>(options);
    ASSERT_TRUE(other->ready());
    const QList<QByteArray> left = TestFiles::read(record).trimmed().split(' ');
    ASSERT_EQ(left.size(), 3) << TestFiles::read(record).toStdString();
    ASSERT_EQ(left[0], QByteArray::number(dead));
    const QByteArray reused = QByteArray::number(other->pid());
    // Rewritten in place: each keeps its owner and mode.
    TestFiles::write(record, reused + ' ' + left[1] + ' ' + left[2] + '\n');
    TestFiles::write(pidFile, reused + '\n');

    EXPECT_EQ(nodeAgentSees(), 0);
    run = node.run(false, "taskd", "status");
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.said, QStringLiteral("taskd is not running\n"));
    run = node.run(false, "taskd", "stop");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.said, QStringLiteral("taskd is not running\n"));
    EXPECT_FALSE(TestFiles::processHasEnded(other->pid())) << "the other process was ended";
    // Forgotten, both: neither names that process to anyone any more.
    EXPECT_FALSE(QFile::exists(record));
    EXPECT_FALSE(QFile::exists(pidFile));
    EXPECT_EQ(nodeAgentSees(), 0);
    EXPECT_EQ(node.run(false, "taskd", "status").code, 3);

    run = node.run(false, "taskd", "start");
    EXPECT_EQ(run.code, 0) << run.said.toStdString();
    EXPECT_TRUE(run.said.startsWith(QStringLiteral("taskd started (pid "))) << run.said.toStdString();
    const qint64 started = node.taskd();
    EXPECT_GT(started, 0);
    EXPECT_NE(started, other->pid());
    EXPECT_EQ(nodeAgentSees(), started);
    run = node.run(false, "taskd", "stop");
    EXPECT_EQ(run.said, QStringLiteral("taskd stopped\n"));
    EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(started); }, LongWaitMs));
    EXPECT_TRUE(other->stop()) << "the other process was signalled";
}

// A declaration not yet in effect: taskd's line taken out while taskd of the
// web server's user runs, or given while root's runs. Root's status says
// that it runs, on standard output, then on standard error the line root's
// start says then, word for word, of the restart that is due; it still ends
// with 0. After the restart it says that it runs, alone.
TEST(DaemonControlScriptTest, AStatusOfADaemonOfAUserItNoLongerRunsAsSaysTheRestartIsDue)
{
    const passwd* web = webServersUser();
    if (!web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const QString webName = QString::fromLocal8Bit(web->pw_name);
    const struct
    {
        const char* what;
        QByteArray startedWith;
        QByteArray changedTo;
        QString ranAs;
        QString runsAs;
    } cases[] = {
        {"the line taken out", "taskd=www-data\n", "", webName, QStringLiteral("root")},
        {"a line given", "", "taskd=www-data\n", QStringLiteral("root"), webName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ControlScripts node(*web, c.startedWith);
        ASSERT_TRUE(node.isValid());
        ASSERT_EQ(node.run(false, "taskd", "start").code, 0);
        const qint64 pid = node.taskd();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(node.declare(c.changedTo));

        const QString script = node.path("bin/taskd.sh");
        const QString running = QStringLiteral("taskd is running (pid %1)\n").arg(pid);
        const QString due = QStringLiteral("taskd is already running as %1 (pid %2), not as %3: stop it with %4 stop, "
                                           "or run %4 restart\n")
                                .arg(c.ranAs, QString::number(pid), c.runsAs, script);
        ScriptRun run = node.run(false, "taskd", "status");
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.said, running + due) << run.said.toStdString();
        run = node.run(false, "taskd", "status", "55", QByteArray(), true);
        EXPECT_EQ(run.said, running) << "on standard output";
        run = node.run(false, "taskd", "start");
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.said, due) << "the start's own line";
        EXPECT_EQ(node.taskd(), pid);

        ASSERT_EQ(node.run(false, "taskd", "restart").code, 0);
        const qint64 restarted = node.taskd();
        ASSERT_GT(restarted, 0);
        run = node.run(false, "taskd", "status");
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.said, QStringLiteral("taskd is running (pid %1)\n").arg(restarted)) << run.said.toStdString();
    }
}

// The semaphore a System V key file in tmp/ names, when the kernel still has
// it: "<semid> <owner's uid>", else empty.
QString semaphoreOf(const QString& keyFile)
{
    const QByteArray id = TestFiles::read(keyFile + QStringLiteral("_semid")).trimmed();
    if (id.isEmpty())
        return QString();
    for (const QByteArray& line : TestFiles::read(QStringLiteral("/proc/sysvipc/sem")).split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 4 && fields[1] == id)
            return QStringLiteral("%1 %2").arg(QString::fromLatin1(id), QString::fromLatin1(fields[4]));
    }
    return QString();
}

// The semaphore of the log's rotation stays its maker's: root's start of
// the daemon as another user removes the earlier user's key files, and with
// them that user's semaphore, which no process could find again (it would
// outlive them all); the daemon then makes its own.
TEST(DaemonControlScriptTest, AStartAsAnotherUserRemovesTheEarlierUsersRotationSemaphore)
{
    const passwd* web = webServersUser();
    if (!web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    ControlScripts node(*web, QByteArray());
    ASSERT_TRUE(node.isValid());
    const QString key = node.path("tmp/ksemfile_taskd_rotationSem");
    ScriptRun run = node.run(false, "taskd", "start");
    ASSERT_EQ(run.code, 0) << run.said.toStdString();
    const QString roots = semaphoreOf(key);
    ASSERT_TRUE(roots.endsWith(QStringLiteral(" 0"))) << roots.toStdString();
    ASSERT_EQ(node.run(false, "taskd", "stop").code, 0);
    // Stopped, the daemon leaves it for its next start.
    EXPECT_EQ(semaphoreOf(key), roots);

    ASSERT_TRUE(node.declare("taskd=www-data\n"));
    run = node.run(false, "taskd", "start");
    ASSERT_EQ(run.code, 0) << run.said.toStdString();
    const QString webs = semaphoreOf(key);
    EXPECT_TRUE(webs.endsWith(QStringLiteral(" %1").arg(web->pw_uid))) << webs.toStdString();
    const QString rootsId = roots.section(QLatin1Char(' '), 0, 0);
    bool kept = false;
    for (const QByteArray& line : TestFiles::read(QStringLiteral("/proc/sysvipc/sem")).split('\n'))
        kept = kept || line.simplified().split(' ').value(1) == rootsId.toLatin1();
    EXPECT_FALSE(kept) << "root's semaphore " << rootsId.toStdString() << " outlived its key file";
    EXPECT_EQ(node.run(false, "taskd", "stop").code, 0);

    // Key files the web server's user put there, whose key is that of a
    // semaphore of root's (its file's inode, say, met by trying): root's
    // start as root removes the files and leaves the semaphore alone.
    ASSERT_TRUE(node.declare(QByteArray()));
    QFile::remove(key);
    QFile::remove(key + QStringLiteral("_semid"));
    // A key another semaphore of the machine has already (tests beside this
    // one make them) is passed by: that file is kept aside, so that its
    // inode does not come back, and another is made.
    const QByteArray native = QFile::encodeName(key);
    int other = -1;
    QStringList passed;
    for (int attempt = 0; attempt < 64 && other < 0; ++attempt) {
        TestFiles::write(key, QByteArray());
        other = ::semget(::ftok(native.constData(), 1), 1, IPC_CREAT | IPC_EXCL | 0600);
        if (other < 0 && errno == EEXIST) {
            passed << key + QStringLiteral(".passed%1").arg(attempt);
            ASSERT_TRUE(QFile::rename(key, passed.last()));
        } else if (other < 0) {
            break;
        }
    }
    for (const QString& file : passed)
        QFile::remove(file);
    ASSERT_GE(other, 0) << std::strerror(errno);
    const auto removeOther = qScopeGuard([other] { ::semctl(other, 0, IPC_RMID); });
    TestFiles::write(key + QStringLiteral("_semid"), QByteArray::number(other) + '\n');
    for (const QString& planted : {key, key + QStringLiteral("_semid")})
        ASSERT_EQ(::chown(QFile::encodeName(planted).constData(), web->pw_uid, web->pw_gid), 0);
    run = node.run(false, "taskd", "start");
    ASSERT_EQ(run.code, 0) << run.said.toStdString();
    EXPECT_GE(::semctl(other, 0, GETVAL), 0) << "root's semaphore was removed: " << std::strerror(errno);
    EXPECT_NE(semaphoreOf(key).section(QLatin1Char(' '), 0, 0), QString::number(other));
    EXPECT_EQ(node.run(false, "taskd", "stop").code, 0);
}

// Where a directive puts the daemon's socket outside tmp/ (or names a
// pattern there), root's start as its user hands nothing over there and
// removes nothing: the node agent writes such directives from the GUI's
// tasks, and the owner may write them too.
TEST(DaemonControlScriptTest, ASocketDirectiveNeverMakesRootActOutsideTmp)
{
    const passwd* web = webServersUser();
    if (!web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    ControlScripts node(*web);
    ASSERT_TRUE(node.isValid());
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    struct Case
    {
        const char* name;
        QString file;
        QByteArray binding;
    };
    const QString installed = node.path("kept");
    const QString inTmp = node.path("tmp/roots_kept");
    const QString elsewhere = outside.filePath(QStringLiteral("kept"));
    const QString folder = outside.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/inside")));
    for (const Case& c : {Case{"a file elsewhere", elsewhere, "unix://" + QFile::encodeName(elsewhere)},
                          Case{"a folder elsewhere", folder, "unix://" + QFile::encodeName(folder)},
                          Case{"a name above tmp/", installed, "unix://../kept"},
                          Case{"a pattern in tmp/", inTmp, "unix://*"}}) {
        SCOPED_TRACE(c.name);
        if (!QFileInfo(c.file).isDir()) {
            ASSERT_FALSE(TestFiles::write(c.file, "root's\n").isEmpty());
        }
        TestFiles::setIniDirectives(node.path("etc/taskd.ini"), {{"kovo_jobqueue.binding", c.binding}});
        const ScriptRun run = node.run(false, "taskd", "start");
        node.run(false, "taskd", "stop");
        const Owner owner = ownerOf(c.file);
        EXPECT_EQ(owner.uid, 0) << run.said.toStdString();
        EXPECT_TRUE(owner.directory ? QFileInfo::exists(folder + QStringLiteral("/inside"))
                                    : TestFiles::read(c.file) == "root's\n");
    }
}

// Without the program that hands a daemon's files over and names them, no
// start starts anything, root's or the daemon user's: one line says so.
TEST(DaemonControlScriptTest, AStartWithoutDaemonFilesSaysSoAndStartsNothing)
{
    const passwd* web = webServersUser();
    if (!web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    ControlScripts node(*web);
    ASSERT_TRUE(node.isValid());
    const QString files = node.path("bin/daemonfiles");
    ASSERT_TRUE(QFile::remove(files));
    for (const bool asWeb : {false, true}) {
        SCOPED_TRACE(asWeb ? "the web server's user" : "root");
        const ScriptRun run = node.run(asWeb, "taskd", "start");
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.said,
                  QStringLiteral("cannot start taskd: %1 is not installed (an install lays it out beside the daemons)\n")
                      .arg(files));
        EXPECT_EQ(node.taskd(), 0);
        EXPECT_EQ(node.run(asWeb, "taskd", "status").code, 3);
    }
}

// A start that fails says why: the daemon's first ERROR line, or the reason
// the script gave up. What the daemon says is read while it starts, into its
// user's own folder, the first 64 KiB (bytes) of it; the rest is read and
// dropped. What another user of the daemon left, root's start hands over.
TEST(DaemonControlScriptTest, AFailedStartSaysWhy)
{
    const passwd* web = webServersUser();
    if (!web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    ControlScripts node(*web, QByteArray());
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
        SCOPED_TRACE("what root's taskd left behind, at a start of the web server's user and at root's");
        ASSERT_EQ(node.run(false, "taskd", "start").code, 0);
        const qint64 root = node.taskd();
        ASSERT_GT(root, 0);
        // Gone, not only ended: root's stop then forgets the pid file it left.
        ASSERT_TRUE(killedAndGone(root));
        ASSERT_TRUE(node.declare("taskd=www-data\n"));
        const QString leftover = node.firstErrorByHand(true);
        EXPECT_TRUE(leftover.contains(QLatin1String("user 0"))) << leftover.toStdString();
        // Root's stop makes the user's control folder. (Before it, the web
        // server's user, who cannot read that pid file, starts nothing: it
        // cannot tell whether root's taskd runs.)
        EXPECT_EQ(node.run(false, "taskd", "stop").said, QStringLiteral("taskd is not running\n"));
        EXPECT_FALSE(QFileInfo::exists(node.path("tmp/taskd.pid")));
        // Without the store root's start gives it.
        const QString reason = node.firstErrorByHand(true);
        ScriptRun run = node.run(true, "taskd", "start");
        EXPECT_EQ(run.code, 1);
        EXPECT_TRUE(run.said.startsWith(QLatin1String("taskd exited during start-up with code "))) << run.said.toStdString();
        EXPECT_TRUE(run.said.endsWith(QStringLiteral(": %1\n").arg(reason))) << run.said.toStdString();
        // Root's start hands over what root left: the daemon has its log and
        // its sockets, and says nothing else but that statistics.db, which
        // root's taskd made for the web server's user (no node step made it
        // the owner's here), went back to the owner as a new file.
        run = node.run(false, "taskd", "start");
        EXPECT_EQ(run.code, 0);
        const QStringList said = run.said.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(said.size(), 2) << run.said.toStdString();
        EXPECT_TRUE(said.at(0).startsWith(QStringLiteral("took back 'statistics.db' in %1 as new files, ")
                                              .arg(node.path("var/db"))))
            << run.said.toStdString();
        EXPECT_TRUE(said.at(1).startsWith(QLatin1String("taskd started (pid "))) << run.said.toStdString();
        EXPECT_EQ(uidOf(node.taskd()), qint64(web->pw_uid));
        for (const char* name : {"tmp/taskd.pid", "tmp/jobqueue_cli_status", "tmp/nca_taskd.sock", "tmp/jobqueue.sock",
                                 "var/log/taskd.log"})
            EXPECT_EQ(ownerOf(node.path(name)).uid, qint64(web->pw_uid)) << name;
        EXPECT_EQ(node.run(false, "taskd", "stop").code, 0);
        ASSERT_TRUE(node.declare(QByteArray()));
    }

    {
        SCOPED_TRACE("the web server's user's own start over what root's taskd left at a clean stop");
        ASSERT_EQ(node.run(false, "taskd", "start").code, 0);
        ASSERT_EQ(node.run(false, "taskd", "stop").code, 0);
        ASSERT_TRUE(node.declare("taskd=www-data\n"));
        // It starts, without the log root's taskd left and, when that taskd's
        // end left it (its status thread takes it along when it ends before
        // the process), its status socket; the script says so.
        const bool socketLeft = ownerOf(node.path("tmp/jobqueue_cli_status")).uid == 0;
        ScriptRun run = node.run(true, "taskd", "start");
        EXPECT_EQ(run.code, 0) << run.said.toStdString();
        const QString pid = QString::number(node.taskd());
        QString expected = QStringLiteral("taskd started (pid %1)\n"
                                          "taskd runs without its log file %2 (not a file of www-data's)\n")
                               .arg(pid, node.path("var/log/taskd.log"));
        if (socketLeft)
            expected += QStringLiteral("taskd runs without its socket %1 (not a socket of www-data's)\n")
                            .arg(node.path("tmp/jobqueue_cli_status"));
        // Nor has it a store yet, which root's start makes: its first ERROR.
        expected += QStringLiteral("taskd: Cannot connect to ");
        EXPECT_TRUE(run.said.startsWith(expected)) << run.said.toStdString();
        EXPECT_EQ(run.said.count(QLatin1Char('\n')), expected.count(QLatin1Char('\n')) + 1) << run.said.toStdString();
        // Root's restart hands them over.
        run = node.run(false, "taskd", "restart");
        EXPECT_EQ(run.code, 0) << run.said.toStdString();
        EXPECT_EQ(run.said, QStringLiteral("taskd stopped\ntaskd started (pid %1)\n").arg(node.taskd()));
        EXPECT_EQ(ownerOf(node.path("var/log/taskd.log")).uid, qint64(web->pw_uid));
        EXPECT_EQ(node.run(false, "taskd", "stop").code, 0);
        ASSERT_TRUE(node.declare(QByteArray()));
    }
    {
        SCOPED_TRACE("eventd can bind neither of its sockets");
        ASSERT_TRUE(installProgram(daemonBinary("eventd"), node.path("bin/eventd")));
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
    {
        SCOPED_TRACE("without the installation's tmp/");
        const QString tmp = node.path("tmp");
        ASSERT_TRUE(QDir().rename(tmp, tmp + QStringLiteral(".away")));
        const ScriptRun run = node.run(false, "eventd", "start");
        ASSERT_TRUE(QDir().rename(tmp + QStringLiteral(".away"), tmp));
        EXPECT_EQ(run.code, 1);
        EXPECT_TRUE(run.said.startsWith(QLatin1String("eventd exited during start-up with code 1: "))) << run.said.toStdString();
        EXPECT_TRUE(run.said.contains(node.path("tmp/Eventd.pid"))) << run.said.toStdString();
    }

    // Stand-ins for the program, each saying what it says as a daemon would.
    const QString ended = node.path("var/stand-in.pid");
    const QString capturePath = node.path("var/control/0/taskd.output");
    const struct
    {
        const char* name;
        QByteArray program;
        QByteArray startWait;
        QByteArray lang;
        bool fifo; // a FIFO at the output's name first
        QString said;
    } standIns[] = {
        {"the first ERROR line, written in two pieces, among a megabyte of other lines",
         "echo 'Job Queue Daemon: service is starting'\n"
         "printf '[31.12.2026 10:00:00 p1/t2 ERR'; sleep 0.5; printf 'OR] the first reason  \\n'\n"
         "echo '[31.12.2026 10:00:00 p1/t2 ERROR] the second reason'\n"
         "head -c 1048576 /dev/zero | tr '\\0' x | fold -w 100\n"
         "exit 4\n",
         "55", QByteArray(), false, QStringLiteral("taskd exited during start-up with code 4: the first reason\n")},
        {"four-byte characters under a UTF-8 locale, a FIFO at the output's name",
         "echo '[31.12.2026 10:00:00 p1/t2 ERROR] why'\n"
         "for i in $(seq 4000); do printf '\\360\\237\\230\\200%.0s' $(seq 50); echo; done\n"
         "exit 3\n",
         "55", "C.UTF-8", true, QStringLiteral("taskd exited during start-up with code 3: why\n")},
        {"no ERROR line", "echo 'Usage: taskd'\nexit 1\n", "55", QByteArray(), false,
         QStringLiteral("taskd exited during start-up with code 1\n")},
        {"no pid file in time", "echo $$ > \"" + QFile::encodeName(ended) +
                                    "\"\necho '[31.12.2026 10:00:00 ERROR] waiting for something'\nexec sleep 60\n",
         "1", QByteArray(), false, QStringLiteral("taskd did not write its pid file in 1 seconds: waiting for something\n")},
    };
    // The store the web server's user had goes back to root at root's next
    // start, a new file: that start says so, before the stand-ins.
    const ScriptRun settled = node.run(false, "taskd", "start");
    ASSERT_EQ(settled.code, 0) << settled.said.toStdString();
    EXPECT_TRUE(settled.said.startsWith(QStringLiteral("took back 'taskd/jobqueue.db' in %1 as new files, ")
                                            .arg(node.path("var/db"))))
        << settled.said.toStdString();
    ASSERT_EQ(node.run(false, "taskd", "stop").code, 0);
    ASSERT_TRUE(QFile::remove(taskdBinary));
    for (const auto& s : standIns) {
        SCOPED_TRACE(s.name);
        TestFiles::write(taskdBinary, "#!/bin/bash\n" + s.program);
        ASSERT_EQ(::chmod(QFile::encodeName(taskdBinary).constData(), 0755), 0);
        if (s.fifo) {
            QFile::remove(capturePath);
            ASSERT_EQ(::mkfifo(QFile::encodeName(capturePath).constData(), 0600), 0);
        }
        const ScriptRun run = node.run(false, "taskd", "start", s.startWait, s.lang);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.said, s.said);
        const Owner capture = ownerOf(capturePath);
        EXPECT_EQ(capture.uid, 0);
        const QFileInfo captured(capturePath);
        EXPECT_TRUE(captured.isFile() && !captured.isSymLink());
        EXPECT_LE(captured.size(), 65536);
    }
    const qint64 sleeper = TestFiles::read(ended).trimmed().toLongLong();
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(sleeper); }, LongWaitMs));

    {
        SCOPED_TRACE("another user's folder at the control folder of the web server's user");
        ASSERT_TRUE(node.declare("taskd=www-data\n"));
        const QString folder = node.path("var/control/") + QString::number(web->pw_uid);
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), OtherUserProcess::Uid, OtherUserProcess::Uid), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
        const ScriptRun run = node.run(true, "taskd", "start");
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.said, QStringLiteral("cannot use %1 for the control of taskd: it is not a directory of %2 alone\n")
                                .arg(folder, QString::fromLocal8Bit(web->pw_name)));
        EXPECT_EQ(ownerOf(folder).uid, qint64(OtherUserProcess::Uid));
    }
    {
        SCOPED_TRACE("an invalid declaration");
        ASSERT_TRUE(node.declare("taskd = www-data\n"));
        const ScriptRun run = node.run(false, "taskd", "start");
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.said, QStringLiteral("%1: line 1: no spaces are allowed\n").arg(node.path("etc/kovo_daemon_users.conf")));
    }
}
} // namespace
