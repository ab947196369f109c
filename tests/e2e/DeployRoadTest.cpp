// The deployment road on a single server: the node agent, the deployment
// daemon it starts through its control script and the event daemon, all on a
// fresh installation laid out by the install step; packages made by the
// installed pkgtool; the GUI's rows in deployment.db and NCA_TASKS; the
// machine's Apache (nginx for one case) on a configuration of the node's own,
// reloaded by a stand-in for the suite's restart agent.

#include "DeployNode.h"
#include "GuiDatabase.h"
#include "MonitorNode.h"
#include "NodeAgent.h"
#include "TestFiles.h"
#include "TransportTestSupport.h"
#include "../daemons/apd/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <csignal>

#include <sys/stat.h>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
using TransportTest::waitUntil;
const QString ShopUrl = QStringLiteral("http://<default-server>/shop");

class DeployRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(node.isValid()) << node.error().toStdString();
        ASSERT_TRUE(NodeAgent::installPhp(node));
        // The agent's checks every two seconds, the daemon's task poll every second.
        node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.log_verbosity_level", "5"},
                                                           {"kovo_server_daemon.blueprint_check_interval", "2"}});
        node.setDirectives(QStringLiteral("etc/apd.ini"), {{"kovo_deployment.tasks_check_interval", "1"},
                                                           {"kovo_deployment.daemon.log_verbosity_level", "5"}});
    }
    void TearDown() override
    {
        // The deployment daemon and the job queue daemon the agent's checks
        // start outlive the agent by design, as the event daemon does: their
        // control scripts stop them, and nothing of the node may be left.
        for (const char* script : {"bin/apd.sh", "bin/taskd.sh"})
            node.execute(node.installedPath(QLatin1String(script)), {QStringLiteral("stop")});
        if (!agent)
            return;
        agent.reset();
        web.reset();
        if (!waitUntil([&] { return NodeAgent::processesOf(node).isEmpty(); }, LongWaitMs)) {
            QStringList pids;
            for (const qint64 pid : NodeAgent::processesOf(node)) {
                pids << QString::number(pid);
                ::kill(pid_t(pid), SIGKILL);
            }
            ADD_FAILURE() << "still running: " << pids.join(QLatin1Char(' ')).toStdString();
        }
    }

    /// The web server up, the agent up with its event daemon, and the deployment daemon
    /// started by the agent's restart task (its control script) and seen
    /// over its channel, with no message about it left.
    void bringUp(DeployNode::WebServer server)
    {
        web.reset(new DeployNode(node, server));
        ASSERT_TRUE(web->layOut()) << web->error().toStdString();
        ASSERT_TRUE(web->startWebServer()) << web->diagnostics(QStringLiteral("/"));
        agent.reset(new NodeAgent(node));
        ASSERT_TRUE(agent->start());
        ASSERT_TRUE(agent->waitUntilUp()) << agent->log().toStdString();
        ASSERT_TRUE(waitUntil([&] { return agent->eventdPid() > 0; }, LongWaitMs)) << agent->log().toStdString();
        ASSERT_TRUE(startApdByTask());
        // The agent lists the web server's default virtual host.
        ASSERT_TRUE(waitUntil([&] { return web->defaultVhostId() > 0; }, LongWaitMs)) << agent->log().toStdString();
    }

    /// Everything up, then version 1.0 of the shop made from the files with
    /// pkgtool and its deploy at /shop of the default server queued.
    void deployShop(DeployNode::WebServer server, const QMap<QString, QByteArray>& files, int auditId)
    {
        bringUp(server);
        if (HasFatalFailure())
            return;
        const QString package = web->makePackage(QStringLiteral("1.0"), files);
        ASSERT_FALSE(package.isEmpty()) << web->error().toStdString();
        ASSERT_GT(web->queueDeploy(package, ShopUrl, web->defaultVhostId(), auditId), 0) << web->error().toStdString() << "\n" << apdLog();
    }

    ::testing::AssertionResult startApdByTask()
    {
        const int before = agent->log().size();
        const qint64 restart = gui.insertTask(0, 19);
        if (restart <= 0)
            return ::testing::AssertionFailure() << gui.error().toStdString();
        if (!waitUntil([&] { return apdPid() > 0; }, LongWaitMs))
            return ::testing::AssertionFailure() << "the agent did not start apd\n"
                                                 << agent->log().toStdString() << apdLog();
        // The agent's own daemon check reaches it over its channel.
        if (!waitUntil(
                [&] {
                    return agent->log().mid(before).contains(
                        QLatin1String("Connection to ' nca_apd ' established successfully"));
                },
                LongWaitMs))
            return ::testing::AssertionFailure() << "the agent did not reach apd\n" << agent->log().toStdString();
        if (!waitUntil([&] { return messagesAbout(gui, QStringLiteral("apd")) == 0; }, LongWaitMs))
            return ::testing::AssertionFailure() << "apd is still listed offline\n" << agent->log().toStdString();
        return ::testing::AssertionSuccess();
    }

    qint64 apdPid() const
    {
        const qint64 pid = node.readFile(QStringLiteral("tmp/apd.pid")).trimmed().toLongLong();
        return pid > 0 && !TestFiles::processHasEnded(pid) ? pid : 0;
    }
    std::string apdLog() const { return node.readFile(QStringLiteral("var/log/apd.log")).toStdString(); }

    static int messagesAbout(const GuiDatabase& gui, const QString& key)
    {
        return gui
            .value(QStringLiteral("SELECT count(*) FROM NCA_MESSAGES WHERE NODE_ID = 0 AND MSG_KEY = '%1'").arg(key))
            .toInt();
    }
    static QStringList audit(const GuiDatabase& gui, int auditId)
    {
        QStringList steps;
        for (const QStringList& row :
             gui.rows(QStringLiteral(
                          "SELECT PROGRESS FROM NCA_AUDIT_PROGRESS WHERE AUDIT_ID = %1 ORDER BY AUDIT_PROGRESS_ID")
                          .arg(auditId)))
            steps << row.value(0);
        return steps;
    }

    /// A hook that leaves "<name>-<version>.ran" in the node's tmp/.
    QByteArray markingHook(const QString& name, const QString& version) const
    {
        return QStringLiteral("<?php file_put_contents('%1', 'ran');")
            .arg(node.path(QStringLiteral("tmp/%1-%2.ran").arg(name, version)))
            .toUtf8();
    }
    bool ran(const QString& name, const QString& version) const
    {
        return QFileInfo::exists(node.path(QStringLiteral("tmp/%1-%2.ran").arg(name, version)));
    }
    QMap<QString, QByteArray> shopFiles(const QString& version) const
    {
        return {{QStringLiteral("data/index.html"), "shop " + version.toUtf8() + "\n"},
                {QStringLiteral("scripts/post_stage.php"), markingHook(QStringLiteral("post_stage"), version)},
                {QStringLiteral("scripts/post_activate.php"), markingHook(QStringLiteral("post_activate"), version)}};
    }
    QString versionDir(const QString& version) const
    {
        return web
            ->deploymentColumn(QStringLiteral("SELECT s.install_path FROM deployment_app_status s JOIN "
                                              "deployment_apps_versions v ON v.app_version_id = s.app_version_id JOIN "
                                              "deployment_tasks_descriptors d ON d.task_descriptor_id = "
                                              "v.task_descriptor_id JOIN deployment_packages p ON p.package_id = "
                                              "d.package_id WHERE p.version = '%1'")
                                   .arg(version))
            .value(0);
    }
    QString activeLink() const { return node.path(QStringLiteral("var/apps/http/__default__/0/shop/active")); }

    MonitorNode node;
    GuiDatabase gui{node};
    std::unique_ptr<DeployNode> web;
    std::unique_ptr<NodeAgent> agent;
};

