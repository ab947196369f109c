/*
 * Drives the one NCANetwork object against scripted daemons and checks how it queries, commands
 * and reconnects to them. A test starts a TestChannelDaemon under a daemon's short name, may
 * script its replies per command type, and then compares the returned status, the command types
 * that the daemon received or the captured log. The channels that the network object keeps open
 * would outlive a single test, so the fixture closes them after each one. The number of
 * "established successfully" lines in the log shows whether a channel was kept or opened again.
 */
#include "KException.h"
#include "NCALog.h"
#include "NCANetwork.h"
#include "TestChannelDaemon.h"
#include "TestChannelDirectory.h"
#include "TestLogCapture.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using Reply = TestChannelDaemon::Reply;

class NCANetworkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _previousLog = NCA_LOG;
        NCA_LOG = log.id();
    }
    void TearDown() override
    {
        // Channels are closed while the capture still exists and NCA_LOG points to it, since
        // closing one writes to the log.
        network.closeAllConnections();
        NCA_LOG = _previousLog;
    }

    int established(const char* channel) const
    {
        return log.linesWith(QStringLiteral("Connection to ' %1 ' established successfully").arg(QLatin1String(channel))).size();
    }

    TestChannelDirectory directory;
    TestLogCapture log;
    NCANetwork& network = NCANetwork::get();

private:
    KDebug::StreamId _previousLog;
};

TEST_F(NCANetworkTest, NamesDaemonsAndChannels)
{
    // Names are matched by case, and a name without a daemon gives -1. The ids have a gap at 4,
    // which the next test uses as an id without a channel.
    const struct
    {
        const char* daemon;
        const char* channel;
        int id;
    } table[] = {{"apd", "nca_apd", 0},       {"taskd", "nca_taskd", 1},   {"eventd", "nca_eventd", 2},
                 {"sessd", "nca_sessd", 3},   {"statsd", "nca_statsd", 5}, {"APD", "nca_APD", -1},
                 {"nca", "nca_nca", -1},      {"", "", -1}};
    for (const auto& row : table) {
        EXPECT_EQ(network.getDaemon(QLatin1String(row.daemon)), row.id) << row.daemon;
        EXPECT_EQ(network.daemonFromChannel(QLatin1String(row.channel)), row.id) << row.channel;
    }
}

TEST_F(NCANetworkTest, StatusQueryReturnsTheDaemonsReplyOrOfflineWhenItIsDown)
{
    TestChannelDaemon sessd(QStringLiteral("sessd"), log.id());
    ASSERT_TRUE(sessd.start());
    sessd.script(0, {Reply::statusReply(4, 2, QStringLiteral("sessions: 12"))});
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    const NCADaemonStatus status = network.getDaemonStatus(NCANetwork::SESSD, 0);
    EXPECT_EQ(status.statusCode, 4);
    EXPECT_EQ(status.customStatusCode, 2);
    EXPECT_EQ(status.customStatusString, QStringLiteral("sessions: 12"));

    // No daemon on the channel, or no channel for the id.
    for (const int id : {int(NCANetwork::TASKD), 4, -1}) {
        // An unreachable daemon shows in three ways: the status query returns DAEMON_OFFLINE,
        // sendCommand() returns false, and readResponse() and getDirectiveValue() throw. A caller
        // of the last two has to be ready for the exception.
        const NCADaemonStatus down = network.getDaemonStatus(id, 0);
        EXPECT_EQ(down.statusCode, NCADaemonStatus::DAEMON_OFFLINE) << id;
        EXPECT_EQ(down.customStatusCode, 0);
        EXPECT_TRUE(down.customStatusString.isEmpty());
        EXPECT_FALSE(network.sendCommand(id, nca::CMD_STATUS)) << id;
        EXPECT_EQ(thrownText([&] { network.readResponse(id, 1); }),
                  QStringLiteral("NCANetwork::readResponse(): Could not establish connection to daemon. No connection"));
        QString value = QStringLiteral("kept");
        EXPECT_EQ(thrownText([&] { network.getDirectiveValue(id, QStringLiteral("x"), value); }),
                  QStringLiteral("NCANetwork::getDirectiveValue(): Could not establish connection to daemon. No "
                                 "connection"));
        EXPECT_EQ(value, QStringLiteral("kept"));
    }
    // Four calls go to nca_taskd but five lines are expected, so at least one call logs more than
    // one attempt. The ids 4 and -1 add none under this name.
    EXPECT_EQ(log.linesWith(QStringLiteral("Could not establish connection to ' nca_taskd '.")).size(), 5);
}

