// The deployment daemon's handler in the node agent: its directive messages
// and its part in an export, an added virtual host binds the applications it
// serves and is announced to the daemon (its channel stand-in), the start-up
// redeploy stage, the URL-to-vhost rule, and
// with KOVO_TEST_MARIADB a node leaving a MariaDB cluster (deployment and
// monitor-rule tables into its own SQLite files) and a founding node's
// plugins carried into the cluster.
#include "NCADeploymentHandler.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KNamedPipe.h"
#include "NCAClusterDbFixture.h"
#include "NCAConfigurationExportEvent.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCADisconnectClusterEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtensionsData.h"
#include "NCAIdleEvent.h"
#include "NCAJoinClusterEvent.h"
#include "NCAMonitorHandler.h"
#include "NCANetwork.h"
#include "NCARestartManager.h"
#include "NCASchedulerThread.h"
#include "NCAVHostEvent.h"
#include "NCAVhost.h"
#include "OutsiderListener.h"
#include "TestChannelDaemon.h"
#include "TestChannelDirectory.h"
#include "TestFiles.h"

#include <QtCore/QFile>
#include <QtCore/QThread>

namespace
{
using Reply = TestChannelDaemon::Reply;

std::shared_ptr<NCAVhost> makeVhost(int id, const char* name, int port, bool ssl, bool isDefault)
{
    auto vhost = std::make_shared<NCAVhost>(KDebug::STDERR, NCAVhost::VHOST_TYPE_CONFIG_FILE);
    vhost->ID = id;
    vhost->NAME = QString::fromLatin1(name);
    // The scheme is recorded twice, on the host as 1 or 0 and on its binding as a bool. Keep both
    // in step, or a test could describe a host whose own flag contradicts its port.
    vhost->IS_SSL = ssl ? 1 : 0;
    vhost->IS_DEFAULT = isDefault;
    if (port >= 0) {
        NCAVhost::Binding binding;
        binding.PORT = port;
        binding.IS_SSL = ssl;
        vhost->bindings.append(binding);
    }
    return vhost;
}

// Adds the deployment tables and a channel directory to the cluster database fixture. The same
// tests can run against a single server's SQLite files or against a cluster database, so the
// bodies take the node id from the node member and ask isSqlite() where the two differ.
class NCADeploymentHandlerTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        // A failed ASSERT in the base SetUp() returns from that function alone, so it has to be
        // looked for here. Without the check the lines below would work on a half-built fixture
        // and bury the first error under later ones.
        if (HasFatalFailure())
            return;
        // A single server is node 0 and the cluster member under test is node 1. The handler reads
        // the id from the shared configuration, while the tests use the copy in the node member
        // for the rows they insert and expect, so both have to be set before a test starts.
        NCA::_config->_nodeId = isSqlite() ? 0 : 1;
        node = NCA::_config->_nodeId;
        QString error;
        // The tables are created in the SQLite file in both modes. In a cluster that file is the
        // node's own store, which the tests about leaving and joining a cluster read and fill
        // beside the shared database.
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(
            deploymentDb(), install.path(QStringLiteral("share/deployment_sqlite_create_database.sql")), &error))
            << error.toStdString();
    }
    void TearDown() override
    {
        // The end of a redeploy stage leaves a scheduler thread instance behind, as the redeploy
        // test checks. It is shut down before the base fixture is taken apart, so that it does not
        // run on into the teardown or the next test.
        NCASchedulerThread::shutdown(true);
        NCAClusterDbFixture::TearDown();
    }

    /// An application installed on this node (a version with a status row).
    void installApp(int appId, const char* baseUrl)
    {
        // One number serves as both the application id and the version id, which gives each
        // application exactly one version. installApp(2, ...) writes application 2, version 2 of
        // application 2, and a STAGED status for version 2 on this node.
        deploymentSql(QStringLiteral("insert into deployment_apps (app_id, base_url) values (%1, '%2')")
                          .arg(appId)
                          .arg(QLatin1String(baseUrl)));
        // QString::arg() replaces each occurrence of the lowest numbered marker, so the single
        // argument fills both columns.
        deploymentSql(
            QStringLiteral("insert into deployment_apps_versions (app_version_id, app_id) values (%1, %1)").arg(appId));
        // The status row is what ties the version to this node, because the other two tables hold
        // no node id.
        deploymentSql(QStringLiteral("insert into deployment_app_status (app_version_id, status, node_id) values "
                                     "(%1, 'STAGED', %2)")
                          .arg(appId)
                          .arg(node));
    }

    TestChannelDirectory channels;
    int node = 0;
};

TEST(NCADeploymentUrlTest, AnApplicationUrlMatchesAVhostByPortSchemeAndName)
{
    NCADeploymentHandler handler(NCAEventDispatcher::get());
    struct Case
    {
        const char* url;
        std::shared_ptr<NCAVhost> vhost;
        bool matches;
    } cases[] = {
        {"http://shop.example/", makeVhost(1, "shop.example", 80, false, false), true},
        {"http://shop.example:8080/app", makeVhost(1, "shop.example", 8080, false, false), true},
        // Without an explicit port a URL counts as port 80, whatever its scheme.
        {"https://shop.example/", makeVhost(1, "shop.example", 443, true, false), false},
        {"https://shop.example:443/", makeVhost(1, "shop.example", 443, true, false), true},
        {"http://shop.example:443/", makeVhost(1, "shop.example", 443, true, false), false},
        {"http://shop.example/", makeVhost(1, "shop.example", -1, false, false), false},
        {"http://other.example/", makeVhost(1, "shop.example", 80, false, false), false},
        {"http://<default-server>:8080/admin", makeVhost(1, "anything", 8080, false, true), true},
        {"http://<default-server>:8080/admin", makeVhost(1, "anything", 8080, false, false), false},
        {"http://<default-server>/admin", makeVhost(1, "anything", 8080, false, true), false},
        // A wildcard name, as the web servers allow, is matched by its raw text.
        {"http://*.example.com:8080/app", makeVhost(1, "*.example.com", 8080, false, false), true},
        {"http://*.example.com:8080/app", makeVhost(1, "shop.example.com", 8080, false, false), false},
        {"http://shop.example.com:8080/app", makeVhost(1, "*.example.com", 8080, false, false), false},
    };
    // Each row is checked even after a mismatch, and the URL is printed with the failure. Some
    // URLs occur in two rows with different hosts, so the expected value is needed to tell which
    // of them failed.
    for (const Case& c : cases)
        EXPECT_EQ(handler.urlMatchesVhost(QString::fromLatin1(c.url), *c.vhost), c.matches) << c.url;
}

