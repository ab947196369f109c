// An application put on and taken off Apache virtual hosts: the vhost's
// document root through the node agent (tasks 53 and 55) or an alias file,
// the "active" link, the bindings, the restart and the audit trail. The
// alias writer is a recording one: the files themselves are the writers'.
#include "../NcaTaskConsumer.h"
#include "../daemon/DaemonFixture.h"

#include "KDAliasWriter.h"
#include "KDCommon.h"
#include "KDDeploymentManager.h"
#include "KDeplAppStatus.h"
#include "KDeplTask.h"
#include "KJSONRoot.h"
#include "TestSqlScript.h"
#include "ThrownText.h"
#include "../vhosts/WebServerSyntax.h"

#include <QtCore/QTemporaryDir>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace
{
// Keeps a line of text for what it is asked to do and writes no file, so a test can compare the
// whole sequence of alias changes, order included.
struct RecordingAliases : public KDAliasWriter
{
    bool merge(const QUrl& url, const Aliases& aliases, QString&) override
    {
        // One line is recorded per alias, not per call, so a merge with an empty list leaves no
        // trace in `calls`.
        for (const auto& alias : aliases)
            calls << QStringLiteral("merge %1 %2 -> %3").arg(KDDeploymentManager::urlText(url), alias.first, alias.second);
        // Reports success, so the manager carries on as it would after a real file had been
        // written.
        return true;
    }
    void remove(const QUrl& url, const QString& path) override
    {
        calls << QStringLiteral("remove %1 %2").arg(KDDeploymentManager::urlText(url), path);
    }
    // Nothing clears this list during a test: a later expectation also sees the lines of earlier
    // steps.
    QStringList calls;
};

// Sets up a daemon with its own node agent database, three vhosts on port 80 and a recording alias
// writer. `application()` then puts an installed version into the deployment tables, and a test
// drives the manager directly instead of queueing a task and running a daemon pass.
class KDWebServerConfTest : public DaemonFixture
{
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        // A fatal assertion in the base class ends only that function, so the failure has to be
        // checked here before the daemon and the installation folder are used.
        if (HasFatalFailure())
            return;
        manager = KDDeploymentManager::instance();
        createNcaDb();
        nca(QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, PORT, OWNER, IS_DEFAULT, UNIQUE_NAME, DOCUMENT_ROOT) "
                           "VALUES (1, '__default__', 80, 1, 1, '__default__:80', '/srv/www')"));
        // Vhost 3 has OWNER 0 where vhost 4 has OWNER 2. The tests rely on the difference: an
        // application at the root of vhost 3 is served through a document root task, one at the
        // root of vhost 4 through an alias.
        nca(QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, PORT, OWNER, IS_DEFAULT, UNIQUE_NAME, DOCUMENT_ROOT) "
                           "VALUES (3, 'shop.test', 80, 0, 0, 'shop.test:80', '/srv/shop')"));
        nca(QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, PORT, OWNER, IS_DEFAULT, UNIQUE_NAME, DOCUMENT_ROOT) "
                           "VALUES (4, 'other.test', 80, 2, 0, 'other.test:80', '/srv/other')"));
        for (int id : {1, 3, 4})
            nca(QStringLiteral("INSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, IS_SSL, HOSTNAME, PORT, ADDRESS) VALUES (%1, 0, '', "
                               "80, '*')")
                    .arg(id));
        aliases = new RecordingAliases;
        // The manager takes ownership here; the fixture keeps a plain pointer just to read the
        // recorded calls.
        manager->setAliasWriters(std::unique_ptr<KDAliasWriter>(aliases), nullptr);
        // The settings take effect with the reload that follows, so the file has to be written
        // first. The timeout bounds how long a test waits for a restart that nobody carries out.
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")),
                                    {{"kovo_deployment.use_symlinks_for_conf", "1"},
                                     {"kovo_deployment.webserver.restart_timeout", "5"}});
        daemon->doReloadConfiguration();
    }
    // The assertion returns from this helper only: after a failed statement the test is marked as
    // failed but still runs on.
    void nca(const QString& statement)
    {
        QString error;
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(ncaDb(), statement, &error)) << error.toStdString();
    }
    // Returns one string per row, with the row's columns joined by '|'. A database that cannot be
    // opened gives an empty list, the same as a query without rows.
    QStringList ncaColumn(const QString& select)
    {
        QStringList values;
        const QString name = QStringLiteral("nca-column");
        {
            // The handle lives in a block of its own because Qt wants no QSqlDatabase object left
            // when removeDatabase() is called. Removing the connection also frees its fixed name
            // for the next call.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(ncaDb());
            if (db.open())
                for (const QStringList& row : TestSqlScript::rows(db, select))
                    values << row.join(QLatin1Char('|'));
        }
        QSqlDatabase::removeDatabase(name);
        return values;
    }
    /// The application at the URL, version `version`, bound to the vhosts on node 0.
    KDeplAppStatus application(const QString& baseUrl, const QString& version, const QList<int>& vhosts,
                               const QString& appDir = QStringLiteral("app"),
                               const QString& docRoot = QStringLiteral("app/public"))
    {
        // The manager's view of the application folder and the document root comes from this text.
        // It uses double quotes throughout because it is placed between single quotes in the SQL
        // below.
        const QString descriptor =
            QStringLiteral("<?xml version=\"1.0\"?><package version=\"2.0\"><name>shop</name><version><release>%1"
                           "</release></version><appdir>%2</appdir><docroot>%3</docroot></package>")
                .arg(version, appDir, docRoot);
        // cleanPath() folds doubled slashes, so the stored path can be compared as text with the
        // target of a link.
        const QString installPath = QDir::cleanPath(install.path(QStringLiteral("var/apps/") +
                                                                 KDDeploymentManager::pathFromUrl(baseUrl) + QLatin1Char('/') + version));
        // The folder is `public` directly under the install path, without the appdir: a docroot of
        // `app/public` with appdir `app`, or `data/public` with appdir `data`, both end up as
        // <install path>/public.
        EXPECT_TRUE(QDir().mkpath(installPath + QStringLiteral("/public")));
        sql(QStringLiteral("INSERT INTO deployment_packages (name, version, package_descriptor) VALUES ('shop', '%1', '%2')")
                .arg(version, descriptor));
        // MAX(package_id) picks the package inserted just above. The statements below build on one
        // another in the same way, so their order has to stay: package, task descriptor,
        // application, version, status.
        sql(QStringLiteral("INSERT INTO deployment_tasks_descriptors (package_id, base_url) SELECT MAX(package_id), '%1' "
                           "FROM deployment_packages")
                .arg(baseUrl));
        // The application row is made for the first version at a URL only. A second call with the
        // same URL adds a version to the same application, which is how the tests set up an
        // upgrade.
        if (column(QStringLiteral("SELECT COUNT(*) FROM deployment_apps WHERE base_url = '%1'").arg(baseUrl)) ==
            QStringList{QStringLiteral("0")})
            sql(QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES ('%1', 'shop')").arg(baseUrl));
        sql(QStringLiteral("INSERT INTO deployment_apps_versions (app_id, task_descriptor_id) SELECT (SELECT app_id FROM "
                           "deployment_apps WHERE base_url = '%1'), MAX(task_descriptor_id) FROM deployment_tasks_descriptors")
                .arg(baseUrl));
        sql(QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id, install_path) "
                           "SELECT MAX(app_version_id), 'ACTIVATING', 0, '%1' FROM deployment_apps_versions")
                .arg(installPath));
        KDbConnectionPtr connection = daemon->database()->getConnection();
        // Relies on the list ending with the newest status, the one inserted just above.
        KDeplAppStatus status = KDeplAppStatus::getAllByNodeId(connection, 0).last();
        // A binding belongs to the application, not to a version. A second version therefore
        // passes an empty list and shares the bindings made with the first; tests that attach the
        // application themselves pass an empty list too.
        for (int id : vhosts)
            status.version.app.updateVhostStatus(connection, status.version.app.app_id, id, 0, "ATTACHED", QString());
        return status;
    }
    // Gives one "vhost:status:message" text per binding, such as "3:ATTACHED:". IFNULL is needed
    // because joining a NULL message with || would turn the whole text into NULL.
    QStringList bindings()
    {
        return column(QStringLiteral("SELECT vhost_id || ':' || status || ':' || IFNULL(last_message, '') FROM "
                                     "deployment_apps_vhosts_status ORDER BY vhost_id"));
    }

    KDDeploymentManager* manager = nullptr;
    // Owned by the manager. It must not be used once a test has given the manager other writers.
    RecordingAliases* aliases = nullptr;
};
} // namespace

