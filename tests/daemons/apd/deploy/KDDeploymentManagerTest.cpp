// The deployment manager's core on a single-server installation: status
// updaters and their retries, URL and name helpers, the requests to the
// node agent through nca.db, and the default package files.
#include "../NcaTaskConsumer.h"
#include "../daemon/DaemonFixture.h"

#include "KDCommon.h"
#include "KDDeploymentManager.h"
#include "KDeplAppStatus.h"
#include "KDTaskHandler.h"
#include "KDeplLibStatus.h"
#include "KDeplTask.h"
#include "KJSONRoot.h"
#include "TestSqlScript.h"
#include "ThrownText.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>

namespace
{
// The base fixture supplies the installation, the daemon and its log. This one adds the node
// agent's database and helpers that read or change state outside the manager, with plain SQL and
// through apd.ini, so a test can hold what the manager logs or returns against what is stored.
class KDDeploymentManagerTest : public DaemonFixture
{
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function. Its failure has to
        // be asked for here, or the manager and nca.db would be set up on a half-built
        // installation.
        if (HasFatalFailure())
            return;
        manager = KDDeploymentManager::instance();
        createNcaDb();
    }
    int queuedNcaTasks() const
    {
        const QString name = QStringLiteral("count-nca-tasks");
        // Stays -1 when opening, selecting or stepping to the row fails, so an unreadable database
        // cannot pass for an empty queue.
        int count = -1;
        {
            // The connection has a name of its own, apart from the daemon's, and it lives in an
            // inner block with its query. Both must be gone before removeDatabase, because Qt
            // complains about a connection that is still in use when it is removed.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(ncaDb());
            QSqlQuery query(db);
            if (db.open() && query.exec(QStringLiteral("SELECT COUNT(*) FROM NCA_TASKS")) && query.next())
                count = query.value(0).toInt();
        }
        QSqlDatabase::removeDatabase(name);
        return count;
    }
    /// One application with a version and an ACTIVE status row on node 0.
    KDeplAppStatus addApplication()
    {
        sql(QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES ('http://<default-server>/shop', 'shop')"));
        // Each insert finds its parent through MAX of the id, so the three statements must run in
        // this order: application, version, status.
        sql(QStringLiteral("INSERT INTO deployment_apps_versions (app_id) SELECT MAX(app_id) FROM deployment_apps"));
        sql(QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id) "
                           "SELECT MAX(app_version_id), 'ACTIVE', 0 FROM deployment_apps_versions"));
        KDbConnectionPtr connection = daemon->database()->getConnection();
        // first() needs at least one row on node 0, which the insert above provides. The tests
        // call this helper once each.
        return KDeplAppStatus::getAllByNodeId(connection, 0).first();
    }
    // value(0) gives an empty string when there is no row, so a missing row shows up as a failed
    // comparison and not as an index out of range.
    QString storedStatus() { return column(QStringLiteral("SELECT status FROM deployment_app_status")).value(0); }
    void setRestartTimeout(const char* seconds)
    {
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")),
                                    {{"kovo_deployment.webserver.restart_timeout", seconds}});
        // The running daemon holds the values it has read, so a changed apd.ini means nothing to
        // it until the reload.
        daemon->doReloadConfiguration();
    }

    KDDeploymentManager* manager = nullptr;
};
} // namespace

TEST_F(KDDeploymentManagerTest, AStatusUpdateOpensItsOwnTransactionOnlyWhenNoneIsOpen)
{
    KDeplAppStatus status = addApplication();
    KDbConnectionPtr connection = daemon->database()->getConnection();
    manager->updateAppStatus(status, connection, KDeplAppStatus::DEACTIVATING, QString());
    // The connection was idle before the call, so the manager had to begin a transaction and also
    // end it. The stored value below shows that it ended with a commit.
    EXPECT_FALSE(connection->isInTransaction());
    EXPECT_EQ(storedStatus(), QStringLiteral("DEACTIVATING"));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Updating http://<default-server>/shop status to DEACTIVATING")));

    // Inside the caller's transaction: neither committed nor ended here.
    connection->beginTransaction();
    manager->updateAppStatus(status, connection, KDeplAppStatus::UNSTAGING_ERROR, QStringLiteral("no space"));
    EXPECT_TRUE(connection->isInTransaction());
    // The rollback is the proof: had the manager committed inside the caller's transaction,
    // UNSTAGING_ERROR would survive it and the row would no longer say DEACTIVATING.
    connection->rollback();
    EXPECT_EQ(storedStatus(), QStringLiteral("DEACTIVATING"));
    // The object in memory does not follow the rollback. It keeps the new status and message while
    // the row has the old ones, so a caller that rolls back holds a status that is ahead of the
    // database.
    EXPECT_EQ(status.status, KDeplAppStatus::UNSTAGING_ERROR);
    EXPECT_EQ(status.last_message, QStringLiteral("no space"));
    EXPECT_TRUE(apdLog().contains(
        QStringLiteral("Updating http://<default-server>/shop status to UNSTAGING_ERROR with the message no space")));
}

