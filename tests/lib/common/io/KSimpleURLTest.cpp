#include "KSimpleURL.h"
#include "TestHttpServer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtNetwork/QSslError>

#include <gtest/gtest.h>

#include <memory>

namespace {

typedef TestHttpServer::Reply Reply;

class KSimpleURLTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "KSimpleURLTest";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void SetUp() override
    {
        _server.reset(new TestHttpServer);
        Reply ok;
        ok.body = "hello";
        ok.headers = {{"X-First", "1"}, {"X-Second", "2"}};
        _server->setReply("/ok", ok);
        Reply echo;
        echo.echoBody = true;
        _server->setReply("/echo", echo);
    }

    // A TLS server with a certificate made for this test.
    std::unique_ptr<TestHttpServer> startTlsServer()
    {
        QString cert, key;
        if (!_certDir.isValid() || !TestHttpServer::makeSelfSignedCertificate(_certDir.path(), cert, key))
            return nullptr;
        std::unique_ptr<TestHttpServer> server(new TestHttpServer(cert, key));
        Reply secure;
        secure.body = "secret";
        server->setReply("/secure", secure);
        return server;
    }

    std::unique_ptr<TestHttpServer> _server;
    QTemporaryDir _certDir;
};

TEST_F(KSimpleURLTest, FetchSendsOwnHeadersAfterTheCallers)
{
    KSimpleURL url;
    url.setHeader("X-Custom", "a");
    url.setHeader("X-Custom", "b");
    url.setHeader("OXLEN-DISABLE", "0");
    EXPECT_EQ(url.fetch(_server->url("/ok?x=1"), 2000), QByteArray("hello"));
    EXPECT_EQ(url.getStatus(), 200);
    ASSERT_EQ(_server->requests().size(), 1);
    const TestHttpServer::Request r = _server->requests().first();
    EXPECT_EQ(r.method, QByteArray("GET"));
    EXPECT_EQ(r.target, QByteArray("/ok?x=1"));
    EXPECT_EQ(r.headerValues("X-Custom"), QList<QByteArray>{"b"});
    EXPECT_EQ(r.headerValues("OXLEN-DISABLE"), QList<QByteArray>{"1"});
    EXPECT_EQ(r.header("KOVO-APM-DISABLE"), QByteArray("1"));
    EXPECT_TRUE(r.headerValues("KOVO-REQBAR-DISABLE").isEmpty());
    // The caller's headers stay for later requests.
    EXPECT_EQ(url.getHeaders().size(), 3);
}

TEST_F(KSimpleURLTest, RepliesAreReturnedAsTheyAre)
{
    Reply moved;
    moved.status = 301;
    moved.reason = "Moved Permanently";
    moved.headers = {{"Location", "/ok"}};
    moved.body = "moved";
    _server->setReply("/moved", moved);

    KSimpleURL url;
    EXPECT_EQ(url.fetch(_server->url("/missing"), 2000), QByteArray("no such path"));
    EXPECT_EQ(url.getStatus(), 404);
    EXPECT_FALSE(url.getErrorString().isEmpty());
    EXPECT_NE(url.getErrorString(), QStringLiteral("Timeout while reading response"));

    EXPECT_EQ(url.fetch(_server->url("/moved"), 2000), QByteArray("moved"));
    EXPECT_EQ(url.getStatus(), 301) << "redirects are not followed";
    EXPECT_EQ(_server->requests().size(), 2);
}

