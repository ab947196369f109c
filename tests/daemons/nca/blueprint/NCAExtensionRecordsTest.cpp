// Extension records over the node database (an SQLite file of a fresh
// installation or, built with KOVO_TEST_MARIADB, a private MariaDB schema, both
// laid out by the installation's own creation scripts), the ini line that loads
// an extension, and the component switches in a fixture installation's ini files.
#include "NCAExtension.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "NCAConfig.h"
#include "NCADirectives.h"
#include "NCALog.h"
#include "NCANodeDbFixture.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using Type = NCAExtension::EXTENSION_TYPE;

NCAExtension record(const char* name, Type type, const char* phpVersion, int installed = 1, int loaded = 1,
                    const char* iniFile = nullptr)
{
    NCAExtension e(type);
    e.name = QString::fromUtf8(name);
    e.version = QStringLiteral("1.0");
    e.installed = installed;
    e.loaded = loaded;
    if (iniFile)
        e.iniFile = QString::fromUtf8(iniFile);
    e.phpVersion = QString::fromUtf8(phpVersion);
    return e;
}

QStringList describe(const QList<NCAExtension>& list)
{
    QStringList out;
    for (const NCAExtension& e : list)
        out << QStringLiteral("%1/%2/%3").arg(e.name, e.phpVersion).arg(int(e.type));
    return out;
}

class NCAExtensionRecordsTest : public NCANodeDbFixture
{
};

TEST_F(NCAExtensionRecordsTest, RecordsGoToTheTableOfTheirTypeAndReplaceByNameAndVersion)
{
    record("curl", NCAExtension::EXTENSION_PHP, "8.2").update(conn);
    record("unset kind", NCAExtension::EXTENSION_UNSET, "8.2").update(conn);
    record("Kovo Monitor", NCAExtension::EXTENSION_KOVO_COMPONENT, "8.2").update(conn);
    record("Kem", NCAExtension::EXTENSION_KOVO, "8.2").update(conn);
    EXPECT_EQ(rows(QStringLiteral("select NAME from NCA_PHP_EXTENSIONS order by NAME")),
              (QList<QStringList>{{"curl"}, {"unset kind"}}));
    EXPECT_EQ(rows(QStringLiteral("select NAME from NCA_KOVO_EXTENSIONS order by NAME")),
              (QList<QStringList>{{"Kem"}, {"Kovo Monitor"}}));

    // A NULL id is written and the database assigns one; the record keeps its id.
    NCAExtension again = record("curl", NCAExtension::EXTENSION_PHP, "8.2", 0, 0, "/k/php/8.2/etc/conf.d/it's.ini");
    again.id = 0;
    again.version = QStringLiteral("2.0");
    again.update(conn);
    EXPECT_EQ(again.id, 0);
    record("curl", NCAExtension::EXTENSION_PHP, "7.4").update(conn);
    EXPECT_EQ(rows(QStringLiteral("select NAME, EXT_VERSION, IS_INSTALLED, IS_LOADED, PHP_VERSION from NCA_PHP_EXTENSIONS "
                                  "where NAME = 'curl' order by PHP_VERSION")),
              (QList<QStringList>{{"curl", "1.0", "1", "1", "7.4"}, {"curl", "2.0", "0", "0", "8.2"}}));

    const NCAExtension read = NCAExtension::loadByName(conn, QStringLiteral("curl"), QStringLiteral("8.2"));
    EXPECT_GT(read.id, 0);
    EXPECT_EQ(read.type, NCAExtension::EXTENSION_PHP);
    EXPECT_EQ(read.iniFile, QStringLiteral("/k/php/8.2/etc/conf.d/it's.ini"));
    EXPECT_EQ(read.version, QStringLiteral("2.0"));
    EXPECT_TRUE(read.enableDirectives.isEmpty()) << "only empty records carry the enable directives";

    // A record read back keeps its id on the next write; a NULL ini file reads as "".
    NCAExtension kovo = NCAExtension::loadByName(conn, QStringLiteral("Kem"), QStringLiteral("8.2"));
    EXPECT_EQ(kovo.type, NCAExtension::EXTENSION_KOVO);
    EXPECT_TRUE(kovo.iniFile.isEmpty() && !kovo.iniFile.isNull());
    const qint64 id = kovo.id;
    kovo.loaded = 0;
    kovo.update(conn);
    EXPECT_EQ(rows(QStringLiteral("select ID, IS_LOADED from NCA_KOVO_EXTENSIONS where NAME = 'Kem'")),
              (QList<QStringList>{{QString::number(id), "0"}}));
}

