/*
 * Forks and executes a small daemon program built on KService and judges it from outside: by exit
 * status, log file, pid file, working directory and stderr. The fixture holds the log and the pid
 * file in a temporary directory; launch starts the program, waitForMain polls the log until the
 * daemon is at work, and a signal followed by waitpid ends it. daemonPid names the process that
 * TearDown must kill if an assertion leaves a test early. The final test runs no daemon program:
 * it constructs a service object in forked children and asks how long ago the first stop signal
 * came.
 */
#include "ForkedChild.h"
#include "KService.h"
#include "TestFiles.h"
#include "TestWait.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

/// Starts the test daemon as a real process and follows it. The test process
/// is made a subreaper, so a daemonised child is reparented to it and its
/// exit status can still be collected.
class KServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // The log path is handed to the daemon as an argument, while the pid file path is only
        // predicted here: the daemon places that file itself, guided by its environment.
        logFile = dir.filePath(QStringLiteral("testd.log"));
        pidFile = dir.filePath(QStringLiteral("KServiceTestDaemon.pid"));
    }

    void TearDown() override
    {
        // Signal 0 only asks whether the process exists. The check for a positive pid must come
        // first, since kill with -1 would address every process the test may signal.
        if (daemonPid > 0 && kill(daemonPid, 0) == 0) {
            kill(daemonPid, SIGKILL);
            waitpid(daemonPid, nullptr, 0);
        }
    }

    /// Runs the program with the given arguments after the program name;
    /// environment entries name=value are set in the child only.
    pid_t launch(const QList<QByteArray>& args, const QList<QByteArray>& env = {}, const QString& errFile = QString(),
                 uid_t asUser = 0)
    {
        QList<QByteArray> environment = env;
        // Passing any entry replaces this default, so a caller that gives only TMPDIR starts the
        // daemon without KOVO_TMPDIR.
        if (environment.isEmpty())
            environment << "KOVO_TMPDIR=" + QFile::encodeName(dir.path());
        const pid_t child = fork();
        if (child == 0) {
            if (!errFile.isEmpty()) {
                // Opened before the switch of user, so the file can be created even where asUser
                // has no right to write.
                const int fd = ::open(QFile::encodeName(errFile).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(fd, 2);
            }
            // The user id must go last: after setuid the process no longer has the right to change
            // its groups. The same number serves as group id.
            if (asUser != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(asUser) != 0 || ::setuid(asUser) != 0))
                _exit(126);
            // Inherited values are dropped, so that the daemon's choice of directory depends on
            // the given entries alone.
            unsetenv("KOVO_TMPDIR");
            unsetenv("TMPDIR");
            // putenv keeps the pointer instead of copying the text, hence the strdup; the copies
            // last until execv replaces the process.
            for (const QByteArray& entry : environment)
                putenv(strdup(entry.constData()));
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(KSERVICE_TEST_DAEMON));
            for (const QByteArray& arg : args)
                argv.push_back(strdup(arg.constData()));
            argv.push_back(nullptr);
            // execv returns only on failure. _exit then ends the child without running the exit
            // handlers and buffered output it inherited from the test process.
            execv(KSERVICE_TEST_DAEMON, argv.data());
            _exit(127);
        }
        // For a daemon that detaches, this is the pid of the parent that soon exits, not of the
        // daemon.
        return child;
    }

    QByteArray logText() const { return TestFiles::read(logFile); }

    /// Waits until the daemon logged that it entered its main work.
    bool waitForMain() const
    {
        // The log is read afresh at each poll. A log left by an earlier daemon would satisfy this
        // at once, so callers remove it before launching again.
        return TestWait::waitUntil([this] { return logText().contains("serviceMain"); }, 10000, 10);
    }

    // Blocks until the process ends, and reaps it. Death by a signal is moved above the range of
    // exit codes: SIGKILL, number 9, gives 1009. -1 means that waitpid failed.
    static int exitStatus(pid_t pid)
    {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        return 1000 + WTERMSIG(status);
    }

    /// As exitStatus, but a process still running after `ms` is killed and
    /// counts as -1.
    static int exitStatusWithin(pid_t pid, int ms)
    {
        // Sleeps 10 ms between polls, so a limit of 30000 allows 3000 of them. WNOHANG makes
        // waitpid return 0 while the process still runs.
        for (int waited = 0; waited < ms; waited += 10) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }

    QTemporaryDir dir;
    QString logFile;
    QString pidFile;
    // Set back to -1 once the daemon is reaped, because the system may give its number to another
    // process.
    pid_t daemonPid = -1;
};

} // namespace