TEST_F(NCADeploymentHandlerTest, ItsDirectivesLeaveARestartMessageAndItTakesPartInExports)
{
    NCAExtensionsData::_activePHPVersion = QStringLiteral("8.2");
    NCADirectiveDetails details;
    details.daemon = QStringLiteral("apd");
    // Two deployment directives are registered as belonging to apd. kovo.node_id is left out on
    // purpose of the table below: its message is expected under the key apd as well, although
    // nothing here registers it.
    for (const char* name : {"kovo_deployment.tasks_check_interval", "kovo_deployment.proxy.password"}) {
        details.name = QString::fromLatin1(name);
        NCAExtensionsData::get(QString()).directives.insert(details.name, details);
    }
    // A dispatcher of the test's own keeps these events away from listeners on the shared one. It
    // is declared before the handler, so the handler is destroyed first and its bus still exists
    // at that moment.
    NCAEventDispatcher bus;
    NCADeploymentHandler handler(&bus);
    struct Case
    {
        const char* name;
        const char* oldValue;
        const char* newValue;
        const char* details; // null: no message
    } cases[] = {
        {"kovo_deployment.tasks_check_interval", "2", "5", "[\"kovo_deployment.tasks_check_interval\", \"2\", \"5\"]"},
        {"kovo.node_id", "0", "1", "[\"kovo.node_id\", \"0\", \"1\"]"},
        // A password never reaches the message table.
        {"kovo_deployment.proxy.password", "old-secret", "new-secret",
         "[\"kovo_deployment.proxy.password\", \"******\", \"******\"]"},
        {"kovo_jobqueue.history", "1", "2", nullptr},
    };
    for (const Case& c : cases) {
        // A changed directive and one written to disk have to leave the same message, so each case
        // runs once for either event id.
        for (int id : {NCAEventId::DirectiveModified, NCAEventId::DirectiveWrittenToDisk}) {
            // The table is emptied before each event. The size check then counts what this one
            // event wrote, and a case that expects no message is not confused by the row of the
            // case before.
            sql(QStringLiteral("delete from NCA_MESSAGES"));
            NCADirectiveModifiedEvent event(id, NCA::_config, conn.Get());
            event._name = QString::fromLatin1(c.name);
            event._oldValue = QString::fromLatin1(c.oldValue);
            event._newValue = QString::fromLatin1(c.newValue);
            bus.processEvent(event);
            // The column order matters to the checks below: the first five values are compared
            // together and the sixth, DETAILS, on its own against the case's text.
            const QList<QStringList> messages =
                rows(QStringLiteral("select NODE_ID, CONTEXT, MSG_KEY, MSG_SEVERITY, TYPE, DETAILS from NCA_MESSAGES"));
            // A null text stands for a directive this handler has to ignore, here
            // kovo_jobqueue.history. The loop moves on at once because there is no row to index.
            if (!c.details) {
                EXPECT_TRUE(messages.isEmpty()) << c.name;
                continue;
            }
            ASSERT_EQ(messages.size(), 1) << c.name << " event " << id;
            // In column order this is the node, CONTEXT 2, MSG_KEY apd, MSG_SEVERITY 0 and TYPE 2.
            // The database values are compared as text, which is why the node id is turned into a
            // string.
            EXPECT_EQ(messages[0].mid(0, 5), QStringList({QString::number(node), "2", "apd", "0", "2"})) << c.name;
            EXPECT_EQ(messages[0][5], QString::fromLatin1(c.details)) << c.name;
        }
    }
    // Each directive handler adds the blueprint to an export.
    NCAConfigurationExportEvent exported(NCAEventId::ConfigurationExport, NCA::_config, conn.Get());
    bus.processEvent(exported);
    EXPECT_TRUE(exported._files.contains(QStringLiteral("kovo_common_directives.sql")));
    EXPECT_TRUE(exported._files.contains(QStringLiteral("kovo_daemons_directives.sql")));
    // The directive map is reached through a static accessor and outlives the test, so the entries
    // added above are removed again.
    NCAExtensionsData::get(QString()).directives.clear();
}

// The new host 12 is the default one, listens on 8080 and has no SSL. Application 1 matches it by
// name and application 2 through <default-server>; application 3 has another name and application
// 4 the https scheme, so neither of those may get a row.
TEST_F(NCADeploymentHandlerTest, AnAddedVhostBindsTheApplicationsItServesAndIsAnnouncedOnce)
{
    installApp(1, "http://shop.example:8080/");
    installApp(2, "http://<default-server>:8080/admin");
    installApp(3, "http://other.example:8080/");
    installApp(4, "https://shop.example:8080/");
    // Application 1 starts out bound to host 77 on this node and on node 9. The new host has to
    // replace the first binding instead of adding a second, and the row of node 9 has to stay as
    // it is, since each node keeps its own bindings.
    deploymentSql(QStringLiteral("insert into deployment_apps_vhosts_status (app_id, node_id, vhost_id, status) "
                                 "values (1, %1, 77, 'ATTACHED'), (1, 9, 77, 'ATTACHED')")
                      .arg(node));
    TestChannelDaemon apd(QStringLiteral("apd"), KDebug::STDERR);
    ASSERT_TRUE(apd.start());
    // The answer is scripted before the event is sent, because the handler announces the host
    // while the event is being processed. Command type 4 is the notice of an added host and gets
    // status 0 back.
    apd.script(4, {Reply::statusReply(0)});
    NCADeploymentHandler handler(NCAEventDispatcher::get());

    NCAVHostEvent event(NCAEventId::VHostAdded, *NCA::_config, conn, makeVhost(12, "shop.example", 8080, false, true));
    NCAEventDispatcher::get()->processEvent(event);

    // Sorting by application and then node gives the same order in both modes, since this node is
    // 0 or 1 and the other one is 9. Application 1 moves from 77 to 12 here, keeps 77 on node 9,
    // and application 2 gains its first row.
    EXPECT_EQ(deploymentRows(QStringLiteral("select app_id, node_id, vhost_id, status from "
                                            "deployment_apps_vhosts_status order by app_id, node_id")),
              QList<QStringList>({{"1", QString::number(node), "12", "ATTACHED"},
                                  {"1", "9", "77", "ATTACHED"},
                                  {"2", QString::number(node), "12", "ATTACHED"}}));
    ASSERT_TRUE(apd.waitForCommands(1));
    EXPECT_EQ(apd.commandTypes(), QList<int>({4}));
    EXPECT_EQ(log().count(QStringLiteral("APD added vhost command sent successfully")), 1);
    // Stored as text, so that the readers' SQL conditions find the bindings.
    EXPECT_EQ(deploymentRows(QStringLiteral("select count(*) from deployment_apps_vhosts_status where status = "
                                            "'ATTACHED' and vhost_id = 12")),
              QList<QStringList>({{"2"}}));
    NCANetwork::get().closeAllConnections();
}

