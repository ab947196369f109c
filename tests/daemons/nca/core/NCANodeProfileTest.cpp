// The node profile row on the node database: SQLite on a single server, or,
// built with KOVO_TEST_MARIADB, the cluster's MySQL schema.
#include "NCANodeProfile.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"

#include <QtCore/QCoreApplication>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

// Each backend's executable names its fixture apart, so that test names stay unique.
#ifdef KOVO_TEST_MARIADB
#define NCANodeProfileTest NCANodeProfileMariaDbTest
#endif

namespace
{
// Checks NCANodeProfile against a real table: what its update stores, what its load reads back,
// and what its remove leaves behind. SetUp prepares an installation directory, creates the table
// over the shared connection and writes a default product version. The tests then pass that same
// connection to the profile, while the helpers query the table with plain SQL, so a mistake in the
// class cannot hide behind its own reading. A test that needs another product version writes it
// before building the profile.
class NCANodeProfileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
#ifdef KOVO_TEST_MARIADB
        // The server has to be up before its host and port are read. A failed ASSERT ends SetUp,
        // and gtest then skips the test body.
        maria.reset(new TestMariaDb);
        ASSERT_TRUE(maria->isAvailable()) << "the MariaDb fixture did not start";
        ASSERT_TRUE(db.initMySQL(maria->host(), maria->user(), maria->password(), maria->database(),
                                 uint(maria->port()), QString()));
        const QString table = QStringLiteral(
            "CREATE TABLE NCA_NODES_PROFILE (NODE_ID INT AUTO_INCREMENT PRIMARY KEY, OS VARCHAR(64), ARCH VARCHAR(64), "
            "WEBSERVER VARCHAR(64), PHPVERSION VARCHAR(32), KOVOSERVER_VERSION VARCHAR(32))");
#else
        ASSERT_TRUE(db.initSqlite(install.path(QStringLiteral("var/db/nca.db")), QString()));
        // INTEGER PRIMARY KEY makes NODE_ID an alias of SQLite's rowid, so a row inserted without
        // an id is given one, as AUTO_INCREMENT does in the MySQL table.
        const QString table = QStringLiteral(
            "CREATE TABLE NCA_NODES_PROFILE (NODE_ID INTEGER PRIMARY KEY, OS TEXT, ARCH TEXT, WEBSERVER TEXT, "
            "PHPVERSION TEXT, KOVOSERVER_VERSION TEXT)");
#endif
        conn = db.getTemporaryConnection();
        ASSERT_TRUE(conn);
        QSqlQuery create(conn->getDatabase());
        ASSERT_TRUE(create.exec(table)) << create.lastError().text().toStdString();
        setProductVersion("9.1.2");
    }

    void setProductVersion(const QByteArray& version)
    {
        install.writeFile(QStringLiteral("gui/config/ks_ui.ini"), "kovo_gui.version = \"" + version + "\"\n");
    }

    // Gives -1 when no result row can be read, so a failed query is not mistaken for an empty
    // table.
    int rowCount()
    {
        QSqlQuery q(conn->getDatabase());
        EXPECT_TRUE(q.exec(QStringLiteral("select count(*) from NCA_NODES_PROFILE")));
        return q.next() ? q.value(0).toInt() : -1;
    }

    // The marker text keeps a missing row apart from a stored empty version, which one case of the
    // product version test expects.
    QString storedProductVersion(int nodeId)
    {
        QSqlQuery q(conn->getDatabase());
        q.prepare(QStringLiteral("select KOVOSERVER_VERSION from NCA_NODES_PROFILE where NODE_ID = :id"));
        q.bindValue(QStringLiteral(":id"), nodeId);
        EXPECT_TRUE(q.exec());
        return q.next() ? q.value(0).toString() : QStringLiteral("<no row>");
    }

    // QCoreApplication keeps a reference to argc, so argc is declared first and outlives it.
    // Members are destroyed in reverse order: conn goes before db, and both before the server and
    // the installation directory they use.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestInstallation install;
    std::unique_ptr<TestMariaDb> maria;
    KDb db;
    KDbConnectionPtr conn;
};
} // namespace

#ifndef KOVO_TEST_MARIADB
TEST(NCANodeProfile, PhpVersionIsKeptAsMajorMinor)
{
    const struct
    {
        const char* given;
        const char* stored;
    } cases[] = {{"7.2.10", "7.2"}, {"7.1.3-dev", "7.1"}, {"PHP 7.2.0", "7.2"}, {"7.2", "7.2"}, {"", ""},
                 {"php", "php"}};
    // One profile serves all cases, so each call must also overwrite the previous value: "" after
    // "7.2" has to leave an empty version.
    NCANodeProfile profile{QString()};
    for (const auto& c : cases) {
        profile.setPhpVersion(QString::fromLatin1(c.given));
        EXPECT_EQ(profile._phpVersion, QString::fromLatin1(c.stored)) << c.given;
    }
}
#endif

