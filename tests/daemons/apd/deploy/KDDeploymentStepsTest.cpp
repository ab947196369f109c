// The steps deployment operations are made of, on real files: hook scripts
// run by the php8.2 command line with their environment, the "active",
// "default" and document-root links made with ln and rm, persistent
// resources moved into a new version, and the information rows.
#include "../../../lib/deployment/ZipFixture.h"
#include "../daemon/DaemonFixture.h"

#include "KDCommon.h"
#include "KDDeploymentManager.h"
#include "KDPackageHandler.h"
#include "KDeplAppStatus.h"
#include "KDeplLibStatus.h"
#include "KDeplTask.h"
#include "TestSqlScript.h"
#include "TestWebApiServer.h"
#include "ThrownText.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Writes the hook's whole environment as JSON into HOOK_OUT, under the script's own name:
// post_stage.php leaves post_stage.json. The file therefore shows both what the hook saw and that
// it ran at all.
const QByteArray kDumpHook = "<?php\n"
                             "$out = getenv('HOOK_OUT') . '/' . basename(__FILE__, '.php') . '.json';\n"
                             "file_put_contents($out, json_encode(getenv()));\n";
// Fails in the way the engine notices, with a non-zero exit code. The text goes to standard output
// and is expected to turn up in the error message.
const QByteArray kFailingHook = "<?php\necho \"broken hook\";\nexit(1);\n";

// Runs the manager's single steps against a real directory tree and real PHP processes. A test
// usually sets its directives, builds a package with makePackage, takes a status from
// application() and then reads back what the hooks left in the output directory.
class KDDeploymentStepsTest : public DaemonFixture
{
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        if (HasFatalFailure())
            return;
        manager = KDDeploymentManager::instance();
        // The installation's active PHP is the system's php8.2.
        ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("php/8.2/bin"))));
        // This directory is expected at the head of the hooks' LD_LIBRARY_PATH.
        ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("php/8.2/lib"))));
        install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), "");
        ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/php8.2"), install.path(QStringLiteral("php/8.2/bin/php"))));
        // A second link on top of the first: php/active leads to php/8.2, whose bin/php leads to
        // the system's binary.
        ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/8.2")), install.path(QStringLiteral("php/active"))));
        manager->initialize(daemon->config());
        // QTemporaryDir creates its directory for the owner only. Hooks may run as the web
        // server's user and have to write their dumps here, hence the wide mode set next.
        ASSERT_TRUE(out.isValid());
        ::chmod(QFile::encodeName(out.path()).constData(), 0777);
    }
    // The package was opened with the daemon's temporary directory. As a member it would live
    // until the fixture object is destroyed, which is after TearDown, so it is released by hand
    // before the installation goes.
    void TearDown() override
    {
        package.reset();
        DaemonFixture::TearDown();
    }
    void setDirectives(const QMap<QByteArray, QByteArray>& directives)
    {
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")), directives);
        daemon->doReloadConfiguration();
    }
    /// A package with these scripts; HOOK_OUT names where the dumps go.
    void makePackage(const ZipFixture::Entries& scripts, const QString& variables = QString())
    {
        // Both values go into one arg call, which fills the markers in a single pass. A percent
        // sign in the extra variables is therefore not taken for another marker.
        ZipFixture::Entries entries{
            {QStringLiteral("deployment.xml"),
             (QStringLiteral("<?xml version=\"1.0\"?><package version=\"2.0\"><name>shop</name>"
                             "<version><release>2.1.0</release></version><appdir>app</appdir>"
                             "<docroot>app</docroot><scriptsdir>scripts</scriptsdir><variables>"
                             "<variable name=\"HOOK_OUT\" value=\"%1\"/>%2</variables></package>")
                  .arg(out.path(), variables))
                 .toUtf8()},
            {QStringLiteral("app/index.php"), "<?php echo 'shop';"},
        };
        entries << scripts;
        package.reset(new KDPackageHandler(ZipFixture::bytes(install.path(QStringLiteral("tmp/p.zip")), entries),
                                           QStringLiteral("shop"), daemon->config()->getTempDir(), true));
        package->initData();
        // The archive has been parsed at this point. Checking here makes a malformed descriptor
        // fail as such and not as a puzzling hook result later.
        ASSERT_TRUE(package->isOk());
    }
    KDeplAppStatus application()
    {
        sql(QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES ('http://<default-server>/shop', 'My Shop')"));
        sql(QStringLiteral("INSERT INTO deployment_apps_versions (app_id) SELECT MAX(app_id) FROM deployment_apps"));
        sql(QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id, install_path) "
                           "SELECT MAX(app_version_id), 'STAGING', 0, '%1' FROM deployment_apps_versions")
                .arg(install.path(QStringLiteral("var/apps/http/__default__/0/shop/2.1.0"))));
        KDeplAppStatus status = KDeplAppStatus::getAllByNodeId(daemon->database()->getConnection(), 0).last();
        // The rows above hold no descriptor, so what the hooks and rules need from it is filled in
        // here, in memory only.
        status.version.descriptor.base_url = QStringLiteral("http://<default-server>/shop");
        // Equal to the status row's node 0, which makes this node the run-once node. The rules
        // test sets 7 here to get the opposite case.
        status.version.descriptor.run_once_node_id = 0;
        return status;
    }
    QJsonObject dump(const QString& hook) const
    {
        // A missing or unreadable dump parses to an empty object, so an empty result stands for a
        // hook that did not run or could not write.
        return QJsonDocument::fromJson(TestFiles::read(out.path() + QLatin1Char('/') + hook + QStringLiteral(".json")))
            .object();
    }

    KDDeploymentManager* manager = nullptr;
    QTemporaryDir out;
    // Null until makePackage has run, so a test must call that before it dereferences the pointer.
    std::unique_ptr<KDPackageHandler> package;
};
} // namespace

