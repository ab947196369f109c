// UPGRADE, ROLLBACK, REDEPLOY and REMOVE of an application through the
// daemon's own pass, on the rows the GUI prepares for each (the pending row
// current, the row in force pointing at it), with the real alias writer, PHP
// hooks and the node agent played by a consumer of NCA_TASKS.
#include "../AppDeployFixture.h"
#include "../NcaTaskConsumer.h"

#include <QtCore/QFileInfo>

namespace
{
// The base URL decides the path under var/apps: scheme http, the default server as __default__, no
// port as 0, then the path. So this URL's versions lie below http/__default__/0/shop.
const QString kUrl = QStringLiteral("http://<default-server>/shop");

class KDAppOperationsTest : public AppDeployFixture
{
protected:
    QString appsPath(const QString& relative) const { return install.path(QStringLiteral("var/apps/") + relative); }
    // The directory name joins the version text and the id of its version row, so version 1.0 with
    // id 7 lies in shop/1.0_7. The id must be that of deployment_apps_versions, not of the status
    // row. The two arg() calls run one after the other, so a version holding a percent marker
    // would not fit here.
    QString versionDir(const QString& version, int versionId) const
    {
        return appsPath(QStringLiteral("http/__default__/0/shop/%1_%2").arg(version).arg(versionId));
    }
    /// Hook scripts that leave "<name>.ran" in the installation's tmp directory.
    ZipFixture::Entries markingHooks(const QStringList& names) const
    {
        ZipFixture::Entries entries;
        // Each script writes the absolute path of its marker, so the result does not depend on the
        // directory PHP is started in. The inner arg() puts the hook's name in the path and the
        // outer one puts that path in the script.
        for (const QString& name : names)
            entries << qMakePair(QStringLiteral("scripts/%1.php").arg(name),
                                 QStringLiteral("<?php file_put_contents('%1', 'x');")
                                     .arg(install.path(QStringLiteral("tmp/%1.ran").arg(name)))
                                     .toUtf8());
        return entries;
    }
    // The marker is not removed between passes, so this tells that the hook ran at some time in
    // the test, not in which pass or how often.
    bool ran(const QString& hook) const { return QFileInfo::exists(install.path(QStringLiteral("tmp/%1.ran").arg(hook))); }
    // Runs one daemon pass with a node agent that lives just as long. PassDone means only that the
    // pass came to its end: a refused upgrade or a failed removal gives it too, so each test reads
    // the rows, the audit and the log for the outcome.
    void pass()
    {
        // The consumer has to exist before the pass starts, since the daemon's requests to the
        // node agent are answered while the pass is under way.
        NcaTaskConsumer agent(ncaDb(), {}, true);
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
        // The ids are appended, not replaced. A test that wants those of one pass clears
        // agentTasks before it.
        agentTasks << agent.taskIds();
    }
    /// Version 1.0 deployed and ACTIVE; its status row id.
    int deployFirst(const ZipFixture::Entries& extra = {})
    {
        // The default files come first and the caller's extra entries are added to them, so a test
        // can give hook scripts without repeating the page. The page's text, 'one' here and 'two'
        // in version 2.0, tells the versions apart on disk.
        ZipFixture::Entries files{{QStringLiteral("app/public/index.php"), "<?php echo 'one';"}};
        files << extra;
        versionA = queueDeploy(kUrl, descriptor(QStringLiteral("shop"), QStringLiteral("1.0")), files, QStringLiteral("shop"),
                               QStringLiteral("1.0"));
        // The highest id is the row queueDeploy has just written. It is read before the pass,
        // because a finished task can take its descriptor along.
        descriptorA = column(QStringLiteral("SELECT MAX(task_descriptor_id) FROM deployment_tasks_descriptors")).value(0).toInt();
        appId = column(QStringLiteral("SELECT MAX(app_id) FROM deployment_apps")).value(0).toInt();
        pass();
        // The expected text is the state, a colon and the row's last message, so "ACTIVE:" also
        // demands that no message was left.
        EXPECT_EQ(status(), QStringLiteral("ACTIVE:")) << apdLog().toStdString();
        // There is no WHERE or ORDER BY here, so this holds only while the table has the one
        // status row. Tests therefore call deployFirst before they add other rows.
        return column(QStringLiteral("SELECT app_status_id FROM deployment_app_status")).value(0).toInt();
    }
    /// Version 2.0 of the application (created later than 1.0); its version id.
    int addSecondVersion(const ZipFixture::Entries& extra = {})
    {
        // Needs deployFirst to have run, because the new version is tied to the appId found there.
        // Only the package and version rows are written: the status row comes from pendingRow and
        // the task from queueTask.
        ZipFixture::Entries files{{QStringLiteral("app/public/index.php"), "<?php echo 'two';"}};
        files << extra;
        descriptorB = insertPackage(kUrl, descriptor(QStringLiteral("shop"), QStringLiteral("2.0")), files,
                                    QStringLiteral("shop"), QStringLiteral("2.0"));
        // The last argument is the creation time that orders the versions. The tests give 50 to
        // versions meant to be older than both 1.0 and 2.0.
        return insertVersion(appId, descriptorB, 200);
    }
    /// The pending row of `versionId` becomes current; the row in force points at it.
    int pendingRow(int inForce, int versionId, const char* state)
    {
        // The insert goes first because its id is what the row in force must point at. With row 1
        // in force and a new row 2, the result is 1 -> 2 and 2 -> -1, and -1 marks the current
        // row. Only the status rows change here; the test still queues the task.
        const int pending = insertStatus(versionId, QLatin1String(state));
        sql(QStringLiteral("UPDATE deployment_app_status SET next_status = %1 WHERE app_status_id = %2").arg(pending).arg(inForce));
        return pending;
    }
    // One line for each status row as id:version:status:next, for example "1:1.0:ACTIVE:2"
    // followed by "2:2.0:ACTIVE:-1". The inner joins leave out a row whose version, descriptor or
    // package is gone, so a line in the result also shows that all three still exist.
    QStringList rows()
    {
        return column(QStringLiteral("SELECT s.app_status_id || ':' || p.version || ':' || s.status || ':' || s.next_status FROM "
                                     "deployment_app_status s JOIN deployment_apps_versions v ON v.app_version_id = "
                                     "s.app_version_id JOIN deployment_tasks_descriptors d ON d.task_descriptor_id = "
                                     "v.task_descriptor_id JOIN deployment_packages p ON p.package_id = d.package_id ORDER BY "
                                     "s.app_status_id"));
    }
    // symLinkTarget() gives an absolute path, and an empty string when "active" is missing or is
    // no link, so a comparison with a version's directory fails in those cases too.
    QString activeTarget() const
    {
        return QFileInfo(appsPath(QStringLiteral("http/__default__/0/shop/active"))).symLinkTarget();
    }
    // Progress values in the order they were written. In these tests an operation that succeeds
    // ends with 2 and one that fails ends with 3, both after a 1; a redeploy writes a 0 before
    // them.
    QStringList auditOf(int auditId)
    {
        return ncaColumn(
            QStringLiteral("SELECT PROGRESS FROM NCA_AUDIT_PROGRESS WHERE AUDIT_ID = %1 ORDER BY AUDIT_PROGRESS_ID").arg(auditId));
    }

