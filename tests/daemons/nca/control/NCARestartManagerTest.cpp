// The restart manager against real child processes and signals, pid files in
// a fresh installation's tmp/, stand-in control scripts recording their
// arguments, the restart agent's real System V semaphore, sibling-daemon
// channel stand-ins, and the real event daemon behind its control script.
#include "NCARestartManager.h"

#include "DaemonBinaries.h"
#include "ForkedChild.h"
#include "KDaemonPeer.h"
#include "KDaemonUsers.h"
#include "KEventHandler.h"
#include "KSemaphore.h"
#include "NCADaemonRestartEvent.h"
#include "NCAEventDispatcher.h"
#include "NCALog.h"
#include "NCANetwork.h"
#include "TestChannelDaemon.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestZombie.h"
#include "TestWait.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>

namespace
{
const QStringList kStandIns{"eventd.sh", "taskd.sh", "apd.sh", "sessd.sh", "statsd.sh", "java_bridge.sh",
                            "nginx_restarter", "php-fpm.sh"};

/// A sleeping child whose process name is `name` (exec through a link of
/// that name), as a daemon named in a pid file; as another user and group
/// when given.
class Sleeper
{
public:
    Sleeper(const QString& dir, const QString& name, uid_t uid = uid_t(-1), gid_t gid = gid_t(-1))
    {
        const QByteArray link = QFile::encodeName(dir + QLatin1Char('/') + name);
        QFile::link(QStringLiteral("/usr/bin/sleep"), QFile::decodeName(link));
        _pid = ForkedChild::start([&] {
            if (uid != uid_t(-1) && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
                return 97;
            ::execl(link.constData(), link.constData(), "60", static_cast<char*>(nullptr));
            return 98;
        });
        // Until exec is done the child still bears this program's name.
        TestWait::waitUntil([&] { return comm() == name.left(15); }, 1000, 5);
    }
    ~Sleeper()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ForkedChild::wait(_pid);
        }
    }
    pid_t pid() const { return _pid; }
    QString comm() const
    {
        return QString::fromLatin1(TestFiles::read(QStringLiteral("/proc/%1/comm").arg(_pid)).trimmed());
    }
    /// 128 + the signal that ended it, or -1 when it still runs after 5 s.
    int endedBy()
    {
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            }
            QThread::msleep(10);
        }
        return -1;
    }

private:
    pid_t _pid = -1;
};

class NCARestartManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        _oldLog = NCA_LOG;
        NCA_LOG = log.id();
        _tmpDir.reset(
            new TestEnvironmentVariable("KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp")))));
        _installationUid.reset(new TestEnvironmentVariable("INSTALLATION_UID", QByteArray::number(::getpid())));
        for (const QString& name : kStandIns) {
            QFile::remove(bin(name));
            ASSERT_TRUE(QFile::link(QStringLiteral(CONTROL_STANDIN), bin(name))) << name.toStdString();
        }
        setWebServer(NCARestartManager::Apache);
        manager()->setTimeouts(60, 15);
        QDir().mkpath(sleepers());
    }
    void TearDown() override
    {
        NCANetwork::get().closeAllConnections();
        NCARestartManager::release();
        NCARestartManager::_webserverType = NCARestartManager::Apache;
        NCA_LOG = _oldLog;
        _tmpDir.reset();
        _installationUid.reset();
    }

    NCARestartManager* manager() { return NCARestartManager::get(); }
    void setWebServer(int type)
    {
        NCARestartManager::_webserverType = type;
        manager()->configure(install.root(), QStringLiteral("apache2"), QString());
    }
    QString bin(const QString& name) const { return install.path(QStringLiteral("bin/") + name); }
    QString sleepers() const { return install.path(QStringLiteral("sleepers")); }
    QStringList calls() const
    {
        const QString text = QString::fromUtf8(install.readFile(QStringLiteral("bin/standin.log")));
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void clearCalls() const { QFile::remove(install.path(QStringLiteral("bin/standin.log"))); }
    /// Makes the stand-in answer `argument` with `code`.
    void exitCode(const QString& script, const QString& argument, int code) const
    {
        TestFiles::write(bin(script) + QLatin1Char('.') + argument + QStringLiteral(".exit"), QByteArray::number(code));
    }
    void writePidFile(const QString& name, const QByteArray& content, mode_t mode = 0644) const
    {
        const QString path = install.path(QStringLiteral("tmp/") + name);
        TestFiles::write(path, content);
        ::chmod(QFile::encodeName(path).constData(), mode);
    }

    /// The event daemons running on this installation's files.
    QList<qint64> daemonsOfThisInstallation() const
    {
        QList<qint64> found;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QByteArray comm = TestFiles::read(QStringLiteral("/proc/%1/comm").arg(entry)).trimmed();
            const QByteArray line = TestFiles::read(QStringLiteral("/proc/%1/cmdline").arg(entry));
            if (comm == "eventd" && line.contains(QFile::encodeName(install.root())))
                found << entry.toLongLong();
        }
        return found;
    }

    TestInstallation install;
    TestLogCapture log;

private:
    KDebug::StreamId _oldLog;
    std::unique_ptr<TestEnvironmentVariable> _tmpDir;
    std::unique_ptr<TestEnvironmentVariable> _installationUid;
};

/// The restart agent's semaphore as the agent makes it: created from its key
/// file, holding 0 units; removed at the end.
class RestartAgentSemaphore
{
public:
    RestartAgentSemaphore() : _semaphore(0, QStringLiteral("RestartAgentSem"), KDebug::STDERR) {}
    ~RestartAgentSemaphore() { _semaphore.remove(); }
    bool isOk() const { return _semaphore.isOk(); }
    int value() const { return _semaphore.getCurrentCount(); }

private:
    KSemaphore _semaphore;
};

struct DaemonCase
{
    int command;
    const char* pidFile;
    const char* program;
    const char* script;
    const char* scriptCalls; ///< the stand-in lines when no pid route exists, "|"-separated
};

