// Running directive values: the active PHP version through the internal web
// server (PHP's built-in server), any other through the real command-line
// interpreter installed under <install>/php/<version>/bin/php.
#include "NCAMemoryDirectives.h"
#include "KException.h"
#include "NCAConfig.h"
#include "TestInstallation.h"
#include "TestPhpServer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>

#include <gtest/gtest.h>

namespace
{
class NCAMemoryDirectivesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        ASSERT_TRUE(php.isReady()) << "php -S did not start";
        config._installDir = install.root();
        config._userWebServerIp = QStringLiteral("127.0.0.1");
        config._userWebServerPort = php.port();
        const QString cli = QStandardPaths::findExecutable(QStringLiteral("php8.2"));
        ASSERT_FALSE(cli.isEmpty()) << "php8.2 is not installed";
        for (const char* version : {"8.2", "8.1"}) {
            const QString dir = install.path(QStringLiteral("php/%1").arg(QLatin1String(version)));
            ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/bin")));
            ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/lib")));
            install.writeFile(QStringLiteral("php/%1/etc/php.ini").arg(QLatin1String(version)),
                              "memory_limit = 77M\nprecision = 11\n");
        }
        // 8.1 has no interpreter: its run fails.
        ASSERT_TRUE(QFile::link(cli, install.path(QStringLiteral("php/8.2/bin/php"))));
        ASSERT_TRUE(QFile::link(TestInstallation::sourceDir() + QStringLiteral("/tests/support/php/DuduVizaza"),
                                install.path(QStringLiteral("DuduVizaza"))));
        NCAMemoryDirectives::setWebServerWaitLimitMs(120000);
    }
    void TearDown() override
    {
        NCAMemoryDirectives::setWebServerWaitLimitMs(120000);
        NCAMemoryDirectives::setWebServerRetryPauseMs(2000);
    }

    void setActive(const QString& version)
    {
        QFile::remove(install.path(QStringLiteral("php/active")));
        if (!version.isEmpty()) {
            ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/") + version),
                                    install.path(QStringLiteral("php/active"))));
        }
    }

    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestInstallation install;
    TestPhpServer php;
    NCAConfig config{install.path(QStringLiteral("etc/nca.ini"))};
};

TEST_F(NCAMemoryDirectivesTest, OtherVersionRunsItsInterpreterWithItsIni)
{
    setActive(QStringLiteral("8.1"));
    // The web server is up but must not be asked.
    php.control(QStringLiteral("nca_print_directives"), QStringLiteral("body"),
                "[{\"name\":\"memory_limit\",\"value\":\"1M\"}]");
    NCAMemoryDirectives memory;
    memory.load(config, QString(), QStringLiteral("8.2"));
    EXPECT_EQ(memory._directives.value(QStringLiteral("memory_limit")), QStringLiteral("77M"));
    EXPECT_EQ(memory._directives.value(QStringLiteral("precision")), QStringLiteral("11"));
    EXPECT_GT(memory._directives.size(), 100);
    // A null value is empty, not "null".
    ASSERT_TRUE(memory._directives.contains(QStringLiteral("assert.callback")));
    EXPECT_EQ(memory._directives.value(QStringLiteral("assert.callback")), QString());
    EXPECT_TRUE(php.queries(QStringLiteral("nca_print_directives")).isEmpty());

    // The command line does not pass the extension: the same full list.
    NCAMemoryDirectives withExtension;
    withExtension.load(config, QStringLiteral("session"), QStringLiteral("8.2"));
    EXPECT_EQ(withExtension._directives, memory._directives);

    // A version whose interpreter cannot run keeps the earlier values.
    memory.load(config, QString(), QStringLiteral("8.3"));
    EXPECT_EQ(memory._directives.value(QStringLiteral("memory_limit")), QStringLiteral("77M"));
}

TEST_F(NCAMemoryDirectivesTest, ActiveVersionAsksTheWebServer)
{
    setActive(QStringLiteral("8.2"));
    NCAMemoryDirectives memory;
    memory.load(config, QStringLiteral("session"), QStringLiteral("8.2"));
    ASSERT_FALSE(memory._directives.isEmpty());
    for (const QString& name : memory._directives.keys())
        EXPECT_TRUE(name.startsWith(QStringLiteral("session."))) << name.toStdString();

    // The served answer replaces every earlier value; the later duplicate wins.
    php.control(QStringLiteral("nca_print_directives"), QStringLiteral("body"),
                "[{\"name\":\"b\",\"value\":\"1\"},{\"name\":\"a\",\"value\":null,\"extra\":5},{\"name\":\"b\","
                "\"value\":\"2\"}]");
    memory.load(config, QStringLiteral("a&b c#d"), QStringLiteral("8.2"));
    EXPECT_EQ(memory._directives,
              (QMap<QString, QString>{{QStringLiteral("a"), QString()}, {QStringLiteral("b"), QStringLiteral("2")}}));
    // A request the web server answers too late is asked again: the same
    // query twice in a row is one question.
    QList<QByteArray> queries;
    for (const QByteArray& query : php.queries(QStringLiteral("nca_print_directives")))
        if (queries.isEmpty() || queries.last() != query)
            queries << query;
    EXPECT_EQ(queries, (QList<QByteArray>{"extension=session", "extension=a%26b%20c%23d"}));
    EXPECT_EQ(NCAMemoryDirectives::directivesUrl(config, QString()),
              QStringLiteral("http://127.0.0.1:%1/DuduVizaza/nca_print_directives.php").arg(php.port()));

    php.control(QStringLiteral("nca_print_directives"), QStringLiteral("body"), "[]");
    memory.load(config, QString(), QStringLiteral("8.2"));
    EXPECT_TRUE(memory._directives.isEmpty());
}

