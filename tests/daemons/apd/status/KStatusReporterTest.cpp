// The node status reporter on an installation's SQLite deployment database:
// its node row, the health checks against a local HTTP(S) server, and the
// memory, CPU and session samples that reach the statistics reporter.
#include "../ApdConfigFixture.h"
#include "ApacheVHostConfiguration.h"
#include "KDaemonStatsReporter.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDeplAppStatus.h"
#include "KException.h"
#include "KStatsAggregator.h"
#include "KStatusReporter.h"
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "TestSqlScript.h"
#include "TestWait.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpServer>
#include <QtSql/QSqlQuery>

#include <functional>

#include <sys/stat.h>

namespace
{
// Drives the node status reporter against a scratch installation and reads what it leaves in the
// SQLite database. SetUp writes the statistics settings, loads a configuration for node 3 and
// creates the deployment schema, so a test can start from application(), which stores a deployed
// row for that node. The test then either calls healthCheckApp directly or lets the reporter's own
// thread make a pass, and checks the outcome through health() or nodeRows(). Changes made behind
// the reporter's back go straight to the database file, so that a later value can be traced to the
// reporter's own write.
class KStatusReporterTest : public ApdConfigFixture
{
protected:
    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv for its whole life, so they are
        // static and not locals of this call.
        static int argc = 1;
        static char name[] = "KStatusReporterTest";
        static char* argv[] = {name, nullptr};
        // A process may hold one application object. The derived IIS fixture inherits this
        // function and runs it again for its own suite, so an existing instance is kept, and none
        // is deleted here.
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void SetUp() override
    {
        ApdConfigFixture::SetUp();
        // A fatal assertion in the base class leaves just that function, so without this check the
        // set-up would go on with a half-made installation.
        if (HasFatalFailure())
            return;
        statsDir = install.path(QStringLiteral("var/stats"));
        ASSERT_TRUE(QDir().mkpath(statsDir));
        // Written before loadConfig, so that the configuration made next can carry it. The daily
        // interval of 1 puts the next statistics boundary one second away, which the session
        // sample test waits for.
        install.writeFile(QStringLiteral("etc/conf.d/statistics.ini"),
                          "kovo_statistics.enable=1\nkovo_statistics.data_dir=\"" + statsDir.toUtf8()
                              + "\"\nkovo_statistics.report_interval_daily=1\n");
        // Node 3 is also the node_id that application() stores; the two must agree for a pass of
        // the reporter to find the rows.
        config = loadConfig(QByteArray(), "kovo.node_id=3");
        ASSERT_TRUE(db.initSqlite(install.path(QStringLiteral("var/db/deployment.db")), QString()));
        conn = db.getConnection();
        QSqlDatabase handle = conn->getDatabase();
        QString error;
        ASSERT_TRUE(TestSqlScript::run(handle, install.path(QStringLiteral("share/deployment_sqlite_create_database.sql")),
                                       &error))
            << error.toStdString();
        // The limit is a static member shared by the tests of the process. One test lowers it to
        // 1500, so it is put back both here and in TearDown.
        KStatusReporter::healthCheckTimeoutMs = 30000;
    }
    void TearDown() override
    {
        KStatusReporter::healthCheckTimeoutMs = 30000;
        // Lets go of the connection before the base class takes down what it set up.
        conn = KDbConnectionPtr();
        ApdConfigFixture::TearDown();
    }

    QList<QStringList> rows(const QString& select) { return TestSqlScript::rows(conn->getDatabase(), select); }
    QList<QStringList> nodeRows() { return rows(QStringLiteral("select node_id, status from deployment_nodes_status order by node_id")); }

    /// Waits up to 20 s for `condition`, serving Qt events meanwhile.
    static bool waitFor(const std::function<bool()>& condition)
    {
        return TestWait::waitServingEvents(condition, 20000);
    }

    /// A stored current row of this node.
    KDeplAppStatus application(const QString& baseUrl, const QString& healthPath, const QByteArray& status = KDeplAppStatus::ACTIVE)
    {
        // The row points at var/apps as its directory, because a missing directory ends the check
        // before any request. The status defaults to ACTIVE since a row in another state is not
        // asked in an ordinary check. The save gives the row the app_status_id by which health()
        // finds it.
        KDeplAppStatus row;
        row.version.app.base_url = baseUrl;
        row.version.descriptor.package_entry.name = QStringLiteral("shop");
        row.version.descriptor.package_entry.version = QStringLiteral("1.0");
        row.version.health_check_path = healthPath;
        row.status = status;
        row.node_id = 3;
        row.install_path = install.path(QStringLiteral("var/apps"));
        row.save(conn);
        return row;
    }
    QStringList health(const KDeplAppStatus& row)
    {
        // With no matching row, value(0) gives an empty list, so a comparison fails with a
        // readable difference and does not read out of range.
        return rows(QStringLiteral("select health_status, health_message from deployment_app_status where "
                                   "app_status_id=%1").arg(row.app_status_id)).value(0);
    }

