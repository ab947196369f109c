// The redeploy check of a cluster node against the cluster's deployment
// records on MariaDB: what this node lacks gets its status row and, where
// the deployment daemon must act, its deployment_tasks row, item by item.
#include "KCheckAppsStatus.h"
#include "KDbConnection.h"
#include "KEventHandler.h"
#include "NCAClusterDbFixture.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCARedeployEvent.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

namespace
{
// SetUp stores this id in the configuration, so the checks run as node 2. Nodes 1 and 3 exist only
// as database rows.
const int kNode = 2;

class RedeployWatcher : public KEventHandler
{
public:
    RedeployWatcher() : KEventHandler(NCAEventDispatcher::get())
    {
        connectEvent(NCAEventId::RedeployFailed, this, &RedeployWatcher::onFailed);
    }
    // The dispatcher is shared and outlives the watcher, so the connection made in the constructor
    // is taken back while urls still exists.
    ~RedeployWatcher() override { disconnectEvent(NCAEventId::RedeployFailed, this, &RedeployWatcher::onFailed); }
    void onFailed(NCARedeployEvent& event) { urls << event._text; }
    QStringList urls;
};
} // namespace

class KCheckAppsStatusTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        // A fatal failure in the base SetUp ends just that function. Without this test the inserts
        // below would run on a fixture that is not ready.
        if (HasFatalFailure())
            return;
        // The tests hand this same configuration object to the checks, so the id has to be set
        // before any of them runs.
        NCA::_config->_nodeId = kNode;
        // Virtual host 5 is the one host on record; a test that binds an application to another id
        // gets a missing host.
        sql(QStringLiteral("insert into NCA_VHOSTS (ID, NAME, PORT, UNIQUE_NAME) values (5, 'shop', 80, 'shop:80')"));
        // Status code 15 keeps node 1 from being the reference for plugins, yet applications
        // active on it are still found and redeployed to node 2.
        sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE, IS_DELETED) values "
                           "(1, 'n1', '10.0.0.1', 15, 0), (2, 'n2', '10.0.0.2', 0, 0), (3, 'n3', '10.0.0.3', 0, 0)"));
    }

    /// An application with one stable version (descriptor 100 + id) bound to
    /// a virtual host, active on node 1.
    void application(int id, const QString& url, bool defined, int vhost, const QString& status = "ACTIVE")
    {
        // QString::arg replaces every occurrence of the lowest marker, so id 1 fills both app_id
        // and the name 'app1'. The url is inserted before the last marker is filled and must
        // therefore contain no %3 of its own.
        sql(QStringLiteral("insert into deployment_apps (app_id, base_url, user_app_name, is_defined) values "
                           "(%1, '%2', 'app%1', %3)")
                .arg(id)
                .arg(url)
                .arg(defined ? 1 : 0));
        // The version reuses the application's id and its descriptor is 100 + id, which is why
        // application 1 later shows up as task descriptor 101.
        sql(QStringLiteral("insert into deployment_apps_versions (app_version_id, app_id, task_descriptor_id, "
                           "creation_time, is_stable) values (%1, %1, %2, 10, 1)")
                .arg(id)
                .arg(100 + id));
        // The row belongs to node 1, so node 2 lacks the application until the check or the test
        // itself adds a row.
        sql(QStringLiteral("insert into deployment_app_status (app_version_id, status, node_id, install_path, "
                           "health_status) values (%1, '%2', 1, '/apps/%1', 'HEALTH_OK')")
                .arg(id)
                .arg(status));
        sql(QStringLiteral("insert into deployment_apps_vhosts_status (app_id, vhost_id, node_id, status) values "
                           "(%1, %2, 1, 'ATTACHED')")
                .arg(id)
                .arg(vhost));
    }
    QList<QStringList> ownAppRows()
    {
        return rows(QStringLiteral("select app_version_id, status, health_status, next_status from "
                                   "deployment_app_status where node_id = %1 order by app_version_id")
                        .arg(kNode));
    }
    // Not filtered by node: a task queued for the wrong node would show in the result and fail the
    // comparison.
    QList<QStringList> tasks()
    {
        return rows(QStringLiteral("select group_id, node_id, type, task_descriptor_id, audit_id from deployment_tasks "
                                   "order by task_id"));
    }
};

TEST_F(KCheckAppsStatusTest, NoActiveApplicationsWriteNothing)
{
    KCheckAppsStatus::redeployAllApps(NCA_LOG, conn, *NCA::_config);
    // The logged empty list proves that the check got as far as its search, so the empty tables
    // are not merely the result of an early exit.
    EXPECT_TRUE(log().contains(QStringLiteral("KCheckAppsStatus: found these applications: ()")));
    EXPECT_TRUE(ownAppRows().isEmpty());
    EXPECT_TRUE(tasks().isEmpty());
}

