// A reload that moves the node between its own SQLite database and a
// cluster's schema on the private MariaDB server (kovo_database.ini).
#include "DaemonFixture.h"
#include "MariaDbIni.h"

#include <QtSql/QSqlDatabase>

namespace
{
// The class writes kovo_database.ini and seeds deployment rows, and its one test reloads the
// daemon onto MariaDB and back, then checks logs and both databases. The seeding helpers go
// through whatever pool the daemon holds at that moment, so they have to run before the first
// reload. Writing the ini changes nothing by itself; the switch comes with the following
// doReloadConfiguration().
class ClusterReloadTest : public DaemonFixture
{
protected:
    void writeMariaDb()
    {
        install.writeFile(QStringLiteral("etc/kovo_database.ini"), mariaDbIni(maria));
    }
    void writeSqlite() { install.writeFile(QStringLiteral("etc/kovo_database.ini"), "kovo.database.type=SQLITE\n"); }
    /// One application with a version and a status row on the node.
    void addApplication(int node, const QString& name)
    {
        sql(QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES ('http://h/%1', '%1')").arg(name));
        // Finds the parent as the highest id, which is the row just inserted as long as nothing
        // else inserts in between. Each sql() call asks the pool for a connection itself, so a
        // per-connection last insert id would be no firm ground.
        sql(QStringLiteral("INSERT INTO deployment_apps_versions (app_id) SELECT MAX(app_id) FROM deployment_apps"));
        sql(QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id) "
                           "SELECT MAX(app_version_id), 'ACTIVE', %1 FROM deployment_apps_versions")
                .arg(node));
    }
    /// One library whose package bears the name, with a version and a status row on the node.
    void addLibrary(int node, const QString& name)
    {
        // Parents go in before children, since each later statement links to the highest id
        // present so far.
        sql(QStringLiteral("INSERT INTO deployment_packages (name, version) VALUES ('%1', '1.0')").arg(name));
        sql(QStringLiteral("INSERT INTO deployment_tasks_descriptors (package_id) SELECT MAX(package_id) FROM "
                           "deployment_packages"));
        // The library row holds no name; it is reached only through version, descriptor and
        // package.
        sql(QStringLiteral("INSERT INTO deployment_libs (is_defined) VALUES (1)"));
        sql(QStringLiteral("INSERT INTO deployment_libs_versions (lib_id, task_descriptor_id) SELECT "
                           "(SELECT MAX(lib_id) FROM deployment_libs), MAX(task_descriptor_id) FROM "
                           "deployment_tasks_descriptors"));
        sql(QStringLiteral("INSERT INTO deployment_libs_status (lib_version_id, status, node_id) "
                           "SELECT MAX(lib_version_id), 'ACTIVE', %1 FROM deployment_libs_versions")
                .arg(node));
    }

    TestMariaDb maria;
};
} // namespace