    // The ids stay at -1 until deployFirst, addSecondVersion or the test itself sets them.
    int versionA = -1;
    int descriptorA = -1;
    int descriptorB = -1;
    int appId = -1;
    // Node agent task ids of all passes since the start of the test or the last clear().
    QList<int> agentTasks;
};
} // namespace

// Builds a chain of three status rows, 0.5 -> 1.0 -> 2.0, and upgrades. Only the version that was
// in force and the new one may remain, so that a rollback still has a version to return to.
TEST_F(KDAppOperationsTest, AnUpgradeKeepsTheOldAndNewRowsAndTheOldDirectory)
{
    const int rowA = deployFirst();
    // A version older than both, kept from an earlier upgrade: the clean-up takes it.
    const int oldDescriptor = insertPackage(kUrl, descriptor(QStringLiteral("shop"), QStringLiteral("0.5")), {},
                                            QStringLiteral("shop"), QStringLiteral("0.5"));
    const int versionOld = insertVersion(appId, oldDescriptor, 50);
    // The row of 0.5 points at rowA, although it is inserted later and so has the higher id. The
    // order of the versions is in next_status and not in the ids.
    const int rowOld = insertStatus(versionOld, QStringLiteral("ACTIVE"), rowA);
    const QString oldDir = versionDir(QStringLiteral("0.5"), versionOld);
    // Version 0.5 was never deployed by the daemon, so the test has to make its directory and
    // enter the path in the row itself. Without them the later check that the directory is gone
    // would prove nothing.
    TestFiles::write(oldDir + QStringLiteral("/public/index.php"), "old");
    sql(QStringLiteral("UPDATE deployment_app_status SET install_path = '%1' WHERE app_status_id = %2").arg(oldDir).arg(rowOld));

    const int versionB = addSecondVersion();
    const int rowB = pendingRow(rowA, versionB, "WAITING_FOR_UPGRADE");
    queueTask("UPGRADE", descriptorB, 43);
    pass();

    // The old row stays ACTIVE and points at the new one, and the new one is current. The row of
    // 0.5 is in neither line, so it was removed.
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("%1:1.0:ACTIVE:%2").arg(rowA).arg(rowB),
                                   QStringLiteral("%1:2.0:ACTIVE:-1").arg(rowB)}))
        << apdLog().toStdString();
    EXPECT_TRUE(QFileInfo::exists(versionDir(QStringLiteral("1.0"), versionA) + QStringLiteral("/public/index.php")));
    EXPECT_EQ(TestFiles::read(versionDir(QStringLiteral("2.0"), versionB) + QStringLiteral("/public/index.php")),
              QByteArray("<?php echo 'two';"));
    EXPECT_FALSE(QFileInfo::exists(oldDir));
    // The link points at the document root inside the version directory, not at the version
    // directory itself.
    EXPECT_EQ(activeTarget(), versionDir(QStringLiteral("2.0"), versionB) + QStringLiteral("/public"));
    EXPECT_EQ(auditOf(43), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    EXPECT_EQ(column(QStringLiteral("SELECT kovo_params FROM deployment_tasks_descriptors WHERE task_descriptor_id = %1")
                         .arg(descriptorB))
                  .value(0),
              QStringLiteral("createVhost;#*1"));
    const QString log = apdLog();
    EXPECT_TRUE(log.contains(QStringLiteral("No persistent files")));
    EXPECT_TRUE(log.contains(QStringLiteral("Application on http://<default-server>/shop was successfully upgraded")));
}

