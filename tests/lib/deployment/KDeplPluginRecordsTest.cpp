// Plugins, their versions and their status per node, with the plugin
// records' own rules: every save inserts, null times are stored as the
// largest 32-bit value, pending upgrades are chained by next_status; on
// SQLite or (built with KOVO_TEST_MARIADB) MariaDB.
#include "DeploymentDbFixture.h"
#include "KDeplPluginStatus.h"

#include <QtCore/QDateTime>

namespace
{
class KDeplPluginRecordsTest : public DeploymentDbFixture
{
protected:
    /// router 1.0 on nodes 0 and 3; on node 0 an upgrade to 2.0 is pending.
    void storePlugin()
    {
        current.version.descriptor.package_entry.name = QStringLiteral("router");
        current.version.descriptor.package_entry.version = QStringLiteral("1.0");
        current.version.type_route = true;
        current.version.creation_time = QDateTime::fromSecsSinceEpoch(1000);
        current.status = KDeplPluginStatus::STAGED;
        current.node_id = 0;
        current.save(conn);

        other = current;
        other.node_id = 3;
        other.last_updated = 0;
        other.create(conn);

        target.version.descriptor.package_entry.name = QStringLiteral("router");
        target.version.descriptor.package_entry.version = QStringLiteral("2.0");
        target.node_id = 0;
        target.save(conn);
        current.next_status = target.plugin_status_id;
        current.updateNextStatus(conn);
    }

    KDeplPluginStatus current, other, target;
};
} // namespace

TEST_F(KDeplPluginRecordsTest, EverySaveInsertsAndTheRecordKeepsTheNewIds)
{
    KDeplPlugin plugin;
    plugin.create(conn);
    EXPECT_TRUE(plugin.unique_plugin_id.isEmpty());
    const qint64 stored = value(QStringLiteral("select unique_plugin_id from deployment_plugins where plugin_id=%1")
                                    .arg(plugin.plugin_id))
                              .toLongLong();
    EXPECT_NEAR(double(stored), double(QDateTime::currentSecsSinceEpoch()), 60.0);
    plugin.unique_plugin_id = QStringLiteral("my-plugin");
    plugin.save(conn);
    EXPECT_EQ(value(QStringLiteral("select unique_plugin_id from deployment_plugins where plugin_id=%1").arg(plugin.plugin_id)),
              "my-plugin");

    KDeplPluginVersion version;
    EXPECT_FALSE(version.type_route || version.type_oxlen || version.type_ks_ui);
    version.descriptor.package_entry.name = QStringLiteral("toolbar");
    version.save(conn);
    const qint64 firstVersion = version.plugin_version_id;
    const qint64 firstPlugin = version.plugin.plugin_id;
    version.save(conn);
    EXPECT_NE(version.plugin_version_id, firstVersion);
    EXPECT_NE(version.plugin.plugin_id, firstPlugin);
    EXPECT_EQ(count("deployment_plugins"), "4");
    EXPECT_EQ(count("deployment_plugins_versions"), "2");
    // Null times are stored as the largest unsigned 32-bit value.
    EXPECT_EQ(rows(QStringLiteral("select distinct creation_time, last_used from deployment_plugins_versions")),
              (QList<QStringList>{{"4294967295", "4294967295"}}));
}

TEST_F(KDeplPluginRecordsTest, CreateFillsTheStatusWordAndTheTimeOnlyWhereTheyAreMissing)
{
    storePlugin();
    EXPECT_TRUE(target.status.isEmpty());
    EXPECT_EQ(value(QStringLiteral("select status from deployment_plugins_status where plugin_status_id=%1")
                        .arg(target.plugin_status_id)),
              "WAITING_FOR_DEPLOY");
    EXPECT_NEAR(double(target.last_updated), double(QDateTime::currentSecsSinceEpoch()), 60.0);
    KDeplPluginStatus fixed = other;
    fixed.last_updated = 12345;
    fixed.create(conn);
    EXPECT_EQ(value(QStringLiteral("select last_updated from deployment_plugins_status where plugin_status_id=%1")
                        .arg(fixed.plugin_status_id)),
              "12345");
    EXPECT_NE(fixed.plugin_status_id, other.plugin_status_id);

    // updateStatus writes the word and the message only.
    fixed.status = KDeplPluginStatus::DISABLED;
    fixed.last_message = QStringLiteral("off");
    fixed.last_updated = 99;
    fixed.updateStatus(conn);
    EXPECT_EQ(rows(QStringLiteral("select status, last_message, last_updated from deployment_plugins_status where "
                                  "plugin_status_id=%1")
                       .arg(fixed.plugin_status_id)),
              (QList<QStringList>{{"DISABLED", "off", "12345"}}));
}

