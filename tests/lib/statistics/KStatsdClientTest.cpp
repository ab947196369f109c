/*
 * Runs a statsd client against a test daemon on a Unix socket in a temporary directory and checks
 * what arrives, what is logged and what becomes of the batch. Messages enter the client as objects
 * through add() or as ready bytes through appendFrame(); send() hands the objects to an aggregator
 * and reports on the log stream it is given. The daemon receives on its own time, so tests wait
 * for frames before reading them. Failures differ by stage: a batch that found no connection is
 * kept, one that runs out of time on an open connection is dropped.
 */
#include "KDataCacheStatsMessage.h"
#include "KStatsdClient.h"
#include "KStatsdeAggregatorBase.h"
#include "OutsiderListener.h"
#include "TestLogCapture.h"
#include "TestStatsdDaemon.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace
{
KMessagePtr hit(const QByteArray& key = QByteArray())
{
    QSharedPointer<KDataCacheStatsMessage> message(new KDataCacheStatsMessage);
    message->setCounterType(KDataCacheStatsMessage::kHit);
    message->setCounterValue(1);
    message->setKey(key);
    return message;
}

/// The index of the first line at or after `from` holding `needle`, -1 for none.
int lineIndex(const QStringList& lines, const QString& needle, int from = 0)
{
    for (int i = from; i < lines.size(); ++i)
        if (lines[i].contains(needle))
            return i;
    return -1;
}

/// Runs `action` in a thread and fails (ending the test program) when it has
/// not returned within `seconds`: a send that blocks must not hang the suite.
void boundedRun(const std::function<void()>& action, int seconds = 60)
{
    // The promise is shared with the thread, so it outlives this function whichever side finishes
    // first.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([action, done] {
        action();
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "send did not return within " << seconds << " s";
        // The detached thread may still be using objects on the test's stack, so the process ends
        // here without unwinding or running destructors under it.
        std::_Exit(1);
    }
}

struct StatsdClientTest : ::testing::Test
{
    QTemporaryDir dir;
    TestLogCapture log;
    KStatsdeAggregatorBase aggregator;
    // Tests that build no daemon use this path as a name nobody listens at.
    QString socketPath() const { return dir.filePath("statsd.sock"); }
};
} // namespace

TEST_F(StatsdClientTest, AnEmptyBatchNeitherConnectsNorLogs)
{
    KStatsdClient client;
    client.setConnectionString("unix://" + socketPath());
    client.send(aggregator, log.id());
    // Nobody listens at the path, so an attempt to connect would have failed and logged a line;
    // the empty log shows that none was made.
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(log.text().isEmpty());
}

TEST_F(StatsdClientTest, OneFrameReachesTheDaemonAndTheConnectionIsKept)
{
    TestStatsdDaemon daemon(socketPath());
    KStatsdClient client;
    client.setConnectionString(daemon.connectionString());
    client.add(hit("a"));
    client.add(hit());
    client.send(aggregator, log.id());
    EXPECT_TRUE(client.isEmpty());
    // Asserted, since first() below needs a frame to be there.
    ASSERT_TRUE(daemon.waitForFrames(1));
    const auto frame = daemon.frames().first();
    ASSERT_EQ(frame.size(), 2);
    EXPECT_EQ(frame[0].type, 0);
    // A body is 36 fixed bytes plus the key: "a" gives 37, the message without a key 36.
    EXPECT_EQ(frame[0].body.size(), 37);
    EXPECT_EQ(frame[1].body.size(), 36);

    client.add(hit());
    client.send(aggregator, log.id());
    ASSERT_TRUE(daemon.waitForFrames(2));
    EXPECT_EQ(daemon.connectionsAccepted(), 1);

    const QStringList lines = log.text().split('\n');
    // Each text must stand on a later line than the one before it. The loop tests the previous hit
    // before it searches on, which leaves the last hit to be tested after the loop.
    int at = lineIndex(lines, "Establishing connection to statsd daemon...");
    for (const char* next : {"Connection established successfully!", "Aggregating 2 messages",
                             "After aggregation, we now have 2 messages", "Sending 2 messages to statsd server...",
                             "Sending: Data Cache Message: {CounterType: 0, CounterValue: 1, CacheType: 0, AppID: -1}",
                             "Messages sent successfully!"}) {
        ASSERT_GE(at, 0) << next;
        at = lineIndex(lines, next, at + 1);
    }
    EXPECT_GE(at, 0);
    // Two sends but one connection attempt, the log side of the single accepted connection.
    EXPECT_EQ(log.linesWith("Establishing connection").size(), 1);
}

