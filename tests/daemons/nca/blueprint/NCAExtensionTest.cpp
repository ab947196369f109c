// The product's component tables and the name tests on extension names.
#include "NCAExtension.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

const QSet<QString> fixedIniFiles{QStringLiteral("oxlen.ini"), QStringLiteral("KovoGlobalDirectives.ini"),
                                  QStringLiteral("kovo_extension_manager.ini"), QStringLiteral("ks_ui.ini"),
                                  QStringLiteral("kovo_libraries.ini"), QStringLiteral("java_bridge_server.ini")};

// Must run first in this program: nothing has filled the tables yet.
TEST(NCAExtensionTest, IniFileSetHoldsOnlyTheFixedNamesUntilTheTablesAreFilled)
{
    EXPECT_EQ(NCAExtension::getKovoExtensionsIniFiles(), fixedIniFiles);

    EXPECT_TRUE(NCAExtension::isKovoComponent(QStringLiteral("Kovo Monitor")));
    const QSet<QString> files = NCAExtension::getKovoExtensionsIniFiles();
    EXPECT_TRUE(files.contains(QStringLiteral("monitor.ini")));
    EXPECT_TRUE(files.contains(QStringLiteral("statistics.ini")));
    EXPECT_TRUE(files.contains(QStringLiteral("url_scope.ini")));
    // 20 components share 19 ini names; kovo_extension_manager.ini is also fixed.
    EXPECT_EQ(files.size(), 19 + 6 - 1);
}

TEST(NCAExtensionTest, ComponentTables)
{
    struct Row
    {
        const char* name;
        const char* ini;
        const char* binary;
        int daemon;
        bool component;
    };
    const Row rows[] = {
        {"Kovo Statistics", "statistics.ini", "unknown.so", 0, true},
        {"Kovo Server Oxlen", "statistics.ini", "Statmod.so", -1, true},
        {"Kovo Lockload", "loader.ini", "KovoLoader.so", -1, true},
        {"Kovo URL Scope", "url_scope.ini", "unknown.so", 0, true},
        {"Kovo Monitor UI", "monitor_ui.ini", "lib/monitor_ui/%1/KovoMonitorUI.so", 2, true},
        {"Kovo Java Bridge", "jbridge.ini", "KovoJbridge.so", 4, true},
        {"Kovo Session Clustering", "sc.ini", "sesscluster.so", 3, true},
        {"Kovo Job Queue", "jobqueue.ini", "jobqueue.so", 1, true},
        {"Kovo Zazo Zodirev", "calltrace.ini", "Calltrace.so", 2, true},
        {"Kovo Deployment", "deployment.ini", "unknown.so", 0, true},
        {"Kovo Extension Manager", "kovo_extension_manager.ini", "lib/KovoExtensionManager.so", -1, true},
        {"xdebug", "", "unknown.so", -1, false},
        {"kovo monitor", "", "unknown.so", -1, false}, // case counts
        {"", "", "unknown.so", -1, false},
    };
    for (const Row& row : rows) {
        const QString name = QString::fromLatin1(row.name);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(NCAExtension::isKovoComponent(name), row.component);
        EXPECT_EQ(NCAExtension::getIniForKovoComponent(name), QString::fromLatin1(row.ini));
        EXPECT_FALSE(NCAExtension::getIniForKovoComponent(name).isNull());
        EXPECT_EQ(NCAExtension::sharedLibraryName(name), QString::fromLatin1(row.binary));
        EXPECT_EQ(NCAExtension::getRelatedDaemon(name), row.daemon);
    }
    EXPECT_EQ(NCAExtension::kovoExtensions().size(), 20);
    EXPECT_EQ(NCAExtension::kovoExtensionsDllNames().size(), 15);
    EXPECT_EQ(NCAExtension::extensionToDaemon().size(), 9);
}

TEST(NCAExtensionTest, NamePredicatesAndQuotedComparison)
{
    EXPECT_TRUE(NCAExtension::isGlobal(QStringLiteral("Unclassified")));
    EXPECT_FALSE(NCAExtension::isGlobal(QStringLiteral("unclassified")));
    EXPECT_TRUE(NCAExtension::isXDebug(QStringLiteral("xdebug")));
    EXPECT_FALSE(NCAExtension::isXDebug(QStringLiteral("XDebug")));
    EXPECT_TRUE(NCAExtension::isStatistics(QStringLiteral("Kovo Statistics")));
    EXPECT_TRUE(NCAExtension::isOxlen(QStringLiteral("Kovo Server Oxlen")));
    EXPECT_FALSE(NCAExtension::isOxlen(QStringLiteral("Kovo Statistics")));

    struct Case
    {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"  \"a\"  ", "a", true},
        {"\"a", "a\"", true},
        {"\"\"a\"\"", "a", false}, // one quote at each end only
        {"A", "a", false},
        {"\"\"", "", true},
        {"\"", "", true},
        {"a b", " a b ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(NCAExtension::compareStrings(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.equal);
    }
}

TEST(NCAExtensionTest, ThreadsReadingAtOnceSeeWholeTables)
{
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                if (NCAExtension::getRelatedDaemon(QStringLiteral("Kovo URL Scope")) != 0
                    || NCAExtension::sharedLibraryName(QStringLiteral("Kovo OPcache")) != QLatin1String("opcache.so")
                    || !NCAExtension::getKovoExtensionsIniFiles().contains(QStringLiteral("sc.ini")))
                    ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

} // namespace
