/*
 * Tests the client that carries monitor reports to a daemon, over a Unix socket or TCP, both
 * directly and behind the serialize and send stages. In the chain, the first stage turns the
 * report into bytes held by the context, and the second hands those bytes to a client it borrows.
 * The client keeps its connection between sends and reopens it once when a write fails; if that
 * fails too, the message is lost and the caller gets an exception. A listener in the test's
 * temporary directory records frames and connections, so reuse and reconnection can be counted.
 */
#include "ChainTestSupport.h"
#include "KMEventProcessorSend.h"
#include "KMEventProcessorSerialize.h"
#include "KMNetworkClient.h"
#include "MonitorLog.h"
#include "OutsiderListener.h"
#include "TestEventsListener.h"
#include "TestLogCapture.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

using C = KMEventProcessorContext;
using D = KMonitorDefines;

namespace
{
/// Sends the monitor log to a capture for the test's lifetime.
struct MonitorLogCapture
{
    // The capture is declared before the saved stream, so it already exists when the log is
    // switched to it. The destructor puts the old stream back before the capture is destroyed.
    MonitorLogCapture() : saved(MON_LOG) { MON_LOG = capture.id(); }
    ~MonitorLogCapture() { MON_LOG = saved; }
    TestLogCapture capture;
    KDebug::StreamId saved;
};

// Events get distinct texts and counts so that a mix-up would show: three events carry "Undefined
// index 0" to "Undefined index 2" with repeats 1, 2 and 3. With zero events the request data is
// still filled in.
void fillReport(KMEventsReport& report, int events)
{
    report.getRequest().setRequestData("/index.php", "host", "host:80", "/index.php?a=1", false, true);
    report.getRequest().setAppId(3);
    for (int i = 0; i < events; ++i) {
        KMEvent& e = report.newEvent();
        e.setEventType(D::ET_KOVO_ERROR);
        e.setAttErrorString("Undefined index " + QByteArray::number(i));
        e.setRepeats(i + 1);
    }
}

/// The report chain: serialize, then send.
void sendThroughChain(KMNetworkClient& client, KMEventsReport& report)
{
    // A new chain is built for each call and destroyed on return, while the client and its open
    // connection live on in the caller.
    KMEventProcessorSerialize head(new KMEventProcessorSend(nullptr, &client));
    C context(C::PT_EVENTS_REPORT);
    context.setEventsReport(&report);
    head.process(&context);
}
} // namespace

class KMNetworkClientTest : public ::testing::Test
{
protected:
    QString socketPath() const { return _dir.filePath(QStringLiteral("monitor_events.sock")); }
    QTemporaryDir _dir;
};

TEST_F(KMNetworkClientTest, ReportsTravelByteExactOverBothTransports)
{
    TestEventsListener listener(socketPath());
    ASSERT_TRUE(listener.isListening());
    // Two clients send two messages each, which gives the totals checked after the loop: 2
    // connections and 4 frames. A client that reconnected per message would reach 4 connections.
    for (const QString& parameter : {listener.unixPath(), listener.tcpUri()}) {
        KMNetworkClient client(parameter);
        client.startup();
        KMEventsReport report(1, 2);
        fillReport(report, 3);
        const int before = listener.frameCount();
        sendThroughChain(client, report);
        sendThroughChain(client, report);
        ASSERT_TRUE(listener.waitForFrames(before + 2)) << parameter.toStdString();
        EXPECT_EQ(listener.frames().value(before), report.serialize());
        KMEventsReport received(0, 0);
        ASSERT_TRUE(listener.decodeFrame(before + 1, received));
        EXPECT_EQ(received.numOfEvents(), 3);
        EXPECT_EQ(received.getRequest().getAppId(), 3);
        client.shutdown();
    }
    // One connection per client, reused between messages.
    EXPECT_EQ(listener.acceptedConnections(), 2);
    EXPECT_EQ(listener.frameCount(), 4);
}

TEST_F(KMNetworkClientTest, TheFirstSendConnectsAfterOneFailedWrite)
{
    MonitorLogCapture log;
    TestEventsListener listener(socketPath());
    KMNetworkClient client(listener.unixPath());
    // No startup call came first, so the first write has no connection and fails. The client then
    // connects and repeats the write, and the listener receives the report exactly once.
    client.send("one report");
    ASSERT_TRUE(listener.waitForFrames(1));
    EXPECT_EQ(listener.frames(), QList<QByteArray>{"one report"});
    EXPECT_EQ(log.capture.linesWith(QStringLiteral("- Trying to reconnect...")).size(), 1);
    EXPECT_EQ(log.capture.linesWith(QStringLiteral("KMNetworkClient::send-> Message Sent!")).size(), 1);
}

TEST_F(KMNetworkClientTest, ADroppedConnectionIsReopenedAtTheNextSend)
{
    TestEventsListener listener(socketPath());
    KMNetworkClient client(listener.unixPath());
    client.send("before");
    ASSERT_TRUE(listener.waitForFrames(1));
    // The client is not told about the drop; it finds out while sending "after". That message must
    // arrive on a second connection, neither lost nor sent twice.
    listener.dropConnections();
    client.send("after");
    ASSERT_TRUE(listener.waitForFrames(2));
    EXPECT_EQ(listener.frames(), (QList<QByteArray>{"before", "after"}));
    EXPECT_EQ(listener.acceptedConnections(), 2);

    // After shutdown the next send reconnects as well.
    client.shutdown();
    client.send("after shutdown");
    ASSERT_TRUE(listener.waitForFrames(3));
    EXPECT_EQ(listener.acceptedConnections(), 3);
}