TEST_F(NCADeploymentHandlerTest, WithoutTheDaemonTheVhostIsStillBoundAndTheMissedNoticeLogged)
{
    installApp(1, "http://shop.example/");
    NCADeploymentHandler handler(NCAEventDispatcher::get());
    NCAVHostEvent event(NCAEventId::VHostAdded, *NCA::_config, conn, makeVhost(5, "shop.example", 80, false, false));
    NCAEventDispatcher::get()->processEvent(event);
    EXPECT_EQ(deploymentRows(QStringLiteral("select app_id, vhost_id from deployment_apps_vhosts_status")),
              QList<QStringList>({{"1", "5"}}));
    EXPECT_EQ(log().count(QStringLiteral("Cannot send vhost added command to APD")), 1);
}

TEST_F(NCADeploymentHandlerTest, ASingleServerWithoutTheDeploymentFileGetsNoEmptyOne)
{
    // In a cluster the bindings live in the shared database, so a missing local file would say
    // nothing about this case.
    if (!isSqlite())
        GTEST_SKIP() << "the deployment file is a single server's";
    // The deployment daemon has not made its file yet (the agent's first
    // start fills the vhost table before it): nothing is installed, and no
    // empty file is left for the monitor rules' export to read.
    ASSERT_TRUE(QFile::remove(deploymentDb()));
    NCADeploymentHandler handler(NCAEventDispatcher::get());
    NCAVHostEvent event(NCAEventId::VHostAdded, *NCA::_config, conn, makeVhost(5, "shop.example", 80, false, false));
    NCAEventDispatcher::get()->processEvent(event);
    // Opening a missing SQLite file through Qt creates it, so the handler has to find out that the
    // file is absent before it connects. The remaining checks show that the absence raises no
    // uncaught exception and does not hold back the notice to the daemon.
    EXPECT_FALSE(QFile::exists(deploymentDb()));
    EXPECT_FALSE(log().contains(QStringLiteral("Uncaught exception")));
    EXPECT_EQ(log().count(QStringLiteral("Cannot send vhost added command to APD")), 1);
}