TEST_F(KDDeploymentStepsTest, AHookSeesItsEnvironmentAndTheFileHoldsItForTheOwnerOnly)
{
    setDirectives({{"kovo_deployment.create_env_file", "1"}});
    // Three package variables with two fates: SHOP_ENV is passed on, while LD_PRELOAD and PATH are
    // names a package may not set.
    makePackage({{QStringLiteral("scripts/post_stage.php"), kDumpHook}},
                QStringLiteral("<variable name=\"SHOP_ENV\" value=\"prod\"/><variable name=\"LD_PRELOAD\" "
                               "value=\"/tmp/evil.so\"/><variable name=\"PATH\" value=\"/tmp\"/>"));
    KDeplAppStatus status = application();
    // User parameters reach the hook in upper case with KS_ in front: db_host becomes KS_DB_HOST
    // and admin_password becomes KS_ADMIN_PASSWORD.
    status.version.descriptor.user_params.addParam(QStringLiteral("db_host"), QStringLiteral("dbserver"));
    status.version.descriptor.user_params.addParam(QStringLiteral("admin_password"), QStringLiteral("s3cret"));
    // Set on the test process itself, as if the daemon had been started with it. The hook must see
    // PHP's own library directory first and this value after it, joined by a colon. It is unset
    // again because the environment is shared by the whole process.
    qputenv("LD_LIBRARY_PATH", "/opt/inherited");
    ASSERT_TRUE(manager->executeDeploymentScript(status, daemon->database()->getConnection(), *package,
                                                 QStringLiteral("post_stage.php")));
    qunsetenv("LD_LIBRARY_PATH");
    const QJsonObject env = dump(QStringLiteral("post_stage"));
    ASSERT_FALSE(env.isEmpty()) << apdLog().toStdString();
    EXPECT_EQ(env.value(QStringLiteral("KS_BASE_URL")).toString(), QStringLiteral("http://<default-server>/shop"));
    EXPECT_EQ(env.value(QStringLiteral("KS_APPLICATION_ID")).toString(), QString::number(status.version.app.app_id));
    // 1 because the run-once node id and the status's node id are both 0.
    EXPECT_EQ(env.value(QStringLiteral("KS_RUN_ONCE_NODE")).toString(), QStringLiteral("1"));
    // The version comes from the release element of the package descriptor, as the inserted
    // version row names none.
    EXPECT_EQ(env.value(QStringLiteral("KS_CURRENT_APP_VERSION")).toString(), QStringLiteral("2.1.0"));
    EXPECT_EQ(env.value(QStringLiteral("KS_APPLICATION_BASE_DIR")).toString(), status.install_path);
    EXPECT_EQ(env.value(QStringLiteral("KS_WEBSERVER_TYPE")).toString(), QStringLiteral("APACHE"));
    EXPECT_EQ(env.value(QStringLiteral("KS_DB_HOST")).toString(), QStringLiteral("dbserver"));
    EXPECT_EQ(env.value(QStringLiteral("SHOP_ENV")).toString(), QStringLiteral("prod"));
    EXPECT_EQ(env.value(QStringLiteral("LD_LIBRARY_PATH")).toString(),
              install.path(QStringLiteral("php/8.2/lib")) + QStringLiteral(":/opt/inherited"));
    // A first version has no previous one; the package may not reach the loader or the search path.
    EXPECT_FALSE(env.contains(QStringLiteral("KS_PREVIOUS_APP_VERSION")));
    EXPECT_FALSE(env.contains(QStringLiteral("LD_PRELOAD")));
    // PATH itself may well be present, so only the package's value is ruled out, unlike
    // LD_PRELOAD, which must be absent altogether.
    EXPECT_NE(env.value(QStringLiteral("PATH")).toString(), QStringLiteral("/tmp"));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Package variable LD_PRELOAD is refused")));

    const QString file = daemon->config()->getTempDir() + QStringLiteral("/apd/Environment");
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
    // The file holds the parameters in plain text, the password among them, so nobody but the
    // owner may have any access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const QByteArray text = TestFiles::read(file);
    EXPECT_TRUE(text.contains("export KS_DB_HOST=dbserver\n"));
    EXPECT_TRUE(text.contains("export KS_ADMIN_PASSWORD=s3cret\n"));
    // The refusal must hold for the file as well as for the hook's environment, since sourcing the
    // file would otherwise bring the variable back.
    EXPECT_FALSE(text.contains("LD_PRELOAD"));
}