// The document root is set to the "active" link and not to a version's folder, so a new version
// needs the link moved but no restart.
TEST_F(KDWebServerConfTest, TheRootOfAnOrdinaryVhostIsServedThroughItsDocumentRoot)
{
    // Stands in for the node agent and has to be running before the manager queues its task.
    NcaTaskConsumer agent(ncaDb(), {}, true);
    KDeplAppStatus first = application(QStringLiteral("http://shop.test/"), QStringLiteral("1.0"), {3});
    // The path is worked out from the status before the link exists. It is the same for both
    // versions, which lets the second half of the test check it again.
    const QString active = kdGetSymLinkForAppStatus(first);
    bool restart = false;
    QString served;
    manager->doModifyApacheConf(first, 3, daemon->database()->getConnection(), restart, served);
    EXPECT_TRUE(restart);
    EXPECT_EQ(served, active + QLatin1Char('/'));
    EXPECT_EQ(QFileInfo(active).symLinkTarget(), QDir::cleanPath(first.install_path + QStringLiteral("/public")));
    EXPECT_TRUE(aliases->calls.isEmpty());
    // A fatal check, because the lines below read the first row.
    ASSERT_EQ(agent.taskIds(), QList<int>{53});
    const KJSONRoot payload(agent.rows().at(0).extraData);
    const KJSONElement array = payload.toElement();
    const KJSONElement item = array.arrayItem(0);
    EXPECT_EQ(item.namedObject(QStringLiteral("vhostId")).toInt(), 3);
    EXPECT_EQ(item.namedObject(QStringLiteral("docroot")).toString(), active);
    // Both entries name the link without the trailing slash that `served` carries.
    EXPECT_EQ(item.namedObject(QStringLiteral("real_docroot")).toString(), active);

    // The next version re-points the link: no restart needed, the same document root again.
    KDeplAppStatus second = application(QStringLiteral("http://shop.test/"), QStringLiteral("2.0"), {});
    // Cleared by hand, so that a false value afterwards shows that the second call did not ask for
    // a restart.
    restart = false;
    manager->doModifyApacheConf(second, 3, daemon->database()->getConnection(), restart, served);
    EXPECT_FALSE(restart);
    EXPECT_EQ(QFileInfo(active).symLinkTarget(), QDir::cleanPath(second.install_path + QStringLiteral("/public")));
    EXPECT_EQ(agent.taskIds(), (QList<int>{53, 53}));
}

