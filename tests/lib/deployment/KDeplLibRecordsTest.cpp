// Libraries, their versions and their status per node: stored with their
// descriptors and packages, found by every finder and removed bottom-up, on
// SQLite or (built with KOVO_TEST_MARIADB) MariaDB.
#include "DeploymentDbFixture.h"
#include "KDeplLibStatus.h"
#include "ThrownText.h"

#include <QtCore/QDateTime>

namespace
{
// Lays down one library with two versions and three status rows through the records' own save and
// create calls; the tests then query, change and delete them. The members keep the ids that
// storing gave them, so finder results and row counts are compared against them. The rows are not
// made in SetUp: each test calls storeLibrary() first, and its counts rely on tables that were
// empty until then.
class KDeplLibRecordsTest : public DeploymentDbFixture
{
protected:
    /// zf 1.0 (default) on nodes 0 and 3, zf 2.0 on node 0: one library.
    void storeLibrary()
    {
        v1.version.descriptor.package_entry.name = QStringLiteral("zf");
        v1.version.descriptor.package_entry.version = QStringLiteral("1.0");
        v1.version.descriptor.package_entry.package_descriptor = QStringLiteral("<package/>");
        v1.version.creation_time = 1000;
        v1.version.is_default = true;
        v1.status = KDeplLibStatus::STAGED;
        v1.node_id = 0;
        v1.install_path = QStringLiteral("/srv/libs/zf/1.0");
        // One save on the status stores the library, descriptor, package and version below it and
        // writes their ids back into v1. It has to come before the copies below, which take over
        // these ids.
        v1.save(conn);

        // The copy brings the stored version's ids along, so create() adds a status row for the
        // same version instead of a second version.
        v1node3 = v1;
        // create() keeps an id that is already set, as the end of the first test shows. With -1
        // the copy takes the id of its own new row.
        v1node3.lib_status_id = -1;
        v1node3.node_id = 3;
        v1node3.status = KDeplLibStatus::WAITING_FOR_DEPLOY;
        v1node3.create(conn);

        // With the stored library's id in place, saving 2.0 adds a version to that library; an
        // unset id would stand for a second library.
        v2.version.lib = v1.version.lib;
        v2.version.descriptor.package_entry.name = QStringLiteral("zf");
        v2.version.descriptor.package_entry.version = QStringLiteral("2.0");
        v2.version.creation_time = 2000;
        v2.status = KDeplLibStatus::UPLOADING;
        v2.node_id = 0;
        v2.save(conn);
    }

    KDeplLibStatus v1, v1node3, v2;
};
} // namespace

TEST_F(KDeplLibRecordsTest, AStatusSaveInsertsTheWholeChainOnceAndCreateAddsAnotherNode)
{
    storeLibrary();
    // The ids are asserted, not just expected, because the queries below are built from them.
    ASSERT_NE(v1.lib_status_id, -1);
    ASSERT_NE(v1.version.lib_version_id, -1);
    ASSERT_NE(v1.version.lib.lib_id, -1);
    ASSERT_NE(v1.version.descriptor.task_descriptor_id, -1);
    EXPECT_NE(v1node3.lib_status_id, v1.lib_status_id);
    EXPECT_EQ(v2.version.lib.lib_id, v1.version.lib.lib_id);
    // One library, two versions (1.0 and 2.0) and three status rows: 1.0 on node 0, 1.0 on node 3
    // and 2.0 on node 0.
    EXPECT_EQ(count("deployment_libs"), "1");
    EXPECT_EQ(count("deployment_libs_versions"), "2");
    EXPECT_EQ(count("deployment_libs_status"), "3");
    EXPECT_EQ(rows(QStringLiteral("select lib_id, task_descriptor_id, creation_time, is_default from "
                                  "deployment_libs_versions where lib_version_id=%1")
                       .arg(v1.version.lib_version_id)),
              (QList<QStringList>{{QString::number(v1.version.lib.lib_id),
                                   QString::number(v1.version.descriptor.task_descriptor_id), "1000", "1"}}));

    // A stored version is not written again: its flag and time stay.
    KDeplLibVersion again = v1.version;
    again.is_default = false;
    again.creation_time = 5;
    // The library behaves differently from the version: saving the stored version still passes the
    // library's flag on to its row, which the query on is_defined shows.
    again.lib.is_defined = true;
    again.save(conn);
    EXPECT_EQ(count("deployment_libs_versions"), "2");
    EXPECT_EQ(value(QStringLiteral("select is_default from deployment_libs_versions where lib_version_id=%1")
                        .arg(v1.version.lib_version_id)),
              "1");
    EXPECT_EQ(value(QStringLiteral("select is_defined from deployment_libs")), "1");

    // create() on a stored record inserts a second row and keeps the old id.
    const int id = v2.lib_status_id;
    v2.create(conn);
    EXPECT_EQ(v2.lib_status_id, id);
    // The three rows of storeLibrary() and the one create() has just added.
    EXPECT_EQ(count("deployment_libs_status"), "4");
}