TEST_F(KDDeploymentStepsTest, AFailingHookStopsTheOperationOnlyWhereItIsNotTolerated)
{
    makePackage({{QStringLiteral("scripts/pre_activate.php"), kFailingHook},
                 {QStringLiteral("scripts/post_unstage.php"), kFailingHook},
                 {QStringLiteral("scripts/pre_Rollback.php"), kFailingHook}});
    KDeplAppStatus status = application();
    KDbConnectionPtr connection = daemon->database()->getConnection();
    // The call has three outcomes: true when the script succeeded or does not exist, false when it
    // failed at a point where failure is tolerated, and an exception where it is not.
    const auto run = [&](const char* hook) {
        return manager->executeDeploymentScript(status, connection, *package, QString::fromLatin1(hook));
    };
    EXPECT_FALSE(run("post_unstage.php"));
    // The failure's text is the script's name and what it said; the log line
    // names the package's version in front of it, and its name when it has one.
    EXPECT_EQ(thrownText([&] { run("pre_activate.php"); }), QStringLiteral("pre_activate.php error: broken hook"));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("version 2.1.0: pre_activate.php error: broken hook")))
        << apdLog().toStdString();
    // The name rule is case-sensitive.
    status.version.descriptor.package_entry.name = QStringLiteral("shop");
    // The package entry has a name now, so the log line starts with "shop version 2.1.0" where it
    // was "version 2.1.0" before. The exception's own text is built without either.
    EXPECT_EQ(thrownText([&] { run("pre_Rollback.php"); }), QStringLiteral("pre_Rollback.php error: broken hook"));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("shop version 2.1.0: pre_Rollback.php error: broken hook")))
        << apdLog().toStdString();
    // A hook is optional: the package has no post_activate.php, which is logged and counts as
    // success.
    EXPECT_TRUE(run("post_activate.php"));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("post_activate.php script was not found in package")));

    // The same script threw a few lines above. With this parameter on the deployment its failure
    // is logged and reported as false.
    status.version.descriptor.kovo_params.addParam(QStringLiteral("ignoreFailures"), QStringLiteral("1"));
    EXPECT_FALSE(run("pre_activate.php"));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Ignore failures is in effect")));
}

TEST_F(KDDeploymentStepsTest, AFailingServerWideHookComesFirstAndKeepsThePackagesHookFromRunning)
{
    // Server-wide hooks are found by the same file names as the package's own, in the directory
    // the directive names. Here both sides have a script for each step.
    install.writeFile(QStringLiteral("hooks/post_deactivate.php"), kFailingHook);
    install.writeFile(QStringLiteral("hooks/post_stage.php"), kFailingHook);
    setDirectives({{"kovo_deployment.server_hooks_dir", install.path(QStringLiteral("hooks")).toUtf8()}});
    makePackage({{QStringLiteral("scripts/post_deactivate.php"), kDumpHook}, {QStringLiteral("scripts/post_stage.php"), kDumpHook}});
    KDeplAppStatus status = application();
    status.version.descriptor.package_entry.name = QStringLiteral("shop");
    KDbConnectionPtr connection = daemon->database()->getConnection();
    // The tolerance rule covers the server's script too: post_deactivate may fail, so the result
    // is false and no exception.
    EXPECT_FALSE(manager->executeDeploymentScript(status, connection, *package, QStringLiteral("post_deactivate.php")));
    // No dump, so the package's script was not started even though the failure was tolerated.
    EXPECT_TRUE(dump(QStringLiteral("post_deactivate")).isEmpty());
    // A failed post_stage is not tolerated and throws. The message says "Server script" with the
    // full path, where a package hook's message has the bare file name, so the two can be told
    // apart.
    EXPECT_EQ(thrownText([&] {
                  manager->executeDeploymentScript(status, connection, *package, QStringLiteral("post_stage.php"));
              }),
              QStringLiteral("Server script %1 error: broken hook")
                  .arg(install.path(QStringLiteral("hooks/post_stage.php"))));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("shop version 2.1.0: Server script %1 error: broken hook")
                                      .arg(install.path(QStringLiteral("hooks/post_stage.php")))))
        << apdLog().toStdString();
}