TEST_F(KDDeploymentManagerTest, AFailingStatusWriteIsRetriedASecondApartAndTheTenthFailureIsThrown)
{
    KDeplAppStatus status = addApplication();
    KDbConnectionPtr connection = daemon->database()->getConnection();
    // Refused for the next two seconds, then accepted.
    const qint64 until = QDateTime::currentSecsSinceEpoch() + 2;
    // The trigger compares with <=, in whole seconds. Created during second 100, it has until =
    // 102, refuses through the end of second 102 and accepts from 103 on. Attempts a second apart
    // therefore fail a few times, well short of ten. QString::arg leaves the %s alone, since only
    // a percent sign followed by a digit is a place marker.
    sql(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON deployment_app_status "
                       "WHEN CAST(strftime('%s','now') AS INTEGER) <= %1 BEGIN SELECT RAISE(ABORT, 'injected'); END")
            .arg(until));
    QElapsedTimer timer;
    timer.start();
    manager->updateAppStatus(status, connection, KDeplAppStatus::ACTIVATING, QString());
    // The first attempt falls inside the refused period, so at least one pause of a second must
    // have passed.
    EXPECT_GE(timer.elapsed(), 1000);
    const int failures = apdLog().count(QStringLiteral("Commit error:"));
    EXPECT_GE(failures, 1);
    // Nine is the most an update may survive, as the tenth failure is thrown.
    EXPECT_LE(failures, 9);
    EXPECT_EQ(storedStatus(), QStringLiteral("ACTIVATING"));
    EXPECT_FALSE(connection->isInTransaction());

    sql(QStringLiteral("DROP TRIGGER refuse"));
    // Without a WHEN clause this trigger refuses each attempt, however long the manager goes on.
    // The earlier one had to be dropped first because the name is the same.
    sql(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON deployment_app_status BEGIN SELECT RAISE(ABORT, "
                       "'injected'); END"));
    EXPECT_TRUE(thrownText([&] { manager->updateAppStatus(status, connection, KDeplAppStatus::ACTIVE, QString()); })
                    .contains(QStringLiteral("injected")));
    // The log keeps the lines of the first half, so its failures are subtracted before counting
    // the ten of this half.
    EXPECT_EQ(apdLog().count(QStringLiteral("Commit error:")) - failures, 10);
    EXPECT_EQ(storedStatus(), QStringLiteral("ACTIVATING"));
    // Giving up must also end the transaction, or the next user of this connection would find
    // itself inside a failed one.
    EXPECT_FALSE(connection->isInTransaction());
}

TEST_F(KDDeploymentManagerTest, TheLibraryUpdaterSaysLibraryOnlyInItsShortForm)
{
    KDeplLibStatus status;
    status.version.name = QStringLiteral("imaging");
    // The status has no row and the connection is null, so the log is what there is to look at. An
    // empty message selects the short form, "imaging library status to ACTIVE". With a message the
    // word "library" is missing: "imaging status to UPLOADING_ERROR with the message bad zip".
    manager->updateLibStatus(status, KDbConnectionPtr(), KDeplLibStatus::ACTIVE, QString());
    manager->updateLibStatus(status, KDbConnectionPtr(), KDeplLibStatus::UPLOADING_ERROR, QStringLiteral("bad zip"));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Updating imaging library status to ACTIVE")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Updating imaging status to UPLOADING_ERROR with the message bad zip")));
}

