// The deployment information cache as the engine extensions and the job
// daemon use it: request URLs and script paths mapped to applications,
// library versions to their directories, the writes of the deployment daemon
// and the reload after the marker file changed, also across processes.
#include "DeploymentLogTest.h"
#include "ForkedChild.h"
#include "KDeplLibStatus.h"
#include "KDeploymentInfo.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <QtCore/QDir>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
class KDeploymentInfoTest : public DeploymentLogTest
{
protected:
    void SetUp() override
    {
        DeploymentLogTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(install.isValid());
        QString error;
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(dbFile(), install.path("share/deployment_sqlite_create_database.sql"),
                                                   &error))
            << error.toStdString();
    }

    QString dbFile() const { return install.path(QStringLiteral("var/db/deployment.db")); }
    KovoServerInfo serverInfo() const { return KovoServerInfo(install.root(), QStringLiteral("apache")); }

    void sql(const QString& statement)
    {
        QString error;
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(dbFile(), statement, &error)) << error.toStdString();
    }
    void app(int id, const QString& baseUrl, const QString& path, const QString& webserverPath = QString(),
             const QString& name = QString())
    {
        sql(QStringLiteral("insert into deployment_apps_info values (%1, '%2', '%3', '%4', '1.0', '%5')")
                .arg(id)
                .arg(baseUrl, path, name.isEmpty() ? QStringLiteral("app%1").arg(id) : name, webserverPath));
    }
    void lib(int id, const QString& name, const QString& version, bool isDefault)
    {
        sql(QStringLiteral("insert into deployment_libs_info values (%1, '%2', '/libs/%2/%3', %4, '%3')")
                .arg(id)
                .arg(name, version)
                .arg(isDefault ? 1 : 0));
    }
    qint64 markerNanoseconds() const
    {
        struct stat st;
        const QByteArray path = QFile::encodeName(KDeploymentInfo::getDeploymentUpdateFilename(serverInfo()));
        if (::stat(path.constData(), &st) != 0)
            return -1;
        return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }

    TestInstallation install;
};
} // namespace

