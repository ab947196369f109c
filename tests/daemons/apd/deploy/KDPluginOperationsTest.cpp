// Plugins of the node: an archive recorded, queued and staged; disabled,
// enabled, redeployed, upgraded and removed with their state sequences; a
// failed upgrade leaves the previous version working.
#include "../HeldDownload.h"
#include "PackageFixture.h"

#include "KDeplPluginStatus.h"
#include "KException.h"

namespace
{
// Takes plugins through their life on one node and checks rows, files, log order and audit after
// each step. Most tests record an archive with deployPlugin() and let runQueue() stage it, then
// hand a task built from the row's descriptor to the manager, or call the version transition
// directly. The status rows of a plugin form a chain through next_status, where -1 marks the
// current row, and the versions share one install directory. Helpers that edit rows by SQL do not
// change objects already loaded, so tests read a row again before they pass it on.
class KDPluginOperationsTest : public PackageFixture
{
protected:
    QString zip(const QString& name) const { return install.path(QStringLiteral("tmp/%1.zip").arg(name)); }
    /// Records and deploys a plugin through the queue; its current row.
    KDeplPluginStatus deployPlugin(const QString& name, const QString& version, const QString& types = QStringLiteral("\"route\""))
    {
        writePlugin(zip(name), name, version, types);
        EXPECT_TRUE(operations->plugins().deployPlugin(zip(name), connection)) << apdLog().toStdString();
        runQueue();
        return current(name);
    }
    KDeplPluginStatus current(const QString& name)
    {
        KDeplPluginStatus status;
        status.loadByName(connection, 0, name);
        return status;
    }
    QString dir(const QString& name) const { return pluginsDir() + QLatin1Char('/') + name; }
    /// What the GUI writes before an UPGRADE: the new version's package,
    /// version and row as the current one, the old row pointing at it.
    KDeplPluginStatus queueUpgrade(const QString& name, const QByteArray& packageBytes, const QString& version)
    {
        // Read before the new row is saved, since from then on current() is meant to give the new
        // one.
        KDeplPluginStatus previous = current(name);
        KDeplPackageEntry entry;
        entry.name = name;
        entry.version = version;
        entry.package_descriptor = QString::fromUtf8(pluginDescriptor(name, version, QStringLiteral("\"route\"")));
        entry.save(connection);
        // The package id is known only after save(), so the entry has to be stored before its data
        // can refer to it.
        entry.package_data._packageId = entry.package_id;
        entry.package_data._data = packageBytes;
        entry.savePackageData(connection);
        KDeplPluginStatus next;
        // The new version is attached to the plugin already recorded, so both versions count as
        // the same plugin.
        next.version.plugin = previous.version.plugin;
        next.version.descriptor.package_entry = entry;
        next.version.creation_time = next.version.last_used = QDateTime::currentDateTime();
        next.node_id = 0;
        next.status = KDeplPluginStatus::WAITING_FOR_UPGRADE;
        next.save(connection);
        // The highest id is that of the row just saved. With 1.0 in row 1 and the new version in
        // row 2, row 1 gets next_status 2 and row 2 keeps -1.
        sql(QStringLiteral("UPDATE deployment_plugins_status SET next_status = (SELECT MAX(plugin_status_id) FROM "
                           "deployment_plugins_status) WHERE plugin_status_id = %1")
                .arg(previous.plugin_status_id));
        // Loaded afresh, so the caller gets the row as stored, with the ids of its version and
        // descriptor.
        return current(name);
    }
    /// Every row of the plugin on this node: "version status install path next", by id.
    QStringList rows(const QString& name)
    {
        QStringList found;
        for (const KDeplPluginStatus& row : KDeplPluginStatus::getByName(connection, 0, name))
            found << QStringLiteral("%1 %2 %3 %4")
                         .arg(row.version.descriptor.package_entry.version, QString::fromLatin1(row.status),
                              row.install_path)
                         .arg(row.next_status == -1 ? QStringLiteral("current") : QStringLiteral("pending"));
        return found;
    }
    KDeplPluginStatus row(const QString& name, const QString& version)
    {
        // A version without a row gives a default-constructed status, not a failure.
        for (const KDeplPluginStatus& found : KDeplPluginStatus::getByName(connection, 0, name))
            if (found.version.descriptor.package_entry.version == version)
                return found;
        return KDeplPluginStatus();
    }
    /// The version's creation time, in seconds since the epoch.
    void created(const KDeplPluginStatus& status, int seconds)
    {
        // Versions made within one test can fall into the same second, so tests that need an older
        // and a newer one set the times apart. Only the table changes: a status loaded earlier
        // still has the old time.
        sql(QStringLiteral("UPDATE deployment_plugins_versions SET creation_time = %1 WHERE plugin_version_id = %2")
                .arg(seconds)
                .arg(status.version.plugin_version_id));
    }
};
} // namespace

