// Describing, registering and opening the monitor databases; the SQLite
// schemas and the cluster schema's version check.
#include "KMDbTexts.h"
#include "KSafeSqlQuery.h"
#include "StorageBackend.h"
#include "ThrownText.h"

#include <QtCore/QDir>

namespace
{
// Adds a listing of the tables or indexes in an SQLite file, read over a separate connection so
// that it does not depend on the pool under test.
class MonitorDatabases : public StorageBackend
{
protected:
    QStringList names(const QString& dbFile, const QString& kind)
    {
        QStringList result;
        {
            // The inner block destroys the database handle and the query before removeDatabase(),
            // which must not be called while either still uses the named connection.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("names"));
            db.setDatabaseName(dbFile);
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            // Leaves out the objects SQLite makes for itself, such as sqlite_sequence and the
            // automatic indexes, which no schema script names.
            q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = '%1' AND name NOT LIKE 'sqlite_%' "
                                  "ORDER BY name")
                       .arg(kind));
            while (q.next())
                result << q.value(0).toString();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("names"));
        return result;
    }
};
} // namespace

#ifndef KOVO_STORAGE_MARIADB
TEST(KMDbInitDataTest, DescriptionsNameTheirDatabases)
{
    const QString dir = QStringLiteral("/data/db");
    const QString sep = QDir::separator();
    // The schema name "kovo" does not become a file name here: the SQLite description answers
    // monitor.db in the data directory, and its text form shows neither host nor user.
    KMDbInitData monitor("SQLITE", "kovo", "h", 3306, "u", "secret", dir, "WAL");
    EXPECT_EQ(monitor._type, KMDbInitData::DB_TYPE_SQLITE);
    EXPECT_EQ(monitor.getDbType(), QStringLiteral("QSQLITE"));
    EXPECT_EQ(monitor.getDbName(), dir + sep + "monitor.db");
    EXPECT_EQ(monitor.toString(), "QSQLITE:file=" + dir + sep + "monitor.db");
    EXPECT_EQ(monitor.getSqliteJournalMode(), QStringLiteral("WAL"));
    EXPECT_TRUE(monitor.getConnectOptions().isEmpty());
    // Another description keeps the database file it is given.
    EXPECT_EQ(KMDbInitData("SQLITE", "deployment.db", "", 0, "", "", dir, "").getDbName(), dir + sep + "deployment.db");

    // For MySQL the name is the schema itself, and the data directory plays no part in it.
    KMDbInitData cluster("MYSQL", "kovo", "db.example", 3307, "monitor", "secret", dir, "");
    EXPECT_EQ(cluster.getDbType(), QStringLiteral("QMYSQL"));
    EXPECT_EQ(cluster.getDbName(), QStringLiteral("kovo"));
    EXPECT_EQ(cluster.toString(), QStringLiteral("QMYSQL:host=db.example:3307;dbname=kovo;user=monitor"));
    // The text form names the user but must leave the password out.
    EXPECT_FALSE(cluster.toString().contains("secret"));

    // Type names are case-sensitive: "SQLITE" is accepted above, while "sqlite" makes the
    // constructor throw.
    EXPECT_EQ(thrownText([] { KMDbInitData("sqlite", "", "", 0, "", "", "", ""); }),
              QStringLiteral("Undefined DB type: sqlite"));

    // Renaming: SQLite takes the file, MySQL keeps the schema, others nothing.
    KMDbInitData renamed(monitor);
    renamed.setDbName("calltrace.db", "SQLITE");
    EXPECT_EQ(renamed.getDbName(), dir + sep + "calltrace.db");
    // The copy was renamed, so the description it was copied from must still name its own file.
    EXPECT_EQ(monitor.getDbName(), dir + sep + "monitor.db");
    renamed.setDbName("x.db", "ORACLE");
    EXPECT_EQ(renamed.getDbName(), dir + sep + "calltrace.db");
    // The type switches to the MySQL driver but "x.db" is ignored, so the name is still the
    // calltrace.db path set two renames earlier.
    renamed.setDbName("x.db", "MYSQL");
    EXPECT_EQ(renamed.getDbType(), QStringLiteral("QMYSQL"));
    EXPECT_EQ(renamed.getDbName(), dir + sep + "calltrace.db");

    // Every description (copies too) reads the whole catalogue from its own stream.
    EXPECT_NE(monitor.getQueriesXml(), renamed.getQueriesXml());
    // Reading one stream to its end must not move the other: with a shared position the second
    // readAll() would return nothing.
    EXPECT_EQ(renamed.getQueriesXml()->readAll(), QString::fromUtf8(KMDbTexts::QueriesXml));
    EXPECT_EQ(monitor.getQueriesXml()->readAll(), KMDbInitData::queriesXml());
}

