// The library and plugin rows on a cluster's schema of the private MariaDB
// server: a library version and a plugin recorded, staged and removed; a
// stop that meets a library's deploy with its server stalled.
#include "../daemon/MariaDbIni.h"
#include "PackageFixture.h"

#include "ForkedChild.h"
#include "KDbMysqlWait.h"
#include "KDeplLibStatus.h"
#include "KDeplPluginStatus.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "TestTcpProxy.h"
#include "TestWait.h"


#include <csignal>
#include <thread>
#include <unistd.h>

namespace
{
class KDPackageOperationsMariaDbTest : public PackageFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(maria.isAvailable()) << "the MariaDb fixture did not start";
        PackageFixture::SetUp();
        if (HasFatalFailure())
            return;
        install.writeFile(QStringLiteral("etc/kovo_database.ini"), mariaDbIni(maria));
        // The reload replaces the pool the connection came from.
        connection = KDbConnectionPtr();
        daemon->doReloadConfiguration();
        ASSERT_EQ(daemon->database()->getDbType(), QStringLiteral("QMYSQL"));
        connection = daemon->database()->getConnection();
        QSqlDatabase db = connection->getDatabase();
        QString error;
        for (const char* script : {"share/deployment_mysql_create_database.sql", "share/nca_mysql_create_schema.sql"})
            ASSERT_TRUE(TestSqlScript::run(db, install.path(QLatin1String(script)), &error)) << error.toStdString();
    }
    TestMariaDb maria;
};
} // namespace

TEST_F(KDPackageOperationsMariaDbTest, ALibraryAndAPluginAreStagedAndRemovedOnTheClusterSchema)
{
    const QString kpk = install.path(QStringLiteral("tmp/grid.kpk"));
    writeLibrary(kpk, QStringLiteral("Grid"), QStringLiteral("1.0"));
    ASSERT_TRUE(operations->libraries().deployLibrary(kpk, connection)) << apdLog().toStdString();
    const QString zip = install.path(QStringLiteral("tmp/toolbar.zip"));
    writePlugin(zip, QStringLiteral("toolbar"), QStringLiteral("1.0"));
    ASSERT_TRUE(operations->plugins().deployPlugin(zip, connection)) << apdLog().toStdString();
    runQueue();

    KDeplLibStatus library;
    library.loadByNameAndVersion(connection, 0, QStringLiteral("Grid"), QStringLiteral("1.0"));
    EXPECT_EQ(library.status, KDeplLibStatus::STAGED) << apdLog().toStdString();
    EXPECT_TRUE(QFileInfo(librariesDir() + QStringLiteral("/Grid/default")).isSymLink());
    KDeplPluginStatus plugin;
    plugin.loadByName(connection, 0, QStringLiteral("toolbar"));
    EXPECT_EQ(plugin.status, KDeplPluginStatus::STAGED);

    KDeplTaskDescriptor descriptor = library.version.descriptor;
    descriptor.task_descriptor_id = -1;
    descriptor.kovo_params.addParam(QStringLiteral("libraryVersionId"), QString::number(library.version.lib_version_id));
    KDeplTask removeLibrary = task(KDeplTask::REMOVE, descriptor);
    manager()->remove(removeLibrary, connection);
    KDeplTask removePlugin = task(KDeplTask::REMOVE, plugin.version.descriptor);
    manager()->remove(removePlugin, connection);
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_libs_status")), QStringList{QStringLiteral("0")});
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM deployment_plugins_status")), QStringList{QStringLiteral("0")});
    EXPECT_FALSE(QFileInfo::exists(librariesDir() + QStringLiteral("/Grid"))) << apdLog().toStdString();
    EXPECT_FALSE(QFileInfo::exists(pluginsDir() + QStringLiteral("/toolbar")));
}

// The server stops answering while the deploy reads the library's status row
// and the daemon is asked to stop: the read ends as the stop gives the
// server up, is not tried again and no failure is written there (it could
// not be): the row waits for the deploy as the GUI left it.
TEST_F(KDPackageOperationsMariaDbTest, AStopWithTheLibrarysStatusReadStalledEndsItsDeployWithoutAnotherTry)
{
    const QString kpk = install.path(QStringLiteral("tmp/grid.kpk"));
    writeLibrary(kpk, QStringLiteral("Grid"), QStringLiteral("1.0"));
    ASSERT_TRUE(operations->libraries().deployLibrary(kpk, connection)) << apdLog().toStdString();
    KDeplLibStatus library;
    library.loadByNameAndVersion(connection, 0, QStringLiteral("Grid"), QStringLiteral("1.0"));
    ASSERT_EQ(library.status, KDeplLibStatus::WAITING_FOR_DEPLOY);
    KDeplTask deploy = task(KDeplTask::DEPLOY, library.version.descriptor);

    // The stop is the process's for good: asked in a child.
    ForkedChild::runTest([&] {
        TestTcpProxy proxy("127.0.0.1", maria.port());
        install.writeFile(QStringLiteral("etc/kovo_database.ini"), mariaDbIni(maria, proxy.port()));
        connection = KDbConnectionPtr();
        daemon->doReloadConfiguration();
        connection = daemon->database()->getConnection();
        KSafeSqlQuery(connection->getDatabase(), true).exec(QStringLiteral("SELECT 1"));
        const int connections = proxy.connections();
        const int logged = apdLog().size();

        proxy.stallAtTheNextQuery();
        std::thread stopper([&proxy] {
            // The stall is checked below; the stop comes either way.
            TestWait::waitUntil([&proxy] { return proxy.isStalled(); }, 30000, 10);
            ::usleep(300000);
            ::kill(::getpid(), SIGTERM);
        });
        QString failure;
        try {
            operations->libraries().deploy(deploy, connection);
            ADD_FAILURE() << "deployed on a server that does not answer";
        } catch (const KException& e) {
            failure = QString::fromUtf8(e.what());
        }
        stopper.join();
        EXPECT_TRUE(proxy.isStalled());
        EXPECT_TRUE(KDbMysqlWait::givenUp());
        // The read's own failure, not a later write's.
        EXPECT_TRUE(failure.contains(QLatin1String("Lost connection"))) << failure.toStdString();
        const QString log = apdLog().mid(logged);
        EXPECT_FALSE(log.contains(QLatin1String("Commit error:"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QLatin1String("UPLOADING_ERROR"))) << log.toStdString();
        EXPECT_EQ(proxy.connections(), connections);
    });

    // Seen on a connection of the test's own.
    QSqlDatabase db = maria.addConnection(QStringLiteral("stall_check"));
    ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
    EXPECT_EQ(TestSqlScript::rows(db, QStringLiteral("SELECT status FROM deployment_libs_status")),
              QList<QStringList>{{QStringLiteral("WAITING_FOR_DEPLOY")}});
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("stall_check"));
}

// A status write inside a caller's transaction is the caller's to retry or drop.
TEST_F(KDPackageOperationsMariaDbTest, ARefusedStatusWriteInsideACallersTransactionIsTheCallers)
{
    expectARefusedStatusWriteToBeTheCallers();
}