TEST_F(KDPluginOperationsTest, ADeployedPluginIsDisabledEnabledAndRedeployedWithTheStateSequences)
{
    KDeplPluginStatus status = deployPlugin(QStringLiteral("My Toolbar"), QStringLiteral("1.0"));
    // The space in the plugin's name becomes an underscore in its directory, while rows and log
    // lines keep the name as it is.
    const QString install = dir(QStringLiteral("My_Toolbar"));
    EXPECT_EQ(status.status, KDeplPluginStatus::STAGED) << apdLog().toStdString();
    EXPECT_EQ(status.install_path, install);
    // Only the kinds the descriptor lists stay.
    EXPECT_EQ(TestFiles::read(install + QStringLiteral("/route/index.php")), QByteArray("1.0"));
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/oxlen")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Plugin My Toolbar was successfully deployed")));

    // Already there, whatever its state: nothing more is recorded.
    EXPECT_TRUE(operations->plugins().deployPlugin(zip(QStringLiteral("My Toolbar")), connection));
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_plugins_status")), QStringList{QStringLiteral("1")});

    // The descriptor loaded after the first deploy serves for the later tasks too, as the plugin's
    // version stays the same. Each task has its own audit id, so the progress rows of one cannot
    // be mistaken for those of another.
    KDeplTask disable = task(KDeplTask::DISABLE, status.version.descriptor, 61);
    manager()->plugins().disablePlugin(disable, connection);
    EXPECT_EQ(current(QStringLiteral("My Toolbar")).status, KDeplPluginStatus::DISABLED);
    // Disabling takes the files away but keeps the row, which is what enabling starts from.
    EXPECT_FALSE(QFileInfo::exists(install));
    EXPECT_TRUE(inOrder(QStringLiteral("My Toolbar"), "plugin status to",
                        {QStringLiteral("UNSTAGING"), QStringLiteral("UNSTAGED"), QStringLiteral("DISABLED")}));
    EXPECT_EQ(audit(61), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));

    KDeplTask enable = task(KDeplTask::ENABLE, status.version.descriptor, 62);
    manager()->plugins().enablePlugin(enable, connection);
    EXPECT_EQ(current(QStringLiteral("My Toolbar")).status, KDeplPluginStatus::STAGED);
    EXPECT_EQ(TestFiles::read(install + QStringLiteral("/route/index.php")), QByteArray("1.0"));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Plugin My Toolbar was successfully enabled")));
    EXPECT_EQ(audit(62), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));

    // A file that is not part of the package shows whether a redeploy clears the directory or only
    // writes over it: it must be gone afterwards.
    TestFiles::write(install + QStringLiteral("/route/stray.txt"), "stray");
    KDeplTask redeploy = task(KDeplTask::REDEPLOY, status.version.descriptor, 63);
    manager()->redeploy(redeploy, connection);
    EXPECT_EQ(current(QStringLiteral("My Toolbar")).status, KDeplPluginStatus::STAGED);
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/route/stray.txt")));
    // Unlike enabling and disabling, a redeploy goes through both halves, the old files unstaged
    // first and the package unpacked and staged after that.
    EXPECT_TRUE(inOrder(QStringLiteral("My Toolbar"), "plugin status to",
                        {QStringLiteral("UNSTAGING"), QStringLiteral("UNSTAGED"), QStringLiteral("UPLOADING"),
                         QStringLiteral("STAGING"), QStringLiteral("STAGED")}));
    EXPECT_EQ(apdLog().count(QStringLiteral("Plugin My Toolbar was successfully redeployed")), 1);

    // A plugin this node does not have: nothing happens, nothing fails.
    KDeplTaskDescriptor other = status.version.descriptor;
    // Only the name differs and the ids still belong to the installed plugin, so the tasks must
    // find their target by name to do nothing here.
    other.package_entry.name = QStringLiteral("absent");
    KDeplTask stranger = task(KDeplTask::ENABLE, other, 64);
    manager()->plugins().enablePlugin(stranger, connection);
    stranger.type = KDeplTask::DISABLE;
    manager()->plugins().disablePlugin(stranger, connection);
    EXPECT_TRUE(audit(64).isEmpty());
    EXPECT_TRUE(notifications().isEmpty());
}

