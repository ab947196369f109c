// Command-line and PHP command-line jobs run by the real daemon: real child
// processes, the installed PHP command line reached through the
// installation's PHP layout, and job scripts that report to the status
// socket the way a job's own reporter does. Each job's end is read from the
// job database.
#include "TaskdProcess.h"
#include "TestFiles.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QStandardPaths>

#include <algorithm>
#include <climits>
#include <signal.h>
#include <unistd.h>

using namespace TaskdTest;

namespace
{
// Sends one status frame as a job's process does: connect, read the
// acknowledgement, write "len:json", close. Arguments: msgType, then the
// kind's fields; the job id comes from the environment unless given.
const char kReporter[] = R"PHP(<?php
function report(array $msg) {
    $id = getenv('X-Kovo-Job-ID');
    $msg = array_merge(['formatVersion' => '9.2.0', 'jobId' => (int)$id], $msg);
    $sock = stream_socket_client('unix://' . getenv('KOVO_TEST_INSTALL') . '/tmp/jobqueue_cli_status', $e, $s, 5);
    if (!$sock) { fwrite(STDERR, "no socket: $s\n"); exit(3); }
    $ack = fread($sock, 74);
    if ($ack !== '71:{"formatVersion":"9.2.0","msgType":0,"jobId":-1,"status":0,"reason":""}') { fwrite(STDERR, "bad ack $ack\n"); exit(4); }
    $json = json_encode($msg);
    fwrite($sock, strlen($json) . ':' . $json);
    fclose($sock);
}
$what = $argv[1] ?? '';
if ($what === 'success') { report(['msgType' => 2, 'filename' => '', 'line' => 0, 'reason' => '']); echo "done"; }
if ($what === 'failure') { report(['msgType' => 1, 'filename' => '/srv/job.php', 'line' => 12, 'reason' => 'no stock']); echo "failed"; }
if ($what === 'other') { report(['msgType' => 2, 'jobId' => 999999, 'filename' => '', 'line' => 0, 'reason' => '']); }
if ($what === 'progress') { report(['msgType' => 4, 'percentage' => 20, 'message' => 'start']); report(['msgType' => 4, 'percentage' => 50, 'message' => 'half']); sleep(3); }
if ($what === 'crash') { report(['msgType' => 1, 'filename' => 'f', 'line' => 1, 'reason' => 'gave up']); posix_kill(getmypid(), SIGKILL); }
)PHP";

const char kShow[] = R"PHP(<?php
echo json_encode(['argv' => array_slice($argv, 1), 'id' => getenv('X-Kovo-Job-ID'), 'extra' => getenv('EXTRA'), 'cwd' => getcwd()]);
)PHP";

