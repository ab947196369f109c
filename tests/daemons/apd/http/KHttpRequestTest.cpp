// The synchronous GET: redirects and their bound, the time limit and the
// certificate policy.
#include "DownloadFixture.h"

#include "KHttpReply.h"
#include "KHttpRequest.h"

#include <QtNetwork/QNetworkReply>

namespace
{
using KHttpRequestTest = DownloadFixture;

QByteArray fetch(KHttpRequest& requester, const QString& url, int* status = nullptr,
                 QNetworkReply::NetworkError* error = nullptr)
{
    QNetworkRequest request{QUrl(url)};
    QNetworkReply* reply = requester.get(request, KD_LOG);
    if (status)
        *status = KHttpReply(reply).getHttpStatus();
    if (error)
        *error = reply->error();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}
} // namespace

TEST_F(KHttpRequestTest, FollowsRedirectsToTheLastReply)
{
    TestHttpServer server;
    server.setReply("/a", redirect(QStringLiteral("/b")));
    server.setReply("/b", answer(200, "at b"));
    KHttpRequest requester;
    int status = 0;
    EXPECT_EQ(fetch(requester, server.url(QStringLiteral("/a")), &status), QByteArray("at b"));
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(requester.lastError().isEmpty());
    EXPECT_FALSE(log.linesWith(QStringLiteral("received a redirection from")).isEmpty());
}

TEST_F(KHttpRequestTest, ALoopOrAForeignSchemeEndsWithAMessage)
{
    TestHttpServer server;
    server.setReply("/ping", redirect(server.url(QStringLiteral("/pong"))));
    server.setReply("/pong", redirect(server.url(QStringLiteral("/ping"))));
    server.setReply("/file", redirect(QStringLiteral("file:///etc/passwd")));
    KHttpRequest requester;
    fetch(requester, server.url(QStringLiteral("/ping")));
    EXPECT_TRUE(requester.lastError().startsWith(QStringLiteral("Too many redirects"))) << requester.lastError().toStdString();
    EXPECT_EQ(server.requests().size(), KHttpRequest::MaxRedirects + 1);
    fetch(requester, server.url(QStringLiteral("/file")));
    EXPECT_TRUE(requester.lastError().contains(QStringLiteral("only http and https"))) << requester.lastError().toStdString();
}

TEST_F(KHttpRequestTest, AHopThatDoesNotFinishInTimeIsAborted)
{
    TestHttpServer server;
    TestHttpServer::Reply silent;
    silent.mode = TestHttpServer::Reply::Silent;
    server.setReply("/slow", silent);
    KHttpRequest requester;
    requester.setTimeLimitMs(200);
    int status = -1;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    fetch(requester, server.url(QStringLiteral("/slow")), &status, &error);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(error, QNetworkReply::OperationCanceledError);
    EXPECT_FALSE(log.linesWith(QStringLiteral("error: No network activity")).isEmpty());
}

TEST_F(KHttpRequestTest, SelfSignedCertificatesOnlyWhenAllowed)
{
    QString certificate;
    QString key;
    ASSERT_TRUE(TestHttpServer::makeSelfSignedCertificate(downloads.path(), certificate, key));
    TestHttpServer server(certificate, key);
    server.setReply("/health", answer(200, "ok"));
    KHttpRequest requester;
    int status = -1;
    fetch(requester, server.url(QStringLiteral("/health")), &status);
    EXPECT_EQ(status, 0);
    requester.setAllowSelfSigned(true);
    EXPECT_EQ(fetch(requester, server.url(QStringLiteral("/health")), &status), QByteArray("ok"));
    EXPECT_EQ(status, 200);
}