TEST_F(KDDeploymentStepsTest, PackageHooksRunAsTheWebServersUserAndGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing to another user needs root";
    install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), "kovo.httpd_uid=65534\nkovo.httpd_gid=65534\n");
    daemon->doReloadConfiguration();
    // Without this check a directive that was not picked up would show only later, as a wrong file
    // owner.
    ASSERT_EQ(daemon->config()->getHttpdUid(), 65534);
    // The way from / to the unpacked scripts must be open to that user, as an installation's is.
    ::chmod(QFile::encodeName(install.root()).constData(), 0755);
    // Built after the reload, so the scripts are unpacked under the configuration that names the
    // new user.
    makePackage({{QStringLiteral("scripts/post_stage.php"), kDumpHook}});
    KDeplAppStatus status = application();
    ASSERT_TRUE(manager->executeDeploymentScript(status, daemon->database()->getConnection(), *package,
                                                 QStringLiteral("post_stage.php")))
        << apdLog().toStdString();
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(out.path() + QStringLiteral("/post_stage.json")).constData(), &info), 0);
    // The owner of a file the hook created shows which user and group the process really had. The
    // KS_WEBSERVER_UID variable below only shows what it was told.
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    const QJsonObject env = dump(QStringLiteral("post_stage"));
    EXPECT_EQ(env.value(QStringLiteral("KS_WEBSERVER_UID")).toString(), QStringLiteral("65534"));
}

TEST_F(KDDeploymentStepsTest, TheActiveLinkIsMadeRepointedAndAsksForARestartOnlyWhenNew)
{
    const QString versions = install.path(QStringLiteral("var/apps/http/__default__/0/shop"));
    ASSERT_TRUE(QDir().mkpath(versions + QStringLiteral("/1.0")));
    ASSERT_TRUE(QDir().mkpath(versions + QStringLiteral("/2.0")));
    KDeplAppStatus status;
    status.install_path = versions + QStringLiteral("/1.0");
    // The link is a sibling of the version directories: an install path ending in shop/1.0 gives
    // shop/active. Versions of one application thus share one link.
    const QString link = kdGetSymLinkForAppStatus(status);
    ASSERT_EQ(link, versions + QStringLiteral("/active"));

    // One call and what it should report: the version to point at, the expected restart flag, and
    // whether the returned path ends in a slash.
    struct Step
    {
        const char* target;
        bool restart;
        bool slash;
    };
    // New; the same again; re-pointed; a real directory in the way; dangling.
    const Step steps[] = {{"1.0", true, true}, {"1.0", false, false}, {"2.0", false, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.target);
        // Starts as false in each round, so a true can only come from this call.
        bool restart = false;
        const QString result = manager->createSymlinkForApp(status, versions + QLatin1Char('/') + step.target, restart);
        EXPECT_EQ(restart, step.restart);
        // The trailing slash goes with a change: it is there when the link was made or re-pointed,
        // and missing when it already led to the right version. Restart is narrower and stays
        // false for the re-pointing to 2.0.
        EXPECT_EQ(result, step.slash ? link + QLatin1Char('/') : link);
        EXPECT_EQ(QFileInfo(link).symLinkTarget(), versions + QLatin1Char('/') + step.target);
    }
    QFile::remove(link);
    // Only a link is ever replaced: a directory or a file the engine did not
    // make at "active" fails the step and stays as it was.
    ASSERT_TRUE(QDir().mkpath(link + QStringLiteral("/inside")));
    // The directory in the way is not empty, so its content can show that nothing was cleared to
    // make room.
    bool restart = false;
    EXPECT_EQ(thrownText([&] { manager->createSymlinkForApp(status, versions + QStringLiteral("/1.0"), restart); }),
              QStringLiteral("Cannot point %1 at %2/1.0: %1 is a directory, not a symbolic link").arg(link, versions));
    EXPECT_TRUE(QFileInfo(link + QStringLiteral("/inside")).isDir());
    ASSERT_TRUE(QDir(link).removeRecursively());
    TestFiles::write(link, "not ours");
    EXPECT_EQ(thrownText([&] { manager->createSymlinkForApp(status, versions + QStringLiteral("/1.0"), restart); }),
              QStringLiteral("Cannot point %1 at %2/1.0: %1 is not a symbolic link").arg(link, versions));
    // Removal keeps to the same rule as creation: what stands at "active" is a plain file, so it
    // is left there with its content.
    manager->removeSymlinkForApp(status);
    EXPECT_EQ(TestFiles::read(link), QByteArray("not ours"));
    QFile::remove(link);
    ASSERT_TRUE(QDir(versions + QStringLiteral("/2.0")).removeRecursively());
    QFile::remove(link);
    // Version 2.0 has just been deleted, so this link leads nowhere. Re-pointing it must set the
    // restart flag, unlike the change from 1.0 to 2.0 above, when the old target still existed.
    ASSERT_TRUE(QFile::link(versions + QStringLiteral("/2.0"), link));
    restart = false;
    manager->createSymlinkForApp(status, versions + QStringLiteral("/1.0"), restart);
    EXPECT_TRUE(restart);
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), versions + QStringLiteral("/1.0"));
    // A link that cannot be made fails the step, and the one there stays:
    // the attach does not go on as if "active" pointed at the version.
    const QString tooLong = versions + QLatin1Char('/') + QString(PATH_MAX, QLatin1Char('x'));
    EXPECT_EQ(thrownText([&] { manager->createSymlinkForApp(status, tooLong, restart); }),
              QStringLiteral("Cannot point %1 at %2: %1: %3")
                  .arg(link, tooLong, QString::fromLocal8Bit(std::strerror(ENAMETOOLONG))));
    // The old link must still be whole, so it may not be removed before the new one is known to
    // work.
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), versions + QStringLiteral("/1.0"));

    manager->removeSymlinkForApp(status);
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    // Only the link goes; the version it led to is untouched.
    EXPECT_TRUE(QFileInfo(versions + QStringLiteral("/1.0")).isDir());
}