    KDConfig config{QString()};
    QString statsDir;
    KDb db;
    // Declared after db, so it is destroyed before the pool it came from.
    KDbConnectionPtr conn;
};

// The body is what a failed check is expected to store as its message. The reason phrase is
// "Status" for everything but 200, so it cannot be mistaken for that message.
TestHttpServer::Reply reply(int status, const QByteArray& body, TestHttpServer::Reply::Mode mode = TestHttpServer::Reply::Complete)
{
    TestHttpServer::Reply r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Status";
    r.body = body;
    r.mode = mode;
    return r;
}
} // namespace

TEST_F(KStatusReporterTest, TheNodesRowIsWrittenRefreshedOnRequestAndDeletedAtStop)
{
    KStatusReporter reporter;
    reporter.setConf(config);
    // The thread is not running yet: setConf itself writes the row.
    EXPECT_EQ(nodeRows(), (QList<QStringList>{{"3", "DAEMON_STATUS_OK"}}));
    // With the time set to zero directly in the file, a positive value can come only from a later
    // write of the reporter.
    TestSqlScript::execOnSqliteFile(install.path(QStringLiteral("var/db/deployment.db")),
                                    QStringLiteral("update deployment_nodes_status set last_updated=0"));
    reporter.start();
    // The first pass writes the row again at once.
    EXPECT_TRUE(waitFor([&] {
        return rows(QStringLiteral("select last_updated from deployment_nodes_status")).value(0).value(0).toLongLong() > 0;
    }));
    // Zeroed a second time, so that the write of the first pass cannot satisfy the wait after the
    // request.
    TestSqlScript::execOnSqliteFile(install.path(QStringLiteral("var/db/deployment.db")),
                                    QStringLiteral("update deployment_nodes_status set last_updated=0"));
    reporter.requestVhostsUpdate();
    EXPECT_TRUE(waitFor([&] {
        return rows(QStringLiteral("select last_updated from deployment_nodes_status")).value(0).value(0).toLongLong() > 0;
    }));
    // The stop waits for the thread to end, so the finished state, the deleted row and the log
    // line can be checked at once, without a wait.
    reporter.stop();
    EXPECT_TRUE(reporter.isFinished());
    EXPECT_TRUE(nodeRows().isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("Status reporter exiting")).size(), 1);
}

TEST_F(KStatusReporterTest, ANewConfigurationMovesTheRowToTheNewNode)
{
    KStatusReporter reporter;
    reporter.setConf(config);
    const KDConfig five = loadConfig(QByteArray(), "kovo.node_id=5");
    reporter.setConf(five);
    // The comparison covers the whole table, so it also shows that the row of node 3 is gone and
    // not merely joined by that of node 5.
    EXPECT_EQ(nodeRows(), (QList<QStringList>{{"5", "DAEMON_STATUS_OK"}}));
}

TEST_F(KStatusReporterTest, AFirstConfigurationWhoseRowCannotBeWrittenStillBringsTheStatisticsAndLaterTheRow)
{
    // The database cannot take the row when the daemon starts.
    ASSERT_TRUE(QSqlQuery(conn->getDatabase()).exec(QStringLiteral("drop table deployment_nodes_status")));
    KStatusReporter reporter;
    // The failure to write the row reaches the caller, yet the reporter stays usable: the rest of
    // the test goes on with the same object and never calls setConf again.
    EXPECT_THROW(reporter.setConf(config), KException);
    // The configuration ends with its row; the samples do not wait for the
    // database: the next statistics step makes their reporter.
    EXPECT_EQ(reporter.statisticsReporter(), nullptr);
    // Called from the test's own thread, which is possible without a race because start() has not
    // been called yet.
    reporter.doUpdateStatistics();
    ASSERT_NE(reporter.statisticsReporter(), nullptr);
    ASSERT_NE(reporter.statisticsReporter()->getAggregator(), nullptr);
    EXPECT_FALSE(reporter.statisticsReporter()->getAggregator()->records.isEmpty());
    // The database is back: the thread's next write, on the same pool, makes the row.
    QSqlDatabase handle = conn->getDatabase();
    QString error;
    // The whole creation script runs a second time although one table is missing, so it has to
    // cope with the tables that are still there.
    ASSERT_TRUE(
        TestSqlScript::run(handle, install.path(QStringLiteral("share/deployment_sqlite_create_database.sql")), &error))
        << error.toStdString();
    reporter.start();
    // Node 3 comes from the configuration given before the exception, so setConf must have kept it
    // although it threw.
    EXPECT_TRUE(waitFor([&] { return nodeRows() == QList<QStringList>{{"3", "DAEMON_STATUS_OK"}}; }));
    reporter.stop();
    EXPECT_TRUE(nodeRows().isEmpty());
}