TEST_F(KDPluginOperationsTest, AnUpgradeReplacesThePreviousVersionAndAFailedOneLeavesItWorking)
{
    // Version 1.0 has both kinds and 2.0 will have only "route", so a leftover oxlen directory
    // would show that files of the two versions were mixed.
    deployPlugin(QStringLiteral("toolbar"), QStringLiteral("1.0"), QStringLiteral("\"route\",\"oxlen\""));
    const QString install = dir(QStringLiteral("toolbar"));
    ASSERT_TRUE(QFileInfo::exists(install + QStringLiteral("/oxlen/panel.php")));

    // A new version whose package cannot be unpacked.
    KDeplPluginStatus broken = queueUpgrade(QStringLiteral("toolbar"), QByteArray("not a zip"), QStringLiteral("2.0"));
    KDeplTask failing = task(KDeplTask::UPGRADE, broken.version.descriptor, 71);
    EXPECT_THROW(manager()->upgrade(failing, connection), KException);
    EXPECT_EQ(current(QStringLiteral("toolbar")).status, KDeplPluginStatus::UPLOADING_ERROR);
    // Ordered by id, so the old row comes first: it keeps STAGED, and the error is recorded on the
    // new row alone.
    EXPECT_EQ(column(QStringLiteral("SELECT status FROM deployment_plugins_status ORDER BY plugin_status_id")),
              (QStringList{QStringLiteral("STAGED"), QStringLiteral("UPLOADING_ERROR")}));
    EXPECT_EQ(TestFiles::read(install + QStringLiteral("/route/index.php")), QByteArray("1.0"));
    EXPECT_TRUE(QFileInfo::exists(install + QStringLiteral("/oxlen/panel.php")));
    // A failed task ends its audit with 3 where a successful one ends with 2.
    EXPECT_EQ(audit(71), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
    EXPECT_EQ(notifications(), QStringList{QStringLiteral("10:2")});
    // Hidden entries are listed too, so a working directory left behind by the failed unpacking
    // would be found.
    EXPECT_EQ(QDir(pluginsDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("toolbar")});

    // The same upgrade with a good package.
    sql(QStringLiteral("DELETE FROM deployment_plugins_status WHERE status = 'UPLOADING_ERROR'"));
    sql(QStringLiteral("UPDATE deployment_plugins_status SET next_status = -1"));
    writePlugin(zip(QStringLiteral("v2")), QStringLiteral("toolbar"), QStringLiteral("2.0"));
    KDeplPluginStatus next = queueUpgrade(QStringLiteral("toolbar"), TestFiles::read(zip(QStringLiteral("v2"))), QStringLiteral("2.0"));
    KDeplTask upgrade = task(KDeplTask::UPGRADE, next.version.descriptor, 72);
    manager()->upgrade(upgrade, connection);
    const KDeplPluginStatus upgraded = current(QStringLiteral("toolbar"));
    EXPECT_EQ(upgraded.status, KDeplPluginStatus::STAGED) << apdLog().toStdString();
    EXPECT_EQ(upgraded.install_path, install);
    EXPECT_EQ(TestFiles::read(install + QStringLiteral("/route/index.php")), QByteArray("2.0"));
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/oxlen")));
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_plugins_status")), QStringList{QStringLiteral("1")});
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Removing previous version (1.0)")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Plugin toolbar was successfully upgraded")));
    EXPECT_EQ(audit(72), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));

    // No previous row: logged, the started row only, nothing changed.
    KDeplTask orphan = task(KDeplTask::UPGRADE, upgraded.version.descriptor, 73);
    manager()->upgrade(orphan, connection);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("upgradePlugin: Cannot locate current version status for plugin toolbar")));
    EXPECT_EQ(audit(73), QStringList{QStringLiteral("1")});
    EXPECT_EQ(current(QStringLiteral("toolbar")).status, KDeplPluginStatus::STAGED);
}