// Follows one redeploy stage from start to end. The start event makes the handler send a reload to
// the daemon, and each later idle pass decides whether the stage is over: it lasts while the
// daemon reports that it is reloading or while a task for this node is left. During the stage the
// node's STATUS_CODE is 18, afterwards 0.
TEST_F(NCADeploymentHandlerTest, TheRedeployStageLastsWhileTheDaemonReloadsOrHoldsTasks)
{
    // Counts the events that mark the end of the stage. It connects in its constructor and
    // disconnects in its destructor, because the shared dispatcher outlives it and would otherwise
    // keep a pointer to a destroyed object.
    struct Ended : KEventHandler
    {
        Ended() : KEventHandler(NCAEventDispatcher::get())
        {
            connectEvent(NCAEventId::DeployAllAppsEnded, this, &Ended::on);
        }
        ~Ended() override { disconnectEvent(NCAEventId::DeployAllAppsEnded, this, &Ended::on); }
        void on(NCAEvent&) { ++count; }
        int count = 0;
    } ended;
    TestChannelDaemon apd(QStringLiteral("apd"), KDebug::STDERR);
    ASSERT_TRUE(apd.start());
    // Type 2 is the reload command, answered with 13, the status of a daemon that is reloading.
    apd.script(2, {Reply::statusReply(13)});
    // Type 0 is the status query of the idle passes, and its answers are used in order: the first
    // pass hears 13 and the second 0. The third pass needs no answer because the daemon is stopped
    // by then.
    apd.script(0, {Reply::statusReply(13), Reply::statusReply(0)});
    NCADeploymentHandler handler(NCAEventDispatcher::get());
    NCAEvent start(NCAEventId::DeployAllAppsStarts, NCA::_config, conn.Get());
    NCAEventDispatcher::get()->processEvent(start);
    EXPECT_EQ(log().count(QStringLiteral("APD reload command sent successfully")), 1);
    EXPECT_TRUE(handler.isWaitingForRedeploy());

    const auto idle = [&] {
        NCAIdleEvent event(NCA::_config, conn.Get());
        NCAEventDispatcher::get()->processEvent(event);
    };
    // QList::value() gives a default instead of asserting when the index is out of range, so a
    // missing node row shows up as a failed comparison with an empty text and not as a crash.
    const auto status = [&] {
        return rows(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID=%1").arg(node)).value(0).value(0);
    };
    // Reloading, no task left: still redeploying.
    idle();
    EXPECT_EQ(status(), QStringLiteral("18"));
    // Idle, but a deployment task for the node remains.
    deploymentSql(QStringLiteral("insert into deployment_tasks (node_id, type) values (%1, 'DEPLOY')").arg(node));
    // The daemon now answers 0, so the task row alone keeps the stage going. It has to carry this
    // node's id to count.
    idle();
    EXPECT_EQ(status(), QStringLiteral("18"));
    EXPECT_EQ(ended.count, 0);
    // The daemon gone and no task: the task table alone decides.
    deploymentSql(QStringLiteral("delete from deployment_tasks"));
    // Stopping the daemon is followed by closing the agent's connections, so that the next idle
    // pass has to connect anew and finds nobody there.
    apd.stop();
    NCANetwork::get().closeAllConnections();
    idle();
    EXPECT_EQ(status(), QStringLiteral("0"));
    EXPECT_FALSE(handler.isWaitingForRedeploy());
    EXPECT_EQ(ended.count, 1);
    // The scheduler thread exists once the stage has ended. TearDown() shuts it down again.
    EXPECT_NE(NCASchedulerThread::instance(), nullptr);
    // A further idle pass must not announce the end a second time, which shows that the waiting
    // state was really left.
    idle();
    EXPECT_EQ(ended.count, 1);
}

// The agent has to look at who owns the other end of the channel before it says anything. The
// listener runs as another user and would answer correctly, yet the handler must treat the daemon
// as unreachable and fall back from a reload to a restart by script.
TEST_F(NCADeploymentHandlerTest, AnotherUserAtTheDaemonsChannelIsNoDaemonSoTheReloadIsARestart)
{
    if (!OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    // The daemon is stopped; another user answers at its channel as it would.
    ASSERT_EQ(::chmod(QFile::encodeName(channels.path()).constData(), 01777), 0);
    const QString path = QFile::decodeName(KNamedPipe::socketPath("nca_apd"));
    OutsiderListener outsider({path}, OutsiderListener::channelStatusReply());
    ASSERT_TRUE(outsider.ready());
    const QString script = install.path(QStringLiteral("bin/apd.sh"));
    QFile::remove(script);
    ASSERT_TRUE(QFile::link(QStringLiteral(CONTROL_STANDIN), script));
    // The restart manager has to know this test's install root before the start event, since that
    // is where bin/apd.sh is looked up.
    NCARestartManager::get()->configure(install.root(), QStringLiteral("apache2"), QString());
    // Drops connections that may be left over, so that the reload has to open a new one and meets
    // the listener.
    NCANetwork::get().closeAllConnections();

    NCADeploymentHandler handler(NCAEventDispatcher::get());
    NCAEvent start(NCAEventId::DeployAllAppsStarts, NCA::_config, conn.Get());
    NCAEventDispatcher::get()->processEvent(start);
    // The manager is a shared object configured for this test's directory, so it is released
    // before the test ends.
    NCARestartManager::release();

    EXPECT_EQ(log().count(QStringLiteral("Cannot reload APD. Wil restart it.")), 1) << log().toStdString();
    // A restart is a stop followed by a start. The whole log is compared, so a missing, repeated
    // or swapped call fails the test.
    EXPECT_EQ(QString::fromUtf8(install.readFile(QStringLiteral("bin/standin.log"))),
              QStringLiteral("apd.sh stop\napd.sh start\n"));
    const QString refusal = QStringLiteral("Not talking to %1: it is answered by user 65534").arg(path);
    EXPECT_EQ(log().count(refusal), 1) << log().toStdString();
    EXPECT_FALSE(log().contains(QStringLiteral("established successfully")));
    ASSERT_TRUE(outsider.stop());
    // One connection and no received bytes prove the order: the agent connected, learned the user
    // of its peer and gave up before sending the command. The listener is stopped first so that
    // its counts are final.
    EXPECT_EQ(outsider.connections(), 1);
    EXPECT_EQ(outsider.received(), 0);
}

/// The monitor's and the per-URL statistics' tables of a single server, the
/// suggestions raised and the idle passes that lead to them.
class NCARouteSuggestionTest : public NCADeploymentHandlerTest
{
protected:
    // Records the routing suggestions in the order they arrive, each as the event id, a space and
    // the text. An event 100 with its advice is stored as the string in the disable member, and an
    // event 101 without text becomes "101 " with the trailing space that the test expects.
    struct Suggestions : KEventHandler
    {
        Suggestions() : KEventHandler(NCAEventDispatcher::get())
        {
            connectEvent(NCAEventId::RouteCanBeDisabled, this, &Suggestions::on);
            connectEvent(NCAEventId::RouteCanBeEnabled, this, &Suggestions::on);
        }
        // Both connections are undone, matching the constructor, so that the shared dispatcher
        // holds no pointer to a recorder that is gone.
        ~Suggestions() override
        {
            disconnectEvent(NCAEventId::RouteCanBeDisabled, this, &Suggestions::on);
            disconnectEvent(NCAEventId::RouteCanBeEnabled, this, &Suggestions::on);
        }
        void on(NCAEvent& e) { seen << QStringLiteral("%1 %2").arg(e._eventId).arg(e._text); }
        QStringList seen;
    };

    void SetUp() override
    {
        NCADeploymentHandlerTest::SetUp();
        if (HasFatalFailure())
            return;
        // A skip in SetUp() keeps the test body from running, but TearDown() still runs and
        // restores the retry time.
        if (!isSqlite())
            GTEST_SKIP() << "the monitor and per-URL statistics files of a single server";
        // Just the columns the route check needs are created. The two monitor tables belong
        // together through cluster_issue_id, and the two per-URL tables through resource_id and
        // id.
        makeTables(monitorDb, {"create table request_components (cluster_issue_id integer)",
                               "create table events (cluster_issue_id integer, last_timestamp integer)"});
        makeTables(urlScopeDb, {"create table urlscope_requests_daily (resource_id integer, from_time integer)",
                                "create table urlscope_resources_dictionary (id integer, resource_type integer)"});
        // About 1.7 seconds.
        NCA::_config->_routeSuggestInterval = 0.00002f;
    }
    void TearDown() override
    {
        // The retry time is a static member that tests shorten to 3 or 1 seconds. It is put back
        // here, also after a failed test, so that the next one starts with 60.
        NCADeploymentHandler::_routeRetrySeconds = 60;
        NCADeploymentHandlerTest::TearDown();
    }

    // Stops at the first statement that fails. The ASSERT returns from this helper alone, so the
    // caller goes on and the failure is recorded against the test.
    void makeTables(const QString& file, std::initializer_list<const char*> statements)
    {
        QString error;
        for (const char* statement : statements)
            ASSERT_TRUE(TestSqlScript::execOnSqliteFile(file, QString::fromLatin1(statement), &error))
                << error.toStdString();
    }
    // Runs a statement on a given SQLite file. Within this class the name hides the one-argument
    // sql() used by the other tests, so each call here has to name its file.
    void sql(const QString& file, const QString& statement)
    {
        QString error;
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(file, statement, &error)) << error.toStdString();
    }
    // The handler does its route check during idle passes and measures real time, so the test has
    // to sleep. The suggestion interval is in days: 0.00002 times 86400 is 1.728 seconds, which a
    // wait of 1900 ms exceeds and one of 1000 ms does not.
    void idleAfter(int ms)
    {
        QThread::msleep(ms);
        NCAIdleEvent event(NCA::_config, conn.Get());
        NCAEventDispatcher::get()->processEvent(event);
    }
    // Sets kovo.enable_route through the directive update, with an ini file inside the install
    // tree, so the switch is stored the way the agent stores it and no real configuration is
    // touched.
    void setRouting(const char* value)
    {
        NCADirectives route;
        route.name = QStringLiteral("kovo.enable_route");
        route.diskValue = QString::fromLatin1(value);
        route.iniFile = install.path(QStringLiteral("etc/KovoGlobalDirectives.ini"));
        route.update(conn);
    }

    // These initializers use the install member of a base class, which is constructed before the
    // members declared here.
    const QString monitorDb = install.path(QStringLiteral("var/db/monitor.db"));
    const QString urlScopeDb = install.path(QStringLiteral("var/db/urlscope.db"));
    const QString disable =
        QStringLiteral("100 It is recommended to turn routing off or add a routing extension to your Kovo Server");
    // Connected when the fixture is constructed and therefore before a test creates its handler,
    // so no suggestion can be missed.
    Suggestions suggestions;
};

TEST_F(NCARouteSuggestionTest, RoutingSuggestionsFollowTheRoutesUsedWithinTheInterval)
{
    NCADeploymentHandler handler(NCAEventDispatcher::get());
    // Taken once at the start. The rows below are dated 60 seconds ahead of it because about 5.7
    // and 7.6 seconds of waiting pass before they are read, more than the interval of 1.728
    // seconds; a row dated with the plain start time would already be too old.
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // The first idle pass only starts the clock; without the directive
    // nothing is suggested.
    idleAfter(0);
    idleAfter(1900);
    EXPECT_TRUE(suggestions.seen.isEmpty());

    setRouting("1");
    // Routing is on and the tables hold no route request, so the advice is to turn it off.
    idleAfter(1900);
    EXPECT_EQ(suggestions.seen, QStringList({disable}));

    // A route request seen by the per-URL statistics within the interval.
    suggestions.seen.clear();
    // The opposite case: routing is off while the statistics show a route in use. The request
    // names resource 1, which the dictionary lists with type 2, and both rows are needed for it to
    // count as a route.
    setRouting("0");
    sql(urlScopeDb, QStringLiteral("insert into urlscope_requests_daily values (1, %1)").arg(now + 60));
    sql(urlScopeDb, QStringLiteral("insert into urlscope_resources_dictionary values (1, 2)"));
    idleAfter(1900);
    EXPECT_EQ(suggestions.seen, QStringList({"101 "}));

    // Routing on and a route used (seen by the monitor): nothing to suggest.
    suggestions.seen.clear();
    setRouting("1");
    // The request row is removed so that the monitor tables are the single source left that can
    // prove a route was used. The event and its component share the issue id 7.
    sql(urlScopeDb, QStringLiteral("delete from urlscope_requests_daily"));
    sql(monitorDb, QStringLiteral("insert into events values (7, %1)").arg(now + 60));
    sql(monitorDb, QStringLiteral("insert into request_components values (7)"));
    idleAfter(1900);
    EXPECT_TRUE(suggestions.seen.isEmpty()) << suggestions.seen.join(QLatin1Char('|')).toStdString();
    // Each check opens its own named database connections. They have to be removed afterwards,
    // because Qt keeps connections by name and one left behind would hold the file and the name.
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("RouteSuggest::checkIfRouteWasUsed_Monitor")));
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("RouteSuggest::checkIfRouteWasUsed_UrlScope")));
}