TEST_F(KStatusReporterTest, HealthFollowsTheAnswersOfTheApplication)
{
    TestHttpServer server;
    // The codes sit around the limit between healthy and failed: 399 still passes and 400 is the
    // first that fails. A redirect counts as an answer in itself, so 302 is healthy without a
    // second request.
    server.setReply("/ok", reply(200, "fine"));
    server.setReply("/found", reply(302, ""));
    server.setReply("/edge", reply(399, ""));
    server.setReply("/bad", reply(400, "bad request"));
    server.setReply("/boom", reply(500, "boom"));
    const QString base = server.url(QString());
    struct Case
    {
        QString path;
        QByteArray status;
        QString message;
        bool result;
    };
    // The paths come with and without a leading slash, and both forms must reach the same kind of
    // address: "ok" asks for /ok and "/found" for /found.
    const QList<Case> cases{
        {"ok", "HEALTH_OK", "", true},
        {"/found", "HEALTH_OK", "", true},
        {"edge", "HEALTH_OK", "", true},
        {"bad", "HEALTH_ERROR", "bad request", false},
        {"boom", "HEALTH_ERROR", "boom", false},
        // No health-check path: healthy without a request.
        {"", "HEALTH_OK", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        KDeplAppStatus row = application(base, c.path);
        // The result is checked apart from the stored status, because the two do not always agree:
        // the missing directory below stores an error and still returns true.
        EXPECT_EQ(KStatusReporter::healthCheckApp(conn, row, false, true, install.root()), c.result);
        EXPECT_EQ(health(row), (QStringList{QString::fromLatin1(c.status), c.message}));
    }
    // Six cases but five requests, as the empty path asks nothing. It also shows that the redirect
    // was not followed.
    EXPECT_EQ(server.requests().size(), 5);

    // A missing directory is an error without any request.
    KDeplAppStatus gone = application(base, QStringLiteral("ok"));
    // Changed in memory and not saved, so the check must go by the row it is handed and not by the
    // stored path.
    gone.install_path = install.path(QStringLiteral("var/apps/gone"));
    // True although HEALTH_ERROR is stored: the false results in these tests come from a
    // health-check request that failed or was refused, and none was tried here.
    EXPECT_TRUE(KStatusReporter::healthCheckApp(conn, gone, false, true, install.root()));
    EXPECT_EQ(health(gone), (QStringList{"HEALTH_ERROR", QStringLiteral("Application directory \"%1\" does not exist").arg(gone.install_path)}));
    EXPECT_EQ(server.requests().size(), 5);

    // The same result again is not written again.
    KDeplAppStatus boom = application(base, QStringLiteral("boom"));
    KStatusReporter::healthCheckApp(conn, boom, false, true, install.root());
    // Plants a text that the reporter never produces. Had the second check written its result, the
    // message would be "boom" again.
    TestSqlScript::execOnSqliteFile(install.path(QStringLiteral("var/db/deployment.db")),
                                    QStringLiteral("update deployment_app_status set health_message='kept' where "
                                                   "app_status_id=%1").arg(boom.app_status_id));
    KStatusReporter::healthCheckApp(conn, boom, false, true, install.root());
    EXPECT_EQ(health(boom), (QStringList{"HEALTH_ERROR", "kept"}));
}

/// IIS through a stand-in appcmd found under a temporary WINDIR: "list sites
/// /config" prints the sites of sites.xml, "list app <site/path>" the
/// matching line of apps.txt (failing without one).
class KStatusReporterIisTest : public KStatusReporterTest
{
protected:
    void SetUp() override
    {
        KStatusReporterTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(windir.isValid());
        // qgetenv returns an empty value both for an unset variable and for an empty one, so
        // whether it was set is remembered separately for TearDown.
        hadWindir = qEnvironmentVariableIsSet("WINDIR");
        savedWindir = qgetenv("WINDIR");
        qputenv("WINDIR", windir.filePath(QStringLiteral("win")).toUtf8());
        // On a POSIX system a backslash is an ordinary character in a file name. This is therefore
        // one file lying directly in the temporary directory, with a name that begins with "win\",
        // and it matches WINDIR followed by a Windows-style path. For the same reason the script's
        // dirname is the temporary directory, where sites.xml and apps.txt are written.
        const QString appcmd = windir.filePath(QStringLiteral("win\\system32\\inetsrv\\appcmd.exe"));
        // The search text includes the closing quote, so "Shop/" matches the line of the root
        // application and not that of "Shop/store". The exit code of grep is passed on: 1 when no
        // line matches, which stands for an application IIS does not have.
        TestFiles::write(appcmd, "#!/bin/sh\nD=\"$(dirname \"$0\")\"\n"
                                 "if [ \"$1 $2 $3\" = \"list sites /config\" ]; then cat \"$D/sites.xml\"; exit 0; fi\n"
                                 "if [ \"$1 $2\" = \"list app\" ]; then grep -F \"APP \\\"$3\\\"\" \"$D/apps.txt\"; exit $?; fi\n"
                                 "exit 1\n");
        // The script is run as a program, so the owner needs the execute right.
        QFile::setPermissions(appcmd, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The lists differ on purpose from the virtual hosts inserted below: Blog is a site
        // without any application, and Forum is a virtual host without a site.
        TestFiles::write(windir.filePath(QStringLiteral("sites.xml")),
                         "<site name=\"Shop\" id=\"2\"></site>\n<site name=\"Blog\" id=\"3\"></site>\n");
        TestFiles::write(windir.filePath(QStringLiteral("apps.txt")), "APP \"Shop/store\" (applicationPool:Shop)\n"
                                                                      "APP \"Shop/\" (applicationPool:Shop)\n");
        QString error;
        const QString ncaDb = install.path(QStringLiteral("var/db/nca.db"));
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(ncaDb, install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error))
            << error.toStdString();
        // The ids 1, 2 and 3 are the ones the tests hand to bound().
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
            ncaDb, QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, DOCUMENT_ROOT, UNIQUE_NAME) VALUES "
                                  "(1, 'Shop', '/srv/shop', 'Shop:80'), (2, 'Blog', '/srv/blog', 'Blog:80'), "
                                  "(3, 'Forum', '/srv/forum', 'Forum:80')"),
            &error))
            << error.toStdString();
        install.setGlobalDirective("kovo.webserver_type", "iis");
        // The configuration from the base SetUp was loaded before the directive changed, so it is
        // loaded again, and the next line makes sure that the type took effect.
        config = loadConfig();
        ASSERT_EQ(config.getWebServerType(), IIS);
    }
    void TearDown() override
    {
        if (hadWindir)
            qputenv("WINDIR", savedWindir);
        else
            qunsetenv("WINDIR");
        KStatusReporterTest::TearDown();
    }

    /// A row of this node bound to the vhosts, without a health-check path.
    KDeplAppStatus bound(const QString& baseUrl, const QList<qlonglong>& vhosts, bool defined = false)
    {
        // With an empty health-check path no request is sent, so the health of these rows depends
        // on IIS alone.
        KDeplAppStatus row = application(baseUrl, QString());
        // The flag is set in the database as well as in memory, because the test reads its rows
        // back through getByNodeId.
        if (defined)
            TestSqlScript::execOnSqliteFile(install.path(QStringLiteral("var/db/deployment.db")),
                                            QStringLiteral("update deployment_apps set is_defined=1 where app_id=%1")
                                                .arg(row.version.app.app_id));
        row.version.app.is_defined = defined;
        row.version.app.updateVhostsIds(conn, vhosts, 3);
        return row;
    }

    QTemporaryDir windir;
    bool hadWindir = false;
    QByteArray savedWindir;
};