/// A process's open descriptors as "fd -> target", pipes and sockets by kind only.
QStringList descriptors(pid_t pid)
{
    const QString folder = QStringLiteral("/proc/%1/fd/").arg(pid);
    QStringList entries = QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    std::sort(entries.begin(), entries.end(), [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
    QStringList out;
    for (const QString& fd : qAsConst(entries)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(QFile::encodeName(folder + fd).constData(), target, sizeof target - 1);
        QString text = n > 0 ? QString::fromLocal8Bit(target, int(n)) : QStringLiteral("(gone)");
        if (text.startsWith(QLatin1String("pipe:")))
            text = QStringLiteral("pipe");
        out << fd + QStringLiteral(" -> ") + text;
    }
    return out;
}

/// A zombie waiting for its reaper counts as ended.
bool alive(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

class TaskdCliJobTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char arg0[] = "taskdcli";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void TearDown() override
    {
        if (process) {
            EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
        }
    }

    /// The daemon, with the installed PHP command line as the installation's
    /// active PHP version and the job scripts in its tmp folder.
    void startDaemon(const QMap<QByteArray, QByteArray>& global = {})
    {
        QMap<QByteArray, QByteArray> directives;
        directives.insert("idle_timeout", "1");
        daemon.reset(new TaskdProcess(directives));
        const QString root = daemon->path(QString());
        QDir().mkpath(root + QStringLiteral("/php/8.2/bin"));
        QFile::link(QStandardPaths::findExecutable(QStringLiteral("php")), root + QStringLiteral("/php/8.2/bin/php"));
        QFile::link(root + QStringLiteral("/php/8.2"), root + QStringLiteral("/php/active"));
        writeScript(QStringLiteral("reporter.php"), kReporter);
        writeScript(QStringLiteral("show.php"), kShow);
        if (!global.isEmpty())
            TestFiles::setIniDirectives(root + QStringLiteral("/etc/KovoGlobalDirectives.ini"), global);
        qputenv("KOVO_TEST_INSTALL", root.toUtf8());
        process = daemon->startReady();
        daemon->exec(QStringLiteral("UPDATE jobqueue_queue SET http_job_retry_count = 0"));
    }
    void writeScript(const QString& name, const char* text)
    {
        QFile file(daemon->path(QStringLiteral("tmp/") + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::ReadGroup);
    }
    QString script(const QString& name) const { return daemon->path(QStringLiteral("tmp/") + name); }

    QByteArray create(const char* cmd, const QByteArray& script, const QByteArray& options = QByteArray(),
                      const QByteArray& vars = QByteArray())
    {
        QByteArray body = QByteArray(R"({"cmd":")") + cmd + R"(","script":)" + jsonText(script);
        if (!vars.isEmpty())
            body += R"(,"vars":)" + vars;
        if (!options.isEmpty())
            body += R"(,"options":)" + options;
        const QByteArray id = daemon->request(body + '}');
        EXPECT_GT(id.toLongLong(), 0) << id.constData() << " for " << script.constData();
        return id;
    }
    static QByteArray jsonText(const QByteArray& text)
    {
        QByteArray out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + '"';
    }
    QVariantMap ended(const QByteArray& id, int ms = LongWaitMs) { return daemon->ended(id, ms); }
    /// A shell job that writes its pid, then runs `rest`; its pid once written, 0 when it never came.
    pid_t shellJobWritingItsPid(const QByteArray& rest)
    {
        const QString pidFile = daemon->path(QStringLiteral("tmp/job.pid"));
        create("createCliJob", "/bin/sh -c \"echo $$ > " + pidFile.toUtf8() + "; " + rest + "\"");
        pid_t job = 0;
        waitUntil([&] { return (job = pid_t(TestFiles::read(pidFile).trimmed().toInt())) > 0; }, LongWaitMs);
        return job;
    }
    static int status(const QVariantMap& row) { return row.value(QStringLiteral("status")).toInt(); }
    static QString output(const QVariantMap& row) { return row.value(QStringLiteral("output")).toString(); }
    static QString error(const QVariantMap& row) { return row.value(QStringLiteral("error")).toString(); }

    std::unique_ptr<TaskdProcess> daemon;
    QProcess* process = nullptr;
};

TEST_F(TaskdCliJobTest, JobsRunWithTheirArgumentsEnvironmentAndWorkingDirectory)
{
    startDaemon();
    const QByteArray tmp = daemon->path(QStringLiteral("tmp")).toUtf8();
    // A command line is split at blanks outside double quotes, without a shell.
    const QByteArray cli = create("createCliJob", "/usr/bin/env", R"({"env":{"EXTRA":"yes"}})");
    const QByteArray quoted = create("createCliJob", R"(/bin/echo "a b" c)");
    const QByteArray cwd = create("createCliJob", "/bin/pwd", R"({"working_dir":")" + tmp + "\"}");
    const QByteArray php = create("createPHPCliJob", script(QStringLiteral("show.php")).toUtf8(),
                                  R"({"env":{"EXTRA":"php"},"working_dir":")" + tmp + "\"}", R"(["one","two words"])");

    QVariantMap row = ended(cli);
    EXPECT_EQ(status(row), 3) << error(row).toStdString();
    EXPECT_TRUE(output(row).contains(QStringLiteral("X-Kovo-Job-ID=") + QString::fromLatin1(cli) + '\n'))
        << output(row).toStdString();
    EXPECT_TRUE(output(row).contains(QStringLiteral("EXTRA=yes\n")));

    row = ended(quoted);
    EXPECT_EQ(status(row), 3);
    EXPECT_EQ(output(row), QStringLiteral("a b c\n"));

    row = ended(cwd);
    EXPECT_EQ(status(row), 3);
    EXPECT_EQ(output(row), QString::fromUtf8(tmp) + '\n');

    row = ended(php);
    EXPECT_EQ(status(row), 3) << error(row).toStdString();
    EXPECT_EQ(output(row), QStringLiteral(R"({"argv":["one","two words"],"id":")") + QString::fromLatin1(php)
                               + R"(","extra":"php","cwd":")" + QString::fromUtf8(tmp).replace('/', "\\/") + "\"}");
}

TEST_F(TaskdCliJobTest, TheDaemonsOwnVariablesAndTheJobIdWinOverTheJobsEnv)
{
    startDaemon();
    writeScript(QStringLiteral("getenv.php"),
                "<?php $o = []; foreach (array_slice($argv, 1) as $n) $o[$n] = getenv($n); echo json_encode($o);");
    // The job's env names two of the daemon's variables and the job id; its
    // other variables reach the job.
    const QByteArray id = create("createPHPCliJob", script(QStringLiteral("getenv.php")).toUtf8(),
                                 R"({"env":{"PATH":"/evil","X-Kovo-Job-ID":"7","KOVO_TMPDIR":"/evil/tmp","EXTRA":"job"}})",
                                 R"(["PATH","X-Kovo-Job-ID","KOVO_TMPDIR","EXTRA"])");
    const QVariantMap row = ended(id);
    ASSERT_EQ(status(row), 3) << error(row).toStdString();
    const QString expected = QStringLiteral(R"({"PATH":"%1","X-Kovo-Job-ID":"%2","KOVO_TMPDIR":"%3","EXTRA":"job"})")
                                 .arg(QString::fromLocal8Bit(qgetenv("PATH")).replace('/', QLatin1String("\\/")),
                                      QString::fromLatin1(id),
                                      daemon->path(QStringLiteral("tmp")).replace('/', QLatin1String("\\/")));
    EXPECT_EQ(output(row), expected);

    // The child's whole environment holds each name once.
    const QByteArray listed = create("createCliJob", "/usr/bin/env", R"({"env":{"PATH":"/evil","X-Kovo-Job-ID":"7"}})");
    const QStringList lines = output(ended(listed)).split('\n', Qt::SkipEmptyParts);
    QSet<QString> names;
    for (const QString& line : lines)
        names.insert(line.section('=', 0, 0));
    EXPECT_EQ(names.size(), lines.size()) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("X-Kovo-Job-ID=") + QString::fromLatin1(listed)));
}