/// A page of the shop that throws an exception nobody catches.
QJsonObject shopRequest(const QString& file)
{
    return QJsonObject{
        {"worker", 1},
        {"uri", "/shop/cart.php"},
        {"headers", QJsonObject{{"Host", "127.0.0.1"}}},
        {"file", file},
        {"script", QJsonArray{QJsonObject{{"throw", "CartException"}, {"message", "empty cart"}, {"line", 12}}}},
    };
}
} // namespace

TEST_F(DeployRoad, OneServerDeploysUpgradesRollsBackAndRemovesAnApplicationThatApacheServes)
{
    // Deploy 1.0 at /shop of the default server.
    deployShop(DeployNode::Apache, shopFiles(QStringLiteral("1.0")), 41);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(web->waitForTasksDone()) << apdLog();
    EXPECT_EQ(web->statusRows().join(QLatin1Char(' ')).toStdString(), "1.0:ACTIVE:-1") << apdLog();
    EXPECT_TRUE(ran(QStringLiteral("post_stage"), QStringLiteral("1.0")));
    EXPECT_TRUE(ran(QStringLiteral("post_activate"), QStringLiteral("1.0")));
    const QString alias = web->sitesDir() + QStringLiteral("/http/__default__/0/98_shop.conf");
    ASSERT_TRUE(QFileInfo::exists(alias)) << apdLog();
    QString verdict;
    EXPECT_EQ(web->configTest(&verdict), 0) << verdict.toStdString();
    EXPECT_TRUE(verdict.contains(QLatin1String("Syntax OK"))) << verdict.toStdString();
    // The agent took the restart request and the restart agent reloaded Apache.
    EXPECT_TRUE(waitUntil([&] { return web->restarts() >= 1; }, LongWaitMs)) << agent->log().toStdString();
    EXPECT_TRUE(web->waitForPage(QStringLiteral("/shop/"), "shop 1.0")) << web->diagnostics(QStringLiteral("/shop/"));
    EXPECT_EQ(audit(gui, 41), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    const QString dirOne = versionDir(QStringLiteral("1.0"));
    EXPECT_EQ(QFileInfo(activeLink()).symLinkTarget(), dirOne);

    // The monitor attributes a request of the application's page to its id.
    const QString appId = QString::number(web->appId());
    TestKovoHost::Result run = node.runWorkers({shopRequest(dirOne + QStringLiteral("/cart.php"))});
    ASSERT_EQ(run.exitCode, 0) << hostDump(run);
    EXPECT_TRUE(waitUntil(
        [&] { return node.sqliteColumn(QStringLiteral("SELECT app_id FROM events")).contains(appId); }, LongWaitMs))
        << node.sqliteColumn(QStringLiteral("SELECT app_id FROM events")).join(QLatin1Char(',')).toStdString()
        << node.eventdLog().toStdString();
    // The GUI's issues module lists the request's issue under the application's id only.
    const auto issuesOf = [&](int app) {
        const TestKovoHost::Result listed = node.runGui({hostCall(
            "kovo_monitor_get_issues", {QJsonObject{{"8", QJsonArray{app}}}, QJsonArray{0, 50}, QJsonArray{0, true}})});
        return hostResult(listed, "kovo_monitor_get_issues").toObject().size();
    };
    EXPECT_TRUE(waitUntil([&] { return issuesOf(web->appId()) == 1; }, LongWaitMs));
    EXPECT_EQ(issuesOf(web->appId() + 100), 0);

    // Upgrade to 2.0: both rows stay, the link and the page move.
    const QString second = web->makePackage(QStringLiteral("2.0"), shopFiles(QStringLiteral("2.0")));
    ASSERT_FALSE(second.isEmpty()) << web->error().toStdString();
    ASSERT_GT(web->queueUpgrade(second, 42), 0) << web->error().toStdString();
    ASSERT_TRUE(web->waitForTasksDone()) << apdLog();
    const QStringList upgraded = web->statusRows();
    ASSERT_EQ(upgraded.size(), 2) << upgraded.join(QLatin1Char(' ')).toStdString() << apdLog();
    EXPECT_TRUE(upgraded.value(0).startsWith(QLatin1String("1.0:ACTIVE:"))) << upgraded.value(0).toStdString();
    EXPECT_EQ(upgraded.value(1), QStringLiteral("2.0:ACTIVE:-1"));
    const QString dirTwo = versionDir(QStringLiteral("2.0"));
    EXPECT_TRUE(QFileInfo(dirOne).isDir());
    EXPECT_EQ(QFileInfo(activeLink()).symLinkTarget(), dirTwo);
    EXPECT_TRUE(web->waitForPage(QStringLiteral("/shop/"), "shop 2.0")) << web->diagnostics(QStringLiteral("/shop/"));
    EXPECT_EQ(audit(gui, 42), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));

    // Rollback to 1.0: the row of 2.0 and its directory go.
    ASSERT_GT(web->queueRollback(43), 0) << web->error().toStdString();
    ASSERT_TRUE(web->waitForTasksDone()) << apdLog();
    EXPECT_EQ(web->statusRows().join(QLatin1Char(' ')).toStdString(), "1.0:ACTIVE:-1") << apdLog();
    EXPECT_FALSE(QFileInfo::exists(dirTwo));
    EXPECT_EQ(QFileInfo(activeLink()).symLinkTarget(), dirOne);
    EXPECT_TRUE(web->waitForPage(QStringLiteral("/shop/"), "shop 1.0")) << web->diagnostics(QStringLiteral("/shop/"));
    EXPECT_EQ(audit(gui, 43), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));

    // Removal: rows, directories, the link and the alias file go; Apache no longer serves it.
    ASSERT_GT(web->queueRemove(44), 0) << web->error().toStdString();
    ASSERT_TRUE(web->waitForTasksDone()) << apdLog();
    EXPECT_EQ(web->statusRows().join(QLatin1Char(' ')).toStdString(), "") << apdLog();
    EXPECT_EQ(web->deploymentColumn(QStringLiteral("SELECT COUNT(*) FROM deployment_apps_info")),
              QStringList{QStringLiteral("0")});
    EXPECT_EQ(web->deploymentColumn(
                  QStringLiteral("SELECT COUNT(*) FROM deployment_apps_vhosts_status WHERE app_id = %1").arg(appId)),
              QStringList{QStringLiteral("0")});
    EXPECT_EQ(
        web->deploymentColumn(QStringLiteral("SELECT COUNT(*) FROM deployment_apps WHERE app_id = %1").arg(appId)),
        QStringList{QStringLiteral("0")});
    EXPECT_FALSE(QFileInfo::exists(dirOne));
    EXPECT_FALSE(QFileInfo(activeLink()).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(alias));
    EXPECT_EQ(web->configTest(&verdict), 0) << verdict.toStdString();
    EXPECT_TRUE(web->waitForNoPage(QStringLiteral("/shop/")));
    EXPECT_EQ(audit(gui, 44), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    // The default site is untouched.
    QByteArray site;
    EXPECT_EQ(web->get(QStringLiteral("/"), &site), 200);
    EXPECT_EQ(site, QByteArray("the default site\n"));
}