TEST_F(KStatusReporterIisTest, TheSitesAndApplicationsOfIisDecideWhatIsCheckedAndTheHealth)
{
    // On two sites, but IIS has it on one only.
    KDeplAppStatus store = bound(QStringLiteral("http://shop:80/store"), {1, 2});
    // Only defined, not deployed here: never checked.
    KDeplAppStatus defined = bound(QStringLiteral("http://shop:80/defined"), {1}, true);
    // At the root of a site that has it, and of one that IIS does not have.
    KDeplAppStatus root = bound(QStringLiteral("http://shop:80/"), {1});
    KDeplAppStatus forum = bound(QStringLiteral("http://forum:80/"), {3});
    // The health of a row that nothing has checked yet. The rows that must stay untouched are
    // compared with it at the end.
    const QStringList before = health(root);

    KStatusReporter reporter;
    reporter.setConf(config);
    QList<KDeplAppStatus> rows = KDeplAppStatus::getByNodeId(conn, 3);
    QList<KDeplAppStatus> selected;
    reporter.verifyAppsConfig(rows, selected);
    QStringList urls;
    for (const KDeplAppStatus& row : selected)
        urls << row.version.app.base_url;
    // The order in which the rows were selected does not matter here, so the addresses are sorted
    // before the comparison.
    urls.sort();
    EXPECT_EQ(urls, (QStringList{"http://forum:80/", "http://shop:80/", "http://shop:80/store"}));
    // The "shop" in the text is the package name given by application(), while "Blog" is the name
    // of the site.
    const QStringList missingApp{"HEALTH_ERROR", "Application shop/Blog does not exist in IIS configuration"};
    EXPECT_EQ(health(store), missingApp);
    // The site check keeps the application's result: its sites exist.
    EXPECT_EQ(health(forum), (QStringList{"HEALTH_ERROR", "Application shop/Forum does not exist in IIS configuration"}));
    for (KDeplAppStatus& row : selected) {
        if (row.version.app.base_url == store.version.app.base_url) {
            // Without a health-check path this call would normally store HEALTH_OK. The error
            // found by verifyAppsConfig has to survive it, as the comparison after the loop shows.
            EXPECT_TRUE(KStatusReporter::healthCheckApp(conn, row, false, true, install.root()));
        }
    }
    EXPECT_EQ(health(store), missingApp);

    EXPECT_TRUE(KStatusReporter::healthCheckApp(conn, forum, false, true, install.root()));
    // The site itself is missing, so the website error replaces the application error stored a
    // moment ago.
    EXPECT_EQ(health(forum), (QStringList{"HEALTH_ERROR", "Application website \"Forum\" does not exist"}));
    EXPECT_TRUE(KStatusReporter::healthCheckApp(conn, root, false, true, install.root()));
    EXPECT_EQ(health(root), before);
    EXPECT_EQ(health(defined), before);

    // Not on IIS: every row is checked, and without a health check it is healthy.
    install.setGlobalDirective("kovo.webserver_type", "apache");
    KStatusReporter apache;
    apache.setConf(loadConfig());
    // Emptied so that the rows chosen under IIS do not count towards the size compared below.
    selected.clear();
    apache.verifyAppsConfig(rows, selected);
    // Equal sizes mean that the defined row, left out under IIS, is now included.
    EXPECT_EQ(selected.size(), rows.size());
    // The same call on the same row stored the website error above, so the stored error does not
    // outlast the change of web server.
    EXPECT_TRUE(KStatusReporter::healthCheckApp(conn, forum, false, true, install.root()));
    EXPECT_EQ(health(forum), (QStringList{"HEALTH_OK", ""}));
}

