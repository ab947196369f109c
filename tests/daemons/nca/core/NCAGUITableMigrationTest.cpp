// Seeding the cluster's GUI tables from a node's gui.db, on the MariaDB fixture,
// and the shipped MySQL script that makes them against the GUI's SQLite one.
#include "NCAGUITableMigration.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KDebug.h"
#include "KException.h"
#include "NCALog.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace
{
// Each test gets a gui.db in SQLite as the source and a MariaDB schema as the target, both filled
// in SetUp(). The order of the members matters: they are destroyed from the last to the first, so
// conn goes before db, and both go before the server fixture that they talk to.
class NCAGUITableMigrationTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        ASSERT_TRUE(maria.isAvailable()) << "the MariaDb fixture did not start";
        dataDir = install.path(QStringLiteral("var"));
        guiFile = dataDir + QStringLiteral("/db/gui.db");
        QString error;
        // The support script gives the source file its tables and the sample rows that the tests
        // expect to find copied. The target below gets its tables from the shipped script, so the
        // copy is tested against the real schema.
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(guiFile, TestSqlScript::supportFile(QStringLiteral("gui/gui_sqlite.sql")),
                                                   &error))
            << error.toStdString();

        ASSERT_TRUE(db.initMySQL(maria.host(), maria.user(), maria.password(), maria.database(), uint(maria.port()),
                                 QString()));
        conn = db.getTemporaryConnection();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(TestSqlScript::run(conn->databaseRef(), TestSqlScript::shippedScript(QStringLiteral("gui_mysql_create_database.sql")),
                                       &error))
            << error.toStdString();

        NCA_LOG = capture.id();
    }

    // The capture dies with the fixture, so the global log id must not point at it after the test.
    void TearDown() override { NCA_LOG = KDebug::STDERR; }

    QList<QStringList> rows(const QString& select) { return TestSqlScript::rows(conn->getDatabase(), select); }

    // An ASSERT in a helper leaves only the helper, so a failed edit is recorded as a failure
    // while the calling test still runs on.
    void editGui(const QString& statement)
    {
        QString error;
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(guiFile, statement, &error)) << error.toStdString();
    }

    QByteArray log() const { return capture.text().toUtf8(); }

    // QCoreApplication keeps a reference to argc, so argc has to be declared before it and live
    // longer.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestInstallation install;
    TestMariaDb maria;
    QString dataDir;
    QString guiFile;
    TestLogCapture capture;
    KDb db;
    KDbConnectionPtr conn;
};

QStringList row(std::initializer_list<const char*> fields)
{
    return TestSqlScript::row(fields);
}

/// What a script made, one text per table ("T"), column ("T.C") and unique
/// key, the primary one among them ("T unique(C1,C2)").
using Facts = QSet<QString>;

// The query gives one row per column, so a table's name comes back many times and the set keeps it
// once. The column NAME of GUI_USERS yields the facts GUI_USERS and GUI_USERS.NAME.
Facts mysqlFacts(const QSqlDatabase& db)
{
    Facts facts;
    for (const QStringList& r : TestSqlScript::rows(
             db, QStringLiteral("select table_name, column_name from information_schema.columns where table_schema = "
                                "database()"))) {
        facts << r[0] << QStringLiteral("%1.%2").arg(r[0], r[1]);
    }
    // The primary key is included, since its non_unique is 0 as well. The columns are joined in
    // key order and the index name is left out, so two scripts may name the same key differently
    // and still agree.
    for (const QStringList& r : TestSqlScript::rows(
             db, QStringLiteral("select table_name, group_concat(column_name order by seq_in_index) from "
                                "information_schema.statistics where table_schema = database() and non_unique = 0 "
                                "group by table_name, index_name"))) {
        facts << QStringLiteral("%1 unique(%2)").arg(r[0], r[1]);
    }
    return facts;
}