TEST_F(KServiceTest, ForegroundSwitchInAnyFormKeepsTheDaemonInTheForeground)
{
    for (const QByteArray& foreground : {QByteArray("-e"), QByteArray("-E"), QByteArray("  -e ")}) {
        QFile::remove(logFile);
        QFile::remove(pidFile);
        daemonPid = launch({foreground, QFile::encodeName(logFile)});
        ASSERT_TRUE(waitForMain()) << foreground.constData();
        // Program name and log file reach serviceInit; the switch does not.
        EXPECT_TRUE(
            logText().contains(QByteArray("serviceInit 2 ") + KSERVICE_TEST_DAEMON + "|" + QFile::encodeName(logFile)))
            << logText().constData();
        // In the foreground the launched process is itself the daemon, so the pid from fork must
        // be the one in the file.
        EXPECT_EQ(TestFiles::read(pidFile), QByteArray::number(daemonPid));
        EXPECT_TRUE(logText().contains("serviceMain cwd " + QFile::encodeName(QDir::currentPath())));
        kill(daemonPid, SIGTERM);
        EXPECT_EQ(exitStatus(daemonPid), 0) << foreground.constData();
        daemonPid = -1;
        EXPECT_TRUE(logText().contains("exit() is called with exit code: 0"));
        EXPECT_TRUE(QFile::exists(pidFile));
    }
}

TEST_F(KServiceTest, WithoutTheSwitchItDaemonises)
{
    const pid_t parent = launch({QFile::encodeName(logFile)});
    EXPECT_EQ(exitStatus(parent), 0);
    ASSERT_TRUE(waitForMain());
    // A missing or unreadable number becomes 0, which the next check stops before it reaches kill,
    // where 0 would mean the test's own process group.
    daemonPid = TestFiles::read(pidFile).toInt();
    ASSERT_GT(daemonPid, 0);
    EXPECT_NE(daemonPid, parent);
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/cwd").arg(daemonPid)).symLinkTarget(), QStringLiteral("/"));
    // The blank after the slash matters: without it, any absolute path would match.
    EXPECT_TRUE(logText().contains("serviceMain cwd / "));
    kill(daemonPid, SIGINT);
    EXPECT_EQ(exitStatus(daemonPid), 0);
    daemonPid = -1;
}

TEST_F(KServiceTest, SignalsEndTheDaemonWithTheirExitCodes)
{
    struct Case
    {
        int signalNumber;
        int status;
    };
    for (const Case& c : {Case{SIGTERM, 0}, Case{SIGINT, 0}, Case{SIGHUP, 1}}) {
        // Only the log is removed; from the second round on, the daemon starts over the pid file
        // of the one before.
        QFile::remove(logFile);
        daemonPid = launch({"-e", QFile::encodeName(logFile)});
        ASSERT_TRUE(waitForMain());
        kill(daemonPid, c.signalNumber);
        EXPECT_EQ(exitStatus(daemonPid), c.status) << c.signalNumber;
        daemonPid = -1;
        const QByteArray log = logText();
        const int exitLine =
            log.indexOf(QByteArray("DBG1] exit() is called with exit code: ") + QByteArray::number(c.status));
        EXPECT_GE(exitLine, 0) << log.constData();
        const int hupLine = log.indexOf("NOTICE] Received signal SIGHUP");
        if (c.signalNumber == SIGHUP) {
            EXPECT_GE(hupLine, 0) << log.constData();
            // Both are offsets into the same text, so the smaller one was logged first: the notice
            // has to precede the exit line. A text that is absent gives -1.
            EXPECT_LT(hupLine, exitLine);
        } else {
            EXPECT_LT(hupLine, 0);
        }
    }
}

TEST_F(KServiceTest, SignalsReachADaemonWaitingInTheQtEventLoop)
{
    // With "qtloop" serviceMain sits in QCoreApplication::exec() instead of calling waitForSignals
    // in a loop, so the signal has to end the daemon from there.
    daemonPid = launch({"-e", QFile::encodeName(logFile), "qtloop"});
    ASSERT_TRUE(waitForMain());
    kill(daemonPid, SIGHUP);
    EXPECT_EQ(exitStatus(daemonPid), 1);
    daemonPid = -1;
    const QByteArray log = logText();
    const int hupLine = log.indexOf("NOTICE] Received signal SIGHUP");
    EXPECT_GE(hupLine, 0) << log.constData();
    EXPECT_GT(log.indexOf("DBG1] exit() is called with exit code: 1"), hupLine);
}

TEST_F(KServiceTest, RefusingInitGivesStatusOneAndNoPidFile)
{
    EXPECT_EQ(exitStatus(launch({"-e", QFile::encodeName(logFile), "refuse"})), 1);
    // The count is 3 for program, log file and "refuse"; the foreground switch is not counted.
    EXPECT_TRUE(logText().contains("serviceInit 3"));
    EXPECT_FALSE(logText().contains("serviceMain"));
    EXPECT_FALSE(QFile::exists(pidFile));
}

