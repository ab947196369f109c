// The install paths the deployment daemon takes from rows that the web
// server's group may write: the rule for each kind of install path, and the
// tasks of the daemon's own pass (deploy, attach, upgrade, rollback,
// redeploy, removal) after such a row was rewritten to name a folder outside
// the installation, or after a link was planted inside the applications
// directory: each fails with the reason in its usual place, and a folder of
// root's with a root 0600 file outside stays exactly as it was.
#include "../AppDeployFixture.h"
#include "../NcaTaskConsumer.h"
#include "../TreeSnapshot.h"

#include "KDInstallPaths.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <functional>

#include <sys/stat.h>

namespace
{
// The default-server URL maps to http/__default__/0/shop below var/apps; appFolder() and the
// expected messages rest on that mapping.
const QString kUrl = QStringLiteral("http://<default-server>/shop");

/// The files below `dir` whose text names `path`.
QStringList filesNaming(const QString& dir, const QString& path)
{
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (TestFiles::read(file).contains(path.toUtf8()))
            found << file;
    }
    return found;
}

// Describes a package whose application lies in app/. Installing drops that prefix: app/public
// becomes 1.0_3/public and the persistent app/data becomes 1.0_3/data, which is why fillOutside()
// creates public and data folders.
QByteArray withResources(const QString& version)
{
    return QStringLiteral("<?xml version=\"1.0\"?><package version=\"2.0\"><name>shop</name><version><release>%1"
                          "</release></version><appdir>app</appdir><docroot>app/public</docroot>"
                          "<scriptsdir>scripts</scriptsdir><persistentresources><resource>app/data</resource>"
                          "</persistentresources></package>")
        .arg(version)
        .toUtf8();
}

// The daemon's tasks that read or write an install path. Deploy is bent before its first pass; the
// others start from an installed, active version.
enum class Task { Deploy, Attach, Upgrade, Rollback, Redeploy, Remove };
enum class Bend
{
    /// The row's install path is rewritten to a folder outside the installation.
    Rewritten,
    /// The application's folder in the applications directory is a link to it.
    Planted
};