const DaemonCase kDaemonCases[] = {
    {0, "Eventd.pid", "eventd", "eventd.sh", "eventd.sh stop"},
    {1, "Eventd.pid", "eventd", "eventd.sh", "eventd.sh start"},
    {2, "Eventd.pid", "eventd", "eventd.sh", "eventd.sh stop|eventd.sh start"},
    {3, "taskd.pid", "taskd", "taskd.sh", "taskd.sh stop"},
    {4, "taskd.pid", "taskd", "taskd.sh", "taskd.sh start"},
    {5, "taskd.pid", "taskd", "taskd.sh", "taskd.sh stop|taskd.sh start"},
    {7, "sessd.pid", "sessd", "sessd.sh", "sessd.sh stop"},
    {8, "sessd.pid", "sessd", "sessd.sh", "sessd.sh start"},
    {9, "sessd.pid", "sessd", "sessd.sh", "sessd.sh stop|sessd.sh start"},
    {11, "apd.pid", "apd", "apd.sh", "apd.sh stop"},
    {12, "apd.pid", "apd", "apd.sh", "apd.sh start"},
    {13, "apd.pid", "apd", "apd.sh", "apd.sh stop|apd.sh start"},
    {20, "java_daemon.app", "java", "java_bridge.sh", "java_bridge.sh stop"},
    {21, "java_daemon.app", "java", "java_bridge.sh", "java_bridge.sh start"},
    {22, "java_daemon.app", "java", "java_bridge.sh", "java_bridge.sh stop|java_bridge.sh start"},
    {24, "statsd.pid", "statsd", "statsd.sh", "statsd.sh stop"},
    {25, "statsd.pid", "statsd", "statsd.sh", "statsd.sh start"},
    {26, "statsd.pid", "statsd", "statsd.sh", "statsd.sh stop|statsd.sh start"},
};
} // namespace

TEST_F(NCARestartManagerTest, ADaemonNamedByItsPidFileIsSignalledAndNoScriptRuns)
{
    for (const DaemonCase& c : kDaemonCases) {
        SCOPED_TRACE(c.command);
        // The installation's own daemons are left to their scripts (below).
        if (c.command <= 5)
            continue;
        Sleeper daemon(sleepers(), QLatin1String(c.program));
        ASSERT_EQ(daemon.comm(), QLatin1String(c.program));
        writePidFile(QLatin1String(c.pidFile), QByteArray::number(daemon.pid()) + "\n");
        EXPECT_EQ(manager()->execute(c.command), 0);
        // The Java bridge is killed; every other daemon gets SIGHUP, on which
        // it exits for its service manager to start it again.
        EXPECT_EQ(daemon.endedBy(), 128 + (c.command >= 20 && c.command <= 22 ? SIGKILL : SIGHUP));
        QFile::remove(install.path(QStringLiteral("tmp/") + QLatin1String(c.pidFile)));
    }
    EXPECT_EQ(calls(), QStringList());
    EXPECT_EQ(log.linesWith(QStringLiteral("SIGKILL to process:")).size(), 3);
    EXPECT_EQ(log.linesWith(QStringLiteral("SIGHUP to process:")).size(), 9);
    EXPECT_EQ(manager()->state(), NCARestartManager::Idle);
}

TEST_F(NCARestartManagerTest, TheInstallationsOwnDaemonsAreNeverSignalledButRunThroughTheirScripts)
{
    // No service manager brings the event or job queue daemon back after a
    // SIGHUP: every start, stop and restart goes to its control script.
    for (const DaemonCase& c : kDaemonCases) {
        if (c.command > 5)
            continue;
        SCOPED_TRACE(c.command);
        clearCalls();
        Sleeper daemon(sleepers(), QLatin1String(c.program));
        writePidFile(QLatin1String(c.pidFile), QByteArray::number(daemon.pid()) + "\n");
        EXPECT_EQ(manager()->execute(c.command), 0);
        EXPECT_EQ(calls(), QString::fromLatin1(c.scriptCalls).split(QLatin1Char('|')));
        EXPECT_EQ(daemon.comm(), QLatin1String(c.program));
        QFile::remove(install.path(QStringLiteral("tmp/") + QLatin1String(c.pidFile)));
    }
    EXPECT_TRUE(log.linesWith(QStringLiteral("to process:")).isEmpty());
}