// Two refusals in one test: a task picked up too often, then a package of the wrong type. Neither
// may change what is in force.
TEST_F(KDAppOperationsTest, UpgradeFailuresStopBeforeTheVersionWork)
{
    const int rowA = deployFirst();
    const int versionB = addSecondVersion();
    const int rowB = pendingRow(rowA, versionB, "WAITING_FOR_UPGRADE");
    // Executed once more than the retry count allows: the check comes first.
    sql(QStringLiteral("INSERT INTO deployment_tasks (node_id, type, task_descriptor_id, audit_id, task_executions_count) "
                       "VALUES (0, 'UPGRADE', %1, 44, 100)").arg(descriptorB));
    pass();
    // Reads the pending row by its id, because rowA is still in the table. The row gets a general
    // text while the log, checked next, gives the real reason.
    EXPECT_EQ(column(QStringLiteral("SELECT status || ':' || last_message FROM deployment_app_status WHERE app_status_id = %1")
                         .arg(rowB)),
              QStringList{QStringLiteral("UPLOADING_ERROR:Internal server error")})
        << apdLog().toStdString();
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Failed to execute update task. Too many retries.")));
    // Only the first and the last progress value are fixed: the audit was begun and it ended in
    // failure.
    EXPECT_EQ(auditOf(44).value(0), QStringLiteral("1"));
    EXPECT_EQ(auditOf(44).last(), QStringLiteral("3"));
    // The link still leads to 1.0, so the refused upgrade did not take the running version out of
    // service.
    EXPECT_EQ(activeTarget(), versionDir(QStringLiteral("1.0"), versionA) + QStringLiteral("/public"));

    // A library package is no application upgrade.
    const int library = insertPackage(kUrl,
                                      "<?xml version=\"1.0\"?><package version=\"2.0\"><type>library</type><name>lib</name>"
                                      "<version><release>1</release></version></package>",
                                      {}, QStringLiteral("lib"), QStringLiteral("1"));
    // No pending status row is made for the library, since the task has to be refused on the
    // package type alone.
    queueTask("UPGRADE", library, 45);
    pass();
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Unknown package type for UPGRADE"))) << apdLog().toStdString();
    // The failure above wrote audit rows and this one writes none: the type is refused before the
    // audit is begun.
    EXPECT_TRUE(auditOf(45).isEmpty());
}

