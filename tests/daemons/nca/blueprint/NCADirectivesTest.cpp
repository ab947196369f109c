// The directive blueprint tables over the node database: an SQLite file of a
// fresh installation or, built with KOVO_TEST_MARIADB, a private MariaDB
// schema, both laid out by the installation's own creation scripts.
#include "NCADirectives.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "NCAConfig.h"
#include "NCALog.h"
#include "NCANodeDbFixture.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

// Stores directive records with NCADirectives::update and checks, through the loaders and plain
// selects, which table they land in, what replaces what and what a delete leaves. The database
// tests share the connection, the log capture and the rows and exec helpers of NCANodeDbFixture.
// Many pass false to update; the metadata test relies on the default instead. The tests at the end
// need no node database and are built only without KOVO_TEST_MARIADB. PrintTo stands outside the
// anonymous namespace, beside QString itself, so that gtest finds it by argument-dependent lookup
// and shows readable text on a failure.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using Type = NCADirectives::DirectiveType;

// An optional argument left at nullptr leaves its member as the record's constructor set it. That
// differs from passing "", and the tests on NULL columns depend on the difference.
NCADirectives directive(const char* name, const char* disk, const char* iniFile, const char* extension = nullptr,
                        const char* daemon = nullptr, const char* section = nullptr, const char* version = nullptr)
{
    NCADirectives d;
    d.name = QString::fromUtf8(name);
    d.diskValue = QString::fromUtf8(disk);
    d.iniFile = QString::fromUtf8(iniFile);
    if (extension)
        d.extension = QString::fromUtf8(extension);
    if (daemon)
        d.daemon = QString::fromUtf8(daemon);
    if (section)
        d.iniSection = QString::fromUtf8(section);
    if (version)
        d.phpVersion = QString::fromUtf8(version);
    return d;
}

QStringList namesOf(const QList<NCADirectives>& list)
{
    QStringList names;
    for (const NCADirectives& d : list)
        names << d.name;
    return names;
}

// Adds a view over the four directive tables at once, so that a row in the wrong table, or one too
// many, shows up in a single comparison.
class NCADirectivesTest : public NCANodeDbFixture
{
protected:
    // Rows of every table as "TABLE|NAME|DISK_VALUE".
    QStringList whereRowsAre()
    {
        QStringList found;
        // Walks the table numbers 0 to 3 that tableName accepts. A further table would stay
        // invisible to these tests until the bound is raised.
        for (int type = 0; type < 4; ++type) {
            const QString table = NCADirectives::tableName(type);
            for (const QStringList& row : rows(QStringLiteral("select NAME, DISK_VALUE from %1").arg(table)))
                found << table + QLatin1Char('|') + row.join(QLatin1Char('|'));
        }
        // A select without an order promises none, so the lines are sorted here and callers have
        // to compare against a sorted list.
        found.sort();
        return found;
    }
};

TEST_F(NCADirectivesTest, RowsLandInTheTableTheirContentNames)
{
    struct Case
    {
        NCADirectives record;
        Type type;
    };
    // The rows pin down which property decides. The global INI file beats the extension:
    // kovo.node_id is common although its extension is Kovo Monitor. The extension name matches in
    // any case, as kOVO mONITOR shows, but the kovo_ prefix does not: kovo_x.port goes to the
    // daemons, while KOVO_upper in the same php.ini counts as a PHP directive.
    const Case cases[] = {
        {directive("kovo_monitor.enable", "1", "/k/etc/conf.d/x.ini", "kOVO mONITOR"), NCADirectives::DIRECTIVE_KOVO_EXTENSION},
        {directive("kovo_x.port", "1", "/k/php/7.2/etc/php.ini"), NCADirectives::DIRECTIVE_DAEMON},
        {directive("kovo.node_id", "1", "/k/etc/KovoGlobalDirectives.ini", "Kovo Monitor"), NCADirectives::DIRECTIVE_COMMON},
        {directive("kovo.database.host", "h", "/k/etc/kovo_database.ini"), NCADirectives::DIRECTIVE_COMMON},
        {directive("statistics.x", "1", "/k/etc/conf.d/statistics.ini"), NCADirectives::DIRECTIVE_KOVO_EXTENSION},
        {directive("oxlen.cleanup", "1", "/k/etc/conf.d/oxlen.ini"), NCADirectives::DIRECTIVE_KOVO_EXTENSION},
        {directive("apd.thing", "1", "/k/etc/apd.ini", nullptr, "apd"), NCADirectives::DIRECTIVE_DAEMON},
        {directive("KOVO_upper", "1", "/k/php/7.2/etc/php.ini"), NCADirectives::DIRECTIVE_PHP_EXTENSION},
        {directive("memory_limit", "128M", "/k/php/7.2/etc/php.ini", "Core", nullptr, nullptr, "7.2"),
         NCADirectives::DIRECTIVE_PHP_EXTENSION},
    };
    QStringList expected;
    // Copied out of the const array, so whatever update changes in the record stays within this
    // pass of the loop.
    for (Case c : cases) {
        SCOPED_TRACE(c.record.name.toStdString());
        EXPECT_EQ(c.record.getType(), c.type);
        c.record.update(conn, false);
        expected << NCADirectives::tableName(c.type) + QLatin1Char('|') + c.record.name + QLatin1Char('|') + c.record.diskValue;
    }
    expected.sort();
    EXPECT_EQ(whereRowsAre(), expected);
}