// A monitor database that cannot be read: no suggestion either way, its
// reason logged once, and the check made again at the retry time, neither an
// interval later nor sooner; once the database reads, the suggestion comes.
TEST_F(NCARouteSuggestionTest, ACheckThatCouldNotReadSuggestsNothingAndComesAgainAtTheRetryTime)
{
    // Three seconds is longer than the interval of 1.728, so the test can tell a retry from an
    // ordinary check. Counted from the first pass, checks are expected at about 1.9, 5.0 and 8.1
    // seconds, and the passes at 2.9 and 6.0 seconds must do nothing.
    NCADeploymentHandler::_routeRetrySeconds = 3;
    NCADeploymentHandler handler(NCAEventDispatcher::get());
    setRouting("1");
    // The file exists but does not start with an SQLite header, so reading from it fails. That is
    // different from an empty database, which would simply show no route and lead to a suggestion.
    TestFiles::write(monitorDb, QByteArray(4096, 'x'));
    // Counts the lines that give a reason. The other text the test looks for, that route
    // information could not be read, appears once per failed check, so comparing the two counts
    // shows that the check was repeated while its reason was not.
    const auto failures = [&] {
        return log().count(QStringLiteral("Cannot check route existence in monitor/url scope db:"));
    };

    idleAfter(0);
    idleAfter(1900);
    EXPECT_TRUE(suggestions.seen.isEmpty()) << suggestions.seen.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(failures(), 1) << log().toStdString();
    // An interval later: not yet.
    idleAfter(1000);
    EXPECT_EQ(log().count(QStringLiteral("Route information could not be read")), 1) << log().toStdString();
    // At the retry time: the same reason, not logged again.
    idleAfter(2100);
    EXPECT_EQ(log().count(QStringLiteral("Route information could not be read")), 2) << log().toStdString();
    EXPECT_EQ(failures(), 1) << log().toStdString();
    EXPECT_TRUE(suggestions.seen.isEmpty()) << suggestions.seen.join(QLatin1Char('|')).toStdString();

    // Readable, and no route: the suggestion at the next retry, not sooner.
    ASSERT_TRUE(QFile::remove(monitorDb));
    makeTables(monitorDb, {"create table request_components (cluster_issue_id integer)",
                           "create table events (cluster_issue_id integer, last_timestamp integer)"});
    idleAfter(1000);
    EXPECT_TRUE(suggestions.seen.isEmpty()) << suggestions.seen.join(QLatin1Char('|')).toStdString();
    idleAfter(2100);
    EXPECT_EQ(suggestions.seen, QStringList({disable}));
    // The reason count is still 1 at the end, so neither the retries nor the recovery wrote it
    // again.
    EXPECT_EQ(failures(), 1) << log().toStdString();
}

// Both databases unreadable, each for a reason of its own: each reason is
// logged once for as long as it holds, not once at every check.
TEST_F(NCARouteSuggestionTest, TwoDatabasesThatCannotBeReadAreEachToldOnce)
{
    // With a retry of one second, the passes at about 1.9, 3.0 and 4.1 seconds each make a check.
    // That gives three lines about unread information but two reasons, one for each database.
    NCADeploymentHandler::_routeRetrySeconds = 1;
    NCADeploymentHandler handler(NCAEventDispatcher::get());
    setRouting("1");
    TestFiles::write(monitorDb, QByteArray(4096, 'x'));
    ASSERT_TRUE(QFile::remove(urlScopeDb));
    // This file is a valid database, so it opens, but it lacks the from_time column and the
    // dictionary table and the query fails. The monitor file fails earlier because it is no
    // database at all, which makes the two reasons differ.
    makeTables(urlScopeDb, {"create table urlscope_requests_daily (resource_id integer)"});
    idleAfter(0);
    idleAfter(1900);
    idleAfter(1100);
    idleAfter(1100);
    EXPECT_EQ(log().count(QStringLiteral("Route information could not be read")), 3) << log().toStdString();
    const QStringList told = log().split(QLatin1Char('\n')).filter(QStringLiteral("Cannot check route existence"));
    ASSERT_EQ(told.size(), 2) << log().toStdString();
    // The monitor's reason is expected first and the statistics' second, and each must name its
    // own source. Remembering just the latest reason would not be enough: the two would replace
    // each other and be logged at each check.
    EXPECT_TRUE(told.at(0).contains(monitorDb)) << told.at(0).toStdString();
    EXPECT_TRUE(told.at(1).contains(QLatin1String("urlscope_requests_daily"))) << told.at(1).toStdString();
    EXPECT_TRUE(suggestions.seen.isEmpty()) << suggestions.seen.join(QLatin1Char('|')).toStdString();
}