TEST_F(KServiceTest, PidFileDirectoryComesFromTheEnvironment)
{
    QTemporaryDir other;
    // Both variables are set to different directories, which shows that KOVO_TMPDIR wins over
    // TMPDIR.
    daemonPid = launch({"-e", QFile::encodeName(logFile)},
                       {"KOVO_TMPDIR=" + QFile::encodeName(dir.path()), "TMPDIR=" + QFile::encodeName(other.path())});
    ASSERT_TRUE(waitForMain());
    EXPECT_EQ(TestFiles::read(pidFile), QByteArray::number(daemonPid));
    kill(daemonPid, SIGTERM);
    EXPECT_EQ(exitStatus(daemonPid), 0);

    // Removed so that the check below can tell that the second daemon wrote nothing here.
    QFile::remove(pidFile);
    QFile::remove(logFile);
    daemonPid = launch({"-e", QFile::encodeName(logFile)}, {"TMPDIR=" + QFile::encodeName(other.path())});
    ASSERT_TRUE(waitForMain());
    EXPECT_EQ(TestFiles::read(other.filePath(QStringLiteral("KServiceTestDaemon.pid"))), QByteArray::number(daemonPid));
    EXPECT_FALSE(QFile::exists(pidFile));
    kill(daemonPid, SIGTERM);
    EXPECT_EQ(exitStatus(daemonPid), 0);
    daemonPid = -1;
}

TEST_F(KServiceTest, PidFileIsNeverWrittenThroughALink)
{
    const QString victim = dir.filePath(QStringLiteral("precious"));
    // A symbolic link and a hard link planted at the pid file's name.
    for (const bool symbolic : {true, false}) {
        // Written anew each round. With the hard link both names share one file, so writing to the
        // pid file in place would change this text.
        TestFiles::write(victim, "keep me");
        QFile::remove(logFile);
        QFile::remove(pidFile);
        if (symbolic)
            ASSERT_TRUE(QFile::link(victim, pidFile));
        else
            ASSERT_EQ(::link(QFile::encodeName(victim).constData(), QFile::encodeName(pidFile).constData()), 0);
        daemonPid = launch({"-e", QFile::encodeName(logFile)});
        ASSERT_TRUE(waitForMain());
        EXPECT_EQ(TestFiles::read(victim), QByteArray("keep me")) << symbolic;
        // The planted name was replaced by the daemon's own file.
        EXPECT_FALSE(QFileInfo(pidFile).isSymLink());
        // For the hard link this is the telling check, as isSymLink is false either way: the two
        // names now differ in content.
        EXPECT_EQ(TestFiles::read(pidFile), QByteArray::number(daemonPid));
        kill(daemonPid, SIGTERM);
        EXPECT_EQ(exitStatus(daemonPid), 0);
        daemonPid = -1;
    }
}

TEST_F(KServiceTest, ASecondStartIsRefusedWhileTheFirstRunsAlsoDetached)
{
    const QString errFile = dir.filePath(QStringLiteral("second.err"));
    // The first in the foreground, then one that detached: the lock must stay
    // with the process that stays, not with the parent that exits.
    for (const bool detached : {false, true}) {
        QFile::remove(logFile);
        if (detached) {
            // The wait is bounded because a start that wrongly kept running would otherwise block
            // the test for good.
            EXPECT_EQ(exitStatusWithin(launch({QFile::encodeName(logFile)}), 30000), 0);
            ASSERT_TRUE(waitForMain());
            daemonPid = TestFiles::read(pidFile).toInt();
        } else {
            daemonPid = launch({"-e", QFile::encodeName(logFile)});
            ASSERT_TRUE(waitForMain());
        }
        ASSERT_GT(daemonPid, 0);
        const QByteArray expected = "KServiceTestDaemon is already running (pid " + QByteArray::number(daemonPid) + ")";
        for (const bool secondDetached : {false, true}) {
            const QByteArray logBefore = logText();
            QList<QByteArray> args{QFile::encodeName(logFile)};
            if (!secondDetached)
                args.prepend("-e");
            // Status 1 must come from the launched process itself, even when it was asked to
            // detach. Each launch truncates errFile, so the message read next belongs to this
            // attempt.
            EXPECT_EQ(exitStatusWithin(launch(args, {}, errFile), 30000), 1) << detached << secondDetached;
            EXPECT_TRUE(TestFiles::read(errFile).contains(expected)) << TestFiles::read(errFile).constData();
            EXPECT_EQ(TestFiles::read(pidFile), QByteArray::number(daemonPid));
            // Refused before its own start-up ran.
            EXPECT_EQ(logText(), logBefore);
        }
        kill(daemonPid, SIGTERM);
        EXPECT_EQ(exitStatus(daemonPid), 0);
        daemonPid = -1;
    }

    // Once the holder is gone the pid file left behind is taken over.
    QFile::remove(logFile);
    // The pid file is left in place on purpose here; it still holds the pid of the daemon just
    // ended.
    daemonPid = launch({"-e", QFile::encodeName(logFile)});
    ASSERT_TRUE(waitForMain());
    EXPECT_EQ(TestFiles::read(pidFile), QByteArray::number(daemonPid));
    kill(daemonPid, SIGTERM);
    EXPECT_EQ(exitStatus(daemonPid), 0);
    daemonPid = -1;
}

