/*
 * Sends trace records through the tracing reporter to a local listener that plays the event
 * daemon, and checks what arrives. Both tests take their input from dumpRecord(). The first saves
 * it twice, then decodes a received frame and compares it field by field with the values set
 * there. The second saves while nothing listens on the socket path, then starts a listener on that
 * path and saves again with the same reporter.
 */
#include "KMEventsReport.h"
#include "KMTracingData.h"
#include "KMTracingDbReporter.h"
#include "MonitorLog.h"
#include "TestEventsListener.h"
#include "TestLogCapture.h"
#include "ThrownText.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace {

KMTracingData dumpRecord()
{
    KMTracingData td;
    td.setId(17);
    td.setTraceId("0.7.1234");
    td.setFilePath("/var/kovo/traces/0.7.1234");
    td.setHost("shop.example");
    td.setOriginatingUrl("http://shop.example/cart?x=1");
    td.setFinalUrl("http://shop.example/cart");
    td.setSize(4096);
    td.setReason(2);
    td.setTime(1700000000);
    td.setNodeId(3);
    td.setAppId(5);
    td.setIsLiteTrace(1);
    // False on purpose: the decoded record is expected to say true, so the flag must be set on the
    // way out and not merely copied from the input.
    td.setTracingUpdate(false);
    return td;
}

TEST(KMTracingDbReporterTest, ADumpRecordReachesTheEventDaemonAsATracingUpdate)
{
    QTemporaryDir dir;
    TestEventsListener listener(dir.filePath(QStringLiteral("events.sock")));
    ASSERT_TRUE(listener.isListening());
    KMTracingDbReporter reporter;
    reporter.init(QFile::encodeName(listener.unixPath()));
    // A second set-up with another transport keeps the first client.
    reporter.init(listener.tcpUri().toLatin1());
    reporter.save(dumpRecord());
    // The second save makes the connection count at the end meaningful: two frames over one
    // accepted connection show that the client is reused.
    reporter.save(dumpRecord());
    ASSERT_TRUE(listener.waitForFrames(2, 10000));

    KMEventsReport report(1, 1);
    ASSERT_TRUE(listener.decodeFrame(0, report));
    const KMTracingData& sent = report.getTracingData();
    EXPECT_TRUE(sent.getTracingUpdate());
    EXPECT_EQ(sent.getId(), 17);
    EXPECT_EQ(sent.getTraceId(), QByteArray("0.7.1234"));
    EXPECT_EQ(sent.getFilePath(), QByteArray("/var/kovo/traces/0.7.1234"));
    EXPECT_EQ(sent.getHost(), QByteArray("shop.example"));
    EXPECT_EQ(sent.getOriginatingUrl(), QByteArray("http://shop.example/cart?x=1"));
    EXPECT_EQ(sent.getFinalUrl(), QByteArray("http://shop.example/cart"));
    EXPECT_EQ(sent.getSize(), 4096);
    EXPECT_EQ(sent.getReason(), 2);
    EXPECT_EQ(sent.getTime(), 1700000000);
    EXPECT_EQ(sent.getNodeId(), 3);
    EXPECT_EQ(sent.getAppId(), 5);
    EXPECT_EQ(sent.getIsLiteTrace(), 1);
    // The report carries the tracing record alone, with an empty event range.
    EXPECT_TRUE(report.eventsBegin() == report.eventsEnd());
    EXPECT_EQ(listener.acceptedConnections(), 1);
}

TEST(KMTracingDbReporterTest, AnUnreachableDaemonIsReportedAndTheReporterStaysSetUp)
{
    QTemporaryDir dir;
    TestLogCapture capture;
    const KDebug::StreamId saved = MON_LOG;
    MON_LOG = capture.id();
    KMTracingDbReporter reporter;
    reporter.init(QFile::encodeName(dir.filePath(QStringLiteral("none.sock"))));
    // The temporary directory is new, so no socket exists at this path and the send must fail.
    EXPECT_EQ(thrownText([&] { reporter.save(dumpRecord()); }), QStringLiteral("Failed to Send Message"));
    EXPECT_TRUE(reporter.isInitialized());

    // The daemon comes up: the same client reaches it.
    TestEventsListener listener(dir.filePath(QStringLiteral("none.sock")));
    ASSERT_TRUE(listener.isListening());
    reporter.save(dumpRecord());
    EXPECT_TRUE(listener.waitForFrames(1, 10000));
    MON_LOG = saved;
}

} // namespace