// The upgrade is done by a real pass first, so both versions have their directories and rows as
// the daemon itself leaves them.
TEST_F(KDAppOperationsTest, ARollbackReturnsToTheLastUsedVersionWithItsHooks)
{
    const int rowA = deployFirst();
    // The rollback hooks are packed in 2.0, the version being left, so the markers show that the
    // scripts come from that package and not from the target's.
    const int versionB = addSecondVersion(markingHooks({QStringLiteral("pre_rollback"), QStringLiteral("post_rollback")}));
    const int rowB = pendingRow(rowA, versionB, "WAITING_FOR_UPGRADE");
    queueTask("UPGRADE", descriptorB, 43);
    pass();
    // An assertion, because without an active 2.0 the rollback below would test something else.
    // value(1) gives an empty string if the row is missing, so the comparison fails without
    // reading past the list.
    ASSERT_EQ(rows().value(1), QStringLiteral("%1:2.0:ACTIVE:-1").arg(rowB)) << apdLog().toStdString();

    // The target is the version used last, and last_used decides that. The value is set by hand so
    // that 1.0 is chosen whatever the time of the run.
    sql(QStringLiteral("UPDATE deployment_apps_versions SET last_used = 500 WHERE app_version_id = %1").arg(versionA));
    // The chain is now rowA -> rowB -> pending, with the pending row already naming 1.0. The task
    // names the descriptor of 2.0, the version that is left.
    pendingRow(rowB, versionA, "WAITING_FOR_ROLLBACK");
    queueTask("ROLLBACK", descriptorB, 46);
    pass();

    // The pending row went; the previous row is current and active again.
    EXPECT_EQ(rows(), QStringList{QStringLiteral("%1:1.0:ACTIVE:-1").arg(rowA)}) << apdLog().toStdString();
    EXPECT_TRUE(ran(QStringLiteral("pre_rollback")));
    EXPECT_TRUE(ran(QStringLiteral("post_rollback")));
    // Unlike an upgrade, a rollback does not keep the version it leaves.
    EXPECT_FALSE(QFileInfo::exists(versionDir(QStringLiteral("2.0"), versionB)));
    EXPECT_EQ(activeTarget(), versionDir(QStringLiteral("1.0"), versionA) + QStringLiteral("/public"));
    EXPECT_EQ(auditOf(46), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
}

// Here the target is a version for which this node has neither a status row nor a directory, so
// there is nothing to return to and it has to be deployed from its package.
TEST_F(KDAppOperationsTest, ARollbackToAVersionThisNodeNeverHadDeploysItAsNew)
{
    const int rowA = deployFirst();
    const int versionB = addSecondVersion();
    const int rowB = pendingRow(rowA, versionB, "WAITING_FOR_UPGRADE");
    queueTask("UPGRADE", descriptorB, 43);
    pass();
    ASSERT_EQ(rows().value(1), QStringLiteral("%1:2.0:ACTIVE:-1").arg(rowB)) << apdLog().toStdString();
    // The last-used version is older than both and has no row here.
    const int descriptorC = insertPackage(kUrl, descriptor(QStringLiteral("shop"), QStringLiteral("0.9")),
                                          {{QStringLiteral("app/public/index.php"), "<?php echo 'nine';"}},
                                          QStringLiteral("shop"), QStringLiteral("0.9"));
    // Creation time 50 makes 0.9 older than both others, and last use 900 makes it the rollback's
    // target.
    const int versionC = insertVersion(appId, descriptorC, 50, 900);
    // The pending row is made for 2.0 on purpose. The row expected afterwards has the same id but
    // shows 0.9, so the pass itself must have moved it to the target version.
    const int pending = pendingRow(rowB, versionB, "WAITING_FOR_ROLLBACK");
    queueTask("ROLLBACK", descriptorB, 53);
    pass();

    // The pending row took the target version and was deployed; no other version is left.
    EXPECT_EQ(rows(), QStringList{QStringLiteral("%1:0.9:ACTIVE:-1").arg(pending)}) << apdLog().toStdString();
    EXPECT_EQ(TestFiles::read(versionDir(QStringLiteral("0.9"), versionC) + QStringLiteral("/public/index.php")),
              QByteArray("<?php echo 'nine';"));
    // Both earlier versions go, the one left by the rollback and the one kept by the upgrade
    // before it.
    EXPECT_FALSE(QFileInfo::exists(versionDir(QStringLiteral("1.0"), versionA)));
    EXPECT_FALSE(QFileInfo::exists(versionDir(QStringLiteral("2.0"), versionB)));
    EXPECT_EQ(activeTarget(), versionDir(QStringLiteral("0.9"), versionC) + QStringLiteral("/public"));
    // Deploying as new already ends with an active application, so the rollback must skip its own
    // activation step.
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Will not activate target app again since it was deployed as new")));
    EXPECT_EQ(auditOf(53), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
}

// A missing row could turn into the id -1, and -1 is also the next_status of every current row.
// The blog application is deployed first to give such a lookup something to hit; its row must stay
// as it was.
TEST_F(KDAppOperationsTest, ARollbackWithoutBothRowsFailsAndTouchesNoOtherApplication)
{
    // Another application whose current row a lookup by the id -1 would find.
    queueDeploy(QStringLiteral("http://<default-server>/blog"), descriptor(QStringLiteral("blog"), QStringLiteral("1.0")),
                {{QStringLiteral("app/public/x"), "x"}}, QStringLiteral("blog"), QStringLiteral("1.0"));
    pass();
    // The state to compare with, taken after blog is deployed and before the first rollback is
    // tried.
    const QStringList before = column(QStringLiteral("SELECT * FROM deployment_app_status"));
    // No row of the base URL on this node at all, then one that supersedes nothing.
    int shop = insertPackage(kUrl, descriptor(QStringLiteral("shop"), QStringLiteral("1.0")), {}, QStringLiteral("shop"),
                             QStringLiteral("1.0"));
    // First case: shop has a package and a descriptor but no application, version or status row.
    queueTask("ROLLBACK", shop, 47);
    pass();
    EXPECT_TRUE(apdLog().contains(QStringLiteral("ROLLBACK error: Cannot locate a version to roll back to for base url "
                                                 "http://<default-server>/shop")))
        << apdLog().toStdString();
    // The finished task took its descriptor along.
    shop = insertPackage(kUrl, descriptor(QStringLiteral("shop"), QStringLiteral("1.0")), {}, QStringLiteral("shop"),
                         QStringLiteral("1.0"));
    sql(QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES ('%1', 'Shop')").arg(kUrl));
    const int shopApp = column(QStringLiteral("SELECT MAX(app_id) FROM deployment_apps")).value(0).toInt();
    // Second case: the row is pending but no other row points at it, so there is no version in
    // force. The version is inserted first because the status row needs its id.
    const int pending = insertStatus(insertVersion(shopApp, shop, 10, 10), QStringLiteral("WAITING_FOR_ROLLBACK"));
    queueTask("ROLLBACK", shop, 48);
    pass();
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Cannot locate the version in force for base url")));
    // The pending row is left out of the query, since it did not exist when the first list was
    // taken.
    EXPECT_EQ(column(QStringLiteral("SELECT * FROM deployment_app_status WHERE app_status_id <> %1").arg(pending)), before);
    // The row keeps the state the GUI gave it; the failure shows in the log and in the audit's
    // closing 3.
    EXPECT_EQ(column(QStringLiteral("SELECT status FROM deployment_app_status WHERE app_status_id = %1").arg(pending)),
              QStringList{QStringLiteral("WAITING_FOR_ROLLBACK")});
    EXPECT_EQ(auditOf(48).last(), QStringLiteral("3"));
}

TEST_F(KDAppOperationsTest, ARedeployOnANodeWithoutTheApplicationDeploysItAsNew)
{
    queueDeploy(kUrl, descriptor(QStringLiteral("shop"), QStringLiteral("1.0")), {{QStringLiteral("app/public/x"), "x"}},
                QStringLiteral("shop"), QStringLiteral("1.0"));
    // Reuses the rows of a first deploy and changes only the type of the task. No WHERE is needed
    // while this is the one task in the table.
    sql(QStringLiteral("UPDATE deployment_tasks SET type = 'REDEPLOY'"));
    pass();
    EXPECT_EQ(status(), QStringLiteral("ACTIVE:")) << apdLog().toStdString();
    // Audit id 41 is the one queueDeploy gives its task. The 0 in front is the redeploy's own
    // first step, which a plain deploy does not write.
    EXPECT_EQ(auditOf(41), (QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Node does not have this app installed - need to deploy new")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Application on http://<default-server>/shop was successfully redeployed")));
}

TEST_F(KDAppOperationsTest, ARedeployOfTheVersionInForceRebuildsItsDirectory)
{
    const int rowA = deployFirst();
    const QString dirA = versionDir(QStringLiteral("1.0"), versionA);
    // A file that is not in the package. If the files were only copied over the old directory it
    // would still be there, so its absence shows that the directory was built anew.
    TestFiles::write(dirA + QStringLiteral("/stray.txt"), "left over");
    // The pending row names the same version as the row in force, so for a while two rows share
    // versionA. Afterwards only rowA may be left, and it must be current again.
    pendingRow(rowA, versionA, "WAITING_FOR_REDEPLOY");
    queueTask("REDEPLOY", descriptorA, -1);
    pass();
    EXPECT_EQ(rows(), QStringList{QStringLiteral("%1:1.0:ACTIVE:-1").arg(rowA)}) << apdLog().toStdString();
    EXPECT_FALSE(QFileInfo::exists(dirA + QStringLiteral("/stray.txt")));
    EXPECT_TRUE(QFileInfo::exists(dirA + QStringLiteral("/public/index.php")));
    // Without an audit id nothing is audited.
    EXPECT_TRUE(auditOf(-1).isEmpty());
    const QString log = apdLog();
    // The first deploy logged the same kind of status lines. Starting at the first mention of
    // REDEPLOY leaves them out of the search.
    int at = log.indexOf(QStringLiteral("REDEPLOY"));
    // UPLOADING stands twice because the package is fetched before the old version is taken down
    // and the state is set again afterwards. The strict comparison needs a later line each time,
    // so one UPLOADING line cannot count for both. A state that is not found gives -1 and fails.
    for (const char* state : {"UPLOADING", "DEACTIVATING", "UNSTAGING", "UPLOADING", "STAGING", "ACTIVE"}) {
        const int next = log.indexOf(QStringLiteral("Updating http://<default-server>/shop status to %1").arg(QLatin1String(state)), at);
        EXPECT_GT(next, at) << state;
        at = next;
    }
}

// The requested version differs from the one in force, so the redeploy ends like an upgrade: the
// old row is kept and points at a new current row.
TEST_F(KDAppOperationsTest, ARedeployOfAnotherVersionKeepsThatVersionAndMovesToIt)
{
    const int rowA = deployFirst();
    const int versionB = addSecondVersion();
    const int pending = pendingRow(rowA, versionB, "WAITING_FOR_REDEPLOY");
    queueTask("REDEPLOY", descriptorB, 49);
    pass();
    // The requested version, its descriptor and package survived the pending row.
    const QStringList after = rows();
    // An assertion, because the lines below take the two rows apart.
    ASSERT_EQ(after.size(), 2) << apdLog().toStdString();
    // The id of the new row is not known beforehand. section() takes the text before the first
    // colon, so "3:2.0:ACTIVE:-1" gives "3", and rowA must point at that.
    EXPECT_EQ(after.value(0), QStringLiteral("%1:1.0:ACTIVE:%2").arg(rowA).arg(after.value(1).section(QLatin1Char(':'), 0, 0)));
    EXPECT_TRUE(after.value(1).endsWith(QLatin1String(":2.0:ACTIVE:-1"))) << after.value(1).toStdString();
    // The pending row was dropped and another one made for the deploy, so the current id must not
    // be the pending one.
    EXPECT_NE(after.value(1).section(QLatin1Char(':'), 0, 0).toInt(), pending);
    EXPECT_TRUE(QFileInfo::exists(versionDir(QStringLiteral("2.0"), versionB) + QStringLiteral("/public/index.php")));
    EXPECT_EQ(activeTarget(), versionDir(QStringLiteral("2.0"), versionB) + QStringLiteral("/public"));
    EXPECT_EQ(auditOf(49), (QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}));
}

// The application gets a virtual host of its own, hooks and monitor rules, so that the removal has
// something of each kind to take away.
TEST_F(KDAppOperationsTest, ARemovalTakesRowsDirectoriesBindingsInformationAndRules)
{
    nca(QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, PORT, OWNER, IS_DEFAULT, UNIQUE_NAME, DOCUMENT_ROOT) "
                       "VALUES (3, 'shop.test', 80, 0, 0, 'shop.test:80', '/srv/shop')"));
    nca(QStringLiteral("INSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, IS_SSL, HOSTNAME, PORT, ADDRESS) VALUES (3, 0, 'shop.test', 80, '*')"));
    const QString url = QStringLiteral("http://shop.test/");
    // The last argument ties the application to virtual host 3, inserted above. The two hooks are
    // from the opposite ends of a removal, before deactivation and after unstaging.
    versionA = queueDeploy(url, descriptor(QStringLiteral("shop"), QStringLiteral("1.0")),
                           markingHooks({QStringLiteral("pre_deactivate"), QStringLiteral("post_unstage")})
                               << qMakePair(QStringLiteral("app/public/index.php"), QByteArray("x")),
                           QStringLiteral("shop"), QStringLiteral("1.0"), 3);
    descriptorA = column(QStringLiteral("SELECT MAX(task_descriptor_id) FROM deployment_tasks_descriptors")).value(0).toInt();
    appId = column(QStringLiteral("SELECT MAX(app_id) FROM deployment_apps")).value(0).toInt();
    pass();
    ASSERT_EQ(status(), QStringLiteral("ACTIVE:")) << apdLog().toStdString();
    // Read from the row, because versionDir() only knows paths below the default server.
    const QString installPath = column(QStringLiteral("SELECT install_path FROM deployment_app_status")).value(0);
    // The directory must be seen to exist now, or its absence after the removal would prove
    // nothing.
    ASSERT_TRUE(QFileInfo(installPath).isDir());
    const int rowA = column(QStringLiteral("SELECT app_status_id FROM deployment_app_status")).value(0).toInt();
    // Rules of this application (a trigger with an action and a condition) and of another one.
    for (int app : {appId, appId + 100}) {
        nca(QStringLiteral("INSERT INTO NCA_MONITOR_RULES (RULE_TYPE_ID, APP_ID, NAME) VALUES ('t', %1, 'r')").arg(app));
        // Each statement attaches to the highest id, which is the row the statement before it has
        // just inserted. The order rule, trigger, action, condition therefore matters.
        nca(QStringLiteral("INSERT INTO NCA_MONITOR_RULE_TRIGGERS (RULE_ID) SELECT MAX(RULE_ID) FROM NCA_MONITOR_RULES"));
        nca(QStringLiteral("INSERT INTO NCA_MONITOR_ACTIONS (TRIGGER_ID, ACTION_TYPE) SELECT MAX(TRIGGER_ID), 0 FROM "
                           "NCA_MONITOR_RULE_TRIGGERS"));
        nca(QStringLiteral("INSERT INTO NCA_MONITOR_RULE_CONDITIONS (RULE_ID, TRIGGER_ID, OPERATION, ATTRIBUTE) SELECT "
                           "RULE_ID, TRIGGER_ID, 'eq', 'a' FROM NCA_MONITOR_RULE_TRIGGERS WHERE TRIGGER_ID = (SELECT "
                           "MAX(TRIGGER_ID) FROM NCA_MONITOR_RULE_TRIGGERS)"));
    }
    pendingRow(rowA, versionA, "WAITING_FOR_REMOVE");
    queueTask("REMOVE", descriptorA, 50);
    // Drops the ids of the deploy, so that the list below holds the removal's requests alone.
    agentTasks.clear();
    pass();

    EXPECT_TRUE(rows().isEmpty()) << apdLog().toStdString();
    EXPECT_FALSE(QFileInfo::exists(installPath));
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_apps_vhosts_status")), QStringList{QStringLiteral("0")});
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_apps_info")), QStringList{QStringLiteral("0")});
    // Two rows were put in each table, one for either application. One left in each means that the
    // removal took its own rows and no more.
    for (const char* table : {"NCA_MONITOR_RULES", "NCA_MONITOR_RULE_TRIGGERS", "NCA_MONITOR_ACTIONS", "NCA_MONITOR_RULE_CONDITIONS"})
        EXPECT_EQ(ncaColumn(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))), QStringList{QStringLiteral("1")})
            << table;
    // A count of one does not tell whose rule was left; the application id does.
    EXPECT_EQ(ncaColumn(QStringLiteral("SELECT APP_ID FROM NCA_MONITOR_RULES")), QStringList{QString::number(appId + 100)});
    EXPECT_EQ(agentTasks, (QList<int>{55, 38, 0}));
    EXPECT_TRUE(ran(QStringLiteral("pre_deactivate")));
    EXPECT_TRUE(ran(QStringLiteral("post_unstage")));
    EXPECT_EQ(auditOf(50), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Application on http://shop.test/ was successfully removed")));
}

