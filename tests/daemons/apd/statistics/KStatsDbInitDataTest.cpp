#include "KStatsDbInitData.h"

#include <gtest/gtest.h>

namespace {

TEST(KStatsDbInitDataTest, SqliteUsesTheFileUnderTheDataDirectory)
{
    const KStatsDbInitData data(QStringLiteral("QSQLITE"), QStringLiteral("/opt/kovo/var"), QStringLiteral("schema"),
                                QStringLiteral("db.local"), 3306, QStringLiteral("user"), QStringLiteral("secret"),
                                QStringLiteral("WAL"));
    EXPECT_EQ(data.getDbType(), QStringLiteral("QSQLITE"));
    EXPECT_EQ(data.getDbName(), QStringLiteral("/opt/kovo/var/db/statistics.db"));
    EXPECT_EQ(data.getConnectOptions(), QStringLiteral("QSQLITE_BUSY_TIMEOUT=60000"));
    EXPECT_EQ(data.getHostName(), QStringLiteral("db.local"));
    EXPECT_EQ(data.getPort(), 3306u);
    EXPECT_EQ(data.getUserName(), QStringLiteral("user"));
    EXPECT_EQ(data.getPassword(), QStringLiteral("secret"));
    EXPECT_EQ(data.getSqliteJournalMode(), QStringLiteral("WAL"));
    EXPECT_TRUE(data.getQueriesXml().isNull());
}

TEST(KStatsDbInitDataTest, AnyOtherTypeUsesTheSchemaWithoutOptions)
{
    for (const char* type : {"QMYSQL", "qsqlite", "QSQLITE3"}) {
        const KStatsDbInitData data(QString::fromLatin1(type), QStringLiteral("/opt/kovo/var"),
                                    QStringLiteral("kovo_cluster"), QStringLiteral("db.local"), 3307,
                                    QStringLiteral("user"), QStringLiteral("secret"), QString());
        EXPECT_EQ(data.getDbType(), QString::fromLatin1(type));
        EXPECT_EQ(data.getDbName(), QStringLiteral("kovo_cluster")) << type;
        EXPECT_TRUE(data.getConnectOptions().isEmpty()) << type;
        EXPECT_EQ(data.getPort(), 3307u);
        EXPECT_TRUE(data.getQueriesXml().isNull());
    }
}

} // namespace