TEST_F(NCADirectivesTest, ReplaceOverwritesTheSameDirectiveAndKeepsNullsApart)
{
    const char* ini = "/k/php/7.2/etc/conf.d/it's.ini"; // a quote in a value, both dialects
    NCADirectives first = directive("display_errors", "Off", ini, "Core", nullptr, nullptr, "7.2");
    first.update(conn, false);
    // Same name, file and PHP version as the first record, so this write has to replace that row
    // and not add one. The new value carries a quote as well, so both the value and the path test
    // the escaping.
    NCADirectives again = first;
    again.diskValue = QStringLiteral("O'n");
    again.update(conn, false);
    NCADirectives otherVersion = directive("display_errors", "On", ini, "Core", nullptr, nullptr, "8.1");
    otherVersion.update(conn, false);
    // Written twice unchanged to show that a row with a section is replaced too. The next record
    // differs in section and value, and both sections must remain.
    NCADirectives sectioned = directive("kovo_gui.x", "1", "/k/gui/config/ks_ui.ini", "Kovo GUI", nullptr, "main");
    sectioned.update(conn, false);
    sectioned.update(conn, false);
    NCADirectives otherSection = directive("kovo_gui.x", "2", "/k/gui/config/ks_ui.ini", "Kovo GUI", nullptr, "other");
    otherSection.update(conn, false);

    // Three writes leave two rows, one for each PHP version. The first holds the later value O'n,
    // and unset members are stored as NULL, not as empty text. The hash column is the MD5 of the
    // path's bytes in upper-case hex.
    EXPECT_EQ(rows(QStringLiteral("select NAME, DISK_VALUE, MEMORY_VALUE, INI_SECTION, PHP_VERSION, INI_FILE_HASH "
                                  "from NCA_PHP_EXTENSIONS_DIRECTIVES order by PHP_VERSION")),
              (QList<QStringList>{
                  {"display_errors", "O'n", "NULL", "NULL", "7.2",
                   QString::fromLatin1(QCryptographicHash::hash(QByteArray(ini), QCryptographicHash::Md5).toHex().toUpper())},
                  {"display_errors", "On", "NULL", "NULL", "8.1", first.getIniFileHash()}}));
    EXPECT_EQ(rows(QStringLiteral("select DISK_VALUE, INI_SECTION from NCA_KOVO_EXTENSIONS_DIRECTIVES order by INI_SECTION")),
              (QList<QStringList>{{"1", "main"}, {"2", "other"}}));

    // The hash stays once set, and a NULL ini file comes back as an empty one.
    first.iniFile = QStringLiteral("/elsewhere.ini");
    // The path has just changed, yet the hash still equals that of otherVersion, which has the old
    // path. A record reused for another file therefore keeps its first hash unless iniFileHash is
    // reset.
    EXPECT_EQ(first.getIniFileHash(), otherVersion.getIniFileHash());
    // Inserted by hand to get a NULL ini file and to leave the other columns to the schema. The
    // checks on flags and requiresRestart below therefore show what an unset column reads as: 0
    // and 1.
    exec(QStringLiteral("insert into NCA_PHP_EXTENSIONS_DIRECTIVES (NAME, DISK_VALUE, INI_FILE, INI_FILE_HASH) "
                        "values ('x', 'v', NULL, 'H')"));
    NCADirectives read = NCADirectives::loadDirective(conn, QStringLiteral("x"), NCADirectives::DIRECTIVE_ANY,
                                                      QString(), QString());
    EXPECT_TRUE(!read.iniFile.isNull() && read.iniFile.isEmpty());
    EXPECT_TRUE(read.memoryValue.isNull() && read.extension.isNull() && read.daemon.isNull());
    EXPECT_EQ(read.iniFileHash, QStringLiteral("H"));
    EXPECT_EQ(read.flags, 0u);
    EXPECT_EQ(read.requiresRestart, 1);
    // Writing the loaded record back must leave one row. Its ini file is now stored as empty text,
    // because loading turned the NULL into "", while the other three columns stay NULL.
    read.update(conn, false);
    EXPECT_EQ(rows(QStringLiteral("select INI_FILE, MEMORY_VALUE, EXTENSION, INI_SECTION from NCA_PHP_EXTENSIONS_DIRECTIVES "
                                  "where NAME='x'")),
              (QList<QStringList>{{"", "NULL", "NULL", "NULL"}}));
}

