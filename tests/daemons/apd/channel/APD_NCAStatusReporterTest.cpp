// apd's end of the node agent's channel, in the test's own process: what
// each command type gets, on a real socket under a private directory.
#include "../discovery/DiscoveryFixture.h"

#include "APD_NCAStatusReporter.h"
#include "TestChannelClient.h"
#include "TestChannelDaemon.h"
#include "TestChannelDirectory.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <atomic>
#include <thread>

namespace
{
const QByteArray StatusOk = "{\n\t\"statusCode\":\t0,\n\t\"customStatusCode\":\t0,\n\t\"customStatusString\":\t\"\"\n}";

class APD_NCAStatusReporterTest : public DiscoveryFixture
{
protected:
    void SetUp() override
    {
        DiscoveryFixture::SetUp();
        if (HasFatalFailure())
            return;
        endpoint = daemon->channelEndpoint();
        ASSERT_TRUE(endpoint);
        NCAIpcServer::Timings timings;
        timings.acceptWaitMs = 100;
        timings.idleWaits = 2;
        endpoint->setTimings(timings);
        endpoint->startServer("nca_apd");
        ASSERT_TRUE(processEventsUntil([&] { return endpoint->isListening(); }));
        ASSERT_TRUE(client.connect());
    }

    void send(const QByteArray& body) { client.send(TestChannelDaemon::frame(body)); }
    QByteArray reply(int timeoutSec = 10) { return client.reply(timeoutSec); }
    /// The body of the next frame whatever its size (a node agent refuses
    /// those above a megabyte); null when it does not come within the time.
    QByteArray largeReply(int timeoutSec = 10)
    {
        QByteArray header;
        if (!client.pipe().readMsg(4, header, timeoutSec))
            return QByteArray();
        qint32 length = 0;
        std::memcpy(&length, header.constData(), 4);
        QByteArray body(qMax(0, length), Qt::Uninitialized);
        const QDeadlineTimer deadline(timeoutSec * 1000);
        int got = 0;
        while (got < body.size() && !deadline.hasExpired()) {
            quint64 count = 0;
            if (client.pipe().read(body.data() + got, quint64(body.size() - got), count, deadline.remainingTime()))
                got += int(count);
            else if (client.pipe().lastError() != KNamedPipe::TimedOut)
                break;
        }
        return got == body.size() ? body : QByteArray();
    }
    bool closedByServer(int timeoutSec = 10) { return client.closedByServer(timeoutSec); }

    TestChannelDirectory directory;
    APD_NCAStatusReporter* endpoint = nullptr;
    TestChannelClient client{"nca_apd"};
};
} // namespace

TEST_F(APD_NCAStatusReporterTest, ListensOnItsSocketAndAnswersTheStatusCommand)
{
    EXPECT_TRUE(QFileInfo::exists(directory.path() + QStringLiteral("/nca_apd42.sock")));
    send("{\"type\": 0}");
    EXPECT_EQ(reply(), StatusOk);
}

TEST_F(APD_NCAStatusReporterTest, DirectiveValuesComeFromTheIniFileInNameOrder)
{
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")), {{"kovo_deployment.tasks_check_interval", "7"}});
    // A fresh endpoint reads the file as it is now; later changes stay unseen.
    endpoint->stopServer();
    APD_NCAStatusReporter fresh(KD_LOG, install.path(QStringLiteral("etc/apd.ini")), detector, *daemon->config());
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")), {{"kovo_deployment.tasks_check_interval", "9"}});
    fresh.startServer("nca_apd");
    ASSERT_TRUE(processEventsUntil([&] { return fresh.isListening(); }));
    client.pipe().disconnect();
    ASSERT_TRUE(client.connect());

    send("{\"type\": 3, \"directives\": [\"zz.unknown\", \"kovo_deployment.tasks_check_interval\", \"zz.unknown\"]}");
    const QByteArray body = reply();
    const int known = body.indexOf("\"kovo_deployment.tasks_check_interval\"");
    const int unknown = body.indexOf("\"zz.unknown\"");
    ASSERT_GE(known, 0) << body.constData();
    EXPECT_LT(known, unknown);
    EXPECT_EQ(body.count("\"name\""), 2);
    EXPECT_TRUE(body.contains("\"value\":\t\"7\"")) << body.constData();
    EXPECT_TRUE(body.contains("\"value\":\t\"\"")) << body.constData();
}