struct EndCase
{
    const char* cmd;
    const char* script; // "@" stands for the tmp folder
    const char* vars;
    int status;
    const char* error; // a part of the error text
};

TEST_F(TaskdCliJobTest, ExitCodesMessagesAndStartFailuresDecideTheStatus)
{
    startDaemon();
    const EndCase cases[] = {
        {"createCliJob", "/bin/sh -c \"exit 3\"", "", 13, "failed. Bad exit code 3"},
        {"createCliJob", "/bin/sh -c \"echo broken >&2; exit 255\"", "", 13, "Bad exit code 255: broken"},
        {"createPHPCliJob", "@/missing.php", "", 12, "Bad exit code 1"},
        // The same output from a plain command is a runtime failure.
        {"createCliJob", "/bin/sh -c \"echo Could not open input file; exit 1\"", "", 13, "Bad exit code 1"},
        {"createCliJob", "/nonexistent/program", "", 14, "failed to start"},
        {"createCliJob", "/bin/sh -c \"kill -SEGV $$\"", "", 13, "' failed."},
        {"createPHPCliJob", "@/reporter.php", R"(["success"])", 4, ""},
        {"createPHPCliJob", "@/reporter.php", R"(["failure"])", 6, "no stock"},
        // A success message naming another job is not this job's.
        {"createPHPCliJob", "@/reporter.php", R"(["other"])", 3, ""},
        // Killed after its failure message: completed at once, no retry.
        {"createPHPCliJob", "@/reporter.php", R"(["crash"])", 13, "gave up"},
    };
    const QByteArray tmp = daemon->path(QStringLiteral("tmp")).toUtf8();
    QList<QByteArray> ids;
    for (const EndCase& c : cases)
        ids << create(c.cmd, QByteArray(c.script).replace('@', tmp), QByteArray(), c.vars);
    for (int i = 0; i < ids.size(); ++i) {
        const QVariantMap row = ended(ids.at(i));
        EXPECT_EQ(status(row), cases[i].status) << cases[i].script << " " << cases[i].vars << ": " << error(row).toStdString();
        EXPECT_TRUE(error(row).contains(QString::fromLatin1(cases[i].error)))
            << cases[i].script << ": " << error(row).toStdString();
    }
    // The logical failure's reason is the error text, its output kept.
    EXPECT_EQ(error(daemon->job(ids.at(7))), QStringLiteral("no stock"));
    EXPECT_EQ(output(daemon->job(ids.at(7))), QStringLiteral("failed"));
    EXPECT_EQ(output(daemon->job(ids.at(6))), QStringLiteral("done"));
}