TEST_F(NCADirectivesTest, ChangesStampTheMetadataOnlyInACluster)
{
    // Starts as true so that the false expected on SQLite has to come from lastModified itself.
    bool known = true;
    qint64 time = 0;
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    directive("memory_limit", "1", "/k/php/7.2/etc/php.ini").update(conn);
    NCADirectives::lastModified(conn, known, time);
    // Without a cluster there is no stamp to read: known becomes false, yet time is still filled
    // with a value no older than the start of the test. The log must not mention the metadata
    // table at all. The rest of the test needs MySQL.
    if (!isMySql()) {
        EXPECT_FALSE(known);
        EXPECT_GE(time, before);
        EXPECT_TRUE(log.linesWith(QStringLiteral("NCA_METADATA_TABLE")).isEmpty());
        return;
    }
    EXPECT_TRUE(known);
    // Five seconds of slack on either side let the stored stamp differ a little from this
    // process's clock.
    EXPECT_GE(time, before - 5);
    EXPECT_LE(time, QDateTime::currentSecsSinceEpoch() + 5);
    EXPECT_EQ(log.linesWith(QStringLiteral("Updating NCA_METADATA_TABLE...is done")).size(), 1);

    // An old stamp is planted before each delete. Without it, a delete within the same second as
    // the update could not be told from one that stamped nothing.
    exec(QStringLiteral("update NCA_METADATA_TABLE set LAST_UPDATED=1000"));
    NCADirectives::deleteByName(conn, QStringLiteral("memory_limit"));
    NCADirectives::lastModified(conn, known, time);
    EXPECT_GT(time, 1000);
    exec(QStringLiteral("update NCA_METADATA_TABLE set LAST_UPDATED=1000"));
    NCADirectives::deleteAll(conn, QString());
    NCADirectives::lastModified(conn, known, time);
    EXPECT_GT(time, 1000);

    // An empty table and a missing one both make the time unknown, but only the missing one is an
    // error. The count of one log line below also proves that the empty table logged nothing.
    exec(QStringLiteral("delete from NCA_METADATA_TABLE"));
    NCADirectives::lastModified(conn, known, time);
    EXPECT_FALSE(known);
    exec(QStringLiteral("drop table NCA_METADATA_TABLE"));
    NCADirectives::lastModified(conn, known, time);
    EXPECT_FALSE(known);
    EXPECT_EQ(log.linesWith(QStringLiteral("NCADirectives::lastModified error:")).size(), 1);
    NCADirectives::updateMetadata(conn); // logged, not thrown
    EXPECT_EQ(log.linesWith(QStringLiteral("NCADirectives::updateMetadata error:")).size(), 1);
}