TEST_F(KCheckAppsStatusTest, MissingApplicationsAreQueuedUnlessTheirVirtualHostIsMissing)
{
    application(1, QStringLiteral("http://shop/"), false, 5);
    application(2, QStringLiteral("http://orphan/"), false, 7);
    application(3, QStringLiteral("http://defined/"), true, 5, QStringLiteral("ACTIVE"));
    KCheckAppsStatus::redeployAllApps(NCA_LOG, conn, *NCA::_config);

    EXPECT_TRUE(log().contains(QStringLiteral("Cannot deploy app http://orphan/ because its vhost 7 is missing")))
        << log().toStdString();
    // Application 2 is absent because virtual host 7 has no row. Application 1 waits for the
    // daemon, while the defined application 3 is ACTIVE at once.
    EXPECT_EQ(ownAppRows(), (QList<QStringList>{{"1", "WAITING_FOR_REDEPLOY", "HEALTH_OK", "-1"},
                                                {"3", "ACTIVE", "HEALTH_OK", "-1"}}));
    // A defined application is recorded without a task.
    EXPECT_EQ(tasks(), (QList<QStringList>{{"-1", "2", "REDEPLOY", "101", "-1"}}));

    // The next pass finds the rows: nothing more is queued while the install
    // directory exists.
    const QString dir = install.path(QStringLiteral("apps/1"));
    ASSERT_TRUE(QDir().mkpath(dir));
    // The update covers both of this node's rows, so application 3 also points to an existing
    // directory and neither row looks lost in the second pass.
    sql(QStringLiteral("update deployment_app_status set install_path='%1' where node_id=%2").arg(dir).arg(kNode));
    KCheckAppsStatus::redeployAllApps(NCA_LOG, conn, *NCA::_config);
    EXPECT_EQ(tasks().size(), 1);
    EXPECT_EQ(ownAppRows().size(), 2);
}

TEST_F(KCheckAppsStatusTest, ARowWhoseDirectoryIsGoneIsReplacedAndRedeployed)
{
    application(1, QStringLiteral("http://shop/"), false, 5);
    // The fixed id 77 lets the test tell a replaced row from one that was updated in place.
    sql(QStringLiteral("insert into deployment_app_status (app_status_id, app_version_id, status, node_id, "
                       "install_path) values (77, 1, 'ACTIVE', %1, '/no/such/dir')")
            .arg(kNode));
    KCheckAppsStatus::redeployAllApps(NCA_LOG, conn, *NCA::_config);
    const QList<QStringList> own =
        rows(QStringLiteral("select app_status_id, status from deployment_app_status where node_id=%1").arg(kNode));
    // Stops here on an empty list, as first() below needs an element; a count of 2 would mean the
    // stale row was kept beside the new one.
    ASSERT_EQ(own.size(), 1);
    EXPECT_NE(own.first().at(0), QStringLiteral("77"));
    EXPECT_EQ(own.first().at(1), QStringLiteral("WAITING_FOR_REDEPLOY"));
    EXPECT_EQ(tasks().size(), 1);
}

TEST_F(KCheckAppsStatusTest, AFailingTaskInsertTakesBackTheStatusRowAndRaisesEvent73)
{
    RedeployWatcher watcher;
    application(1, QStringLiteral("http://shop/"), false, 5);
    // With the table gone the task insert must fail, while the status table still works and can
    // show whether a row was left behind.
    sql(QStringLiteral("drop table deployment_tasks"));
    KCheckAppsStatus::redeployAllApps(NCA_LOG, conn, *NCA::_config);
    EXPECT_TRUE(ownAppRows().isEmpty());
    // Comparing the whole list also checks that the failure is raised once, with the application's
    // base URL as its text.
    EXPECT_EQ(watcher.urls, QStringList{QStringLiteral("http://shop/")});
    EXPECT_TRUE(log().contains(QStringLiteral("Failed to insert redeploy command.")));
}

