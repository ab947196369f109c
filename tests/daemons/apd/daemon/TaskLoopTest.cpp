// The daemon's polling pass on a single server: tasks of deployment_tasks
// taken one per pass for this node, retries, the reload hand-over, the
// default packages, the upgrade check and the rescan schedule.
#include "../RecordingOperations.h"
#include "DaemonFixture.h"

#include "KDDeploymentManager.h"
#include "KDeplTask.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QDir>

namespace
{
class TaskLoopTest : public DaemonFixture
{
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        if (HasFatalFailure())
            return;
        ops = new RecordingOperations;
        KDDeploymentManager::instance()->setOperations(std::unique_ptr<KDEngineOperations>(ops));
    }
    int queueTask(int node, const QByteArray& type, const QString& baseUrl = QString())
    {
        KDbConnectionPtr connection = daemon->database()->getConnection();
        KDeplTask task;
        task.node_id = node;
        task.type = type;
        task.task_descriptor.base_url = baseUrl;
        task.save(connection);
        return task.task_id;
    }
    QStringList taskCalls() const
    {
        QStringList calls;
        for (const QString& call : ops->calls())
            if (call.contains(QLatin1Char(' ')))
                calls << call;
        return calls;
    }
    void setDirective(const QByteArray& name, const QByteArray& value)
    {
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")), {{name, value}});
        daemon->doReloadConfiguration();
    }

    RecordingOperations* ops = nullptr;
};
} // namespace

TEST_F(TaskLoopTest, TasksOfThisNodeAreTakenOnePerPassInQueueOrderAndCountedBeforeTheWork)
{
    queueTask(0, KDeplTask::REDEPLOY);
    const int foreign = queueTask(5, KDeplTask::REMOVE);
    queueTask(0, KDeplTask::UPGRADE);
    queueTask(0, KDeplTask::ENABLE);
    QStringList storedCounts;
    ops->onTask = [&](const QString&, KDeplTask& task, KDbConnectionPtr connection) {
        KSafeSqlQuery query(connection->getDatabase(), true);
        query.exec(QStringLiteral("SELECT task_executions_count FROM deployment_tasks WHERE task_id = %1").arg(task.task_id));
        storedCounts << (query.next() ? query.value(0).toString() : QStringLiteral("gone"));
    };

    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(taskCalls(), QStringList{QStringLiteral("redeploy REDEPLOY")});
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(taskCalls(), (QStringList{QStringLiteral("redeploy REDEPLOY"), QStringLiteral("upgrade UPGRADE"),
                                        QStringLiteral("enablePlugin ENABLE")}));
    EXPECT_EQ(storedCounts, (QStringList{QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1")}));
    EXPECT_EQ(column(QStringLiteral("SELECT task_id FROM deployment_tasks")), QStringList{QString::number(foreign)});
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Received task type: UPGRADE try 1"))) << apdLog().toStdString();
    // Every pass collects the downloads.
    EXPECT_EQ(ops->calls().count(QStringLiteral("updateDownloadData")), 4);
}

TEST_F(TaskLoopTest, FailedAttemptsAreRetriedUpToTheRetryCountAndTheRowGoesEitherWay)
{
    struct Case
    {
        const char* retries;
        bool fails;
        int attempts;
        int retryLines;
    };
    const Case cases[] = {{"3", true, 3, 2}, {"3", false, 1, 0}, {"1", true, 1, 0}, {"0", true, 0, 0}};
    int before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retries + std::string(c.fails ? " failing" : " succeeding"));
        setDirective("kovo_deployment.operations.retry_count", c.retries);
        ops->failWith(QStringLiteral("remove"), c.fails ? QStringLiteral("disk on fire") : QString());
        const int errorsBefore = apdLog().count(QStringLiteral("REMOVE error: disk on fire"));
        const int retriesBefore = apdLog().count(QStringLiteral("Will retry to process REMOVE task"));
        queueTask(0, KDeplTask::REMOVE);
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
        EXPECT_EQ(taskCalls().size() - before, c.attempts);
        before = taskCalls().size();
        EXPECT_EQ(apdLog().count(QStringLiteral("REMOVE error: disk on fire")) - errorsBefore, c.fails ? c.attempts : 0);
        EXPECT_EQ(apdLog().count(QStringLiteral("Will retry to process REMOVE task")) - retriesBefore, c.retryLines);
        EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")), QStringList{QStringLiteral("0")});
    }
}

TEST_F(TaskLoopTest, AnUnknownTypeFailsWithItsNameAndLeavesTheQueue)
{
    queueTask(0, "FROBNICATE");
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("FROBNICATE error: Invalid task type: 'FROBNICATE'")))
        << apdLog().toStdString();
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")), QStringList{QStringLiteral("0")});
    EXPECT_TRUE(taskCalls().isEmpty());
}

