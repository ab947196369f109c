// The extension map of a PHP version, read from a small map written for these
// tests into a fixture installation with an active PHP version, its extensions
// directory and its ini files.
#include "NCAPHPExtensionsData.h"

#include "KException.h"
#include "KJSONRoot.h"
#include "NCAExtensionMapJson.h"
#include "NCAExtensionsData.h"
#include "NCALog.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

const QString VERSION = QStringLiteral("8.2");

class NCAPHPExtensionsDataTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        previousLog = NCA_LOG;
        NCA_LOG = log.id();
        KDebug::setDebugLevel(NCA_LOG, KDebug::KDBG3);
        for (const char* file : {"php/8.2/etc/php.ini", "php/8.2/etc/conf.d/curl.ini", "php/8.2/lib/ext/curl.so",
                                 "php/8.2/lib/ext/KovoMonitor.so", "php/8.2/lib/ext/debug/xdebug.so"})
            install.writeFile(QString::fromLatin1(file), "; placeholder\n");
        QFile fixture(TestInstallation::sourceDir() + QStringLiteral("/tests/daemons/nca/data/kovo_extensions_map.json"));
        ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
        install.writeFile(QStringLiteral("php/8.2/share/kovo_extensions_map.json"), fixture.readAll());
        ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/8.2")), install.path(QStringLiteral("php/active"))));
    }
    void TearDown() override { NCA_LOG = previousLog; }

    QString mapFile() const { return install.path(QStringLiteral("php/8.2/share/kovo_extensions_map.json")); }
    QString confD() const { return install.path(QStringLiteral("php/8.2/etc/conf.d")); }

    NCAPHPExtensionsData loadFixture()
    {
        NCAPHPExtensionsData data;
        data.load(mapFile(), install.root(), confD(), VERSION);
        return data;
    }

    TestInstallation install;
    TestLogCapture log;
    KDebug::StreamId previousLog = KDebug::STDERR;
};