// The threshold is tested at its edge: d0 to d49 are 50 rows and do not count as a blueprint, and
// d50 as the 51st does.
TEST_F(NCADirectivesTest, ABlueprintNeedsMoreThanFiftyPhpRows)
{
    EXPECT_FALSE(NCADirectives::isDbHasDirectives(conn));
    // The rows carry version 7.2 and a php.ini path, and names without the kovo_ prefix, so they
    // land in the PHP table that is being counted.
    for (int i = 0; i < 50; ++i)
        directive(QStringLiteral("d%1").arg(i).toUtf8().constData(), "1", "/k/php/7.2/etc/php.ini", nullptr, nullptr,
                  nullptr, "7.2")
            .update(conn, false);
    EXPECT_FALSE(NCADirectives::isDbHasDirectives(conn));
    directive("d50", "1", "/k/php/7.2/etc/php.ini", nullptr, nullptr, nullptr, "7.2").update(conn, false);
    EXPECT_TRUE(NCADirectives::isDbHasDirectives(conn));
}

// One name is stored in several tables and versions, so the value that comes back tells which row
// the search chose.
TEST_F(NCADirectivesTest, LoadDirectiveSearchesTablesInOrder)
{
    directive("shared", "php72", "/k/php/7.2/etc/php.ini", "Core", nullptr, nullptr, "7.2").update(conn, false);
    directive("shared", "php81", "/k/php/8.1/etc/php.ini", "Core", nullptr, nullptr, "8.1").update(conn, false);
    directive("shared", "common", "/k/etc/KovoGlobalDirectives.ini").update(conn, false);
    directive("kovo_d.x", "daemon", "/k/etc/apd.ini", nullptr, "apd").update(conn, false);
    directive("kovo_gui.y", "main", "/k/etc/apd.ini", nullptr, "apd", "main").update(conn, false);
    directive("kovo_gui.y", "other", "/k/etc/apd.ini", nullptr, "apd", "other").update(conn, false);

    struct Case
    {
        const char* name;
        Type type;
        const char* section;
        const char* version;
        const char* disk; // nullptr: not found
    };
    // An empty section or version does not filter. The version narrows PHP rows only: 9.9 still
    // finds the daemon row and 8.1 the common one, while 5.6 finds no PHP row. With DIRECTIVE_ANY
    // and 8.1, shared gives php81 although a common row has the same name, so the PHP table comes
    // before the common one.
    const Case cases[] = {
        {"shared", NCADirectives::DIRECTIVE_ANY, "", "", nullptr /* either PHP row */},
        {"shared", NCADirectives::DIRECTIVE_ANY, "", "8.1", "php81"},
        {"shared", NCADirectives::DIRECTIVE_COMMON, "", "8.1", "common"},
        {"kovo_d.x", NCADirectives::DIRECTIVE_DAEMON, "", "7.2", "daemon"},
        {"kovo_d.x", NCADirectives::DIRECTIVE_ANY, "", "9.9", "daemon"},
        {"kovo_gui.y", NCADirectives::DIRECTIVE_DAEMON, "other", "", "other"},
        {"shared", NCADirectives::DIRECTIVE_PHP_EXTENSION, "", "5.6", ""},
        {"absent", NCADirectives::DIRECTIVE_ANY, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(int(c.type)) + " " + c.version);
        const NCADirectives d = NCADirectives::loadDirective(conn, QString::fromLatin1(c.name), c.type,
                                                             QString::fromLatin1(c.section), QString::fromLatin1(c.version));
        // A null disk accepts either PHP row: with no version given both match and their order is
        // not fixed. An empty disk stands for a name that is not found, and other text is the
        // exact value expected.
        if (!c.disk) {
            EXPECT_EQ(d.getType(), NCADirectives::DIRECTIVE_PHP_EXTENSION);
            EXPECT_TRUE(d.diskValue.startsWith(QLatin1String("php")));
        } else if (!*c.disk) {
            // A miss is reported through a record with a null name, not by an exception. Callers
            // have to test the name, since requiresRestart is 1 in such a record too.
            EXPECT_TRUE(d.name.isNull());
            EXPECT_TRUE(d.diskValue.isNull() && d.iniFile.isNull() && d.extension.isNull());
            EXPECT_EQ(d.requiresRestart, 1);
        } else {
            EXPECT_EQ(d.diskValue, QString::fromLatin1(c.disk));
        }
    }
    // A type outside the known ones throws, unlike a missing name, which only gives an empty
    // record.
    EXPECT_THROW(NCADirectives::loadDirective(conn, QStringLiteral("x"), Type(7), QString(), QString()), KException);
}

