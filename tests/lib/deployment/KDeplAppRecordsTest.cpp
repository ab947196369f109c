// Applications with their virtual-host bindings, versions and per-node status
// rows: one application with two versions, status rows on two nodes linked by
// next_status and bindings to two virtual hosts, found by every finder and
// removed bottom-up, on SQLite or (built with KOVO_TEST_MARIADB) MariaDB.
#include "DeploymentDbFixture.h"
#include "KDeplAppStatus.h"
#include "KSafeSqlQuery.h"
#include "ThrownText.h"

#include <algorithm>

namespace
{
const QString kUrl = QStringLiteral("http://<default-server>/shop");

class KDeplAppRecordsTest : public DeploymentDbFixture
{
protected:
    /// Version 1.0 superseded by 1.1 on node 0, 1.1 on node 3 too; the
    /// application bound to hosts 5 and 7 on node 0 and to 5 on node 3.
    void storeApplication()
    {
        s1.version.app.base_url = kUrl;
        s1.version.app.user_app_name = QStringLiteral("Shop ✓");
        s1.version.descriptor.package_entry.name = QStringLiteral("shop");
        s1.version.descriptor.package_entry.version = QStringLiteral("1.0");
        s1.version.last_used = 2000;
        s1.version.creation_time = 1000;
        s1.status = KDeplAppStatus::ACTIVE;
        s1.node_id = 0;
        s1.install_path = QStringLiteral("/srv/apps/shop/1.0_1");
        s1.save(conn);

        s2.version.app = s1.version.app;
        s2.version.descriptor.package_entry.name = QStringLiteral("shop");
        s2.version.descriptor.package_entry.version = QStringLiteral("1.1");
        s2.version.last_used = 1500;
        s2.version.creation_time = 1100;
        s2.status = KDeplAppStatus::STAGING;
        s2.node_id = 0;
        s2.save(conn);
        s1.next_status = s2.app_status_id;
        s1.updateNextStatus(conn);

        s3 = s2;
        s3.app_status_id = -1;
        s3.node_id = 3;
        s3.status = KDeplAppStatus::ACTIVE;
        s3.save(conn);

        const KDeplApp& app = s1.version.app;
        app.updateVhostStatus(conn, app.app_id, 5, 0, KDeplApp::VHOST_STATUS_ATTACHING, QString());
        app.updateVhostStatus(conn, app.app_id, 5, 0, KDeplApp::VHOST_STATUS_ATTACH_ERROR, QStringLiteral("failed"));
        app.updateVhostStatus(conn, app.app_id, 7, 0, KDeplApp::VHOST_STATUS_ATTACHED, QString());
        app.updateVhostStatus(conn, app.app_id, 5, 3, KDeplApp::VHOST_STATUS_ATTACHED, QString());
    }