TEST_F(KStatusReporterTest, OnlyActiveApplicationsAreAskedUnlessTheCheckFollowsAnActivation)
{
    TestHttpServer server;
    server.setReply("/boom", reply(500, "boom"));
    KDeplAppStatus staging = application(server.url(QString()), QStringLiteral("boom"), KDeplAppStatus::STAGING_ERROR);
    // The server would answer 500, so the healthy result and the empty request list together show
    // that it was not asked.
    EXPECT_TRUE(KStatusReporter::healthCheckApp(conn, staging, false, true, install.root()));
    EXPECT_EQ(health(staging), (QStringList{"HEALTH_OK", ""}));
    EXPECT_TRUE(server.requests().isEmpty());
    // The third argument marks a check that follows an activation. It makes the reporter ask even
    // though the status is not ACTIVE.
    EXPECT_FALSE(KStatusReporter::healthCheckApp(conn, staging, true, true, install.root()));
    EXPECT_EQ(health(staging), (QStringList{"HEALTH_ERROR", "boom"}));
}

TEST_F(KStatusReporterTest, AnUnknownHostIsAskedOnLocalhostWithItsNameAsHostHeader)
{
    TestHttpServer server;
    server.setReply("/app/health.php", reply(200, "ok"));
    // The top-level domain "invalid" is reserved and never resolves. The port is kept when the
    // host changes to localhost, so the request still reaches this server.
    KDeplAppStatus row = application(QStringLiteral("http://appshost.invalid:%1/app").arg(server.port()),
                                     QStringLiteral("health.php"));
    EXPECT_TRUE(KStatusReporter::healthCheckApp(conn, row, false, true, install.root()));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].target, QByteArray("/app/health.php"));
    // The name is expected without the port, although the base URL has one.
    EXPECT_EQ(server.requests()[0].header("Host"), QByteArray("appshost.invalid"));
    EXPECT_EQ(log.linesWith(QStringLiteral(". Hostname not recognized - will use localhost")).size(), 1);
}