TEST_F(NCARestartManagerTest, WithoutATrustworthyPidTheControlScriptsRunAndTheirCodeCounts)
{
    // Only the daemon itself, named in a pid file no one else may write, is
    // signalled: anything else falls to the script.
    Sleeper stranger(sleepers(), QStringLiteral("sleep"));
    Sleeper apd(sleepers(), QStringLiteral("apd"));
    // An apd that has ended and waits for its parent's wait (a zombie).
    const TestZombie zombie("apd");
    ASSERT_GT(zombie.pid(), 0);
    const struct
    {
        const char* name;
        QByteArray content;
        mode_t mode;
    } pidFiles[] = {
        {"no pid file", QByteArray(), 0},
        {"not a number", "abc", 0644},
        {"empty", "", 0644},
        {"zero", "0", 0644},
        {"negative", "-5", 0644},
        {"another program", QByteArray::number(stranger.pid()), 0644},
        {"a process that is gone", "999999999", 0644},
        {"a daemon that has ended", QByteArray::number(zombie.pid()), 0644},
        {"writable by others", QByteArray::number(apd.pid()), 0666},
    };
    for (const auto& p : pidFiles) {
        SCOPED_TRACE(p.name);
        for (const DaemonCase& c : kDaemonCases) {
            SCOPED_TRACE(c.command);
            clearCalls();
            if (p.mode)
                writePidFile(QLatin1String(c.pidFile), p.content, p.mode);
            EXPECT_EQ(manager()->execute(c.command), 0);
            EXPECT_EQ(calls(), QString::fromLatin1(c.scriptCalls).split(QLatin1Char('|')));
            QFile::remove(install.path(QStringLiteral("tmp/") + QLatin1String(c.pidFile)));
        }
    }
    EXPECT_EQ(stranger.comm(), QStringLiteral("sleep"));
    EXPECT_EQ(apd.comm(), QStringLiteral("apd"));
    // A missing pid file is said at DBG1, with its path and why, once a
    // command of each daemon the pid route is tried for; a file that is
    // there but names no daemon is no missing one.
    for (const char* file : {"apd.pid", "sessd.pid", "statsd.pid", "java_daemon.app"}) {
        const QStringList said = log.linesWith(QStringLiteral("Unable to open pid file: %1 No such file or directory")
                                                   .arg(install.path(QStringLiteral("tmp/") + QLatin1String(file))));
        ASSERT_EQ(said.size(), 3) << file << "\n" << log.text().toStdString();
        EXPECT_TRUE(said.first().contains(QLatin1String(" DBG1]"))) << said.first().toStdString();
    }
    EXPECT_EQ(log.linesWith(QStringLiteral("Unable to open pid file:")).size(), 12) << log.text().toStdString();

    // The script's exit code is the result; a restart gives its start's code.
    const struct
    {
        int command;
        const char* script;
        const char* argument;
        int code;
        int result;
    } codes[] = {{0, "eventd.sh", "stop", 3, 3}, {13, "apd.sh", "stop", 4, 0}, {13, "apd.sh", "start", 5, 5},
                 {25, "statsd.sh", "start", 7, 7}};
    for (const auto& c : codes) {
        exitCode(QLatin1String(c.script), QLatin1String(c.argument), c.code);
        EXPECT_EQ(manager()->execute(c.command), c.result) << c.command << " " << c.argument;
    }
    EXPECT_TRUE(log.text().contains(QStringLiteral("returned with exit code: 7. stderr: , stdout: ")));

    // A failed command is said at WARNING with its reason: what the script
    // said on its standard error, as a control script says why.
    TestFiles::write(bin(QStringLiteral("taskd.sh.start.stderr")),
                     "taskd exited during start-up with code 1: the reason\n");
    exitCode(QStringLiteral("taskd.sh"), QStringLiteral("start"), 1);
    EXPECT_EQ(manager()->execute(4), 1);
    const struct
    {
        const char* command;
        const char* reason;
        int times;
    } failures[] = {{"eventd.sh stop", "exit code 3: it said nothing", 1},
                    {"apd.sh stop", "exit code 4: it said nothing", 2},
                    {"statsd.sh start", "exit code 7: it said nothing", 1},
                    {"taskd.sh start", "exit code 1: taskd exited during start-up with code 1: the reason", 1}};
    for (const auto& f : failures) {
        const QStringList said = log.linesWith(
            QStringLiteral("%1 failed, %2").arg(bin(QLatin1String(f.command)), QLatin1String(f.reason)));
        ASSERT_EQ(said.size(), f.times) << f.command << "\n" << log.text().toStdString();
        EXPECT_TRUE(said.first().contains(QLatin1String("WARNING]"))) << said.first().toStdString();
    }
    EXPECT_TRUE(log.linesWith(QStringLiteral("eventd.sh start failed")).isEmpty());
}

TEST_F(NCARestartManagerTest, ADaemonDeclaredForTheWebServersUserIsTrustedAndItsScriptRunAsTheAgentsUser)
{
    const passwd* web = ::getpwnam("www-data");
    if (::geteuid() != 0 || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const uid_t webUid = web->pw_uid;
    const gid_t webGid = web->pw_gid;
    const uid_t outsider = 65534;
    // The installation declares apd for www-data, as the node
    // agent reads it with its configuration; the stand-ins run as that user
    // may write their log.
    install.writeFile(QStringLiteral("etc/kovo_daemon_users.conf"), "apd=www-data\n");
    ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("etc/kovo_daemon_users.conf"))).constData(), 0644),
              0);
    ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
    ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/sleep"), bin(QStringLiteral("apd"))));
    ASSERT_EQ(KDaemonUsers::take(install.path(QStringLiteral("etc"))), QString());
    const auto forget = qScopeGuard([] { KDaemonUsers::take(QString()); });
    const auto pidFile = [&](const char* name, pid_t pid, uid_t owner) {
        writePidFile(QLatin1String(name), QByteArray::number(pid), 0600);
        return ::chown(QFile::encodeName(install.path(QStringLiteral("tmp/") + QLatin1String(name))).constData(), owner,
                       gid_t(-1)) == 0;
    };
    const auto restartCalls = [&](int command) {
        clearCalls();
        TestFiles::write(install.path(QStringLiteral("bin/standin.log")), QByteArray());
        ::chmod(QFile::encodeName(install.path(QStringLiteral("bin/standin.log"))).constData(), 0666);
        EXPECT_EQ(manager()->execute(command), 0) << command;
        return calls().join(QLatin1Char('|'));
    };

    // A deployment daemon of that user is signalled; its start after the
    // stop runs the script as the agent's own user, which starts the daemon
    // as its declared user.
    {
        Sleeper apd(install.path(QStringLiteral("bin")), QStringLiteral("apd"), webUid, webGid);
        ASSERT_EQ(apd.comm(), QStringLiteral("apd"));
        ASSERT_TRUE(pidFile("apd.pid", apd.pid(), webUid));
        EXPECT_EQ(restartCalls(NCARestartManager::STOP_APD), QString());
        EXPECT_EQ(apd.endedBy(), 128 + SIGHUP);
    }
    EXPECT_EQ(restartCalls(NCARestartManager::START_APD), QStringLiteral("apd.sh start"));

    // Another user of the web server's group is never signalled nor taken for
    // a daemon's user, whatever program it runs and whoever's pid file names
    // it: the pid file's owner and the process's user are both of the
    // daemon's set, or the pid names no daemon.
    const struct
    {
        const char* what;
        uid_t process;
        gid_t group;
        uid_t file;
        const char* warning;
    } strangers[] = {
        {"the outsider's own", outsider, outsider, outsider, "of user 65534, who runs no apd of this node"},
        {"the web server's user's naming the outsider's", outsider, outsider, webUid, "runs as another user"},
        {"root's naming the outsider's, running the installation's apd", outsider, outsider, 0,
         "of user 65534 runs no apd of this node"},
    };
    for (const auto& stranger : strangers) {
        SCOPED_TRACE(stranger.what);
        Sleeper apd(stranger.file == 0 ? install.path(QStringLiteral("bin")) : sleepers(), QStringLiteral("apd"),
                    stranger.process, stranger.group);
        ASSERT_EQ(apd.comm(), QStringLiteral("apd"));
        ASSERT_TRUE(pidFile("apd.pid", apd.pid(), stranger.file));
        EXPECT_EQ(restartCalls(NCARestartManager::STOP_APD), QStringLiteral("apd.sh stop"));
        EXPECT_EQ(restartCalls(NCARestartManager::START_APD), QStringLiteral("apd.sh start"));
        EXPECT_EQ(apd.comm(), QStringLiteral("apd"));
        const QStringList warnings = log.linesWith(QLatin1String(stranger.warning));
        ASSERT_FALSE(warnings.isEmpty()) << log.text().toStdString();
        EXPECT_TRUE(warnings.first().contains(QStringLiteral("WARNING]"))) << warnings.first().toStdString();
        EXPECT_TRUE(warnings.first().contains(install.path(QStringLiteral("tmp/apd.pid"))))
            << warnings.first().toStdString();
    }
    EXPECT_TRUE(log.linesWith(QStringLiteral("writable by others")).isEmpty()) << log.text().toStdString();

    // Undeclared, the web server's user runs no daemon: the installation's
    // own apd run by it is never signalled.
    ASSERT_TRUE(QFile::remove(install.path(QStringLiteral("etc/kovo_daemon_users.conf"))));
    KDaemonUsers::take(QString());
    ASSERT_EQ(KDaemonUsers::take(install.path(QStringLiteral("etc"))), QString());
    Sleeper apd(install.path(QStringLiteral("bin")), QStringLiteral("apd"), webUid, webGid);
    ASSERT_TRUE(pidFile("apd.pid", apd.pid(), webUid));
    EXPECT_EQ(restartCalls(NCARestartManager::STOP_APD), QStringLiteral("apd.sh stop"));
    EXPECT_EQ(apd.comm(), QStringLiteral("apd"));
    EXPECT_FALSE(
        log.linesWith(QStringLiteral("of user %1, who runs no apd of this node").arg(webUid)).isEmpty())
        << log.text().toStdString();
}