#ifdef KOVO_TEST_MARIADB
// Works on two stores at once. sql() and rows() address the cluster's database, while localRows()
// and the SQLite helpers address the files under var/db of this node. Data moves from the first to
// the second when the node leaves, and the other way when it founds a cluster.
class NCAClusterLeaveTest : public NCADeploymentHandlerTest
{
protected:
    void SetUp() override
    {
        NCADeploymentHandlerTest::SetUp();
        if (HasFatalFailure())
            return;
        QString error;
        // The node's own nca.db, with a rule type the cluster no longer has.
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                   install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error))
            << error.toStdString();
        // Leaving has to replace the node's old rules and not merge with them. This row exists in
        // the local file alone, so its presence or absence afterwards shows whether the table was
        // replaced.
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                    QStringLiteral("insert into NCA_MONITOR_RULE_TYPES (RULE_TYPE_ID, "
                                                                   "NAME) values ('stale', 'stale')"),
                                                    &error))
            << error.toStdString();
        // Node 1 is the one under test; 2 and 3 are the members that stay behind when it leaves.
        // The number of remaining nodes matters to the test that checks which versions become
        // stable.
        for (int n : {1, 2, 3})
            sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE, JTIME, "
                               "LAST_UPDATED, SERVER_FLAGS, IS_DELETED) values (%1, 'n%1', '10.0.0.%1', 0, '1.0', "
                               "UNIX_TIMESTAMP(), 0, 0)")
                    .arg(n));
    }
    // Reads a file of this node directly, independent of the connection the handlers use, so it
    // shows what has really been stored on disk.
    QList<QStringList> localRows(const char* file, const QString& select)
    {
        return TestSqlScript::rowsOfSqliteFile(install.path(QStringLiteral("var/db/%1").arg(QLatin1String(file))),
                                               select);
    }
};

TEST_F(NCAClusterLeaveTest, ALeavingNodeKeepsItsDeploymentStateAndTheClusterRules)
{
    // Version 100 is on nodes 1, 2 and 3 and version 101 on 1 and 2. Once node 1 has left, 100 is
    // on both remaining nodes and 101 on one of two. Versions 102 and 103 have no status rows: the
    // first is stable from the start, the second belongs to an application with is_defined set to
    // 1.
    for (const char* statement : {
             "insert into deployment_packages (package_id, name, version) values (1, 'shop', '1.0'), (2, 'shop', "
             "'1.1')",
             "insert into deployment_package_data (package_id, data) values (1, 'bytes')",
             "insert into deployment_tasks_descriptors (task_descriptor_id, package_id) values (1, 1), (2, 2)",
             "insert into deployment_apps (app_id, base_url, is_defined) values (10, 'http://a/', 0), (11, "
             "'http://b/', 0), (12, 'http://c/', 1)",
             "insert into deployment_apps_versions (app_version_id, app_id, task_descriptor_id, is_stable) values "
             "(100, 10, 1, 0), (101, 10, 2, 0), (102, 11, 2, 1), (103, 12, 2, 0)",
             "insert into deployment_app_status (app_version_id, status, node_id) values (100, 'STAGED', 1), (100, "
             "'STAGED', 2), (100, 'STAGED', 3), (101, 'STAGED', 1), (101, 'STAGED', 2)",
             "insert into deployment_libs (lib_id) values (1)",
             "insert into deployment_libs_versions (lib_version_id, lib_id) values (1, 1)",
             "insert into deployment_libs_status (lib_version_id, status, node_id) values (1, 'STAGED', 1), (1, "
             "'STAGED', 2)",
             "insert into deployment_plugins (plugin_id, unique_plugin_id) values (1, 'p')",
             "insert into deployment_plugins_versions (plugin_version_id, plugin_id) values (1, 1)",
             "insert into deployment_plugins_status (plugin_version_id, status, node_id) values (1, 'STAGED', 1), "
             "(1, 'STAGED', 3)",
             "insert into deployment_sequencer (name, value) values ('apps', 7)",
             "insert into NCA_MONITOR_RULES (RULE_ID, RULE_TYPE_ID, APP_ID, NAME) values (1, 'slow', -1, 'slow "
             "requests'), (2, 'error', 10, 'errors')",
             "insert into NCA_MONITOR_RULE_TRIGGERS (TRIGGER_ID, RULE_ID, SEVERITY) values (1, 1, 2)",
         })
        sql(QString::fromLatin1(statement));
    // Both handlers listen for the same event. The deployment handler fills deployment.db and the
    // monitor handler nca.db, so a single disconnect event covers both copies.
    NCADeploymentHandler deployment(NCAEventDispatcher::get());
    NCAMonitorHandler monitor(NCAEventDispatcher::get());
    NCADisconnectClusterEvent event(NCAEventId::ClusterDisconnectStarts, NCA::_config, conn.Get(), QString(), true);
    NCAEventDispatcher::get()->processEvent(event);

    // The node's own database: every table, its status rows as node 0.
    EXPECT_EQ(localRows("deployment.db", QStringLiteral("select app_version_id, node_id from deployment_app_status "
                                                        "order by app_version_id")),
              QList<QStringList>({{"100", "0"}, {"101", "0"}}));
    EXPECT_EQ(localRows("deployment.db", QStringLiteral("select node_id from deployment_libs_status")),
              QList<QStringList>({{"0"}}));
    EXPECT_EQ(localRows("deployment.db", QStringLiteral("select node_id from deployment_plugins_status")),
              QList<QStringList>({{"0"}}));
    // The tables without a node id are copied whole. All four versions arrive, although the node
    // has a status for just two of them.
    EXPECT_EQ(localRows("deployment.db", QStringLiteral("select count(*) from deployment_apps_versions")),
              QList<QStringList>({{"4"}}));
    EXPECT_EQ(localRows("deployment.db", QStringLiteral("select data from deployment_package_data")),
              QList<QStringList>({{"bytes"}}));
    EXPECT_EQ(localRows("deployment.db", QStringLiteral("select name, value from deployment_sequencer")),
              QList<QStringList>({{"apps", "7"}}));
    // The cluster no longer holds the node's status rows.
    for (const char* table : {"deployment_app_status", "deployment_libs_status", "deployment_plugins_status"})
        EXPECT_EQ(rows(QStringLiteral("select count(*) from %1 where node_id = 1").arg(QLatin1String(table))),
                  QList<QStringList>({{"0"}}))
            << table;
    // Held by both remaining nodes: stable; by one of them: not; a defined
    // application and an already stable version are left alone.
    EXPECT_EQ(rows(QStringLiteral("select app_version_id, is_stable from deployment_apps_versions order by "
                                  "app_version_id")),
              QList<QStringList>({{"100", "1"}, {"101", "0"}, {"102", "1"}, {"103", "0"}}));
    // The monitor rules, and an empty rule-type table stays empty here too.
    EXPECT_EQ(localRows("nca.db", QStringLiteral("select RULE_ID, NAME from NCA_MONITOR_RULES order by RULE_ID")),
              QList<QStringList>({{"1", "slow requests"}, {"2", "errors"}}));
    EXPECT_EQ(localRows("nca.db", QStringLiteral("select count(*) from NCA_MONITOR_RULE_TRIGGERS")),
              QList<QStringList>({{"1"}}));
    EXPECT_EQ(localRows("nca.db", QStringLiteral("select count(*) from NCA_MONITOR_RULE_TYPES")),
              QList<QStringList>({{"0"}}));
    // The handlers open the local files under these connection names. Both must be gone after the
    // event, so that the files are released and the names can be used again.
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("NCADeploymentHandler")));
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("NCAMonitorHandler")));
}