TEST_F(KDDeploymentStepsTest, DocumentRootLinksExistOnlyForApacheWithFpm)
{
    QSharedPointer<NCAVhost> shop(new NCAVhost(KD_LOG, NCAVhost::VHOST_TYPE_CONFIG_FILE));
    shop->NAME = QStringLiteral("shop.test");
    shop->IS_DEFAULT = false;
    shop->OWNER = NCAVhost::OWNER_USER;
    KDeplAppStatus status;
    status.install_path = install.path(QStringLiteral("var/apps/http/x/80/shop-app/1.0"));
    ASSERT_TRUE(QDir().mkpath(status.install_path));
    const QString apps = daemon->config()->getAppsDir();
    // With the default settings there is no link: the result is empty and not even the dr folder
    // is created.
    EXPECT_TRUE(manager->getDRSymlink(shop, status, QUrl(QStringLiteral("http://shop.test:80/")), QString()).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(apps + QStringLiteral("/dr")));

    // The test turns on two settings for the links: FPM as the PHP interface and the directive
    // that allows links in the configuration.
    install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), "kovo.php_sapi=fpm\n");
    setDirectives({{"kovo_deployment.use_symlinks_for_conf", "1"}});
    ASSERT_EQ(daemon->config()->getPhpSapi(), QStringLiteral("fpm"));
    // For the root path the name is the virtual host's name with the port directly after it:
    // shop.test and 80 give shop.test80.
    EXPECT_EQ(manager->getDRSymlink(shop, status, QUrl(QStringLiteral("http://shop.test:80/")), QString()),
              apps + QStringLiteral("/dr/shop.test80/"));
    shop->IS_DEFAULT = true;
    // A default host contributes the word "default" and not its NAME, so port 8080 gives
    // default8080.
    EXPECT_EQ(manager->getDRSymlink(shop, status, KDDeploymentManager::parseUrl(QStringLiteral("http://<default-server>:8080/")),
                                    QString()),
              apps + QStringLiteral("/dr/default8080/"));
    // The path is /shop and not the root, so the application's directory names the link. It is the
    // parent of the version directory: x/80/shop-app/1.0 gives shop-app, and with the port
    // shop-app80. That the host is still the default one makes no difference here.
    EXPECT_EQ(manager->getDRSymlink(shop, status, QUrl(QStringLiteral("http://shop.test:80/shop")), QString()),
              apps + QStringLiteral("/dr/shop-app80/"));

    // Only links to what is gone are swept.
    ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("var/kept"))));
    ASSERT_TRUE(QFile::link(install.path(QStringLiteral("var/kept")), apps + QStringLiteral("/dr/kept80")));
    // var/gone is never created, so this link dangles from the start, while kept80 leads to a real
    // directory.
    ASSERT_TRUE(QFile::link(install.path(QStringLiteral("var/gone")), apps + QStringLiteral("/dr/gone80")));
    manager->removeBrokenDRSymlinks();
    EXPECT_TRUE(QFileInfo(apps + QStringLiteral("/dr/kept80")).isSymLink());
    // isSymLink looks at the link itself. exists() would follow it and say false for a dangling
    // link whether or not it had been swept.
    EXPECT_FALSE(QFileInfo(apps + QStringLiteral("/dr/gone80")).isSymLink());

    // A link planted at the folder's name: nothing where it leads is swept.
    ASSERT_TRUE(QDir(apps + QStringLiteral("/dr")).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("var/elsewhere"))));
    // This link dangles too, so a sweep that followed the planted dr link would remove it. Its
    // survival shows the sweep stopped at the folder.
    ASSERT_TRUE(QFile::link(install.path(QStringLiteral("var/gone")), install.path(QStringLiteral("var/elsewhere/theirs"))));
    ASSERT_TRUE(QFile::link(install.path(QStringLiteral("var/elsewhere")), apps + QStringLiteral("/dr")));
    manager->removeBrokenDRSymlinks();
    EXPECT_TRUE(QFileInfo(install.path(QStringLiteral("var/elsewhere/theirs"))).isSymLink());
}

