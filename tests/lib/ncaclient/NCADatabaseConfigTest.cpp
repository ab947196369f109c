/*
 * Writes small kovo_database.ini files into a temporary install directory and checks the settings
 * read from them. Building a configuration object reads the file once, and reload() reads it again
 * into the same object. The two differ for keys that have gone from the file: a new object starts
 * empty, whereas a reloaded one can still hold an earlier value.
 */
#include "NCADatabaseConfig.h"
#include "TestFiles.h"
#include "TestLogCapture.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class NCADatabaseConfigTest : public ::testing::Test
{
protected:
    // Replaces the whole file, so a key left out of the new content is missing at the next read.
    void write(const QByteArray& content) { TestFiles::write(install.filePath(QStringLiteral("etc/kovo_database.ini")), content); }
    // Builds a new object for each call, so nothing carries over from an earlier read.
    NCADatabaseConfig read() { return NCADatabaseConfig(log.id(), install.path(), QStringLiteral("/data")); }

    QTemporaryDir install;
    TestLogCapture log;
};

TEST_F(NCADatabaseConfigTest, ReadsEveryKey)
{
    // Values may be bare or quoted, and the quotes are not part of the value. Inside them a
    // semicolon and a blank are kept, although a semicolon commonly starts a comment in such
    // files.
    write("kovo.database.type = \"MYSQL\"\n"
          "kovo.database.host_name = db.example\n"
          "kovo.database.port = 3306\n"
          "kovo.database.name = kovo\n"
          "kovo.database.user = \"node\"\n"
          "kovo.database.password = \"s3cret; x\"\n"
          "kovo.database.sqlite_journal_mode = WAL\n");
    const NCADatabaseConfig config = read();
    EXPECT_EQ(config.dbType, QStringLiteral("MYSQL"));
    EXPECT_EQ(config.dbHost, QStringLiteral("db.example"));
    EXPECT_EQ(config.dbPort, 3306);
    EXPECT_EQ(config.dbName, QStringLiteral("kovo"));
    EXPECT_EQ(config.dbUser, QStringLiteral("node"));
    EXPECT_EQ(config.dbPassword, QStringLiteral("s3cret; x"));
    EXPECT_EQ(config.journalMode, QStringLiteral("WAL"));
    EXPECT_EQ(config.installDirectory, install.path());
    EXPECT_EQ(config.dataDirectory, QStringLiteral("/data"));

    // A copy is a value: it reads nothing by itself.
    NCADatabaseConfig copy = config;
    write("kovo.database.type = SQLITE\n");
    EXPECT_EQ(copy.dbType, QStringLiteral("MYSQL"));
}

TEST_F(NCADatabaseConfigTest, PortIsZeroWhenMissingOrNotADecimalNumber)
{
    // The whole value has to be a decimal number that fits 32 bits: 3306abc is not cut to 3306,
    // 0x10 is not 16, and 99999999999 is above 2147483647. Blanks around the digits are dropped
    // and a sign is accepted.
    const struct
    {
        QByteArray line;
        qint32 port;
    } cases[] = {
        {"", 0},
        {"kovo.database.port = 3306abc\n", 0},
        {"kovo.database.port = \n", 0},
        {"kovo.database.port = 0x10\n", 0},
        {"kovo.database.port = 99999999999\n", 0},
        {"kovo.database.port = \" 3307 \"\n", 3307},
        {"kovo.database.port = -1\n", -1},
    };
    for (const auto& c : cases) {
        write("kovo.database.type = MYSQL\n" + c.line);
        EXPECT_EQ(read().dbPort, c.port) << c.line.constData();
    }
}

TEST_F(NCADatabaseConfigTest, TypeIsKeptAsWrittenAndOnlyExactSqliteMeansSqlite)
{
    for (const char* type : {"SQLITE", "sqlite", "Sqlite", "MYSQL"}) {
        write(QByteArray("kovo.database.type = ") + type + "\n");
        const NCADatabaseConfig config = read();
        EXPECT_EQ(config.dbType, QLatin1String(type));
        // The comparison is case-sensitive, so "sqlite" and "Sqlite" do not select SQLITE; the
        // text is not normalised on reading.
        EXPECT_EQ(config.dbType == QLatin1String("SQLITE"), qstrcmp(type, "SQLITE") == 0);
    }
}

TEST_F(NCADatabaseConfigTest, ReloadKeepsRemovedKeysButNotThePort)
{
    write("kovo.database.type = MYSQL\nkovo.database.host_name = h1\nkovo.database.port = 3306\n");
    NCADatabaseConfig config = read();
    write("kovo.database.type = SQLITE\n");
    // The second file names neither host nor port. The host stays h1 from the first read, while
    // the port is worked out anew and falls to 0.
    config.reload();
    EXPECT_EQ(config.dbType, QStringLiteral("SQLITE"));
    EXPECT_EQ(config.dbHost, QStringLiteral("h1"));
    EXPECT_EQ(config.dbPort, 0);
}

TEST_F(NCADatabaseConfigTest, NoFileGivesEmptySettings)
{
    // Nothing has been written, so even the etc directory is absent; construction must get through
    // that without throwing.
    const NCADatabaseConfig config = read();
    EXPECT_TRUE(config.dbType.isEmpty());
    EXPECT_TRUE(config.dbHost.isEmpty());
    EXPECT_TRUE(config.dbPassword.isEmpty());
    EXPECT_EQ(config.dbPort, 0);
}

} // namespace