TEST(KMDatabaseTest, IndexesOutsideTheRegistryAreRefused)
{
    // 3 and -1 lie just outside the valid range of 0 to 2, and both ends give the same message.
    EXPECT_EQ(thrownText([] { KMDatabase::instance()->getDb(3); }),
              QStringLiteral("attempting to retrieve an invalid database type (dbType out-of-bounds)"));
    EXPECT_EQ(thrownText([] { KMDatabase::instance()->getDb(-1); }),
              QStringLiteral("attempting to retrieve an invalid database type (dbType out-of-bounds)"));
    KMDbInitData data("SQLITE", "", "", 0, "", "", "/tmp", "");
    EXPECT_EQ(thrownText([&] { KMDatabase::instance()->init(3, &data); }),
              QStringLiteral("attempting to initialize an invalid database type (dbType out-of-bounds)"));
    // An index in range that was never initialized answers null and does not throw, so callers
    // have to tell the two cases apart.
    EXPECT_EQ(KMDatabase::instance()->getDb(1), nullptr);
    KMDatabase::release();
}
#endif

TEST_F(MonitorDatabases, ASecondInitOfAnIndexKeepsItsPool)
{
    KMDatabase* registry = KMDatabase::instance();
    registry->init(0, monitor.get());
    KDb* first = registry->getDb(0);
    // A different description is offered for an occupied index. The pool must be the same object
    // afterwards, and on SQLite it must still point to monitor.db.
    registry->init(0, deployment.get());
    EXPECT_EQ(registry->getDb(0), first);
    if (isMySql) {
        // One pool serves every index, opened to reconnect by itself.
        registry->init(1, tracing.get());
        EXPECT_EQ(registry->getDb(1), first);
        EXPECT_EQ(registry->getDb(2), first);
        EXPECT_EQ(first->getConnectOpts(), QStringLiteral("MYSQL_OPT_RECONNECT=1"));
    } else {
        // SQLite has a pool for each index, so filling index 0 leaves index 1 empty until its own
        // init().
        EXPECT_EQ(registry->getDb(1), nullptr);
        EXPECT_EQ(first->getDbName(), dataDir.filePath("monitor.db"));
    }
    registry->releaseDb();
    // After releaseDb() the registry can still be asked; the index just reads as not initialized.
    EXPECT_EQ(registry->getDb(0), nullptr);
}