TEST_F(KDeplPluginRecordsTest, ThePendingUpgradeIsFoundThroughTheNextStatusChain)
{
    storePlugin();
    KDeplPluginStatus now;
    now.loadByName(conn, 0, "router");
    EXPECT_EQ(now.plugin_status_id, target.plugin_status_id);
    EXPECT_EQ(now.version.descriptor.package_entry.version, "2.0");
    KDeplPluginStatus replaced;
    replaced.loadByNextStatus(conn, now.plugin_status_id);
    EXPECT_EQ(replaced.plugin_status_id, current.plugin_status_id);
    EXPECT_EQ(replaced.status, KDeplPluginStatus::STAGED);
    EXPECT_TRUE(replaced.version.type_route);
    EXPECT_EQ(replaced.version.creation_time.toSecsSinceEpoch(), 1000);
    EXPECT_EQ(replaced.version.plugin.plugin_id, current.version.plugin.plugin_id);

    KDeplPluginStatus onNode3;
    onNode3.loadByPluginVersion(conn, 3, current.version.plugin_version_id);
    EXPECT_EQ(onNode3.plugin_status_id, other.plugin_status_id);
    KDeplPluginStatus none;
    none.loadByName(conn, 5, "router");
    EXPECT_EQ(none.plugin_status_id, -1);

    EXPECT_EQ(KDeplPluginStatus::getByName(conn, 0, "router").size(), 2u);
    KDeplPlugin plugin;
    plugin.loadByName(conn, "router");
    EXPECT_GT(plugin.plugin_id, 0);
    KDeplPluginVersion version;
    version.loadByName(conn, "nothing");
    EXPECT_EQ(version.plugin_version_id, -1);
}

TEST_F(KDeplPluginRecordsTest, RemovalByNameTakesEveryRowOfTheNodeAndTheSharedRowsLast)
{
    storePlugin();
    KDeplPluginStatus::removeByName(conn, 0, "router");
    EXPECT_EQ(log.linesWith("Removing version").size(), 2);
    EXPECT_EQ(log.linesWith("KDeplPluginStatus::removeByName with node id 0 and name router").size(), 1);
    // 2.0 was held by node 0 alone; 1.0 stays for node 3.
    EXPECT_EQ(count("deployment_plugins_status"), "1");
    EXPECT_EQ(count("deployment_plugins_versions"), "1");
    EXPECT_EQ(count("deployment_plugins"), "1");
    EXPECT_EQ(count("deployment_packages"), "1");

    KDeplPluginStatus::removeByNodeId(conn, 7);
    EXPECT_EQ(log.linesWith("KDeplPluginStatus::removeByNodeId with node id 7").size(), 1);
    EXPECT_TRUE(log.linesWith("Removing plugin").isEmpty());
    KDeplPluginStatus::removeByNodeId(conn, 3);
    EXPECT_EQ(log.linesWith("Removing plugin router").size(), 1);
    for (const char* table : {"deployment_plugins_status", "deployment_plugins_versions", "deployment_plugins",
                              "deployment_tasks_descriptors", "deployment_packages"})
        EXPECT_EQ(count(table), "0") << table;
}