Facts sqliteFacts(const QString& file)
{
    Facts facts;
    const auto rows = [&](const QString& select) { return TestSqlScript::rowsOfSqliteFile(file, select); };
    // Names that begin with sqlite_ belong to SQLite itself, such as sqlite_sequence, and have no
    // counterpart in MySQL.
    for (const QStringList& table :
         rows(QStringLiteral("select name from sqlite_master where type = 'table' and name not like 'sqlite_%'"))) {
        const QString& name = table[0];
        facts << name;
        QStringList primary;
        // cid, name, type, notnull, dflt_value, pk
        for (const QStringList& column : rows(QStringLiteral("pragma table_info(%1)").arg(name))) {
            facts << QStringLiteral("%1.%2").arg(name, column[1]);
            // pk is 0 for a column outside the primary key and its position, from 1 upwards, for
            // one inside it, so a key of two columns adds both names here.
            if (column[5] != QLatin1String("0"))
                primary << column[1];
        }
        // An INTEGER PRIMARY KEY has no index of its own in SQLite and is missing from index_list,
        // so the primary key is taken from the column list. The loop below then skips indexes of
        // origin pk, which would only repeat it.
        if (!primary.isEmpty())
            facts << QStringLiteral("%1 unique(%2)").arg(name, primary.join(QLatin1Char(',')));
        // seq, name, unique, origin, partial
        for (const QStringList& index : rows(QStringLiteral("pragma index_list(%1)").arg(name))) {
            if (index[2] != QLatin1String("1") || index[3] == QLatin1String("pk"))
                continue;
            QStringList columns;
            for (const QStringList& part : rows(QStringLiteral("pragma index_info(%1)").arg(index[1])))
                columns << part[2];
            facts << QStringLiteral("%1 unique(%2)").arg(name, columns.join(QLatin1Char(',')));
        }
    }
    return facts;
}
} // namespace

// The cluster's GUI tables are written by hand beside the GUI's own SQLite
// script, and a join copies rows from the one into the other: both must make
// the same tables, columns and unique keys, but for the differences named
// here with their reason.
TEST_F(NCAGUITableMigrationTest, TheShippedMysqlScriptMakesTheTablesOfTheGuisSqliteScript)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString file = scratch.filePath(QStringLiteral("gui.db"));
    QString error;
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(
        file, TestSqlScript::shippedScript(QStringLiteral("standalone/gui_sqlite_create_database.sql")), &error))
        << error.toStdString();
    const Facts sqlite = sqliteFacts(file);
    const Facts mysql = mysqlFacts(conn->getDatabase());
    // Two empty sets would show no differences and pass, so one known column has to be present on
    // each side first.
    ASSERT_TRUE(sqlite.contains(QStringLiteral("GUI_USERS.NAME")));
    ASSERT_TRUE(mysql.contains(QStringLiteral("GUI_USERS.NAME")));

    const struct
    {
        const char* fact; ///< a table (all of its facts) or one fact
        bool inMysql;     ///< the side that has it
        const char* why;
    } differences[] = {
        {"GUI_METADATA", false,
         "in a cluster the GUI keeps its metadata in schema_properties, where a join copies it"},
        {"schema_properties", true,
         "the monitor's and the job queue's table, which the GUI's metadata goes to in a cluster"},
        {"GUI_ACL_PRIVILEGES unique(role_id,resource_id)", true,
         "a join copies a node's access lists again while the cluster has no GUI user: a second copy "
         "replaces the first instead of doubling it"},
    };
    // A table name excuses the table and all its facts. The dot or blank after the name keeps it
    // from matching more: GUI_METADATA covers GUI_METADATA.X and GUI_METADATA unique(X), but would
    // not cover a table GUI_METADATA2.
    const auto excusedBy = [](const QString& fact, const QString& difference) {
        return fact == difference || fact.startsWith(difference + QLatin1Char('.')) ||
               fact.startsWith(difference + QLatin1Char(' '));
    };
    // Set subtraction leaves what only one script makes, and the bool tells which: true for MySQL.
    // An entry excuses facts of its own side only, so a table listed as extra in MySQL may not
    // turn up as extra in SQLite.
    for (const auto& side : {std::make_pair(mysql - sqlite, true), std::make_pair(sqlite - mysql, false)}) {
        for (const QString& fact : side.first) {
            const bool named = std::any_of(std::begin(differences), std::end(differences), [&](const auto& d) {
                return d.inMysql == side.second && excusedBy(fact, QLatin1String(d.fact));
            });
            EXPECT_TRUE(named) << fact.toStdString() << " is made by the " << (side.second ? "MySQL" : "SQLite")
                               << " script only";
        }
    }
    // Each named difference is still one.
    for (const auto& d : differences) {
        const Facts only = d.inMysql ? mysql - sqlite : sqlite - mysql;
        EXPECT_TRUE(std::any_of(only.cbegin(), only.cend(),
                                [&](const QString& fact) { return excusedBy(fact, QLatin1String(d.fact)); }))
            << d.fact << " (" << d.why << ") is no difference any more";
    }
}