#ifndef KOVO_STORAGE_MARIADB
TEST_F(MonitorDatabases, AnEmptyDataDirectoryGetsBothSchemasOnceAndQuietly)
{
    ASSERT_TRUE(connect());
    const QString monitorFile = dataDir.filePath("monitor.db");
    const QString tracingFile = dataDir.filePath("calltrace.db");
    EXPECT_EQ(tracing->getDbName(), tracingFile);
    EXPECT_EQ(monitor->getDbName(), monitorFile);
    // Connecting makes the monitor and tracing files only; the deployment database is not created
    // along with them.
    EXPECT_FALSE(QFile::exists(dataDir.filePath("deployment.db")));

    EXPECT_EQ(names(monitorFile, "table"),
              (QStringList{"backtraces", "cluster_issues", "event_actions", "event_attribute_types", "event_attributes",
                           "event_tags", "event_types", "events", "events_jobs", "func_args", "issues",
                           "matched_rules", "request_components", "request_uid_to_event_id", "requests", "scripts",
                           "version", "vhosts"}));
    // The order is SQLite's binary one, where capital letters sort before the underscore:
    // EVENTS_STATS_IDX therefore comes before EVENT_ATTRIBUTES_EVENT_ID_IDX. A new index has to be
    // entered at its place in that order.
    EXPECT_EQ(names(monitorFile, "index"),
              (QStringList{"BACKTRACES_EVENT_ID_IDX", "EVENTS_AGG_KEY_IDX", "EVENTS_APP_ID_IDX",
                           "EVENTS_CLUSTER_ISSUE_ID_NODE_LAST_IDX",
                           "EVENTS_ISSUE_ID_IDX", "EVENTS_JOBS_IDX", "EVENTS_REQUEST_ID", "EVENTS_STATS_IDX",
                           "EVENT_ATTRIBUTES_EVENT_ID_IDX", "EVENT_FIRST_TIMESTAMP_IDX", "EVENT_LAST_TIMESTAMP_IDX",
                           "EVENT_TYPE_IDX", "FUNCARGS_EVENT_ID_IDX", "IDX_MONITOR_ROUTE_HASH",
                           "ISSUES_AGG_KEY_IDX", "ISSUES_CLUSTER_ISSUE_ID_IDX", "ISSUES_CLUSTER_ISSUE_ID_SEVERITY_IDX",
                           "ISSUES_NODE_ID_STATUS_IDX",
                           "REQUEST_COMPONENTS_IDX", "REQUEST_COMPONENTS_IDX2", "REQUEST_PHP_VERSION_IDX",
                           "REQUEST_UID_TO_EVENT_ID_IDX1", "REQUEST_UID_TO_EVENT_ID_IDX2",
                           "REQUEST_UID_TO_EVENT_ID_IDX3", "RULE_NAME_IDX"}));
    EXPECT_EQ(names(tracingFile, "table"), (QStringList{"trace_files", "tracing_properties"}));
    EXPECT_EQ(names(tracingFile, "index"), (QStringList{"TRACE_FILES_IDX1", "TRACE_FILES_IDX1_PATH"}));
    EXPECT_EQ(TestSqlScript::rows(adminDatabase(), "SELECT key, version FROM version"),
              (QList<QStringList>{{"SCHEMA_VERSION", "2019.0.0"}}));
    EXPECT_EQ(KMDbConnector::schemaVersion(), QStringLiteral("2019.0.0"));

    // The pool's connections keep the database's normal durability: the
    // schema's fast pragmas ran on a connection of their own.
    {
        KDbConnectionPtr conn = KMDatabase::instance()->getDb(0)->getConnection();
        QSqlQuery q(conn->getDatabase());
        // SQLite answers 0 for synchronous = OFF, so any other value shows that the pooled
        // connection did not take over that setting.
        ASSERT_TRUE(q.exec("PRAGMA synchronous") && q.next());
        EXPECT_NE(q.value(0).toInt(), 0);
    }

    // A second start (as after a reload) finds everything in place and says nothing of it.
    exec("UPDATE version SET version = 'kept'");
    // Dropping the pools makes the next connect() go through the whole set-up again instead of
    // finding them in place.
    KMDatabase::instance()->releaseDb();
    // Only the text logged after this point is searched, so messages from the first start cannot
    // affect the result.
    const QString before = log.text();
    ASSERT_TRUE(connect());
    const QString second = log.text().mid(before.size());
    EXPECT_FALSE(second.contains("ERROR")) << second.toStdString();
    EXPECT_FALSE(second.contains("WARNING")) << second.toStdString();
    // The marker written above would be replaced if the schema script ran a second time.
    EXPECT_EQ(TestSqlScript::rows(adminDatabase(), "SELECT version FROM version"), QList<QStringList>{{"kept"}});
    EXPECT_EQ(KMDatabase::instance()->getDb(1)->getDbName(), tracingFile);
    EXPECT_EQ(KMDatabase::instance()->getDb(0)->getDbName(), monitorFile);
}

TEST_F(MonitorDatabases, ADatabaseMadeBeforeTheListingIndexesGetsThemAtConnection)
{
    ASSERT_TRUE(connect());
    KMDatabase::instance()->releaseDb();
    const QString monitorFile = dataDir.filePath("monitor.db");
    // Removing the two indexes from a finished database gives it the shape of one made without
    // them.
    exec("DROP INDEX EVENTS_AGG_KEY_IDX");
    exec("DROP INDEX ISSUES_AGG_KEY_IDX");
    exec("UPDATE version SET version = 'kept'");
    ASSERT_TRUE(connect());
    const QStringList indexes = names(monitorFile, "index");
    EXPECT_TRUE(indexes.contains("EVENTS_AGG_KEY_IDX"));
    EXPECT_TRUE(indexes.contains("ISSUES_AGG_KEY_IDX"));
    // The version row still holds the marker, so the indexes were added without building the
    // schema anew.
    EXPECT_EQ(TestSqlScript::rows(adminDatabase(), "SELECT version FROM version"), QList<QStringList>{{"kept"}});
}