TEST_F(KDeplPluginRecordsTest, TheVersionListSkipsRowsWithoutPluginAndKeepsRowsWithAMissingPlugin)
{
    EXPECT_TRUE(KDeplPluginVersion::getAll(conn).isEmpty());
    storePlugin();
    exec(QStringLiteral("insert into deployment_plugins_versions (plugin_version_id, plugin_id, task_descriptor_id) "
                        "values (90, 0, %1), (91, 77, %1)")
             .arg(current.version.descriptor.task_descriptor_id));
    const QList<KDeplPluginVersion> all = KDeplPluginVersion::getAll(conn);
    QList<qint64> ids;
    for (const KDeplPluginVersion& v : all)
        ids << v.plugin_version_id;
    EXPECT_FALSE(ids.contains(90));
    ASSERT_TRUE(ids.contains(91));
    const KDeplPluginVersion& orphan = all.at(ids.indexOf(91));
    EXPECT_EQ(orphan.plugin.plugin_id, 77);
    EXPECT_TRUE(orphan.plugin.unique_plugin_id.isEmpty());
    EXPECT_EQ(orphan.name, "router");
    EXPECT_EQ(orphan.task_descriptor_id, current.version.descriptor.task_descriptor_id);

    // A status row whose version is gone is still listed, unfilled; removing
    // it deletes the status row and nothing else.
    exec(QStringLiteral("insert into deployment_plugins_status (plugin_version_id, status, node_id) values (555, "
                        "'STAGED', 8)"));
    std::list<KDeplPluginStatus> lost = KDeplPluginStatus::getByNodeId(conn, 8);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost.front().version.plugin_version_id, -1);
    const QString versions = count("deployment_plugins_versions");
    lost.front().remove(conn);
    EXPECT_EQ(value(QStringLiteral("select count(*) from deployment_plugins_status where node_id=8")), "0");
    EXPECT_EQ(count("deployment_plugins_versions"), versions);
}

TEST_F(KDeplPluginRecordsTest, AHandleWithoutAConnectionMakesEveryOperationDoNothing)
{
    storePlugin();
    const QString counts = QStringLiteral("select (select count(*) from deployment_plugins) || ',' || (select count(*) from "
                                          "deployment_plugins_versions) || ',' || (select count(*) from "
                                          "deployment_plugins_status) || ',' || (select group_concat(install_path || ':' || "
                                          "next_status) from deployment_plugins_status)");
    const QString before = value(counts);
    const KDbConnectionPtr none;
    KDeplPluginStatus status = current;
    status.install_path = QStringLiteral("/elsewhere");
    status.status = KDeplPluginStatus::DISABLED;
    status.next_status = 99;
    EXPECT_NO_THROW({
        status.updateInstallPath(none);
        status.updateStatus(none);
        status.updateNextStatus(none);
        status.create(none);
        status.save(none);
        status.remove(none);
        KDeplPluginStatus::removeByName(none, 0, QStringLiteral("router"));
        KDeplPluginStatus::removeByNodeId(none, 0);
        status.version.save(none);
        status.version.create(none);
        status.version.remove(none);
        status.version.plugin.save(none);
        status.version.plugin.remove(none);
    });
    EXPECT_EQ(value(counts), before);

    // Finders give a default record or an empty list.
    KDeplPluginStatus found;
    found.loadByName(none, 0, QStringLiteral("router"));
    found.loadByNextStatus(none, target.plugin_status_id);
    found.loadByPluginVersion(none, 0, current.version.plugin_version_id);
    EXPECT_EQ(found.plugin_status_id, KDeplPluginStatus().plugin_status_id);
    EXPECT_TRUE(KDeplPluginStatus::getByName(none, 0, QStringLiteral("router")).empty());
    EXPECT_TRUE(KDeplPluginStatus::getByNodeId(none, 0).empty());
    KDeplPluginVersion version;
    version.loadByName(none, QStringLiteral("router"));
    EXPECT_EQ(version.plugin_version_id, KDeplPluginVersion().plugin_version_id);
    EXPECT_TRUE(KDeplPluginVersion::getAll(none).isEmpty());
    KDeplPlugin plugin;
    plugin.loadByName(none, QStringLiteral("router"));
    EXPECT_EQ(plugin.plugin_id, KDeplPlugin().plugin_id);
}