TEST_F(NCAGUITableMigrationTest, SeedsAnEmptyClusterSchema)
{
    NCAGUITableMigration::copyGUITables(conn, dataDir);

    // Users and keys get fresh ids; hashes arrive unchanged.
    EXPECT_EQ(rows(QStringLiteral("select ID, NAME, PASSWORD, ROLE from GUI_USERS order by ID")),
              QList<QStringList>({row({"1", "admin", "$2y$10$adminhashadminhashadminhash", "administrator"}),
                                  row({"2", "dev", "$2y$10$devhashdevhashdevhash", "developer"})}));
    EXPECT_EQ(rows(QStringLiteral("select ID, NAME, HASH, USERNAME, CREATION_TIME from GUI_WEBAPI_KEYS order by ID")),
              QList<QStringList>(
                  {row({"1", "kovo-nca", "6c7d8e9f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5", "admin",
                        "1700000000"}),
                   row({"2", "deploy-tool", "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100", "dev",
                        "0"})}));
    // Only the first metadata row reaches schema_properties.
    EXPECT_EQ(rows(QStringLiteral("select property, property_value from schema_properties")),
              QList<QStringList>({row({"dbversion", "9.1.0"})}));
    // Access-control rows keep their ids; a NULL parent arrives as 0.
    EXPECT_EQ(rows(QStringLiteral("select role_id, role_name, role_parent from GUI_ACL_ROLES order by role_id")),
              QList<QStringList>({row({"1", "guest", "0"}), row({"2", "developer", "1"}),
                                  row({"3", "administrator", "2"})}));
    EXPECT_EQ(rows(QStringLiteral("select resource_id, resource_name from GUI_ACL_RESOURCES order by resource_id")),
              QList<QStringList>({row({"10", "route:Dashboard"}), row({"11", "route:Deployment"})}));
    EXPECT_EQ(rows(QStringLiteral("select role_id, resource_id, allow from GUI_ACL_PRIVILEGES order by role_id")),
              QList<QStringList>({row({"2", "10", ""}), row({"3", "11", "deploy,remove"})}));
    EXPECT_TRUE(rows(QStringLiteral("select * from GUI_LDAP_GROUPS")).isEmpty());

    const QByteArray text = log();
    int at = 0;
    for (const char* line : {"Migrating table GUI_USERS", "Migrating table GUI_WEBAPI_KEYS", "Updating schema_properties",
                             "Migrating table GUI_ACL_ROLES", "Migrating table GUI_ACL_RESOURCES",
                             "Migrating table GUI_ACL_PRIVILEGES", "Migrating table GUI_LDAP_GROUPS"}) {
        // Each search starts where the last hit was, so a line that exists only further up counts
        // as missing. A miss gives -1 and qMax keeps the old position, so the lines after it are
        // still checked: with at = 120, a miss leaves 120.
        const int found = text.indexOf(line, at);
        EXPECT_GE(found, 0) << line << " missing or out of order in:\n" << text.constData();
        at = qMax(at, found);
    }
    // Hashes are never logged.
    EXPECT_FALSE(text.contains("6c7d8e9f0a1b2c3d")) << text.constData();
    // Only a piece of each value is searched for, so a shortened hash in the log would be found as
    // well.
    EXPECT_FALSE(text.contains("adminhash")) << text.constData();
}

