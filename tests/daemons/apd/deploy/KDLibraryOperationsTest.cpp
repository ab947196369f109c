// Library versions of the node: the default package files recorded and
// queued at start-up, a DEPLOY to STAGED with the "default" link of the first
// version, removals re-pointing that link, and package names that could
// leave the libraries directory refused.
#include "PackageFixture.h"
#include "../TreeSnapshot.h"

#include "KDPackageSteps.h"
#include "KDeplLibStatus.h"

#include <QtCore/QTemporaryDir>

#include <functional>

#include <sys/stat.h>

namespace
{
// Drives library versions through their life on a node and checks the result in database rows,
// audit entries, notifications, the log and the files on disk. A deployment has two steps:
// operations->libraries().deployLibrary() records the version and queues a task, and runQueue()
// then carries it out. Removals, redeployments and changes of the default skip the queue and are
// called on manager() directly.
class KDLibraryOperationsTest : public PackageFixture
{
protected:
    // Gives only the path; the file exists once writeLibrary or TestFiles::write has created it.
    QString kpk(const QString& name) const { return install.path(QStringLiteral("tmp/%1.kpk").arg(name)); }
    /// Records and deploys one version through the queue.
    void deployVersion(const QString& name, const QString& version, ZipFixture::Entries extra = {})
    {
        // The version is part of the file name, so several versions of a library do not overwrite
        // each other's package.
        const QString path = kpk(name + version);
        writeLibrary(path, name, version, extra);
        // A failure here leaves only this helper, before the queue runs; the calling test carries
        // on, so its own assertions have to notice.
        ASSERT_TRUE(operations->libraries().deployLibrary(path, connection)) << apdLog().toStdString();
        runQueue();
    }
    // Without a matching row the returned object keeps a lib_status_id below 1, which is how a
    // test recognises a removed version.
    KDeplLibStatus statusOf(const QString& name, const QString& version)
    {
        KDeplLibStatus status;
        status.loadByNameAndVersion(connection, 0, name, version);
        return status;
    }
    // Reads the link without needing its target to exist, and yields an empty string if default is
    // not a link. The target comes back as an absolute path, so it can be compared with
    // versionDir().
    QString defaultTarget(const QString& name) const
    {
        return QFileInfo(librariesDir() + QLatin1Char('/') + name + QStringLiteral("/default")).symLinkTarget();
    }
    QString versionDir(const QString& name, const QString& version) const
    {
        return librariesDir() + QLatin1Char('/') + name + QLatin1Char('/') + version;
    }
    // Builds the descriptor of a removal task from the stored one. The id is reset so that it no
    // longer points at the stored record, and the parameters are replaced so that the key given
    // here is the only one. With "libraryVersionId" one version is removed, with "libraryId" the
    // whole library.
    KDeplTaskDescriptor removal(const QString& key, int id, const KDeplLibStatus& status)
    {
        KDeplTaskDescriptor descriptor = status.version.descriptor;
        descriptor.task_descriptor_id = -1;
        descriptor.kovo_params = KDPackageParameters();
        descriptor.kovo_params.addParam(key, QString::number(id));
        return descriptor;
    }
};
} // namespace