TEST_F(NCAMemoryDirectivesTest, WithoutActiveLinkOnlyTheEmptyVersionTakesTheWebServer)
{
    setActive(QString());
    php.control(QStringLiteral("nca_print_directives"), QStringLiteral("body"), "[{\"name\":\"x\",\"value\":\"web\"}]");
    NCAMemoryDirectives memory;
    memory.load(config, QString(), QString());
    EXPECT_EQ(memory._directives.value(QStringLiteral("x")), QStringLiteral("web"));
    memory.load(config, QString(), QStringLiteral("8.2"));
    EXPECT_EQ(memory._directives.value(QStringLiteral("memory_limit")), QStringLiteral("77M"));
}

TEST_F(NCAMemoryDirectivesTest, DownWebServerWaitIsBoundedAndKeepsTheMap)
{
    setActive(QStringLiteral("8.2"));
    php.control(QStringLiteral("nca_print_directives"), QStringLiteral("status"), "500");
    NCAMemoryDirectives::setWebServerWaitLimitMs(3000);
    NCAMemoryDirectives::setWebServerRetryPauseMs(100);
    NCAMemoryDirectives memory;
    memory._directives.insert(QStringLiteral("kept"), QStringLiteral("1"));
    QElapsedTimer timer;
    timer.start();
    memory.load(config, QString(), QStringLiteral("8.2"));
    EXPECT_LT(timer.elapsed(), 20000);
    EXPECT_EQ(memory._directives.value(QStringLiteral("kept")), QStringLiteral("1"));
    // Retried within the limit; how often depends on how quickly the server
    // answers, so only the retry itself is checked.
    EXPECT_GE(php.queries(QStringLiteral("nca_print_directives")).size(), 2);
    EXPECT_GE(timer.elapsed(), 2900) << "gave up before the limit";
}

TEST_F(NCAMemoryDirectivesTest, MalformedOutputThrowsAndKeepsWhatCameBefore)
{
    const struct
    {
        const char* output;
        const char* error;
        int kept;
    } cases[] = {
        {"not json", "NULL json pointer!", 0},
        {"", "NULL json pointer!", 0},
        {"{\"name\":\"a\",\"value\":\"1\"}", "Element is not of type array!", 0},
        {"[{\"name\":\"a\",\"value\":\"1\"},{\"name\":\"b\"}]", "Could not find named object 'value'", 1},
        {"[{\"value\":\"1\"}]", "Could not find named object 'name'", 0},
        {"[{\"name\":\"a\",\"value\":\"1\"},{\"name\":\"b\",\"value\":5}]", "is not of  type string", 1},
    };
    for (const auto& c : cases) {
        NCAMemoryDirectives memory;
        memory._directives.insert(QStringLiteral("old"), QStringLiteral("x"));
        try {
            memory.parse(QByteArray(c.output));
            ADD_FAILURE() << "no exception for " << c.output;
        } catch (const KException& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.output << ": " << e.what();
        }
        EXPECT_EQ(memory._directives.size(), c.kept) << c.output;
        EXPECT_FALSE(memory._directives.contains(QStringLiteral("old")));
    }
}

TEST(NCAMemoryDirectivesEnvironment, LibraryDirectoryGoesFirst)
{
    const QString lib = QStringLiteral("/i/php/8.2/lib");
    EXPECT_EQ(NCAMemoryDirectives::environmentWithLibraryDir({QStringLiteral("PATH=/bin")}, lib),
              (QStringList{QStringLiteral("PATH=/bin"), QStringLiteral("LD_LIBRARY_PATH=/i/php/8.2/lib")}));
    EXPECT_EQ(
        NCAMemoryDirectives::environmentWithLibraryDir(
            {QStringLiteral("LD_LIBRARY_PATH=/usr/lib:/opt"), QStringLiteral("HOME=/root")}, lib),
        (QStringList{QStringLiteral("LD_LIBRARY_PATH=/i/php/8.2/lib:/usr/lib:/opt"), QStringLiteral("HOME=/root")}));
}
} // namespace