TEST_F(KDeplLibRecordsTest, StateChangesStampTheRowAndLeaveTheMember)
{
    storeLibrary();
    // Every row starts from an old stamp, so a current time found later can only come from the
    // updates under test.
    exec(QStringLiteral("update deployment_libs_status set last_updated=7"));
    // 42 is neither the old stamp nor a current time: it shows that the member is not refreshed,
    // and the row check below shows that it is not written either.
    v1.last_updated = 42;
    v1.status = KDeplLibStatus::UNSTAGING_ERROR;
    v1.last_message = QStringLiteral("Permission denied");
    v1.updateStatus(conn);
    // The path changes after updateStatus() has run, so the row can have the new one only from
    // updateInstallPath().
    v1.install_path = QStringLiteral("/srv/elsewhere");
    v1.updateInstallPath(conn);
    EXPECT_EQ(v1.last_updated, 42u);
    const QList<QStringList> row = rows(QStringLiteral("select status, last_message, install_path, last_updated from "
                                                       "deployment_libs_status where lib_status_id=%1")
                                            .arg(v1.lib_status_id));
    // Without this, a missing row would make the index below run past the end of the list.
    ASSERT_EQ(row.size(), 1);
    EXPECT_EQ(row[0].mid(0, 3), (QStringList{"UNSTAGING_ERROR", "Permission denied", "/srv/elsewhere"}));
    // The stamp is a moment older than the present by the time it is checked, so a minute of slack
    // is allowed.
    EXPECT_GE(row[0][3].toLongLong(), QDateTime::currentSecsSinceEpoch() - 60);

    // A record never stored writes nothing.
    KDeplLibStatus fresh;
    // No stored row has this status any more: v1 was moved to UNSTAGING_ERROR and the other two
    // never had it. A count above 0 would thus reveal an insert as well as an update that ignored
    // the missing id.
    fresh.status = KDeplLibStatus::STAGED;
    fresh.updateStatus(conn);
    fresh.updateInstallPath(conn);
    EXPECT_EQ(value(QStringLiteral("select count(*) from deployment_libs_status where status='STAGED'")), "0");
}