TEST_F(TaskLoopTest, AReloadTaskReloadsAtTheStartOfTheNextPassAndReleasesTheHandOver)
{
    queueTask(0, KDeplTask::RELOAD_CONFIG);
    const int reloads = apdLog().count(QStringLiteral("Reloading configuration..."));
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_TRUE(KClusterDaemon::_shouldReloadConfig);
    EXPECT_TRUE(taskCalls().isEmpty());
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")), QStringList{QStringLiteral("0")});
    EXPECT_EQ(apdLog().count(QStringLiteral("Reloading configuration...")), reloads);

    QStringList seen;
    daemon->loopHooks().configReloaded = [&](const KDConfig&) { seen << QStringLiteral("reloaded"); };
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(apdLog().count(QStringLiteral("Reloading configuration...")), reloads + 1);
    EXPECT_EQ(seen, QStringList{QStringLiteral("reloaded")});
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Resuming operations after conf reload")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Marking done reloading")));
    EXPECT_FALSE(KClusterDaemon::_shouldReloadConfig);
    EXPECT_TRUE(apdReloadBegan.tryAcquire(1, 0));
    EXPECT_TRUE(apdNormalOperation.tryAcquire(1, 0));

    // A reload asked for during a reloading pass is taken by that pass.
    KClusterDaemon::_shouldReloadConfig = true;
    queueTask(0, KDeplTask::RELOAD_CONFIG);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_FALSE(KClusterDaemon::_shouldReloadConfig);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(apdLog().count(QStringLiteral("Reloading configuration...")), reloads + 2);
}

TEST_F(TaskLoopTest, TheFirstRunOnACleanLibrariesDatabaseBringsTheDefaultPackagesBackDeploysAndSetsThemAside)
{
    KDDeploymentManager* manager = KDDeploymentManager::instance();
    const QString library = manager->getDefaultLibrariesKps().first();
    const QString plugin = manager->getDefaultPluginsKpks().last();
    TestFiles::write(library + QStringLiteral(".bak"), "library");
    TestFiles::write(plugin + QStringLiteral(".bak"), "plugin");
    ops->onDefaultLibraries = [&](KDbConnectionPtr) {
        // Brought back before the deployment.
        EXPECT_TRUE(QFileInfo::exists(library));
        EXPECT_TRUE(QFileInfo::exists(plugin));
    };
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("First run on clean libraries db")));
    EXPECT_EQ(ops->calls().mid(0, 2),
              (QStringList{QStringLiteral("deployDefaultLibraries"), QStringLiteral("deployDefaultPlugins")}));
    EXPECT_FALSE(QFileInfo::exists(library));
    EXPECT_EQ(TestFiles::read(library + QStringLiteral(".bak")), QByteArray("library"));
    EXPECT_FALSE(QFileInfo::exists(plugin));

    // Once per run.
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(ops->calls().count(QStringLiteral("deployDefaultLibraries")), 1);
}

TEST_F(TaskLoopTest, TheUpgradeBackupIsLookedForInTheFirstPassOnly)
{
    ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("etc-9.0.1"))));
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_TRUE(daemon->checkIfThisIsAnUpgradeFrom6orLater());
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    // One line from the first pass and one from the direct call above.
    EXPECT_EQ(apdLog().count(QStringLiteral("checkIfThisIsAnUpgradeFrom6orLater: Upgrading from version 9.0.1")), 2)
        << apdLog().toStdString();
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Backup from >= 6.x found")));
}

TEST_F(TaskLoopTest, DiscoveryWaitsForAnEmptyQueueAndRunsAgainAfterEveryTask)
{
    int scans = 0;
    int vhostUpdates = 0;
    daemon->loopHooks().detectApplications = [&](KDbConnectionPtr) { ++scans; };
    daemon->loopHooks().vhostsUpdate = [&] { ++vhostUpdates; };
    queueTask(0, KDeplTask::REDEPLOY, QStringLiteral("http://<default-server>/shop"));
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(scans, 0);
    EXPECT_EQ(vhostUpdates, 1);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(scans, 1);
    // Not again within the interval.
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(scans, 1);
    // A task without a base URL asks for no virtual-host update, but for a rescan.
    queueTask(0, KDeplTask::ENABLE);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(vhostUpdates, 1);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(scans, 2);

    setDirective("kovo_deployment.defined_apps_detection_interval", "0");
    queueTask(0, KDeplTask::ENABLE);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(scans, 2);
}

TEST_F(TaskLoopTest, AnUnreachableDatabaseIsReportedOnceUntilItIsBack)
{
    // A cluster schema on a port where nothing listens.
    install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                      "kovo.database.type=MYSQL\nkovo.database.host_name=127.0.0.1\nkovo.database.port=1\n"
                      "kovo.database.name=none\nkovo.database.user=none\nkovo.database.password=none\n");
    daemon->doReloadConfiguration();
    ASSERT_EQ(daemon->database()->getDbType(), QStringLiteral("QMYSQL"));
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassFailed);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassFailed);
    EXPECT_EQ(apdLog().count(QStringLiteral("Can't establish connection to the database.")), 1) << apdLog().toStdString();
    EXPECT_EQ(apdLog().count(QStringLiteral("This error will no longer be reported")), 1);

    install.writeFile(QStringLiteral("etc/kovo_database.ini"), "kovo.database.type=SQLITE\n");
    daemon->doReloadConfiguration();
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(apdLog().count(QStringLiteral("Database connection restored")), 1);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(apdLog().count(QStringLiteral("Database connection restored")), 1);
}