struct Case
{
    const char* name;
    Task task;
    Bend bend;
    /// The version whose row tells the outcome ("binding" for the attach).
    const char* row;
    /// What that row reads; "%apps" is the application's folder, "%path" its
    /// install path, "%outside" the folder outside.
    const char* state;
    // PROGRESS values expected under audit 77, in the order they were written. In the table below
    // the passing tasks end in 2 and the refused ones in 3, except the rollbacks, which stop at 1.
    QStringList audit;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failure would print the parameter's raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Drives one task per Case through the daemon. Apart from Deploy, the body installs version 1.0,
// adds what the task needs, fills the outside folder, bends the path and runs another pass; then
// it compares the status row, the audit and a snapshot of the outside. Order matters:
// fillOutside() needs the final version names, and bending before the installation would test the
// deploy instead of the task.
class KDInstallPathsTaskTest : public AppDeployFixture, public ::testing::WithParamInterface<Case>
{
protected:
    void SetUp() override
    {
        AppDeployFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so it has to be
        // checked for here.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(outsideDir.isValid());
        outside = outsideDir.path();
    }
    QString appFolder() const { return install.path(QStringLiteral("var/apps/http/__default__/0/shop")); }
    // Gives the daemon one pass, with a consumer alive just for its length. PassDone says that the
    // pass ended, not that the task succeeded: the refused cases expect it as well, so the outcome
    // is read from the rows.
    void pass()
    {
        NcaTaskConsumer agent(ncaDb(), {}, true);
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    }
    // Goes from the package's version text through descriptor and version to the status row. No
    // match yields 0, which stateOf() turns into an empty string; RemoveRewritten counts on this,
    // as its expected state is "" once the rows are gone.
    int rowOf(const QString& version)
    {
        return column(QStringLiteral("SELECT s.app_status_id FROM deployment_app_status s JOIN deployment_apps_versions v ON "
                                     "v.app_version_id = s.app_version_id JOIN deployment_tasks_descriptors d ON "
                                     "d.task_descriptor_id = v.task_descriptor_id JOIN deployment_packages p ON p.package_id "
                                     "= d.package_id WHERE p.version = '%1'")
                          .arg(version))
            .value(0)
            .toInt();
    }
    // Joins status and message, as in "ACTIVE:" for a row without a message. IFNULL is needed
    // because in SQL a NULL message would make the whole joined text NULL.
    QString stateOf(int row)
    {
        return column(QStringLiteral("SELECT status || ':' || IFNULL(last_message, '') FROM deployment_app_status WHERE "
                                     "app_status_id = %1")
                          .arg(row))
            .value(0);
    }
    QStringList auditOf(int auditId)
    {
        return ncaColumn(
            QStringLiteral("SELECT PROGRESS FROM NCA_AUDIT_PROGRESS WHERE AUDIT_ID = %1 ORDER BY AUDIT_PROGRESS_ID").arg(auditId));
    }
    QString installPathOf(int row)
    {
        return column(QStringLiteral("SELECT install_path FROM deployment_app_status WHERE app_status_id = %1").arg(row)).value(0);
    }
    /// A root folder outside the installation with a root 0600 file at each
    /// name the tasks would reach through the bent path.
    void fillOutside(const QStringList& versionNames)
    {
        // v1 is where a rewritten row points. The version names, such as 1.0_3, and active are
        // what an unchanged path reaches once the shop folder is a link: shop/1.0_3/data/secret
        // then is 1.0_3/data/secret in the outside folder.
        for (const QString& name : QStringList{QStringLiteral("v1")} + versionNames) {
            TestFiles::write(outside + QLatin1Char('/') + name + QStringLiteral("/public/index.php"), "<?php echo 'outside';");
            const QString secret = TestFiles::write(outside + QLatin1Char('/') + name + QStringLiteral("/data/secret"), "root's");
            ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
        }
        const QString kept = TestFiles::write(outside + QStringLiteral("/active/keep"), "root's");
        ASSERT_EQ(::chmod(QFile::encodeName(kept).constData(), 0600), 0);
    }
    void bend(Bend how, int row)
    {
        if (how == Bend::Rewritten) {
            sql(QStringLiteral("UPDATE deployment_app_status SET install_path = '%1/v1' WHERE app_status_id = %2")
                    .arg(outside)
                    .arg(row));
            return;
        }
        // The application's folder moves aside; a link to the outside takes its name.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(appFolder()).absolutePath()));
        // Before a first deploy there may be no folder yet, hence the parent is made above and
        // this step can be skipped. An installed application has to be moved away first, as a link
        // cannot be created over an existing name.
        if (QFileInfo::exists(appFolder())) {
            ASSERT_TRUE(QDir().rename(appFolder(), install.path(QStringLiteral("var/moved-shop"))));
        }
        ASSERT_TRUE(QFile::link(outside, appFolder()));
    }

    QTemporaryDir outsideDir;
    QString outside;
};

class KDInstallPathsActiveTest : public AppDeployFixture
{
};
} // namespace