TEST_F(StatsdClientTest, WithTheDaemonDownTheBatchIsKeptUntilClear)
{
    KStatsdClient client;
    client.setConnectionString("unix://" + socketPath());
    client.add(hit());
    client.send(aggregator, log.id());
    // A failed connect leaves the batch in place for another send; clear() is what empties it
    // here.
    EXPECT_FALSE(client.isEmpty());
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(log.linesWith("Establishing connection to statsd daemon...").size(), 1);
    const QStringList failed = log.linesWith("Failed to connect to:");
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed[0].contains("unix://" + socketPath())) << failed[0].toStdString();
    EXPECT_TRUE(failed[0].contains("connectLocal() error: ")) << failed[0].toStdString();
    client.clear(log.id());
    EXPECT_TRUE(client.isEmpty());
    EXPECT_EQ(log.linesWith("Clearing aggregated messages").size(), 1);

    // Another user listening at the name is the daemon down too, and hears nothing.
    if (!OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    // A temporary directory is private to its owner, so it is opened up to let the other user
    // create a socket in it.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
    OutsiderListener outsider({socketPath()});
    ASSERT_TRUE(outsider.ready());
    client.add(hit());
    client.send(aggregator, log.id());
    EXPECT_FALSE(client.isEmpty());
    EXPECT_FALSE(client.isConnected());
    // The log spans the whole test: one failure from the first send and one from this.
    EXPECT_EQ(log.linesWith("Failed to connect to:").size(), 2);
    // The plain refusal earlier gave no warning; the one line here comes from the listener with
    // the wrong owner and names both path and user.
    const QStringList warnings = log.linesWith("WARNING]");
    ASSERT_EQ(warnings.size(), 1) << log.text().toStdString();
    EXPECT_TRUE(warnings[0].contains(socketPath()) && warnings[0].contains("user 65534")) << warnings[0].toStdString();
    ASSERT_TRUE(outsider.stop());
    // One connection with zero bytes received means that the owner is checked after connecting and
    // before anything is written.
    EXPECT_EQ(outsider.connections(), 1);
    EXPECT_EQ(outsider.received(), 0);
}

TEST_F(StatsdClientTest, RefusedConnectionStringsAreLoggedOncePerSend)
{
    for (const char* text : {"udp://127.0.0.1:8125", ""}) {
        // A log for each string keeps the counts of the two rounds apart.
        TestLogCapture own;
        KStatsdClient client;
        client.setConnectionString(QString::fromLatin1(text));
        client.add(hit());
        client.send(aggregator, own.id());
        // The refused batch is still held, so this send has something to deliver and logs a second
        // failure; an empty batch would log nothing.
        client.send(aggregator, own.id());
        const QStringList failed = own.linesWith("Failed to connect to:");
        ASSERT_EQ(failed.size(), 2) << text;
        EXPECT_TRUE(failed[0].contains("Invalid connection string: ")) << failed[0].toStdString();
    }
}

TEST_F(StatsdClientTest, ADroppedConnectionIsReconnectedOnceAndTheFrameGoesOut)
{
    TestStatsdDaemon daemon(socketPath());
    daemon.closeAfterFrames(1);
    KStatsdClient client;
    client.setConnectionString(daemon.connectionString());
    client.add(hit());
    client.send(aggregator, log.id());
    // The close must have happened before the next send. On a connection still open the write
    // could succeed and the reconnect would not be exercised.
    ASSERT_TRUE(daemon.waitForClosed(1));

    // A second log keeps the first send's connection lines out of the order checked below.
    TestLogCapture second;
    client.add(hit("again"));
    client.send(aggregator, second.id());
    EXPECT_TRUE(client.isEmpty());
    // Frames are counted across connections: one came over the first, one over the second.
    ASSERT_TRUE(daemon.waitForFrames(2));
    EXPECT_EQ(daemon.frames()[1][0].body.size(), 36 + 5);
    EXPECT_EQ(daemon.connectionsAccepted(), 2);

    const QStringList lines = second.text().split('\n');
    int at = -1;
    for (const char* next : {"Failed to write message.", "Attempting to reconnect...",
                             "Establishing connection to statsd daemon...", "Connection established successfully!",
                             "Messages sent successfully!"}) {
        at = lineIndex(lines, next, at + 1);
        ASSERT_GE(at, 0) << next;
    }
    // The write repeated on the new connection succeeded, so no second failure is logged.
    EXPECT_TRUE(second.linesWith("Failed to write message (#2).").isEmpty());
}

TEST_F(StatsdClientTest, AStalledDaemonCostsASendAtMostItsDeadlineAndTheBatch)
{
    TestStatsdDaemon daemon(socketPath(), TestStatsdDaemon::Stall);
    KStatsdClient client;
    // Short enough for a quick test, and far below the 60 seconds boundedRun() allows before it
    // ends the program.
    client.setDeadlineMs(300);
    client.setConnectionString(daemon.connectionString());
    // More than the socket buffers hold.
    for (int i = 0; i < 64; ++i)
        client.add(hit(QByteArray(128 * 1024, 'k')));
    // Capturing by reference is sound because boundedRun() returns after the action has finished
    // or ends the process.
    boundedRun([&] { client.send(aggregator, log.id()); });
    // Unlike a failed connect, a write that used up the deadline costs the batch: 64 keys of 128
    // KiB, 8 MiB in all, are dropped and no reconnect is tried.
    EXPECT_TRUE(client.isEmpty());
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(log.linesWith("Failed to write message.").size(), 1);
    EXPECT_EQ(log.linesWith("No time left to reconnect; dropping 64 messages").size(), 1);
    EXPECT_TRUE(log.linesWith("Attempting to reconnect...").isEmpty());
}