TEST_F(DeployRoad, OnNginxTheApplicationIsLinkedUnderTheDocumentRootAndServed)
{
    deployShop(DeployNode::Nginx, shopFiles(QStringLiteral("1.0")), 51);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(web->waitForTasksDone()) << apdLog();
    EXPECT_EQ(web->statusRows().join(QLatin1Char(' ')).toStdString(), "1.0:ACTIVE:-1") << apdLog();
    EXPECT_EQ(QFileInfo(web->docroot() + QStringLiteral("/shop")).symLinkTarget(), activeLink());
    QString verdict;
    EXPECT_EQ(web->configTest(&verdict), 0) << verdict.toStdString();
    EXPECT_TRUE(verdict.contains(QLatin1String("test is successful"))) << verdict.toStdString();
    EXPECT_TRUE(waitUntil([&] { return web->restarts() >= 1; }, LongWaitMs)) << agent->log().toStdString();
    EXPECT_TRUE(web->waitForPage(QStringLiteral("/shop/"), "shop 1.0")) << web->diagnostics(QStringLiteral("/shop/"));
}

TEST_F(DeployRoad, AFailingHookLeavesTheErrorStateItsNotificationAndNothingServed)
{
    QMap<QString, QByteArray> files = shopFiles(QStringLiteral("1.0"));
    files.insert(QStringLiteral("scripts/pre_activate.php"), "<?php echo 'no database'; exit(1);");
    deployShop(DeployNode::Apache, files, 61);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(web->waitForTasksDone()) << apdLog();
    EXPECT_EQ(web->statusRows().join(QLatin1Char(' ')).toStdString(), "1.0:ACTIVATING_ERROR:-1") << apdLog();
    EXPECT_TRUE(
        web->deploymentColumn(QStringLiteral("SELECT s.last_message FROM deployment_app_status s JOIN "
                                             "deployment_apps_versions v ON v.app_version_id = s.app_version_id "
                                             "WHERE v.app_id = %1")
                                  .arg(web->appId()))
            .value(0)
            .contains(QLatin1String("pre_activate.php error: no database")));
    EXPECT_EQ(audit(gui, 61), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
    EXPECT_NE(gui.value(QStringLiteral("SELECT COUNT(*) FROM NCA_NOTIFICATIONS")), QStringLiteral("0")) << apdLog();
    // Nothing half-served: no alias, no link, no page, the configuration still passes.
    EXPECT_FALSE(QFileInfo::exists(web->sitesDir() + QStringLiteral("/http/__default__/0/98_shop.conf")));
    EXPECT_FALSE(QFileInfo(activeLink()).isSymLink());
    EXPECT_FALSE(ran(QStringLiteral("post_activate"), QStringLiteral("1.0")));
    QString verdict;
    EXPECT_EQ(web->configTest(&verdict), 0) << verdict.toStdString();
    EXPECT_NE(web->get(QStringLiteral("/shop/")), 200);
}

TEST_F(DeployRoad, ADeploymentDaemonKilledMidTaskIsRestartedAndTheTaskEndsOnceInAFinalState)
{
    // The first run of the staging hook holds the task until the test lets it go.
    const QString started = node.path(QStringLiteral("tmp/stage.started"));
    const QString go = node.path(QStringLiteral("tmp/stage.go"));
    QMap<QString, QByteArray> files = shopFiles(QStringLiteral("1.0"));
    files.insert(QStringLiteral("scripts/post_stage.php"),
                 QStringLiteral("<?php\nif (file_exists('%1')) exit(0);\nfile_put_contents('%1', getmypid());\n"
                                "for ($i = 0; $i < 600 && !file_exists('%2'); $i++) usleep(100000);\n")
                     .arg(started, go)
                     .toUtf8());
    deployShop(DeployNode::Apache, files, 71);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(started); }, LongWaitMs)) << apdLog();
    const qint64 killed = apdPid();
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(pid_t(killed), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return apdPid() == 0; }, LongWaitMs));
    // The orphaned hook ends too.
    TestFiles::write(go, "go");

    // The operator restarts the daemon from the GUI; the task comes back.
    ASSERT_TRUE(startApdByTask());
    EXPECT_NE(apdPid(), killed);
    ASSERT_TRUE(web->waitForTasksDone()) << apdLog();
    const QStringList rows = web->statusRows();
    ASSERT_EQ(rows.size(), 1) << apdLog();
    const QString state = rows.first().section(QLatin1Char(':'), 1, 1);
    EXPECT_TRUE(state == QLatin1String("ACTIVE") || state.endsWith(QLatin1String("_ERROR"))) << state.toStdString();
    // One end in the audit: success or failure, once.
    const QStringList steps = audit(gui, 71);
    EXPECT_EQ(steps.count(QStringLiteral("2")) + steps.count(QStringLiteral("3")), 1)
        << steps.join(QLatin1Char(',')).toStdString() << apdLog();
    if (state == QLatin1String("ACTIVE")) {
        EXPECT_TRUE(web->waitForPage(QStringLiteral("/shop/"), "shop 1.0"))
            << web->diagnostics(QStringLiteral("/shop/"));
    } else {
        // Nothing half-served.
        EXPECT_FALSE(QFileInfo::exists(web->sitesDir() + QStringLiteral("/http/__default__/0/98_shop.conf")));
        EXPECT_FALSE(QFileInfo(activeLink()).isSymLink());
        EXPECT_NE(web->get(QStringLiteral("/shop/")), 200);
    }
    // The GUI's removal of the application takes what the cut-short run left in place.
    const QString installed = versionDir(QStringLiteral("1.0"));
    ASSERT_GT(web->queueRemove(72), 0) << web->error().toStdString();
    ASSERT_TRUE(web->waitForTasksDone()) << apdLog();
    EXPECT_EQ(web->statusRows().join(QLatin1Char(' ')).toStdString(), "") << apdLog();
    EXPECT_FALSE(installed.isEmpty() || QFileInfo::exists(installed)) << installed.toStdString();
}