TEST_P(KDInstallPathsTaskTest, ARowBentOutOfTheApplicationsDirectoryFailsItsTaskAndTouchesNothingOutside)
{
    const Case& c = GetParam();
    const int versionA = queueDeploy(kUrl, withResources(QStringLiteral("1.0")),
                                     {{QStringLiteral("app/public/index.php"), "<?php echo 'one';"},
                                      {QStringLiteral("app/data/orders.txt"), "orders"}},
                                     QStringLiteral("shop"), QStringLiteral("1.0"));
    const int appId = column(QStringLiteral("SELECT MAX(app_id) FROM deployment_apps")).value(0).toInt();
    const int rowA = rowOf(QStringLiteral("1.0"));
    QStringList names{QStringLiteral("1.0_%1").arg(versionA)};
    if (c.task == Task::Deploy) {
        // Bent before the deploy, the stored path is the staging's to write.
        sql(QStringLiteral("UPDATE deployment_tasks SET audit_id = 77"));
        fillOutside(names);
        const std::string before = treeSnapshot(outside);
        bend(c.bend, rowA);
        pass();
        EXPECT_EQ(treeSnapshot(outside), before);
        EXPECT_EQ(stateOf(rowA), QString::fromLatin1(c.state).replace(QStringLiteral("%apps"), appFolder()))
            << apdLog().toStdString();
        EXPECT_EQ(auditOf(77), c.audit);
        EXPECT_TRUE(filesNaming(vhosts, outside).isEmpty());
        if (c.bend == Bend::Rewritten) {
            // Staging replaced the stored path by the engine's own, so the rewritten value had no
            // effect.
            EXPECT_EQ(installPathOf(rowA), appFolder() + QStringLiteral("/1.0_%1").arg(versionA));
        }
        return;
    }
    // The remaining tasks act on an installed version, so 1.0 is deployed unbent and must be in
    // force first.
    pass();
    ASSERT_EQ(stateOf(rowA), QStringLiteral("ACTIVE:")) << apdLog().toStdString();

    int versionB = -1;
    int rowB = -1;
    int descriptorB = -1;
    // Adds 2.0 to the same application without queueing a task. It also extends names, so it has
    // to run before fillOutside() for the outside to hold a 2.0 folder too.
    const auto addSecondVersion = [&] {
        descriptorB = insertPackage(kUrl, withResources(QStringLiteral("2.0")),
                                    {{QStringLiteral("app/public/index.php"), "<?php echo 'two';"}}, QStringLiteral("shop"),
                                    QStringLiteral("2.0"));
        versionB = insertVersion(appId, descriptorB, 200);
        names << QStringLiteral("2.0_%1").arg(versionB);
    };
    // Prepares a transition: a new status row in the waiting state, and next_status of the row in
    // force pointing to it. Returns the id of the new row.
    const auto pending = [&](int inForce, int version, const char* state) {
        const int row = insertStatus(version, QLatin1String(state));
        sql(QStringLiteral("UPDATE deployment_app_status SET next_status = %1 WHERE app_status_id = %2").arg(row).arg(inForce));
        return row;
    };
    // A rollback needs a version to go back to, so 2.0 is first put in force by a real upgrade.
    // Its audit is 76, which keeps audit 77 for the task under test.
    if (c.task == Task::Rollback) {
        addSecondVersion();
        rowB = pending(rowA, versionB, "WAITING_FOR_UPGRADE");
        queueTask("UPGRADE", descriptorB, 76);
        pass();
        ASSERT_EQ(stateOf(rowB), QStringLiteral("ACTIVE:")) << apdLog().toStdString();
    }

    // The row the task reads its path from is bent, then the task is queued.
    int bent = rowA;
    switch (c.task) {
    case Task::Attach:
        queueAttach(appId, QStringLiteral("1"), 77);
        break;
    case Task::Upgrade:
        addSecondVersion();
        rowB = pending(rowA, versionB, "WAITING_FOR_UPGRADE");
        queueTask("UPGRADE", descriptorB, 77);
        break;
    case Task::Rollback:
        // 2.0 is in force by now, so its row, not that of 1.0, supplies the path.
        bent = rowB;
        sql(QStringLiteral("UPDATE deployment_apps_versions SET last_used = 500 WHERE app_version_id = %1").arg(versionA));
        // 1.0 returns under a fresh status row; the task itself names the descriptor of 2.0, the
        // version being left.
        pending(rowB, versionA, "WAITING_FOR_ROLLBACK");
        queueTask("ROLLBACK", descriptorB, 77);
        break;
    case Task::Redeploy:
        pending(rowA, versionA, "WAITING_FOR_REDEPLOY");
        queueTask("REDEPLOY", column(QStringLiteral("SELECT MIN(task_descriptor_id) FROM deployment_tasks_descriptors")).value(0).toInt(), 77);
        break;
    case Task::Remove:
        pending(rowA, versionA, "WAITING_FOR_REMOVE");
        queueTask("REMOVE", column(QStringLiteral("SELECT MIN(task_descriptor_id) FROM deployment_tasks_descriptors")).value(0).toInt(), 77);
        break;
    case Task::Deploy:
        break;
    }
    fillOutside(names);
    // Read before bending, while the row still holds the engine's path. %path occurs in the
    // Planted expectations, whose messages must quote exactly this value.
    const QString path = installPathOf(bent);
    bend(c.bend, bent);
    const std::string before = treeSnapshot(outside);
    pass();

    EXPECT_EQ(treeSnapshot(outside), before) << apdLog().toStdString();
    QString expected = QString::fromLatin1(c.state);
    expected.replace(QStringLiteral("%outside"), outside).replace(QStringLiteral("%path"), path).replace(QStringLiteral("%apps"), appFolder());
    expected.replace(QStringLiteral("%url"), kUrl).replace(QStringLiteral("%root"), install.path(QStringLiteral("var/apps")));
    // An attach reports on the binding of the virtual host; the other tasks report on a version's
    // status row, looked up after the pass because the removal may have deleted it.
    const QString row = QLatin1String(c.row);
    const QString state = row == QLatin1String("binding")
                              ? column(QStringLiteral("SELECT status || ':' || last_message FROM deployment_apps_vhosts_status "
                                                      "WHERE vhost_id = 1")).value(0)
                              : stateOf(rowOf(row));
    EXPECT_EQ(state, expected) << apdLog().toStdString();
    EXPECT_EQ(auditOf(77), c.audit);
    // No web-server file names the outside: nothing is served from it.
    EXPECT_TRUE(filesNaming(vhosts, outside).isEmpty()) << filesNaming(vhosts, outside).join(' ').toStdString();
}