TEST_F(KMNetworkClientTest, WithoutADaemonTheMessageIsLostAfterOneReconnect)
{
    MonitorLogCapture log;
    const QString missing = socketPath();
    KMNetworkClient client(missing);
    EXPECT_EQ(thrownText([&] { client.send("lost"); }), QStringLiteral("Failed to Send Message"));
    EXPECT_EQ(log.capture.linesWith(QStringLiteral("Failed to Send Message:")).size(), 1);
    // Nobody created the socket file, hence the system's text for a missing file. Exactly one such
    // line means that the client tried to reconnect once and then gave up.
    const QStringList refused =
        log.capture.linesWith(QStringLiteral("Connection to %1 Failed(No such file or directory)").arg(missing));
    ASSERT_EQ(refused.size(), 1);
    EXPECT_TRUE(refused.first().contains(QStringLiteral("DBG1")));
}

TEST_F(KMNetworkClientTest, AnotherUsersListenerIsNoDaemonAndTheReportNeverReachesIt)
{
    if (!OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    // The other user must be able to create a socket in this directory, which is private to its
    // owner by default. The sticky bit keeps users from removing each other's files.
    ASSERT_EQ(::chmod(QFile::encodeName(_dir.path()).constData(), 01777), 0);
    OutsiderListener outsider({socketPath()});
    ASSERT_TRUE(outsider.ready());
    MonitorLogCapture log;
    KMNetworkClient client(socketPath());
    EXPECT_EQ(thrownText([&] { client.send("report"); }), QStringLiteral("Failed to Send Message"));
    EXPECT_EQ(log.capture.linesWith(QStringLiteral("Failed(Operation not permitted)")).size(), 1)
        << log.capture.text().toStdString();
    ASSERT_TRUE(outsider.stop());
    // The connection itself succeeds, so the refusal comes afterwards, from the client. Zero bytes
    // received shows that it checks its peer before writing anything.
    EXPECT_EQ(outsider.connections(), 1);
    EXPECT_EQ(outsider.received(), 0);
}

TEST_F(KMNetworkClientTest, EmptyMessagesAndRepliesFromAClosedPeer)
{
    KMNetworkClient client(socketPath());
    // No listener exists yet, but the error names the empty message and not the connection: the
    // length is checked before any attempt to connect.
    EXPECT_EQ(thrownText([&] { client.send(QByteArray()); }),
              QStringLiteral("KMNetworkClient::send-> Got empty msg to send"));

    TestEventsListener listener(socketPath());
    KMNetworkClient connected(listener.unixPath());
    connected.send("command");
    ASSERT_TRUE(listener.waitForFrames(1));
    listener.dropConnections();
    // Unlike send, receive does not reconnect, since a new connection would have no reply to the
    // old command. The closed peer shows up as 0 bytes received.
    const QString text = thrownText([&] { connected.receive(); });
    EXPECT_TRUE(text.contains(QStringLiteral("Failed to Receive Message (multiple buffers: 0 bytes received"))) << text.toStdString();
}

TEST(KMEventProcessorSerialize, SerializeAndSendStages)
{
    // Other types go straight through both stages.
    QList<int> seen;
    // A path nothing listens on: if a stage did try to send the flush, the test would fail with an
    // exception.
    KMNetworkClient unused(QStringLiteral("/nonexistent/monitor_events.sock"));
    KMEventProcessorSerialize head(new KMEventProcessorSend(new RecordingStage(&seen), &unused));
    C flush(C::PT_FLUSH);
    head.process(&flush);
    EXPECT_EQ(seen, QList<int>{C::PT_FLUSH});
    EXPECT_TRUE(flush.getEventsReportBuffer().isEmpty());

    C noReport(C::PT_EVENTS_REPORT);
    EXPECT_EQ(thrownText([&] { head.process(&noReport); }),
              QStringLiteral("KMEventProcessorSerialize::process got NULL event"));

    // The send stage alone has nothing to send.
    KMEventProcessorSend sendOnly(nullptr, &unused);
    // The report is present but was never serialized, so the buffer is empty. The send stage reads
    // that buffer alone and does not fall back to the report.
    KMEventsReport report(0, 0);
    C context(C::PT_EVENTS_REPORT);
    context.setEventsReport(&report);
    EXPECT_EQ(thrownText([&] { sendOnly.process(&context); }),
              QStringLiteral("KMNetworkClient::send-> Got empty msg to send"));
}

TEST_F(KMNetworkClientTest, AReportWithoutEventsIsStillAMessage)
{
    TestEventsListener listener(socketPath());
    KMNetworkClient client(listener.unixPath());
    KMEventsReport report(0, 0);
    // The request data makes the serialized form non-empty even with no events, so the client's
    // check for empty messages does not reject it.
    fillReport(report, 0);
    sendThroughChain(client, report);
    ASSERT_TRUE(listener.waitForFrames(1));
    KMEventsReport received(0, 0);
    ASSERT_TRUE(listener.decodeFrame(0, received));
    EXPECT_EQ(received.numOfEvents(), 0);
    EXPECT_EQ(received.getRequest().getUri(), QByteArray("/index.php?a=1"));
}

TEST_F(KMNetworkClientTest, DeletingTheChainLeavesTheClient)
{
    TestEventsListener listener(socketPath());
    KMNetworkClient client(listener.unixPath());
    bool destroyed = false;
    {
        // The inner scope destroys the whole chain, as the flag of its last stage shows. The send
        // stage must not delete the client, which lives on the stack and is used again below.
        KMEventProcessorSerialize head(new KMEventProcessorSend(new RecordingStage(nullptr, nullptr, &destroyed), &client));
    }
    EXPECT_TRUE(destroyed);
    client.send("still usable");
    EXPECT_TRUE(listener.waitForFrames(1));
}