TEST_F(NCAExtensionRecordsTest, LoadersReadBothTablesPhpFirstAndLeaveUnclassifiedOut)
{
    record("shared", NCAExtension::EXTENSION_PHP, "8.2", 1, 0).update(conn);
    record("shared", NCAExtension::EXTENSION_KOVO, "8.2", 1, 1).update(conn);
    record("Unclassified", NCAExtension::EXTENSION_PHP, "8.2").update(conn);
    record("Unclassified", NCAExtension::EXTENSION_KOVO, "8.2").update(conn);
    record("curl", NCAExtension::EXTENSION_PHP, "8.2", 0, 0).update(conn);
    record("Kovo Monitor", NCAExtension::EXTENSION_KOVO_COMPONENT, "8.2").update(conn);
    record("old", NCAExtension::EXTENSION_PHP, "7.4").update(conn);

    auto sorted = [](QStringList list) {
        // Rows of one table come in the database's order; the tables' order is fixed.
        QStringList php, kovo;
        for (const QString& s : list)
            (s.endsWith(QLatin1String("/1")) ? php : kovo) << s;
        php.sort();
        kovo.sort();
        return php + kovo;
    };
    const QStringList expected{"curl/8.2/1", "shared/8.2/1", "Kovo Monitor/8.2/2", "shared/8.2/2"};
    const QStringList byPhp = describe(NCAExtension::loadByPHP(conn, QStringLiteral("8.2")));
    EXPECT_EQ(sorted(byPhp), expected);
    EXPECT_TRUE(byPhp.indexOf(QStringLiteral("shared/8.2/1")) < byPhp.indexOf(QStringLiteral("shared/8.2/2")));
    EXPECT_EQ(sorted(describe(NCAExtension::loadAll(conn, QStringLiteral("8.2")))), expected);
    EXPECT_EQ(sorted(describe(NCAExtension::loadAll(conn, QString()))),
              (QStringList{"curl/8.2/1", "old/7.4/1", "shared/8.2/1", "Kovo Monitor/8.2/2", "shared/8.2/2"}));

    const QMap<QString, NCAExtension> map = NCAExtension::loadAllAsMap(conn, QStringLiteral("8.2"));
    EXPECT_EQ(map.keys(), (QStringList{"Kovo Monitor", "curl", "shared"}));
    EXPECT_EQ(map.value(QStringLiteral("shared")).type, NCAExtension::EXTENSION_PHP);
    EXPECT_EQ(map.value(QStringLiteral("shared")).loaded, 0);

    QStringList installed = NCAExtension::getInstalledExtensions(conn, QStringLiteral("8.2"));
    EXPECT_EQ(installed.count(QStringLiteral("shared")), 2);
    EXPECT_FALSE(installed.contains(QStringLiteral("curl")));
    EXPECT_TRUE(installed.contains(QStringLiteral("Unclassified")));

    // By name: the PHP table first; "Unclassified" is found; unknown gives an empty record.
    EXPECT_EQ(NCAExtension::loadByName(conn, QStringLiteral("shared"), QStringLiteral("8.2")).type, NCAExtension::EXTENSION_PHP);
    EXPECT_EQ(NCAExtension::loadByName(conn, QStringLiteral("Unclassified"), QStringLiteral("8.2")).name,
              QStringLiteral("Unclassified"));
    const NCAExtension unknown = NCAExtension::loadByName(conn, QStringLiteral("nope"), QStringLiteral("8.2"));
    EXPECT_TRUE(unknown.name.isEmpty());
    EXPECT_EQ(unknown.id, -1);
    EXPECT_EQ(unknown.type, NCAExtension::EXTENSION_UNSET);

    struct Loaded
    {
        const char* name;
        const char* version;
        bool loaded;
    };
    for (const Loaded& l : {Loaded{"shared", "8.2", false}, Loaded{"Kovo Monitor", "8.2", true},
                            Loaded{"old", "7.4", true}, Loaded{"old", "8.2", false}, Loaded{"nope", "8.2", false}})
        EXPECT_EQ(NCAExtension::isLoaded(QString::fromLatin1(l.name), conn, QString::fromLatin1(l.version)), l.loaded)
            << l.name << " " << l.version;

    // A name with a quote is a value, not SQL.
    record("it's", NCAExtension::EXTENSION_PHP, "8.2").update(conn);
    EXPECT_TRUE(NCAExtension::isLoaded(QStringLiteral("it's"), conn, QStringLiteral("8.2")));

    exec(QStringLiteral("drop table NCA_PHP_EXTENSIONS"));
    EXPECT_FALSE(NCAExtension::isLoaded(QStringLiteral("curl"), conn, QStringLiteral("8.2")));
    EXPECT_EQ(log.linesWith(QStringLiteral("NCATask::isExtensionLoaded( curl ) : error:")).size(), 1);
    EXPECT_THROW(NCAExtension::loadByPHP(conn, QStringLiteral("8.2")), KException);
    EXPECT_THROW(record("x", NCAExtension::EXTENSION_PHP, "8.2").update(conn), KException);
}