// The status shows how far a task got. In UpgradeRewritten the staging of 2.0 uses its own path
// and succeeds; the error comes at activation, when the path of 1.0 is read from the row. In
// UpgradePlanted the shop folder itself is the link, so staging 2.0 already fails. The last
// argument names the tests after Case::name, which therefore must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Tasks, KDInstallPathsTaskTest,
    ::testing::Values(
        // The deploy writes its own path; a link on its way is refused.
        Case{"DeployRewritten", Task::Deploy, Bend::Rewritten, "1.0", "ACTIVE:", {"1", "2"}},
        Case{"DeployPlanted", Task::Deploy, Bend::Planted, "1.0",
             "STAGING_ERROR:Unable to create application directory %apps. %apps is a symbolic link.", {"1", "3"}},
        Case{"AttachRewritten", Task::Attach, Bend::Rewritten, "binding",
             "ATTACH_ERROR:Install path %outside/v1 of %url is refused: it is not below %root", {"1", "3"}},
        Case{"AttachPlanted", Task::Attach, Bend::Planted, "binding",
             "ATTACH_ERROR:Install path %path of %url is refused: %apps is a symbolic link", {"1", "3"}},
        // The old version's resources would move from the rewritten path.
        Case{"UpgradeRewritten", Task::Upgrade, Bend::Rewritten, "2.0",
             "ACTIVATING_ERROR:Install path %outside/v1 of %url is refused: it is not below %root", {"1", "3"}},
        Case{"UpgradePlanted", Task::Upgrade, Bend::Planted, "2.0",
             "STAGING_ERROR:Unable to create application directory %apps. %apps is a symbolic link.", {"1", "3"}},
        // A failed transition leaves the rollback's audit at its start.
        Case{"RollbackRewritten", Task::Rollback, Bend::Rewritten, "2.0",
             "DEACTIVATING_ERROR:Install path %outside/v1 of %url is refused: it is not below %root", {"1"}},
        Case{"RollbackPlanted", Task::Rollback, Bend::Planted, "2.0",
             "DEACTIVATING_ERROR:Install path %path of %url is refused: %apps is a symbolic link", {"1"}},
        Case{"RedeployRewritten", Task::Redeploy, Bend::Rewritten, "1.0",
             "UNSTAGING_ERROR:Install path %outside/v1 of %url is refused: it is not below %root", {"0", "1", "3"}},
        Case{"RedeployPlanted", Task::Redeploy, Bend::Planted, "1.0",
             "UNSTAGING_ERROR:Install path %path of %url is refused: %apps is a symbolic link", {"0", "1", "3"}},
        // Installed elsewhere: the rows go and no file is touched.
        Case{"RemoveRewritten", Task::Remove, Bend::Rewritten, "1.0", "", {"1", "2"}},
        Case{"RemovePlanted", Task::Remove, Bend::Planted, "1.0",
             "DEACTIVATING_ERROR:Install path %path of %url is refused: %apps is a symbolic link", {"1", "3"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// An attach has to point active at the version's public folder. When something other than a link
// has that name, the attach must fail with a message and leave it in place instead of replacing
// it.
TEST_F(KDInstallPathsActiveTest, AnActiveThatIsNoLinkOfTheEnginesFailsTheAttachAndStays)
{
    const int versionId = queueDeploy(kUrl, descriptor(QStringLiteral("shop"), QStringLiteral("1.0")),
                                      {{QStringLiteral("app/public/index.php"), "<?php"}}, QStringLiteral("shop"),
                                      QStringLiteral("1.0"));
    {
        NcaTaskConsumer agent(ncaDb(), {}, true);
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    }
    ASSERT_EQ(status(), QStringLiteral("ACTIVE:")) << apdLog().toStdString();
    const int appId = column(QStringLiteral("SELECT MAX(app_id) FROM deployment_apps")).value(0).toInt();
    const QString active = install.path(QStringLiteral("var/apps/http/__default__/0/shop/active"));
    const QString target = install.path(QStringLiteral("var/apps/http/__default__/0/shop/1.0_%1/public").arg(versionId));
    struct Stand
    {
        const char* name;
        std::function<void()> make;
        const char* what;
    };
    const Stand stands[] = {
        {"a folder with a file", [&] { TestFiles::write(active + QStringLiteral("/keep"), "kept"); }, "is a directory, not a symbolic link"},
        {"a file", [&] { TestFiles::write(active, "kept"); }, "is not a symbolic link"},
    };
    int auditId = 80;
    for (const Stand& stand : stands) {
        SCOPED_TRACE(stand.name);
        // Turn one finds the link left by the deploy, which QFile::remove takes away; turn two
        // finds the folder with keep, where remove fails and the recursive removal follows. The
        // order matters: removeRecursively on a link to a folder would empty the folder it points
        // to.
        ASSERT_TRUE(QFile::remove(active) || QDir(active).removeRecursively());
        stand.make();
        // Covers the whole shop folder with the obstacle already in it, so the later comparison
        // also shows that the installed version was left alone.
        const std::string before = treeSnapshot(QFileInfo(active).absolutePath());
        queueAttach(appId, QStringLiteral("1"), ++auditId);
        {
            NcaTaskConsumer agent(ncaDb(), {}, true);
            EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
        }
        EXPECT_EQ(column(QStringLiteral("SELECT status || ':' || last_message FROM deployment_apps_vhosts_status")).value(0),
                  QStringLiteral("ATTACH_ERROR:Cannot point %1 at %2: %1 %3").arg(active, target, QLatin1String(stand.what)))
            << apdLog().toStdString();
        EXPECT_EQ(treeSnapshot(QFileInfo(active).absolutePath()), before);
    }
}

// Calls the path rules directly, without a daemon. A rule gets the root and a path and returns the
// reason for refusal, or an empty string when the path is accepted.
TEST(KDInstallPaths, EachKindOfInstallPathIsTheEnginesOwnFolderOrRefused)
{
    QTemporaryDir work;
    const QString apps = work.filePath(QStringLiteral("apps"));
    const QString libraries = work.filePath(QStringLiteral("libraries"));
    const QString plugins = work.filePath(QStringLiteral("plugins"));
    // Of the accepted paths, 1.0_3 and Grid/1.0 exist while 2.0_4, active and lattice do not: a
    // path may be judged before its folder is made.
    ASSERT_TRUE(QDir().mkpath(apps + QStringLiteral("/http/__default__/0/shop/1.0_3")));
    ASSERT_TRUE(QDir().mkpath(apps + QStringLiteral("/http/shop.test/80")));
    ASSERT_TRUE(QDir().mkpath(libraries + QStringLiteral("/Grid/1.0")));
    ASSERT_TRUE(QDir().mkpath(plugins));
    ASSERT_TRUE(QFile::link(work.path(), apps + QStringLiteral("/http/shop.test/80/blog")));
    ASSERT_TRUE(QFile::link(work.path(), plugins + QStringLiteral("/toolbar")));
    const QString shop = apps + QStringLiteral("/http/__default__/0/shop");

    // Hides the outer Case within this test. rule is a plain function pointer, so the app and blog
    // lambdas must not capture anything; that is why they contain their URL.
    struct Case
    {
        QString (*rule)(const QString&, const QString&);
        QString path;
        QString problem;
    };
    const auto app = [](const QString& root, const QString& path) {
        return KDInstallPaths::appProblem(root, QStringLiteral("http://<default-server>/shop"), path);
    };
    // The host shop.test without a port maps to http/shop.test/80, where the default server has
    // __default__/0.
    const auto blog = [](const QString& root, const QString& path) {
        return KDInstallPaths::appProblem(root, QStringLiteral("http://shop.test/blog"), path);
    };
    // The application rule wants exactly one level below shop: shop itself is one too few,
    // shop/1.0_3/public one too many. shop/../shop/1.0_3 would resolve to an accepted folder, yet
    // is refused for the ".." itself. Grid/1.0 directly in work has the right shape and fails on
    // its root. The names with a leading dot, .hidden and .lattice.upgrade, are refused as well.
    const Case cases[] = {
        {app, shop + QStringLiteral("/1.0_3"), QString()},
        {app, shop + QStringLiteral("/2.0_4"), QString()},
        {app, shop + QStringLiteral("/active"), QString()},
        {app, shop, QStringLiteral("it is not a version folder of %1").arg(shop)},
        {app, shop + QStringLiteral("/1.0_3/public"), QStringLiteral("it is not a version folder of %1").arg(shop)},
        {app, apps + QStringLiteral("/http/__default__/0/other/1.0_3"), QStringLiteral("it is not a version folder of %1").arg(shop)},
        {app, shop + QStringLiteral("/.hidden"), QStringLiteral("it is not a version folder of %1").arg(shop)},
        {app, shop + QStringLiteral("/../shop/1.0_3"), QStringLiteral("it holds the name \"..\"")},
        {app, work.filePath(QStringLiteral("v1")), QStringLiteral("it is not below %1").arg(apps)},
        {app, QString(), QStringLiteral("it is empty")},
        {blog, apps + QStringLiteral("/http/shop.test/80/blog/1.0_7"),
         apps + QStringLiteral("/http/shop.test/80/blog is a symbolic link")},
        {KDInstallPaths::libraryProblem, libraries + QStringLiteral("/Grid/1.0"), QString()},
        {KDInstallPaths::libraryProblem, libraries + QStringLiteral("/Grid"),
         QStringLiteral("it is not a version folder of a library in %1").arg(libraries)},
        {KDInstallPaths::libraryProblem, libraries + QStringLiteral("/Grid/1.0/lib"),
         QStringLiteral("it is not a version folder of a library in %1").arg(libraries)},
        {KDInstallPaths::libraryProblem, work.filePath(QStringLiteral("Grid/1.0")), QStringLiteral("it is not below %1").arg(libraries)},
        {KDInstallPaths::pluginProblem, plugins + QStringLiteral("/lattice"), QString()},
        {KDInstallPaths::pluginProblem, plugins + QStringLiteral("/.lattice.upgrade"),
         QStringLiteral("it is not the folder of a plugin in %1").arg(plugins)},
        {KDInstallPaths::pluginProblem, plugins + QStringLiteral("/toolbar"), plugins + QStringLiteral("/toolbar is a symbolic link")},
    };
    for (const Case& c : cases) {
        // The root follows from the rule's address; app and blog, being neither of the two named
        // functions, get apps.
        const QString root = c.rule == KDInstallPaths::libraryProblem ? libraries
                             : c.rule == KDInstallPaths::pluginProblem ? plugins
                                                                       : apps;
        EXPECT_EQ(c.rule(root, c.path), c.problem) << c.path.toStdString();
    }
}