TEST_F(KDDeploymentStepsTest, DocumentRootLinkNamesKeepPercentSigns)
{
    install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), "kovo.php_sapi=fpm\n");
    setDirectives({{"kovo_deployment.use_symlinks_for_conf", "1"}});
    // A virtual host name, an application directory and a URL, with the link name expected from
    // them.
    struct Case
    {
        const char* vhostName;
        const char* appDir;
        const char* url;
        const char* link;
    };
    // The names hold what QString::arg would read as place markers. Were the name built by chained
    // calls, "%1%2" filled with a%1 would become a%1%2, and the port would then replace the wrong
    // marker: a80%2. The right result is the plain a%1 followed by 80, so a%180.
    const Case cases[] = {
        // At a vhost's root the link is named after the vhost ...
        {"a%1", "shop", "http://a.test:80/", "a%180/"},
        {"%2F%%", "shop", "http://a.test:8080/", "%2F%%8080/"},
        // ... elsewhere after the application's directory.
        {"v", "shop%1", "http://a.test:80/shop", "shop%180/"},
        {"v", "%2F%%", "http://a.test:81/x", "%2F%%81/"},
    };
    const QString apps = daemon->config()->getAppsDir();
    for (const Case& c : cases) {
        QSharedPointer<NCAVhost> vhost(new NCAVhost(KD_LOG, NCAVhost::VHOST_TYPE_CONFIG_FILE));
        vhost->NAME = QLatin1String(c.vhostName);
        vhost->IS_DEFAULT = false;
        vhost->OWNER = NCAVhost::OWNER_USER;
        KDeplAppStatus status;
        // Joined with plus signs for the same reason: install.path and arg would be a poor pair
        // for a directory called shop%1.
        status.install_path =
            install.path(QStringLiteral("var/apps/http/x/80/") + QLatin1String(c.appDir) + QStringLiteral("/1.0"));
        ASSERT_TRUE(QDir().mkpath(status.install_path));
        EXPECT_EQ(manager->getDRSymlink(vhost, status, QUrl(QLatin1String(c.url)), QString()),
                  apps + QStringLiteral("/dr/") + QLatin1String(c.link))
            << c.vhostName << " " << c.appDir;
    }
}

