// Removal of installed files and node data on an installation tree: an
// application version's directory and the empty ones above it, plugins,
// and the node's applications, web-server files and libraries wholesale.
#include "../ApdConfigFixture.h"
#include "../ProgramsOnPath.h"
#include "KDInstalledFiles.h"
#include "KDeplAppStatus.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDeplPluginStatus.h"
#include "TestSqlScript.h"

namespace
{
// Runs KDInstalledFiles against real directories in the install tree set up by the base fixture,
// then compares what is left on disk and what was logged. SetUp loads the configuration and takes
// the applications and vhost directories from it, so the tests build their trees under the same
// paths the code will use. Application rows are made in memory by row(); only the plugin unstaging
// test opens a database.
class KDInstalledFilesTest : public ApdConfigFixture
{
protected:
    void SetUp() override
    {
        ApdConfigFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the configuration would be loaded from a half-built tree.
        if (HasFatalFailure())
            return;
        config = loadConfig();
        apps = config.getAppsDir();
        vhosts = config.getApacheVhostsDir();
    }
    KDeplAppStatus row(const QString& installPath, const QString& baseUrl = QStringLiteral("http://shop/app")) const
    {
        KDeplAppStatus status;
        status.install_path = installPath;
        status.version.app.base_url = baseUrl;
        status.version.descriptor.package_entry.version = QStringLiteral("1.2");
        return status;
    }
    // Hidden entries are included, so a leftover dot file would also fail an emptiness check.
    // Sorting by name gives the lists a fixed order to compare with.
    static QStringList names(const QString& dir)
    {
        return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    // Only a placeholder: members are constructed before SetUp runs, and the real configuration is
    // assigned there.
    KDConfig config{QString()};
    QString apps, vhosts;
};
} // namespace

TEST_F(KDInstalledFilesTest, AVersionDirectoryGoesWithTheEmptyDirectoriesAboveIt)
{
    const QString version = apps + QStringLiteral("/http/shop/80/app/1.2_7");
    TestFiles::write(version + QStringLiteral("/index.php"), "x");
    TestFiles::write(apps + QStringLiteral("/http/shop/80/other/1.0_3/index.php"), "y");
    const KDInstalledFiles files(config);
    // Takes 1.2_7, then app, which is now empty, and stops at 80 because other is still in it.
    files.removeAppInstallDir(row(version));
    EXPECT_FALSE(QFileInfo::exists(apps + QStringLiteral("/http/shop/80/app")));
    // The first directory that still holds another application stays, and all above it.
    EXPECT_EQ(names(apps + QStringLiteral("/http/shop/80")), QStringList{"other"});
    EXPECT_TRUE(QFileInfo(apps).isDir());

    // The last application: everything up to the applications directory goes, that one stays.
    files.removeAppInstallDir(row(apps + QStringLiteral("/http/shop/80/other/1.0_3"), QStringLiteral("http://shop/other")));
    EXPECT_TRUE(names(apps).isEmpty());
    EXPECT_TRUE(QFileInfo(apps).isDir());

    // Already gone: logged, nothing else.
    files.removeAppInstallDir(row(version));
    files.removeAppInstallDir(row(QString()));
    EXPECT_EQ(log.linesWith(QStringLiteral("Application dir ") + version + QStringLiteral(" does not exist")).size(), 1);
}

TEST_F(KDInstalledFilesTest, AVersionOutsideTheApplicationsDirectoryOrReachedThroughALinkIsLeftAlone)
{
    // Rows that others may write name these: nothing outside is removed,
    // nor anything a link inside the applications directory leads to.
    const QString outside = install.path(QStringLiteral("elsewhere/empty-sibling"));
    ASSERT_TRUE(QDir().mkpath(outside));
    TestFiles::write(install.path(QStringLiteral("elsewhere/app/index.php")), "x");
    // Through the link made below, http/shop/80/app/1.2_7 resolves to this folder, so losing this
    // file would mean that the link had been followed.
    TestFiles::write(install.path(QStringLiteral("elsewhere/1.2_7/index.php")), "y");
    ASSERT_TRUE(QDir().mkpath(apps + QStringLiteral("/http/shop/80")));
    ASSERT_TRUE(QFile::link(install.path(QStringLiteral("elsewhere")), apps + QStringLiteral("/http/shop/80/app")));
    const KDInstalledFiles files(config);
    for (const QString& path : {install.path(QStringLiteral("elsewhere/app")), apps + QStringLiteral("/../elsewhere/app"),
                                apps + QStringLiteral("/http/shop/80/app/1.2_7")}) {
        files.removeAppInstallDir(row(path));
        EXPECT_EQ(log.linesWith(QStringLiteral("Refusing to remove application dir ") + path).size(), 1) << path.toStdString();
    }
    EXPECT_EQ(TestFiles::read(install.path(QStringLiteral("elsewhere/app/index.php"))), QByteArray("x"));
    EXPECT_EQ(TestFiles::read(install.path(QStringLiteral("elsewhere/1.2_7/index.php"))), QByteArray("y"));
    EXPECT_TRUE(QFileInfo(outside).isDir());
    // The link itself stays as well, since a refusal must come before any change to the tree.
    EXPECT_TRUE(QFileInfo(apps + QStringLiteral("/http/shop/80/app")).isSymLink());
}

TEST_F(KDInstalledFilesTest, AVersionRowNamingAnotherFolderOfTheApplicationsDirectoryRemovesNothing)
{
    // A row of the application at http://shop/app, rewritten to name a
    // folder inside the applications directory that is not its version's.
    const QString version = apps + QStringLiteral("/http/shop/80/app/1.2_7");
    TestFiles::write(version + QStringLiteral("/index.php"), "x");
    TestFiles::write(apps + QStringLiteral("/http/shop/80/other/1.0_3/index.php"), "y");
    const KDInstalledFiles files(config);
    // The paths are a common parent of both applications, the application's own folder without a
    // version, another application's version and a folder below the right version. Shorter paths
    // come before longer ones that start with them, because a later log line for /http/shop/80/app
    // would also match the text searched for /http and spoil the count of one.
    for (const QString& path : {apps + QStringLiteral("/http"), apps + QStringLiteral("/http/shop/80/app"),
                                apps + QStringLiteral("/http/shop/80/other/1.0_3"), version + QStringLiteral("/public")}) {
        files.removeAppInstallDir(row(path));
        EXPECT_EQ(log.linesWith(QStringLiteral("Refusing to remove application dir ") + path).size(), 1) << path.toStdString();
    }
    EXPECT_EQ(TestFiles::read(version + QStringLiteral("/index.php")), QByteArray("x"));
    EXPECT_EQ(TestFiles::read(apps + QStringLiteral("/http/shop/80/other/1.0_3/index.php")), QByteArray("y"));
}

TEST_F(KDInstalledFilesTest, APluginDirectoryGoesOnlyWithoutVersionDirectories)
{
    const KDInstalledFiles files(config);
    const QString plugins = files.pluginsDir();
    EXPECT_EQ(plugins, install.path(QStringLiteral("var/plugins")));
    // The directory is My_Plugin while the calls below pass "My Plugin": the space in a plugin
    // name becomes an underscore on disk.
    TestFiles::write(plugins + QStringLiteral("/My_Plugin/2.0/route.php"), "x");
    TestFiles::write(plugins + QStringLiteral("/My_Plugin/notes.txt"), "x");
    // The 2.0 folder keeps the plugin directory alive. Once it is gone, the loose notes.txt does
    // not, and is deleted along with the directory.
    files.cleanupPlugin(QStringLiteral("My Plugin"));
    EXPECT_TRUE(QFileInfo(plugins + QStringLiteral("/My_Plugin")).isDir());
    ASSERT_TRUE(QDir(plugins + QStringLiteral("/My_Plugin/2.0")).removeRecursively());
    files.cleanupPlugin(QStringLiteral("My Plugin"));
    EXPECT_FALSE(QFileInfo::exists(plugins + QStringLiteral("/My_Plugin")));

    // A name from a package never reaches outside the plugins directory.
    TestFiles::write(install.path(QStringLiteral("var/victim/file.txt")), "x");
    // Joined to var/plugins without a check, this name would lead to var/victim, and the ".."
    // after it to var itself, which holds the victim too.
    files.cleanupPlugin(QStringLiteral("../victim"));
    files.cleanupPlugin(QStringLiteral(".."));
    EXPECT_TRUE(QFile::exists(install.path(QStringLiteral("var/victim/file.txt"))));
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR] Cleaning up plugin ../victim Invalid plugin name")).size(), 1);
}

