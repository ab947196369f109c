// The command executor on real programs: every outcome with its return code
// and exact texts, time limits, environment and arguments.
#include "../../../lib/deployment/DeploymentLogTest.h"
#include "KDCmdExecutor.h"
#include "TestFiles.h"

#include <QtCore/QProcessEnvironment>

#include <unistd.h>

namespace
{
class KDCmdExecutorTest : public DeploymentLogTest
{
protected:
    // The script is a single argument after -c, so redirections, variables and quotes in it are
    // handled by the shell and not by the executor.
    static KDCmdExecutor shell(const QString& script)
    {
        return KDCmdExecutor(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    }
};

// Begins with a blank because it is appended to the command line of the program that ran too long.
const QString kTimeoutSentence = QStringLiteral(
    " timed out. Please consider adjusting the 'kovo_deployment.operations.scripts_execution_timeout' directive in "
    "the apd ini file.");
} // namespace

// Runs each script in a fresh executor and compares code, both outputs and the error text. A code
// of 0 is success whatever the program wrote.
TEST_F(KDCmdExecutorTest, ProgramsThatEndAreJudgedByTheirExitCode)
{
    struct Case
    {
        QString script;
        int code;
        QString out, err, lastError;
    };
    // The error text is "exited with status N. ", then standard error, then ". ", then standard
    // output. With "exit 3" both outputs are empty, which leaves "exited with status 3. . "; with
    // "err\n" and "out\n" it becomes "exited with status 1. err\n. out\n".
    const QList<Case> cases{
        {QStringLiteral("exit 0"), 0, "", "", "untouched"},
        {QStringLiteral("exit 3"), 3, "", "", "exited with status 3. . "},
        // Code 1 looks like a failed start or a time-out: only the text tells.
        {QStringLiteral("echo out; echo err >&2; exit 1"), 1, "out\n", "err\n", "exited with status 1. err\n. out\n"},
        // Standard error alone is no failure.
        {QStringLiteral("echo warn >&2"), 0, "", "warn\n", "untouched"},
        {QStringLiteral("printf 'caf\\303\\251'"), 0, QString::fromUtf8("caf\xc3\xa9"), "", "untouched"},
        // All of it, past a NUL.
        {QStringLiteral("printf 'a\\000b'"), 0, QString::fromUtf8("a\0b", 3), "", "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script.toStdString());
        KDCmdExecutor executor = shell(c.script);
        // A marker that has to survive success: lastError is written on failure only, so a caller
        // must go by the return code and not by an old text.
        executor.lastError = QStringLiteral("untouched");
        EXPECT_EQ(executor.exec(10), c.code);
        EXPECT_EQ(executor.stdOut, c.out);
        EXPECT_EQ(executor.stdErr, c.err);
        EXPECT_EQ(executor.lastError, c.lastError);
    }
    // The log line is the command line, a blank and the same text as in lastError.
    EXPECT_EQ(log.linesWith(QStringLiteral("/bin/sh -c exit 3 exited with status 3. . ")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("KDCmdExecutor:: about to execute '/bin/sh -c exit 0'")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("KDScriptsExecutor:: execution started with timeout of 10 seconds")).size(),
              cases.size());
}

TEST_F(KDCmdExecutorTest, AProgramWithoutArgumentsIsNamedWithATrailingBlank)
{
    KDCmdExecutor executor(QStringLiteral("/bin/true"), {});
    // The command line is the program, a blank and the arguments joined by blanks; without
    // arguments the first blank remains.
    EXPECT_EQ(executor.commandLine(), QStringLiteral("/bin/true "));
    EXPECT_EQ(executor.exec(10), 0);
    EXPECT_EQ(log.linesWith(QStringLiteral("about to execute '/bin/true '")).size(), 1);
}

TEST_F(KDCmdExecutorTest, AMissingProgramReturnsOneAndSaysItCouldNotStart)
{
    KDCmdExecutor executor(QStringLiteral("/nonexistent/program"), {QStringLiteral("a")});
    // A program that never started has no output, and the earlier value is left alone.
    executor.stdOut = QStringLiteral("kept");
    EXPECT_EQ(executor.exec(10), 1);
    EXPECT_TRUE(executor.lastError.startsWith(QStringLiteral("Unable to start /nonexistent/program a. ")))
        << executor.lastError.toStdString();
    EXPECT_TRUE(executor.lastError.endsWith(QStringLiteral(". "))) << executor.lastError.toStdString();
    // The text is longer than its fixed parts, so a reason for the failed start stands between the
    // two full stops.
    EXPECT_GT(executor.lastError.size(), QStringLiteral("Unable to start /nonexistent/program a. . ").size());
    EXPECT_EQ(executor.stdOut, QStringLiteral("kept"));
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR")).size(), 1);

    // Quiet: neither the text nor the log line.
    KDCmdExecutor quiet(QStringLiteral("/nonexistent/program"), {});
    EXPECT_EQ(quiet.exec(10, true), 1);
    EXPECT_TRUE(quiet.lastError.isEmpty());
    // Still the one line of the first executor: the quiet run added none.
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR")).size(), 1);
}

TEST_F(KDCmdExecutorTest, ACrashReturnsMinusOneWithTheCrashSentenceBeforeStandardError)
{
    // $$ is the shell's own process id, so the shell ends itself by signal 11 after writing to
    // standard error.
    KDCmdExecutor executor = shell(QStringLiteral("echo partial >&2; kill -SEGV $$"));
    EXPECT_EQ(executor.exec(10), -1);
    EXPECT_EQ(executor.stdErr, QStringLiteral("Process Crashed with exit code: 11! [stderr]partial\n"));
    // The crash sentence is put into stdErr first, and lastError is then composed from it in the
    // usual way with status -1 and an empty standard output.
    EXPECT_EQ(executor.lastError,
              QStringLiteral("exited with status -1. Process Crashed with exit code: 11! [stderr]partial\n. "));
}

TEST_F(KDCmdExecutorTest, AProgramPastItsLimitIsKilledAndKeepsWhatItWrote)
{
    const QString pidFile = path(QStringLiteral("pid"));
    // The shell notes its process id and then becomes the sleep through exec, which keeps that id.
    // The number in the file is thus the very process that has to be killed.
    KDCmdExecutor executor =
        shell(QStringLiteral("echo $$ > '%1'; echo started; echo working >&2; exec sleep 60").arg(pidFile));
    EXPECT_EQ(executor.exec(1), 1);
    // The sentence starts with the full command line, here including the script with the path of
    // the pid file.
    const QString sentence = executor.commandLine() + kTimeoutSentence;
    EXPECT_EQ(executor.stdOut, QStringLiteral("started\n"));
    EXPECT_EQ(executor.stdErr, sentence + QStringLiteral("working\n"));
    // The sentence appears twice: once at the front of lastError and once more as the beginning of
    // stdErr, which is quoted after "Errors:".
    EXPECT_EQ(executor.lastError,
              sentence + QStringLiteral(" Output: started\n Errors: ") + sentence + QStringLiteral("working\n"));
    const QString pid = QString::fromLatin1(TestFiles::read(pidFile)).trimmed();
    ASSERT_FALSE(pid.isEmpty());
    // An ended process keeps its entry in /proc until its parent has collected it, so a missing
    // entry shows that it was both killed and waited for.
    EXPECT_FALSE(QDir(QStringLiteral("/proc/") + pid).exists()) << "the program outlived exec";
}

TEST_F(KDCmdExecutorTest, ALimitOfZeroWaitsForTheProgramInsteadOfJudgingItWhileItRuns)
{
    KDCmdExecutor executor = shell(QStringLiteral("sleep 1; echo done; exit 4"));
    // Zero means no limit. The script needs a second, so its code 4 and its output can only be
    // seen by waiting for the end.
    EXPECT_EQ(executor.exec(0), 4);
    EXPECT_EQ(executor.stdOut, QStringLiteral("done\n"));
}

TEST_F(KDCmdExecutorTest, EnvironmentPairsReplaceInheritedOnesAndTheLaterPairWins)
{
    // LD_LIBRARY_PATH and KS_A come from the pairs, KS_A twice with 2 as the later value; HOME is
    // in no pair and must come through from the parent.
    KDCmdExecutor withPairs(QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"), QStringLiteral("printf '%s|%s|%s' \"$LD_LIBRARY_PATH\" \"$KS_A\" \"$HOME\"")},
                            {{QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral("/opt/php/lib")},
                             {QStringLiteral("KS_A"), QStringLiteral("1")},
                             {QStringLiteral("KS_A"), QStringLiteral("2")}});
    EXPECT_EQ(withPairs.exec(10), 0);
    EXPECT_EQ(withPairs.stdOut, QStringLiteral("/opt/php/lib|2|") + QString::fromLocal8Bit(qgetenv("HOME")));