TEST_F(KServiceTest, APidFileNameThatCannotBeHadRefusesTheStartSayingWhatIsThere)
{
    // No daemon runs without its lock: not when its directory is missing...
    const QString errFile = dir.filePath(QStringLiteral("refused.err"));
    const QString missing = dir.filePath(QStringLiteral("missing"));
    EXPECT_EQ(exitStatusWithin(launch({"-e", QFile::encodeName(logFile)}, {"KOVO_TMPDIR=" + QFile::encodeName(missing)},
                                      errFile),
                               30000),
              1);
    EXPECT_TRUE(TestFiles::read(errFile).contains(
        QStringLiteral("KServiceTestDaemon cannot start: cannot open the pid file %1/KServiceTestDaemon.pid (No such "
                       "file or directory)")
            .arg(missing)
            .toUtf8()))
        << TestFiles::read(errFile).constData();
    // Status 1 also results when serviceInit refuses, so the log has to show that the start ended
    // earlier.
    EXPECT_FALSE(logText().contains("serviceInit"));

    // ...nor when what stands at its name cannot be replaced: a daemon of
    // another user in a folder shared with root finds root's directory there.
    if (::geteuid() != 0)
        return;
    QTemporaryDir shared;
    // The sticky bit lets everyone create entries but, root aside, only the owner of an entry or
    // of the directory remove one. User 65534 therefore cannot clear away root's directory.
    ASSERT_EQ(::chmod(QFile::encodeName(shared.path()).constData(), 01777), 0);
    const QString held = shared.filePath(QStringLiteral("KServiceTestDaemon.pid"));
    ASSERT_TRUE(QDir().mkdir(held));
    // Kept in the shared directory, where the other user could create it; elsewhere a missing log
    // would prove nothing about serviceInit.
    const QString otherLog = shared.filePath(QStringLiteral("testd.log"));
    const QString otherErr = shared.filePath(QStringLiteral("refused.err"));
    EXPECT_EQ(exitStatusWithin(launch({"-e", QFile::encodeName(otherLog)}, {"KOVO_TMPDIR=" + QFile::encodeName(shared.path())},
                                      otherErr, 65534),
                               30000),
              1);
    EXPECT_TRUE(TestFiles::read(otherErr).contains(
        QStringLiteral("KServiceTestDaemon cannot start: cannot open the pid file %1 (a directory of user 0, which "
                       "cannot be removed: Operation not permitted)")
            .arg(held)
            .toUtf8()))
        << TestFiles::read(otherErr).constData();
    EXPECT_TRUE(QFileInfo(held).isDir());
    EXPECT_FALSE(TestFiles::read(otherLog).contains("serviceInit"));
}

namespace
{
/// A service object in a child process: its handlers record, nothing acts.
class RecordingService : public KService
{
public:
    // The object is only constructed, never run, so construction alone must be enough for
    // msSinceStopSignal to work.
    RecordingService() : KService(nullptr, QStringLiteral("Recording"), 0, nullptr, true, true) {}
    int serviceMain(int, char**) override { return 0; }
};
} // namespace

TEST(KServiceStopSignal, TheFirstStopSignalIsTimedAlsoWhileEveryThreadBlocksIt)
{
    // Waits on a peer end on it before the main thread acts on the signal.
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        // Each signal gets a child of its own, so every round begins in a process that has seen no
        // stop signal.
        ForkedChild::runTest([signalNumber] {
            RecordingService service;
            EXPECT_EQ(KService::msSinceStopSignal(), -1);
            ::kill(::getpid(), signalNumber);
            EXPECT_GE(KService::msSinceStopSignal(), 0);
            ::usleep(100000);
            // A later signal does not start the count again.
            ::kill(::getpid(), SIGTERM);
            // The sleep lasts at least 100 ms; had the second signal restarted the count, the
            // result would be close to 0.
            EXPECT_GE(KService::msSinceStopSignal(), 100);
        });
    }
    // Sent while blocked (a daemon starting its workers): pending, and asked.
    ForkedChild::runTest([] {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        // Blocked before the service is constructed, so that it starts with this mask already in
        // force.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, nullptr), 0);
        RecordingService service;
        EXPECT_EQ(KService::msSinceStopSignal(), -1);
        ::kill(::getpid(), SIGTERM);
        EXPECT_GE(KService::msSinceStopSignal(), 0);
    });
}