TEST_F(NCADirectivesTest, DeletingKeepsOtherVersionsAndSpansEveryTable)
{
    directive("a", "1", "/k/php/7.2/etc/php.ini", nullptr, nullptr, nullptr, "7.2").update(conn, false);
    directive("a", "1", "/k/php/8.1/etc/php.ini", nullptr, nullptr, nullptr, "8.1").update(conn, false);
    directive("a", "1", "/k/etc/KovoGlobalDirectives.ini").update(conn, false);
    directive("b", "1", "/k/etc/conf.d/monitor.ini", "Kovo Monitor").update(conn, false);
    directive("kovo_c", "1", "/k/etc/apd.ini").update(conn, false);

    // Deleting by name takes no version: both PHP rows of a and the common one go, three rows in
    // two tables. The rows b and kovo_c stay.
    NCADirectives::deleteByName(conn, QStringLiteral("a"));
    EXPECT_EQ(whereRowsAre(), QStringList({"NCA_KOVO_DAEMONS_DIRECTIVES|kovo_c|1", "NCA_KOVO_EXTENSIONS_DIRECTIVES|b|1"}));

    directive("a", "1", "/k/php/7.2/etc/php.ini", nullptr, nullptr, nullptr, "7.2").update(conn, false);
    directive("z", "1", "/k/php/8.1/etc/php.ini", nullptr, nullptr, nullptr, "8.1").update(conn, false);
    directive("a", "1", "/k/etc/KovoGlobalDirectives.ini").update(conn, false);
    // The version limits the delete in the PHP table only. The common, daemon and product rows
    // carry no version here and go entirely, so z of version 8.1 is the one row left.
    NCADirectives::deleteAll(conn, QStringLiteral("7.2"));
    EXPECT_EQ(whereRowsAre(), QStringList({"NCA_PHP_EXTENSIONS_DIRECTIVES|z|1"}));
    // A null version removes the PHP rows of every version as well.
    NCADirectives::deleteAll(conn, QString());
    EXPECT_TRUE(whereRowsAre().isEmpty());
}