TEST_F(KDDeploymentManagerTest, UrlsAndNames)
{
    // The parts become directories in the order scheme, host, port, path. The default server's
    // marker turns into __default__, and a URL without a port gets 0.
    EXPECT_EQ(KDDeploymentManager::pathFromUrl(QStringLiteral("http://<default-server>/shop")),
              QStringLiteral("http/__default__/0/shop"));
    // The path is percent-decoded on the way, so %20 becomes a real space in the directory name.
    EXPECT_EQ(KDDeploymentManager::pathFromUrl(QStringLiteral("https://www.example.test:8443/my%20shop")),
              QStringLiteral("https/www.example.test/8443/my shop"));

    NCAVhost::Binding tls;
    tls.IS_SSL = true;
    tls.PORT = 443;
    // The default virtual host has a name too, and it must not win. IS_DEFAULT puts the marker in
    // place of the host, IS_SSL turns http into https, and the port 443 comes from the binding.
    QSharedPointer<NCAVhost> byDefault(new NCAVhost(KD_LOG, NCAVhost::VHOST_TYPE_CONFIG_FILE));
    byDefault->IS_DEFAULT = true;
    byDefault->IS_SSL = 1;
    byDefault->NAME = QStringLiteral("ignored.test");
    byDefault->bindings << tls;
    // With no binding there is no port to take over, so the old URL's 81 is dropped and none is
    // written. Path and query stay as they were in both cases.
    QSharedPointer<NCAVhost> unbound(new NCAVhost(KD_LOG, NCAVhost::VHOST_TYPE_CONFIG_FILE));
    unbound->IS_DEFAULT = false;
    unbound->IS_SSL = 0;
    unbound->NAME = QStringLiteral("shop.test");
    const QString url = QStringLiteral("http://old.test:81/app/index.php?x=1");
    const QUrl onDefault = manager->adjustUrlToVhost(url, byDefault);
    EXPECT_TRUE(onDefault.isValid());
    // Angle brackets are not allowed in a host name, so the marker cannot stand in a QUrl as
    // written. Text with the marker goes in through parseUrl and out through urlText, and
    // isDefaultServer answers for the URL in between.
    EXPECT_TRUE(KDDeploymentManager::isDefaultServer(onDefault));
    EXPECT_EQ(onDefault.port(), 443);
    EXPECT_EQ(KDDeploymentManager::urlText(onDefault), QStringLiteral("https://<default-server>:443/app/index.php?x=1"));
    EXPECT_EQ(KDDeploymentManager::urlText(manager->adjustUrlToVhost(url, unbound)),
              QStringLiteral("http://shop.test/app/index.php?x=1"));
    // Without a virtual host there is nothing to adjust to, and the URL comes back unchanged.
    EXPECT_EQ(manager->adjustUrlToVhost(url, QSharedPointer<NCAVhost>()).toString(), url);
    // The marker of a stored base URL survives the round trip.
    const QString stored = QStringLiteral("http://<default-server>:8080/blog");
    EXPECT_EQ(KDDeploymentManager::urlText(KDDeploymentManager::parseUrl(stored)), stored);

    // Each space becomes one underscore and runs are not collapsed: two spaces give two
    // underscores, one space gives one.
    EXPECT_EQ(packageNameToDirName(QStringLiteral("Image  Tools x")), QStringLiteral("Image__Tools_x"));
    EXPECT_EQ(packageNameToDirName(QStringLiteral("charts")), QStringLiteral("charts"));

    const auto lib = [](const char* version) {
        KDeplLibStatus status;
        status.version.version = QString::fromLatin1(version);
        return status;
    };
    // The parts compare as numbers and not as text: 10 is above 9, so 1.10 ranks above 1.9, while
    // a comparison of strings would put 1.9 first.
    EXPECT_TRUE(CompareFunc(lib("1.10"), lib("1.9")));
    EXPECT_FALSE(CompareFunc(lib("1.9"), lib("1.10")));
    EXPECT_TRUE(CompareFunc(lib("2.0"), lib("2")));
    EXPECT_TRUE(CompareFunc(lib("2"), lib("2.0")));
}