TEST_F(NCANetworkTest, ARestartedDaemonIsReachedAgainAfterOneReconnect)
{
    TestChannelDaemon apd(QStringLiteral("apd"), log.id());
    ASSERT_TRUE(apd.start());
    EXPECT_EQ(network.getDaemonStatus(NCANetwork::APD, 0).statusCode, 0);
    EXPECT_EQ(established("nca_apd"), 1);

    apd.stop();
    ASSERT_TRUE(apd.start());
    // The kept channel is stale: the send fails, one fresh channel carries the command.
    ASSERT_TRUE(network.sendCommand(NCANetwork::APD, nca::CMD_VHOST_ADDED));
    EXPECT_EQ(network.readResponse(NCANetwork::APD, 5).statusCode, 0);
    // The answer is read over the channel that the resend opened, so the count rises by one and
    // not by two.
    EXPECT_EQ(established("nca_apd"), 2);

    apd.stop();
    ASSERT_TRUE(apd.start());
    // The status query absorbs the restart with its second attempt.
    EXPECT_EQ(network.getDaemonStatus(NCANetwork::APD, 0).statusCode, 0);
    EXPECT_EQ(established("nca_apd"), 3);
    // The recorded list survives stop() and start(). The send into the stale channel reached no
    // daemon, so each command appears once.
    EXPECT_EQ(apd.commandTypes(), QList<int>({0, 4, 0}));
}

TEST_F(NCANetworkTest, DirectiveQueryReturnsTheValue)
{
    TestChannelDaemon taskd(QStringLiteral("taskd"), log.id());
    ASSERT_TRUE(taskd.start());
    taskd.setDirective(QStringLiteral("kovo_jobqueue.max_http_jobs"), QStringLiteral("4"));
    QString value;
    EXPECT_TRUE(network.getDirectiveValue(NCANetwork::TASKD, QStringLiteral("kovo_jobqueue.max_http_jobs"), value));
    EXPECT_EQ(value, QStringLiteral("4"));
    value = QStringLiteral("old");
    // A directive that the daemon does not know is still an answered query: true is returned and
    // the old value is cleared. A failed exchange leaves the value alone, as the next test shows.
    EXPECT_TRUE(network.getDirectiveValue(NCANetwork::TASKD, QStringLiteral("kovo_jobqueue.unknown"), value));
    EXPECT_EQ(value, QString());
    EXPECT_EQ(established("nca_taskd"), 1);
}

TEST_F(NCANetworkTest, ALateAnswerIsNeverTakenForTheNextExchange)
{
    TestChannelDaemon eventd(QStringLiteral("eventd"), log.id());
    ASSERT_TRUE(eventd.start());
    eventd.setDirective(QStringLiteral("kovo_monitor.enable"), QStringLiteral("fresh"));
    // The first answer comes after the 5-second wait of the query.
    eventd.script(3, {Reply::rawFrame("[{\"name\": \"kovo_monitor.enable\", \"value\": \"late\"}]", 6500),
                      Reply::directives()});
    // The late frame is due after 6500 ms, past the 5000 ms wait. The query then returns false
    // instead of throwing: the channel was there, only the answer was not.
    QString value = QStringLiteral("unchanged");
    EXPECT_FALSE(network.getDirectiveValue(NCANetwork::EVENTD, QStringLiteral("kovo_monitor.enable"), value));
    EXPECT_EQ(value, QStringLiteral("unchanged"));
    EXPECT_EQ(log.linesWith(QStringLiteral("NCANetwork::getDirectiveValue():  Failed to read message from")).size(), 1);

    // The second query must not read the late frame, which still belongs to the first. It gets a
    // new channel, hence two connections, and with it the value given to setDirective().
    EXPECT_TRUE(network.getDirectiveValue(NCANetwork::EVENTD, QStringLiteral("kovo_monitor.enable"), value));
    EXPECT_EQ(value, QStringLiteral("fresh"));
    EXPECT_EQ(established("nca_eventd"), 2);

    // A status reply that comes too late is dropped with its channel in the same way.
    eventd.script(4, {Reply::statusReply(3, 0, QString(), 2500)});
    ASSERT_TRUE(network.sendCommand(NCANetwork::EVENTD, nca::CMD_VHOST_ADDED));
    // The wait is 1 second and the reply takes 2500 ms. A timeout gives DAEMON_OFFLINE here,
    // whereas a missing connection throws.
    EXPECT_EQ(network.readResponse(NCANetwork::EVENTD, 1).statusCode, NCADaemonStatus::DAEMON_OFFLINE);
    eventd.script(0, {Reply::statusReply(0, 0, QStringLiteral("current"))});
    EXPECT_EQ(network.getDaemonStatus(NCANetwork::EVENTD, 0).customStatusString, QStringLiteral("current"));
}

