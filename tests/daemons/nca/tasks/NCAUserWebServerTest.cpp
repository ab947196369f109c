// The node agent's calls of its internal web server's PHP scripts, against
// PHP's own built-in server running the project's scripts.
#include "KJSONRoot.h"
#include "NCAConfig.h"
#include "NCAUserWebServer.h"
#include "TestInstallation.h"
#include "TestPhpServer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

namespace
{
// Drives NCAUserWebServer over real HTTP against PHP's built-in server on the loopback address and
// judges each call by its return value, status and body and by the query strings the server
// recorded. Every test gets its own installation, server and config; SetUp writes the helper
// server's port into the config, and the test then builds its client from it. Statuses, bodies and
// delays are set per script with php.control, which has to come before the call they are meant
// for.
class NCAUserWebServerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
        // server that did not start.
        ASSERT_TRUE(install.isValid());
        ASSERT_TRUE(php.isReady()) << "php -S did not start";
        config._userWebServerIp = QStringLiteral("127.0.0.1");
        config._userWebServerPort = php.port();
    }

    // QCoreApplication keeps a reference to argc, so it is a member declared before app and
    // outlives it.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestInstallation install;
    TestPhpServer php;
    // Uses install in its initialiser, so it must stay declared below it: members are initialised
    // in declaration order.
    NCAConfig config{install.path(QStringLiteral("etc/nca.ini"))};
};

TEST_F(NCAUserWebServerTest, ScriptsAnswerAtTheirAddresses)
{
    NCAUserWebServer server(config);
    EXPECT_EQ(server.url(NCAUserWebServer::NodeProfile, {}),
              QStringLiteral("http://127.0.0.1:%1/DuduVizaza/nca_node_profile.php").arg(php.port()));
    ASSERT_TRUE(server.call(NCAUserWebServer::NodeProfile)) << server.status() << server.errorString().toStdString();
    KJSONRoot profile(server.body());
    for (const char* member : {"os", "arch", "phpversion", "webserver"})
        EXPECT_TRUE(profile.toElement().namedObject(QLatin1String(member)).isString()) << member;
    // Ties the run to a PHP 8 interpreter; any other major version fails here.
    EXPECT_TRUE(profile.toElement().namedObject(QStringLiteral("phpversion")).toString().startsWith(QStringLiteral("8.")));

    ASSERT_TRUE(server.call(NCAUserWebServer::PhpInfo));
    EXPECT_TRUE(server.body().contains("PHP Version"));

    php.control(QStringLiteral("nca_loaded_modules"), QStringLiteral("body"), "mod_rewrite\nmod_ssl\n");
    ASSERT_TRUE(server.call(NCAUserWebServer::LoadedModules));
    EXPECT_TRUE(server.body().contains("mod_ssl"));
}

TEST_F(NCAUserWebServerTest, PayloadsArePercentEncoded)
{
    NCAUserWebServer server(config);
    const QByteArray payload = QStringLiteral("{\"uri\":\"/a b?c=d&e=\u00fc#f\",\"key\":\"+%\"}").toUtf8();
    const struct
    {
        NCAUserWebServer::Script script;
        const char* name;
    } scripts[] = {{NCAUserWebServer::PageCacheClean, "nca_pagecache_clean"},
                   {NCAUserWebServer::DataCacheDeleteEntry, "nca_datacache_delete_entry"},
                   {NCAUserWebServer::DataCacheClearNamespace, "nca_datacache_clear_ns"}};
    for (const auto& s : scripts) {
        ASSERT_TRUE(server.call(s.script, {{"payload", payload}})) << s.name << " " << server.status();
        // The client may send a GET again when the connection drops before
        // the answer (the helper server then records it twice): every call
        // that arrived carries the one parameter.
        const QList<QByteArray> queries = php.queries(QLatin1String(s.name));
        ASSERT_FALSE(queries.isEmpty()) << s.name;
        for (const QByteArray& query : queries) {
            ASSERT_TRUE(query.startsWith("payload=")) << query.toStdString();
            // mid(8) drops the 8 characters of "payload="; a raw & in the rest would start a
            // second parameter.
            EXPECT_FALSE(query.mid(8).contains('&')) << "one parameter";
            EXPECT_EQ(QByteArray::fromPercentEncoding(query.mid(8)), payload);
        }
    }
    // The script refuses a payload that is not JSON, and the caller sees the failure.
    EXPECT_FALSE(server.call(NCAUserWebServer::PageCacheClean, {{"payload", "not json"}}));
    EXPECT_EQ(server.status(), 400);

    ASSERT_TRUE(server.call(NCAUserWebServer::CleanCache, {{"cache", "bytefast"}, {"ns", "a b"}}));
    const QList<QByteArray> cleans = php.queries(QStringLiteral("nca_clean_cache"));
    ASSERT_FALSE(cleans.isEmpty());
    // The space has to arrive as %20, not as +, and the parameters in the order given.
    for (const QByteArray& query : cleans)
        EXPECT_EQ(query, QByteArray("cache=bytefast&ns=a%20b"));
}

TEST_F(NCAUserWebServerTest, OnlyStatus200CountsAsDone)
{
    NCAUserWebServer server(config);
    // 201 is a success code in HTTP, yet call() must return false for it as it does for 404 and
    // 500.
    for (int status : {201, 404, 500}) {
        php.control(QStringLiteral("nca_clean_cache"), QStringLiteral("status"), QByteArray::number(status));
        EXPECT_FALSE(server.call(NCAUserWebServer::CleanCache, {{"cache", "x"}})) << status;
        EXPECT_EQ(server.status(), status);
    }
    php.stop();
    // Without a server there is no HTTP answer, so the status must be 0 and not the 500 left by
    // the loop's last call.
    EXPECT_FALSE(server.call(NCAUserWebServer::NodeProfile));
    EXPECT_EQ(server.status(), 0);
}

TEST_F(NCAUserWebServerTest, EachScriptHasItsOwnTimeOut)
{
    NCAUserWebServer server(config);
    // 1000 ms for the module list and the in-worker cache clean-up.
    for (const auto& script : {std::make_pair(NCAUserWebServer::LoadedModules, "nca_loaded_modules"),
                               std::make_pair(NCAUserWebServer::CleanCache, "nca_clean_cache")}) {
        // The answer comes after 4000 ms, so a call that ends between 900 and 3500 ms gave up by
        // itself; the width of the window absorbs timer slack and a loaded machine.
        php.control(QLatin1String(script.second), QStringLiteral("delay_ms"), "4000");
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(server.call(script.first, {{"cache", "x"}})) << script.second;
        EXPECT_GE(timer.elapsed(), 900) << script.second;
        EXPECT_LT(timer.elapsed(), 3500) << script.second;
    }
    // The 60-second scripts are not cut off after one second.
    php.control(QStringLiteral("nca_pagecache_clean"), QStringLiteral("delay_ms"), "1800");
    EXPECT_TRUE(server.call(NCAUserWebServer::PageCacheClean, {{"payload", "{}"}}));
    // Reads the limits without making a call, so nothing has to wait for 60 seconds.
    EXPECT_EQ(NCAUserWebServer::timeoutMs(NCAUserWebServer::NodeProfile), 60000);
    EXPECT_EQ(NCAUserWebServer::timeoutMs(NCAUserWebServer::PhpInfo), 60000);
}
} // namespace