TEST_F(KDLibraryOperationsTest, DefaultPackagesAreRecordedQueuedAndStagedWithTheDefaultLinkOfTheFirstVersion)
{
    // The files are written to the very paths at which the manager looks for default packages. The
    // test itself never calls deployLibrary for them, so recording and queueing them is the
    // manager's work.
    const QStringList defaults = manager()->getDefaultLibrariesKps();
    writeLibrary(defaults.at(0), QStringLiteral("Portico"), QStringLiteral("1.12"));
    writeLibrary(defaults.at(2), QStringLiteral("Lattice"), QStringLiteral("3.1"));
    writePlugin(manager()->getDefaultPluginsKpks().at(2), QStringLiteral("lattice"), QStringLiteral("1.0"));
    runQueue();

    EXPECT_EQ(column(QStringLiteral("SELECT status FROM deployment_libs_status ORDER BY lib_status_id")),
              (QStringList{QStringLiteral("STAGED"), QStringLiteral("STAGED")}))
        << apdLog().toStdString();
    const QString portico = versionDir(QStringLiteral("Portico"), QStringLiteral("1.12"));
    // writeLibrary puts the version into the library's PHP file, so reading it back shows which
    // package was unpacked here.
    EXPECT_EQ(TestFiles::read(portico + QStringLiteral("/lib/Portico.php")), QByteArray("1.12"));
    EXPECT_EQ(statusOf(QStringLiteral("Portico"), QStringLiteral("1.12")).install_path, portico);
    EXPECT_EQ(defaultTarget(QStringLiteral("Portico")), portico);
    EXPECT_EQ(defaultTarget(QStringLiteral("Lattice")), versionDir(QStringLiteral("Lattice"), QStringLiteral("3.1")));
    EXPECT_EQ(column(QStringLiteral("SELECT status FROM deployment_plugins_status")), QStringList{QStringLiteral("STAGED")});
    // The final state alone would hide a skipped step; the log shows that the states were passed
    // through in this order.
    EXPECT_TRUE(inOrder(QStringLiteral("Portico"), "library status to",
                        {QStringLiteral("UPLOADING"), QStringLiteral("STAGING"), QStringLiteral("STAGED")}));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Library Portico was successfully deployed")));
    // Set aside for later starts.
    EXPECT_FALSE(QFileInfo::exists(defaults.at(0)));
    EXPECT_TRUE(QFileInfo::exists(defaults.at(0) + QStringLiteral(".bak")));

    // A second version is recorded but does not become the default.
    const QString second = kpk(QStringLiteral("Portico-2"));
    writeLibrary(second, QStringLiteral("Portico"), QStringLiteral("2.4"));
    // Only records and queues: the status stays at WAITING_FOR_DEPLOY until runQueue() below.
    ASSERT_TRUE(operations->libraries().deployLibrary(second, connection));
    EXPECT_EQ(column(QStringLiteral("SELECT status FROM deployment_libs_status ORDER BY lib_status_id")).last(),
              QStringLiteral("WAITING_FOR_DEPLOY"));
    runQueue();
    // The default flag is kept per library: the first versions of Portico and Lattice both have 1,
    // and Portico 2.4, recorded last, has 0.
    EXPECT_EQ(column(QStringLiteral("SELECT v.is_default FROM deployment_libs_versions v JOIN deployment_libs_status s "
                                    "ON s.lib_version_id = v.lib_version_id ORDER BY s.lib_status_id")),
              (QStringList{QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0")}));
    EXPECT_EQ(defaultTarget(QStringLiteral("Portico")), portico);

    // The same version again: nothing recorded, nothing queued.
    ASSERT_TRUE(operations->libraries().deployLibrary(second, connection));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Portico 2.4 is already deployed")));
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")), QStringList{QStringLiteral("0")});
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_libs_status")), QStringList{QStringLiteral("3")});
}

TEST_F(KDLibraryOperationsTest, RemovingAVersionRepointsDefaultToTheHighestRemainingAndTheLastRemovalCleansUp)
{
    // Deployed in ascending order, so the first and lowest version holds the default link.
    // Removing 1.0 therefore forces a new choice between 2.0 and 3.0.
    for (const char* version : {"1.0", "2.0", "3.0"})
        deployVersion(QStringLiteral("Grid"), QLatin1String(version),
                      {{QStringLiteral("scripts/pre_unstage.php"), "<?php echo 'refuse'; exit(1);"}});
    ASSERT_EQ(defaultTarget(QStringLiteral("Grid")), versionDir(QStringLiteral("Grid"), QStringLiteral("1.0")));

    // The failing pre_unstage.php never stops a removal.
    const KDeplLibStatus lowest = statusOf(QStringLiteral("Grid"), QStringLiteral("1.0"));
    KDeplTask one = task(KDeplTask::REMOVE, removal(QStringLiteral("libraryVersionId"), lowest.version.lib_version_id, lowest));
    manager()->remove(one, connection);
    // The link goes to 3.0, not to 2.0, the next version up from the removed one.
    EXPECT_EQ(defaultTarget(QStringLiteral("Grid")), versionDir(QStringLiteral("Grid"), QStringLiteral("3.0")))
        << apdLog().toStdString();
    EXPECT_FALSE(QFileInfo::exists(versionDir(QStringLiteral("Grid"), QStringLiteral("1.0"))));
    EXPECT_LT(statusOf(QStringLiteral("Grid"), QStringLiteral("1.0")).lib_status_id, 1);
    // A successful task is audited 1 and then 2; a failed one ends with 3 instead, as the later
    // tests show.
    EXPECT_EQ(audit(), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Library Grid 1.0 was successfully removed")));
    // The library's own folder has to outlive this removal, since 2.0, 3.0 and the link are still
    // in it.
    EXPECT_TRUE(QFileInfo::exists(librariesDir() + QStringLiteral("/Grid")));

    // An UPDATE_DEFAULT_LIBRARY names a version; an unknown one fails with 39.
    const KDeplLibStatus middle = statusOf(QStringLiteral("Grid"), QStringLiteral("2.0"));
    EXPECT_TRUE(manager()->libraries().defaultLibVersionUpdated(connection, middle.version.lib_version_id));
    EXPECT_EQ(defaultTarget(QStringLiteral("Grid")), versionDir(QStringLiteral("Grid"), QStringLiteral("2.0")));
    EXPECT_FALSE(manager()->libraries().defaultLibVersionUpdated(connection, 9999));
    // An id of 0 names no version and is accepted without effect. The single notification expected
    // below comes from 9999 alone.
    EXPECT_TRUE(manager()->libraries().defaultLibVersionUpdated(connection, 0));
    EXPECT_EQ(notifications(), QStringList{QStringLiteral("39:2")});

    // Every version of the library, then its directory with the dangling link.
    KDeplTask all = task(KDeplTask::REMOVE, removal(QStringLiteral("libraryId"), middle.version.lib.lib_id, middle), 52);
    manager()->remove(all, connection);
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_libs_status")), QStringList{QStringLiteral("0")});
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_libs_versions")), QStringList{QStringLiteral("0")});
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_packages")), QStringList{QStringLiteral("0")});
    EXPECT_EQ(audit(52), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    EXPECT_FALSE(QFileInfo::exists(librariesDir() + QStringLiteral("/Grid"))) << apdLog().toStdString();
    // Asks about the link itself; exists() would follow it and report a dangling link as absent.
    EXPECT_FALSE(QFileInfo(librariesDir() + QStringLiteral("/Grid/default")).isSymLink());
}

TEST_F(KDLibraryOperationsTest, AFailedStagingKeepsItsErrorStateAndARedeployReportsOnlyWhatHappened)
{
    // The hook exits with 1 during the queue run, so the version is recorded but stops before
    // STAGED.
    deployVersion(QStringLiteral("Flaky"), QStringLiteral("1.0"),
                  {{QStringLiteral("scripts/pre_stage.php"), "<?php echo 'not yet'; exit(1);"}});
    // State and message are joined into one string, so a single check covers both: the prefix
    // fixes the state and the text after the colon is left open.
    EXPECT_TRUE(column(QStringLiteral("SELECT status || ':' || last_message FROM deployment_libs_status"))
                    .value(0)
                    .startsWith(QStringLiteral("STAGING_ERROR:")))
        << apdLog().toStdString();
    EXPECT_TRUE(apdLog().contains(QStringLiteral("not yet")));
    EXPECT_EQ(notifications(), QStringList{QStringLiteral("40:2")});

    KDeplLibStatus status = statusOf(QStringLiteral("Flaky"), QStringLiteral("1.0"));
    // Copied before ignoreFailures is set further down, so the task's descriptor is not given that
    // flag. The redeployment has to pick it up from the stored version.
    KDeplTaskDescriptor descriptor = status.version.descriptor;
    descriptor.task_descriptor_id = -1;
    descriptor.kovo_params.addParam(QStringLiteral("libraryVersionId"), QString::number(status.version.lib_version_id));

    // The same hook fails again: audited 3, no success line.
    KDeplTask failing = task(KDeplTask::REDEPLOY, descriptor, 53);
    manager()->redeploy(failing, connection);
    EXPECT_EQ(audit(53), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Error removing Flaky .")));
    // Has to be checked before the tolerated redeployment, which writes exactly this line.
    EXPECT_FALSE(apdLog().contains(QStringLiteral("Library Flaky was successfully redeployed")));

    // With failures ignored by the stored version, the redeploy stages it.
    status.version.descriptor.kovo_params.addParam(QStringLiteral("ignoreFailures"), QStringLiteral("1"));
    // Writes the changed parameters to the database; set on the object alone they would not reach
    // the redeployment, which is given the other descriptor.
    status.version.descriptor.updateKovoParams(connection);
    KDeplTask tolerated = task(KDeplTask::REDEPLOY, descriptor, 54);
    manager()->redeploy(tolerated, connection);
    EXPECT_EQ(audit(54), (QStringList{QStringLiteral("1"), QStringLiteral("2")})) << apdLog().toStdString();
    EXPECT_EQ(column(QStringLiteral("SELECT status FROM deployment_libs_status")), QStringList{QStringLiteral("STAGED")});
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Library Flaky was successfully redeployed")));
    // The hook still exits with 1, but its failure no longer keeps the files from being put in
    // place.
    EXPECT_TRUE(QFileInfo::exists(versionDir(QStringLiteral("Flaky"), QStringLiteral("1.0")) + QStringLiteral("/lib/Flaky.php")));

    // A version without a row on this node fails in the deploy, audited 3.
    KDeplTaskDescriptor missing = descriptor;
    // Drops the parameters copied from Flaky, so that 777, for which no version was recorded, is
    // the only id the task carries.
    missing.kovo_params = KDPackageParameters();
    missing.kovo_params.addParam(QStringLiteral("libraryVersionId"), QStringLiteral("777"));
    KDeplTask none = task(KDeplTask::REDEPLOY, missing, 55);
    manager()->redeploy(none, connection);
    EXPECT_EQ(audit(55), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
}

// A descriptor its reader refuses declares no package type: its DEPLOY still
// ends on the library's own row, as UPLOADING_ERROR with the reader's
// reason, and places nothing.
TEST_F(KDLibraryOperationsTest, ADescriptorItsReaderRefusesEndsTheLibraryAsUploadingErrorWithTheReadersReason)
{
    const QByteArray head = "<?xml version=\"1.0\"?>\n";
    const QByteArray body = "<package version=\"2.0\"><type>library</type><name>Refused</name>"
                            "<version><release>1.0</release></version>";
    const struct
    {
        const char* title;
        // In the first case 300 references to an entity of 4096 characters make 1228800, above the
        // limit of 1048576. The first 256 references fill that limit exactly and the next one
        // exceeds it, while 300 expansions stay far below 10000, so it is the character limit that
        // triggers.
        QByteArray descriptor;
        const char* reason;
    } cases[] = {
        {"entities beyond the bound",
         head + "<!DOCTYPE package [<!ENTITY b \"" + QByteArray(4096, 'x') + "\">]>\n" + body + "<scriptsdir>" +
             QByteArray("&b;").repeated(300) + "</scriptsdir></package>",
         "Entities expand to more than 1048576 characters or 10000 expansions in all (line 3)"},
        {"nested too deep",
         head + body + QByteArray("<x>").repeated(300) + QByteArray("</x>").repeated(300) + "</package>",
         "XML elements nested deeper than 256 levels (line 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Clears the row of the previous round, so that value(0) below reads the state of the
        // current case.
        sql(QStringLiteral("DELETE FROM deployment_libs_status"));
        const QString path = kpk(QStringLiteral("Refused"));
        writeLibrary(path, QStringLiteral("Refused"), QStringLiteral("1.0"));
        ASSERT_TRUE(operations->libraries().deployLibrary(path, connection)) << apdLog().toStdString();
        // The swap comes between recording and running. deployLibrary reads the package itself and
        // would turn a bad one away at once, so a sound package is recorded first and the refused
        // descriptor is met only by the queued task.
        replaceStoredPackage(c.descriptor, {{QStringLiteral("deployment.xml"), c.descriptor},
                                            {QStringLiteral("lib/Refused.php"), "1.0"}});
        runQueue();
        const QString state =
            column(QStringLiteral("SELECT status || ':' || last_message FROM deployment_libs_status")).value(0);
        EXPECT_TRUE(state.startsWith(QStringLiteral("UPLOADING_ERROR:Unable read descriptor file ")))
            << state.toStdString();
        EXPECT_TRUE(state.endsWith(QStringLiteral(": ") + QLatin1String(c.reason))) << state.toStdString();
        EXPECT_FALSE(QFileInfo::exists(versionDir(QStringLiteral("Refused"), QStringLiteral("1.0"))));
        // The unreadable descriptor gives no type, yet the failure must be booked on the library
        // without a search for an application's status.
        EXPECT_FALSE(apdLog().contains(QStringLiteral("No application status"))) << apdLog().toStdString();
    }
}

TEST_F(KDLibraryOperationsTest, NamesAndVersionsThatCouldLeaveTheLibrariesDirectoryAreRefusedBeforeAnythingIsRecorded)
{
    struct Case
    {
        const char* name;
        const char* version;
    };
    // The cases cover climbing out through the name, climbing out through the version, a leading
    // dot, a version that starts harmlessly and a line break. In the fourth, lib/1.0/../../x
    // resolves to x beside lib, so it would leave the library's own folder even without leaving
    // the libraries directory.
    for (const Case& c : {Case{"../../evil", "1.0"}, Case{"lib", "../../../evil"}, Case{".hidden", "1.0"},
                          Case{"lib", "1.0/../../x"}, Case{"a\nb", "1.0"}}) {
        SCOPED_TRACE(c.name + std::string(" ") + c.version);
        const QString path = kpk(QStringLiteral("refused"));
        writeLibrary(path, QString::fromUtf8(c.name), QString::fromUtf8(c.version));
        // The refusal is the direct result of the call. The queue is never run in this test, so
        // the zero counts below show that nothing was left waiting either.
        EXPECT_FALSE(operations->libraries().deployLibrary(path, connection));
    }
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Refused package name or version")));
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_packages")), QStringList{QStringLiteral("0")});
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")), QStringList{QStringLiteral("0")});

    // A missing or malformed file is a logged failure.
    EXPECT_FALSE(operations->libraries().deployLibrary(kpk(QStringLiteral("absent")), connection));
    // The file exists but is no archive, unlike the absent one above; both end in false, and the
    // log names the path of the package.
    TestFiles::write(kpk(QStringLiteral("junk")), QByteArray("not a zip"));
    EXPECT_FALSE(operations->libraries().deployLibrary(kpk(QStringLiteral("junk")), connection));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Cannot deploy library %1 .").arg(kpk(QStringLiteral("junk")))));
}

TEST_F(KDLibraryOperationsTest, LongFailureTextsAreLoggedShortenedAboveOneThousandAndTwentyFourCharacters)
{
    struct Case
    {
        int size;
        int logged;
    };
    // The limit itself is tested from both sides: 1024 characters pass unchanged, and 1025 become
    // 603, which is 600 characters of the text plus the three dots. A text of 5000 shrinks to the
    // same 603.
    for (const Case& c : {Case{1024, 1024}, Case{1025, 603}, Case{5000, 603}}) {
        // Marks the first and last character without changing the length, so the checks can tell
        // that both ends of the text survive the cut.
        const QString text = QString(c.size, QLatin1Char('a')).replace(0, 1, QLatin1Char('<')).replace(c.size - 1, 1, QLatin1Char('>'));
        const QString logged = KDPackageSteps::shortened(text);
        EXPECT_EQ(logged.size(), c.logged) << c.size;
        EXPECT_TRUE(logged.startsWith(QLatin1Char('<')) && logged.endsWith(QLatin1Char('>'))) << c.size;
        EXPECT_EQ(logged.contains(QStringLiteral("...")), c.size > 1024) << c.size;
    }
}

// The install path of a library version is read from a row that the web
// server's group may write: a removal or a new default link acts only on a
// version folder of the libraries directory reached without a link.
TEST_F(KDLibraryOperationsTest, AStoredPathOutsideTheLibrariesOrThroughALinkIsNeitherRemovedNorLinked)
{
    QTemporaryDir outsideDir;
    const QString outside = outsideDir.path();
    const QString secret = TestFiles::write(outside + QStringLiteral("/Grid/1.0/secret"), "root's");
    ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
    // Here default is a real directory with content. Setting the link through the planted folder
    // would have to replace it, which the checks at the end of each round would show.
    TestFiles::write(outside + QStringLiteral("/Grid/default/keep"), "root's");
    struct Case
    {
        const char* name;
        // Receives the path of the library's real folder and alters either the stored row or the
        // folder after a regular deployment.
        std::function<void(const QString& real)> bend;
    };
    const Case cases[] = {
        {"rewritten outside",
         [&](const QString&) {
             // Keeps the usual ending Grid/1.0, so only its location outside the libraries
             // directory gives the path away.
             sql(QStringLiteral("UPDATE deployment_libs_status SET install_path = '%1/Grid/1.0'").arg(outside));
         }},
        {"the library's folder itself",
         [&](const QString&) {
             // Inside the libraries directory but one level too high: removing it would take every
             // version and the default link along.
             sql(QStringLiteral("UPDATE deployment_libs_status SET install_path = '%1/Grid'").arg(librariesDir()));
         }},
        {"a link planted for the library's folder",
         [&](const QString& real) {
             // The stored path stays as it was in this case. The real folder has to go first to
             // make room for the link, after which Grid/1.0 leads to the secret outside.
             ASSERT_TRUE(QDir(real).removeRecursively());
             ASSERT_TRUE(QFile::link(outside + QStringLiteral("/Grid"), real));
         }},
    };
    int auditId = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(librariesDir()).removeRecursively();
        // A row left from the previous round would make 1.0 count as already deployed, and then
        // nothing would be queued.
        sql(QStringLiteral("DELETE FROM deployment_libs_status"));
        deployVersion(QStringLiteral("Grid"), QStringLiteral("1.0"));
        // Loaded before the change, and the task below carries just the version id, so the removal
        // has to work with the row and folder as they are afterwards.
        const KDeplLibStatus deployed = statusOf(QStringLiteral("Grid"), QStringLiteral("1.0"));
        ASSERT_EQ(deployed.status, KDeplLibStatus::STAGED) << apdLog().toStdString();
        c.bend(librariesDir() + QStringLiteral("/Grid"));
        // Taken after the case has made its change and before the two calls, so a difference can
        // only come from them.
        const std::string before = treeSnapshot(outside);

        EXPECT_FALSE(manager()->libraries().defaultLibVersionUpdated(connection, deployed.version.lib_version_id));
        // The variable hides the helper of the same name within its own initialiser, hence this->.
        // The audit id rises with each round, from 61 to 63, which keeps the entries of the cases
        // apart.
        KDeplTask removal = task(KDeplTask::REMOVE, this->removal(QStringLiteral("libraryVersionId"),
                                                                  deployed.version.lib_version_id, deployed),
                                 ++auditId);
        manager()->remove(removal, connection);
        // The row is kept, with an error state and a reason, instead of being deleted as after a
        // successful removal.
        EXPECT_TRUE(column(QStringLiteral("SELECT status || ':' || last_message FROM deployment_libs_status"))
                        .value(0)
                        .startsWith(QStringLiteral("UNSTAGING_ERROR:Cannot remove library directory ")))
            << apdLog().toStdString();
        EXPECT_EQ(audit(auditId), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
        EXPECT_EQ(treeSnapshot(outside), before);
        EXPECT_EQ(TestFiles::read(secret), QByteArray("root's"));
        EXPECT_FALSE(QFileInfo(outside + QStringLiteral("/Grid/default")).isSymLink());
    }
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Refusing to remove")));
}