TEST_F(NCANetworkTest, OutsideDaemonsGetTheirCommands)
{
    TestChannelDaemon statsd(QStringLiteral("statsd"), log.id());
    TestChannelDaemon sessd(QStringLiteral("sessd"), log.id());
    ASSERT_TRUE(statsd.start());
    ASSERT_TRUE(sessd.start());

    for (const nca::CommandType command : {nca::CMD_CALC_DATACACHE_SIZE, nca::CMD_DISK_DATACACHE_CLEARED,
                                           nca::CMD_SHM_DATACACHE_CLEARED, nca::CMD_PAGECACHE_CLEARED})
        EXPECT_TRUE(network.sendCommand(NCANetwork::STATSD, command));
    ASSERT_TRUE(statsd.waitForCommands(4));
    EXPECT_EQ(statsd.commandTypes(), QList<int>({5, 6, 7, 8}));

    // Graceful shutdown: "shutting down" until the daemon says it is done.
    sessd.script(0, {Reply::statusReply(7), Reply::statusReply(21, 0, QStringLiteral("graceful shutdown done"))});
    // The two scripted replies are for command type 0, the status query. The answer to the
    // shutdown command itself is not scripted, and reading it first with readResponse() leaves
    // both for the queries that follow.
    ASSERT_TRUE(network.sendCommand(NCANetwork::SESSD, nca::CMD_GRACEFUL_SHUTDOWN));
    EXPECT_EQ(network.readResponse(NCANetwork::SESSD, 5).statusCode, NCADaemonStatus::STATUS_SHUTTING_DOWN);
    EXPECT_EQ(network.getDaemonStatus(NCANetwork::SESSD, 0).statusCode, 7);
    EXPECT_EQ(network.getDaemonStatus(NCANetwork::SESSD, 0).customStatusString,
              QStringLiteral("graceful shutdown done"));
    EXPECT_EQ(sessd.commandTypes(), QList<int>({1, 0, 0}));
}

TEST_F(NCANetworkTest, CloseAllConnectionsClosesEachOpenChannel)
{
    network.closeAllConnections();
    EXPECT_TRUE(log.linesWith(QStringLiteral("closed connection to")).isEmpty());

    TestChannelDaemon apd(QStringLiteral("apd"), log.id());
    TestChannelDaemon statsd(QStringLiteral("statsd"), log.id());
    ASSERT_TRUE(apd.start());
    ASSERT_TRUE(statsd.start());
    // statsd is opened first and apd second, yet the closing order expected below is apd, then
    // statsd, so it does not follow the order of opening.
    EXPECT_EQ(network.getDaemonStatus(NCANetwork::STATSD, 0).statusCode, 0);
    EXPECT_EQ(network.getDaemonStatus(NCANetwork::APD, 0).statusCode, 0);
    network.closeAllConnections();
    const QStringList closed = log.linesWith(QStringLiteral("closed connection to"));
    ASSERT_EQ(closed.size(), 2);
    EXPECT_TRUE(closed[0].contains(QStringLiteral("nca_apd")));
    EXPECT_TRUE(closed[1].contains(QStringLiteral("nca_statsd")));
    // The next exchange opens a fresh channel.
    EXPECT_EQ(network.getDaemonStatus(NCANetwork::APD, 0).statusCode, 0);
    EXPECT_EQ(established("nca_apd"), 2);
}

} // namespace