TEST_F(NCAPHPExtensionsDataTest, EntriesBecomeExtensionsAndDaemonsOfTheirKind)
{
    const NCAPHPExtensionsData data = loadFixture();
    EXPECT_TRUE(data.loaded);
    EXPECT_EQ(data.installDir, install.root());
    EXPECT_EQ(data.scanDir, confD());
    // "Kovo Lockload" leaves no trace; an entry without "name" keeps its key.
    EXPECT_EQ(data.extensions.keys(),
              (QStringList{"Core", "Kovo Monitor", "Kovo Server Oxlen", "Kovo Statistics", "KovoGlobalDirectives",
                           "Unclassified", "curl", "mbstring", "xdebug"}));
    EXPECT_EQ(data.daemons.keys(), (QStringList{"database", "sessd", "taskd"}));
    EXPECT_FALSE(data.directives.contains(QStringLiteral("kovo_loader.enable")));
    EXPECT_FALSE(data.moduleDirectives.contains(QStringLiteral("Kovo Lockload")));
    for (const QString& key : data.directiveDefaults.keys())
        EXPECT_FALSE(key.startsWith(QLatin1String("kovo_loader."))) << key.toStdString();

    struct Case
    {
        const char* name;
        bool daemon;
        NCAExtension::EXTENSION_TYPE type;
        int installed;
    };
    const Case cases[] = {
        {"curl", false, NCAExtension::EXTENSION_PHP, 1},
        {"xdebug", false, NCAExtension::EXTENSION_PHP, 1},     // found in a sub-directory
        {"mbstring", false, NCAExtension::EXTENSION_PHP, 0},   // no mbstring.so
        {"Core", false, NCAExtension::EXTENSION_PHP, 0},       // grouping entry, no module
        {"Unclassified", false, NCAExtension::EXTENSION_PHP, 1},
        {"KovoGlobalDirectives", false, NCAExtension::EXTENSION_PHP, 0},
        {"Kovo Monitor", false, NCAExtension::EXTENSION_KOVO_COMPONENT, 1},
        {"Kovo Server Oxlen", false, NCAExtension::EXTENSION_KOVO_COMPONENT, 0}, // no Statmod.so
        {"Kovo Statistics", false, NCAExtension::EXTENSION_KOVO_COMPONENT, 1},   // library "unknown.so"
        {"taskd", true, NCAExtension::EXTENSION_PHP, 1},   // "kemExtension" false
        {"sessd", true, NCAExtension::EXTENSION_KOVO, 1},  // "kemExtension" true
        {"database", true, NCAExtension::EXTENSION_UNSET, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        const NCAExtension record = (c.daemon ? data.daemons : data.extensions).value(name);
        EXPECT_EQ(record.name, name);
        EXPECT_EQ(record.type, c.type);
        EXPECT_EQ(record.installed, c.installed);
        EXPECT_EQ(record.loaded, 0);
        EXPECT_EQ(record.phpVersion, VERSION);
        EXPECT_EQ(record.id, -1);
    }
    const NCAExtension monitor = data.extensions.value(QStringLiteral("Kovo Monitor"));
    EXPECT_EQ(monitor.iniFile, QStringLiteral("monitor.ini"));
    EXPECT_EQ(monitor.extensionId, QStringLiteral("monitor"));
    EXPECT_EQ(monitor.subPath, QStringLiteral("monitor"));
    EXPECT_TRUE(monitor.binary.isEmpty());
}

TEST_F(NCAPHPExtensionsDataTest, DirectivesCarryOwnerDefaultAndRestart)
{
    const NCAPHPExtensionsData data = loadFixture();
    struct Case
    {
        const char* name;
        const char* daemon;
        const char* extension;
        const char* iniFile;
        bool requiresRestart;
        const char* defaultValue;
    };
    const Case cases[] = {
        {"memory_limit", "", "Core", "", true, "128M"},
        // A value restricted to Windows and one without restrictions: none applies.
        {"display_errors", "", "Core", "", false, ""},
        // The only value is taken whatever its restriction says.
        {"curl.cainfo", "", "curl", "curl.ini", true, "/etc/ssl/cert.pem"},
        // Only Unix and Windows restrictions: no Linux value.
        {"mbstring.language", "", "mbstring", "mbstring.ini", true, ""},
        {"kovo_monitor.enable", "", "Kovo Monitor", "monitor.ini", true, "1"},
        // A Linux restriction in any letter case, behind another system.
        {"kovo_monitor.buffer", "", "Kovo Monitor", "monitor.ini", false, "64"},
        {"kovo_monitor.note", "", "Kovo Monitor", "monitor.ini", true, "%INSTALL_DIR%/var/note"},
        {"kovo_jobqueue.execute_jobs", "taskd", "", "taskd.ini", false, "1"},
        {"kovo_sessd.port", "sessd", "", "sessd.ini", true, "34567"},
        {"kovo.database.host", "database", "", "kovo_database.ini", true, "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        NCADirectiveDetails details;
        ASSERT_TRUE(data.getDirectiveDetails(name, details));
        EXPECT_EQ(details.name, name);
        EXPECT_EQ(details.daemon, QString::fromLatin1(c.daemon));
        EXPECT_EQ(details.extension, QString::fromLatin1(c.extension));
        EXPECT_EQ(details.iniFile, QString::fromLatin1(c.iniFile));
        EXPECT_EQ(details.requiresRestart, c.requiresRestart);
        EXPECT_EQ(details.defaultValue, QString::fromLatin1(c.defaultValue));
        EXPECT_EQ(data.directiveIniFiles.value(name), QString::fromLatin1(c.iniFile));
    }
    NCADirectiveDetails untouched;
    untouched.name = QStringLiteral("kept");
    EXPECT_FALSE(data.getDirectiveDetails(QStringLiteral("no.such"), untouched));
    EXPECT_EQ(untouched.name, QStringLiteral("kept"));

    // Defaults are found by the ini file's name, wherever the file lies.
    EXPECT_EQ(data.getDirectiveDefautlValue(QStringLiteral("kovo_monitor.buffer"), QStringLiteral("/any/where/monitor.ini")),
              QStringLiteral("64"));
    EXPECT_EQ(data.getDirectiveDefautlValue(QStringLiteral("kovo_monitor.buffer"), QStringLiteral("monitor.ini")),
              QStringLiteral("64"));
    EXPECT_TRUE(data.getDirectiveDefautlValue(QStringLiteral("kovo_monitor.buffer"), QStringLiteral("/x/other.ini")).isEmpty());

    struct Owner
    {
        const char* name;
        bool kovo;
    };
    for (const Owner& o : {Owner{"kovo_monitor.enable", true}, Owner{"kovo_jobqueue.execute_jobs", true},
                           Owner{"kovo.database.host", true}, Owner{"memory_limit", false},
                           Owner{"kovo.node_id", false}, Owner{"no.such", false}})
        EXPECT_EQ(data.isKovoDirective(QString::fromLatin1(o.name)), o.kovo) << o.name;

    QList<NCADirectiveDetails> list;
    ASSERT_TRUE(data.getDirectiveDetailsForModule(QStringLiteral("Kovo Monitor"), list));
    QStringList names;
    for (const NCADirectiveDetails& d : list)
        names << d.name;
    EXPECT_EQ(names, (QStringList{"kovo_monitor.enable", "kovo_monitor.buffer", "kovo_monitor.note"}));
    ASSERT_TRUE(data.getDirectiveDetailsForModule(QStringLiteral("taskd"), list));
    EXPECT_EQ(list.size(), 1);
    EXPECT_FALSE(data.getDirectiveDetailsForModule(QStringLiteral("Kovo Lockload"), list));
    EXPECT_EQ(list.size(), 1) << "left untouched";

    // The kinds, kind 9 included, are read once for the process.
    const KScanDirDirectiveInfoMultimap_t& kinds = NCAExtensionMapJson::get().metadata;
    ASSERT_EQ(kinds.count(QStringLiteral("kovo_monitor.note")), 1u);
    EXPECT_EQ(kinds.find(QStringLiteral("kovo_monitor.note"))->second.kind, 9);
    EXPECT_EQ(kinds.find(QStringLiteral("memory_limit"))->second.kind, 5);
    EXPECT_EQ(kinds.count(QStringLiteral("kovo_loader.enable")), 1u) << "the kinds come from every entry";
}

TEST_F(NCAPHPExtensionsDataTest, IniLinesAndFilesThatEnableExtensions)
{
    const NCAPHPExtensionsData data = loadFixture();
    const QString active = QFile::symLinkTarget(install.path(QStringLiteral("php/active")));
    struct Case
    {
        const char* name;
        const char* key;
        const char* value;
        const char* iniFile;
        const char* secondKey;
    };
    const Case cases[] = {
        {"Kovo Monitor", "kovo_extension_manager.extension.monitor", "KovoMonitor.so", "monitor.ini", "kovo_monitor.enable"},
        // The binary follows the extension id, which for this entry names no known binary.
        {"Kovo Server Oxlen", "kovo_extension_manager.extension.statistics", "NoSuchBinary.so", "statistics.ini", "-"},
        {"Kovo Statistics", "kovo_extension_manager.extension.statistics", "statistics.so", "statistics.ini", "-"},
        {"xdebug", "kovo_extension", "xdebug.so", "xdebug.ini", "-"},
        {"curl", "extension", "curl.so", "curl.ini", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString key = QStringLiteral("-");
        QString value;
        QString iniPath;
        QString secondKey = QStringLiteral("-");
        ASSERT_TRUE(data.getExtensionINILine(QString::fromLatin1(c.name), key, value, iniPath, secondKey));
        EXPECT_EQ(key, QString::fromLatin1(c.key));
        EXPECT_EQ(value, QString::fromLatin1(c.value));
        EXPECT_EQ(iniPath, active + QStringLiteral("/etc/conf.d/") + QString::fromLatin1(c.iniFile));
        EXPECT_EQ(secondKey, QString::fromLatin1(c.secondKey));
    }
    QString key = QStringLiteral("k"), value = QStringLiteral("v"), path = QStringLiteral("p"), second = QStringLiteral("s");
    EXPECT_FALSE(data.getExtensionINILine(QStringLiteral("taskd"), key, value, path, second)) << "daemons load nothing";
    EXPECT_EQ(key + value + path + second, QStringLiteral("kvps"));

    EXPECT_EQ(data.getSuitableINIFileForExtension(QStringLiteral("Kovo Monitor")),
              install.root() + QStringLiteral("/etc/conf.d/monitor.ini"));
    EXPECT_EQ(data.getSuitableINIFileForExtension(QStringLiteral("curl")), active + QStringLiteral("/etc/conf.d/curl.ini"));
    // No mbstring.ini, and an unknown name: the active php.ini.
    const QString phpIni = install.path(QStringLiteral("php/8.2/etc/php.ini"));
    EXPECT_EQ(QDir::cleanPath(data.getSuitableINIFileForExtension(QStringLiteral("mbstring"))), phpIni);
    EXPECT_EQ(QDir::cleanPath(data.getSuitableINIFileForExtension(QStringLiteral("no_such"))), phpIni);
}

TEST_F(NCAPHPExtensionsDataTest, ABadMapFileIsReportedAndLeavesTheDataUnloaded)
{
    struct Case
    {
        const char* content; // nullptr: no file
        const char* error;
    };
    // The kinds are read once per process: start as a fresh process would.
    NCAExtensionMapJson::get().clear();
    const Case cases[] = {
        {nullptr, "Could not load extensions info from file %1. No such file or directory"},
        {"{\"a\": ", "NULL json pointer!"},
        {"[{\"name\": \"curl\"}]", "Could not load extensions info from file %1. The map is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const QString path = install.path(QStringLiteral("share/bad_map.json"));
        QFile::remove(path);
        if (c.content)
            install.writeFile(QStringLiteral("share/bad_map.json"), c.content);
        NCAPHPExtensionsData data;
        data.extensions.insert(QStringLiteral("old"), NCAExtension());
        try {
            data.load(path, install.root(), confD(), VERSION);
            ADD_FAILURE() << "no exception";
        } catch (const KException& e) {
            QString expected = QString::fromLatin1(c.error);
            expected.replace(QLatin1String("%1"), path);
            EXPECT_EQ(QString::fromUtf8(e.what()), expected);
        }
        EXPECT_FALSE(data.loaded);
        EXPECT_TRUE(data.extensions.isEmpty());
        EXPECT_TRUE(data.directives.isEmpty());
    }
    EXPECT_FALSE(log.linesWith(QStringLiteral("failed to load directives metadata from file")).isEmpty());
    EXPECT_TRUE(NCAExtensionMapJson::get().metadata.empty()) << "no half-read kinds";

    // A good map still loads afterwards, and the first good map's kinds stay.
    loadFixture();
    install.writeFile(QStringLiteral("share/other_map.json"),
                      "{\"Other\": {\"directives\": {\"memory_limit\": {\"type\": 1}}}}");
    NCAPHPExtensionsData other;
    other.load(install.path(QStringLiteral("share/other_map.json")), install.root(), confD(), QStringLiteral("7.4"));
    EXPECT_TRUE(other.loaded);
    EXPECT_EQ(NCAExtensionMapJson::get().metadata.find(QStringLiteral("memory_limit"))->second.kind, 5);

    // Loading again replaces the tables (the module lists do not double up); a
    // reload that fails leaves the object unloaded.
    NCAPHPExtensionsData data = loadFixture();
    data.load(mapFile(), install.root(), confD(), VERSION);
    EXPECT_EQ(data.moduleDirectives.value(QStringLiteral("Kovo Monitor")).size(), 3);
    EXPECT_THROW(data.load(install.path(QStringLiteral("share/bad_map.json")), install.root(), confD(), VERSION), KException);
    EXPECT_FALSE(data.loaded);
    EXPECT_TRUE(data.moduleDirectives.isEmpty());
}

TEST(NCAPHPExtensionsDataDefaultsTest, DefaultValueRules)
{
    struct Case
    {
        const char* directive;
        const char* expected;
    };
    const Case cases[] = {
        {R"({})", ""},
        {R"({"defaultValues": "x"})", ""},
        {R"({"defaultValues": []})", ""},
        {R"({"defaultValues": [{"fixed": "a", "restrictions": [{"os": "darwin"}]}]})", "a"},
        {R"({"defaultValues": [{"restrictions": [{"os": "linux-x86_64"}]}]})", ""},
        {R"({"defaultValues": [{"fixed": "w", "restrictions": [{"os": "WindowsAll"}]}, {"fixed": "plain"}]})", ""},
        {R"({"defaultValues": [{"fixed": "u", "restrictions": [{"os": "UnixAll"}]}, {"fixed": "l", "restrictions": [{"os": "linux-ppc64le"}]}]})", "l"},
        {R"({"defaultValues": [{"fixed": "p", "restrictions": [{"product": "linux"}]}, {"fixed": "q", "restrictions": {"os": "linux"}}]})", ""},
        {R"({"defaultValues": [{"fixed": "n", "restrictions": [{"os": 5}]}, {"fixed": "L", "restrictions": [{"os": "LINUX-x86_64"}]}]})", "L"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directive);
        const KJSONRoot root(QByteArray(c.directive));
        EXPECT_EQ(NCAPHPExtensionsData::readDefaultValue(root.toElement()), QString::fromLatin1(c.expected));
    }
}

TEST(NCAExtensionsDataTest, ALookupOfAMissingVersionGivesAnUnloadedEntry)
{
    NCAExtensionsData::_activePHPVersion = QStringLiteral("8.2");
    NCAExtensionsData::get(QStringLiteral("8.2")).installDir = QStringLiteral("/k");
    EXPECT_EQ(NCAExtensionsData::get(QString()).installDir, QStringLiteral("/k"));
    EXPECT_FALSE(NCAExtensionsData::get(QStringLiteral("9.9")).loaded);

    // Lookups from two threads at once, as the main and the scheduler thread do.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                NCAExtensionsData::get(QStringLiteral("%1.%2").arg(t).arg(i % 20)).scanDir = QStringLiteral("x");
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(NCAExtensionsData::_extensionsData.size(), 2 + 4 * 20);
    EXPECT_EQ(NCAExtensionsData::get(QString()).installDir, QStringLiteral("/k"));
}

} // namespace