    static QList<int> statusIds(const QList<KDeplAppStatus>& rows)
    {
        QList<int> ids;
        for (const KDeplAppStatus& row : rows)
            ids << row.app_status_id;
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    KDeplAppStatus s1, s2, s3;
};
} // namespace

TEST_F(KDeplAppRecordsTest, AnApplicationIsStoredWithItsVersionsStatusRowsAndBindings)
{
    storeApplication();
    const int appId = s1.version.app.app_id;
    ASSERT_NE(appId, -1);
    EXPECT_EQ(s2.version.app.app_id, appId);
    EXPECT_NE(s1.version.app_version_id, s2.version.app_version_id);
    EXPECT_EQ(s3.version.app_version_id, s2.version.app_version_id);
    EXPECT_EQ(count("deployment_apps"), "1");
    EXPECT_EQ(count("deployment_apps_versions"), "2");
    EXPECT_EQ(count("deployment_app_status"), "3");
    EXPECT_EQ(count("deployment_tasks_descriptors"), "2");
    EXPECT_EQ(count("deployment_packages"), "2");
    // The upsert left one row per binding, with the last word and message.
    EXPECT_EQ(rows(QStringLiteral("select vhost_id, node_id, status, last_message from deployment_apps_vhosts_status "
                                  "order by node_id, vhost_id")),
              (QList<QStringList>{{"5", "0", "ATTACH_ERROR", "failed"}, {"7", "0", "ATTACHED", ""}, {"5", "3", "ATTACHED", ""}}));
    EXPECT_EQ(rows(QStringLiteral("select last_used, creation_time from deployment_apps_versions order by app_version_id")),
              (QList<QStringList>{{"2000", "1000"}, {"1500", "1100"}}));
}

TEST_F(KDeplAppRecordsTest, TheApplicationFinders)
{
    storeApplication();
    const int appId = s1.version.app.app_id;

    KDeplApp byUrl;
    byUrl.base_url = kUrl;
    byUrl.app_id = 999;
    byUrl.load(conn);
    EXPECT_EQ(byUrl.app_id, appId);
    EXPECT_EQ(byUrl.user_app_name, QStringLiteral("Shop ✓"));
    KDeplApp byId;
    byId.app_id = appId;
    byId.doLoadById(conn);
    EXPECT_EQ(byId.base_url, kUrl);
    EXPECT_EQ(KDeplApp::getByBaseUrl(conn, kUrl).app_id, appId);
    EXPECT_EQ(KDeplApp::getByBaseUrl(conn, QStringLiteral("http://none/")).app_id, -1);
    KDeplApp none;
    EXPECT_EQ(thrownText([&] { none.load(conn); }), QStringLiteral("KDeplApp::doLoad no id provided"));
    EXPECT_EQ(thrownText([&] { none.doLoadById(conn); }), QStringLiteral("KDeplApp::doLoadById(): Invalid ID (-1)"));

    EXPECT_EQ(KDeplApp::getAllBaseUrls(conn), QStringList{kUrl});
    EXPECT_EQ(KDeplApp::getDeployedBaseUrls(conn), QStringList{kUrl});
    EXPECT_EQ(KDeplApp::getActiveBaseUrls(conn), QStringList{kUrl});
    QList<qlonglong> hosts = byId.getVhostsIds(conn);
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (QList<qlonglong>{5, 7}));
    hosts = KDeplApp::getVhostIdsWithApps(conn);
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (QList<qlonglong>{5, 7}));
    EXPECT_EQ(KDeplApp::getSelectQueryForCreateObject(), QStringLiteral("deployment_apps.*"));

    // A defined application is not deployed; candidates and node -1 are not active.
    exec(QStringLiteral("update deployment_apps set is_defined = 1"));
    EXPECT_TRUE(KDeplApp::getDeployedBaseUrls(conn).isEmpty());
    exec(QStringLiteral("update deployment_app_status set status = 'INTEGRATION_CANDIDATE'"));
    EXPECT_TRUE(KDeplApp::getActiveBaseUrls(conn).isEmpty());
    EXPECT_TRUE(KDeplApp::getAllInstalledApps(conn, false).isEmpty());
    exec(QStringLiteral("update deployment_app_status set status = 'ACTIVE', node_id = -1"));
    EXPECT_TRUE(KDeplApp::getActiveBaseUrls(conn).isEmpty());
    EXPECT_TRUE(KDeplApp::getAllInstalledApps(conn, false).isEmpty());
    // Without a connection: empty lists.
    EXPECT_TRUE(KDeplApp::getAllBaseUrls(KDbConnectionPtr()).isEmpty());
    EXPECT_TRUE(KDeplApp::getVhostIdsWithApps(KDbConnectionPtr()).isEmpty());
}