TEST_F(KDPluginOperationsTest, ARemovalTakesEveryRowAndTheFilesOfThePlugin)
{
    const KDeplPluginStatus status = deployPlugin(QStringLiteral("toolbar"), QStringLiteral("1.0"));
    KDeplTask removal = task(KDeplTask::REMOVE, status.version.descriptor, 81);
    manager()->remove(removal, connection);
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_plugins_status")), QStringList{QStringLiteral("0")});
    // The version goes with its last status row, so a later deploy of the same plugin starts from
    // nothing.
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_plugins_versions")), QStringList{QStringLiteral("0")});
    EXPECT_FALSE(QFileInfo::exists(dir(QStringLiteral("toolbar"))));
    EXPECT_EQ(audit(81), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Plugin toolbar was successfully removed")));

    // Gone already: logged, nothing audited.
    KDeplTask again = task(KDeplTask::REMOVE, status.version.descriptor, 82);
    manager()->remove(again, connection);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Cannot find plugin status of toolbar for node 0")));
    EXPECT_TRUE(audit(82).isEmpty());

    // A stored install path outside the plugins directory is never removed.
    const KDeplPluginStatus second = deployPlugin(QStringLiteral("second"), QStringLiteral("1.0"));
    TestFiles::write(install.path(QStringLiteral("victim/keep.txt")), "keep");
    // Needs no condition, as "toolbar" is gone and "second" has the only status row. The path now
    // leads to a directory that exists and holds a file, so a removal that followed it would be
    // noticed.
    sql(QStringLiteral("UPDATE deployment_plugins_status SET install_path = '%1'").arg(install.path(QStringLiteral("victim"))));
    KDeplTask outside = task(KDeplTask::REMOVE, second.version.descriptor, 83);
    manager()->remove(outside, connection);
    EXPECT_EQ(TestFiles::read(install.path(QStringLiteral("victim/keep.txt"))), QByteArray("keep"));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Refusing to remove")));
}

TEST_F(KDPluginOperationsTest, ArchivesThatCannotBeHandledAreRefusedWithALoggedFailure)
{
    // The archive file has an ordinary name; it is the name in its descriptor that would lead out
    // of the plugins directory when joined to it.
    writePlugin(zip(QStringLiteral("evil")), QStringLiteral("../../evil"), QStringLiteral("1.0"));
    EXPECT_FALSE(operations->plugins().deployPlugin(zip(QStringLiteral("evil")), connection));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Refused plugin name")));
    EXPECT_FALSE(operations->plugins().deployPlugin(zip(QStringLiteral("absent")), connection));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Cannot deploy plugin %1 .").arg(zip(QStringLiteral("absent")))));
    // Both refusals come before anything is recorded, so neither a package nor a task is left for
    // the queue to pick up.
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_packages")), QStringList{QStringLiteral("0")});
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")), QStringList{QStringLiteral("0")});
}

// A descriptor text that is no JSON (here: nested deeper than the JSON
// reader goes) still names a plugin, whose DEPLOY ends on its own row with
// its reader's reason: in the package step when the package's own copy is
// refused, in staging when only the row's copy is (staging reads that one
// for the plugin's kinds). Nothing is placed.
TEST_F(KDPluginOperationsTest, ADescriptorItsReaderRefusesEndsThePluginInItsErrorStateWithTheReadersReason)
{
    // The brackets are balanced, 2000 opened and 2000 closed, so the depth is the only thing wrong
    // with the text. Name and version come before them.
    const QByteArray refused = "{\"name\":\"refused\",\"version\":\"1.0\",\"type\":" + QByteArray("[").repeated(2000) +
                               QByteArray("]").repeated(2000) + "}";
    const QByteArray plain =
        pluginDescriptor(QStringLiteral("refused"), QStringLiteral("1.0"), QStringLiteral("\"route\""));
    // The row's copy is refused in both cases and only the package's copy varies, which moves the
    // failure from UPLOADING_ERROR to STAGING_ERROR.
    const struct
    {
        const char* title;
        QByteArray packageCopy;
        const char* state;
    } cases[] = {
        {"both copies", refused, "UPLOADING_ERROR:NULL json pointer!"},
        {"the row's copy only", plain, "STAGING_ERROR:NULL json pointer!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The row of the previous case has to go first: deployPlugin() records nothing for a
        // plugin that already has one, and the case would then have no deploy of its own.
        sql(QStringLiteral("DELETE FROM deployment_plugins_status"));
        writePlugin(zip(QStringLiteral("refused")), QStringLiteral("refused"), QStringLiteral("1.0"));
        ASSERT_TRUE(operations->plugins().deployPlugin(zip(QStringLiteral("refused")), connection))
            << apdLog().toStdString();
        // Swapped after the plugin is recorded and before the queue runs, so recording sees a
        // readable archive and the deploy sees the refused one.
        replaceStoredPackage(
            refused, {{QStringLiteral("deployment.json"), c.packageCopy}, {QStringLiteral("route/index.php"), "1.0"}});
        runQueue();
        // The message is checked together with the state, so a failure in the right step for
        // another reason does not pass. Should there be more than one row, the joined text differs
        // as well.
        EXPECT_EQ(column(QStringLiteral("SELECT status || ':' || last_message FROM deployment_plugins_status"))
                      .join(' ')
                      .toStdString(),
                  c.state)
            << apdLog().toStdString();
        EXPECT_FALSE(QFileInfo::exists(dir(QStringLiteral("refused"))));
    }
}

namespace
{
class KDPackageOperationsChain : public PackageFixture
{
};

/// The run is one from the command line while it lives.
class CommandLineRun
{
public:
    // The flag belongs to the one manager shared by the process, so it has to be cleared even when
    // a failed ASSERT leaves the test early; the destructor sees to that. A copy would clear it
    // when the first of the two objects ended, hence no copying.
    CommandLineRun() { KDDeploymentManager::instance()->cliMode = true; }
    ~CommandLineRun() { KDDeploymentManager::instance()->cliMode = false; }
    CommandLineRun(const CommandLineRun&) = delete;
    CommandLineRun& operator=(const CommandLineRun&) = delete;
};
} // namespace

TEST_F(KDPackageOperationsChain, AskingForRunningDownloadsReachesTheLinkThatHoldsThem)
{
    // Command-line mode waits on this answer before it ends: it is the
    // manager's own download operations that hold the downloads, and before
    // the first one there is nothing to wait for.
    KDNodeOperations& node = manager()->node();
    EXPECT_FALSE(node.hasRunningDownloads());

    HeldDownload download(connection, 3);
    KDeplTask start = download.task(KDeplTask::DOWNLOAD_FILE);
    node.downloadFile(start, connection);
    // Once the request has arrived and its answer is held back, the download is sure to be
    // running, and the checks below do not depend on timing.
    ASSERT_TRUE(download.requested());
    EXPECT_TRUE(node.hasRunningDownloads());
    {
        CommandLineRun run;
        // An empty queue ends a command-line run only once nothing downloads.
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone) << apdLog().toStdString();
        // A second pass with the same answer shows that the first one did not end the run's wait:
        // as long as the download is held, passes go on.
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
        EXPECT_TRUE(node.hasRunningDownloads());

        download.release();
        // Waits for the end before asking again, since release() only lets the download go on and
        // does not mean that it has finished.
        ASSERT_TRUE(HeldDownload::ended());
        EXPECT_FALSE(node.hasRunningDownloads());
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassEndsProgram) << apdLog().toStdString();
        // The run that ends records the download's end first.
        EXPECT_EQ(download.row().toStdString(), QStringLiteral("3|%1|%1").arg(HeldDownload::body().size()).toStdString());
    }
    EXPECT_EQ(TestFiles::read(HeldDownload::file()), HeldDownload::body());
}

