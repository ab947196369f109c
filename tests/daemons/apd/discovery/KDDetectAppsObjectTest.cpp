// Application discovery on a single server: the candidates of a document
// root, their base URLs, what a full rescan records and withdraws, and the
// watcher's single-root rescans.
#include "DiscoveryFixture.h"

#include "KDeplAppStatus.h"
#include "vhosts/NCAVhost.h"

namespace
{
using KDDetectAppsObjectTest = DiscoveryFixture;

QSharedPointer<NCAVhost> vhost(const QString& name, const QString& docRoot, bool isDefault, bool ssl,
                               const QList<QPair<QString, int>>& bindings)
{
    QSharedPointer<NCAVhost> host(new NCAVhost(KDebug::STDERR, NCAVhost::VHOST_TYPE_CONFIG_FILE));
    host->NAME = name;
    host->DOCUMENT_ROOT = docRoot;
    host->IS_DEFAULT = isDefault;
    host->IS_SSL = ssl ? 1 : 0;
    for (const auto& pair : bindings) {
        NCAVhost::Binding binding;
        binding.ADDRESS = pair.first;
        binding.PORT = pair.second;
        host->bindings << binding;
    }
    return host;
}
} // namespace

TEST_F(KDDetectAppsObjectTest, ADocumentRootGivesItselfAndItsVisibleSubdirectories)
{
    const QString root = dir(QStringLiteral("www"));
    for (const char* name : {"app1", ".cache", "my.app", "app.", "deep/er"})
        dir(QStringLiteral("www/") + QLatin1String(name));
    QFile file(root + QStringLiteral("/index.php"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));

    QStringList seen;
    for (const KDDepFakeApp& candidate : detector->doGetAppsCandidatesFromVhost(vhost("site1", root, false, false, {{"*", 8080}})))
        seen << candidate.name + QLatin1Char('=') + candidate.baseUrl;
    seen.sort();
    EXPECT_EQ(seen, (QStringList{QStringLiteral("=http://site1:8080/"), QStringLiteral("app1=http://site1:8080/app1"),
                                 QStringLiteral("app=http://site1:8080/app"), QStringLiteral("deep=http://site1:8080/deep"),
                                 QStringLiteral("my.app=http://site1:8080/my.app")}));
    // Not even the root when it does not exist.
    EXPECT_TRUE(detector->doGetAppsCandidatesFromVhost(vhost("site1", root + QStringLiteral("/none"), false, false, {}))
                    .isEmpty());
}

TEST_F(KDDetectAppsObjectTest, TheBaseUrlComesFromTheFirstBindingTheNameOrTheDefaultServer)
{
    const QString root = dir(QStringLiteral("www"));
    const struct
    {
        const char* name;
        bool isDefault;
        bool ssl;
        QList<QPair<QString, int>> bindings;
        const char* expected;
    } cases[] = {
        {"site1", false, false, {{"*", 8080}}, "http://site1:8080/shop"},
        {"site1", true, false, {{"*", 8080}}, "http://<default-server>:8080/shop"},
        {"", false, false, {{"*", 8080}}, "http://<default-server>:8080/shop"},
        {"site1", false, true, {{"10.0.0.5", 443}, {"*", 80}}, "https://10.0.0.5:443/shop"},
        {"site1", false, false, {{"", 81}}, "http://site1:81/shop"},
        {"site1", false, false, {}, "http://site1:-1/shop"},
    };
    for (const auto& c : cases) {
        const KDDepFakeApp app = detector->createSuggestedApp(vhost(QLatin1String(c.name), root, c.isDefault, c.ssl, c.bindings),
                                                              QStringLiteral("shop"), QStringLiteral("shop"), root);
        EXPECT_EQ(app.baseUrl, QLatin1String(c.expected)) << c.name << " default " << c.isDefault;
    }
}

TEST_F(KDDetectAppsObjectTest, AFullRescanRecordsCandidatesOnceAndWithdrawsVanishedOnes)
{
    const QString root = dir(QStringLiteral("www"));
    dir(QStringLiteral("www/app1"));
    dir(QStringLiteral("www/.cache"));
    dir(QStringLiteral("www/my.app"));
    dir(QStringLiteral("www/KovoServer"));
    addVhost(QStringLiteral("site1"), root, 8080);

    rescan();
    const QStringList expected{QStringLiteral("http://site1:8080/ INTEGRATION_CANDIDATE ") + root,
                               QStringLiteral("http://site1:8080/app1 INTEGRATION_CANDIDATE ") + root + QStringLiteral("/app1"),
                               QStringLiteral("http://site1:8080/my.app INTEGRATION_CANDIDATE ") + root + QStringLiteral("/my.app")};
    EXPECT_EQ(statusRows(), expected);
    EXPECT_EQ(count(QStringLiteral("deployment_apps_vhosts_status WHERE vhost_id = 1 AND status = 'ATTACHED'")), 3);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Discarding http://site1:8080/KovoServer")));

    // A second rescan changes nothing.
    const int packages = count(QStringLiteral("deployment_packages"));
    rescan();
    EXPECT_EQ(statusRows(), expected);
    EXPECT_EQ(count(QStringLiteral("deployment_packages")), packages);

    ASSERT_TRUE(QDir(root + QStringLiteral("/app1")).removeRecursively());
    rescan();
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Removing app candidate http://site1:8080/app1 as it no longer exists")));
    EXPECT_EQ(statusRows(), (QStringList{expected[0], expected[2]}));
    // The withdrawn candidate's application, version, descriptor and package went with it.
    EXPECT_EQ(count(QStringLiteral("deployment_apps")), 2);
    EXPECT_EQ(count(QStringLiteral("deployment_apps_versions")), 2);
    EXPECT_EQ(count(QStringLiteral("deployment_tasks_descriptors")), 2);
    EXPECT_EQ(count(QStringLiteral("deployment_packages")), 2);
}