TEST_F(KDDeploymentStepsTest, PersistentResourcesMoveIntoTheNewVersionAndNeverThroughALink)
{
    const QString old = install.path(QStringLiteral("var/apps/shop/1.0"));
    const QString fresh = install.path(QStringLiteral("var/apps/shop/2.0"));
    // Two kinds of resource: a directory tree that the new version lacks, and a file that both
    // versions have with different content.
    install.writeFile(QStringLiteral("var/apps/shop/1.0/uploads/a/photo.jpg"), "photo");
    install.writeFile(QStringLiteral("var/apps/shop/1.0/config.php"), "old settings");
    install.writeFile(QStringLiteral("var/apps/shop/2.0/config.php"), "shipped settings");
    install.writeFile(QStringLiteral("outside/secret.txt"), "secret");
    ::chmod(QFile::encodeName(old + QStringLiteral("/uploads/a")).constData(), 0751);
    // Planted by the running application: a link out of its own tree, and a dangling one.
    ASSERT_TRUE(QFile::link(install.path(QStringLiteral("outside")), old + QStringLiteral("/uploads/escape")));
    // The target is never created, so this link can be recognized only as a link and not through
    // what it leads to.
    ASSERT_TRUE(QFile::link(install.path(QStringLiteral("nowhere")), old + QStringLiteral("/uploads/dangling")));
    ASSERT_TRUE(QFile::link(install.path(QStringLiteral("outside")), old + QStringLiteral("/linkdir")));

    // A leading slash is accepted and means the version's own root. The others are a plain file,
    // one that is missing, one that climbs out with dot segments and one that reaches its file
    // through a linked directory.
    QStringList resources{QStringLiteral("/uploads"), QStringLiteral("config.php"), QStringLiteral("missing"),
                          QStringLiteral("../../outside/secret.txt"), QStringLiteral("linkdir/secret.txt")};
    manager->movePersistentResources(resources, old, fresh);
    // The list is taken by reference and used up. Entries leave it whether they were moved,
    // missing or refused, so a caller that still needs the names must keep a copy.
    EXPECT_TRUE(resources.isEmpty());
    EXPECT_EQ(TestFiles::read(fresh + QStringLiteral("/uploads/a/photo.jpg")), QByteArray("photo"));
    EXPECT_FALSE(QFileInfo::exists(old + QStringLiteral("/uploads/a/photo.jpg")));
    // Files are moved but their directories stay behind in the old version, so the tree there
    // keeps its shape.
    EXPECT_TRUE(QFileInfo(old + QStringLiteral("/uploads/a")).isDir());
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(fresh + QStringLiteral("/uploads/a")).constData(), &info), 0);
    // The directory is made anew in the new version and has to take over the old one's mode. 0751
    // is unusual enough not to come about by default.
    EXPECT_EQ(info.st_mode & 0777, 0751u);
    // On a conflict the old version's file wins: the settings in use replace the ones shipped with
    // the package.
    EXPECT_EQ(TestFiles::read(fresh + QStringLiteral("/config.php")), QByteArray("old settings"));
    // The link moved as a link; what it points at stayed where it was.
    EXPECT_TRUE(QFileInfo(fresh + QStringLiteral("/uploads/escape")).isSymLink());
    EXPECT_EQ(TestFiles::read(install.path(QStringLiteral("outside/secret.txt"))), QByteArray("secret"));
    EXPECT_FALSE(QFileInfo::exists(fresh + QStringLiteral("/uploads/escape/secret.txt.moved")));
    // A dangling link is not carried over; it is still in the old version after the move.
    EXPECT_TRUE(QFileInfo(old + QStringLiteral("/uploads/dangling")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(fresh + QStringLiteral("/secret.txt")));
    // linkdir is a link on the way to the named file, so the whole entry is refused. That differs
    // from uploads/escape, which is itself an entry of a moved tree and travels as a link.
    EXPECT_FALSE(QFileInfo::exists(fresh + QStringLiteral("/linkdir/secret.txt")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("missing does not exist")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Persistent resource ../../outside/secret.txt is refused")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Persistent resource linkdir/secret.txt is refused")));
}

TEST_F(KDDeploymentStepsTest, InformationRowsFollowTheDefinedApplicationsAndTheDefaultLinkTheHighestVersion)
{
    KDeplAppStatus status = application();
    KDbConnectionPtr connection = daemon->database()->getConnection();
    KDeplTask defined;
    defined.type = KDeplTask::APPLICATION_DEFINED;
    // The application is looked up by its base URL, and the name in the new row is its
    // user_app_name, "My Shop".
    defined.task_descriptor.base_url = QStringLiteral("http://<default-server>/shop");
    manager->applicationDefined(defined, connection);
    EXPECT_EQ(column(QStringLiteral("SELECT name FROM deployment_apps_info")), QStringList{QStringLiteral("My Shop")});

    manager->insertApplicationInfo(status, QStringLiteral("/srv//www/shop"));
    EXPECT_EQ(column(QStringLiteral("SELECT webserver_path FROM deployment_apps_info")),
              QStringList{QStringLiteral("/srv/www/shop")});

    KDeplTask undefined;
    undefined.type = KDeplTask::APPLICATION_UNDEFINED;
    // Here the application is named by the appId parameter and not by its URL.
    undefined.task_descriptor.kovo_params.addParam(QStringLiteral("appId"), QString::number(status.version.app.app_id));
    manager->applicationUndefined(undefined, connection);
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_apps_info")), QStringList{QStringLiteral("0")});

    // No library version left on the node: nothing to link, and no failure.
    KDeplLibStatus none;
    // No row has been stored for a library with this id, so the search for its highest version
    // comes up empty. That counts as success.
    none.version.lib.lib_id = 42;
    EXPECT_TRUE(manager->updateDefaultVersionLink(connection, none));
}