TEST_F(NCADirectivesTest, LoadersByFileStateExtensionAndDaemon)
{
    // The quote in the file name runs through the stored rows and through the file filters below,
    // so a query that pasted paths in unescaped would break.
    const char* quoted = "/k/php/7.2/etc/conf.d/o'brien.ini";
    // Builds a PHP row with the memory columns set. Passing nullptr for disk or memory gives NULL
    // and "" gives empty text; the modified-memory filter is tested with both kinds of missing
    // disk value.
    auto memoryRow = [](const char* name, const char* disk, const char* memory, int memoryOnly, const char* ini) {
        NCADirectives d = directive(name, disk, ini, "Core", nullptr, nullptr, "7.2");
        if (!disk)
            d.diskValue = QString();
        if (memory)
            d.memoryValue = QString::fromLatin1(memory);
        d.memoryOnly = memoryOnly;
        return d;
    };
    // Six rows around one filter. A row counts as modified when it is memory-only, has a disk
    // value that is neither NULL nor empty, and has a memory value that is NULL or different. So
    // null_memory (1 against NULL) and differs (1 against 2) pass, while equal (2 against 2), both
    // rows without a disk value and not_memory_only drop out.
    memoryRow("null_memory", "1", nullptr, 1, quoted).update(conn, false);
    memoryRow("differs", "1", "2", 1, "/k/php/7.2/etc/php.ini").update(conn, false);
    memoryRow("empty_disk", "", "2", 1, quoted).update(conn, false);
    memoryRow("null_disk", nullptr, "2", 1, quoted).update(conn, false);
    memoryRow("equal", "2", "2", 1, quoted).update(conn, false);
    memoryRow("not_memory_only", "1", nullptr, 0, quoted).update(conn, false);
    directive("b", "x", "/k/etc/conf.d/monitor.ini", "Kovo Monitor", nullptr, "s2").update(conn, false);
    directive("a", "x", "/k/etc/conf.d/monitor.ini", "Kovo Monitor", nullptr, "s1").update(conn, false);
    directive("kovo_d.x", "1", "/k/etc/apd.ini", nullptr, "apd").update(conn, false);

    // An empty file list selects nothing here.
    EXPECT_TRUE(NCADirectives::loadDirectivesOfFiles(conn, {}).isEmpty());
    QStringList names = namesOf(NCADirectives::loadDirectivesOfFiles(conn, {QString::fromLatin1(quoted)}));
    names.sort();
    EXPECT_EQ(names, QStringList({"empty_disk", "equal", "not_memory_only", "null_disk", "null_memory"}));
    // Not sorted by the test, so the order is part of the check: b was stored before a and must
    // still come second.
    EXPECT_EQ(namesOf(NCADirectives::loadDirectivesOfFiles(conn, {QStringLiteral("/k/etc/conf.d/monitor.ini"),
                                                                  QStringLiteral("/k/etc/apd.ini")})),
              QStringList({"a", "b", "kovo_d.x"}));

    const QStringList empty;
    const QStringList onlyQuoted{QString::fromLatin1(quoted)};
    EXPECT_EQ(namesOf(NCADirectives::loadModifiedMemoryDirectives(conn)), QStringList({"null_memory", "differs"}));
    // Unlike in loadDirectivesOfFiles, an empty list here means no filter, the same as passing no
    // list. A caller whose file list may turn out empty gets the rows of every file.
    EXPECT_EQ(namesOf(NCADirectives::loadModifiedMemoryDirectives(conn, &empty)), QStringList({"null_memory", "differs"}));
    EXPECT_EQ(namesOf(NCADirectives::loadModifiedMemoryDirectives(conn, &onlyQuoted)), QStringList({"null_memory"}));

    EXPECT_EQ(NCADirectives::loadDirectivesOfExtension(conn, QStringLiteral("Kovo Monitor")).size(), 2);
    // A null extension gives an empty list and does not pick up rows whose extension is NULL, such
    // as kovo_d.x. The daemon loader below behaves the same way.
    EXPECT_TRUE(NCADirectives::loadDirectivesOfExtension(conn, QString()).isEmpty());
    EXPECT_EQ(namesOf(NCADirectives::loadDirectivesOfDaemon(conn, QStringLiteral("apd"))), QStringList({"kovo_d.x"}));
    EXPECT_TRUE(NCADirectives::loadDirectivesOfDaemon(conn, QString()).isEmpty());

    // The map: a PHP row wins over a product row of the same name; an empty version is no wildcard.
    directive("a", "php", "/k/php/7.2/etc/php.ini", "Kovo Monitor", nullptr, nullptr, "7.2");
    // Given the same extension as the product row below, so that both rows compete for the key a
    // in the map. The file decides the table: php.ini puts this one among the PHP rows,
    // monitor.ini the other among the product rows.
    NCADirectives phpRow = directive("a", "php", "/k/php/7.2/etc/php.ini", "Mixed", nullptr, nullptr, "7.2");
    phpRow.update(conn, false);
    directive("a", "product", "/k/etc/conf.d/monitor.ini", "Mixed", nullptr, nullptr).update(conn, false);
    const QMap<QString, NCADirectives> map =
        NCADirectives::loadDirectivesOfExtensionAsMap(conn, QStringLiteral("Mixed"), QStringLiteral("7.2"));
    ASSERT_EQ(map.keys(), QStringList({"a"}));
    EXPECT_EQ(map.value(QStringLiteral("a")).diskValue, QStringLiteral("php"));
    // With no version the PHP row of 7.2 is left out, so the product row that it hid before shows
    // through.
    EXPECT_EQ(NCADirectives::loadDirectivesOfExtensionAsMap(conn, QStringLiteral("Mixed"), QString())
                  .value(QStringLiteral("a")).diskValue,
              QStringLiteral("product"));

    // Six memory rows, then b, a and kovo_d.x, then the two Mixed rows make 11. The product row a
    // without a section has not replaced the row a in section s1.
    EXPECT_EQ(NCADirectives::loadAll(conn).size(), 11);

    // Both lists go in partly filled, because getIniFilesFromDB adds to them and does not start
    // afresh. Each has one path that the database also holds and one that it does not. The known
    // path must not appear twice, the foreign one must stay, and the result comes back sorted.
    QStringList php{QStringLiteral("/z.ini"), QStringLiteral("/k/php/7.2/etc/php.ini")};
    QStringList other{QStringLiteral("/k/etc/apd.ini"), QStringLiteral("/a.ini")};
    NCADirectives::getIniFilesFromDB(conn, php, other);
    EXPECT_EQ(php, QStringList({QString::fromLatin1(quoted), "/k/php/7.2/etc/php.ini", "/z.ini"}));
    EXPECT_EQ(other, QStringList({"/a.ini", "/k/etc/apd.ini", "/k/etc/conf.d/monitor.ini"}));
}