TEST_F(KStatusReporterTest, TheDefaultServerIsAskedOnItsDetectedPortWithoutHostHeader)
{
    TestHttpServer server;
    server.setReply("/shop/health.php", reply(200, "ok"));
    // The port comes from the default virtual host's file, as the writers detect it.
    install.writeFile(QStringLiteral("etc/sites.d/kovo-default-vhost-%1.conf").arg(server.port()), "");
    ApacheVHostConfiguration detect{QUrl(QStringLiteral("http://<default-server>/shop"))};
    detect.setConfig(&config);
    // Asserted first, because with another detected port the check would ask a different server
    // and fail for the wrong reason.
    ASSERT_EQ(ApacheVHostConfiguration::detectedDefaultPort(), int(server.port()));
    // The leading slash does not make the path absolute: it is appended to /shop and gives
    // /shop/health.php.
    KDeplAppStatus row = application(QStringLiteral("http://<default-server>/shop"), QStringLiteral("/health.php"));
    EXPECT_TRUE(KStatusReporter::healthCheckApp(conn, row, false, true, install.root()));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].target, QByteArray("/shop/health.php"));
    EXPECT_NE(server.requests()[0].header("Host"), QByteArray("<default-server>"));
}

TEST_F(KStatusReporterTest, NoAnswerOrNoServerIsAFailedCheckWithinTheBound)
{
    TestHttpServer server;
    server.setReply("/hang", reply(200, "", TestHttpServer::Reply::Silent));
    // Short enough for the test, and not a whole second, so the message must show the fraction:
    // 1500 ms becomes "1.5 seconds".
    KStatusReporter::healthCheckTimeoutMs = 1500;
    KDeplAppStatus hanging = application(server.url(QString()), QStringLiteral("hang"));
    EXPECT_FALSE(KStatusReporter::healthCheckApp(conn, hanging, false, true, install.root()));
    EXPECT_EQ(health(hanging), (QStringList{"HEALTH_ERROR", "Health check request timed out after 1.5 seconds"}));

    // A port nobody listens on: the network's own error text.
    QTcpServer probe;
    // Listening without a port number lets the system choose a free one. The number has to be read
    // before close(), and after it a connection to that port is refused.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    KDeplAppStatus refused = application(QStringLiteral("http://127.0.0.1:%1/").arg(port), QStringLiteral("x"));
    EXPECT_FALSE(KStatusReporter::healthCheckApp(conn, refused, false, true, install.root()));
    EXPECT_EQ(health(refused).value(0), QStringLiteral("HEALTH_ERROR"));
    // The wording belongs to the network library, so only the word it is expected to contain is
    // checked, in any case.
    EXPECT_TRUE(health(refused).value(1).contains(QStringLiteral("refused"), Qt::CaseInsensitive))
        << health(refused).value(1).toStdString();
}

TEST_F(KStatusReporterTest, AHealthCheckUrlThatIsNoHttpOrHttpsUrlIsNotAsked)
{
    // A root 0600 file that the row's base URL and health-check path name.
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString secret = TestFiles::write(outside.filePath(QStringLiteral("secret")), "root's secret");
    ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
    TestHttpServer server;
    // If the ftp address or the one without a scheme were asked, this answer would put "asked"
    // into the message instead of the refusal.
    server.setReply("/secret", reply(500, "asked"));
    // Joined with the path, the first two name the file created above. The upper-case one is there
    // because URL schemes ignore case, so a plain comparison with "file" would miss it.
    const QString cases[] = {
        QStringLiteral("file://") + outside.path(),
        QStringLiteral("FILE://") + outside.path(),
        QStringLiteral("ftp://127.0.0.1:%1").arg(server.port()),
        QStringLiteral("127.0.0.1:%1").arg(server.port()),
    };
    for (const QString& baseUrl : cases) {
        SCOPED_TRACE(baseUrl.toStdString());
        KDeplAppStatus row = application(baseUrl, QStringLiteral("secret"));
        EXPECT_FALSE(KStatusReporter::healthCheckApp(conn, row, false, true, install.root()));
        EXPECT_EQ(health(row), (QStringList{QStringLiteral("HEALTH_ERROR"),
                                            QStringLiteral("Health check URL %1/secret is refused: it is not an http or "
                                                           "https URL").arg(baseUrl)}));
    }
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(TestFiles::read(secret), QByteArray("root's secret"));
}