TEST_F(NCAExtensionRecordsTest, DeletesByVersionAndByName)
{
    for (const char* version : {"7.4", "8.2"}) {
        record("curl", NCAExtension::EXTENSION_PHP, version).update(conn);
        record("Kovo Monitor", NCAExtension::EXTENSION_KOVO_COMPONENT, version).update(conn);
        record("mbstring", NCAExtension::EXTENSION_PHP, version).update(conn);
    }
    NCAExtension::deleteByName(conn, QStringLiteral("curl"));
    EXPECT_EQ(describe(NCAExtension::loadAll(conn, QString())).filter(QStringLiteral("curl")), QStringList());
    NCAExtension::deleteAll(conn, QStringLiteral("7.4"));
    QStringList left = describe(NCAExtension::loadAll(conn, QString()));
    left.sort();
    EXPECT_EQ(left, (QStringList{"Kovo Monitor/8.2/2", "mbstring/8.2/1"}));
    NCAExtension::deleteAll(conn, QString());
    EXPECT_TRUE(NCAExtension::loadAll(conn, QString()).isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("Deleting all extensions info from the database... done")).size(), 2);
    EXPECT_EQ(log.linesWith(QStringLiteral("Deleting extension: curl ... done")).size(), 1);
}

TEST_F(NCAExtensionRecordsTest, WritingTheStatisticsComponentKeepsItsSwitchInTheBlueprint)
{
    NCADirectives enable;
    enable.name = QStringLiteral("kovo_statistics.enable");
    enable.diskValue = QStringLiteral("1");
    enable.extension = QStringLiteral("Kovo Statistics");
    enable.iniFile = QStringLiteral("/k/php/8.2/etc/conf.d/statistics.ini");
    enable.update(conn, false);

    NCAExtension statistics = record("Kovo Statistics", NCAExtension::EXTENSION_KOVO_COMPONENT, "8.2", 1, 0);
    statistics.update(conn);
    auto diskValue = [this] {
        return rows(QStringLiteral("select DISK_VALUE from NCA_KOVO_EXTENSIONS_DIRECTIVES where NAME = 'kovo_statistics.enable'"));
    };
    EXPECT_EQ(diskValue(), (QList<QStringList>{{"0"}}));
    statistics.loaded = 1;
    statistics.update(conn);
    EXPECT_EQ(diskValue(), (QList<QStringList>{{"1"}}));
    EXPECT_EQ(rows(QStringLiteral("select IS_LOADED from NCA_KOVO_EXTENSIONS where NAME = 'Kovo Statistics'")),
              (QList<QStringList>{{"1"}}));

    // Without the directive in the blueprint, only the record is written; another
    // component never touches the directive.
    NCAExtension monitor = record("Kovo Monitor", NCAExtension::EXTENSION_KOVO_COMPONENT, "8.2", 1, 0);
    monitor.update(conn);
    EXPECT_EQ(diskValue(), (QList<QStringList>{{"1"}}));
    exec(QStringLiteral("delete from NCA_KOVO_EXTENSIONS_DIRECTIVES"));
    statistics.loaded = 0;
    statistics.update(conn);
    EXPECT_TRUE(diskValue().isEmpty());
    EXPECT_EQ(rows(QStringLiteral("select IS_LOADED from NCA_KOVO_EXTENSIONS where NAME = 'Kovo Statistics'")),
              (QList<QStringList>{{"0"}}));

    // A failing directive write leaves the record written and reaches the caller.
    enable.update(conn, false);
    exec(QStringLiteral("drop table NCA_KOVO_EXTENSIONS_DIRECTIVES"));
    statistics.loaded = 1;
    EXPECT_THROW(statistics.update(conn), KException);
    EXPECT_EQ(rows(QStringLiteral("select IS_LOADED from NCA_KOVO_EXTENSIONS where NAME = 'Kovo Statistics'")),
              (QList<QStringList>{{"1"}}));
}

#ifndef KOVO_TEST_MARIADB