TEST_F(KDDeploymentManagerTest, OnlyAnApacheNodeNeedsItsApplicationsDirectory)
{
    // The directory stays missing for the whole test, so the web server type is what decides
    // between the exception and the silent initialization.
    ASSERT_TRUE(QDir(daemon->config()->getAppsDir()).removeRecursively());
    EXPECT_EQ(thrownText([&] { manager->initialize(daemon->config()); }),
              QStringLiteral("Cannot find applications directory %1").arg(daemon->config()->getAppsDir()));
    TestFiles::write(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")), "kovo.webserver_type=nginx\n");
    daemon->config()->loadINISettings();
    // Checked before the last step, because that step proves something about nginx only if the new
    // type has really been read.
    ASSERT_EQ(daemon->config()->getWebServerType(), NGINX);
    EXPECT_NO_THROW(manager->initialize(daemon->config()));
}

TEST_F(KDDeploymentManagerTest, AWebServerRestartWaitsForTheNodeAgentAndFailsWhenNobodyTakesIt)
{
    setRestartTimeout("5");
    {
        // This agent takes tasks 38 and 0. Passing true as the last argument makes the manager
        // queue both, 38 first, and the second one carries the JSON array [1].
        NcaTaskConsumer agent(ncaDb(), {38, 0});
        manager->doRestartWebserver(daemon->database()->getConnection(), false, true);
        ASSERT_EQ(agent.taskIds(), (QList<int>{38, 0}));
        EXPECT_EQ(agent.rows().at(0).nodeId, 0);
        EXPECT_TRUE(agent.rows().at(0).extraData.isEmpty());
        const KJSONRoot payload(agent.rows().at(1).extraData);
        const KJSONElement follow = payload.toElement();
        ASSERT_TRUE(follow.isArray());
        EXPECT_EQ(follow.arraySize(), 1);
        EXPECT_EQ(follow.arrayItem(0).toInt(), 1);
    }
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Restarted the web server succesfully")));

    // Only the last request counts: 38 left queued, 0 taken.
    {
        // Task 38 has no taker now, yet the call returns without an exception inside its two
        // seconds. A wait on both requests would have timed out.
        NcaTaskConsumer agent(ncaDb(), {0});
        setRestartTimeout("2");
        EXPECT_NO_THROW(manager->doRestartWebserver(daemon->database()->getConnection(), false, true));
    }
    EXPECT_EQ(queuedNcaTasks(), 1);

    // Nobody there: the restart fails after its time-out, at once with 0.
    for (const char* timeout : {"1", "0"}) {
        // With 1 the manager waits a second before it throws, and the message repeats the
        // configured number, 0 included.
        setRestartTimeout(timeout);
        EXPECT_EQ(thrownText([&] { manager->doRestartWebserver(daemon->database()->getConnection(), false, false); }),
                  QStringLiteral("Could not restart the web server within %1 seconds").arg(QLatin1String(timeout)));
    }
    // 1 + 1 + 1: the task 38 left over from above and one from each failed restart, which with
    // false as the last argument adds a single task. A request that timed out stays in the queue.
    EXPECT_EQ(queuedNcaTasks(), 3);
}

TEST_F(KDDeploymentManagerTest, DocumentRootAndMonitorRuleRequestsCarryTheirPayloads)
{
    NcaTaskConsumer agent(ncaDb(), {}, true);
    QSharedPointer<NCAVhost> vhost(new NCAVhost(KD_LOG, NCAVhost::VHOST_TYPE_CONFIG_FILE));
    vhost->ID = 7;
    KDbConnectionPtr connection = daemon->database()->getConnection();
    // The doubled slash, the dot segment and the trailing slash are there to be cleaned: the
    // payload must hold /srv/www/shop and /data/apps/x.
    manager->doModifyVhostDocroot(connection, vhost, QStringLiteral("/srv//www/./shop"), QStringLiteral("/data/apps/x/"));
    manager->doRestoreVhostDocroot(connection, 7, false);
    manager->doNotifyNCAMonitorRulesUpdated(connection, 12);
    // The manager is reached through instance(), so the flag would stay on for whoever uses it
    // next. It is set back right after the one call it is meant for.
    manager->cliMode = true;
    manager->doNotifyNCAMonitorRulesUpdated(connection, 13);
    manager->cliMode = false;
    EXPECT_TRUE(apdLog().contains(QStringLiteral("CLI mode: Not notiying nca.db")));

    const QList<NcaTaskConsumer::Row> rows = agent.rows();
    // Three ids for four calls: the notification for application 13, made in CLI mode, left no
    // task behind.
    ASSERT_EQ(agent.taskIds(), (QList<int>{53, 55, 20}));
    const KJSONRoot docroot(rows.at(0).extraData);
    const KJSONElement array = docroot.toElement();
    const KJSONElement item = array.arrayItem(0);
    EXPECT_EQ(item.namedObject(QStringLiteral("vhostId")).toInt(), 7);
    EXPECT_EQ(item.namedObject(QStringLiteral("docroot")).toString(), QStringLiteral("/srv/www/shop"));
    EXPECT_EQ(item.namedObject(QStringLiteral("real_docroot")).toString(), QStringLiteral("/data/apps/x"));
    EXPECT_EQ(KJSONRoot(rows.at(1).extraData).toElement().arrayItem(0).namedObject(QStringLiteral("vhostId")).toInt(), 7);
    EXPECT_EQ(KJSONRoot(rows.at(2).extraData).toElement().namedObject(QStringLiteral("app-id")).toInt(), 12);
    // Formatted over several lines, as the agent's other producers write it.
    EXPECT_TRUE(rows.at(2).extraData.contains('\n'));
}

TEST_F(KDDeploymentManagerTest, DefaultPackagesAreSetAsideAndBroughtBack)
{
    const QStringList libraries = manager->getDefaultLibrariesKps();
    const QStringList plugins = manager->getDefaultPluginsKpks();
    // Both sizes are asserted fatally because the code below indexes into the lists. The 18
    // plugins are 13 packages followed by the five cloud archives, which is why mid(13) yields
    // exactly those. A change to the default set has to change these numbers too.
    ASSERT_EQ(libraries.size(), 5);
    ASSERT_EQ(plugins.size(), 18);
    const QString data = QFileInfo(install.path(QStringLiteral("var"))).absoluteFilePath();
    for (const QString& path : libraries) {
        EXPECT_EQ(QFileInfo(path).absolutePath(), data + QStringLiteral("/libraries"));
        EXPECT_TRUE(path.endsWith(QStringLiteral(".kpk")));
    }
    EXPECT_EQ(plugins.mid(13), (QStringList{data + QStringLiteral("/plugins/cloud1.zip"), data + QStringLiteral("/plugins/cloud2.zip"),
                                            data + QStringLiteral("/plugins/cloud3.zip"), data + QStringLiteral("/plugins/cloud4.zip"),
                                            data + QStringLiteral("/plugins/cloud5.zip")}));

    // Two starting points for the move: the first package has no copy beside it, the second
    // already has a .bak with other content.
    const QString lonely = libraries.at(0);
    const QString twin = libraries.at(1);
    TestFiles::write(lonely, "a");
    TestFiles::write(twin, "new");
    TestFiles::write(twin + QStringLiteral(".bak"), "old");
    TestFiles::write(plugins.at(0), "p");
    manager->moveDefaultLibrariesKpks();
    manager->moveDefaultPluginsKpks();
    // With no copy present, the move is a rename: the package disappears from its path and its
    // bytes turn up under the .bak name.
    EXPECT_FALSE(QFileInfo::exists(lonely));
    EXPECT_EQ(TestFiles::read(lonely + QStringLiteral(".bak")), QByteArray("a"));
    // A leftover beside its set-aside copy goes; the copy stays as it was.
    EXPECT_FALSE(QFileInfo::exists(twin));
    EXPECT_EQ(TestFiles::read(twin + QStringLiteral(".bak")), QByteArray("old"));
    EXPECT_TRUE(QFileInfo::exists(plugins.at(0) + QStringLiteral(".bak")));
    // Twice is once.
    manager->moveDefaultLibrariesKpks();
    // The second pass finds no package at the path, and that must not cost the copy made by the
    // first pass.
    EXPECT_EQ(TestFiles::read(lonely + QStringLiteral(".bak")), QByteArray("a"));

    // Restoring never replaces a file at the path; a later move then deletes it.
    TestFiles::write(lonely, "current");
    manager->restoreDefaultLibrariesKpks();
    manager->restoreDefaultPluginsKpks();
    EXPECT_EQ(TestFiles::read(lonely), QByteArray("current"));
    // The twin comes back as "old", from its copy. The "new" that stood there before the first
    // move is lost for good.
    EXPECT_EQ(TestFiles::read(twin), QByteArray("old"));
    EXPECT_TRUE(QFileInfo::exists(plugins.at(0)));
    manager->moveDefaultLibrariesKpks();
    EXPECT_FALSE(QFileInfo::exists(lonely));
    // The copy was still there because the restore had found the path taken. So the move deleted
    // "current" and left "a" alone.
    EXPECT_EQ(TestFiles::read(lonely + QStringLiteral(".bak")), QByteArray("a"));
    // Most of the listed packages were never written to disk. Passing over a missing file is
    // normal and must not be logged as a failed rename.
    EXPECT_FALSE(apdLog().contains(QStringLiteral("Cannot rename")));
}

TEST_F(KDDeploymentManagerTest, DeletingApplicationsDataEmptiesTheApplicationsDirectory)
{
    const QString apps = daemon->config()->getAppsDir();
    TestFiles::write(apps + QStringLiteral("/http/shop.test/80/shop/1.0_3/index.php"), "x");
    KDeplTask task;
    // The work is chosen by the task's type alone, and the request goes through the task handler
    // as a queued one would, not straight to the manager.
    task.type = KDeplTask::DELETE_APPLICATIONS_DATA;
    KDTaskHandler().processRequest(task, daemon->database()->getConnection());
    EXPECT_FALSE(QFileInfo::exists(apps + QStringLiteral("/http/shop.test")));
    // The place for the default server is there afterwards. It is the same path pathFromUrl builds
    // for a default-server URL without a port.
    EXPECT_TRUE(QFileInfo(apps + QStringLiteral("/http/__default__/0")).isDir());
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Deleted applications data")));
}