TEST_F(KDDetectAppsObjectTest, ADeployedApplicationClaimsItsOwnTreeOnly)
{
    // An application installed at <roots>/a: its own tree is no candidate
    // source, but <roots>/ab, which only shares the text, is.
    const QString appDir = dir(QStringLiteral("a"));
    const QString inside = dir(QStringLiteral("a/public"));
    const QString sibling = dir(QStringLiteral("ab"));
    dir(QStringLiteral("ab/blog"));
    sql(QStringLiteral("INSERT INTO deployment_apps (app_id, base_url, user_app_name, is_defined) VALUES (50, 'http://shop:80/', 'shop', 0)"));
    sql(QStringLiteral("INSERT INTO deployment_apps_versions (app_version_id, app_id) VALUES (60, 50)"));
    sql(QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id, install_path, next_status) "
                       "VALUES (60, 'ACTIVE', 0, '%1', -1)")
            .arg(appDir));
    addVhost(QStringLiteral("shop"), inside, 80);
    addVhost(QStringLiteral("blog"), sibling, 81);

    rescan();
    ASSERT_EQ(detector->watchedVhosts().size(), 1);
    EXPECT_EQ(detector->watchedVhosts().first()->NAME, QStringLiteral("blog"));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("is a docroot of a deployed app")));
    EXPECT_EQ(statusRows(), (QStringList{QStringLiteral("http://blog:81/ INTEGRATION_CANDIDATE ") + sibling,
                                         QStringLiteral("http://blog:81/blog INTEGRATION_CANDIDATE ") + sibling + QStringLiteral("/blog"),
                                         QStringLiteral("http://shop:80/ ACTIVE ") + appDir}));
}

TEST_F(KDDetectAppsObjectTest, TheWatcherRescansOneRootAndLeavesTheOthersSuggestions)
{
    const QString one = dir(QStringLiteral("one"));
    const QString two = dir(QStringLiteral("two"));
    dir(QStringLiteral("two/keep"));
    addVhost(QStringLiteral("one"), one, 80);
    addVhost(QStringLiteral("two"), two, 80);
    rescan();
    ASSERT_EQ(statusRows().size(), 3);
    // The watches are added by the main thread's events when the scan ran elsewhere.
    ASSERT_TRUE(processEventsUntil([&] { return detector->watchedDirectories().contains(one); }));

    const QString fresh = dir(QStringLiteral("one/fresh"));
    ASSERT_TRUE(processEventsUntil([&] { return statusRows().size() == 4; })) << apdLog().toStdString();
    EXPECT_TRUE(statusRows().contains(QStringLiteral("http://one:80/fresh INTEGRATION_CANDIDATE ") + fresh));

    ASSERT_TRUE(QDir(fresh).removeRecursively());
    ASSERT_TRUE(processEventsUntil([&] { return statusRows().size() == 3; })) << apdLog().toStdString();
    // The rescan of one root did not withdraw the other root's suggestions.
    EXPECT_TRUE(statusRows().contains(QStringLiteral("http://two:80/keep INTEGRATION_CANDIDATE ") + two + QStringLiteral("/keep")));

    detector->updateDirectory(roots.path());
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Document Root belongs to none of the vhosts")));
}

TEST_F(KDDetectAppsObjectTest, WithoutVhostsEverySuggestionIsWithdrawnButNotWhenTheyCannotBeRead)
{
    const QString root = dir(QStringLiteral("www"));
    dir(QStringLiteral("www/app1"));
    addVhost(QStringLiteral("site1"), root, 80);
    rescan();
    ASSERT_EQ(statusRows().size(), 2);
    // An unreadable node database is no proof that the vhosts went.
    ASSERT_TRUE(QFile::rename(ncaDb(), ncaDb() + QStringLiteral(".away")));
    ASSERT_TRUE(QDir().mkpath(ncaDb()));
    rescan();
    EXPECT_EQ(statusRows().size(), 2);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("KDDetectAppsObject::scanVhostRootDirectory:")));
    ASSERT_TRUE(QDir().rmdir(ncaDb()));
    ASSERT_TRUE(QFile::rename(ncaDb() + QStringLiteral(".away"), ncaDb()));

    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(ncaDb(), QStringLiteral("DELETE FROM NCA_VHOSTS")));
    rescan();
    EXPECT_TRUE(statusRows().isEmpty());
}