TEST_F(NCARestartManagerTest, TheAgentsStopThenStartOfATaskdDeclaredForTheWebServersUserLeavesOneOfThatUser)
{
    const passwd* web = ::getpwnam("www-data");
    if (::geteuid() != 0 || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const uid_t webUid = web->pw_uid;
    const gid_t webGid = web->pw_gid;
    // The installed control script and program, the folders as the install
    // step leaves them for the web server's user, and what the README has
    // root give that user.
    QFile::remove(bin(QStringLiteral("taskd.sh")));
    ASSERT_TRUE(QFile::copy(TestInstallation::sourceDir() + QStringLiteral("/dist/bin/taskd.sh"),
                            bin(QStringLiteral("taskd.sh"))));
    ASSERT_TRUE(QFile::copy(daemonBinary("taskd"), bin(QStringLiteral("taskd"))));
    for (const QString& program : {bin(QStringLiteral("taskd.sh")), bin(QStringLiteral("taskd"))})
        ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
    for (const char* dir : {"tmp", "var/log"}) {
        const QByteArray native = QFile::encodeName(install.path(QLatin1String(dir)));
        ASSERT_EQ(::chown(native.constData(), 0, webGid), 0) << dir;
        ASSERT_EQ(::chmod(native.constData(), 01770), 0) << dir;
    }
    QProcess give;
    give.start(QStringLiteral("bash"),
               {QStringLiteral("-c"), QStringLiteral("chown -R www-data \"$0\"/var/db && chgrp www-data "
                                                     "\"$0\"/etc/kovo_database.ini"),
                install.root()});
    ASSERT_TRUE(give.waitForFinished(60000) && give.exitCode() == 0);
    install.setGlobalDirective("kovo.httpd_uid", QByteArray::number(webUid));
    install.setGlobalDirective("kovo.httpd_gid", QByteArray::number(webGid));
    install.writeFile(QStringLiteral("etc/kovo_daemon_users.conf"), "taskd=www-data\n");
    ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("etc/kovo_daemon_users.conf"))).constData(), 0644),
              0);
    ASSERT_EQ(KDaemonUsers::take(install.path(QStringLiteral("etc"))), QString());
    const auto forget = qScopeGuard([] { KDaemonUsers::take(QString()); });
    const QString pidFile = install.path(QStringLiteral("tmp/taskd.pid"));
    const auto running = [&] {
        const qint64 pid = TestFiles::read(pidFile).trimmed().toLongLong();
        return pid > 0 && !TestFiles::processHasEnded(pid) ? pid : 0;
    };
    // Its real user, as /proc/<pid>/status gives it.
    const auto userOf = [](qint64 pid) {
        const QByteArray status = TestFiles::read(QStringLiteral("/proc/%1/status").arg(pid));
        const int at = status.indexOf("\nUid:");
        return at < 0 ? qint64(-1) : status.mid(at + 5, 32).simplified().split(' ').value(0).toLongLong();
    };
    const auto taskdsOfThisInstallation = [&] {
        QList<qint64> found;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QByteArray comm = TestFiles::read(QStringLiteral("/proc/%1/comm").arg(entry)).trimmed();
            const QByteArray line = TestFiles::read(QStringLiteral("/proc/%1/cmdline").arg(entry));
            if (comm == "taskd" && line.contains(QFile::encodeName(install.root())))
                found << entry.toLongLong();
        }
        return found;
    };
    const auto killAll = qScopeGuard([&] {
        for (const qint64 pid : taskdsOfThisInstallation())
            ::kill(pid_t(pid), SIGKILL);
    });

    // Started by the agent (as root) for the first time, then stopped and
    // started again: each time one taskd, of the declared user.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            const qint64 before = running();
            EXPECT_EQ(manager()->execute(NCARestartManager::STOP_TASKD), 0) << log.text().toStdString();
            EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(before); }, 60000));
            EXPECT_EQ(running(), 0);
        }
        EXPECT_EQ(manager()->execute(NCARestartManager::START_TASKD), 0) << log.text().toStdString();
        const qint64 pid = running();
        ASSERT_GT(pid, 0) << log.text().toStdString();
        EXPECT_EQ(userOf(pid), qint64(webUid));
        EXPECT_EQ(taskdsOfThisInstallation(), QList<qint64>{pid});
    }
    // Its restart task too.
    const qint64 before = running();
    EXPECT_EQ(manager()->execute(NCARestartManager::RESTART_TASKD), 0) << log.text().toStdString();
    const qint64 after = running();
    EXPECT_NE(after, before);
    EXPECT_EQ(userOf(after), qint64(webUid));
    EXPECT_EQ(taskdsOfThisInstallation(), QList<qint64>{after});
    EXPECT_EQ(manager()->execute(NCARestartManager::STOP_TASKD), 0);
    EXPECT_TRUE(TestWait::waitUntil([&] { return taskdsOfThisInstallation().isEmpty(); }, 60000));
}