TEST_F(KDPluginOperationsTest, AVersionTransitionStagesTheNewerVersionBesideTheOneInForce)
{
    // Staged with both kinds, so that the move to 2.0, which has only "route", must make the oxlen
    // directory disappear.
    deployPlugin(QStringLiteral("toolbar"), QStringLiteral("1.0"), QStringLiteral("\"route\",\"oxlen\""));
    const QString install = dir(QStringLiteral("toolbar"));
    // A row of some other version that still names the shared directory.
    KDeplPluginStatus stray = queueUpgrade(QStringLiteral("toolbar"), QByteArray("stray"), QStringLiteral("0.5"));
    // Only the 0.5 row is changed. As each queueUpgrade() links the row that is current at that
    // moment, the chain becomes 1.0, 0.5, 1.5, 2.0, and 2.0 alone ends with next_status -1.
    sql(QStringLiteral("UPDATE deployment_plugins_status SET next_status = -1, status = 'UNSTAGED', install_path = '%1' "
                       "WHERE plugin_status_id = %2").arg(install).arg(stray.plugin_status_id));
    KDeplPluginStatus broken = queueUpgrade(QStringLiteral("toolbar"), QByteArray("not a zip"), QStringLiteral("1.5"));
    writePlugin(zip(QStringLiteral("v2")), QStringLiteral("toolbar"), QStringLiteral("2.0"));
    KDeplPluginStatus next = queueUpgrade(QStringLiteral("toolbar"), TestFiles::read(zip(QStringLiteral("v2"))), QStringLiteral("2.0"));
    KDeplPluginStatus inForce = row(QStringLiteral("toolbar"), QStringLiteral("1.0"));
    created(inForce, 1000);
    created(broken, 2000);
    created(next, 3000);
    // The times were set in the table only, so the three rows are loaded again; otherwise the
    // transitions would work with the old creation times.
    inForce = row(QStringLiteral("toolbar"), QStringLiteral("1.0"));
    broken = row(QStringLiteral("toolbar"), QStringLiteral("1.5"));
    next = row(QStringLiteral("toolbar"), QStringLiteral("2.0"));

    // A target that cannot be unpacked leaves the files in force as they were.
    EXPECT_THROW(operations->plugins().doVersionTransition(connection, inForce, broken, false), KException);
    EXPECT_EQ(row(QStringLiteral("toolbar"), QStringLiteral("1.5")).status, KDeplPluginStatus::UPLOADING_ERROR);
    EXPECT_EQ(TestFiles::read(install + QStringLiteral("/route/index.php")), QByteArray("1.0"));
    EXPECT_TRUE(QFileInfo::exists(install + QStringLiteral("/oxlen/panel.php")));
    EXPECT_EQ(QDir(pluginsDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("toolbar")});

    operations->plugins().doVersionTransition(connection, inForce, next, false);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("KDDeploymentManager::doStatusTransition upgrade of toolbar from version 1.0 to 2.0")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Plugin toolbar was successfully deployed")));
    EXPECT_EQ(TestFiles::read(install + QStringLiteral("/route/index.php")), QByteArray("2.0"));
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/oxlen")));
    // The row in force is not touched; the other versions' rows go, but not
    // the directory the kept rows name.
    EXPECT_EQ(rows(QStringLiteral("toolbar")),
              (QStringList{QStringLiteral("1.0 STAGED %1 pending").arg(install),
                           QStringLiteral("2.0 STAGED %1 current").arg(install)}));
    EXPECT_TRUE(inOrder(QStringLiteral("toolbar"), "plugin status to",
                        {QStringLiteral("UPLOADING"), QStringLiteral("STAGING"), QStringLiteral("STAGED")}));
}