// Covers three ways to an alias: a path below the root, the root of the default server, and the
// root of a vhost whose OWNER is 2. None of them changes a document root.
TEST_F(KDWebServerConfTest, OtherPathsTheDefaultServerAndManagedVhostsGetAnAlias)
{
    KDeplAppStatus shop = application(QStringLiteral("http://<default-server>/shop"), QStringLiteral("1.0"), {1});
    bool restart = false;
    QString served;
    manager->doModifyApacheConf(shop, 1, daemon->database()->getConnection(), restart, served);
    const QString active = kdGetSymLinkForAppStatus(shop);
    KDeplAppStatus root = application(QStringLiteral("http://<default-server>/"), QStringLiteral("1.0"), {1});
    manager->doModifyApacheConf(root, 1, daemon->database()->getConnection(), restart, served);
    KDeplAppStatus managed = application(QStringLiteral("http://other.test/"), QStringLiteral("1.0"), {4});
    manager->doModifyApacheConf(managed, 4, daemon->database()->getConnection(), restart, served);
    EXPECT_EQ(aliases->calls,
              (QStringList{QStringLiteral("merge http://<default-server>:80/shop /shop -> %1/").arg(active),
                           QStringLiteral("merge http://<default-server>:80/ / -> %1/").arg(kdGetSymLinkForAppStatus(root)),
                           QStringLiteral("merge http://other.test:80/ / -> %1/").arg(kdGetSymLinkForAppStatus(managed))}));
}

// The document root has to lie inside the appdir: with appdir `data`, `public` is refused and
// `data/public` is accepted.
TEST_F(KDWebServerConfTest, ADocumentRootOutsideTheApplicationAndAnUnknownVhostAreRefused)
{
    KDeplAppStatus outside = application(QStringLiteral("http://<default-server>/data"), QStringLiteral("1.0"), {1},
                                         QStringLiteral("data"), QStringLiteral("public"));
    bool restart = false;
    QString served;
    EXPECT_EQ(thrownText([&] { manager->doModifyApacheConf(outside, 1, daemon->database()->getConnection(), restart, served); }),
              QStringLiteral("docRoot public is not in data"));
    KDeplAppStatus inside = application(QStringLiteral("http://<default-server>/inside"), QStringLiteral("1.0"), {1},
                                        QStringLiteral("data"), QStringLiteral("data/public"));
    // No row of NCA_VHOSTS has the id 99. The same status is used again below with vhost 1, so the
    // refusal must not leave anything behind that blocks a later attempt.
    EXPECT_EQ(thrownText([&] { manager->doModifyApacheConf(inside, 99, daemon->database()->getConnection(), restart, served); }),
              QStringLiteral("KDDeploymentManager::doModifyApacheConf: Invalid vhost id 99"));
    manager->doModifyApacheConf(inside, 1, daemon->database()->getConnection(), restart, served);
    // The appdir is dropped on the way to the disk: `data/public` is linked as <install
    // path>/public.
    EXPECT_EQ(QFileInfo(kdGetSymLinkForAppStatus(inside)).symLinkTarget(), inside.install_path + QStringLiteral("/public"));
}