TEST_F(KDeplLibRecordsTest, FindersFillTheFullRecordOrLeaveItAsItWas)
{
    storeLibrary();
    struct Found {
        const char* what;
        KDeplLibStatus record;
        // -1 marks a search that must match nothing: the record then still has the id it started
        // with.
        int expectedStatusId;
    };
    // Version 1.0 is on nodes 0 and 3, so the node number has to pick the row.
    Found byVersion{"loadByLibVersion", {}, v1node3.lib_status_id};
    byVersion.record.loadByLibVersion(conn, 3, v1.version.lib_version_id);
    // Node -1 means any node. Version 2.0 is on node 0 alone, so the match is unambiguous. The -2
    // is a placeholder that is replaced before the loop checks it.
    Found anyNode{"loadByNameAndVersion -1", {}, -2};
    anyNode.record.loadByNameAndVersion(conn, -1, "zf", "2.0");
    anyNode.expectedStatusId = v2.lib_status_id;
    Found onNode{"loadByNameAndVersion 3", {}, v1node3.lib_status_id};
    onNode.record.loadByNameAndVersion(conn, 3, "zf", "1.0");
    // Node 3 and version 2.0 both exist, but not in one status row, so the two conditions must
    // hold together.
    Found missing{"loadByNameAndVersion 3 2.0", {}, -1};
    missing.record.loadByNameAndVersion(conn, 3, "zf", "2.0");
    // Node 0 has both versions, so nothing but the default flag decides for 1.0.
    Found byDefault{"loadDefaultVersion", {}, v1.lib_status_id};
    byDefault.record.loadDefaultVersion(conn, 0, "zf");
    for (const Found& f : {byVersion, anyNode, onNode, missing, byDefault}) {
        EXPECT_EQ(f.record.lib_status_id, f.expectedStatusId) << f.what;
        if (f.expectedStatusId == -1)
            continue;
        // The version, library, descriptor and package come from other tables than the status, so
        // these checks show that a finder fills the nested records too.
        EXPECT_EQ(f.record.version.lib.lib_id, v1.version.lib.lib_id) << f.what;
        EXPECT_EQ(f.record.version.descriptor.package_entry.name, "zf") << f.what;
        EXPECT_NE(f.record.version.descriptor.task_descriptor_id, -1) << f.what;
    }
    EXPECT_TRUE(byDefault.record.version.is_default);
    EXPECT_EQ(byDefault.record.version.creation_time, 1000u);
    EXPECT_EQ(byDefault.record.install_path, "/srv/libs/zf/1.0");

    // No default version: the record stays.
    exec(QStringLiteral("update deployment_libs_versions set is_default=0"));
    KDeplLibStatus none;
    none.loadDefaultVersion(conn, 0, "zf");
    EXPECT_EQ(none.lib_status_id, -1);

    // Node 0 holds 1.0 and 2.0, hence two; node 3 holds 1.0 alone, hence one.
    EXPECT_EQ(KDeplLibStatus::getAllByNodeId(conn, 0).size(), 2);
    EXPECT_EQ(KDeplLibStatus::getAllByLibraryId(conn, 3, v1.version.lib.lib_id).size(), 1);
    EXPECT_TRUE(KDeplLibStatus::getAllByNodeId(conn, 9).isEmpty());
    EXPECT_TRUE(KDeplLibStatus::getByNodeId(conn, 9).empty());
    // A null connection gives an empty list, not an exception.
    EXPECT_TRUE(KDeplLibStatus::getAllByNodeId(KDbConnectionPtr(), 0).isEmpty());
    const std::list<KDeplLibStatus> node0 = KDeplLibStatus::getByNodeId(conn, 0);
    ASSERT_EQ(node0.size(), 2u);
    EXPECT_EQ(node0.front().version.descriptor.package_entry.name, "zf");
    EXPECT_NE(node0.front().version.lib_version_id, -1);

    // The flat finders read the rows alone, newest version first.
    const QList<KDeplLibStatus> flat = KDeplLibStatus::getAllFlat(conn->getDatabase(), -1);
    // Node -1 takes in all nodes: 2.0 comes first, then the two rows of 1.0. Whichever of those is
    // last, flat[2] is version 1.0.
    ASSERT_EQ(flat.size(), 3);
    EXPECT_EQ(flat[0].version.descriptor.package_entry.version, "2.0");
    // The library id is not filled here, unlike with the full finders. The descriptor text is
    // read, as flat[2] shows; it is empty for 2.0 because storeLibrary() sets none there.
    EXPECT_EQ(flat[0].version.lib.lib_id, -1);
    EXPECT_FALSE(flat[0].version.is_default);
    EXPECT_EQ(flat[0].version.descriptor.package_entry.package_descriptor, "");
    EXPECT_EQ(flat[2].version.descriptor.package_entry.package_descriptor, "<package/>");
    KDeplLibStatus newest;
    // Both versions on node 0 match the name, and the newest one is taken.
    newest.loadFlatByName(conn->getDatabase(), 0, "zf");
    EXPECT_EQ(newest.lib_status_id, v2.lib_status_id);
    KDeplLibStatus exact;
    // Two nodes hold 1.0 and either row may be returned, so the version is compared and not the
    // status id.
    exact.loadFlatByNameAndVersion(conn->getDatabase(), -1, "zf", "1.0");
    EXPECT_EQ(exact.version.descriptor.package_entry.version, "1.0");
    EXPECT_EQ(exact.version.lib_version_id, v1.version.lib_version_id);
}