TEST_F(NCADirectivesTest, AFailedWriteReachesTheCallerAndShowsNoPassword)
{
    // Both the disk and the memory value hold the password, since toString has to mask the two
    // separately. The name decides: x.password, which is no product directive, is masked as well.
    NCADirectives secret = directive("kovo.database.password", "s3cr3t", "/k/etc/kovo_database.ini");
    secret.memoryValue = QStringLiteral("s3cr3t");
    EXPECT_FALSE(secret.toString().contains(QLatin1String("s3cr3t")));
    EXPECT_TRUE(secret.toString().startsWith(QLatin1String("Name=kovo.database.password, DiskValue=******, MemoryValue=******")));
    NCADirectives other = directive("x.password", "p", "/k/php/7.2/etc/php.ini");
    EXPECT_TRUE(other.toString().contains(QLatin1String("DiskValue=******")));
    // An ordinary directive is printed in full, and null members appear as empty text after their
    // equals sign.
    EXPECT_EQ(directive("memory_limit", "128M", "/p.ini").toString(),
              QStringLiteral("Name=memory_limit, DiskValue=128M, MemoryValue=, Extension=, Type=2, RequiresRestart=1, file=/p.ini"));

    // The record's INI file sends it to this table, so dropping the table makes the write fail
    // with the password already in the record. The error must reach the caller, and whatever was
    // logged on the way must not contain the value.
    exec(QStringLiteral("drop table NCA_KOVO_COMMON_DIRECTIVES"));
    EXPECT_THROW(secret.update(conn), KException);
    EXPECT_TRUE(log.text().indexOf(QLatin1String("s3cr3t")) < 0);
}

