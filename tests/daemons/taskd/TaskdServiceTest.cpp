// The taskd program with what it reports wired in: the node agent's channel
// served by the running daemon, and the installation's control script.
#include "NCANetwork.h"
#include "TaskdProcess.h"
#include "TestChannelDirectory.h"
#include "TestFiles.h"
#include "TestZombie.h"

#include <QtCore/QFileInfo>

#include <mutex>

using namespace TaskdTest;

namespace
{
/// Runs `<install>/bin/taskd.sh <argument>`; its exit code and output.
struct ScriptRun
{
    int code = -1;
    QString output;
};

class TaskdServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The daemon's channel lives in its installation's tmp/; the node
        // agent's client of this process looks there too.
        qputenv("KOVO_TMPDIR", QFile::encodeName(daemon.path(QStringLiteral("tmp"))));
    }
    void TearDown() override { network.closeAllConnections(); }

    /// A request over the client socket got a reply.
    bool served()
    {
        const QByteArray reply = daemon.request(R"({"cmd":"getJobStatus","job_id":1})");
        return !reply.isEmpty() && reply != "CLOSED";
    }
    NCADaemonStatus status(int timeoutSec) { return network.getDaemonStatus(NCANetwork::TASKD, timeoutSec); }
    bool waitForChannel()
    {
        return waitUntil([this] { return status(1).statusCode == 0; }, LongWaitMs);
    }
    NCADaemonStatus reload()
    {
        if (!network.sendCommand(NCANetwork::TASKD, nca::CMD_RELOAD_CONFIG))
            return NCADaemonStatus(-100, 0, QString());
        return network.readResponse(NCANetwork::TASKD, 30);
    }

    ScriptRun script(const QString& argument)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(daemon.path(QStringLiteral("bin/taskd.sh")), {argument});
        EXPECT_TRUE(process.waitForFinished(120000)) << argument.toStdString();
        ScriptRun run;
        run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.output = QString::fromUtf8(process.readAll());
        return run;
    }
    void installScript()
    {
        const QString script = daemon.path(QStringLiteral("bin/taskd.sh"));
        QFile::remove(script);
        ASSERT_TRUE(QFile::copy(TestInstallation::sourceDir() + QStringLiteral("/dist/bin/taskd.sh"), script));
        QFile::setPermissions(script, QFile::permissions(script) | QFileDevice::ExeOwner);
        const QString program = daemon.path(QStringLiteral("bin/taskd"));
        QFile::remove(program);
        ASSERT_TRUE(QFile::link(daemonBinary("taskd"), program));
        ASSERT_TRUE(QFileInfo::exists(daemon.path(QStringLiteral("share/daemon_control.sh"))));
    }

    // Restores KOVO_TMPDIR and INSTALLATION_UID when the test ends.
    TestChannelDirectory channels;
    TaskdProcess daemon{{{"daemon.log_verbosity_level", "2"}}};
    NCANetwork& network = NCANetwork::get();
};

TEST_F(TaskdServiceTest, TheNodeAgentsReloadChangesTheRunningDaemonsLogLevel)
{
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    QProcess* process = daemon.startReady();
    ASSERT_TRUE(waitForChannel()) << daemon.log().toStdString();
    const NCADaemonStatus first = status(5);
    EXPECT_EQ(first.statusCode, 0);
    EXPECT_EQ(first.customStatusCode, 0);

    // At level 2 a request leaves no debug line.
    const QString requestLine = QStringLiteral("jq_process_request: Trying to lock the mutex");
    EXPECT_TRUE(served());
    EXPECT_EQ(daemon.log().count(requestLine), 0);

    daemon.setDirectives({{"daemon.log_verbosity_level", "5"}});
    const NCADaemonStatus reloaded = reload();
    EXPECT_EQ(reloaded.statusCode, 13);
    EXPECT_EQ(reloaded.customStatusCode, 0);
    EXPECT_TRUE(daemon.waitForLog(QStringLiteral("Sent OK reply to NCA"))) << daemon.log().toStdString();

    // The same request is now logged, and the daemon still serves. The
    // request text itself is logged only once the client socket took the
    // new level too (the service's own reload step).
    EXPECT_TRUE(served());
    EXPECT_TRUE(daemon.waitForLog(requestLine)) << daemon.log().toStdString();
    EXPECT_TRUE(daemon.waitForLog(QStringLiteral("Request on connection"))) << daemon.log().toStdString();
    EXPECT_EQ(status(5).statusCode, 0);

    // Back down: the debug lines stop again.
    daemon.setDirectives({{"daemon.log_verbosity_level", "2"}});
    EXPECT_EQ(reload().statusCode, 13);
    const int logged = daemon.log().count(requestLine);
    EXPECT_TRUE(served());
    EXPECT_EQ(daemon.log().count(requestLine), logged);

    // The channel goes with the daemon.
    network.closeAllConnections();
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("Job Queue terminated")));
    EXPECT_NE(status(1).statusCode, 0);
}