TEST_F(KDeplLibRecordsTest, LibrariesAndVersionsAreFoundByPackageNameAndNode)
{
    storeLibrary();
    KDeplLib byName;
    byName.loadByName(conn, "zf");
    EXPECT_EQ(byName.lib_id, v1.version.lib.lib_id);
    KDeplLib onNode;
    // The library is tied to node 3 through the status row of version 1.0.
    onNode.loadByNameAndNodeId(conn, "zf", 3);
    EXPECT_EQ(onNode.lib_id, v1.version.lib.lib_id);
    KDeplLib elsewhere;
    // The library exists but has no status row on node 5, so the search misses and the id stays
    // -1.
    elsewhere.loadByNameAndNodeId(conn, "zf", 5);
    EXPECT_EQ(elsewhere.lib_id, -1);
    KDeplLib unknown;
    unknown.loadByName(conn, "nope");
    EXPECT_EQ(unknown.lib_id, -1);

    KDeplLibVersion version;
    version.loadByNameAndVersion(conn, "zf", "2.0");
    EXPECT_EQ(version.lib_version_id, v2.version.lib_version_id);
    EXPECT_EQ(version.descriptor.package_entry.version, "2.0");
    // The version text is held twice, in the package entry and in the version record itself, and
    // loading fills both.
    EXPECT_EQ(version.version, "2.0");
    const QList<KDeplLibVersion> all = KDeplLibVersion::getAllInstalledLibs(conn);
    // Two, although there are three status rows: 1.0 is listed once for its two nodes.
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].descriptor.package_entry.name, "zf");
    EXPECT_EQ(all[0].name, "zf");
    EXPECT_NE(all[0].task_descriptor_id, -1);

    KDeplLib noId;
    // A missing id is treated differently by the two classes: the library throws, while the
    // version below logs a line and stays unset.
    EXPECT_EQ(thrownText([&] { noId.load(conn); }), "KDeplLib::doLoad no id provided");
    KDeplLibVersion noVersion;
    noVersion.load(conn);
    EXPECT_EQ(noVersion.lib_version_id, -1);
    EXPECT_FALSE(log.linesWith("KDeplLibVersion::doLoad").isEmpty());

    // Without a connection nothing is written.
    KDeplLibStatus offline = v1;
    // Without an id the record counts as new, so a save with a connection would insert it; the
    // null connection is what stops it.
    offline.lib_status_id = -1;
    offline.save(KDbConnectionPtr());
    noId.save(KDbConnectionPtr());
    EXPECT_EQ(offline.lib_status_id, -1);
    EXPECT_EQ(noId.lib_id, -1);
}

TEST_F(KDeplLibRecordsTest, RemovalGoesBottomUpAndStopsAtRowsStillNamed)
{
    storeLibrary();
    EXPECT_TRUE(KDeplLibVersion::getAllInstalledLibs(conn).size() == 2);
    // Node 0 drops 1.0, which node 3 still holds: only the status row goes.
    v1.remove(conn);
    // Three status rows become two. Both versions stay, since 1.0 is still named by the row of
    // node 3.
    EXPECT_EQ(count("deployment_libs_status"), "2");
    EXPECT_EQ(count("deployment_libs_versions"), "2");
    EXPECT_TRUE(log.text().contains(QStringLiteral("Deleting library status %1").arg(v1.lib_status_id)));
    // The last holder of 1.0: the version goes, the library stays for 2.0.
    v1node3.remove(conn);
    EXPECT_EQ(count("deployment_libs_versions"), "1");
    EXPECT_EQ(count("deployment_libs"), "1");
    // The package of 1.0 went with its version, so the one left belongs to 2.0.
    const QString packages = count("deployment_packages");
    EXPECT_EQ(packages, "1");
    // The last version: library, descriptor and package go too.
    v2.remove(conn);
    EXPECT_EQ(count("deployment_libs_status"), "0");
    EXPECT_EQ(count("deployment_libs_versions"), "0");
    EXPECT_EQ(count("deployment_libs"), "0");
    EXPECT_EQ(count("deployment_tasks_descriptors"), "0");
    EXPECT_EQ(count("deployment_packages"), "0");
    EXPECT_TRUE(KDeplLibVersion::getAllInstalledLibs(conn).isEmpty());

    // A record never stored deletes no status row, and its cascade finds nothing.
    KDeplLibStatus fresh;
    // There is nothing to compare here: the tables are already empty, and the test passes if
    // neither call throws.
    fresh.remove(conn);
    KDeplLib noLib;
    noLib.remove(conn);
}