TEST_F(KDeploymentInfoTest, AUrlBelongsToTheMostSpecificBaseUrlThatIsAPrefixOfItsPath)
{
    app(1, "http://shop.example/shop", "/srv/a1");
    app(2, "http://shop.example/shop/admin/", "/srv/a2");
    app(3, "shop.example:8080/", "/srv/a3");
    app(4, "/blog", "/srv/a4");
    app(5, "https://Secure.Example/pay", "/srv/a5");
    KDeploymentInfo info(serverInfo(), log.id(), "url");
    struct Case {
        const char* url;
        int id;
    } cases[] = {
        {"http://shop.example:80/shop/index.php", 1},
        {"http://shop.example/shop", 1},
        {"http://shop.example:80/shop/admin/users.php", 2},
        {"http://shop.example:80/shop/administration", 1},   // a segment boundary, not a text prefix
        {"http://shop.example:80/shopping/", -1},
        {"http://shop.example:80/other?next=/shop/admin/", -1}, // the query plays no part
        {"http://shop.example:80/shop#/shop/admin/", 1},
        {"http://evil.example/x/http://shop.example/shop/", -1}, // no longer anywhere in the URL
        {"https://shop.example:8080/anything", 3},               // no scheme: any scheme
        {"http://shop.example:8081/anything", -1},
        {"http://any.host:81/blog/post.php", 4},                 // a bare path: any host
        {"https://secure.example:443/pay/now", 5},               // host case, default port
        {"http://secure.example/pay/now", -1},
        {"", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(info.getAppInfoBySubUrl(QString::fromUtf8(c.url)).id, c.id) << c.url;

    // An empty base URL takes whatever no other application took.
    app(6, "", "/srv/a6");
    info.setModified();
    info.update();
    EXPECT_EQ(info.getAppInfoBySubUrl("http://nowhere.example/x").id, 6);
    EXPECT_EQ(info.getAppInfoBySubUrl("http://shop.example/shop/admin").id, 2);
}

TEST_F(KDeploymentInfoTest, AScriptBelongsToTheShortestInstallPathItLiesInByWholeComponents)
{
    const QString root = dir.path();
    QDir().mkpath(root + "/apps/shop/admin");
    QDir().mkpath(root + "/links");
    app(1, "/shop", root + "/apps/shop");
    app(2, "/admin", root + "/apps/shop/admin");
    app(3, "/alias", root + "/apps/other", root + "/docroot/alias");
    app(4, "/nopath", "");
    ASSERT_EQ(::symlink(QFile::encodeName(root + "/apps/shop/admin/index.php").constData(),
                        QFile::encodeName(root + "/links/entry.php").constData()),
              0);
    KDeploymentInfo info(serverInfo(), log.id(), "path");
    struct Case {
        QString path;
        int id;
    } cases[] = {
        {root + "/apps/shop/index.php", 1},
        {root + "/apps/shop/admin/index.php", 1}, // the shortest install path first
        {root + "/apps/shopping/index.php", -1},  // whole components only
        {root + "/apps/shop", 1},
        {"/chroot" + root + "/apps/shop/x.php", 1}, // the install path may occur below another root
        {root + "/docroot/alias/page.php", 3},      // the web-server path
        {root + "/docroot/aliases/page.php", -1},
        {root + "/links/entry.php", 1},             // a link's target
        {"/srv/none/index.php", -1},
        {"", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(info.getAppInfoBySubPath(c.path).id, c.id) << c.path.toStdString();
}

TEST_F(KDeploymentInfoTest, ExactLookupsUseTheMapsWhereALaterRowReplacesAnEarlierOne)
{
    app(1, "/a", "/srv/same", QString(), "twin");
    app(2, "/b", "/srv/same", QString(), "twin");
    KDeploymentInfo info(serverInfo(), log.id(), "maps");
    EXPECT_EQ(info.getAppInfoById(1).baseUrl, "/a");
    EXPECT_EQ(info.getAppInfoById(3).id, -1);
    EXPECT_EQ(info.getAppInfoByUrl("/b").id, 2);
    EXPECT_EQ(info.getAppInfoByUrl("/b/").id, -1);
    EXPECT_EQ(info.getAppInfoByName(QByteArray("twin\0junk", 9)).id, 2);
    EXPECT_EQ(info.getAppInfoByPath("/srv/same").id, 2);
    // Both rows stay in the lists.
    EXPECT_EQ(info.getAppInfoBySubUrl("http://h/a/x").id, 1);
    EXPECT_EQ(info.getAppInfoBySubUrl("http://h/b/x").id, 2);
}

TEST_F(KDeploymentInfoTest, ALibraryVersionIsPickedWithinItsSeriesAndTheDefaultForNoVersion)
{
    lib(1, "zf", "1.2", false);
    lib(2, "zf", "1.2.3", false);
    lib(3, "zf", "1.20", false);
    lib(4, "zf", "1.10", true);
    lib(5, "nodefault", "2.0", false);
    KDeploymentInfo info(serverInfo(), log.id(), "libs");
    struct Case {
        const char* name;
        const char* version;
        const char* path;
    } cases[] = {
        {"zf", "1.2", "/libs/zf/1.2.3"},  {"zf", "1.2.3", "/libs/zf/1.2.3"}, {"zf", "1.20", "/libs/zf/1.20"},
        {"zf", "1", "/libs/zf/1.20"},     {"zf", "", "/libs/zf/1.10"},       {"zf", "1.3", ""},
        {"nodefault", "", ""},            {"missing", "1.0", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(info.getDeployedLibraryPath(QString(), 0, c.name, c.version), QString::fromUtf8(c.path))
            << c.name << " " << c.version;
}

TEST_F(KDeploymentInfoTest, WritesReplaceAndDeleteRowsAndMoveTheMarkerForward)
{
    KDeploymentInfo writer(serverInfo(), log.id(), "writer");
    EXPECT_EQ(markerNanoseconds(), -1);
    writer.insertApp(7, "/shop", "/srv/shop", "shop", "1.0", "");
    const qint64 first = markerNanoseconds();
    ASSERT_NE(first, -1);
    // Touches within one clock tick still move the time forward.
    writer.insertApp(7, "/shop", "/srv/shop2", "shop", "2.0", "");
    const qint64 second = markerNanoseconds();
    EXPECT_GT(second, first);
    writer.insertApp(8, "/blog", "/srv/blog", "blog", "1.0", "");
    writer.removeAppVersion(8, "0.9");

    KDeplLibStatus status;
    status.version.lib_version_id = 31;
    status.version.is_default = true;
    status.version.descriptor.package_entry.name = "zf";
    status.version.descriptor.package_entry.version = "3.1";
    status.version.descriptor.package_entry.package_descriptor =
        "<package><type>library</type><libdir>library</libdir></package>";
    status.install_path = "/srv/libs/zf/3.1";
    writer.insertLib(status);

    KDeploymentInfo reader(serverInfo(), log.id(), "reader");
    EXPECT_EQ(reader.getAppInfoById(7).path, "/srv/shop2");
    EXPECT_EQ(reader.getAppInfoById(7).version, "2.0");
    EXPECT_EQ(reader.getAppInfoById(8).id, 8);
    EXPECT_EQ(reader.getDeployedLibraryPath(QString(), 0, "zf", ""), "/srv/libs/zf/3.1/library");
    EXPECT_FALSE(reader.needsUpdate()) << "an unchanged marker is not newer than the load";

    writer.removeApp(8);
    writer.removeLib(31);
    EXPECT_TRUE(reader.needsUpdate());
    reader.update();
    EXPECT_EQ(reader.getAppInfoById(8).id, -1);
    EXPECT_EQ(reader.getDeployedLibraryPath(QString(), 0, "zf", ""), "");

    const qint64 beforeClear = markerNanoseconds();
    writer.clear();
    EXPECT_EQ(markerNanoseconds(), beforeClear) << "clear leaves the marker alone";
    KDeploymentInfo after(serverInfo(), log.id(), "after");
    EXPECT_FALSE(after.hasApplications());
}

TEST_F(KDeploymentInfoTest, AFailedWriteIsLoggedAndLeavesTheMarkerAlone)
{
    sql("drop table deployment_apps_info");
    KDeploymentInfo writer(serverInfo(), log.id(), "writer");
    EXPECT_TRUE(log.text().contains("KDeploymentInfo::fetchData:")) << log.text().toStdString();
    writer.insertApp(1, "/a", "/srv/a", "a", "1", "");
    EXPECT_TRUE(log.text().contains("KDeploymentInfo::insertApp:")) << log.text().toStdString();
    EXPECT_TRUE(log.text().contains("Inserted app info /a 1"));
    EXPECT_EQ(markerNanoseconds(), -1);
    writer.removeApp(1);
    EXPECT_TRUE(log.text().contains("KDeploymentInfo::removeApp:"));
    EXPECT_EQ(markerNanoseconds(), -1);
    EXPECT_FALSE(QSqlDatabase::contains("KDeploymentInfo")) << "no connection is kept";
    EXPECT_FALSE(QSqlDatabase::contains("removeApp"));
}

TEST_F(KDeploymentInfoTest, WithoutADatabaseFileTheCacheIsEmptyAndNotReadAgainPerLookup)
{
    ASSERT_TRUE(QFile::remove(dbFile()));
    KDeploymentInfo info(serverInfo(), log.id(), "missing");
    info.setModified();
    KDeploymentInfo reader(serverInfo(), log.id(), "missing2");
    for (int i = 0; i < 3; ++i) {
        reader.update();
        EXPECT_EQ(reader.getAppInfoBySubUrl("http://h/a").id, -1);
    }
    EXPECT_EQ(log.linesWith("Cannot find").size(), 2) << "once per load, not per lookup";
    EXPECT_TRUE(log.linesWith("WARNING").isEmpty()) << log.text().toStdString();

    // The daemons create the file; their first write touches the marker.
    QString error;
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(dbFile(), install.path("share/deployment_sqlite_create_database.sql"),
                                               &error));
    info.insertApp(3, "/a", "/srv/a", "a", "1", "");
    reader.update();
    EXPECT_EQ(reader.getAppInfoBySubUrl("http://h/a").id, 3);
}

TEST_F(KDeploymentInfoTest, AWorkerProcessSeesAnApplicationAnotherProcessInserted)
{
    app(1, "http://shop.example/shop", dir.path() + "/shop");
    KDeploymentInfo writer(serverInfo(), log.id(), "writer");
    writer.setModified();

    ForkedChild::Gate loaded, inserted;
    ASSERT_TRUE(loaded.isValid() && inserted.isValid());
    const KovoServerInfo info = serverInfo();
    const QString shopScript = dir.path() + "/shop/index.php";
    const QString blogScript = dir.path() + "/blog/index.php";
    const pid_t child = ForkedChild::start([&]() {
        ::alarm(60);
        loaded.closeReadEnd();
        inserted.closeWriteEnd();
        KDeploymentInfo worker(info, KDebug::STDERR, "worker");
        if (worker.getAppInfoBySubUrl("http://shop.example:80/shop/cart?x=1").id != 1 ||
            worker.getAppInfoBySubPath(shopScript).id != 1 || worker.getAppInfoBySubPath(blogScript).id != -1)
            return 1;
        if (!loaded.open() || !inserted.waitOpen(30000))
            return 2;
        worker.update();
        if (worker.getAppInfoBySubUrl("http://shop.example:80/blog/").id != 2 ||
            worker.getAppInfoBySubPath(blogScript).id != 2)
            return 3;
        return 0;
    });
    ASSERT_GT(child, 0);
    loaded.closeWriteEnd();
    inserted.closeReadEnd();
    const bool ready = loaded.waitOpen(30000);
    if (ready) {
        // Moments after the worker's load, and after the marker's last touch.
        writer.insertApp(2, "http://shop.example/blog", dir.path() + "/blog", "blog", "1.0", "");
        EXPECT_TRUE(inserted.open());
    }
    const int exitCode = ForkedChild::wait(child, 30000);
    EXPECT_TRUE(ready) << "the worker did not load";
    EXPECT_EQ(exitCode, 0) << "1: first lookups, 2: no go-ahead, 3: the new application unseen, -2: timed out";
}