    // Without pairs the child sees exactly the daemon's environment; ended
    // by NULs, as a value may hold line ends.
    KDCmdExecutor plain(QStringLiteral("/usr/bin/env"), {QStringLiteral("-0")});
    EXPECT_EQ(plain.exec(10), 0);
    // With -0 each entry is closed by a NUL, the last one too, which leaves an empty part at the
    // end to be skipped.
    QStringList seen = plain.stdOut.split(QChar(0), Qt::SkipEmptyParts);
    QStringList expected = QProcessEnvironment::systemEnvironment().toStringList();
    // The order of the variables carries no meaning, so both lists are sorted before they are
    // compared.
    seen.sort();
    expected.sort();
    EXPECT_EQ(seen, expected);
}

TEST_F(KDCmdExecutorTest, AnArgumentWithBlanksReachesTheProgramAsOneArgument)
{
    // No shell stands between, so neither the blank splits an argument nor are $ and ;
    // interpreted. printf repeats its format for each further argument, which gives one pair of
    // angle brackets per argument received.
    KDCmdExecutor executor(QStringLiteral("/usr/bin/printf"),
                           {QStringLiteral("<%s>"), QStringLiteral("a b"), QStringLiteral("$HOME;x")});
    EXPECT_EQ(executor.exec(10), 0);
    EXPECT_EQ(executor.stdOut, QStringLiteral("<a b><$HOME;x>"));
}

TEST_F(KDCmdExecutorTest, AProgramGivenCredentialsRunsWithoutTheDaemonsRights)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give rights up";
    // 65534 is the unprivileged "nobody" of Debian.
    KDCmdExecutor executor = shell(QStringLiteral("echo $(id -u):$(id -g):$(id -G)"));
    executor.setCredentials(65534, 65534);
    ASSERT_EQ(executor.exec(30), 0) << executor.lastError.toStdString();
    // The third number is the full list of groups. Only 65534 may be in it: a supplementary group
    // kept from root would show up here.
    EXPECT_EQ(executor.stdOut, QStringLiteral("65534:65534:65534\n"));
    // Without credentials the daemon's own rights stay.
    KDCmdExecutor own = shell(QStringLiteral("id -u"));
    ASSERT_EQ(own.exec(30), 0);
    EXPECT_EQ(own.stdOut, QStringLiteral("0\n"));
}