TEST_F(NCAGUITableMigrationTest, ClusterWithUsersIsLeftAloneAndTheFileNotOpened)
{
    QSqlQuery seed(conn->getDatabase());
    ASSERT_TRUE(seed.exec(QStringLiteral("insert into GUI_USERS (NAME, PASSWORD, ROLE) values ('root', 'x', 'administrator')")));
    // With the file gone, an attempt to read it would end in the exception that
    // MissingGuiFileIsReportedAndNotCreated expects, so a quiet return shows that the cluster's
    // users are checked first.
    ASSERT_TRUE(QFile::remove(guiFile));

    NCAGUITableMigration::copyGUITables(conn, dataDir);

    EXPECT_EQ(rows(QStringLiteral("select count(*) from GUI_USERS")), QList<QStringList>({row({"1"})}));
    EXPECT_EQ(rows(QStringLiteral("select count(*) from GUI_WEBAPI_KEYS")), QList<QStringList>({row({"0"})}));
    EXPECT_FALSE(QFile::exists(guiFile));
    EXPECT_TRUE(log().contains("GUI_USERS already contains entries. GUI migration is skipped")) << log().constData();
}

TEST_F(NCAGUITableMigrationTest, GuiFileWithoutUsersSeedsTheRestAndRunsAgainNextTime)
{
    // The skip looks at GUI_USERS in the cluster. With no users in the source, that table stays
    // empty after the copy, so neither this run nor the next one is skipped.
    editGui(QStringLiteral("delete from GUI_USERS"));

    NCAGUITableMigration::copyGUITables(conn, dataDir);
    EXPECT_EQ(rows(QStringLiteral("select count(*) from GUI_USERS")), QList<QStringList>({row({"0"})}));
    EXPECT_EQ(rows(QStringLiteral("select count(*) from GUI_ACL_ROLES")), QList<QStringList>({row({"3"})}));

    // Still no users: the next run copies again, and REPLACE keeps one row per key.
    NCAGUITableMigration::copyGUITables(conn, dataDir);
    EXPECT_EQ(rows(QStringLiteral("select count(*) from GUI_ACL_ROLES")), QList<QStringList>({row({"3"})}));
    EXPECT_EQ(rows(QStringLiteral("select count(*) from GUI_WEBAPI_KEYS")), QList<QStringList>({row({"2"})}));
}

TEST_F(NCAGUITableMigrationTest, MissingGuiFileIsReportedAndNotCreated)
{
    const QString file = guiFile;
    ASSERT_TRUE(QFile::remove(file));
    try {
        NCAGUITableMigration::copyGUITables(conn, dataDir);
        FAIL() << "no exception for a missing GUI file";
    } catch (const KException& e) {
        // The node agent's own failures carry no source position.
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(QStringLiteral("Unable to open GUI database file: %1. ").arg(file)))
            << e.what();
    }
    // SQLite by default creates a missing database when it is opened, so this shows that the
    // failed copy did not leave an empty gui.db behind.
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(rows(QStringLiteral("select count(*) from GUI_USERS")), QList<QStringList>({row({"0"})}));
}

TEST_F(NCAGUITableMigrationTest, GuiFileMissingATableStopsWithTheQueryError)
{
    editGui(QStringLiteral("drop table GUI_ACL_RESOURCES"));

    // Tables are copied in the order that the log shows in SeedsAnEmptyClusterSchema: roles come
    // before resources, and privileges after them. Without the resources table the copy ends
    // between the two, hence 3 roles and 0 privileges below.
    EXPECT_THROW(NCAGUITableMigration::copyGUITables(conn, dataDir), KException);
    // Tables before the failing one were copied; the caller's transaction decides their fate.
    EXPECT_EQ(rows(QStringLiteral("select count(*) from GUI_ACL_ROLES")), QList<QStringList>({row({"3"})}));
    EXPECT_EQ(rows(QStringLiteral("select count(*) from GUI_ACL_PRIVILEGES")), QList<QStringList>({row({"0"})}));
}