TEST_F(StatsdClientTest, AtNoticeASuccessfulSendLogsNothing)
{
    TestStatsdDaemon daemon(socketPath());
    KDebug::setDebugLevel(log.id(), KDebug::KNOTICE);
    KStatsdClient client;
    client.setConnectionString(daemon.connectionString());
    client.add(hit());
    client.send(aggregator, log.id());
    // Proves that the send took place, so the empty log is not merely that of a send that did
    // nothing.
    ASSERT_TRUE(daemon.waitForFrames(1));
    EXPECT_TRUE(log.text().isEmpty());
}

TEST_F(StatsdClientTest, AnAggregatorRewritesTheBatchBeforeItIsSent)
{
    struct KeepFirst : KStatsdeAggregatorBase
    {
        // The list comes by reference and what is left in it gets sent: two messages go in, mid(0,
        // 1) leaves "first".
        void process(KMessageList& messages, KDebug::StreamId) override { messages = messages.mid(0, 1); }
    } keepFirst;
    TestStatsdDaemon daemon(socketPath());
    KStatsdClient client;
    client.setConnectionString(daemon.connectionString());
    client.add(hit("first"));
    client.add(hit("second"));
    client.send(keepFirst, log.id());
    ASSERT_TRUE(daemon.waitForFrames(1));
    ASSERT_EQ(daemon.frames()[0].size(), 1);
    // The key is the last part of a body, so the end of the body identifies the message.
    EXPECT_TRUE(daemon.frames()[0][0].body.endsWith("first"));
    EXPECT_EQ(log.linesWith("After aggregation, we now have 1 messages").size(), 1);
}

// Messages written in their frame form go behind the added ones in the same
// frame, across the client's blocks (a key larger than a block in one of its
// own), and the next batch starts empty on the blocks kept.
TEST_F(StatsdClientTest, MessagesInFrameFormFollowTheAddedOnesAcrossBlocks)
{
    TestStatsdDaemon daemon(socketPath());
    KStatsdClient client;
    client.setConnectionString(daemon.connectionString());
    client.add(hit("object"));
    // Reserves exactly the frame size for this key length, then fills the reserved bytes in place.
    // A null pointer writes a message without a key, with length 0.
    auto write = [&client](qint64 value, const QByteArray* key) {
        const int keyBytes = key ? key->size() : 0;
        KDataCacheStatsMessage::writeFrameOf(
            client.appendFrame(size_t(KDataCacheStatsMessage::frameSizeFor(keyBytes))),
            KDataCacheStatsMessage::kCacheTypeDisk, 7, 3, KDataCacheStatsMessage::kStore, value, 1000 + value,
            key ? key->constData() : nullptr, keyBytes);
    };
    QList<QByteArray> keys;
    // Keys of 12 to 15 bytes make bodies of 48 to 51, roughly 75 kB for the 1500 messages.
    for (int i = 0; i < 1500; ++i)
        keys << QByteArray("bench::key-") + QByteArray::number(i);
    keys[700] = QByteArray(20000, 'k');
    for (int i = 0; i < keys.size(); ++i)
        write(i, &keys[i]);
    write(-1, nullptr);
    // Counts the frame-form messages alone: 1500 with keys and one without. The added object is
    // missing here but present in the frame received, which holds 1502.
    EXPECT_EQ(client.framesCount(), keys.size() + 1);
    client.send(aggregator, log.id());
    EXPECT_TRUE(client.isEmpty());
    ASSERT_TRUE(daemon.waitForFrames(1));
    const auto frame = daemon.frames().first();
    ASSERT_EQ(frame.size(), keys.size() + 2);
    EXPECT_TRUE(frame[0].body.endsWith("object"));
    // Index 0 is the added object, hence i + 1. The last step, i = 1500, reads the message without
    // a key: value -1, timestamp 1000 - 1 = 999.
    for (int i = 0; i <= keys.size(); ++i) {
        KDataCacheStatsMessage message;
        message.unserialize(frame[i + 1].body);
        const qint64 value = i < keys.size() ? i : -1;
        ASSERT_EQ(message.getCounterValue(), value) << i;
        EXPECT_EQ(message.getCacheType(), qint32(KDataCacheStatsMessage::kCacheTypeDisk));
        EXPECT_EQ(message.getAppId(), 7);
        EXPECT_EQ(message.getNodeId(), 3);
        EXPECT_EQ(message.getTimestamp(), 1000 + value);
        // A message written without a key must come back with a null key, not just an empty one.
        if (i < keys.size())
            ASSERT_EQ(message.getKey(), keys[i]) << i;
        else
            EXPECT_TRUE(message.getKey().isNull());
    }

    const QByteArray again("again");
    write(5, &again);
    client.send(aggregator, log.id());
    ASSERT_TRUE(daemon.waitForFrames(2));
    const auto second = daemon.frames()[1];
    // Frames left over from the first batch would make this larger than one.
    ASSERT_EQ(second.size(), 1);
    KDataCacheStatsMessage message;
    message.unserialize(second[0].body);
    EXPECT_EQ(message.getKey(), again);
    EXPECT_EQ(message.getCounterValue(), 5);
}