TEST_F(KStatusReporterTest, HttpsWorksWithACertificateMadeForTheTest)
{
    QTemporaryDir certs;
    QString certificate, key;
    ASSERT_TRUE(TestHttpServer::makeSelfSignedCertificate(certs.path(), certificate, key));
    TestHttpServer server(certificate, key);
    server.setReply("/ok", reply(200, "ok"));
    // Every round stores a new row, so the second result cannot be left over from the first.
    for (const bool validate : {false, true}) {
        KDeplAppStatus row = application(server.url(QString()), QStringLiteral("ok"));
        EXPECT_TRUE(KStatusReporter::healthCheckApp(conn, row, false, validate, install.root())) << validate;
        EXPECT_EQ(health(row), (QStringList{"HEALTH_OK", ""}));
    }
}

TEST_F(KStatusReporterTest, APassChecksTheNodesApplicationsAndStopsQuicklyWhileOneHangs)
{
    TestHttpServer server;
    server.setReply("/boom", reply(500, "boom"));
    server.setReply("/hang", reply(200, "", TestHttpServer::Reply::Silent));
    KDeplAppStatus boom = application(server.url(QString()), QStringLiteral("boom"));
    KStatusReporter reporter;
    reporter.setConf(config);
    reporter.start();
    EXPECT_TRUE(waitFor([&] { return health(boom).value(0) == QStringLiteral("HEALTH_ERROR"); }));
    // Stopped before the hanging row is stored, so this reporter never gets to it.
    reporter.stop();

    // A pass stuck in a request that never ends: the stop still ends it.
    application(server.url(QString()), QStringLiteral("hang"));
    KStatusReporter stuck;
    stuck.setConf(config);
    stuck.start();
    // The first reporter asked /boom once, the second asks it again, and /hang makes three. That
    // last request is never answered, so the thread is still inside it when stop() is called.
    EXPECT_TRUE(waitFor([&] { return server.requests().size() >= 3; }));
    QElapsedTimer timer;
    timer.start();
    stuck.stop();
    // The health-check limit is 30 seconds here, so a stop that waited for the request to time out
    // would miss this bound.
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_TRUE(nodeRows().isEmpty());
}

TEST_F(KStatusReporterTest, SessionEntriesAreCountedAndRemovedButStatisticsFilesStay)
{
    // The number before the underscore is the application id: 12_a and 12_b.x give two sessions
    // for 12, and 7_c one for 7. A dot alone does not rule a file out, but the endings .kstat and
    // .kurlscp do, even after a number and an underscore as in 3_x.kstat. abc_d has no number and
    // is left alone.
    for (const char* name : {"12_a", "12_b.x", "7_c", "abc_d", "77.kstat", "3_x.kstat", "5_u.kurlscp"})
        TestFiles::write(statsDir + QLatin1Char('/') + QLatin1String(name), "x");
    KStatusReporter reporter;
    reporter.setConf(config);
    EXPECT_EQ(reporter.getSessionsCount(), (QMap<int, quint64>{{7, 1}, {12, 2}}));
    EXPECT_EQ(QDir(statsDir).entryList(QDir::Files, QDir::Name),
              (QStringList{"3_x.kstat", "5_u.kurlscp", "77.kstat", "abc_d"}));
}