TEST_F(ClusterReloadTest, JoiningDropsTheSingleServersApplicationsAndLibrariesAndLeavingOnlyRestartsStatistics)
{
    ASSERT_TRUE(maria.isAvailable()) << "the MariaDb fixture did not start";
    addApplication(0, QStringLiteral("shop"));
    addApplication(0, QStringLiteral("blog"));
    // Node 3 is the control: its rows share the tables with node 0's, so a deletion that ignored
    // node_id would show.
    addApplication(3, QStringLiteral("other"));
    addLibrary(0, QStringLiteral("imaging"));
    addLibrary(0, QStringLiteral("charts"));
    addLibrary(3, QStringLiteral("mailer"));
    // Taken before the reload, because afterwards database() describes the MariaDB pool.
    const QString sqliteFile = daemon->database()->getDbName();

    writeMariaDb();
    daemon->doReloadConfiguration();
    EXPECT_EQ(daemon->database()->getDbType(), QStringLiteral("QMYSQL"));
    EXPECT_EQ(daemon->config()->getDbPassword(), maria.password());
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Joining cluster at %1").arg(maria.host())));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Deleting shop")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Deleting blog")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Deleting imaging")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Deleting charts")));
    EXPECT_FALSE(apdLog().contains(QStringLiteral("Deleting all application data from single server:")))
        << apdLog().toStdString();
    // The log is read whole each time, so these counts add up over the test: 1 here, 2 after
    // leaving.
    EXPECT_EQ(statisticsLog().count(QStringLiteral("Restarting statistics module")), 1);
    EXPECT_EQ(statisticsLog().count(QStringLiteral("Restarted statistics module")), 1);
    // The new pool reaches the cluster's schema; nothing was created there.
    {
        // The inner block drops the query and then the connection handle before the next reload
        // changes the pool.
        KDbConnectionPtr connection = daemon->database()->getConnection();
        ASSERT_TRUE(connection);
        QSqlQuery query(connection->getDatabase());
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT DATABASE()")));
        ASSERT_TRUE(query.next());
        EXPECT_EQ(query.value(0).toString(), maria.database());
        ASSERT_TRUE(query.exec(QStringLiteral("SHOW TABLES LIKE 'deployment%'")));
        EXPECT_FALSE(query.next());
    }

    // Node 0's rows went from the SQLite file before the pool moved; node 3's stay.
    const QString name = QStringLiteral("check-sqlite");
    {
        // A connection of its own, as the daemon's pool no longer points at this file.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(sqliteFile);
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT node_id FROM deployment_app_status")));
        QStringList nodes;
        while (query.next())
            nodes << query.value(0).toString();
        // Compares the whole list: the rows began as nodes 0, 0 and 3.
        EXPECT_EQ(nodes, QStringList{QStringLiteral("3")});
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT user_app_name FROM deployment_apps")));
        QStringList apps;
        while (query.next())
            apps << query.value(0).toString();
        EXPECT_EQ(apps, QStringList{QStringLiteral("other")});
        // Node 0's libraries went with their versions, libraries and descriptors.
        const auto values = [&query](const QString& select) {
            QStringList found;
            // EXPECT, since ASSERT's bare return would not compile in a lambda that returns a
            // list. A failed select yields an empty list.
            EXPECT_TRUE(query.exec(select)) << select.toStdString();
            while (query.next())
                found << query.value(0).toString();
            return found;
        };
        EXPECT_EQ(values(QStringLiteral("SELECT node_id FROM deployment_libs_status")), QStringList{QStringLiteral("3")});
        // Three versions were seeded, two of them node 0's.
        EXPECT_EQ(values(QStringLiteral("SELECT COUNT(*) FROM deployment_libs_versions")), QStringList{QStringLiteral("1")});
        EXPECT_EQ(values(QStringLiteral("SELECT COUNT(*) FROM deployment_libs")), QStringList{QStringLiteral("1")});
        // Inner joins return mailer only if every link of its chain survived.
        EXPECT_EQ(values(QStringLiteral("SELECT p.name FROM deployment_libs_status s JOIN deployment_libs_versions v "
                                        "ON s.lib_version_id = v.lib_version_id JOIN deployment_libs l ON v.lib_id = "
                                        "l.lib_id JOIN deployment_tasks_descriptors d ON v.task_descriptor_id = "
                                        "d.task_descriptor_id JOIN deployment_packages p ON d.package_id = p.package_id")),
                  QStringList{QStringLiteral("mailer")});
    }
    // Qt wants no QSqlDatabase or QSqlQuery on a connection left when it is removed, hence the
    // block above.
    QSqlDatabase::removeDatabase(name);

    writeSqlite();
    daemon->doReloadConfiguration();
    EXPECT_EQ(daemon->database()->getDbType(), QStringLiteral("QSQLITE"));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Leaving cluster")));
    EXPECT_EQ(statisticsLog().count(QStringLiteral("Restarted statistics module")), 2);
    // Read through the daemon's pool again: node 3's application is still there, so leaving
    // deleted nothing from it.
    EXPECT_EQ(column(QStringLiteral("SELECT user_app_name FROM deployment_apps")), QStringList{QStringLiteral("other")});
}