TEST_F(MonitorDatabases, AMonitorDatabaseThatCannotBeOpenedFailsTheConnect)
{
    // SQLite can create a missing file but not the directories above it, so opening a database
    // under this path fails.
    monitor.reset(new KMDbInitData("SQLITE", "", "", 0, "", "", dataDir.filePath("missing/dir"), ""));
    EXPECT_FALSE(connect());
    EXPECT_EQ(log.linesWith("Failed to initialize DB Connection with the following connection info:").size(), 1);
}
#else
TEST_F(MonitorDatabases, TheClusterSchemaVersionIsChecked)
{
    ASSERT_TRUE(connect());
    EXPECT_EQ(KMDbConnector::schemaVersion(), QStringLiteral("9.2.0"));
    EXPECT_TRUE(KMDbConnector::verifyDbVersion());

    exec("UPDATE schema_properties SET property_value = '9.1.0'");
    // Two checks against the wrong version both answer false, yet the count below allows one error
    // line: the same mismatch is not logged again on each call.
    EXPECT_FALSE(KMDbConnector::verifyDbVersion());
    EXPECT_FALSE(KMDbConnector::verifyDbVersion());
    const QStringList errors = log.linesWith("Unsupported database schema version. Expected: 9.2.0 Found: 9.1.0");
    EXPECT_EQ(errors.size(), 1) << log.text().toStdString();

    exec("UPDATE schema_properties SET property_value = '9.2.0'");
    // The notice also appears once for two good checks, and the good check at the start of the
    // test added none, so it marks the change from a mismatch back to the supported version.
    EXPECT_TRUE(KMDbConnector::verifyDbVersion());
    EXPECT_TRUE(KMDbConnector::verifyDbVersion());
    EXPECT_EQ(log.linesWith("Database schema version was adjusted to 9.2.0").size(), 1);
    // No SQLite file is made in a cluster.
    EXPECT_TRUE(QDir(dataDir.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(MonitorDatabases, AClusterSchemaOfTheSupportedVersionGetsTheListingIndexesAtConnection)
{
    // information_schema.statistics has one row for each column of an index, so the two rows
    // expected below also show that each index covers a single column.
    const QString indexes = "SELECT table_name, index_name FROM information_schema.statistics WHERE table_schema = "
                            "DATABASE() AND index_name IN ('EVENTS_AGG_KEY_IDX', 'ISSUES_AGG_KEY_IDX') ORDER BY "
                            "index_name";
    const QList<QStringList> both{{"events", "EVENTS_AGG_KEY_IDX"}, {"issues", "ISSUES_AGG_KEY_IDX"}};
    exec("DROP INDEX EVENTS_AGG_KEY_IDX ON events");
    exec("DROP INDEX ISSUES_AGG_KEY_IDX ON issues");

    // Another version's tables are not this code's to change.
    exec("UPDATE schema_properties SET property_value = '9.1.0'");
    ASSERT_TRUE(connect());
    // The connection itself succeeds with the unsupported version; only the index creation is left
    // out.
    EXPECT_TRUE(rows(indexes).isEmpty());
    KMDatabase::instance()->releaseDb();

    exec("UPDATE schema_properties SET property_value = '9.2.0'");
    ASSERT_TRUE(connect());
    EXPECT_EQ(rows(indexes), both);
    // The count covers the whole log, so it proves both that the 9.1.0 connection created nothing
    // and that this one created each index once.
    EXPECT_EQ(log.linesWith("Creating index").size(), 2) << log.text().toStdString();
    EXPECT_EQ(rows("SELECT property_value FROM schema_properties"), QList<QStringList>{{"9.2.0"}});

    // Once there, they are left alone.
    KMDatabase::instance()->releaseDb();
    ASSERT_TRUE(connect());
    EXPECT_EQ(log.linesWith("Creating index").size(), 2);
    EXPECT_FALSE(log.text().contains("ERROR")) << log.text().toStdString();
}
#endif