TEST_F(KDWebServerConfTest, AVhostNameThatIsNoHostNameFailsTheAttachAndNeverReachesTheDefaultServer)
{
    // A name with a line end would carry a directive of its own into a web-server file.
    nca(QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, PORT, OWNER, IS_DEFAULT, UNIQUE_NAME, DOCUMENT_ROOT) "
                       "VALUES (5, 'evil.example' || char(10) || 'ServerAlias injected.example', 8081, 0, 0, 'evil:8081', "
                       "'/srv/evil')"));
    nca(QStringLiteral("INSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, IS_SSL, HOSTNAME, PORT, ADDRESS) VALUES (5, 0, '', 8081, '*')"));
    // The line end appears as the four characters \x0a, which keeps the message itself on one line
    // in the log and in the binding's row.
    const QString refusal = QStringLiteral("The name \"evil.example\\x0aServerAlias injected.example\" of vhost 5 cannot be "
                                           "written into the web server's configuration: it holds a line end or another "
                                           "control character");
    NcaTaskConsumer agent(ncaDb(), {}, true);
    // The two URLs take the two routes of a vhost with OWNER 0: /shop would need an alias, the
    // root would need a document root task. The name has to be refused on both.
    for (const QString& url : {QStringLiteral("http://evil.example:8081/shop"), QStringLiteral("http://evil.example:8081/")}) {
        // No vhost is bound beforehand, because the attach writes the binding itself.
        KDeplAppStatus status = application(url, QStringLiteral("1.0"), {});
        EXPECT_EQ(thrownText([&] { manager->doAttachAppToVhost(status, 5, daemon->database()->getConnection(), false, true); }),
                  refusal)
            << url.toStdString();
        // The failure is reported twice with the same text, as an exception and as an ATTACH_ERROR
        // binding. The query is limited to this application because each URL creates its own.
        EXPECT_EQ(column(QStringLiteral("SELECT vhost_id || ':' || status || ':' || last_message FROM "
                                        "deployment_apps_vhosts_status WHERE app_id = %1")
                             .arg(status.version.app.app_id)),
                  QStringList{QStringLiteral("5:ATTACH_ERROR:") + refusal});

        // Taken off that vhost again: nothing of the default server's is removed.
        manager->doDeactivate(status, daemon->database()->getConnection(), true, false);
    }
    EXPECT_TRUE(aliases->calls.isEmpty()) << aliases->calls.join('\n').toStdString();
    // Just task 53, the change of a document root, is ruled out here; the check leaves open what
    // else the removals queue.
    EXPECT_FALSE(agent.taskIds().contains(53));
}