TEST(NCAExtensionLineTest, TheIniLineThatLoadsAnExtension)
{
    struct Case
    {
        const char* name;
        const char* extensionId;
        const char* binary;
        bool fromTable; // a record read from a table has no enable-directive table
        const char* keys;
        const char* value;
    };
    const Case cases[] = {
        {"xdebug", "xdebug", "", false, "kovo_extension", "xdebug.so"},
        {"curl", "curl", "", false, "extension", "curl.so"},
        {"Kovo Monitor", "monitor", "", false, "kovo_extension_manager.extension.monitor,kovo_monitor.enable", "KovoMonitor.so"},
        {"Kovo Monitor", "monitor", "", true, "kovo_extension_manager.extension.monitor", "KovoMonitor.so"},
        {"Kovo Monitor", "monitor", "lib/Mon.so", false, "kovo_extension_manager.extension.monitor,kovo_monitor.enable", "lib/Mon.so"},
        {"Kovo Server Oxlen", "statistics", "", false, "kovo_extension_manager.extension.statistics", "Statmod.so"},
        {"Kovo Statistics", "statistics", "", false, "kovo_extension_manager.extension.statistics", "statistics.so"},
        {"Kovo Session Clustering", "sc", "", false, "kovo_extension_manager.extension.sc,kovo_sc.enable", "sesscluster.so"},
        {"Kovo Utils", "utils", "", false, "kovo_extension_manager.extension.utils", "KovoUtils.so"},
        {"Kovo Debugger", "other", "", false, "kovo_extension_manager.extension.other", "NoSuchBinary.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.fromTable ? " (read)" : ""));
        NCAExtension e(NCAExtension::EXTENSION_UNSET);
        if (c.fromTable)
            e.enableDirectives.clear();
        e.name = QString::fromLatin1(c.name);
        e.extensionId = QString::fromLatin1(c.extensionId);
        e.binary = QString::fromLatin1(c.binary);
        EXPECT_EQ(e.getDirectiveKey().join(QLatin1Char(',')), QString::fromLatin1(c.keys));
        EXPECT_EQ(e.getDirectiveValue(QStringLiteral("/unused")), QString::fromLatin1(c.value));
    }
    const char* const binaries[][2] = {
        {"calltrace", "Calltrace.so"}, {"datacache", "KovoDataCache.so"}, {"debugger", "KovoDebugger.so"},
        {"jbridge", "KovoJbridge.so"}, {"jobqueue", "jobqueue.so"}, {"monitor_ui", "KovoMonitorUI.so"},
        {"opcache", "opcache.so"}, {"pagecache", "KovoPageCache.so"}, {"", "NoSuchBinary.so"}};
    for (const auto& b : binaries) {
        NCAExtension e;
        e.extensionId = QString::fromLatin1(b[0]);
        EXPECT_EQ(e.getExtBinary(), QString::fromLatin1(b[1])) << b[0];
    }
    EXPECT_EQ(NCAExtension().enableDirectives.size(), 8);
    EXPECT_EQ(NCAExtension().enableDirectives.value(QStringLiteral("Kovo Lockload")), QStringLiteral("kovo_loader.enable"));
}

class NCAExtensionSwitchesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        previousLog = NCA_LOG;
        NCA_LOG = log.id();
        KDebug::setDebugLevel(NCA_LOG, KDebug::KDBG3);
        install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), "memory_limit = 128M\n");
        ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/8.2")), install.path(QStringLiteral("php/active"))));
    }
    void TearDown() override { NCA_LOG = previousLog; }

    QString conf(const char* file) const { return install.path(QStringLiteral("php/8.2/etc/conf.d/")) + QLatin1String(file); }

    TestInstallation install;
    TestLogCapture log;
    KDebug::StreamId previousLog = KDebug::STDERR;
};