TEST_F(KDInstalledFilesTest, UnstagingAPluginWritesBothStatesAndClearsItsPath)
{
    KDb db;
    ASSERT_TRUE(db.initSqlite(install.path(QStringLiteral("var/db/deployment.db")), QString()));
    KDbConnectionPtr conn = db.getConnection();
    // Shares the connection handed to doUnStagePlugin, so the query at the end reads through the
    // same session that made the change.
    QSqlDatabase handle = conn->getDatabase();
    ASSERT_TRUE(TestSqlScript::run(handle, install.path(QStringLiteral("share/deployment_sqlite_create_database.sql"))));
    const QString dir = install.path(QStringLiteral("var/plugins/p/1.0"));
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
        install.path(QStringLiteral("var/db/deployment.db")),
        QStringLiteral("insert into deployment_plugins_status (plugin_status_id, plugin_version_id, status, install_path) "
                       "values (5, 1, 'STAGED', '%1')").arg(dir)));
    TestFiles::write(dir + QStringLiteral("/a.php"), "x");
    KDeplPluginStatus plugin;
    // Ties the object in memory to the row inserted above; with another id the update of the
    // install path would miss that row.
    plugin.plugin_status_id = 5;
    plugin.install_path = dir;
    QList<QByteArray> written;
    // The callback stands in for the code that stores a state. It probes the disk at the moment of
    // each call, which pins the order: UNSTAGING is reported before the directory is deleted,
    // UNSTAGED only afterwards.
    KDInstalledFiles(config).doUnStagePlugin(
        plugin, conn,
        [&](KDeplPluginStatus& row, KDbConnectionPtr, const QByteArray& status, const QString& message) {
            EXPECT_TRUE(message.isEmpty());
            // The directory is still there at UNSTAGING and gone at UNSTAGED.
            written << status + (QFileInfo::exists(row.install_path) ? " on disk" : " gone");
        });
    EXPECT_EQ(written, (QList<QByteArray>{"UNSTAGING on disk", "UNSTAGED gone"}));
    EXPECT_TRUE(plugin.install_path.isEmpty());
    // The callback writes nothing to the database, so the emptied column shows that
    // doUnStagePlugin clears the stored path itself, besides the one in the object.
    EXPECT_EQ(TestSqlScript::rows(handle, QStringLiteral("select install_path from deployment_plugins_status")),
              QList<QStringList>{{""}});
}