TEST_F(KDPluginOperationsTest, AVersionTransitionToTheSameOrAnOlderVersionDeploysNothing)
{
    KDeplPluginStatus inForce = deployPlugin(QStringLiteral("toolbar"), QStringLiteral("1.0"));
    const QString install = dir(QStringLiteral("toolbar"));
    // The same version again: the target row goes, the row in force is current again.
    KDeplPluginStatus again;
    // Shares the recorded version instead of making a new one, so two status rows refer to one
    // version. That is why the version count below must still be 1 after the target row is
    // removed.
    again.version = inForce.version;
    again.node_id = 0;
    again.status = KDeplPluginStatus::WAITING_FOR_UPGRADE;
    again.create(connection);
    // The id exists only once create() has run, so the link from the row in force is written after
    // it.
    inForce.next_status = int(again.plugin_status_id);
    inForce.updateNextStatus(connection);
    operations->plugins().doVersionTransition(connection, inForce, again, false);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("No transition will be made since server already has the target version as active")));
    EXPECT_EQ(rows(QStringLiteral("toolbar")), QStringList{QStringLiteral("1.0 STAGED %1 current").arg(install)});
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_plugins_versions")), QStringList{QStringLiteral("1")});

    // Back to an older version, the rows linked as for going back (the
    // target current, the row in force naming it): nothing is deployed; with
    // the rollback flag every row of another version goes, and the directory
    // the target row still names stays.
    writePlugin(zip(QStringLiteral("v2")), QStringLiteral("toolbar"), QStringLiteral("2.0"));
    KDeplPluginStatus next = queueUpgrade(QStringLiteral("toolbar"), TestFiles::read(zip(QStringLiteral("v2"))), QStringLiteral("2.0"));
    created(inForce, 1000);
    created(next, 3000);
    // Turns the link round: 2.0 now names the 1.0 row, and the next statement gives 1.0 the -1 of
    // a current row. The package of 2.0 was never unpacked, so the directory still holds the files
    // of 1.0 although both rows name it.
    sql(QStringLiteral("UPDATE deployment_plugins_status SET install_path = '%1', status = 'STAGED', next_status = %2 "
                       "WHERE plugin_status_id = %3")
            .arg(install)
            .arg(inForce.plugin_status_id)
            .arg(next.plugin_status_id));
    sql(QStringLiteral("UPDATE deployment_plugins_status SET next_status = -1 WHERE plugin_status_id = %1")
            .arg(inForce.plugin_status_id));
    // Both rows are read again, as their links, states and creation times were changed by SQL
    // after they were loaded.
    next = row(QStringLiteral("toolbar"), QStringLiteral("2.0"));
    KDeplPluginStatus older = row(QStringLiteral("toolbar"), QStringLiteral("1.0"));
    operations->plugins().doVersionTransition(connection, next, older, true);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("KDDeploymentManager::doStatusTransition rollback of toolbar from version 2.0 to 1.0")));
    EXPECT_EQ(apdLog().count(QStringLiteral("Plugin toolbar was successfully deployed")), 1) << "only the first deploy";
    // The 2.0 row is removed and its install path is the directory 1.0 works from, so the file
    // check that follows shows that dropping the row did not take the files along.
    EXPECT_EQ(rows(QStringLiteral("toolbar")), QStringList{QStringLiteral("1.0 STAGED %1 current").arg(install)});
    EXPECT_EQ(TestFiles::read(install + QStringLiteral("/route/index.php")), QByteArray("1.0"));
}

// A status write inside a caller's transaction is the caller's to retry or drop.
TEST_F(KDPluginOperationsTest, ARefusedStatusWriteInsideACallersTransactionIsTheCallers)
{
    // The steps are inherited from PackageFixture, and the cluster's tests run the same ones on
    // the MariaDB schema, so a change to them affects both.
    expectARefusedStatusWriteToBeTheCallers();
}