TEST_F(NCAClusterLeaveTest, ANodeWithoutALocalDeploymentFileGetsOneWithItsTablesAndTakesItsRowsHome)
{
    // The node has no local file at all, so the handler has to create it together with its tables
    // before it can copy anything.
    ASSERT_TRUE(QFile::remove(deploymentDb()));
    sql(QStringLiteral("insert into deployment_apps (app_id, base_url, is_defined) values (10, 'http://a/', 0)"));
    sql(QStringLiteral("insert into deployment_apps_versions (app_version_id, app_id, is_stable) values (100, 10, 1)"));
    sql(QStringLiteral("insert into deployment_app_status (app_version_id, status, node_id) values "
                       "(100, 'WAITING_FOR_REDEPLOY', 1), (100, 'ACTIVE', 2)"));
    NCADeploymentHandler deployment(NCAEventDispatcher::get());
    NCADisconnectClusterEvent event(NCAEventId::ClusterDisconnectStarts, NCA::_config, conn.Get(), QString(), true);
    NCAEventDispatcher::get()->processEvent(event);

    EXPECT_FALSE(log().contains(QStringLiteral("Unable to copy deployment data"))) << log().toStdString();
    // The status text is taken over as it was and just the node id changes. A version that was
    // waiting for its redeploy therefore still waits for it on the single server.
    EXPECT_EQ(localRows("deployment.db", QStringLiteral("select app_version_id, status, node_id from "
                                                        "deployment_app_status")),
              QList<QStringList>({{"100", "WAITING_FOR_REDEPLOY", "0"}}));
    // Node 2's row stays, so the removal from the cluster is limited to the node that leaves.
    EXPECT_EQ(rows(QStringLiteral("select node_id from deployment_app_status")), QList<QStringList>({{"2"}}));
}

TEST_F(NCAClusterLeaveTest, AFailedCopyLeavesTheNodesOwnDatabaseAndTheClusterRowsAsTheyWere)
{
    QString error;
    // Application 5 exists in the local file alone. It would be lost if the tables replaced before
    // the failure were kept, so it shows that the copy is undone as a whole.
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
        deploymentDb(), QStringLiteral("insert into deployment_apps (app_id, base_url) values (5, 'http://mine/')"),
        &error));
    sql(QStringLiteral("insert into deployment_apps (app_id, base_url) values (10, 'http://a/')"));
    sql(QStringLiteral(
        "insert into deployment_app_status (app_version_id, status, node_id) values (100, 'STAGED', 1)"));
    // A table late in the copy order is missing from the cluster.
    sql(QStringLiteral("drop table deployment_sequencer"));
    NCADeploymentHandler deployment(NCAEventDispatcher::get());
    NCADisconnectClusterEvent event(NCAEventId::ClusterDisconnectStarts, NCA::_config, conn.Get(), QString(), true);
    NCAEventDispatcher::get()->processEvent(event);

    EXPECT_EQ(log().count(QStringLiteral("Unable to copy deployment data from the cluster to single server.")), 1);
    EXPECT_EQ(localRows("deployment.db", QStringLiteral("select app_id, base_url from deployment_apps")),
              QList<QStringList>({{"5", "http://mine/"}}));
    // The node's rows may be removed from the cluster only after the copy has succeeded. Deleting
    // them earlier would lose the status on both sides when the copy fails.
    EXPECT_EQ(rows(QStringLiteral("select count(*) from deployment_app_status where node_id = 1")),
              QList<QStringList>({{"1"}}));
}

TEST_F(NCAClusterLeaveTest, AFailedRulesCopyLeavesTheNodesRulesWholeAndReleasesItsLocalConnection)
{
    QString error;
    // Rule 7 is the node's own and rule 1 the cluster's. After the failed copy the local table
    // must show 7 and not 1.
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                QStringLiteral("insert into NCA_MONITOR_RULES (RULE_ID, RULE_TYPE_ID, "
                                                               "APP_ID, NAME) values (7, 'stale', -1, 'mine')"),
                                                &error))
        << error.toStdString();
    sql(QStringLiteral("insert into NCA_MONITOR_RULES (RULE_ID, RULE_TYPE_ID, APP_ID, NAME) values (1, 'slow', -1, "
                       "'slow requests')"));
    // The last of the five tables is missing from the cluster: the four
    // copied before it are undone, so that the node keeps its rules as they
    // were rather than some tables replaced and the others not.
    sql(QStringLiteral("drop table NCA_MONITOR_RULE_TYPES"));
    NCAMonitorHandler monitor(NCAEventDispatcher::get());
    NCADisconnectClusterEvent event(NCAEventId::ClusterDisconnectStarts, NCA::_config, conn.Get(), QString(), true);
    // The test accepts both outcomes, an exception that reaches this point and one that is dealt
    // with before, because what counts is the state of the local tables afterwards.
    try {
        NCAEventDispatcher::get()->processEvent(event);
    } catch (const KException&) {
    }
    EXPECT_EQ(localRows("nca.db", QStringLiteral("select RULE_ID, NAME from NCA_MONITOR_RULES")),
              QList<QStringList>({{"7", "mine"}}));
    EXPECT_EQ(localRows("nca.db", QStringLiteral("select RULE_TYPE_ID from NCA_MONITOR_RULE_TYPES")),
              QList<QStringList>({{"stale"}}));
    // The connection has to be released on the failure path as well as on the normal one.
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("NCAMonitorHandler")));
}