// The id is left unset, so update must insert a row and put the generated key into _nodeId.
TEST_F(NCANodeProfileTest, NewProfileGetsAGeneratedIdAndLoadsBack)
{
    NCANodeProfile profile(install.root());
    profile._os = QStringLiteral("Linux");
    profile._arch = QStringLiteral("ppc64le");
    profile._webserver = QStringLiteral("nginx");
    profile.setPhpVersion(QStringLiteral("7.2.10"));
    profile.update(conn);
    ASSERT_GT(profile._nodeId, 0);
    EXPECT_EQ(rowCount(), 1);

    // A second object starts without these values, so they can only have come through the load.
    NCANodeProfile loaded(install.root());
    ASSERT_TRUE(loaded.loadByNodeId(conn, profile._nodeId));
    EXPECT_EQ(loaded._nodeId, profile._nodeId);
    EXPECT_EQ(loaded._os, QStringLiteral("Linux"));
    EXPECT_EQ(loaded._arch, QStringLiteral("ppc64le"));
    EXPECT_EQ(loaded._webserver, QStringLiteral("nginx"));
    EXPECT_EQ(loaded._phpVersion, QStringLiteral("7.2"));
    EXPECT_EQ(loaded._productVersion, QStringLiteral("9.1"));
}

// The id is chosen by the caller: the first update creates row 4, and the second must reuse it
// rather than generate a new id.
TEST_F(NCANodeProfileTest, UpdateOfAKnownNodeReplacesItsRow)
{
    NCANodeProfile profile(install.root());
    profile._nodeId = 4;
    profile._os = QStringLiteral("Linux");
    profile.update(conn);
    profile._os = QStringLiteral("FreeBSD");
    profile._webserver = QStringLiteral("apache");
    profile.update(conn);
    EXPECT_EQ(profile._nodeId, 4);
    EXPECT_EQ(rowCount(), 1);

    NCANodeProfile loaded(install.root());
    ASSERT_TRUE(loaded.loadByNodeId(conn, 4));
    EXPECT_EQ(loaded._os, QStringLiteral("FreeBSD"));
    EXPECT_EQ(loaded._webserver, QStringLiteral("apache"));
}

TEST_F(NCANodeProfileTest, ProductVersionIsWrittenAsMajorMinorFromTheInstallation)
{
    const struct
    {
        const char* version;
        const char* stored;
    } cases[] = {{"9.1.2", "9.1"}, {"9", "9"}, {"", ""}, {"10.0.1.5", "10.0"}};
    int nodeId = 10;
    for (const auto& c : cases) {
        setProductVersion(c.version);
        NCANodeProfile profile(install.root());
        profile._nodeId = nodeId;
        profile._productVersion = QStringLiteral("ignored");
        profile.update(conn);
        EXPECT_EQ(storedProductVersion(nodeId), QString::fromLatin1(c.stored)) << c.version;
        // A new id for each case keeps an earlier case's row from satisfying the check.
        ++nodeId;
    }
}

// An absent row is an ordinary false result, unlike a failing statement, which throws.
TEST_F(NCANodeProfileTest, LoadingAMissingNodeChangesNothing)
{
    NCANodeProfile profile(install.root());
    EXPECT_FALSE(profile.loadByNodeId(conn, 77));
    EXPECT_EQ(profile._nodeId, -1);
    EXPECT_TRUE(profile._os.isEmpty());
    EXPECT_TRUE(profile._phpVersion.isEmpty());
}

TEST_F(NCANodeProfileTest, LoadShortensAFullPhpVersion)
{
    QSqlQuery insert(conn->getDatabase());
    // No columns are named, so the values must follow the order in CREATE TABLE. Plain SQL also
    // bypasses setPhpVersion, leaving "7.1.33" for the load to shorten.
    ASSERT_TRUE(insert.exec(QStringLiteral(
        "insert into NCA_NODES_PROFILE values (6, 'Linux', 'x86_64', 'apache', '7.1.33', '9.1')")));
    NCANodeProfile profile(install.root());
    ASSERT_TRUE(profile.loadByNodeId(conn, 6));
    EXPECT_EQ(profile._phpVersion, QStringLiteral("7.1"));
}

TEST_F(NCANodeProfileTest, RemoveDeletesOnlyItsOwnNode)
{
    for (int id : {2, 3}) {
        NCANodeProfile profile(install.root());
        profile._nodeId = id;
        profile.update(conn);
    }
    NCANodeProfile second(install.root());
    second._nodeId = 2;
    second.remove(conn);
    second.remove(conn); // a row that is gone already is no failure
    EXPECT_EQ(rowCount(), 1);
    // The count alone would also hold if the wrong row had gone; loading 3 shows which one
    // survived.
    NCANodeProfile third(install.root());
    EXPECT_TRUE(third.loadByNodeId(conn, 3));
}

TEST_F(NCANodeProfileTest, FailuresAreReportedAsExceptions)
{
    // Without the table every statement on it fails, which sets this apart from a row that is
    // merely missing.
    QSqlQuery drop(conn->getDatabase());
    ASSERT_TRUE(drop.exec(QStringLiteral("DROP TABLE NCA_NODES_PROFILE")));
    NCANodeProfile profile(install.root());
    profile._nodeId = 1;
    EXPECT_THROW(profile.update(conn), KException);
    EXPECT_THROW(profile.remove(conn), KException);
    EXPECT_THROW(profile.loadByNodeId(conn, 1), KException);
}