// Needs no daemon and no database: the functions checked here work on the text they are given.
TEST(KDVhostName, OnlyNamesThatCannotStandInAPathOrAConfigurationLineAreRefused)
{
    struct Case
    {
        QString name;
        // Empty for a name that is accepted.
        QString problem;
    };
    const QString control = QStringLiteral("it holds a line end or another control character");
    // Some cases fix which message wins. A tab counts as a control character and not as a blank,
    // while a no-break space is a blank. `../etc` is reported for its separator and `..` for
    // naming no folder. Wildcards, underscores and letters outside ASCII have to pass.
    const Case cases[] = {
        {QStringLiteral("shop.example.com"), QString()},
        {QStringLiteral("*.example.com"), QString()},
        {QStringLiteral("www.example.*"), QString()},
        {QStringLiteral("shop-2_test.example"), QString()},
        {QStringLiteral("m\u00fcnchen.example"), QString()},
        {QStringLiteral("evil.example\nServerAlias x"), control},
        {QStringLiteral("evil.example\r"), control},
        {QStringLiteral("a\u0085b"), control},
        {QStringLiteral("a\u2028b"), control},
        {QStringLiteral("evil example"), QStringLiteral("it holds a blank")},
        {QStringLiteral("evil\texample"), control},
        {QStringLiteral("a\u00a0b"), QStringLiteral("it holds a blank")},
        {QStringLiteral("../etc"), QStringLiteral("it holds a path separator")},
        {QStringLiteral("a\\b"), QStringLiteral("it holds a path separator")},
        {QStringLiteral(".."), QStringLiteral("it names no folder")},
        {QStringLiteral("."), QStringLiteral("it names no folder")},
        {QStringLiteral("a\"b"), QStringLiteral("it holds '\"'")},
        {QStringLiteral("a;b"), QStringLiteral("it holds ';'")},
        {QStringLiteral("a{b"), QStringLiteral("it holds '{'")},
        {QStringLiteral("a}b"), QStringLiteral("it holds '}'")},
        {QStringLiteral("a#b"), QStringLiteral("it holds '#'")},
        {QStringLiteral("a$b"), QStringLiteral("it holds '$'")},
        {QStringLiteral("a%b"), QStringLiteral("it holds '%'")},
        {QStringLiteral("<a>"), QStringLiteral("it holds '<'")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kdVhostNameProblem(c.name), c.problem) << c.name.toStdString();

    // A wildcard host goes through a URL and comes back raw.
    const QUrl url(kdParsableUrl(QStringLiteral("http://*.example.com:8082/shop")));
    // kdParsableUrl() gives the host a form that QUrl accepts, and kdUrlHost() turns it back, so
    // code that needs the vhost's name must ask kdUrlHost() and not the URL itself.
    EXPECT_TRUE(url.isValid());
    EXPECT_EQ(kdUrlHost(url), QStringLiteral("*.example.com"));
    EXPECT_EQ(url.port(), 8082);
    EXPECT_EQ(url.path(), QStringLiteral("/shop"));
    // The rewriting is for the host: a star in the path stays as it is.
    EXPECT_EQ(kdParsableUrl(QStringLiteral("http://shop.test/a*b")), QStringLiteral("http://shop.test/a*b"));
}

TEST_F(KDWebServerConfTest, AWildcardVhostHostsAnApplicationInTheFolderOfItsRawName)
{
    nca(QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, PORT, OWNER, IS_DEFAULT, UNIQUE_NAME, DOCUMENT_ROOT) "
                       "VALUES (6, '*.example.com', 8082, 2, 0, '*.example.com:8082', '/srv/wild')"));
    nca(QStringLiteral("INSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, IS_SSL, HOSTNAME, PORT, ADDRESS) VALUES (6, 0, '', 8082, '*')"));
    NcaTaskConsumer agent(ncaDb(), {}, true);
    KDeplAppStatus status = application(QStringLiteral("http://*.example.com:8082/shop"), QStringLiteral("1.0"), {});
    manager->doAttachAppToVhost(status, 6, daemon->database()->getConnection(), false, true);
    // The message is selected without IFNULL, so the text "6:ATTACHED:" also shows that a
    // successful attach stores an empty message and not NULL.
    EXPECT_EQ(column(QStringLiteral("SELECT vhost_id || ':' || status || ':' || last_message FROM "
                                    "deployment_apps_vhosts_status WHERE app_id = %1")
                         .arg(status.version.app.app_id)),
              QStringList{QStringLiteral("6:ATTACHED:")});
    EXPECT_EQ(aliases->calls,
              QStringList{QStringLiteral("merge http://*.example.com:8082/shop /shop -> %1/").arg(kdGetSymLinkForAppStatus(status))});
    // The folder is built from scheme, raw host name and port, with the star kept. The
    // application's path /shop plays no part in it.
    const QUrl url = KDDeploymentManager::parseUrl(QStringLiteral("http://*.example.com:8082/shop"));
    EXPECT_EQ(KDDeploymentManager::configSubDir(url), QStringLiteral("http/*.example.com/8082"));
}