TEST_F(TaskdServiceTest, TheControlScriptStartsReportsAndStopsTheRealDaemon)
{
    installScript();
    daemon.setDirectives({{"daemon.log_verbosity_level", "5"}});
    const struct
    {
        const char* argument;
        int code;
    } steps[] = {{"status", 3}, {"stop", 0}, {"start", 0}, {"status", 0}, {"start", 0}};
    for (const auto& step : steps) {
        const ScriptRun run = script(QString::fromLatin1(step.argument));
        EXPECT_EQ(run.code, step.code) << step.argument << ": " << run.output.toStdString();
    }

    // Started once, detached from the script, with its log in the installation.
    const QByteArray pid = daemon._install.readFile(QStringLiteral("tmp/taskd.pid")).trimmed();
    ASSERT_FALSE(pid.isEmpty());
    QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid)));
    ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
    EXPECT_EQ(comm.readAll().trimmed(), QByteArray("taskd"));
    EXPECT_EQ(daemon.log().count(QStringLiteral("Job Queue daemon started at pid")), 1) << daemon.log().toStdString();
    for (const char* line : {"Initialized events reporter", "JqStatsReporter available databases:",
                             "Starting NCA IPC Server...", "Starting main loop..."})
        EXPECT_TRUE(daemon.log().contains(QString::fromLatin1(line))) << line;
    {
        std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
        EXPECT_TRUE(waitForChannel());
        network.closeAllConnections();
    }
    EXPECT_TRUE(served());

    const struct
    {
        const char* argument;
        int code;
    } ends[] = {{"stop", 0}, {"status", 3}, {"stop", 0}, {"bogus", 2}};
    for (const auto& step : ends) {
        const ScriptRun run = script(QString::fromLatin1(step.argument));
        EXPECT_EQ(run.code, step.code) << step.argument << ": " << run.output.toStdString();
    }
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("Job Queue terminated")));
    EXPECT_FALSE(QFileInfo::exists(daemon.pidFile()));
    // Ended: gone, or a zombie its reaper has not got to yet.
    EXPECT_TRUE(TestFiles::processHasEnded(pid.toLongLong()));
}

// A daemon that has ended but whose parent has not reaped it yet (an orphan's
// reaper can be slow on a busy machine) still answers signals: the script
// must take it for stopped, not wait it out and report it still running.
TEST_F(TaskdServiceTest, TheControlScriptTakesAZombieForAStoppedDaemon)
{
    installScript();
    const TestZombie zombie("taskd");
    ASSERT_GT(zombie.pid(), 0);
    daemon._install.writeFile(QStringLiteral("tmp/taskd.pid"), QByteArray::number(zombie.pid()) + '\n');

    const struct
    {
        const char* argument;
        int code;
    } steps[] = {{"status", 3}, {"stop", 0}};
    for (const auto& step : steps) {
        const ScriptRun run = script(QString::fromLatin1(step.argument));
        EXPECT_EQ(run.code, step.code) << step.argument << ": " << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(QLatin1String("is not running"))) << run.output.toStdString();
    }
}

// The job database cannot be opened (its schema script is gone): the daemon
// ends with a failure code, never says it started and leaves no pid file.
TEST_F(TaskdServiceTest, ADaemonThatCannotStartEndsWithAFailureCode)
{
    installScript();
    ASSERT_TRUE(QFile::remove(daemon.path(QStringLiteral("share/jobqueue_sqlite_create_database.sql"))));
    QProcess* process = daemon.start({QStringLiteral("-e"), QStringLiteral("-f"), daemon.ini()});
    ASSERT_TRUE(process->waitForFinished(LongWaitMs));
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process->exitCode(), 1);
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("ERROR] Unable to start Job Queue Daemon: Cannot open sqlite schema file")))
        << daemon.log().toStdString();
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("Job Queue daemon started at pid"))) << daemon.log().toStdString();
    EXPECT_FALSE(QFileInfo::exists(daemon.pidFile()));

    const ScriptRun run = script(QStringLiteral("start"));
    EXPECT_EQ(run.code, 1) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("exited during start-up with code 1"))) << run.output.toStdString();
    EXPECT_EQ(script(QStringLiteral("status")).code, 3);
}
} // namespace