TEST_F(NCARestartManagerTest, CommandsWithoutADaemonFollowTheWebServerType)
{
    RestartAgentSemaphore agent;
    ASSERT_TRUE(agent.isOk());
    const struct
    {
        int webServer;
        int command;
        int result;
        const char* calls;
        int posts;
    } cases[] = {
        // No entry for the GUI's web server.
        {NCARestartManager::Apache, 17, -1, "", 0},
        {NCARestartManager::Apache, 18, -1, "", 0},
        {NCARestartManager::Apache, 19, -1, "", 0},
        // Apache: the service entries name a program the installation lacks.
        {NCARestartManager::Apache, 14, -1, "", 0},
        {NCARestartManager::Apache, 16, 0, "", 1},
        {NCARestartManager::Apache, 23, 0, "", 1},
        // nginx: two launches, never one command line with "&&".
        {NCARestartManager::Nginx, 14, 0, "nginx_restarter stop|php-fpm.sh stop", 0},
        {NCARestartManager::Nginx, 15, 0, "nginx_restarter start|php-fpm.sh start", 0},
        {NCARestartManager::Nginx, 16, 0, "", 1},
        {NCARestartManager::IIS, 14, -1, "", 0},
        {NCARestartManager::IIS, 16, 0, "", 0},
        {NCARestartManager::IIS, 23, 0, "", 0},
        {NCARestartManager::Apache, 27, -1, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("type %1 command %2").arg(c.webServer).arg(c.command).toStdString());
        setWebServer(c.webServer);
        clearCalls();
        const int before = agent.value();
        EXPECT_EQ(manager()->execute(c.command), c.result);
        EXPECT_EQ(calls(), QString::fromLatin1(c.calls).split(QLatin1Char('|'), Qt::SkipEmptyParts));
        EXPECT_EQ(agent.value() - before, c.posts);
    }
    EXPECT_TRUE(log.text().contains(QStringLiteral("Unable to start %1/bin/net stop apache2.").arg(install.root())))
        << log.text().toStdString();

    // The second script runs only after the first succeeded.
    setWebServer(NCARestartManager::Nginx);
    exitCode(QStringLiteral("nginx_restarter"), QStringLiteral("stop"), 2);
    clearCalls();
    EXPECT_EQ(manager()->execute(14), 2);
    EXPECT_EQ(calls(), QStringList{QStringLiteral("nginx_restarter stop")});
}

TEST_F(NCARestartManagerTest, AMissingJavaBridgeAHungScriptAndAFailingSessionDaemonStart)
{
    QFile::remove(bin(QStringLiteral("java_bridge.sh")));
    for (int command : {20, 21}) {
        EXPECT_EQ(manager()->execute(command), -1);
    }
    EXPECT_EQ(log.linesWith(QStringLiteral("Java Bridge is not installed. Ignoring")).size(), 2);
    EXPECT_EQ(calls(), QStringList());

    // A script that outlives its time-out is ended and gives -1.
    manager()->setTimeouts(1, 1);
    TestFiles::write(bin(QStringLiteral("apd.sh.stop.sleep")), "30");
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(manager()->execute(11), -1);
    EXPECT_LT(timer.elapsed(), 20000);
    EXPECT_EQ(log.linesWith(QStringLiteral("Timeout occured while executing: %1/bin/apd.sh stop").arg(install.root()))
                  .size(),
              1);
    EXPECT_EQ(log.linesWith(QStringLiteral("%1/bin/apd.sh stop failed, it did not end in 1 seconds").arg(install.root()))
                  .size(),
              1);
    manager()->setTimeouts(60, 15);

    // The session daemon's start is tried three times, 3 seconds apart.
    clearCalls();
    exitCode(QStringLiteral("sessd.sh"), QStringLiteral("start"), 1);
    EXPECT_EQ(manager()->execute(9), 1);
    EXPECT_EQ(calls(), (QStringList{"sessd.sh stop", "sessd.sh start", "sessd.sh start", "sessd.sh start"}));
    EXPECT_EQ(log.linesWith(QStringLiteral("Failed to start Session Clustering attempt")).size(), 3);
    EXPECT_EQ(log.linesWith(QStringLiteral("Will try again in 3 seconds")).size(), 2);
}

TEST_F(NCARestartManagerTest, ReloadsGoOverTheChannelAndSucceedOnlyOnStatusReloading)
{
    TestChannelDaemon taskd(QStringLiteral("taskd")), sessd(QStringLiteral("sessd"));
    ASSERT_TRUE(taskd.start());
    ASSERT_TRUE(sessd.start());
    EXPECT_EQ(manager()->execute(6), 0);
    EXPECT_EQ(manager()->execute(10), 0);
    EXPECT_EQ(taskd.commandTypes(), QList<int>{2});
    EXPECT_EQ(sessd.commandTypes(), QList<int>{2});
    EXPECT_EQ(log.linesWith(QStringLiteral("taskd reload command sent successfully")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("sessd reload command sent successfully")).size(), 1);

    taskd.script(2, {TestChannelDaemon::Reply::statusReply(0)});
    EXPECT_EQ(manager()->execute(6), -1);
    EXPECT_EQ(log.linesWith(QStringLiteral("taskd reload command sent successfully")).size(), 1);

    // No channel: -1, and no script runs in its place.
    sessd.stop();
    NCANetwork::get().closeAllConnections();
    EXPECT_EQ(manager()->execute(10), -1);
    EXPECT_EQ(log.linesWith(QStringLiteral("sessd reload command sent successfully")).size(), 1);
    EXPECT_EQ(calls(), QStringList());
}