TEST_F(TaskdCliJobTest, AJobOverItsTimeLimitIsKilledAndTimedOutAndAFailingOneIsRetried)
{
    startDaemon();
    const QByteArray slow = create("createCliJob", "/bin/sleep 30", R"({"job_timeout":1})");
    QVariantMap row = ended(slow, 15000);
    EXPECT_EQ(status(row), 7);
    EXPECT_TRUE(daemon->log().contains(QStringLiteral("has timed out with output")));

    // Retried by the queue's count, then failed with the last run's text.
    daemon->exec(QStringLiteral("UPDATE jobqueue_queue SET http_job_retry_count = 2, http_job_retry_timeout = 1"));
    const QString runs = daemon->path(QStringLiteral("tmp/retries"));
    const QByteArray failing = create("createCliJob", "/bin/sh -c \"echo x >> " + runs.toUtf8() + "; exit 4\"");
    row = ended(failing, 30000);
    EXPECT_EQ(status(row), 13);
    EXPECT_TRUE(error(row).contains(QStringLiteral("Bad exit code 4"))) << error(row).toStdString();
    EXPECT_EQ(TestFiles::read(runs), QByteArray("x\nx\nx\n"));
}

TEST_F(TaskdCliJobTest, TheLatestProgressReachesTheDatabase)
{
    startDaemon();
    const QByteArray id = create("createPHPCliJob", script(QStringLiteral("reporter.php")).toUtf8(), QByteArray(),
                                 R"(["progress"])");
    QVariantMap row;
    EXPECT_TRUE(waitUntil(
        [&] {
            row = daemon->job(id);
            return row.value(QStringLiteral("progress")).toInt() == 50;
        },
        LongWaitMs));
    EXPECT_EQ(row.value(QStringLiteral("progress_message")).toString(), QStringLiteral("half"));
    EXPECT_EQ(status(row), 2);
    EXPECT_EQ(status(ended(id)), 3);
}

TEST_F(TaskdCliJobTest, AnAbortKillsTheJobsProcessesAtOnce)
{
    startDaemon();
    const QString pidFile = daemon->path(QStringLiteral("tmp/abort.pid"));
    const QByteArray id = create("createCliJob", "/bin/sh -c \"sleep 60 & echo $! > " + pidFile.toUtf8() + "; wait\"");
    pid_t child = 0;
    ASSERT_TRUE(waitUntil([&] { child = pid_t(QFile(pidFile).exists() ? TestFiles::read(pidFile).trimmed().toInt() : 0); return child > 0; }, LongWaitMs));
    daemon->request(R"({"cmd":"abortJob","job_id":)" + id + "}");
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(waitUntil([&] { return !alive(child); }, 5000)) << "the job's child still runs";
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_EQ(status(daemon->job(id)), 16);
    EXPECT_TRUE(daemon->waitForLog(QStringLiteral("Cli job ") + QString::fromLatin1(id) + QStringLiteral(" was aborted")));
}

