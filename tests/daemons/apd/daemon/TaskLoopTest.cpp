// The daemon's polling pass on a single server: tasks of deployment_tasks
// taken one per pass for this node, retries, the reload hand-over, the
// default packages, the upgrade check and the rescan schedule.
#include "../HeldDownload.h"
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
        // Each failed operation below tells the message centre quickly.
        createNcaDb();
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
    /// The tasks worked on so far, "<type> try <n>", from the log.
    QStringList taskCalls() const
    {
        QStringList calls;
        const QString marker = QStringLiteral("Received task type: ");
        for (const QString& line : apdLog().split(QLatin1Char('\n'))) {
            const int at = line.indexOf(marker);
            if (at >= 0)
                calls << line.mid(at + marker.size()).trimmed();
        }
        return calls;
    }
    /// A control script under bin/ that appends "<type> <stored count>" of
    /// each task row of this node, in queue order, to `out`.
    void queueReader(const QString& script, const QString& database, const QString& out)
    {
        const QString path = install.path(QStringLiteral("bin/") + script);
        QFile::remove(path);
        TestFiles::write(path, QStringLiteral("#!/bin/sh\nsqlite3 -cmd '.timeout 5000' '%1' \"SELECT type || ' ' || "
                                              "task_executions_count FROM deployment_tasks WHERE node_id = 0 ORDER BY "
                                              "task_id\" >> '%2'\n")
                                   .arg(database, out)
                                   .toUtf8());
        ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    void setDirective(const QByteArray& name, const QByteArray& value)
    {
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")), {{name, value}});
        daemon->doReloadConfiguration();
    }

};
} // namespace

TEST_F(TaskLoopTest, TasksOfThisNodeAreTakenOnePerPassInQueueOrderAndCountedBeforeTheWork)
{
    KDbConnectionPtr connection = daemon->database()->getConnection();
    // Nothing is deployed: each operation ends at its first look-up. The
    // monitor's start script reads this node's queue while its task is at work.
    const QString seen = install.path(QStringLiteral("tmp/queue-seen.txt"));
    queueReader(QStringLiteral("eventd.sh"), connection->getDatabase().databaseName(), seen);
    queueTask(0, KDeplTask::REDEPLOY);
    const int foreign = queueTask(5, KDeplTask::REMOVE);
    queueTask(0, KDeplTask::START_MONITOR);
    queueTask(0, KDeplTask::UPGRADE);
    queueTask(0, KDeplTask::ENABLE);
    // A download held running: every pass copies its state into its row.
    HeldDownload download(connection, 7);
    KDeplTask start = download.task(KDeplTask::DOWNLOAD_FILE);
    KDDeploymentManager::instance()->node().downloadFile(start, connection);
    ASSERT_TRUE(download.requested());

    QStringList statuses;
    for (int pass = 0; pass < 4; ++pass) {
        download.markRow();
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
        statuses << download.row().section(QLatin1Char('|'), 0, 0);
        if (pass == 0) {
            EXPECT_EQ(taskCalls(), QStringList{QStringLiteral("REDEPLOY try 1")});
        }
    }
    EXPECT_EQ(statuses.join(QLatin1Char(' ')).toStdString(), "1 1 1 1") << apdLog().toStdString();
    // The count is stored before the work, so the first attempt is "try 1".
    EXPECT_EQ(taskCalls(), (QStringList{QStringLiteral("REDEPLOY try 1"), QStringLiteral("START_MONITOR try 1"),
                                        QStringLiteral("UPGRADE try 1"), QStringLiteral("ENABLE try 1")}))
        << apdLog().toStdString();
    // During the work the row of the task at work holds its count; those
    // after it are untouched, the one before it gone.
    EXPECT_EQ(TestFiles::read(seen).toStdString(), "START_MONITOR 1\nUPGRADE 0\nENABLE 0\n");
    EXPECT_TRUE(apdLog().contains(QStringLiteral("UPGRADE error: Cannot locate old application for base url")));
    EXPECT_EQ(column(QStringLiteral("SELECT task_id FROM deployment_tasks")), QStringList{QString::number(foreign)});

    // Ended: the next pass brings its final state and lets it go; the one
    // after has nothing more to copy.
    download.release();
    ASSERT_TRUE(HeldDownload::ended());
    download.markRow();
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    const QString whole = QString::number(HeldDownload::body().size());
    EXPECT_EQ(download.row().toStdString(), QStringLiteral("3|%1|%1").arg(whole).toStdString())
        << apdLog().toStdString();
    EXPECT_EQ(apdLog().count(QStringLiteral("Clearing download thread for ") + download.url()), 1);
    download.markRow();
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(download.row().toStdString(), "-1|-1|-1");
}

TEST_F(TaskLoopTest, FailedAttemptsAreRetriedUpToTheRetryCountAndTheRowGoesEitherWay)
{
    // An upgrade of an application the node does not have fails; enabling
    // a plugin it does not have is no failure.
    struct Case
    {
        const char* retries;
        bool fails;
        int attempts;
        int retryLines;
    };
    const Case cases[] = {{"3", true, 3, 2}, {"3", false, 1, 0}, {"1", true, 1, 0}, {"0", true, 0, 0}};
    const QString error = QStringLiteral("UPGRADE error: Cannot locate old application for base url");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retries + std::string(c.fails ? " failing" : " succeeding"));
        setDirective("kovo_deployment.operations.retry_count", c.retries);
        const QByteArray type = c.fails ? KDeplTask::UPGRADE : KDeplTask::ENABLE;
        const int errorsBefore = apdLog().count(error);
        const int retriesBefore = apdLog().count(QStringLiteral("Will retry to process UPGRADE task"));
        queueTask(0, type);
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
        // Each attempt of the failing task logs its error.
        EXPECT_EQ(apdLog().count(error) - errorsBefore, c.fails ? c.attempts : 0);
        EXPECT_EQ(apdLog().count(QStringLiteral("Will retry to process UPGRADE task")) - retriesBefore, c.retryLines);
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
}

TEST_F(TaskLoopTest, AReloadTaskReloadsAtTheStartOfTheNextPassAndReleasesTheHandOver)
{
    queueTask(0, KDeplTask::RELOAD_CONFIG);
    const int reloads = apdLog().count(QStringLiteral("Reloading configuration..."));
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_TRUE(KClusterDaemon::_shouldReloadConfig);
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
    const QString libraries = QStringLiteral("Will deploy default libraries if needed");
    const QString plugins = QStringLiteral("Will deploy default plugin if needed");
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    const QString log = apdLog();
    const int restored = log.indexOf(QStringLiteral("First run on clean libraries db"));
    ASSERT_GE(restored, 0) << log.toStdString();
    // Brought back before the deployment, which then finds the (broken) file.
    const int deployed = log.indexOf(libraries);
    EXPECT_LT(restored, deployed);
    EXPECT_LT(deployed, log.indexOf(plugins));
    EXPECT_GT(log.indexOf(library, deployed), deployed) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(library));
    EXPECT_EQ(TestFiles::read(library + QStringLiteral(".bak")), QByteArray("library"));
    EXPECT_FALSE(QFileInfo::exists(plugin));

    // Once per run.
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(apdLog().count(libraries), 1);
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