TEST_F(NCARestartManagerTest, ThePhpRestartPostsTheRestartAgentsSemaphoreAtMostOncePerIntervalUnderNginx)
{
    {
        RestartAgentSemaphore agent;
        ASSERT_TRUE(agent.isOk());
        NCARestartManager::_allowedTimeBetweenFpmRestarts = 5;
        setWebServer(NCARestartManager::Nginx);
        manager()->stopStartWebServer();
        EXPECT_EQ(agent.value(), 1);
        QThread::msleep(2100);
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(manager()->execute(23), 0);
        EXPECT_EQ(agent.value(), 2);
        // 3 seconds on a quiet machine; a loaded one may reach the second
        // restart later, and the wait shrinks by as much.
        const QStringList waits = log.linesWith(QStringLiteral("until next php-fpm restart is allowed"));
        ASSERT_EQ(waits.size(), 1) << log.text().toStdString();
        const QRegularExpressionMatch wait =
            QRegularExpression(QStringLiteral("Will wait (\\d+) seconds until next php-fpm restart")).match(waits[0]);
        ASSERT_TRUE(wait.hasMatch()) << waits[0].toStdString();
        const int seconds = wait.captured(1).toInt();
        EXPECT_GE(seconds, 1);
        EXPECT_LE(seconds, 3);
        EXPECT_GE(timer.elapsed(), seconds * 1000 - 100);

        // Apache: no wait.
        setWebServer(NCARestartManager::Apache);
        manager()->stopStartWebServer();
        EXPECT_EQ(log.linesWith(QStringLiteral("until next php-fpm restart is allowed")).size(), 1);
        EXPECT_EQ(agent.value(), 3);
    }

    // Without the agent's semaphore the trigger fails, says so, and leaves
    // no key file behind.
    const QString keyFile = install.path(QStringLiteral("tmp/ksemfile_RestartAgentSem%1").arg(::getpid()));
    ASSERT_FALSE(QFile::exists(keyFile));
    EXPECT_EQ(manager()->execute(23), 0);
    EXPECT_EQ(log.linesWith(QStringLiteral("Creating semaphore file:")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("Failed triggering Kovo Utils restart -")).size(), 1);
    EXPECT_FALSE(QFile::exists(keyFile));
    EXPECT_FALSE(QFile::exists(keyFile + QStringLiteral("_semid")));
}

namespace
{
/// Writes each restart event into the stand-ins' log, so that events and
/// script calls read as one sequence, and the manager's state at each.
class RestartEventRecorder : public KEventHandler
{
public:
    explicit RestartEventRecorder(const QString& logFile)
        : KEventHandler(NCAEventDispatcher::get()), _logFile(logFile)
    {
        for (int id = 28; id <= 43; ++id)
            connectEvent(id, this, &RestartEventRecorder::onEvent);
    }
    void onEvent(KEvent& event)
    {
        auto* restart = dynamic_cast<NCADaemonRestartEvent*>(&event);
        ASSERT_NE(restart, nullptr);
        EXPECT_FALSE(restart->_isReload);
        configs << restart->_config;
        states << NCARestartManager::get()->state();
        QFile file(_logFile);
        file.open(QIODevice::Append);
        file.write(QByteArray("event ") + QByteArray::number(event._eventId) + "\n");
    }
    QList<NCAConfig*> configs;
    QList<int> states;

private:
    QString _logFile;
};
} // namespace

TEST_F(NCARestartManagerTest, TheSelectiveRestartRunsEachNamedComponentBetweenItsEvents)
{
    RestartAgentSemaphore agent;
    TestChannelDaemon taskd(QStringLiteral("taskd"));
    ASSERT_TRUE(taskd.start());
    RestartEventRecorder recorder(install.path(QStringLiteral("bin/standin.log")));
    NCAConfig* const config = reinterpret_cast<NCAConfig*>(0x1000);

    manager()->restartNode(nullptr, config,
                           {{QStringLiteral("taskd"), NCAMessage::ReloadableDirectiveChanged},
                            {QStringLiteral("PHP"), NCAMessage::DirectiveChanged}});
    EXPECT_EQ(calls(), (QStringList{"event 34", "event 35", "event 42", "event 43", "event 28", "event 29"}));
    EXPECT_EQ(taskd.commandTypes(), QList<int>{2});
    EXPECT_EQ(agent.value(), 1);

    clearCalls();
    setWebServer(NCARestartManager::Nginx);
    QHash<QString, NCAMessage::MessageType> all;
    for (const char* key : {"PHP", "sessd", "apd", "taskd", "eventd", "jb", "statsd", "unknown"})
        all.insert(QLatin1String(key), NCAMessage::DirectiveChanged);
    manager()->restartNode(nullptr, config, all);
    EXPECT_EQ(calls(), (QStringList{"event 40", "statsd.sh stop", "statsd.sh start", "event 41",
                                    "event 38", "java_bridge.sh stop", "java_bridge.sh start", "event 39",
                                    "event 30", "eventd.sh stop", "eventd.sh start", "event 31",
                                    "event 34", "taskd.sh stop", "taskd.sh start", "event 35",
                                    "event 36", "apd.sh stop", "apd.sh start", "event 37",
                                    "event 32", "sessd.sh stop", "sessd.sh start", "event 33",
                                    "event 42", "event 43", "event 28", "event 29"}));
    EXPECT_EQ(agent.value(), 2);
    EXPECT_EQ(recorder.configs.count(config), recorder.configs.size());
    EXPECT_EQ(recorder.states.count(NCARestartManager::Busy), recorder.states.size()) << recorder.states.size();
    EXPECT_EQ(manager()->state(), NCARestartManager::Idle);
    EXPECT_EQ(log.linesWith(QStringLiteral("Will restart the following:")).size(), 2);
}