TEST_F(NCAExtensionSwitchesTest, StatisticsAndOxlenAreSwitchedInTheirIniFiles)
{
    const QString root = install.root();
    EXPECT_EQ(NCAExtension::getStatisticsIniFile(root), conf("statistics.ini"));
    EXPECT_EQ(NCAExtension::getOxlenIniFile(root), conf("oxlen.ini"));

    install.writeFile(QStringLiteral("php/8.2/etc/conf.d/statistics.ini"),
                      "; statistics\n[statistics]\nkovo_statistics.enable = 0\nkovo_statistics.other = 5\n");
    install.writeFile(QStringLiteral("php/8.2/etc/conf.d/oxlen.ini"), "oxlen.enable=1\n; keep\n");

    EXPECT_FALSE(NCAExtension::isStatisticsEnabled(root));
    NCAExtension::enableKovoStatistics(true, root);
    EXPECT_TRUE(NCAExtension::isStatisticsEnabled(root));
    const QString statistics = QString::fromUtf8(TestFiles::read(conf("statistics.ini")));
    EXPECT_TRUE(statistics.startsWith(QLatin1String("; statistics\n[statistics]\n"))) << statistics.toStdString();
    EXPECT_TRUE(statistics.contains(QLatin1String("kovo_statistics.other")));
    NCAExtension::enableKovoStatistics(false, root);
    EXPECT_FALSE(NCAExtension::isStatisticsEnabled(root));

    NCAExtension::enableOxlen(false, root);
    QString oxlen = QString::fromUtf8(TestFiles::read(conf("oxlen.ini")));
    EXPECT_TRUE(oxlen.contains(QRegularExpression(QStringLiteral("^oxlen.enable\\s*=\\s*\"?0\"?$"),
                                                  QRegularExpression::MultilineOption)))
        << oxlen.toStdString();
    EXPECT_TRUE(oxlen.contains(QLatin1String("; keep")));
    NCAExtension::enableOxlen(true, root);
    oxlen = QString::fromUtf8(TestFiles::read(conf("oxlen.ini")));
    EXPECT_TRUE(oxlen.contains(QRegularExpression(QStringLiteral("^oxlen.enable\\s*=\\s*\"?1\"?$"),
                                                  QRegularExpression::MultilineOption)))
        << oxlen.toStdString();
    EXPECT_EQ(log.linesWith(QStringLiteral("Enabled 'Kovo Statistics'")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("Disabled 'Kovo Server Oxlen'")).size(), 1);

    // A file without the switch keeps it absent; the line is logged all the same.
    install.writeFile(QStringLiteral("php/8.2/etc/conf.d/statistics.ini"), "kovo_statistics.other = 5\n");
    NCAExtension::enableKovoStatistics(true, root);
    EXPECT_EQ(TestFiles::read(conf("statistics.ini")).trimmed(), QByteArray("kovo_statistics.other = 5"));
    EXPECT_EQ(log.linesWith(QStringLiteral("Enabled 'Kovo Statistics'")).size(), 2);
    EXPECT_FALSE(NCAExtension::isStatisticsEnabled(root));
    QFile::remove(conf("statistics.ini"));
    NCAExtension::enableKovoStatistics(true, root);
    EXPECT_FALSE(QFile::exists(conf("statistics.ini"))) << "a missing file is not made";
    EXPECT_FALSE(NCAExtension::isStatisticsEnabled(root));
}

TEST_F(NCAExtensionSwitchesTest, StatisticsIsEnabledOnlyByOneOrOn)
{
    struct Case
    {
        const char* value;
        bool enabled;
    };
    for (const Case& c : {Case{"1", true}, Case{"On", true}, Case{"  oN  ", true}, Case{"ON", true}, Case{"0", false},
                          Case{"off", false}, Case{"true", false}, Case{"yes", false}, Case{"", false}}) {
        install.writeFile(QStringLiteral("php/8.2/etc/conf.d/statistics.ini"),
                          QByteArray("kovo_statistics.enable = ") + c.value + "\n");
        EXPECT_EQ(NCAExtension::isStatisticsEnabled(install.root()), c.enabled) << '"' << c.value << '"';
    }
}

TEST_F(NCAExtensionSwitchesTest, TheIniFileThatLoadsAnExtension)
{
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")), {{"kovo.webserver_type", "nginx"}});
    install.writeFile(QStringLiteral("php/8.2/etc/conf.d/a_quoted.ini"), "extension = \"quoted.so\"\n");
    install.writeFile(QStringLiteral("php/8.2/etc/conf.d/b_path.ini"), "extension = /opt/lib/pathed.so\n");
    install.writeFile(QStringLiteral("php/8.2/etc/conf.d/c_plain.ini"), "extension=plain.so\n");
    install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), "memory_limit = 128M\nextension = inphp.so\n");
    NCAConfig config(install.path(QStringLiteral("etc/nca.ini")));
    ASSERT_TRUE(config.loadINISettings());

    const QString phpIni = config.getPhpIni(QString());
    struct Case
    {
        const char* name;
        QString file;
    };
    const Case cases[] = {
        {"quoted", conf("a_quoted.ini")},
        {"plain", conf("c_plain.ini")},
        {"inphp", phpIni},
        {"pathed", phpIni}, // a directory before the binary name does not match
        {"absent", phpIni},
    };
    for (const Case& c : cases) {
        const QString found = NCAExtension::locateIniFileForExtension(config, QString::fromLatin1(c.name));
        EXPECT_EQ(QFileInfo(found).canonicalFilePath(), QFileInfo(c.file).canonicalFilePath()) << c.name;
    }
}

#endif // KOVO_TEST_MARIADB

} // namespace