TEST_F(TaskdCliJobTest, OnlyTheInstallationsPhpBinariesMayBeNamedAsExecutable)
{
    startDaemon();
    const QByteArray show = script(QStringLiteral("show.php")).toUtf8();
    const QByteArray own = daemon->path(QStringLiteral("php/8.2/bin/php")).toUtf8();
    const QByteArray allowed = create("createPHPCliJob", show, R"({"executable":")" + own + "\"}");
    const QByteArray refused = create("createPHPCliJob", show, R"({"executable":"/bin/sh"})");
    EXPECT_EQ(status(ended(allowed)), 3);
    const QVariantMap row = ended(refused);
    EXPECT_EQ(status(row), 14);
    EXPECT_EQ(error(row), QStringLiteral("Executable /bin/sh is not one of the configured PHP binaries"));
}

TEST_F(TaskdCliJobTest, AJobStartedAsRootRunsAsTheWebServersUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    startDaemon({{"kovo.httpd_uid", "65534"}, {"kovo.httpd_gid", "65534"}});
    // The job scripts must be reachable for that user.
    for (const QString& dir : {daemon->path(QString()), daemon->path(QStringLiteral("tmp"))})
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                       | QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup
                                       | QFileDevice::ExeGroup);
    const QByteArray id = create("createCliJob", "/usr/bin/id");
    const QVariantMap row = ended(id);
    EXPECT_EQ(status(row), 3);
    EXPECT_TRUE(output(row).startsWith(QStringLiteral("uid=65534(")) ) << output(row).toStdString();
    EXPECT_TRUE(output(row).contains(QStringLiteral("gid=65534("))) << output(row).toStdString();
    EXPECT_FALSE(output(row).contains(QStringLiteral("(root)"))) << output(row).toStdString();
    // And it can still report through the status socket.
    const QByteArray reported = create("createPHPCliJob", script(QStringLiteral("reporter.php")).toUtf8(), QByteArray(),
                                       R"(["success"])");
    EXPECT_EQ(status(ended(reported)), 4) << error(daemon->job(reported)).toStdString();
}

TEST_F(TaskdCliJobTest, AStopDuringAJobLeavesNoProcessAndTheJobRunsOnceAfterRestart)
{
    startDaemon();
    const QString runs = daemon->path(QStringLiteral("tmp/runs"));
    const QString pidFile = daemon->path(QStringLiteral("tmp/stop.pid"));
    // Ignores SIGTERM in the child, so only the kill after the time limit ends it.
    const QByteArray id = create("createCliJob", "/bin/sh -c \"echo run >> " + runs.toUtf8()
                                                     + "; (trap '' TERM; sleep 8) & echo $! > " + pidFile.toUtf8() + "; wait\"");
    pid_t child = 0;
    ASSERT_TRUE(waitUntil([&] { child = pid_t(QFile(pidFile).exists() ? TestFiles::read(pidFile).trimmed().toInt() : 0); return child > 0; }, LongWaitMs));
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
    EXPECT_TRUE(waitUntil([&] { return !alive(child); }, 2000)) << "a job process outlived the daemon";
    EXPECT_EQ(status(daemon->job(id)), 0) << "the running job goes back to pending";

    QFile::remove(pidFile);
    process = daemon->startReady();
    const QVariantMap row = ended(id, 30000);
    EXPECT_EQ(status(row), 3) << error(row).toStdString();
    EXPECT_EQ(TestFiles::read(runs), QByteArray("run\nrun\n"));
}

// A job whose process ended just before the stop, before the daemon took
// its end in: it is completed, not sent back to pending to run again. The
// daemon is held (SIGSTOP) while the job ends, then gets its stop before it
// can see the end.
TEST_F(TaskdCliJobTest, AJobThatEndedJustBeforeAStopIsCompletedNotRunAgain)
{
    startDaemon();
    const QString runs = daemon->path(QStringLiteral("tmp/runs"));
    const QByteArray id = create("createCliJob", "/bin/sh -c \"sleep 1; echo run >> " + runs.toUtf8() + "; echo done\"");
    ASSERT_TRUE(daemon->waitForLog(QStringLiteral("Cli job /bin/sh"))) << daemon->log().toStdString();
    ::usleep(300000);
    const pid_t pid = pid_t(process->processId());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(waitUntil([&] { return TestFiles::read(runs) == "run\n"; }, LongWaitMs));
    ::usleep(300000);
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(process->waitForFinished(LongWaitMs));
    EXPECT_EQ(process->exitCode(), 0);
    const QVariantMap row = daemon->job(id);
    EXPECT_EQ(status(row), 3) << "status " << status(row);
    EXPECT_EQ(output(row), QStringLiteral("done\n"));

    process = daemon->startReady();
    // The log holds the first start's line too: wait for this start's.
    EXPECT_TRUE(daemon->waitForLog(QStringLiteral("Job Queue daemon started at pid"), 2));
    ::sleep(2);
    EXPECT_EQ(status(daemon->job(id)), 3);
    EXPECT_EQ(TestFiles::read(runs), QByteArray("run\n"));
}

