// The library and plugin rows on a cluster's schema of the private MariaDB
// server: a library version and a plugin recorded, staged and removed.
#include "../daemon/MariaDbIni.h"
#include "PackageFixture.h"

#include "KDeplLibStatus.h"
#include "KDeplPluginStatus.h"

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