// A removal may delete directories only below the applications directory. For a path elsewhere the
// rows go, but the files stay.
TEST_F(KDAppOperationsTest, AnApplicationOutsideTheAppsDirectoryLosesOnlyItsRows)
{
    // "apps2" begins with the applications directory's text but is not inside it.
    for (const QString& outside : {install.path(QStringLiteral("var/apps2/shop")), install.path(QStringLiteral("elsewhere/shop"))}) {
        SCOPED_TRACE(outside.toStdString());
        // Clears what the round before left. The application, version and package rows stay, which
        // is why the ids below are looked up as the highest ones.
        sql(QStringLiteral("DELETE FROM deployment_app_status"));
        queueDeploy(kUrl, descriptor(QStringLiteral("shop"), QStringLiteral("1.0")), {}, QStringLiteral("shop"),
                    QStringLiteral("1.0"));
        // The deploy must not run: only its rows are wanted. The status row is then made ACTIVE by
        // hand, with a path the daemon would not have chosen.
        sql(QStringLiteral("DELETE FROM deployment_tasks"));
        TestFiles::write(outside + QStringLiteral("/index.php"), "mine");
        const int row = column(QStringLiteral("SELECT MAX(app_status_id) FROM deployment_app_status")).value(0).toInt();
        sql(QStringLiteral("UPDATE deployment_app_status SET status = 'ACTIVE', install_path = '%1' WHERE app_status_id = %2")
                .arg(outside)
                .arg(row));
        const int descriptorId = column(QStringLiteral("SELECT MAX(task_descriptor_id) FROM deployment_tasks_descriptors")).value(0).toInt();
        const int versionId = column(QStringLiteral("SELECT MAX(app_version_id) FROM deployment_apps_versions")).value(0).toInt();
        pendingRow(row, versionId, "WAITING_FOR_REMOVE");
        queueTask("REMOVE", descriptorId, 51);
        agentTasks.clear();
        pass();
        EXPECT_TRUE(rows().isEmpty()) << apdLog().toStdString();
        // The file still has its text, so the directory was neither deleted nor written to.
        EXPECT_EQ(TestFiles::read(outside + QStringLiteral("/index.php")), QByteArray("mine"));
        // The removal inside the applications directory asked the node agent for several tasks;
        // this one asks for none.
        EXPECT_TRUE(agentTasks.isEmpty());
    }
}

TEST_F(KDAppOperationsTest, AFailedRemovalIsNotReportedAsSuccess)
{
    const int rowA = deployFirst();
    // The stored package is gone: unpacking fails once the removal has begun.
    sql(QStringLiteral("DELETE FROM deployment_package_data"));
    // The deploy went through with the package present, so it is the removal alone that lacks it.
    pendingRow(rowA, versionA, "WAITING_FOR_REMOVE");
    queueTask("REMOVE", descriptorA, 52);
    pass();
    // The error state names the step that was under way, here deactivation, and not a general
    // failure.
    EXPECT_TRUE(column(QStringLiteral("SELECT status FROM deployment_app_status")).value(0) == QStringLiteral("DEACTIVATING_ERROR"))
        << apdLog().toStdString();
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Error removing http://<default-server>/shop")));
    // The log is checked both for the error and for the absence of the success line, since a
    // removal that ran on after its error could write both.
    EXPECT_FALSE(apdLog().contains(QStringLiteral("was successfully removed")));
    EXPECT_EQ(auditOf(52), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
}
