// Running external programs: exit codes, captured output, the four failure
// texts, and no child left behind.
#include "KException.h"
#include "KGlobals.h"
#include "TestLogCapture.h"
#include "TestZombie.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace
{
// The buffers start with marker texts, so a test can tell a buffer that was left alone from one
// that was set to empty. The code stays -1 when execute() throws.
struct RunResult
{
    int code = -1;
    QByteArray out = "untouched-out";
    QByteArray err = "untouched-err";
    QString error; // the exception text, empty when none was thrown
};

// Runs a whole command line and turns a KException into r.error, so that a test can check text,
// code and buffers together. Other exceptions pass through.
RunResult runLine(const QString& line, int timeout = 10, const QStringList& env = QStringList(),
            KDebug::StreamId log = KDebug::DEVNULL)
{
    RunResult r;
    try {
        r.code = KGlobals::execute(line, r.out, r.err, log, timeout, env);
    } catch (const KException& e) {
        r.error = QString::fromLatin1(e.what());
    }
    return r;
}

// Same as runLine(), but for the form that takes the program and its arguments separately and does
// no splitting.
RunResult runArgs(const QString& program, const QStringList& args, int timeout = 10,
            const QStringList& env = QStringList(), KDebug::StreamId log = KDebug::DEVNULL)
{
    RunResult r;
    try {
        r.code = KGlobals::execute(program, args, r.out, r.err, log, timeout, env);
    } catch (const KException& e) {
        r.error = QString::fromLatin1(e.what());
    }
    return r;
}
} // namespace

