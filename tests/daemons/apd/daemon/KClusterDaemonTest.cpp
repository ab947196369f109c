// What the daemon builds from its configuration on a single server: the
// database pool and its tables, the reload that keeps the database, and the
// start-up's sweep of what a killed run left in the temporary directory.
#include "DaemonFixture.h"

#include "KDPackageHandler.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
class KClusterDaemonTest : public DaemonFixture
{
protected:
    /// The daemon ends and a new one starts on the same installation.
    void restartDaemon()
    {
        daemon.reset();
        resetRunState();
        char* arguments[] = {program.data(), iniArg.data(), nullptr};
        daemon.reset(new KClusterDaemon(QCoreApplication::instance(), 2, arguments));
        ASSERT_TRUE(daemon->serviceInit(daemon->filteredArgc(), daemon->filteredArgv()));
    }
    QStringList apdTmp() const
    {
        return QDir(install.path(QStringLiteral("tmp/apd")))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }
};
} // namespace

TEST_F(KClusterDaemonTest, AStartRemovesWhatAKilledRunLeftButNothingAnotherApdStillUses)
{
    // What the package handlers of a run killed in mid-deploy leave: an
    // unpacked tree, a package file and an archive, at their own names.
    KDPackageHandler handler(install.path(QStringLiteral("tmp/apd/")), false);
    const QString tree = handler.createTempDir();
    ASSERT_FALSE(tree.isEmpty());
    TestFiles::write(tree + QStringLiteral("/app/index.php"), "<?php");
    ASSERT_TRUE(QDir().mkpath(tree + QStringLiteral("/app/cache")));
    const QStringList leftovers{QFileInfo(tree).fileName(), QFileInfo(handler.createTempFile()).fileName(),
                                QFileInfo(handler.zip(tree)).fileName()};
    // Files that are not the handlers' scratch stay whatever happens.
    install.writeFile(QStringLiteral("tmp/apd/Environment"), "export KS_X=1\n");
    install.writeFile(QStringLiteral("tmp/apd/.notes"), "mine");
    install.writeFile(QStringLiteral("tmp/apd/abcdef1"), "mine");
    const QStringList others{QStringLiteral(".apd.lock"), QStringLiteral(".notes"), QStringLiteral("Environment"),
                             QStringLiteral("abcdef1")};
    QStringList all = leftovers + others;
    all.sort();

    // Another apd still works there (it holds the lock shared): nothing goes.
    {
        const QByteArray lockPath = QFile::encodeName(install.path(QStringLiteral("tmp/apd/.apd.lock")));
        const int other = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        daemon.reset(); // the fixture's apd gives its lock back
        ASSERT_EQ(::flock(other, LOCK_SH | LOCK_NB), 0);
        restartDaemon();
        ::close(other);
    }
    EXPECT_EQ(apdTmp(), all);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Another apd works in"))) << apdLog().toStdString();

    // Leftovers kept on purpose stay too.
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")), {{"kovo_deployment.create_env_file", "1"}});
    restartDaemon();
    EXPECT_EQ(apdTmp(), all);

    // The next start as the only apd removes the leftovers, and only them.
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")), {{"kovo_deployment.create_env_file", "0"}});
    restartDaemon();
    QStringList kept = others;
    kept.sort();
    EXPECT_EQ(apdTmp(), kept);
    EXPECT_EQ(apdLog().count(QStringLiteral("Removing package leftovers at")), 3) << apdLog().toStdString();
}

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
    EXPECT_FALSE(connection->isInTransaction());

    // Inside a caller's transaction nothing is probed, and the caller's work stays its own.
    connection->beginTransaction();
    ASSERT_TRUE(QSqlQuery(connection->getDatabase())
                    .exec(QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES ('http://a/', "
                                         "'shop')")));
    EXPECT_EQ(getNextLibId(connection), 0);
    EXPECT_TRUE(connection->isInTransaction());
    connection->commit();
    EXPECT_EQ(column(QStringLiteral("SELECT user_app_name FROM deployment_apps")), QStringList{QStringLiteral("shop")});
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_libs")), QStringList{QStringLiteral("0")});

    // Without its table the answer is 0, which callers read as "used before";
    // the failed probe leaves no transaction open.
    sql(QStringLiteral("DROP TABLE deployment_libs"));
    EXPECT_EQ(getNextLibId(connection), 0);
    EXPECT_FALSE(connection->isInTransaction());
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