TEST_F(KDeplAppRecordsTest, InstalledAppsCarryTheDefaultServersPort)
{
    storeApplication();
    struct Case {
        const char* vhost;
        bool withPort;
        const char* url;
    } cases[] = {
        {"<default-server>:8080", true, "http://<default-server>:8080/shop"},
        {"<default-server>:8080", false, "http://<default-server>/shop"},
        {"<default-server>:80", true, "http://<default-server>/shop"},
        {"<default-server>", true, "http://<default-server>/shop"},
        {nullptr, true, "http://<default-server>/shop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vhost ? c.vhost : "(no default host)");
        exec(QStringLiteral("delete from deployment_vhosts"));
        if (c.vhost)
            exec(QStringLiteral("insert into deployment_vhosts (name) values ('%1')").arg(QLatin1String(c.vhost)));
        const QList<KDeplApp> apps = KDeplApp::getAllInstalledApps(conn, c.withPort);
        ASSERT_EQ(apps.size(), 1);
        EXPECT_EQ(apps.first().base_url, QString::fromLatin1(c.url));
        EXPECT_EQ(apps.first().user_app_name, QStringLiteral("Shop ✓"));
        EXPECT_EQ(KDeplApp::getAllInstalledApps(conn->getDatabase(), c.withPort).first().base_url, QString::fromLatin1(c.url));
    }
}

TEST_F(KDeplAppRecordsTest, TheVersionFinders)
{
    storeApplication();
    const int v1 = s1.version.app_version_id;
    const int v2 = s2.version.app_version_id;

    KDeplAppVersion version;
    version.loadActiveVersionByBaseUrl(conn, kUrl);
    EXPECT_EQ(version.app_version_id, v2);
    EXPECT_EQ(version.descriptor.package_entry.version, QStringLiteral("1.1"));
    EXPECT_EQ(version.app.app_id, s1.version.app.app_id);
    version.loadPreviousVersionByBaseUrl(conn, kUrl);
    EXPECT_EQ(version.app_version_id, v1);
    version = KDeplAppVersion();
    version.loadLastUsedVersion(conn, kUrl);
    EXPECT_EQ(version.app_version_id, v1);
    EXPECT_EQ(version.last_used, 2000);
    version.loadLastUsedVersion(conn, QStringLiteral("http://none/"));
    EXPECT_EQ(version.app_version_id, v1);

    // No stable version yet: the record is reset.
    version.loadStableVersion(conn, kUrl);
    EXPECT_EQ(version.app_version_id, -1);
    EXPECT_EQ(version.app.app_id, -1);
    KDeplAppVersion stable = s2.version;
    stable.is_stable = true;
    stable.updateIsStable(conn);
    version.loadStableVersion(conn, kUrl);
    EXPECT_EQ(version.app_version_id, v2);
    EXPECT_TRUE(version.is_stable);
    EXPECT_EQ(log.linesWith(QStringLiteral("KDeplAppVersion::loadStableVersion %1 found version 1.1").arg(kUrl)).size(), 1);

    KDeplAppVersion byId;
    byId.app_version_id = v1;
    byId.load(conn);
    EXPECT_EQ(byId.descriptor.package_entry.version, QStringLiteral("1.0"));
    EXPECT_EQ(byId.descriptor.task_descriptor_id, s1.version.descriptor.task_descriptor_id);
    KDeplAppVersion noId;
    noId.load(conn);
    EXPECT_EQ(log.linesWith(QStringLiteral("DeplAppVersion::doLoad: bad id provided")).size(), 1);

    EXPECT_EQ(KDeplAppVersion::getAll(conn).size(), 2);
    QList<int> nodes = KDeplAppVersion::getNodesList(conn, v2);
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (QList<int>{0, 3}));
    EXPECT_EQ(KDeplAppVersion::getNodesList(conn, v1), QList<int>{0});
    EXPECT_TRUE(KDeplAppVersion::getNodesList(conn, 9999).isEmpty());

    // A second save rewrites application and descriptor, never the version row.
    KDeplAppVersion again = byId;
    again.health_check_path = QStringLiteral("/changed");
    again.app.user_app_name = QStringLiteral("Renamed");
    again.save(conn);
    EXPECT_EQ(count("deployment_apps_versions"), "2");
    EXPECT_EQ(value(QStringLiteral("select user_app_name from deployment_apps")), "Renamed");
    EXPECT_EQ(value(QStringLiteral("select count(*) from deployment_apps_versions where health_check_path = '/changed'")),
              "0");
}

TEST_F(KDeplAppRecordsTest, TheStatusFinders)
{
    storeApplication();
    const int appId = s1.version.app.app_id;

    KDeplAppStatus row;
    row.loadByNextStatus(conn, s2.app_status_id);
    EXPECT_EQ(row.app_status_id, s1.app_status_id);
    EXPECT_EQ(row.next_status, s2.app_status_id);
    EXPECT_EQ(row.status, KDeplAppStatus::ACTIVE);
    EXPECT_EQ(row.install_path, QStringLiteral("/srv/apps/shop/1.0_1"));
    EXPECT_EQ(row.version.descriptor.package_entry.version, QStringLiteral("1.0"));
    EXPECT_EQ(KDeplAppStatus::getPreviousStatus(conn, s2.app_status_id).app_status_id, s1.app_status_id);
    EXPECT_EQ(KDeplAppStatus::getPreviousStatus(conn, s1.app_status_id).app_status_id, -1);

    // Current rows only, for the node or for any node.
    KDeplAppStatus current;
    current.loadByAppId(conn, 0, appId);
    EXPECT_EQ(current.app_status_id, s2.app_status_id);
    current = KDeplAppStatus();
    current.loadByBaseUrl(conn, 3, kUrl);
    EXPECT_EQ(current.app_status_id, s3.app_status_id);
    current = KDeplAppStatus();
    current.loadByBaseUrl(conn, kUrl);
    EXPECT_TRUE(current.app_status_id == s2.app_status_id || current.app_status_id == s3.app_status_id);
    EXPECT_EQ(current.next_status, -1);
    // A superseded row is found by its version.
    KDeplAppStatus old;
    old.loadByAppVersion(conn, 0, s1.version.app_version_id);
    EXPECT_EQ(old.app_status_id, s1.app_status_id);

    // No match: every member stays, the version included.
    KDeplAppStatus untouched = s3;
    untouched.loadByAppId(conn, 42, appId);
    untouched.loadByBaseUrl(conn, 0, QStringLiteral("http://none/"));
    untouched.loadByNextStatus(conn, 12345);
    EXPECT_EQ(untouched.app_status_id, s3.app_status_id);
    EXPECT_EQ(untouched.version.app_version_id, s3.version.app_version_id);

    EXPECT_EQ(statusIds(KDeplAppStatus::getByBaseUrl(conn, 0, kUrl)), (QList<int>{s1.app_status_id, s2.app_status_id}));
    // Not grouped: each row once per binding of its application (3 bindings).
    EXPECT_EQ(KDeplAppStatus::getAllByNodeId(conn, 0).size(), 6);
    EXPECT_EQ(statusIds(KDeplAppStatus::getByNodeId(conn, 0)), QList<int>{s2.app_status_id});
    EXPECT_EQ(KDeplAppStatus::getAll(conn).size(), 1);

    KDeplAppStatus byVersion;
    byVersion.version = s2.version;
    byVersion.node_id = 3;
    byVersion.load(conn);
    EXPECT_EQ(byVersion.app_status_id, s3.app_status_id);
    KDeplAppStatus noUrl;
    EXPECT_EQ(thrownText([&] { noUrl.load(conn); }), QStringLiteral("KDeplAppStatus::load(): Empty base url provided"));
}

