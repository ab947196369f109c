// The proxy of package downloads from HTTP_PROXY and HTTPS_PROXY. The
// choice is kept for the life of a process, so every test here runs in a
// child process of its own.
#include "DownloadFixture.h"
#include "ForkedChild.h"

#include "KSystemProxy.h"
#include "TestEnvironment.h"

#include <QtCore/QUrl>

namespace
{
using KSystemProxyTest = DownloadFixture;
} // namespace

TEST_F(KSystemProxyTest, TheVariablesGiveHostPortAndDecodedCredentials)
{
    ForkedChild::runTest([&]() {
        const TestEnvironmentVariable httpProxy("HTTP_PROXY", "http://user:p%40ss@proxy.example:3128");
        const TestEnvironmentVariable httpsProxy("HTTPS_PROXY", "proxy2.example:8443");
        const QNetworkProxy* http = KSystemProxy::get(KSystemProxy::HTTP);
        ASSERT_TRUE(http);
        EXPECT_EQ(http->type(), QNetworkProxy::HttpProxy);
        EXPECT_EQ(http->hostName(), QStringLiteral("proxy.example"));
        EXPECT_EQ(http->port(), 3128);
        EXPECT_EQ(http->user(), QStringLiteral("user"));
        EXPECT_EQ(http->password(), QStringLiteral("p@ss"));
        // Without scheme and slashes the host part is read as a scheme: no host, port 80.
        const QNetworkProxy* https = KSystemProxy::get(KSystemProxy::HTTPS);
        ASSERT_TRUE(https);
        EXPECT_EQ(https->hostName(), QString());
        EXPECT_EQ(https->port(), 80);
        EXPECT_TRUE(https->user().isEmpty());

        const struct
        {
            const char* url;
            const QNetworkProxy* expected;
        } cases[] = {
            {"http://packages.example/a.kpk", http},  {"https://packages.example/a.kpk", https},
            {"ftp://packages.example/a.kpk", https},  {"http://localhost/a.kpk", nullptr},
            {"http://LocalHost:8080/a.kpk", nullptr}, {"http://127.0.0.1/a.kpk", nullptr},
            {"http://127.0.0.2/a.kpk", http},         {"http://[::1]/a.kpk", http},
            {"http://localhost.example/a.kpk", http},
        };
        for (const auto& c : cases)
            EXPECT_EQ(KSystemProxy::getForUrl(QUrl(QLatin1String(c.url))), c.expected) << c.url;
    });
}

TEST_F(KSystemProxyTest, AnUnsetVariableIsReadAgainAndASetOneIsKept)
{
    ForkedChild::runTest([&]() {
        const TestEnvironmentVariable variable("HTTP_PROXY", "");
        qunsetenv("HTTP_PROXY");
        EXPECT_EQ(KSystemProxy::get(KSystemProxy::HTTP), nullptr);
        qputenv("HTTP_PROXY", "http://proxy.example");
        const QNetworkProxy* first = KSystemProxy::get(KSystemProxy::HTTP);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->port(), 80);
        qputenv("HTTP_PROXY", "http://other.example:9");
        EXPECT_EQ(KSystemProxy::get(KSystemProxy::HTTP), first);
        EXPECT_EQ(first->hostName(), QStringLiteral("proxy.example"));
    });
}

TEST_F(KSystemProxyTest, ADownloadGoesThroughTheProxyWithItsCredentials)
{
    ForkedChild::runTest([&]() {
        // The test server plays the proxy: it sees the absolute URL and the credentials.
        TestHttpServer proxy;
        proxy.setReply("http://packages.example/pkg.kpk", answer(200, "via proxy"));
        proxy.requireProxyAuthorization("deploy:s3cret");
        const TestEnvironmentVariable variable(
            "HTTP_PROXY", QStringLiteral("http://deploy:s3cret@127.0.0.1:%1").arg(proxy.port()).toUtf8());
        const KDownloadResult result = download(QStringLiteral("http://packages.example/pkg.kpk"));
        EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_FINISHED) << result.message.toStdString();
        EXPECT_EQ(result.path, downloads.path() + QStringLiteral("/packages.example/pkg.kpk"));
        ASSERT_FALSE(proxy.requests().isEmpty());
        const TestHttpServer::Request last = proxy.requests().last();
        EXPECT_EQ(last.target, QByteArray("http://packages.example/pkg.kpk"));
        EXPECT_EQ(last.header("Proxy-Authorization"), QByteArray("Basic ") + QByteArray("deploy:s3cret").toBase64());
        EXPECT_FALSE(log.linesWith(QStringLiteral("Using proxy 127.0.0.1:%1").arg(proxy.port())).isEmpty());

        // The local server itself is reached directly.
        TestHttpServer direct;
        direct.setReply("/pkg.kpk", answer(200, "direct"));
        const int before = proxy.requests().size();
        EXPECT_EQ(download(direct.url(QStringLiteral("/pkg.kpk"))).status, KDownloadThread::DOWNLOAD_STATUS_FINISHED);
        EXPECT_EQ(proxy.requests().size(), before);
    });
}