// The third argument of doDeactivate() tells the two cases apart: false leaves the bindings and
// the document root for the next version, true gives them up.
TEST_F(KDWebServerConfTest, ARemovalRestoresTheDocumentRootDropsTheBindingsAndRestartsAnUpgradeDoesNone)
{
    KDeplAppStatus status = application(QStringLiteral("http://shop.test/"), QStringLiteral("1.0"), {3});
    {
        // The block ends this consumer before the next one starts, so that two of them do not take
        // tasks from the same database.
        NcaTaskConsumer agent(ncaDb(), {}, true);
        manager->doDeactivate(status, daemon->database()->getConnection(), false, false);
        EXPECT_TRUE(agent.taskIds().isEmpty());
    }
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Will not restore vhost docroot since this is not a remove application context")));
    EXPECT_EQ(bindings(), QStringList{QStringLiteral("3:ATTACHED:")});
    // The alias is removed even when the bindings stay.
    EXPECT_EQ(aliases->calls, QStringList{QStringLiteral("remove http://shop.test:80/ /")});

    NcaTaskConsumer agent(ncaDb(), {}, true);
    manager->doDeactivate(status, daemon->database()->getConnection(), true, false);
    // The order matters: the document root is restored (55) before the restart is requested (38),
    // so the restarted server already reads the restored setting.
    EXPECT_EQ(agent.taskIds(), (QList<int>{55, 38, 0}));
    EXPECT_TRUE(bindings().isEmpty());
    // One removal from each of the two calls, as the list still holds the first.
    EXPECT_EQ(aliases->calls.size(), 2);
}

// The old status is linked to its successor through next_status, and the progress message is
// written to the new version's row although it names the old version.
TEST_F(KDWebServerConfTest, AnUpgradeLinksTheOldVersionToTheNewAndTakesItOffItsVhosts)
{
    KDeplAppStatus old = application(QStringLiteral("http://<default-server>/shop"), QStringLiteral("1.0"), {1});
    // The same URL makes this a second version of the application above, which already has its
    // binding to vhost 1.
    KDeplAppStatus fresh = application(QStringLiteral("http://<default-server>/shop"), QStringLiteral("2.0"), {});
    manager->deactivateAppForUpgrade(daemon->database()->getConnection(), old, fresh);
    EXPECT_EQ(column(QStringLiteral("SELECT next_status FROM deployment_app_status WHERE app_status_id = %1").arg(old.app_status_id)),
              QStringList{QString::number(fresh.app_status_id)});
    EXPECT_EQ(column(QStringLiteral("SELECT status || ':' || last_message FROM deployment_app_status WHERE app_status_id = %1")
                         .arg(fresh.app_status_id)),
              QStringList{QStringLiteral("DEACTIVATING:Deactivating current application (version 1.0)")});
    EXPECT_EQ(aliases->calls, QStringList{QStringLiteral("remove http://<default-server>:80/shop /shop")});
    // The binding survives because it belongs to the application, which the new version takes
    // over.
    EXPECT_EQ(bindings(), QStringList{QStringLiteral("1:ATTACHED:")});
}

// Runs the same task three times: without a web server restart, with one, and for an unknown
// application. In none of them does the outcome reach the caller as an exception.
TEST_F(KDWebServerConfTest, AUserRequestedDetachReportsThroughTheBindingsAndTheAudit)
{
    KDeplAppStatus status = application(QStringLiteral("http://<default-server>/shop"), QStringLiteral("1.0"), {1, 4});
    KDeplTask task;
    task.type = KDeplTask::APPLICATION_DETACH_VHOST;
    task.audit_id = 77;
    task.task_descriptor.kovo_params.addParam(QStringLiteral("appId"), QString::number(status.version.app.app_id));
    // The empty entry between the commas has to be skipped: "1,,4" stands for the vhosts 1 and 4.
    task.task_descriptor.kovo_params.addParam(QStringLiteral("vhostsIds"), QStringLiteral("1,,4"));
    // This part lets the wait run out, so the timeout is cut to one second.
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")), {{"kovo_deployment.webserver.restart_timeout", "1"}});
    daemon->doReloadConfiguration();
    // Nobody restarts the web server.
    EXPECT_NO_THROW(manager->applicationDetachVhost(task, daemon->database()->getConnection()));
    // A detach whose restart fails keeps its bindings, marked with the error, so the same task can
    // be run again below.
    EXPECT_EQ(bindings(), (QStringList{QStringLiteral("1:DETACH_ERROR:Could not restart the web server within 1 seconds"),
                                       QStringLiteral("4:DETACH_ERROR:Could not restart the web server within 1 seconds")}));
    // The first run leaves 1 and then 3. The successful run below adds 1 and then 2 under the same
    // audit id, so the rows of both runs add up to four.
    EXPECT_EQ(ncaColumn(QStringLiteral("SELECT PROGRESS FROM NCA_AUDIT_PROGRESS WHERE AUDIT_ID = 77 ORDER BY AUDIT_PROGRESS_ID")),
              (QStringList{QStringLiteral("1"), QStringLiteral("3")}));

    // With the agent there the bindings go and the audit ends well.
    nca(QStringLiteral("DELETE FROM NCA_TASKS"));
    // Gives the consumer more time than the single second that was meant to run out.
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")), {{"kovo_deployment.webserver.restart_timeout", "5"}});
    daemon->doReloadConfiguration();
    {
        NcaTaskConsumer agent(ncaDb(), {}, true);
        manager->applicationDetachVhost(task, daemon->database()->getConnection());
        // One restart serves both vhosts. The request left over from the first run was deleted
        // above, otherwise it could show up in this list as well.
        EXPECT_EQ(agent.taskIds(), QList<int>{38});
    }
    EXPECT_TRUE(bindings().isEmpty());
    EXPECT_EQ(ncaColumn(QStringLiteral("SELECT PROGRESS FROM NCA_AUDIT_PROGRESS WHERE AUDIT_ID = 77 ORDER BY AUDIT_PROGRESS_ID")),
              (QStringList{QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("2")}));

    // An application this node does not have: one error line, nothing else.
    task.task_descriptor.kovo_params.addParam(QStringLiteral("appId"), QStringLiteral("999"));
    // The appId added last is the one that counts, as the log line with 999 shows.
    manager->applicationDetachVhost(task, daemon->database()->getConnection());
    EXPECT_TRUE(apdLog().contains(QStringLiteral("applicationDetachVhost:: Could not find an application with id 999 for node 0")));
    // Counts the whole table: still the four rows of the two earlier runs, so an unknown
    // application adds nothing to the audit.
    EXPECT_EQ(ncaColumn(QStringLiteral("SELECT COUNT(*) FROM NCA_AUDIT_PROGRESS")), QStringList{QStringLiteral("4")});
}