TEST_F(NCARestartManagerTest, NodeRestartsRunTheirOrdersAndStayBusyThroughout)
{
    RestartAgentSemaphore agent;
    TestChannelDaemon sessd(QStringLiteral("sessd"));
    ASSERT_TRUE(sessd.start());
    const QStringList stops{"statsd.sh stop", "eventd.sh stop", "taskd.sh stop", "java_bridge.sh stop"};
    const QStringList starts{"java_bridge.sh start", "taskd.sh start", "eventd.sh start", "statsd.sh start"};
    const struct
    {
        const char* name;
        int webServer;
        std::function<int()> run;
        QStringList calls;
        int posts;
    } cases[] = {
        {"full", NCARestartManager::Apache, [&] { manager()->restartNode(); return 0; },
         stops + QStringList{"apd.sh stop", "sessd.sh stop", "sessd.sh start", "apd.sh start"} + starts, 1},
        {"full under IIS", NCARestartManager::IIS, [&] { manager()->restartNode(); return 0; },
         stops + QStringList{"apd.sh stop", "sessd.sh stop", "sessd.sh start", "apd.sh start"} + starts, 0},
        {"join", NCARestartManager::Apache, [&] { manager()->restartNodeForJoin(); return 0; },
         {"statsd.sh stop", "statsd.sh start", "eventd.sh stop", "eventd.sh start", "taskd.sh stop",
          "taskd.sh start", "java_bridge.sh stop", "java_bridge.sh start"},
         1},
        {"disconnect", NCARestartManager::Nginx, [&] { return manager()->restartNodeForDisconnect(); },
         stops + starts, 1},
    };
    exitCode(QStringLiteral("statsd.sh"), QStringLiteral("start"), 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setWebServer(c.webServer);
        clearCalls();
        sessd.clearCommands();
        const int before = agent.value();

        // Another thread watches the state the whole time, as the checks do.
        std::atomic<bool> done(false);
        QList<int> seen;
        std::thread watcher([&] {
            while (manager()->state() != NCARestartManager::Busy && !done)
                std::this_thread::yield();
            while (!done) {
                seen << manager()->state();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const int result = c.run();
        done = true;
        watcher.join();

        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(agent.value() - before, c.posts);
        ASSERT_FALSE(seen.isEmpty());
        seen.removeLast(); // may fall after the return
        EXPECT_EQ(seen.count(NCARestartManager::Busy), seen.size());
        EXPECT_EQ(manager()->state(), NCARestartManager::Idle);
        if (QLatin1String(c.name) == QLatin1String("disconnect")) {
            EXPECT_EQ(result, 4);
            EXPECT_EQ(sessd.commandTypes(), QList<int>{2});
        } else {
            EXPECT_EQ(sessd.commandTypes(), QList<int>());
        }
    }
    // A pending "restart required" is cleared by the next command.
    manager()->setState(NCARestartManager::RestartRequired);
    manager()->execute(17);
    EXPECT_EQ(manager()->state(), NCARestartManager::Idle);
}

TEST_F(NCARestartManagerTest, TheRealEventDaemonIsStartedAndStoppedThroughItsControlScript)
{
    // The installed control script, and the built program where the
    // installation keeps it.
    QFile::remove(bin(QStringLiteral("eventd.sh")));
    ASSERT_TRUE(QFile::copy(TestInstallation::sourceDir() + QStringLiteral("/dist/bin/eventd.sh"),
                            bin(QStringLiteral("eventd.sh"))));
    ASSERT_TRUE(QFile::link(daemonBinary("eventd"), bin(QStringLiteral("eventd"))));
    const QString pidFile = install.path(QStringLiteral("tmp/Eventd.pid"));
    const auto running = [&] {
        NCADaemonStatus status = NCANetwork::get().getDaemonStatus(NCANetwork::EVENTD, 5);
        return status.statusCode == 0;
    };

    // No pid file: the script starts the daemon, which answers on its channel.
    EXPECT_EQ(manager()->execute(1), 0) << log.text().toStdString();
    ASSERT_TRUE(QFile::exists(pidFile));
    const qint64 first = TestFiles::read(pidFile).trimmed().toLongLong();
    EXPECT_EQ(QString::fromLatin1(TestFiles::read(QStringLiteral("/proc/%1/comm").arg(first)).trimmed()),
              QStringLiteral("eventd"));
    // A loaded machine (or a sanitizer build) may keep the new daemon a while
    // from opening its channel.
    EXPECT_TRUE(TestWait::waitUntil(running, 30000, 1000));

    // Without the record the script kept of the start (a daemon an older
    // script started), a pid file others could have written names no
    // daemon: the script's stop signals nothing. Made the daemon's own
    // again, its stop ends the daemon (SIGTERM, then its pid file goes).
    const QString record = install.path(QStringLiteral("var/control/0/Eventd.started"));
    ASSERT_TRUE(QFile::exists(record));
    ASSERT_TRUE(QFile::remove(record));
    ::chmod(QFile::encodeName(pidFile).constData(), 0664);
    EXPECT_EQ(manager()->execute(0), 0) << log.text().toStdString();
    EXPECT_FALSE(TestFiles::processHasEnded(first));
    ::chmod(QFile::encodeName(pidFile).constData(), 0600);
    EXPECT_EQ(manager()->execute(0), 0) << log.text().toStdString();
    EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(first); }, 30000));
    EXPECT_FALSE(QFile::exists(pidFile));
    EXPECT_TRUE(log.text().contains(QStringLiteral("Executing %1/bin/eventd.sh stop").arg(install.root())));

    // Started again; a second start leaves the running daemon alone.
    EXPECT_EQ(manager()->execute(1), 0);
    const qint64 second = TestFiles::read(pidFile).trimmed().toLongLong();
    ASSERT_GT(second, 0);
    EXPECT_EQ(manager()->execute(1), 0);
    EXPECT_EQ(TestFiles::read(pidFile).trimmed().toLongLong(), second);
    EXPECT_EQ(daemonsOfThisInstallation(), QList<qint64>{second});

    // A restart ends it and leaves one new daemon running, which answers.
    NCANetwork::get().closeAllConnections();
    EXPECT_EQ(manager()->execute(2), 0) << log.text().toStdString();
    EXPECT_TRUE(TestFiles::processHasEnded(second));
    const qint64 third = TestFiles::read(pidFile).trimmed().toLongLong();
    EXPECT_NE(third, second);
    EXPECT_EQ(daemonsOfThisInstallation(), QList<qint64>{third});
    EXPECT_TRUE(TestWait::waitUntil(running, 30000, 1000));
    EXPECT_FALSE(log.text().contains(QStringLiteral("SIGHUP")));
    EXPECT_FALSE(QString::fromUtf8(install.readFile(QStringLiteral("var/log/eventd.log")))
                     .contains(QStringLiteral("Received signal SIGHUP")));

    NCANetwork::get().closeAllConnections();
    EXPECT_EQ(manager()->execute(0), 0);
    EXPECT_FALSE(running());
    EXPECT_TRUE(daemonsOfThisInstallation().isEmpty());
    for (const qint64 pid : daemonsOfThisInstallation())
        ::kill(pid_t(pid), SIGKILL);
}