TEST_F(APD_NCAStatusReporterTest, AQueryForAHundredThousandDirectivesIsAnsweredAndTheChannelGoesOn)
{
    // 100,000 names of five characters (800 kB of request), the first twice.
    const int count = 100000;
    QByteArray body = "{\"type\": 3, \"directives\": [\"00000\"";
    for (int i = 0; i < count; ++i)
        body += ",\"" + QByteArray::number(i).rightJustified(5, '0') + '"';
    body += "]}";
    send(body);
    const QByteArray answer = largeReply();
    if (answer.isNull()) {
        // The server would block writing to a client that no longer reads.
        client.pipe().disconnect();
        FAIL() << "no answer within 10 s";
    }
    const QJsonArray values = QJsonDocument::fromJson(answer).array();
    ASSERT_EQ(values.size(), count);
    EXPECT_EQ(values.first().toObject().value("name").toString(), QStringLiteral("00000"));
    EXPECT_EQ(values.last().toObject().value("name").toString(), QStringLiteral("99999"));
    EXPECT_EQ(values.last().toObject().value("value").toString(), QString());
    // The channel's thread is free again: the status command is answered.
    send("{\"type\": 0}");
    EXPECT_EQ(reply(), StatusOk);
}

TEST_F(APD_NCAStatusReporterTest, VhostCommandsRescanAndAnswerOk)
{
    const QString root = dir(QStringLiteral("www"));
    dir(QStringLiteral("www/app1"));
    addVhost(QStringLiteral("site1"), root, 80);
    send("{\"type\": 4}");
    EXPECT_EQ(reply(), StatusOk);
    EXPECT_EQ(statusRows().size(), 2);

    dir(QStringLiteral("www/app2"));
    send("{\"type\": 9}");
    EXPECT_EQ(reply(), StatusOk);
    EXPECT_EQ(statusRows().size(), 3);

    ASSERT_TRUE(QDir(root).removeRecursively());
    send("{\"type\": 10}");
    EXPECT_EQ(reply(), StatusOk);
    EXPECT_TRUE(statusRows().isEmpty());
    // The log line follows the reply on the server's thread.
    EXPECT_TRUE(processEventsUntil([&] { return apdLog().count(QStringLiteral("Sent OK reply to NCA")) >= 3; }));
    EXPECT_EQ(apdLog().count(QStringLiteral("Sent OK reply to NCA")), 3);
}

TEST_F(APD_NCAStatusReporterTest, OtherDaemonsCommandsGetNoAnswer)
{
    for (const char* body : {"{\"type\": 1}", "{\"type\": 5}", "{\"type\": 7}", "{\"type\": 11}"})
        send(body);
    // The next answer is the status reply: nothing was answered before it,
    // so no second frame follows it (an answer to the others would have
    // come first and left the status reply waiting).
    send("{\"type\": 0}");
    EXPECT_EQ(reply(), StatusOk);
    EXPECT_TRUE(reply(1).isNull());
    EXPECT_FALSE(apdLog().contains(QStringLiteral("Sent OK reply to NCA")));
}

TEST_F(APD_NCAStatusReporterTest, ARequestWithoutTypeClosesTheConnection)
{
    send("{\"foo\":1}");
    EXPECT_TRUE(closedByServer());
    EXPECT_TRUE(processEventsUntil([&] { return apdLog().contains(QStringLiteral("JSON parse error: ")); }));
}

TEST_F(APD_NCAStatusReporterTest, AnIdleConnectionIsClosed)
{
    // Two idle waits here (61 one-second waits in the daemon).
    EXPECT_TRUE(closedByServer(20));
    EXPECT_TRUE(processEventsUntil([&] {
        return apdLog().contains(QStringLiteral("Did not receive heartbeat request from NCA in the last 2 seconds."));
    }));
}

TEST_F(APD_NCAStatusReporterTest, TheReloadIsAnsweredOnceTheLoopHasTakenIt)
{
    // Stands in for the daemon's loop: takes the reload and hands back.
    std::atomic<bool> done(false);
    std::thread loop([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
            if (KClusterDaemon::_shouldReloadConfig.exchange(false)) {
                apdReloadBegan.release();
                apdNormalOperation.release();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    send("{\"type\": 2}");
    const QByteArray body = reply(30);
    done = true;
    loop.join();
    EXPECT_EQ(body, QByteArray("{\n\t\"statusCode\":\t13,\n\t\"customStatusCode\":\t0,\n\t\"customStatusString\":\t\"\"\n}"));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Received command to reload configuration (NCA)")));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Waiting for reload to complete...")));
    // The log line follows the reply on the server's thread.
    EXPECT_TRUE(processEventsUntil([&] { return apdLog().contains(QStringLiteral("Sent STATUS_RELOADING reply to NCA")); }));
}