TEST_F(KDWebServerConfTest, TheInstallationsWriterMakesAnAliasFileApacheAccepts)
{
    // The installation's own writers, and Apache's configuration test on a
    // prefix of the test's: the default host takes in the default server's aliases.
    manager->setAliasWriters(nullptr, nullptr);
    const QString vhosts = daemon->config()->getApacheVhostsDir();
    // The default host's file has to be there for the configuration test below, because it is what
    // pulls in the alias files.
    TestFiles::write(vhosts + QStringLiteral("/kovo-default-vhost-80.conf"),
                     WebServerSyntax::apacheDefaultVhost(vhosts, install.path(QStringLiteral("docroot"))));
    KDeplAppStatus shop = application(QStringLiteral("http://<default-server>/shop"), QStringLiteral("1.0"), {1});
    bool restart = false;
    QString served;
    manager->doModifyApacheConf(shop, 1, daemon->database()->getConnection(), restart, served);
    // The default server's folder uses 0 in place of the port, even though vhost 1 listens on 80.
    const QString alias = vhosts + QStringLiteral("/http/__default__/0/98_shop.conf");
    ASSERT_TRUE(QFileInfo::exists(alias)) << apdLog().toStdString();
    // The file names the "active" link and not a version's folder, so it stays valid when the link
    // moves on to another version.
    EXPECT_TRUE(TestFiles::read(alias).contains(kdGetSymLinkForAppStatus(shop).toUtf8())) << TestFiles::read(alias).constData();
    QTemporaryDir prefix;
    QString output;
    EXPECT_TRUE(WebServerSyntax::apacheOk(prefix.path(), vhosts, output)) << output.toStdString();

    // Deactivated for good: the file goes.
    NcaTaskConsumer agent(ncaDb(), {}, true);
    // The removal asks for a restart, which is why a consumer has to be running by now.
    manager->doDeactivate(shop, daemon->database()->getConnection(), true, false);
    EXPECT_FALSE(QFileInfo::exists(alias));
}

