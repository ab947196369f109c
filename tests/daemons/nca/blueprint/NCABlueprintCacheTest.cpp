// The comparison object's cache of blueprint rows per ini file: reused on a
// cluster database while the blueprint's change stamp stays, read again on
// SQLite every time. Built for SQLite and, with KOVO_TEST_MARIADB, MariaDB.
#include "NCACommonDirectives.h"

#include "NCADirectives.h"
#include "NCANodeDbFixture.h"

namespace
{
class NCABlueprintCacheTest : public NCANodeDbFixture
{
protected:
    QString valueOf(const QString& name)
    {
        const auto& rows = common.commonDirectives().value(QStringLiteral("8.2"));
        const auto found = rows.find(name);
        return found == rows.end() ? QStringLiteral("<none>") : found->second.diskValue;
    }
    void load() { common.loadCommonDirectivesFromDb(conn, {file}, QStringLiteral("8.2")); }

    NCACommonDirectives common;
    const QString file = QStringLiteral("/k/php/8.2/etc/php.ini");
};

TEST_F(NCABlueprintCacheTest, RowsAreReadAgainOnlyWhenTheBlueprintStampMoves)
{
    NCADirectives row;
    row.name = QStringLiteral("memory_limit");
    row.diskValue = QStringLiteral("64M");
    row.iniFile = file;
    row.phpVersion = QStringLiteral("8.2");
    row.update(conn);
    load();
    EXPECT_EQ(valueOf(QStringLiteral("memory_limit")), QStringLiteral("64M"));

    // A change the stamp does not announce.
    exec(QStringLiteral("update NCA_PHP_EXTENSIONS_DIRECTIVES set DISK_VALUE='99M' where NAME='memory_limit'"));
    load();
    if (isMySql()) {
        EXPECT_EQ(valueOf(QStringLiteral("memory_limit")), QStringLiteral("64M"));
        EXPECT_EQ(log.linesWith(QStringLiteral("loadCommonDirectivesFromDb: Using cached directives")).size(), 1);
        exec(QStringLiteral("update NCA_METADATA_TABLE set LAST_UPDATED=LAST_UPDATED+10 where TABLE_NAME='NCA_DIRECTIVES'"));
        load();
        EXPECT_EQ(log.linesWith(QStringLiteral("loadCommonDirectivesFromDb: clearing cache...")).size(), 2);
    } else {
        EXPECT_TRUE(log.linesWith(QStringLiteral("Using cached directives")).isEmpty());
    }
    EXPECT_EQ(valueOf(QStringLiteral("memory_limit")), QStringLiteral("99M"));
    // Each load holds only the rows of its files, once.
    EXPECT_EQ(common.commonDirectives().value(QStringLiteral("8.2")).size(), 1u);
    EXPECT_EQ(common.doLoadDirectivesForFile(conn, file, true).size(), 1);
    EXPECT_TRUE(common.doLoadDirectivesForFile(conn, QStringLiteral("/other.ini"), true).isEmpty());
}

} // namespace