TEST(KGlobalsExecute, ReturnsExitCodesWithoutThrowing)
{
    const RunResult t = runLine(QStringLiteral("true"));
    EXPECT_TRUE(t.error.isEmpty()) << t.error.toStdString();
    EXPECT_EQ(t.code, 0);
    EXPECT_TRUE(t.out.isEmpty());
    EXPECT_TRUE(t.err.isEmpty());

    // Had this thrown, the code would still be -1, so the 1 also shows a normal return.
    EXPECT_EQ(runLine(QStringLiteral("false")).code, 1);
    const RunResult three = runArgs(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo o; echo e >&2; exit 3")});
    EXPECT_TRUE(three.error.isEmpty());
    EXPECT_EQ(three.code, 3);
    EXPECT_EQ(three.out, "o\n");
    EXPECT_EQ(three.err, "e\n");
}

TEST(KGlobalsExecute, MissingOrEmptyProgramThrowsUnableToStartAtOnce)
{
    for (const QString& line : {QStringLiteral("/nonexistent/kovo-no-such-program --flag"), QString(),
                                QStringLiteral("   ")}) {
        QElapsedTimer timer;
        timer.start();
        const RunResult r = runLine(line);
        // For the empty line the text is "Unable to start . ", as the line is inserted unchanged.
        EXPECT_TRUE(r.error.startsWith(QStringLiteral("Unable to start %1. ").arg(line))) << r.error.toStdString();
        EXPECT_LT(timer.elapsed(), 20000) << "must not wait for the start time-out";
        EXPECT_EQ(r.out, "untouched-out");
    }
}

TEST(KGlobalsExecute, TimeOutKillsAndReapsTheChildAndKeepsTheBuffers)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    // The shell writes its own pid, and exec keeps that pid for sleep. The file therefore names
    // the very process that the time-out has to end.
    const QString line = QStringLiteral("sh -c \"echo $$ > %1; exec sleep 5\"").arg(pidFile);
    const RunResult r = runLine(line, 1);
    EXPECT_EQ(r.error, line + QStringLiteral(" timed out"));
    EXPECT_EQ(r.out, "untouched-out");
    EXPECT_EQ(r.err, "untouched-err");

    QFile f(pidFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const pid_t pid = f.readAll().trimmed().toInt();
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the pid exists. It would still succeed for a killed child that
    // nobody had waited for, so ESRCH proves that the child was reaped as well.
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "the child still exists after the exception";
    EXPECT_EQ(errno, ESRCH);
}

TEST(KGlobalsExecute, NoTimeOrAReadingChildTimesOut)
{
    // Zero and negative limits count as no time at all: a program that is still running is
    // reported as timed out.
    EXPECT_EQ(runLine(QStringLiteral("sleep 3"), 0).error, QStringLiteral("sleep 3 timed out"));
    EXPECT_EQ(runLine(QStringLiteral("sleep 3"), -5).error, QStringLiteral("sleep 3 timed out"));
    // Nothing is ever written to the child's standard input, which stays open.
    EXPECT_EQ(runLine(QStringLiteral("cat"), 1).error, QStringLiteral("cat timed out"));
}

TEST(KGlobalsExecute, CrashThrowsWithTheSignalNumberAndKeepsTheOutput)
{
    const RunResult r = runArgs(QStringLiteral("sh"),
                          {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; kill -SEGV $$")});
    // Unlike after a time-out, both buffers are filled before the exception is thrown, and the
    // message ends with the child's error output.
    EXPECT_EQ(r.error, QStringLiteral("Process crashed with exit code 11. err\n"));
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(KGlobalsExecute, LargeOutputDoesNotStallTheChild)
{
    // Far more than a pipe holds, so the child would block in its write if the output were read
    // only after its end.
    const RunResult r = runLine(QStringLiteral("head -c 3000000 /dev/zero"), 30);
    EXPECT_TRUE(r.error.isEmpty());
    EXPECT_EQ(r.out.size(), 3000000);
}

TEST(KGlobalsExecute, EnvironmentEntriesApplyInOrderOverTheCallersEnvironment)
{
    qputenv("KOVO_EXEC_TEST_INHERITED", "kept");
    qputenv("LANG", "de_DE.UTF-8");
    const QString script = QStringLiteral("printf '%s|%s|%s' \"$LANG\" \"$KOVO_X\" \"$KOVO_EXEC_TEST_INHERITED\"");
    // Later entries win and the value starts after the first "=", so KOVO_X ends up as "2=two".
    // The entry without "=" does not disturb the others.
    const RunResult r = runArgs(QStringLiteral("sh"), {QStringLiteral("-c"), script}, 10,
                          {QStringLiteral("LANG=C"), QStringLiteral("NOEQUALSIGN"), QStringLiteral("KOVO_X=1"),
                           QStringLiteral("KOVO_X=2=two")});
    EXPECT_EQ(r.out, "C|2=two|kept");

    // With no entries the child sees the caller's LANG, and KOVO_X is empty.
    const RunResult inherited = runArgs(QStringLiteral("sh"), {QStringLiteral("-c"), script});
    EXPECT_EQ(inherited.out, "de_DE.UTF-8||kept");
}

TEST(KGlobalsExecute, ArgumentListReachesTheChildUnchangedAndIsLoggedQuoted)
{
    TestLogCapture log;
    // printf repeats its format for each remaining argument, so four arguments give four lines.
    // The empty one shows up as "[]", which proves that it was not dropped on the way.
    const QStringList args = {QStringLiteral("[%s]\\n"), QStringLiteral("/a b"), QString(),
                              QStringLiteral("say \"hi\" there"), QStringLiteral("-x")};
    const RunResult r = runArgs(QStringLiteral("printf"), args, 10, QStringList(), log.id());
    EXPECT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    EXPECT_EQ(r.out, "[/a b]\n[]\n[say \"hi\" there]\n[-x]\n");
    EXPECT_EQ(log.linesWith(QStringLiteral("Executing:")).size(), 1);
    // In the log an argument with a blank is put in quotes, inner quotes stay as they are, and the
    // empty argument leaves only its blank. The line is for reading and cannot be split back
    // reliably.
    EXPECT_TRUE(log.text().contains(
        QStringLiteral("Executing: printf [%s]\\n \"/a b\"  \"say \"hi\" there\" -x  \n")))
        << log.text().toStdString();
    EXPECT_TRUE(log.text().contains(QStringLiteral("Waiting for process to terminate for 10 seconds...")));
    EXPECT_TRUE(log.text().contains(QStringLiteral("Waiting for process to terminate...done")));

    // The logged line is also the %1 of the messages.
    const RunResult t = runArgs(QStringLiteral("sleep"), {QStringLiteral("3")}, 0);
    // Each argument is followed by a blank in this line, hence the two blanks before "timed out".
    EXPECT_EQ(t.error, QStringLiteral("sleep 3  timed out"));
}

TEST(KGlobalsExecute, CommandLineIsSplitAtBlanksWithQuotes)
{
    // The brackets in the output show where one argument ends. Quotes keep blanks together even
    // inside a word, so x"y z"w is one argument, and three quotes in a row stand for a literal
    // one.
    struct Case
    {
        QString line;
        QByteArray out;
    } cases[] = {
        {QStringLiteral("printf [%s] a   b"), "[a][b]"},
        {QStringLiteral("printf [%s] \"a   b\""), "[a   b]"},
        {QStringLiteral("printf [%s] \"\"\"x\"\"\""), "[\"x\"]"},
        {QStringLiteral("printf [%s] x\"y z\"w"), "[xy zw]"},
    };
    for (const Case& c : cases) {
        const RunResult r = runLine(c.line);
        EXPECT_TRUE(r.error.isEmpty()) << r.error.toStdString();
        EXPECT_EQ(r.out, c.out) << c.line.toStdString();
    }
}

TEST(KGlobalsExecute, OnlyALiveProcessIsRunning)
{
    // A zombie keeps its pid, and kill(pid, 0) succeeds on it, so that test alone could not give
    // the expected false.
    const TestZombie zombie("ended");
    ASSERT_GT(zombie.pid(), 0);
    // Zero and negative numbers are no single process: kill() reads them as groups or as every
    // process, so they have to give false.
    const struct
    {
        const char* what;
        qint64 pid;
        bool running;
    } cases[] = {
        {"this process", qint64(::getpid()), true},
        {"a zombie (ended, not reaped)", qint64(zombie.pid()), false},
        {"a pid no process has", 999999999, false},
        {"zero", 0, false},
        {"negative", -1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KGlobals::isProcessRunning(c.pid), c.running) << c.what;
}