TEST_F(KCheckAppsStatusTest, PluginsFollowTheReferenceNodeAndLibrariesAreAllDeployed)
{
    // Node 1 is disabled, so node 3 is the reference.
    sql(QStringLiteral("insert into deployment_packages (package_id, name, version) values (1, 'router', '1.2'), "
                       "(2, 'toolbar', '2.0'), (3, 'zf', '3.1')"));
    sql(QStringLiteral("insert into deployment_tasks_descriptors (task_descriptor_id, package_id) values (11, 1), "
                       "(12, 2), (13, 3)"));
    sql(QStringLiteral("insert into deployment_plugins (plugin_id, unique_plugin_id) values (1, 'r'), (2, 't')"));
    // Version 23 has plugin id 0, which matches no plugin, and no status row on any node; neither
    // a row nor a task is expected for it.
    sql(QStringLiteral("insert into deployment_plugins_versions (plugin_version_id, plugin_id, task_descriptor_id, "
                       "type_route) values (21, 1, 11, 1), (22, 2, 12, 0), (23, 0, 12, 0)"));
    // The two rows for version 22 differ on purpose: following node 3 it is recorded as DISABLED
    // without a task, whereas following node 1 would queue descriptor 12.
    sql(QStringLiteral("insert into deployment_plugins_status (plugin_version_id, status, node_id) values "
                       "(21, 'STAGED', 3), (22, 'DISABLED', 3), (22, 'STAGED', 1)"));
    sql(QStringLiteral("insert into deployment_libs (lib_id) values (1)"));
    // Both versions share descriptor 13, so the single task expected for it comes from version 31;
    // version 32 is already on this node.
    sql(QStringLiteral("insert into deployment_libs_versions (lib_version_id, lib_id, task_descriptor_id) values "
                       "(31, 1, 13), (32, 1, 13)"));
    sql(QStringLiteral("insert into deployment_libs_status (lib_version_id, status, node_id) values (32, 'ACTIVE', %1)")
            .arg(kNode));

    // Libraries go first, and the expected task order, 13 before 11, depends on it.
    KCheckAppsStatus::redeployAllLibraries(NCA_LOG, conn, *NCA::_config);
    KCheckAppsStatus::redeployAllPlugins(NCA_LOG, conn, *NCA::_config);
    EXPECT_TRUE(log().contains(QStringLiteral("KCheckAppsStatus::redeployAllPlugins will use node id 3")));
    EXPECT_TRUE(log().contains(QStringLiteral("Will deploy library zf 3.1")));
    EXPECT_TRUE(log().contains(QStringLiteral("Plugin toolbar is disabled.")));
    // Version 31 has no status row on any node and is still deployed: libraries, unlike plugins,
    // do not follow a reference node.
    EXPECT_EQ(rows(QStringLiteral("select lib_version_id, status from deployment_libs_status where node_id=%1 "
                                  "order by lib_version_id")
                       .arg(kNode)),
              (QList<QStringList>{{"31", "WAITING_FOR_DEPLOY"}, {"32", "ACTIVE"}}));
    EXPECT_EQ(rows(QStringLiteral("select plugin_version_id, status from deployment_plugins_status where node_id=%1 "
                                  "order by plugin_version_id")
                       .arg(kNode)),
              (QList<QStringList>{{"21", "WAITING_FOR_DEPLOY"}, {"22", "DISABLED"}}));
    EXPECT_EQ(tasks(), (QList<QStringList>{{"-1", "2", "DEPLOY", "13", "-1"}, {"-1", "2", "DEPLOY", "11", "-1"}}));

    // A second pass finds everything in place.
    KCheckAppsStatus::redeployAllLibraries(NCA_LOG, conn, *NCA::_config);
    // The DISABLED row of version 22 counts as being in place, so it is not queued now either.
    KCheckAppsStatus::redeployAllPlugins(NCA_LOG, conn, *NCA::_config);
    EXPECT_EQ(tasks().size(), 2);
}

TEST_F(KCheckAppsStatusTest, ASingleNodeClusterDeploysEveryMissingPlugin)
{
    // Node 1 already has code 15, so this leaves no other node to serve as reference and the check
    // reports -1.
    sql(QStringLiteral("update NCA_NODES set STATUS_CODE=15 where NODE_ID=3"));
    sql(QStringLiteral("insert into deployment_plugins_versions (plugin_version_id, plugin_id, task_descriptor_id) "
                       "values (22, 2, 12)"));
    // On a reference node this state would suppress the task, as in the test above. Here node 3 is
    // ruled out, so its DISABLED row has no effect and descriptor 12 is queued.
    sql(QStringLiteral("insert into deployment_plugins_status (plugin_version_id, status, node_id) values "
                       "(22, 'DISABLED', 3)"));
    KCheckAppsStatus::redeployAllPlugins(NCA_LOG, conn, *NCA::_config);
    EXPECT_TRUE(log().contains(QStringLiteral("KCheckAppsStatus::redeployAllPlugins will use node id -1")))
        << log().toStdString();
    EXPECT_EQ(tasks(), (QList<QStringList>{{"-1", "2", "DEPLOY", "12", "-1"}}));
}