TEST_F(KDeplAppRecordsTest, TheStatusWriters)
{
    storeApplication();
    KDeplAppStatus row = s3;
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    row.last_updated = 5;
    row.status = KDeplAppStatus::DEACTIVATING_ERROR;
    row.last_message = QStringLiteral("failed");
    row.updateStatus(conn);
    row.health_status = KDeplAppStatus::HEALTH_ERROR;
    row.health_message = QStringLiteral("HTTP 500");
    row.updateHealthStatus(conn);
    row.install_path = QStringLiteral("/srv/apps/shop/1.1_2");
    row.updateInstallPath(conn);
    EXPECT_EQ(row.last_updated, 5);

    KDeplAppStatus back;
    back.loadByBaseUrl(conn, 3, kUrl);
    EXPECT_EQ(back.status, KDeplAppStatus::DEACTIVATING_ERROR);
    EXPECT_EQ(back.last_message, QStringLiteral("failed"));
    EXPECT_EQ(back.health_status, KDeplAppStatus::HEALTH_ERROR);
    EXPECT_EQ(back.health_message, QStringLiteral("HTTP 500"));
    EXPECT_EQ(back.install_path, QStringLiteral("/srv/apps/shop/1.1_2"));
    EXPECT_GE(back.last_updated, before);
    // Stored as text: a SQL condition on the word finds the row.
    EXPECT_EQ(value(QStringLiteral("select count(*) from deployment_app_status where status = 'DEACTIVATING_ERROR'")), "1");

    // create inserts without taking the id; save of a new record takes it.
    KDeplAppStatus created;
    created.version = s2.version;
    created.node_id = 8;
    created.status = KDeplAppStatus::WAITING_FOR_REDEPLOY;
    created.create(conn);
    EXPECT_EQ(created.app_status_id, -1);
    EXPECT_EQ(value(QStringLiteral("select count(*) from deployment_app_status where node_id = 8")), "1");
    created.update(conn);
    created.updateStatus(conn);
    EXPECT_EQ(value(QStringLiteral("select status from deployment_app_status where node_id = 8")), "WAITING_FOR_REDEPLOY");

    // resetIds makes every embedded row a new one.
    KDeplAppStatus copy = s3;
    copy.resetIds(9);
    copy.save(conn);
    EXPECT_NE(copy.version.app.app_id, s3.version.app.app_id);
    EXPECT_NE(copy.version.descriptor.package_entry.package_id, s3.version.descriptor.package_entry.package_id);
    EXPECT_EQ(count("deployment_apps"), "2");
}