TEST_F(DeployRoad, AnInstallPathTheGuiRewroteToAFolderOutsideFailsTheAttachAndNothingThereIsRemovedLinkedOrServed)
{
    deployShop(DeployNode::Apache, shopFiles(QStringLiteral("1.0")), 81);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(web->waitForTasksDone()) << apdLog();
    ASSERT_EQ(web->statusRows().join(QLatin1Char(' ')).toStdString(), "1.0:ACTIVE:-1") << apdLog();
    ASSERT_TRUE(web->waitForPage(QStringLiteral("/shop/"), "shop 1.0")) << web->diagnostics(QStringLiteral("/shop/"));

    // A root folder outside the installation, with a root 0600 file where
    // the attach would put its link, and a page of its own.
    QTemporaryDir outsideDir;
    ASSERT_TRUE(outsideDir.isValid());
    const QString outside = outsideDir.path();
    ASSERT_EQ(::chmod(QFile::encodeName(outside).constData(), 0755), 0);
    const QString kept = TestFiles::write(outside + QStringLiteral("/active/keep"), "root's");
    ASSERT_EQ(::chmod(QFile::encodeName(kept).constData(), 0600), 0);
    TestFiles::write(outside + QStringLiteral("/v1/index.html"), "outside\n");
    const std::string before = treeSnapshot(outside);

    // What a process of the web server's group can write into deployment.db:
    // the install path, and the GUI's own attach task.
    GuiDatabase deployment(node.path(QStringLiteral("var/db/deployment.db")));
    ASSERT_TRUE(deployment.exec(QStringLiteral("UPDATE deployment_app_status SET install_path = '%1/v1'").arg(outside)))
        << deployment.error().toStdString();
    ASSERT_TRUE(deployment.exec(QStringLiteral("INSERT INTO deployment_tasks_descriptors (kovo_params) VALUES "
                                               "('appId;#*%1;#*vhostsIds;#*%2')")
                                    .arg(web->appId())
                                    .arg(web->defaultVhostId())))
        << deployment.error().toStdString();
    ASSERT_TRUE(deployment.exec(QStringLiteral("INSERT INTO deployment_tasks (node_id, type, task_descriptor_id, audit_id) "
                                               "SELECT 0, 'APPLICATION_ATTACH_VHOST', MAX(task_descriptor_id), 82 FROM "
                                               "deployment_tasks_descriptors")))
        << deployment.error().toStdString();
    ASSERT_TRUE(web->waitForTasksDone()) << apdLog();

    EXPECT_EQ(treeSnapshot(outside), before);
    const QString binding = deployment.value(
        QStringLiteral("SELECT status || ':' || last_message FROM deployment_apps_vhosts_status WHERE app_id = %1")
            .arg(web->appId()));
    EXPECT_EQ(binding, QStringLiteral("ATTACH_ERROR:Install path %1/v1 of %2 is refused: it is not below %3")
                           .arg(outside, ShopUrl, node.path(QStringLiteral("var/apps"))))
        << apdLog();
    EXPECT_EQ(audit(gui, 82), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
    // No web-server file names the outside, the configuration still
    // passes, and after a reload the page is still the application's.
    const QString alias = web->sitesDir() + QStringLiteral("/http/__default__/0/98_shop.conf");
    EXPECT_FALSE(TestFiles::read(alias).contains(outside.toUtf8())) << TestFiles::read(alias).constData();
    QString verdict;
    EXPECT_EQ(web->configTest(&verdict), 0) << verdict.toStdString();
    ASSERT_TRUE(web->reloadWebServer());
    EXPECT_TRUE(web->waitForPage(QStringLiteral("/shop/"), "shop 1.0")) << web->diagnostics(QStringLiteral("/shop/"));
    QByteArray page;
    web->get(QStringLiteral("/shop/"), &page);
    EXPECT_FALSE(page.contains("outside"));
}