#ifndef KOVO_TEST_MARIADB
TEST(NCADirectivesFilesTest, IniPathQuestions)
{
    struct Case
    {
        const char* path;
        const char* version; // nullptr: null text
    };
    // The version is the text between /php/ and the first /etc/ after it, so the path with two
    // /etc/ parts gives 8.1/lib. Something has to stand before /php/: a path that begins with it
    // has no version, and neither has one without a php directory.
    const Case cases[] = {
        {"/k/php/7.2/etc/php.ini", "7.2"},
        {"/k/php/7.1/etc/conf.d/x.ini", "7.1"},
        {"/k/php/8.1/lib/etc/x/etc/y.ini", "8.1/lib"},
        {"/php/7.2/etc/php.ini", nullptr},
        {"/k/etc/conf.d/x.ini", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const QString version = NCADirectives::getPHPVersionByIni(QString::fromLatin1(c.path));
        if (c.version)
            EXPECT_EQ(version, QString::fromLatin1(c.version));
        else
            EXPECT_TRUE(version.isNull());
    }
    EXPECT_TRUE(NCADirectives::isFileSupportsSections(QStringLiteral("/k/gui/config/ks_ui.ini")));
    // The file name is compared with its case, so the upper-case spelling is not taken for the
    // file with sections.
    EXPECT_FALSE(NCADirectives::isFileSupportsSections(QStringLiteral("/k/gui/config/KS_UI.ini")));
    EXPECT_EQ(NCADirectives::getDaemonIniFiles(QStringLiteral("/k")),
              QStringList({"/k/etc/eventd.ini", "/k/etc/taskd.ini", "/k/etc/apd.ini", "/k/etc/sessd.ini",
                           "/k/etc/nca.ini", "/k/etc/statsd.ini"}));
    // The whole statement is compared, so a column added to the common table's list has to be
    // added here too, in both halves and in the same order. An unknown type gives an empty
    // statement and no exception.
    EXPECT_EQ(NCADirectives::getReplaceIntoQueryFortype(NCADirectives::DIRECTIVE_COMMON),
              QStringLiteral("replace into NCA_KOVO_COMMON_DIRECTIVES (NAME, MEMORY_VALUE, DISK_VALUE, INI_FILE, "
                             "INI_FILE_HASH, MEMORY_ONLY, INI_SECTION, REQUIRES_RESTART) VALUES (:NAME, :MEMORY_VALUE, "
                             ":DISK_VALUE, :INI_FILE, :INI_FILE_HASH, :MEMORY_ONLY, :INI_SECTION, :REQUIRES_RESTART)"));
    EXPECT_TRUE(NCADirectives::getReplaceIntoQueryFortype(-1).isEmpty());
}

TEST(NCADirectivesFilesTest, IniFileForAMemoryOnlyDirective)
{
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")),
                                {{"kovo.webserver_type", "nginx"}});
    NCAConfig config(install.path(QStringLiteral("etc/nca.ini")));
    ASSERT_TRUE(config.loadINISettings());
    const QString existing = install.path(QStringLiteral("php/7.2/etc/conf.d/opcache.ini"));
    // The file is empty because its presence on disk is enough. That is what separates it from
    // gone.ini, which is mapped to a path that was not created.
    install.writeFile(QStringLiteral("php/7.2/etc/conf.d/opcache.ini"), "");
    // The lookup has two steps: byName turns the directive into a file name, and files turns that
    // name into a path. For opcache.enable this goes through opcache.ini to the existing file.
    const QMap<QString, QString> files{{"opcache.ini", existing}, {"gone.ini", existing + QStringLiteral(".gone")}};
    const QMap<QString, QString> byName{{"opcache.enable", "opcache.ini"}, {"gone.x", "gone.ini"}, {"blank.x", ""},
                                        {"unmapped.x", "unmapped.ini"}};
    const QString phpIni = config.getPhpIni(QStringLiteral("7.2"));
    EXPECT_EQ(NCADirectives::getIniFileForMemoryDirective(config, files, byName, QStringLiteral("opcache.enable"), "7.2"), existing);
    // Each name breaks the lookup at a different point, and each must fall back to the version's
    // php.ini: gone.x has a path with no file behind it, blank.x an empty file name, unmapped.x a
    // file name without a path, and unknown.x no entry at all.
    for (const char* name : {"gone.x", "blank.x", "unmapped.x", "unknown.x"})
        EXPECT_EQ(NCADirectives::getIniFileForMemoryDirective(config, files, byName, QString::fromLatin1(name), "7.2"), phpIni)
            << name;
}

TEST(NCADirectivesFilesTest, NothingIsReloadableBeforeSeeding)
{
    EXPECT_FALSE(NCADirectives::isDirectiveReloadable(QStringLiteral("memory_limit")));
    EXPECT_FALSE(NCADirectives::isDirectiveReloadable(QStringList()));
    // Seeds the static set directly. A list is reloadable only when each of its names is in the
    // set: a and b pass, a and c fail. An empty list is refused even with the set filled, so
    // having nothing to reload does not count as reloadable.
    NCADirectives::reloadableDirectivesSet = {QStringLiteral("a"), QStringLiteral("b")};
    EXPECT_TRUE(NCADirectives::isDirectiveReloadable(QStringList({"a", "b"})));
    EXPECT_FALSE(NCADirectives::isDirectiveReloadable(QStringList({"a", "c"})));
    EXPECT_FALSE(NCADirectives::isDirectiveReloadable(QStringList()));
    // The set is static and outlives the test, so it is emptied for others that run later in the
    // same process.
    NCADirectives::reloadableDirectivesSet.clear();
}
#endif

} // namespace