TEST_F(KSimpleURLTest, PostSendsBodyAndKeepsReplyDetails)
{
    KSimpleURL url;
    url.setHeader("Content-type", "application/json");
    EXPECT_EQ(url.post(_server->url("/echo"), QByteArray("{\"a\":1}"), 2000), QByteArray("{\"a\":1}"));
    EXPECT_EQ(url.getStatus(), 200);
    EXPECT_EQ(url.getStatusText(), QByteArray("OK"));
    const TestHttpServer::Request r = _server->requests().last();
    EXPECT_EQ(r.method, QByteArray("POST"));
    EXPECT_EQ(r.header("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(r.header("KOVO-REQBAR-DISABLE"), QByteArray("1"));
    EXPECT_TRUE(r.headerValues("OXLEN-DISABLE").isEmpty());

    url.post(_server->url("/ok"), QByteArray("x"), 2000);
    const KHeadersList_t headers = url.getReplyHeaders();
    ASSERT_GE(headers.size(), 2);
    EXPECT_EQ(headers.at(0), qMakePair(QByteArray("X-First"), QByteArray("1")));
    EXPECT_EQ(headers.at(1), qMakePair(QByteArray("X-Second"), QByteArray("2")));
}

TEST_F(KSimpleURLTest, FormPostEncodesFieldsAndAccumulatesThem)
{
    KSimpleURL url;
    url.addQueryItem("name", "a b");
    url.addQueryItem("plus&amp", "1+1=2 & 100%41");
    url.addQueryItem(QByteArray("cut\0off", 7), "caf\xc3\xa9");
    EXPECT_EQ(url.post(_server->url("/echo"), 2000),
              QByteArray("name=a%20b&plus%26amp=1%2B1%3D2%20%26%20100%2541&cut=caf%C3%A9"));
    EXPECT_EQ(_server->requests().last().header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    EXPECT_EQ(url.getHeaders().size(), 1) << "the form content type stays in the header list";

    url.addQueryItem("second", "2");
    EXPECT_TRUE(url.post(_server->url("/echo"), 2000).endsWith("&second=2"));
    EXPECT_EQ(url.getHeaders().size(), 1);
}

TEST_F(KSimpleURLTest, ContentTypeIsRecognisedOnlyInItsExactSpelling)
{
    KSimpleURL plain;
    plain.setHeader("Content-type", "text/plain");
    plain.addQueryItem("a", "1");
    plain.post(_server->url("/echo"), 2000);
    EXPECT_EQ(_server->requests().last().header("Content-Type"), QByteArray("text/plain"));
    EXPECT_EQ(plain.getHeaders().size(), 1);

    KSimpleURL other;
    other.setHeader("Content-Type", "text/plain");
    other.addQueryItem("a", "1");
    other.post(_server->url("/echo"), 2000);
    EXPECT_EQ(other.getHeaders().size(), 2);
    EXPECT_EQ(other.getHeaders().last(),
              qMakePair(QByteArray("Content-type"), QByteArray("application/x-www-form-urlencoded")));
    EXPECT_EQ(_server->requests().last().header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
}

TEST_F(KSimpleURLTest, SilentServerTimesOut)
{
    Reply silent;
    silent.mode = Reply::Silent;
    _server->setReply("/silent", silent);
    KSimpleURL url;
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(url.fetch(_server->url("/silent"), 300).isEmpty());
    EXPECT_GE(clock.elapsed(), 290);
    EXPECT_LT(clock.elapsed(), 2500);
    EXPECT_EQ(url.getStatus(), 0);
    EXPECT_EQ(url.getErrorString(), QStringLiteral("Timeout while reading response"));

    clock.restart();
    EXPECT_TRUE(url.post(_server->url("/silent"), QByteArray("x"), 300).isEmpty());
    EXPECT_LT(clock.elapsed(), 2500);
    EXPECT_EQ(url.getStatus(), 0);
    EXPECT_TRUE(url.getStatusText().isEmpty());

    // A time-out below 1 is 3000 ms.
    for (int timeout : {0, -5}) {
        clock.restart();
        url.fetch(_server->url("/silent"), timeout);
        EXPECT_GE(clock.elapsed(), 2900) << timeout;
        EXPECT_LT(clock.elapsed(), 6000) << timeout;
    }
}

TEST_F(KSimpleURLTest, TimeOutAfterStatusLineKeepsStatusAndPartialBody)
{
    Reply partial;
    partial.mode = Reply::Partial;
    partial.body = "first part";
    _server->setReply("/partial", partial);
    KSimpleURL url;
    const QByteArray body = url.fetch(_server->url("/partial"), 500);
    EXPECT_EQ(url.getStatus(), 200);
    EXPECT_EQ(body, QByteArray("first part"));
    EXPECT_NE(url.getErrorString(), QStringLiteral("Timeout while reading response"));
}

TEST_F(KSimpleURLTest, RefusedConnectionGivesStatusZeroAndNamesTheAddressThatRefused)
{
    const QString url = _server->url("/ok");
    _server.reset();
    const QUrl parsed(url);
    const QString address = QStringLiteral("%1:%2").arg(parsed.host()).arg(parsed.port());
    KSimpleURL client;
    for (const bool post : {false, true}) {
        SCOPED_TRACE(post ? "post" : "fetch");
        EXPECT_TRUE((post ? client.post(url, QByteArray("x"), 2000) : client.fetch(url, 2000)).isEmpty());
        EXPECT_EQ(client.getStatus(), 0);
        EXPECT_EQ(client.getErrorString(),
                  QStringLiteral("Timeout while reading response (no reply from %1: Connection refused)").arg(address));
    }
}

TEST_F(KSimpleURLTest, HttpsFetchAcceptsSelfSignedLoopbackServerAndPostDoesNot)
{
    std::unique_ptr<TestHttpServer> tls = startTlsServer();
    ASSERT_TRUE(tls) << "cannot make a certificate with openssl";
    KSimpleURL url;
    EXPECT_EQ(url.fetch(tls->url("/secure"), 5000), QByteArray("secret"));
    EXPECT_EQ(url.getStatus(), 200);
    EXPECT_EQ(tls->requests().size(), 1);

    EXPECT_TRUE(url.post(tls->url("/secure"), QByteArray("x"), 5000).isEmpty());
    EXPECT_EQ(url.getStatus(), 0);
    EXPECT_TRUE(url.getErrorString().startsWith(QStringLiteral("Timeout while reading response (no reply from ")))
        << url.getErrorString().toStdString();
    EXPECT_EQ(tls->requests().size(), 1);
}

TEST_F(KSimpleURLTest, SelfSignedCertificatesAreAcceptedOnlyFromLoopbackHosts)
{
    const QStringList loopback = {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1"};
    const QStringList remote = {"example.com", "10.0.0.1", "192.168.1.1", "localhost.example.com", "", "::2"};
    for (const QString& host : loopback)
        EXPECT_TRUE(KSimpleURLRequestEventLoop::isLoopbackHost(host)) << host.toStdString();
    for (const QString& host : remote)
        EXPECT_FALSE(KSimpleURLRequestEventLoop::isLoopbackHost(host)) << host.toStdString();

    QString text;
    EXPECT_TRUE(KSimpleURLRequestEventLoop::onlySelfSigned(
        {QSslError(QSslError::SelfSignedCertificate), QSslError(QSslError::SelfSignedCertificateInChain)}, text));
    EXPECT_TRUE(text.isEmpty());
    EXPECT_FALSE(KSimpleURLRequestEventLoop::onlySelfSigned(
        {QSslError(QSslError::HostNameMismatch), QSslError(QSslError::SelfSignedCertificate)}, text));
    EXPECT_EQ(text, QSslError(QSslError::HostNameMismatch).errorString());

    // A remote host's self-signed certificate is not ignored.
    KSimpleURLRequestEventLoop remoteLoop(nullptr, true, QStringLiteral("example.com"));
    remoteLoop.sslErrorsFromManager(nullptr, {QSslError(QSslError::SelfSignedCertificate)});
    EXPECT_EQ(remoteLoop.getErrorString(), QSslError(QSslError::SelfSignedCertificate).errorString());
}

} // namespace
