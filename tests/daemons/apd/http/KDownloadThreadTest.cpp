// Package downloads against a local HTTP(S) server: where the file goes,
// redirects, Content-Disposition, failures, stalls, cancelling, the checksum
// and the certificate policy.
#include "DownloadFixture.h"

#include "TestFiles.h"
#include "TestWait.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace
{
using KDownloadThreadTest = DownloadFixture;

bool waitFor(const std::function<bool()>& condition, int ms = 30000)
{
    return TestWait::waitUntil(condition, ms, 10);
}
} // namespace

TEST_F(KDownloadThreadTest, TheBodyGoesToAFileNamedAfterTheUrlInThePerHostDirectory)
{
    TestHttpServer server;
    server.setReply("/pkg.kpk", answer(200, "package bytes"));
    const KDownloadResult result = download(server.url(QStringLiteral("/pkg.kpk?v=2")));
    EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_FINISHED) << result.message.toStdString();
    EXPECT_EQ(result.url, server.url(QStringLiteral("/pkg.kpk?v=2")));
    EXPECT_EQ(result.path, hostDir() + QStringLiteral("/pkg.kpk?v=2"));
    EXPECT_EQ(TestFiles::read(result.path), QByteArray("package bytes"));
    EXPECT_EQ(result.downloaded, 13);
    EXPECT_EQ(result.total, 13);
    EXPECT_GT(result.startTime, 0);
    EXPECT_TRUE(result.message.isEmpty());
}

// No data ever arrives to open the file with; a finished download still has it.
TEST_F(KDownloadThreadTest, AnAnswerWithoutABodyFinishesWithAnEmptyFile)
{
    TestHttpServer server;
    server.setReply("/empty.kpk", answer(200, QByteArray()));
    TestFiles::write(hostDir() + QStringLiteral("/empty.kpk"), "an older download");
    const KDownloadResult result = download(server.url(QStringLiteral("/empty.kpk")));
    EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_FINISHED) << result.message.toStdString();
    EXPECT_EQ(result.path, hostDir() + QStringLiteral("/empty.kpk"));
    ASSERT_TRUE(QFileInfo(result.path).isFile());
    EXPECT_EQ(TestFiles::read(result.path), QByteArray());
    EXPECT_EQ(result.downloaded, 0);
}

TEST_F(KDownloadThreadTest, FailuresLeaveNoFileAndSayWhy)
{
    TestHttpServer server;
    server.setReply("/gone.kpk", answer(404, "not here"));
    const struct
    {
        QString url;
        const char* message;
        const char* logLine;
    } cases[] = {
        {server.url(QStringLiteral("/gone.kpk")), "Not Found", "error:"},
        {server.url(QStringLiteral("/dir/")), "", "Cannot resolve filename of url"},
        {QStringLiteral("ftp://127.0.0.1/pkg.kpk"), "Only http and https URLs are downloaded", "Only http and https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const KDownloadResult result = download(c.url);
        EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_ERROR);
        EXPECT_TRUE(result.message.contains(QLatin1String(c.message))) << result.message.toStdString();
        EXPECT_FALSE(log.linesWith(QLatin1String(c.logLine)).isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(hostDir() + QStringLiteral("/gone.kpk")));
}

TEST_F(KDownloadThreadTest, ARedirectKeepsTheFirstUrlAndNamesTheFileAfterTheTarget)
{
    TestHttpServer server;
    server.setReply("/a.kpk", redirect(server.url(QStringLiteral("/b.kpk"))));
    server.setReply("/b.kpk", answer(200, "from b"));
    const KDownloadResult result = download(server.url(QStringLiteral("/a.kpk")));
    EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_FINISHED) << result.message.toStdString();
    EXPECT_EQ(result.url, server.url(QStringLiteral("/a.kpk")));
    EXPECT_EQ(result.path, hostDir() + QStringLiteral("/b.kpk"));
    EXPECT_EQ(TestFiles::read(result.path), QByteArray("from b"));
    EXPECT_FALSE(QFileInfo::exists(hostDir() + QStringLiteral("/a.kpk")));
}

TEST_F(KDownloadThreadTest, RedirectChainsThatNeverEndOrLeaveTheWebFail)
{
    TestHttpServer server;
    server.setReply("/self", redirect(server.url(QStringLiteral("/self"))));
    server.setReply("/ping", redirect(server.url(QStringLiteral("/pong"))));
    server.setReply("/pong", redirect(server.url(QStringLiteral("/ping"))));
    server.setReply("/ftp", redirect(QStringLiteral("ftp://127.0.0.1/x.kpk")));

    // To itself: the hop's own outcome.
    KDownloadResult result = download(server.url(QStringLiteral("/self")));
    EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_ERROR);
    EXPECT_EQ(server.requests().size(), 1);

    result = download(server.url(QStringLiteral("/ping")));
    EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_ERROR);
    EXPECT_TRUE(result.message.startsWith(QStringLiteral("Too many redirects"))) << result.message.toStdString();
    EXPECT_EQ(server.requests().size(), 1 + KDownloadThread::MaxRedirects + 1);

    result = download(server.url(QStringLiteral("/ftp")));
    EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_ERROR);
    EXPECT_TRUE(result.message.contains(QStringLiteral("only http and https"))) << result.message.toStdString();
}