// The same when the process ends by itself just as the stop's signal goes
// out: it exited (it was not ended by the signal), so its work is done. A
// job that answers the signal with its own exit stands for that moment.
TEST_F(TaskdCliJobTest, AJobThatExitsByItselfDuringAStopIsCompletedNotRunAgain)
{
    startDaemon();
    const QByteArray runs = daemon->path(QStringLiteral("tmp/runs")).toUtf8();
    const QByteArray id =
        create("createCliJob", "/bin/sh -c \"trap 'echo stopped; exit 0' TERM; echo run >> " + runs +
                                   "; while :; do sleep 0.1; done\"");
    ASSERT_TRUE(waitUntil([&] { return TestFiles::read(QString::fromUtf8(runs)) == "run\n"; }, LongWaitMs));
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
    process = nullptr;
    const QVariantMap row = daemon->job(id);
    EXPECT_EQ(status(row), 3) << "status " << status(row);
    EXPECT_EQ(output(row), QStringLiteral("stopped\n"));

    process = daemon->startReady();
    // The log holds the first start's line too: wait for this start's.
    EXPECT_TRUE(daemon->waitForLog(QStringLiteral("Job Queue daemon started at pid"), 2));
    ::sleep(2);
    EXPECT_EQ(status(daemon->job(id)), 3);
    EXPECT_EQ(TestFiles::read(QString::fromUtf8(runs)), QByteArray("run\n"));
}

// A job process is made without a fork of the threaded daemon, and keeps
// none of its descriptors: a job that outlives the daemon (or a child that
// never reached its program) must hold neither its log, its sockets nor
// the database connection that holds the cluster's job lock.
TEST_F(TaskdCliJobTest, AJobHoldsNoneOfTheDaemonsDescriptors)
{
    startDaemon();
    // The sleep outlives every wait below: its descriptors stay readable.
    const pid_t job = shellJobWritingItsPid("exec sleep 120");
    ASSERT_GT(job, 0);
    // The exec of the sleep is the last step: its descriptors are the job's own.
    ASSERT_TRUE(waitUntil([&] { return TestFiles::read(QStringLiteral("/proc/%1/comm").arg(job)) == "sleep\n"; },
                          LongWaitMs));
    // The name changes when the exec begins; the sleep's loader and locale
    // set-up then open and close descriptors of their own for a while. A
    // descriptor that came from the daemon stays open for good, so the set
    // must settle to the standard three.
    const QStringList standard{QStringLiteral("0 -> /dev/null"), QStringLiteral("1 -> pipe"),
                               QStringLiteral("2 -> pipe")};
    QStringList fds;
    EXPECT_TRUE(waitUntil([&] { return (fds = descriptors(job)) == standard; }, LongWaitMs)) << fds.join(", ").toStdString();
    ::kill(-job, SIGKILL);
}

// A daemon killed outright takes its jobs' processes with it: the job goes
// back to pending at the next start (or to another node of a cluster) and
// must not be running twice at once.
TEST_F(TaskdCliJobTest, AJobProcessDiesWithAKilledDaemon)
{
    startDaemon();
    const pid_t job = shellJobWritingItsPid("sleep 30");
    ASSERT_GT(job, 0);
    EXPECT_TRUE(alive(job));
    TaskdProcess::stop(process, SIGKILL);
    process = nullptr;
    EXPECT_TRUE(waitUntil([&] { return !alive(job); }, 5000)) << "the job outlived its daemon";
    // What the job started itself (the sleep) is its own group's.
    ::kill(-job, SIGKILL);
}
} // namespace
