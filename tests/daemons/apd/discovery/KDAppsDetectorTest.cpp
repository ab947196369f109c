// The engine's one-shot discovery pass over a fresh scan: what it records,
// that it withdraws only suggestions (never an application taken under
// management whose directory was not found), and its answers without
// candidates or without a readable node database.
#include "DiscoveryFixture.h"

#include "KDAppsDetector.h"
#include "KDDeploymentManager.h"

namespace
{
class KDAppsDetectorTest : public DiscoveryFixture
{
protected:
    bool detect()
    {
        KDbConnectionPtr connection = daemon->database()->getConnection();
        return KDDeploymentManager::instance()->detectIntegrateableApps(connection);
    }
};
} // namespace

TEST_F(KDAppsDetectorTest, TheScanGivesTheCandidatesOfRootsNoDeployedApplicationOwns)
{
    const QString root = dir(QStringLiteral("www"));
    dir(QStringLiteral("www/app1"));
    dir(QStringLiteral("www/.cache"));
    const QString owned = dir(QStringLiteral("deployed/public"));
    dir(QStringLiteral("deployed/public/css"));
    sql(QStringLiteral("INSERT INTO deployment_apps (app_id, base_url, user_app_name, is_defined) VALUES (50, 'http://shop:80/', 'shop', 0)"));
    sql(QStringLiteral("INSERT INTO deployment_apps_versions (app_version_id, app_id) VALUES (60, 50)"));
    sql(QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id, install_path, next_status) "
                       "VALUES (60, 'ACTIVE', 0, '%1', -1)")
            .arg(roots.path() + QStringLiteral("/deployed")));
    addVhost(QStringLiteral("site1"), root, 8080);
    addVhost(QStringLiteral("shop"), owned, 80);

    KDbConnectionPtr connection = daemon->database()->getConnection();
    QStringList seen;
    for (const KDFakeApp& candidate : KDAppsDetector(*KDDeploymentManager::instance()->config()).scanAppsCandidates(connection))
        seen << candidate.name + QLatin1Char('=') + candidate.baseUrl + QLatin1Char('@') + candidate.host + QLatin1Char(' ')
                    + candidate.path;
    seen.sort();
    EXPECT_EQ(seen, (QStringList{QStringLiteral("=http://site1:8080/@site1 ") + root,
                                 QStringLiteral("app1=http://site1:8080/app1@site1 ") + root + QStringLiteral("/app1")}));
}

TEST_F(KDAppsDetectorTest, APassRecordsNewCandidatesAndWithdrawsOnlySuggestions)
{
    const QString root = dir(QStringLiteral("www"));
    dir(QStringLiteral("www/app1"));
    const QString old = dir(QStringLiteral("www/old"));
    dir(QStringLiteral("www/KovoServer"));
    dir(QStringLiteral("www/kovoserver"));
    addVhost(QStringLiteral("site1"), root, 80);

    EXPECT_TRUE(detect());
    const QStringList first{QStringLiteral("http://site1:80/ INTEGRATION_CANDIDATE ") + root,
                            QStringLiteral("http://site1:80/app1 INTEGRATION_CANDIDATE ") + root + QStringLiteral("/app1"),
                            QStringLiteral("http://site1:80/kovoserver INTEGRATION_CANDIDATE ") + root + QStringLiteral("/kovoserver"),
                            QStringLiteral("http://site1:80/old INTEGRATION_CANDIDATE ") + old};
    EXPECT_EQ(statusRows(), first);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Discarding http://site1:80/KovoServer")));
    EXPECT_EQ(count(QStringLiteral("deployment_apps_vhosts_status WHERE vhost_id = 1 AND status = 'ATTACHED'")), 4);

    // An application taken under management whose directory is not found,
    // and a suggestion whose directory went.
    const QString gone = roots.path() + QStringLiteral("/gone");
    sql(QStringLiteral("INSERT INTO deployment_apps (app_id, base_url, user_app_name, is_defined) VALUES (70, 'http://site1:80/gone', 'gone', 1)"));
    sql(QStringLiteral("INSERT INTO deployment_apps_versions (app_version_id, app_id) VALUES (80, 70)"));
    sql(QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id, install_path, next_status) "
                       "VALUES (80, 'ACTIVE', 0, '%1', -1)")
            .arg(gone));
    ASSERT_TRUE(QDir(old).removeRecursively());
    const int packages = count(QStringLiteral("deployment_packages"));

    EXPECT_TRUE(detect());
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Removing app candidate http://site1:80/old as it no longer exists")));
    EXPECT_FALSE(apdLog().contains(QStringLiteral("Removing app candidate http://site1:80/gone")));
    EXPECT_EQ(statusRows(), (QStringList{first[0], first[1], QStringLiteral("http://site1:80/gone ACTIVE ") + gone, first[2]}));
    // Nothing recorded twice; the withdrawn suggestion's package went with it.
    EXPECT_EQ(count(QStringLiteral("deployment_packages")), packages - 1);
}

TEST_F(KDAppsDetectorTest, WithoutCandidatesOrWithoutTheVhostsNothingChanges)
{
    EXPECT_FALSE(detect());
    EXPECT_TRUE(apdLog().contains(QStringLiteral("No apps candidates detected yet..")));

    const QString root = dir(QStringLiteral("www"));
    addVhost(QStringLiteral("site1"), root, 80);
    EXPECT_TRUE(detect());
    ASSERT_EQ(statusRows().size(), 1);
    // An unreadable node database is an error of the pass, not an empty scan.
    ASSERT_TRUE(QFile::rename(ncaDb(), ncaDb() + QStringLiteral(".away")));
    ASSERT_TRUE(QDir().mkpath(ncaDb()));
    EXPECT_TRUE(detect());
    EXPECT_TRUE(apdLog().contains(QStringLiteral("KDDeploymentManager::detectIntegrateableApps:")));
    EXPECT_EQ(statusRows().size(), 1);
    ASSERT_TRUE(QDir().rmdir(ncaDb()));
    ASSERT_TRUE(QFile::rename(ncaDb() + QStringLiteral(".away"), ncaDb()));
}