TEST_F(KDDeploymentStepsTest, RulesReachTheWebApiWhereTheyChangedAndPageCacheRulesOnlyOnTheRunOnceNode)
{
    TestWebApiServer server;
    server.setKey("kovo-apd", "k3y");
    // The address and key name given here, the port in ks_ui.ini and the key row in gui.db
    // together let the daemon reach the test server. Name and key must match those given to
    // setKey.
    install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), "kovo.user_webserver_ip=127.0.0.1\nkovo.webapi_key=kovo-apd\n");
    install.writeFile(QStringLiteral("gui/config/ks_ui.ini"), QByteArray("kovo_gui.defaultPort=") + QByteArray::number(server.port()) + "\n");
    {
        // As in the queue count of the manager's tests, the block ends the query and the handle
        // before the named connection is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("gui-keys"));
        db.setDatabaseName(install.path(QStringLiteral("var/db/gui.db")));
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(QStringLiteral("create table GUI_WEBAPI_KEYS (NAME text, HASH text)")));
        ASSERT_TRUE(query.exec(QStringLiteral("insert into GUI_WEBAPI_KEYS values ('kovo-apd', 'k3y')")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("gui-keys"));
    // Reloaded only once all the files are in place, so the new address, key and port are read
    // together.
    daemon->doReloadConfiguration();
    // One monitor rule and two page-cache rules, so the two counters cannot be mistaken for each
    // other.
    makePackage({{QStringLiteral("scripts/monitor_rules.xml"), "<rules><rule><ruleProperties><name>slow</name></ruleProperties></rule></rules>"},
                 {QStringLiteral("scripts/pagecache_rules.xml"), "<rules><url name=\"a\" host=\"h\" match_type=\"exact\"/><url name=\"b\"/></rules>"}});
    KDeplAppStatus status = application();
    KDbConnectionPtr connection = daemon->database()->getConnection();

    // 99 is a value no count here can reach. It tells a counter that was left alone from one that
    // was set to 0.
    unsigned pageCache = 99, monitor = 99;
    manager->doUpdateRules(status, connection, *package, pageCache, monitor);
    EXPECT_EQ(monitor, 1u) << apdLog().toStdString();
    EXPECT_EQ(pageCache, 2u);
    // The monitor rules account for one request, as the step from 3 to 4 below shows, so the
    // page-cache rules took the other two.
    EXPECT_EQ(server.requestCount(), 3);
    for (const TestWebApiServer::Request& request : server.requests())
        EXPECT_EQ(request.answeredStatus, 200) << request.action.toStdString();

    // Another node of the cluster: page-cache rules are the run-once node's.
    status.version.descriptor.run_once_node_id = 7;
    pageCache = 99;
    manager->doUpdateRules(status, connection, *package, pageCache, monitor);
    // The counter was not even set to 0: on a node that is not the run-once node the page-cache
    // part leaves it as the caller had it.
    EXPECT_EQ(pageCache, 99u);
    EXPECT_EQ(server.requestCount(), 4);

    // An upgrade whose monitor rules are those of the version it replaces sends none.
    sql(QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id, next_status) SELECT app_version_id, "
                       "'ACTIVE', 0, %1 FROM deployment_app_status WHERE app_status_id = %1").arg(status.app_status_id));
    // Both versions carry the same (here: no) stored rules.
    status.version.descriptor.package_entry.monitor_rules.clear();
    EXPECT_FALSE(manager->monitorRulesChangedFromPreviousVersion(connection, status));
    status.version.descriptor.package_entry.monitor_rules = "<rules/>";
    // The comparison takes the new rules from the status in memory and the old ones from the
    // database, so filling the field in memory is enough to count as a change.
    EXPECT_TRUE(manager->monitorRulesChangedFromPreviousVersion(connection, status));
    status.version.descriptor.package_entry.monitor_rules.clear();
    // The run-once node is still 7, so page-cache rules cannot add requests. An unchanged total of
    // 4 therefore speaks for the monitor rules alone.
    manager->doUpdateRules(status, connection, *package, pageCache, monitor);
    // Unlike the page-cache counter above, this one is set: unchanged rules are reported as 0
    // sent.
    EXPECT_EQ(monitor, 0u);
    EXPECT_EQ(server.requestCount(), 4);
}

TEST_F(KDDeploymentStepsTest, OnASingleServerEveryDeployedVersionIsStableAtOnce)
{
    createNcaDb();
    KDeplAppStatus status = application();
    KDbConnectionPtr connection = daemon->database()->getConnection();
    // A version becomes stable once the nodes hold it, and a single server has just node 0. The
    // (0) in the log line is that node's id, not a count.
    manager->verifyStableAppVersion(connection, status.version);
    // The flag is set in the object passed in and also in the database, so the caller need not
    // read the version again.
    EXPECT_TRUE(status.version.is_stable);
    EXPECT_EQ(column(QStringLiteral("SELECT is_stable FROM deployment_apps_versions")), QStringList{QStringLiteral("1")});
    EXPECT_TRUE(apdLog().contains(QStringLiteral("App version is held by nodes (0)"))) << apdLog().toStdString();
}