TEST_F(KDInstalledFilesTest, DeletingApplicationsDataKeepsTheDefaultVirtualHostFiles)
{
    TestFiles::write(apps + QStringLiteral("/http/__default__/0/shop/1.0_1/index.php"), "x");
    TestFiles::write(apps + QStringLiteral("/http/shop/80/app/1.0_2/index.php"), "x");
    TestFiles::write(apps + QStringLiteral("/stray.txt"), "x");
    TestFiles::write(vhosts + QStringLiteral("/kovo-default-vhost-80.conf"), "default");
    TestFiles::write(vhosts + QStringLiteral("/kovo-default-vhost-443.conf"), "default");
    TestFiles::write(vhosts + QStringLiteral("/vhost_http_shop_80.conf"), "named");
    TestFiles::write(vhosts + QStringLiteral("/http/__default__/0/98_shop.conf"), "alias");
    TestFiles::write(vhosts + QStringLiteral("/http/shop/80/98_app.conf"), "alias");
    KDInstalledFiles(config).deleteAppsData();
    // What remains is the bare skeleton http/__default__/0. The stray file and the shop tree are
    // gone, and the default host's folder is kept but emptied.
    EXPECT_EQ(names(apps), QStringList{"http"});
    EXPECT_EQ(names(apps + QStringLiteral("/http")), QStringList{"__default__"});
    EXPECT_TRUE(names(apps + QStringLiteral("/http/__default__/0")).isEmpty());
    // The two kovo-default-vhost files survive while vhost_http_shop_80.conf goes. Below http the
    // alias files are deleted, even the default host's, and only its empty folder stays.
    EXPECT_EQ(names(vhosts), (QStringList{"http", "kovo-default-vhost-443.conf", "kovo-default-vhost-80.conf"}));
    EXPECT_EQ(names(vhosts + QStringLiteral("/http")), QStringList{"__default__"});
    EXPECT_TRUE(names(vhosts + QStringLiteral("/http/__default__/0")).isEmpty());
}

TEST_F(KDInstalledFilesTest, AnApplicationDirectoryThatCannotBeRemovedEndsTheDeletion)
{
    TestFiles::write(apps + QStringLiteral("/http/shop/80/app/1.0_2/index.php"), "x");
    TestFiles::write(vhosts + QStringLiteral("/vhost_http_shop_80.conf"), "named");
    {
        // An "rm" that removes nothing stands for a directory without write permission.
        const ProgramsOnPath fake(install.path(QStringLiteral("fake-bin")), {{"rm", "exit 1"}});
        // Runs inside the braces so that the replacement program is dropped before the checks. The
        // object needs a name, because an unnamed temporary would be destroyed before this line.
        KDInstalledFiles(config).deleteAppsData();
    }
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR] Unable to remove ") + apps + QStringLiteral("/http")).size(), 1);
    // Applications are deleted before web-server files, so a failure in the first step must leave
    // the second untouched.
    EXPECT_TRUE(QFile::exists(vhosts + QStringLiteral("/vhost_http_shop_80.conf")));
    // A completed deletion leaves this folder in place. Nothing in this test creates it, so its
    // absence shows that the work stopped at the failed removal.
    EXPECT_FALSE(QFileInfo::exists(apps + QStringLiteral("/http/__default__/0")));
}

TEST_F(KDInstalledFilesTest, DeletingLibrariesKeepsTheFilesBesideThem)
{
    const KDInstalledFiles files(config);
    const QString libraries = files.librariesDir();
    EXPECT_EQ(libraries, install.path(QStringLiteral("var/libraries")));
    TestFiles::write(libraries + QStringLiteral("/ZF/1.12/Zend.php"), "x");
    TestFiles::write(libraries + QStringLiteral("/ZF2/2.0/Zend.php"), "x");
    TestFiles::write(libraries + QStringLiteral("/ZF.kpk"), "package");
    TestFiles::write(libraries + QStringLiteral("/ZF.kpk.bak"), "set aside");
    // Only directories are deleted. ZF.kpk and its .bak copy lie directly in the libraries
    // directory and must survive, although their names begin like the ZF folder.
    files.deleteLibsData();
    EXPECT_EQ(names(libraries), (QStringList{"ZF.kpk", "ZF.kpk.bak"}));
}
