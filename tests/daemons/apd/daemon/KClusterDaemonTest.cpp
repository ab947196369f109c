// What the daemon builds from its configuration on a single server: the
// database pool and its tables, and the reload that keeps the database.
#include "DaemonFixture.h"

namespace
{
using KClusterDaemonTest = DaemonFixture;
} // namespace

TEST_F(KClusterDaemonTest, NextLibraryIdLeavesTheTableAsItWas)
{
    KDbConnectionPtr connection = daemon->database()->getConnection();
    // Never used: the first id, and no row stays.
    EXPECT_EQ(getNextLibId(connection), 1);
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_libs")), QStringList{QStringLiteral("0")});
    EXPECT_EQ(getNextLibId(connection), 1);

    sql(QStringLiteral("INSERT INTO deployment_libs (is_defined) VALUES (1)"));
    sql(QStringLiteral("DELETE FROM deployment_libs"));
    EXPECT_EQ(getNextLibId(connection), 2);
    // Without its table the answer is 0, which callers read as "used before".
    sql(QStringLiteral("DROP TABLE deployment_libs"));
    EXPECT_EQ(getNextLibId(connection), 0);
    EXPECT_EQ(getNextLibId(KDbConnectionPtr()), 0);
}

TEST_F(KClusterDaemonTest, AReloadOnTheSameDatabaseKeepsDataAndStatistics)
{
    sql(QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES ('http://a/', 'shop')"));
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")),
                                {{"kovo_deployment.tasks_check_interval", "5"}});
    daemon->doReloadConfiguration();
    EXPECT_EQ(daemon->config()->getTasksCheckInterval(), 5);
    EXPECT_EQ(column(QStringLiteral("SELECT user_app_name FROM deployment_apps")), QStringList{QStringLiteral("shop")});
    EXPECT_FALSE(statisticsLog().contains(QStringLiteral("Restarting statistics module")));
    EXPECT_FALSE(apdLog().contains(QStringLiteral("Schema statement failed")));
    EXPECT_EQ(apdLog().count(QStringLiteral("Reloading from QSQLITE to QSQLITE")), 1);
}

TEST_F(KClusterDaemonTest, AFailedLoadKeepsThePoolAndSaysWhy)
{
    KDb* before = daemon->database();
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")), {{"kovo_deployment.detect_apps", "true"}});
    daemon->doReloadConfiguration();
    EXPECT_EQ(daemon->database(), before);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("KClusterDaemon::doReloadConfiguration")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("('true') is not convertible to the declared type bool")));
}