TEST_F(KStatusReporterTest, MemoryCpuAndSessionRecordsReachTheStatisticsReporter)
{
    KStatusReporter reporter;
    reporter.setConf(config);
    ASSERT_NE(reporter.statisticsReporter()->getAggregator(), nullptr);
    reporter.doUpdateStatistics();
    // The first step flushes (nothing yet) and takes the memory and CPU samples at once.
    const auto types = [&] {
        // Sorted by value because the order of the records is not what is tested. The expected
        // list below must therefore be in ascending order of the type constants.
        QList<qint32> result;
        for (const KStatisticsRecord& record : reporter.statisticsReporter()->getAggregator()->records)
            result << record.type;
        std::sort(result.begin(), result.end());
        return result;
    };
    EXPECT_EQ(types(), (QList<qint32>{KStatisticsRecord::General_AvgMemoryUsage, KStatisticsRecord::General_AvgCpuUsage}));
    // Sessions after the next interval boundary (one second here).
    TestFiles::write(statsDir + QStringLiteral("/4_session"), "x");
    EXPECT_TRUE(waitFor([&] {
        // The thread is not started, so the wait itself drives the steps until the interval has
        // passed and the sessions are counted.
        reporter.doUpdateStatistics();
        return types().contains(KStatisticsRecord::General_ActiveSessions);
    }));
    for (const KStatisticsRecord& record : reporter.statisticsReporter()->getAggregator()->records) {
        if (record.type == KStatisticsRecord::General_ActiveSessions) {
            // The id comes from the file name: 4_session is one session of application 4.
            EXPECT_EQ(record.appId, 4);
            EXPECT_EQ(record.counter, 1);
        }
        if (record.type == KStatisticsRecord::General_AvgMemoryUsage) {
            EXPECT_GT(record.counter, 0);
        }
    }
}

TEST_F(KStatusReporterTest, SamplesFromTheSystemFilesAndTheirFaults)
{
    KStatusReporter reporter;
    const QString meminfo = install.path(QStringLiteral("meminfo"));
    const QString stat = install.path(QStringLiteral("stat"));
    reporter.setProcFiles(meminfo, stat);
    TestFiles::write(meminfo, "MemTotal:        2048000 kB\nMemFree:         1024000 kB\nBuffers:  1 kB\n");
    // (2048000 - 1024000) kB / 1024 = 1000, so the result is in megabytes.
    EXPECT_EQ(reporter.getMemoryUsage(), 1000);
    TestFiles::write(meminfo, "MemTotal: 2048000 kB\n");
    // Without a MemFree line there is no difference to take, and the answer is 0 and not the
    // total.
    EXPECT_EQ(reporter.getMemoryUsage(), 0);
    EXPECT_EQ(reporter.getMemoryUsage(), 0);
    QFile::remove(meminfo);
    EXPECT_EQ(reporter.getMemoryUsage(), 0);
    // One warning until a reading succeeds again.
    EXPECT_EQ(log.linesWith(QStringLiteral("WARNING] Unable to resolve memory usage from /proc/meminfo .")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("WARNING] Unable to read memory usage")).isEmpty());

    TestFiles::write(stat, "cpu  100 0 100 800 0 0\ncpu0 1 2 3 4\n");
    // Sets the baseline: usage is the share between two readings, so the first result says nothing
    // here.
    reporter.getCpuUsage();
    TestFiles::write(stat, "cpu  150 0 150 900 0 0\n");
    // The busy counters grow from 200 to 300 and the idle one from 800 to 900, so 100 of 200
    // jiffies were busy: 50 percent. The line of the single processor cpu0 does not count.
    EXPECT_EQ(reporter.getCpuUsage(), 50);
    EXPECT_EQ(reporter.getCpuUsage(), 0); // no jiffies passed
    TestFiles::write(stat, "cpu  10 0 10 10 0 0\n");
    EXPECT_EQ(reporter.getCpuUsage(), 0); // counters went backwards: a new baseline
    TestFiles::write(stat, "cpu  20 0 10 10 0 0\n");
    // Measured from the lowered counters just read: 10 more busy, none idle.
    EXPECT_EQ(reporter.getCpuUsage(), 100);
    // Counters near the end of their range: the share still lies within 0 to 100.
    TestFiles::write(stat, "cpu  0 0 0 0\n");
    reporter.getCpuUsage();
    // Each of the first two counters is the largest 64-bit value, so their sum no longer fits in
    // 64 bits. Against 3 idle jiffies the share must still come out as 100.
    TestFiles::write(stat, "cpu  18446744073709551615 18446744073709551615 0 3\n");
    EXPECT_EQ(reporter.getCpuUsage(), 100);
    // The busy counters stay the same and only the idle one grows, by nearly the whole range, so
    // the share is 0.
    TestFiles::write(stat, "cpu  18446744073709551615 18446744073709551615 0 18446744073709551615\n");
    EXPECT_EQ(reporter.getCpuUsage(), 0);

    KStatusReporter real;
    // Without setProcFiles the reporter reads the system's own files, so only a positive value can
    // be expected.
    EXPECT_GT(real.getMemoryUsage(), 0);
}
