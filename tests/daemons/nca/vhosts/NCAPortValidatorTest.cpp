// The reserved ports, read from the directive blueprint of the node database
// (SQLite, or the cluster's MySQL schema with KOVO_TEST_MARIADB) and from the
// installation's database settings file.
#include "NCAPortValidator.h"

#include "KException.h"
#include "KovoServerInfo.h"
#include "NCADirectiveLoader.h"
#include "NCALog.h"
#include "TestLogCapture.h"
#include "VhostsTestDatabase.h"

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#ifdef KOVO_TEST_MARIADB
// Renames the fixture, and with it every TEST_F below, so the same tests carry a name of their own
// when built for MariaDB. It has to precede the class.
#define NCAPortValidatorTest NCAPortValidatorMariaDbTest
#endif

namespace
{
class NCAPortValidatorTest : public testing::Test
{
protected:
    void SetUp() override
    {
        database.open();
        // Without the settings file the database port is the default 3306. A test that wants
        // another one writes the file itself.
        QFile::remove(database.install.path(QStringLiteral("etc/kovo_database.ini")));
        // NCA_LOG is global, so the earlier stream is kept and put back in TearDown, before the
        // capture it points to is destroyed.
        savedLog = NCA_LOG;
        NCA_LOG = capture.id();
    }
    void TearDown() override { NCA_LOG = savedLog; }

    // A table name cannot be a bound parameter, so it is put into the text, while the values are
    // bound. The ASSERT leaves this helper but not the calling test, which goes on with the
    // failure recorded.
    void directive(const char* table, const char* name, const QString& disk, const QString& memory = QString())
    {
        QSqlQuery query(database.conn->getDatabase());
        query.prepare(QStringLiteral("insert into %1 (NAME, DISK_VALUE, MEMORY_VALUE) values (:NAME, :DISK, :MEMORY)")
                          .arg(QString::fromLatin1(table)));
        query.bindValue(QStringLiteral(":NAME"), QString::fromLatin1(name));
        query.bindValue(QStringLiteral(":DISK"), disk);
        query.bindValue(QStringLiteral(":MEMORY"), memory);
        ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
    }
    void common(const char* name, const QString& disk) { directive("NCA_KOVO_COMMON_DIRECTIVES", name, disk); }
    void jobQueueBinding(const QString& disk, const QString& memory = QString())
    {
        directive("NCA_KOVO_EXTENSIONS_DIRECTIVES", "kovo_jobqueue.default_binding", disk, memory);
    }

    // Builds a new validator for each call, so the result reflects the tables and the settings
    // file as they are at that moment.
    std::set<int> reserved()
    {
        KovoServerInfo info(database.install.root(), QStringLiteral("apache"));
        NCAPortValidator validator(database.conn, &info);
        return validator.reservedPorts();
    }

    // The twelve ports expected with no directives and no settings file. The other tests describe
    // their results as changes to this set, so a new default port belongs here too.
    static std::set<int> emptyBlueprintSet()
    {
        return {3306, 10001, 10060, 10061, 10062, 10063, 10070, 10081, 10082, 10083, 10137, 20080};
    }

    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestLogCapture capture;
    VhostsTestDatabase database;
    KDebug::StreamId savedLog;
};

// A blueprint whose every lookup fails as a broken database does.
class FailingLoader : public NCADirectiveLoader
{
public:
    Directive loadDirective(KDbConnectionPtr, const QString& name, DirectiveType, const QString&,
                            const QString&) const override
    {
        // The directive's name is part of the text, which lets the test see in the log which
        // lookup failed.
        throw KException(QStringLiteral("Query execution failed: select %1. no such table").arg(name));
    }
};
} // namespace

TEST_F(NCAPortValidatorTest, EmptyBlueprintReservesTheFixedAndDefaultPorts)
{
    KovoServerInfo info(database.install.root(), QStringLiteral("apache"));
    NCAPortValidator validator(database.conn, &info);
    EXPECT_EQ(validator.reservedPorts(), emptyBlueprintSet());
    // isValid asks just whether a port is reserved and checks no range, so -1, 0 and 70000 pass.
    for (int port : {80, 443, -1, 0, 70000})
        EXPECT_TRUE(validator.isValid(port)) << port;
    for (int port : emptyBlueprintSet())
        EXPECT_FALSE(validator.isValid(port)) << port;
    // One line after reservedPorts() and seventeen isValid() calls: the ports are determined once
    // per validator, not per question.
    EXPECT_EQ(capture.linesWith(QStringLiteral("GUI port is 10081")).size(), 1);
    EXPECT_EQ(capture.linesWith(QStringLiteral("Database port is 3306")).size(), 1);
    EXPECT_TRUE(capture.linesWith(QStringLiteral("JQ port is")).isEmpty());
}