TEST_F(KDWebServerConfTest, OnNginxTheAliasFilePassesItsTestAndEveryBoundVhostGetsItsLink)
{
    install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), "kovo.webserver_type=nginx\n");
    daemon->doReloadConfiguration();
    // A fatal check that the reload picked up the new server type, as everything below depends on
    // it.
    ASSERT_EQ(daemon->config()->getWebServerType(), NGINX);
    manager->setAliasWriters(nullptr, nullptr);
    const QString docroot = install.path(QStringLiteral("docroot"));
    ASSERT_TRUE(QDir().mkpath(docroot));
    // The link is created inside the vhost's document root, so that has to be a real folder under
    // the test's own prefix instead of the /srv/www from SetUp().
    nca(QStringLiteral("UPDATE NCA_VHOSTS SET DOCUMENT_ROOT = '%1' WHERE ID = 1").arg(docroot));
    const QString vhosts = daemon->config()->getApacheVhostsDir();
    TestFiles::write(vhosts + QStringLiteral("/kovo-default-vhost-80.conf"), WebServerSyntax::nginxDefaultVhost(vhosts, docroot));

    KDeplAppStatus shop = application(QStringLiteral("http://<default-server>/shop/admin"), QStringLiteral("1.0"), {1});
    bool restart = false;
    QString served;
    manager->doModifyWebserverConf(shop, 1, daemon->database()->getConnection(), restart, served);
    EXPECT_TRUE(restart);
    // For /shop/admin the parent `shop` is made as a real folder and `admin` as the link inside
    // it.
    const QString link = docroot + QStringLiteral("/shop/admin");
    EXPECT_EQ(served, link);
    EXPECT_TRUE(QFileInfo(docroot + QStringLiteral("/shop")).isDir());
    // There are two links in a row: this one leads to the "active" link, which leads to the
    // version's folder. A new version has to move the second one only.
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), kdGetSymLinkForAppStatus(shop));
    QTemporaryDir prefix;
    QString output;
    EXPECT_TRUE(WebServerSyntax::nginxOk(prefix.path(), vhosts, output)) << output.toStdString();

    // Content of the vhost's own site is never replaced by a link.
    KDeplAppStatus blog = application(QStringLiteral("http://<default-server>/blog"), QStringLiteral("1.0"), {1});
    // Writing this file makes `blog` a real folder with content at the very place where the link
    // would go.
    install.writeFile(QStringLiteral("docroot/blog/index.html"), "the site's own");
    EXPECT_TRUE(thrownText([&] { manager->doModifyWebserverConf(blog, 1, daemon->database()->getConnection(), restart, served); })
                    .startsWith(QStringLiteral("Cannot create application alias.")));
    EXPECT_EQ(TestFiles::read(docroot + QStringLiteral("/blog/index.html")), QByteArray("the site's own"));
}

TEST_F(KDWebServerConfTest, ARemovedApplicationsMonitorRulesLeaveTheNodeAgentsTablesOnTheRunOnceNodeOnly)
{
    KDeplAppStatus status = application(QStringLiteral("http://<default-server>/shop"), QStringLiteral("1.0"), {1});
    const int appId = status.version.app.app_id;
    // Rule 10 belongs to the application and rule 11 to another id, so each check below can see
    // both that the right row goes and that the other one stays.
    nca(QStringLiteral("INSERT INTO NCA_MONITOR_RULES (RULE_ID, RULE_TYPE_ID, APP_ID, NAME) VALUES (10, 'slow', %1, 'mine'), "
                       "(11, 'slow', %2, 'other')").arg(appId).arg(appId + 1));
    // These rows carry a rule id and no application id, so they can be matched to the application
    // only through its rules.
    nca(QStringLiteral("INSERT INTO NCA_MONITOR_RULE_TRIGGERS (RULE_ID) VALUES (10), (11)"));
    nca(QStringLiteral("INSERT INTO NCA_MONITOR_RULE_CONDITIONS (RULE_ID, OPERATION, ATTRIBUTE) VALUES (10, 'gt', 'x'), "
                       "(11, 'gt', 'x')"));
    // Changed in memory only; doRemoveRules() goes by the status it is handed. The test runs as
    // node 0, so with 3 it has to leave both rules alone.
    status.version.descriptor.run_once_node_id = 3;
    manager->doRemoveRules(status);
    EXPECT_EQ(ncaColumn(QStringLiteral("SELECT COUNT(*) FROM NCA_MONITOR_RULES")), QStringList{QStringLiteral("2")});
    status.version.descriptor.run_once_node_id = 0;
    manager->doRemoveRules(status);
    // With node 0 chosen, rule 10 goes from all three tables and rule 11 stays in each.
    EXPECT_EQ(ncaColumn(QStringLiteral("SELECT NAME FROM NCA_MONITOR_RULES")), QStringList{QStringLiteral("other")});
    EXPECT_EQ(ncaColumn(QStringLiteral("SELECT RULE_ID FROM NCA_MONITOR_RULE_TRIGGERS")), QStringList{QStringLiteral("11")});
    EXPECT_EQ(ncaColumn(QStringLiteral("SELECT RULE_ID FROM NCA_MONITOR_RULE_CONDITIONS")), QStringList{QStringLiteral("11")});
}