TEST_F(KDeplAppRecordsTest, RemovalGoesBottomUpAndTheLastNodeTakesTheSharedRows)
{
    storeApplication();
    s1.remove(conn);
    EXPECT_EQ(count("deployment_app_status"), "2");
    EXPECT_EQ(count("deployment_apps_versions"), "1");
    EXPECT_EQ(count("deployment_apps"), "1");
    EXPECT_EQ(count("deployment_tasks_descriptors"), "1");
    EXPECT_EQ(count("deployment_packages"), "1");
    EXPECT_EQ(count("deployment_apps_vhosts_status"), "3");

    // Node 0 goes: node 3 still holds version 1.1.
    s2.remove(conn);
    EXPECT_EQ(count("deployment_app_status"), "1");
    EXPECT_EQ(count("deployment_apps_versions"), "1");
    EXPECT_EQ(count("deployment_apps"), "1");
    EXPECT_EQ(count("deployment_apps_vhosts_status"), "3");

    s3.remove(conn);
    for (const char* table : {"deployment_app_status", "deployment_apps_versions", "deployment_apps",
                              "deployment_apps_vhosts_status", "deployment_tasks_descriptors", "deployment_packages"})
        EXPECT_EQ(count(table), "0") << table;
    EXPECT_EQ(log.linesWith(QStringLiteral("KDeplAppStatus::doRemove deleted id")).size(), 3);
}

TEST_F(KDeplAppRecordsTest, BulkRemovalsByBaseUrlAndNode)
{
    storeApplication();
    // Node 0's rows appear once per binding: erased by the first delete.
    KDeplAppStatus::eraseByNodeId(conn, 0);
    EXPECT_EQ(log.linesWith(QStringLiteral("Removing app %1").arg(kUrl)).size(), 6);
    EXPECT_EQ(log.linesWith(QStringLiteral("KDeplAppStatus::doRemove deleted id")).size(), 2);
    EXPECT_EQ(count("deployment_app_status"), "1");
    EXPECT_EQ(count("deployment_apps_versions"), "2");

    KDeplAppStatus::removeByBaseUrl(conn, 3, kUrl);
    EXPECT_EQ(log.linesWith(QStringLiteral("Removing version 1.1 of the app")).size(), 1);
    EXPECT_EQ(count("deployment_app_status"), "0");
    // Version 1.0 has no status row left on any node but was not on node 3's list.
    EXPECT_EQ(count("deployment_apps_versions"), "1");

    KDeplApp::getByBaseUrl(conn, kUrl).updateVhostsIds(conn, {5, 5, 9}, 0);
    EXPECT_EQ(rows(QStringLiteral("select vhost_id, node_id, status from deployment_apps_vhosts_status order by node_id, "
                                  "vhost_id")),
              (QList<QStringList>{{"5", "0", "ATTACHED"}, {"9", "0", "ATTACHED"}, {"5", "3", "ATTACHED"}}));
    const KDeplApp app = KDeplApp::getByBaseUrl(conn, kUrl);
    app.removeVhostStatus(conn, app.app_id, 9, 0);
    app.updateVhostsIds(conn, {}, 0);
    EXPECT_EQ(count("deployment_apps_vhosts_status"), "2");
    // A version still names the application: neither it nor its bindings go.
    KDeplApp(app).remove(conn);
    EXPECT_EQ(count("deployment_apps"), "1");
    EXPECT_EQ(count("deployment_apps_vhosts_status"), "2");
}

TEST_F(KDeplAppRecordsTest, TheNodeDatabaseBesideTheDeploymentConnection)
{
    if (isMySql()) {
        // One schema holds every table: the same connection.
        const KDbConnectionPtr nca = getNCADbConnection(conn, install.root(), QStringLiteral("getNCADbConnection"));
        EXPECT_EQ(nca.Get(), conn.Get());
        return;
    }
    QString first, second;
    {
        KDbConnectionPtr a = getNCADbConnection(conn, install.root(), QStringLiteral("getNCADbConnection"));
        KDbConnectionPtr b = getNCADbConnection(conn, install.root(), QStringLiteral("getNCADbConnection"));
        ASSERT_TRUE(a && b);
        first = a->getDatabase().connectionName();
        second = b->getDatabase().connectionName();
        EXPECT_NE(first, second);
        EXPECT_TRUE(first.startsWith(QStringLiteral("getNCADbConnection")));
        EXPECT_TRUE(a->isSQlite());
        EXPECT_TRUE(a->getDatabase().databaseName().endsWith(QStringLiteral("nca.db")))
            << a->getDatabase().databaseName().toStdString();
        // A second opening leaves the first one working.
        QSqlQuery query(a->getDatabase());
        EXPECT_TRUE(query.exec(QStringLiteral("select 1")));
        KDbConnectionPtr copy = a;
        a = KDbConnectionPtr();
        EXPECT_TRUE(QSqlDatabase::contains(first));
    }
    EXPECT_FALSE(QSqlDatabase::contains(first));
    EXPECT_FALSE(QSqlDatabase::contains(second));
}