TEST_F(NCAPortValidatorTest, BlueprintValuesReplaceTheDefaults)
{
    common("kovo_gui.defaultPort", QStringLiteral("8080"));
    // A value that is present but not a number counts as 0, and so does the null value below. The
    // defaults 10070 and 10082 disappear, and both entries become the single port 0.
    common("kovo_sc.ha.udp_port", QStringLiteral("not a number"));
    common("kovo_gui.securedPort", QString());
    const std::set<int> ports = reserved();
    EXPECT_EQ(ports.count(8080), 1u);
    EXPECT_EQ(ports.count(10081), 0u);
    EXPECT_EQ(ports.count(10070), 0u);
    EXPECT_EQ(ports.count(10082), 0u);
    EXPECT_EQ(ports.count(0), 1u);
    EXPECT_EQ(capture.linesWith(QStringLiteral("SC UDP port is 0")).size(), 1);
}

TEST_F(NCAPortValidatorTest, DatabasePortComesFromTheSettingsFile)
{
    const struct
    {
        const char* file;
        // Blanks and quotes around the number are accepted. An empty, non-numeric or absent value
        // falls back to 3306, unlike a directive in the database, which turns into 0.
        int port;
    } cases[] = {{"kovo.database.port=3310\n", 3310},
                 {"kovo.database.port = \"3311\"\n", 3311},
                 {"kovo.database.port=\n", 3306},
                 {"kovo.database.port=abc\n", 3306},
                 {"kovo.database.type=MYSQL\n", 3306}};
    for (const auto& c : cases) {
        database.install.writeFile(QStringLiteral("etc/kovo_database.ini"), c.file);
        const std::set<int> ports = reserved();
        EXPECT_EQ(ports.count(c.port), 1u) << c.file;
        // The same size shows that the port from the file takes the place of 3306 and is not added
        // to it: with 3310 there are still twelve entries.
        EXPECT_EQ(ports.size(), emptyBlueprintSet().size()) << c.file;
    }
}

TEST_F(NCAPortValidatorTest, JobQueuePortOnlyFromATcpBindingWithAPort)
{
    const struct
    {
        const char* disk;
        const char* memory;
        int reservedPort; // -1: nothing added
    } cases[] = {
        {"tcp://127.0.0.1:10085", "", 10085},
        {"", "tcp://0.0.0.0:10086", 10086},
        {"tcp://[::1]:10087", "", 10087},
        {"tcp://localhost:", "", 0},
        {"TCP://127.0.0.1:10088", "", -1},
        {"unix://jobqueue.sock", "", -1},
        {"tcp://localhost", "", -1},
    };
    for (const auto& c : cases) {
        // Removes the previous case's row, so that one binding at a time is in the table.
        database.exec(QStringLiteral("delete from NCA_KOVO_EXTENSIONS_DIRECTIVES"));
        jobQueueBinding(QString::fromLatin1(c.disk), QString::fromLatin1(c.memory));
        std::set<int> expected = emptyBlueprintSet();
        if (c.reservedPort >= 0)
            expected.insert(c.reservedPort);
        EXPECT_EQ(reserved(), expected) << c.disk << " / " << c.memory;
    }
}

TEST_F(NCAPortValidatorTest, DuplicatePortsKeepOneEntry)
{
    common("kovo_gui.defaultPort", QStringLiteral("10001"));
    jobQueueBinding(QStringLiteral("tcp://127.0.0.1:10063"));
    KovoServerInfo info(database.install.root(), QStringLiteral("apache"));
    NCAPortValidator validator(database.conn, &info);
    EXPECT_FALSE(validator.isValid(10001));
    EXPECT_FALSE(validator.isValid(10063));
    EXPECT_TRUE(validator.isValid(10081));
    // The GUI port moves from 10081 to 10001, which is already reserved, so 10081 becomes free and
    // nothing is added. The job queue's 10063 is also present already. Twelve entries become
    // eleven.
    EXPECT_EQ(validator.reservedPorts().size(), emptyBlueprintSet().size() - 1);
}

TEST_F(NCAPortValidatorTest, DatabaseErrorsFallBackToTheDefaults)
{
    KovoServerInfo info(database.install.root(), QStringLiteral("apache"));
    FailingLoader failing;
    NCAPortValidator validator(database.conn, &info, &failing);
    EXPECT_EQ(validator.reservedPorts(), emptyBlueprintSet());
    const QStringList errors = capture.linesWith(QStringLiteral("Error while loading directive"));
    // Seven lookups each log their own error and use their default, so the first failure does not
    // stop the rest. The ASSERT also guards the call of first() below.
    ASSERT_EQ(errors.size(), 7);
    EXPECT_TRUE(errors.first().contains(QLatin1String(
        "ERROR] Error while loading directive kovo_gui.enginePort from the database. Query execution failed: select "
        "kovo_gui.enginePort. no such table")))
        << errors.first().toStdString();

    // The blueprint reader reports a missing table the same way.
    database.exec(QStringLiteral("drop table NCA_KOVO_COMMON_DIRECTIVES"));
    database.exec(QStringLiteral("drop table NCA_KOVO_EXTENSIONS_DIRECTIVES"));
    EXPECT_EQ(reserved(), emptyBlueprintSet());
    const QStringList tableErrors = capture.linesWith(QStringLiteral("Error while loading directive"));
    // The capture still holds the seven lines of the first validator, and the second adds seven
    // more.
    EXPECT_EQ(tableErrors.size(), 14);
    EXPECT_TRUE(tableErrors.last().contains(QLatin1String("error in query"))) << tableErrors.last().toStdString();
}
