#ifndef DOWNLOADFIXTURE_H
#define DOWNLOADFIXTURE_H

// A local HTTP server with scripted answers, a private downloads directory
// and the deployment log captured, for the download tests.
#include "KDCommon.h"
#include "KDownloadThread.h"
#include "TestHttpServer.h"
#include "TestLogCapture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

class DownloadFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!QCoreApplication::instance())
            application.reset(new QCoreApplication(argc, argv));
        ASSERT_TRUE(downloads.isValid());
        savedLog = KD_LOG;
        KD_LOG = log.id();
    }
    void TearDown() override { KD_LOG = savedLog; }

    static TestHttpServer::Reply answer(int status, const QByteArray& body,
                                        const QList<QPair<QByteArray, QByteArray>>& headers = {})
    {
        TestHttpServer::Reply reply;
        reply.status = status;
        reply.reason = status == 200 ? "OK" : status == 302 ? "Found" : status == 404 ? "Not Found" : "Other";
        reply.body = body;
        reply.headers = headers;
        return reply;
    }
    static TestHttpServer::Reply redirect(const QString& location)
    {
        return answer(302, "moved", {{"Location", location.toUtf8()}});
    }

    /// Runs a download to its end (at most 60 s; a thread still running then
    /// fails the test) and gives its result.
    KDownloadResult download(const QString& url, const KDownloadThread::Options& options = KDownloadThread::Options())
    {
        KDownloadThread thread(url, downloads.path(), 1, options);
        thread.start();
        const bool ended = thread.wait(60000);
        EXPECT_TRUE(ended) << url.toStdString();
        if (!ended) {
            thread.signalStop();
            thread.wait(10000);
        }
        return thread.getResult();
    }
    QString hostDir() const { return downloads.path() + QStringLiteral("/127.0.0.1"); }

    int argc = 1;
    char program[8] = "test";
    char* argv[2] = {program, nullptr};
    std::unique_ptr<QCoreApplication> application;
    TestLogCapture log;
    KDebug::StreamId savedLog;
    QTemporaryDir downloads;
};

#endif // DOWNLOADFIXTURE_H