TEST_F(NCARestartManagerTest, StartsAtTheSameTimeLeaveOneEventDaemon)
{
    // The daemon writes its pid file only once its start-up is through; a
    // start in that window (the agent's check while an operator's start runs)
    // must not launch a second daemon.
    QFile::remove(bin(QStringLiteral("eventd.sh")));
    ASSERT_TRUE(QFile::copy(TestInstallation::sourceDir() + QStringLiteral("/dist/bin/eventd.sh"),
                            bin(QStringLiteral("eventd.sh"))));
    ASSERT_TRUE(QFile::link(daemonBinary("eventd"), bin(QStringLiteral("eventd"))));
    const auto daemons = [&] { return daemonsOfThisInstallation(); };
    std::vector<std::unique_ptr<QProcess>> starts;
    for (int i = 0; i < 4; ++i) {
        starts.emplace_back(new QProcess);
        starts.back()->start(bin(QStringLiteral("eventd.sh")), {QStringLiteral("start")});
    }
    for (const auto& start : starts) {
        EXPECT_TRUE(start->waitForFinished(120000));
        EXPECT_EQ(start->exitCode(), 0) << start->readAllStandardError().constData();
    }
    const QList<qint64> running = daemons();
    EXPECT_EQ(running.size(), 1);
    EXPECT_EQ(TestFiles::read(install.path(QStringLiteral("tmp/Eventd.pid"))).trimmed().toLongLong(),
              running.value(0));

    QProcess stop;
    stop.start(bin(QStringLiteral("eventd.sh")), {QStringLiteral("stop")});
    EXPECT_TRUE(stop.waitForFinished(60000));
    EXPECT_EQ(stop.exitCode(), 0);
    // Whatever a failed run left is not left running.
    for (const qint64 pid : daemons())
        ::kill(pid_t(pid), SIGKILL);
}

TEST_F(NCARestartManagerTest, TheEventDaemonsControlScriptKeepsItsContract)
{
    QFile::remove(bin(QStringLiteral("eventd.sh")));
    ASSERT_TRUE(QFile::copy(TestInstallation::sourceDir() + QStringLiteral("/dist/bin/eventd.sh"),
                            bin(QStringLiteral("eventd.sh"))));
    const auto script = [&](const QString& argument) {
        QProcess process;
        process.start(bin(QStringLiteral("eventd.sh")), {argument});
        EXPECT_TRUE(process.waitForFinished(60000));
        return process.exitCode();
    };
    const QString pidFile = install.path(QStringLiteral("tmp/Eventd.pid"));

    // Not installed: no start; nothing to stop; not running; unknown command.
    EXPECT_EQ(script(QStringLiteral("start")), 1);
    EXPECT_EQ(script(QStringLiteral("stop")), 0);
    EXPECT_EQ(script(QStringLiteral("status")), 3);
    EXPECT_EQ(script(QStringLiteral("reload")), 2);
    // A missing pid file is "not running", not an error on the caller's log.
    {
        QProcess status;
        status.start(bin(QStringLiteral("eventd.sh")), {QStringLiteral("status")});
        ASSERT_TRUE(status.waitForFinished(60000));
        EXPECT_EQ(status.readAllStandardError(), QByteArray());
    }

    // A daemon that ends during its start-up (no ini file) is a failed start.
    ASSERT_TRUE(QFile::link(daemonBinary("eventd"), bin(QStringLiteral("eventd"))));
    const QByteArray ini = install.readFile(QStringLiteral("etc/eventd.ini"));
    QFile::remove(install.path(QStringLiteral("etc/eventd.ini")));
    EXPECT_EQ(script(QStringLiteral("start")), 1);
    EXPECT_FALSE(QFile::exists(pidFile));
    install.writeFile(QStringLiteral("etc/eventd.ini"), ini);

    // Running: reported, a second start leaves it alone, stop ends it.
    EXPECT_EQ(script(QStringLiteral("start")), 0);
    const QByteArray pid = TestFiles::read(pidFile).trimmed();
    EXPECT_EQ(script(QStringLiteral("status")), 0);
    EXPECT_EQ(script(QStringLiteral("start")), 0);
    EXPECT_EQ(TestFiles::read(pidFile).trimmed(), pid);
    // A pid file naming another program is not the daemon's (nor is the
    // daemon, without the record the script kept of its start).
    const QString record = install.path(QStringLiteral("var/control/0/Eventd.started"));
    const QByteArray kept = TestFiles::read(record);
    ASSERT_FALSE(kept.isEmpty());
    ASSERT_TRUE(QFile::remove(record));
    Sleeper stranger(sleepers(), QStringLiteral("sleep"));
    TestFiles::write(pidFile, QByteArray::number(stranger.pid()));
    EXPECT_EQ(script(QStringLiteral("status")), 3);
    EXPECT_EQ(script(QStringLiteral("stop")), 0);
    EXPECT_EQ(stranger.comm(), QStringLiteral("sleep"));
    TestFiles::write(pidFile, pid);
    EXPECT_EQ(script(QStringLiteral("restart")), 0);
    const QByteArray restarted = TestFiles::read(pidFile).trimmed();
    EXPECT_NE(restarted, pid);
    EXPECT_TRUE(TestFiles::processHasEnded(pid.toLongLong()));
    EXPECT_EQ(script(QStringLiteral("stop")), 0);
    EXPECT_TRUE(TestFiles::processHasEnded(restarted.toLongLong()));
    EXPECT_FALSE(QFile::exists(pidFile));
    EXPECT_EQ(script(QStringLiteral("status")), 3);
}