TEST_F(NCAClusterLeaveTest, TheFoundingNodeBringsItsPluginsIntoAnEmptyCluster)
{
    // With node 1 as the sole member this is a cluster that has just been founded, the case in
    // which local plugins are carried over.
    sql(QStringLiteral("delete from NCA_NODES where NODE_ID <> 1"));
    for (const char* statement : {
             "insert into deployment_packages (package_id, name, version) values (4, 'toolbar', '2.0')",
             "insert into deployment_package_data (package_id, data) values (4, 'part1'), (4, 'part2')",
             "insert into deployment_tasks_descriptors (task_descriptor_id, package_id) values (6, 4)",
             "insert into deployment_plugins (plugin_id, unique_plugin_id) values (8, 'tb')",
             "insert into deployment_plugins_versions (plugin_version_id, plugin_id, task_descriptor_id, type_oxlen) "
             "values (9, 8, 6, 1)",
             "insert into deployment_plugins_status (plugin_version_id, status, node_id) values (9, 'STAGED', 0)",
         }) {
        QString error;
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(deploymentDb(), QString::fromLatin1(statement), &error))
            << error.toStdString();
    }
    // Ids already taken in the cluster: the copies get new ones.
    sql(QStringLiteral("insert into deployment_packages (package_id, name) values (4, 'other')"));
    NCADeploymentHandler deployment(NCAEventDispatcher::get());
    // A join that failed hands over the node's own database: nothing is
    // copied into it.
    NCAJoinClusterEvent failed(NCAEventId::ClusterJoinEnded, NCA::_config, conn.Get());
    failed._succeeded = false;
    NCAEventDispatcher::get()->processEvent(failed);
    EXPECT_EQ(rows(QStringLiteral("select count(*) from deployment_plugins_status")), QList<QStringList>({{"0"}}));

    NCAJoinClusterEvent event(NCAEventId::ClusterJoinEnded, NCA::_config, conn.Get());
    NCAEventDispatcher::get()->processEvent(event);

    // The joins follow the copied references from the status through version, plugin and
    // descriptor to the package. An id that was not rewritten would drop the row or lead to the
    // wrong package, so one row with the name toolbar proves the whole chain.
    const QList<QStringList> copied =
        rows(QStringLiteral("select s.node_id, s.status, v.type_oxlen, p.unique_plugin_id, k.name, k.version, "
                            "k.package_id from deployment_plugins_status s join deployment_plugins_versions v on "
                            "v.plugin_version_id = s.plugin_version_id join deployment_plugins p on p.plugin_id = "
                            "v.plugin_id join deployment_tasks_descriptors d on d.task_descriptor_id = "
                            "v.task_descriptor_id join deployment_packages k on k.package_id = d.package_id"));
    ASSERT_EQ(copied.size(), 1);
    // The local status row had node id 0 and arrives as node 1, the reverse of what happens on
    // leaving.
    EXPECT_EQ(copied[0].mid(0, 6), QStringList({"1", "STAGED", "1", "tb", "toolbar", "2.0"}));
    // The package's bytes, in chunks of the cluster's size.
    QString data;
    // The chunks may be cut differently from the two local rows, so they are joined in the order
    // of their ids and the whole text is compared. The package id comes from the row just read,
    // because the new one is not known beforehand.
    for (const QStringList& chunk : rows(QStringLiteral("select data from deployment_package_data where package_id = "
                                                        "%1 order by package_data_id")
                                             .arg(copied[0][6])))
        data += chunk.value(0);
    EXPECT_EQ(data, QStringLiteral("part1part2"));
    EXPECT_EQ(log().count(QStringLiteral("Copied plugin data of toolbar for node 1 from sqlite to mysql db")), 1);

    // A second join with plugin versions in the cluster copies nothing more.
    NCAEventDispatcher::get()->processEvent(event);
    EXPECT_EQ(rows(QStringLiteral("select count(*) from deployment_plugins_status")), QList<QStringList>({{"1"}}));
}

TEST_F(NCAClusterLeaveTest, APluginCopyThatFailsHalfWayLeavesNoneOfItsRowsInTheCluster)
{
    sql(QStringLiteral("delete from NCA_NODES where NODE_ID <> 1"));
    // The first plugin is whole; the second names a task descriptor the node lacks.
    for (const char* statement : {
             "insert into deployment_packages (package_id, name, version) values (4, 'toolbar', '2.0')",
             "insert into deployment_package_data (package_id, data) values (4, 'part1')",
             "insert into deployment_tasks_descriptors (task_descriptor_id, package_id) values (6, 4)",
             "insert into deployment_plugins (plugin_id, unique_plugin_id) values (8, 'tb')",
             "insert into deployment_plugins_versions (plugin_version_id, plugin_id, task_descriptor_id, type_oxlen) "
             "values (9, 8, 6, 1), (10, 8, 77, 1)",
             "insert into deployment_plugins_status (plugin_version_id, status, node_id) values (9, 'STAGED', 0), "
             "(10, 'STAGED', 0)",
         }) {
        QString error;
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(deploymentDb(), QString::fromLatin1(statement), &error))
            << error.toStdString();
    }
    NCADeploymentHandler deployment(NCAEventDispatcher::get());
    NCAJoinClusterEvent event(NCAEventId::ClusterJoinEnded, NCA::_config, conn.Get());
    NCAEventDispatcher::get()->processEvent(event);

    // Version 10 names descriptor 77, which has no row, so the search for its package ends with
    // the id -1 and the copy is given up. The event itself still completes, with the reason in the
    // log.
    EXPECT_EQ(log().count(QStringLiteral("Cannot complete join cluster tasks: Invalid package id (-1)")), 1)
        << log().toStdString();
    // Version 9 was complete and could have been copied on its own, yet its rows must be gone too.
    // The plugins are carried over together or not at all.
    for (const char* table : {"deployment_plugins_status", "deployment_plugins_versions", "deployment_plugins",
                              "deployment_tasks_descriptors", "deployment_packages", "deployment_package_data"})
        EXPECT_EQ(rows(QStringLiteral("select count(*) from %1").arg(QLatin1String(table))),
                  QList<QStringList>({{"0"}}))
            << table;
    // The connection belongs to the fixture and is used after the event, so the failed copy must
    // not leave its transaction open on it.
    EXPECT_FALSE(conn->isInTransaction());
}

TEST_F(NCAClusterLeaveTest, AJoinWithoutALocalDeploymentFileCompletesAndMakesNoEmptyOne)
{
    sql(QStringLiteral("delete from NCA_NODES where NODE_ID <> 1"));
    // Without the file there are no local plugins to bring along, which is a normal state and not
    // an error. The handler has to notice this before it connects, since opening the path would
    // create an empty database.
    ASSERT_TRUE(QFile::remove(deploymentDb()));
    NCADeploymentHandler deployment(NCAEventDispatcher::get());
    NCAJoinClusterEvent event(NCAEventId::ClusterJoinEnded, NCA::_config, conn.Get());
    NCAEventDispatcher::get()->processEvent(event);

    EXPECT_FALSE(log().contains(QStringLiteral("Cannot complete join cluster tasks"))) << log().toStdString();
    EXPECT_FALSE(QFile::exists(deploymentDb()));
    EXPECT_EQ(rows(QStringLiteral("select count(*) from deployment_plugins_status")), QList<QStringList>({{"0"}}));
}
#endif

} // namespace