TEST_F(KDownloadThreadTest, ContentDispositionRenamesTheFileInsideItsDirectory)
{
    TestHttpServer server;
    const struct
    {
        const char* path;
        QByteArray header;
        const char* expected;
    } cases[] = {
        {"/quoted", "attachment; filename=\"app.kpk\"", "app.kpk"},
        {"/nested", "attachment; filename=../../etc/evil.kpk", "evil.kpk"},
        {"/plain", "attachment", "plain"},
        {"/dots", "attachment; filename=..", "dots"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        server.setReply(c.path, answer(200, "zip", {{"Content-Disposition", c.header}}));
        const KDownloadResult result = download(server.url(QLatin1String(c.path)));
        EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_FINISHED) << result.message.toStdString();
        EXPECT_EQ(result.path, hostDir() + QLatin1Char('/') + QLatin1String(c.expected));
        EXPECT_EQ(TestFiles::read(result.path), QByteArray("zip"));
    }
}

TEST_F(KDownloadThreadTest, ATransferWithoutProgressFails)
{
    TestHttpServer server;
    TestHttpServer::Reply silent;
    silent.mode = TestHttpServer::Reply::Silent;
    server.setReply("/stall.kpk", silent);
    KDownloadThread::Options options;
    options.inactivityPeriodMs = 200;
    const KDownloadResult result = download(server.url(QStringLiteral("/stall.kpk")), options);
    EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_ERROR);
    EXPECT_EQ(result.message, QStringLiteral("No network activity"));
    EXPECT_FALSE(log.linesWith(QStringLiteral("error: No network activity")).isEmpty());
}

TEST_F(KDownloadThreadTest, AStopDeletesThePartialFileAndLeavesTheStatus)
{
    TestHttpServer server;
    TestHttpServer::Reply partial = answer(200, QByteArray(1000, 'x'));
    partial.mode = TestHttpServer::Reply::Partial;
    server.setReply("/big.kpk", partial);
    KDownloadThread thread(server.url(QStringLiteral("/big.kpk")), downloads.path(), 5);
    // A failed check below must not leave the thread running.
    const std::shared_ptr<void> stopper(nullptr, [&](void*) {
        thread.signalStop();
        thread.wait(30000);
    });
    EXPECT_EQ(thread.getResult().status, KDownloadThread::DOWNLOAD_STATUS_PENDING);
    thread.start();
    ASSERT_TRUE(waitFor([&] { return thread.getResult().downloaded > 0; }));
    ASSERT_TRUE(QFileInfo::exists(hostDir() + QStringLiteral("/big.kpk")));
    thread.signalStop();
    ASSERT_TRUE(thread.wait(30000));
    EXPECT_TRUE(thread._stopped.load());
    EXPECT_EQ(thread.getResult().status, KDownloadThread::DOWNLOAD_STATUS_STARTED);
    EXPECT_FALSE(QFileInfo::exists(hostDir() + QStringLiteral("/big.kpk")));
    EXPECT_FALSE(log.linesWith(QStringLiteral("because download was aborted")).isEmpty());
}

TEST_F(KDownloadThreadTest, AnExpectedChecksumMustMatchBeforeTheFileCounts)
{
    TestHttpServer server;
    server.setReply("/pkg.kpk", answer(200, "the real package"));
    KDownloadThread::Options options;
    options.expectedSha256 = QCryptographicHash::hash("the real package", QCryptographicHash::Sha256).toHex().toUpper();
    KDownloadResult result = download(server.url(QStringLiteral("/pkg.kpk")), options);
    EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_FINISHED) << result.message.toStdString();

    options.expectedSha256 = QCryptographicHash::hash("another package", QCryptographicHash::Sha256).toHex();
    result = download(server.url(QStringLiteral("/pkg.kpk")), options);
    EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_ERROR);
    EXPECT_TRUE(result.message.startsWith(QStringLiteral("Checksum mismatch"))) << result.message.toStdString();
    EXPECT_TRUE(result.path.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(hostDir() + QStringLiteral("/pkg.kpk")));
}

TEST_F(KDownloadThreadTest, ASelfSignedCertificateIsRefusedUnlessAllowed)
{
    QString certificate;
    QString key;
    ASSERT_TRUE(TestHttpServer::makeSelfSignedCertificate(downloads.path(), certificate, key));
    TestHttpServer server(certificate, key);
    server.setReply("/tls.kpk", answer(200, "secure"));

    KDownloadResult result = download(server.url(QStringLiteral("/tls.kpk")));
    EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_ERROR);
    EXPECT_TRUE(result.message.contains(QStringLiteral("self-signed"), Qt::CaseInsensitive)) << result.message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(hostDir() + QStringLiteral("/tls.kpk")));

    KDownloadThread::Options options;
    options.allowSelfSigned = true;
    result = download(server.url(QStringLiteral("/tls.kpk")), options);
    EXPECT_EQ(result.status, KDownloadThread::DOWNLOAD_STATUS_FINISHED) << result.message.toStdString();
    EXPECT_EQ(TestFiles::read(result.path), QByteArray("secure"));
    EXPECT_EQ(log.linesWith(QStringLiteral("Ignored ssl error:")).size(), 1);
}
