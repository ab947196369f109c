// The daemon connection of the session module against the session daemon's
// stand-in, with a short read time-out: a request waits for a daemon that
// does not answer the read time-out once in all (the connection attempts of
// open and read, the pauses between them, a reply that trickles in), while
// every answer of the daemon lets the request wait anew, as the lock wait
// needs.
#include "KNetworkClient.h"
#include "McConfig.h"
#include "SessionConnection.h"
#include "SessionHost.h"
#include "SessionProtocol.h"
#include "TestLogCapture.h"
#include "TestSessionDaemon.h"
#include "sess_cluster_globals.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace {

const int kReadTimeoutMs = 300;
const char* const kKey = "11111111-22222222-00000000-00000000-00000001-0123456789abcdef0123456789abcdef";

class SessionConnectionDeadline : public ::testing::Test
{
protected:
    void SetUp() override
    {
        set_protocols_offset();
        ASSERT_TRUE(_daemon.listenUnix(_dir.filePath(QStringLiteral("sessd.sock"))));
        ASSERT_TRUE(_daemon.start());
        // The client as the module makes it, with a shorter read time-out.
        _client = new KNetworkClient;
        _client->setWaitTimeout(kReadTimeoutMs);
        _client->setDeadlinePerRequest(true);
        sess_cluster_globals.network_client = _client;
        sess_cluster_globals.thisHost = &_host;
        sess_cluster_globals.startRequest = 0;
        McConfig::instance()->setUseUnixSockets(true);
        McConfig::instance()->setUnixSocketPath(QFile::encodeName(_daemon.socketPath()));
        SC = _log.id();
    }
    void TearDown() override
    {
        delete _client;
        sess_cluster_globals.network_client = nullptr;
        sess_cluster_globals.thisHost = nullptr;
        McConfig::free();
        SC = KDebug::STDOUT;
        _daemon.stop();
    }

    /// One take of the session: the exchange's result and error code.
    std::pair<int, qint32> take()
    {
        qint32 code = 0;
        const int rc = genericSendReceive(ID_TAKE_SESSION, kKey, nullptr, nullptr, &code, 0, nullptr);
        return {rc, code};
    }

    /// The connections the stand-in took, once the first `closed` of them have ended.
    int connectionsAfter(int closed)
    {
        EXPECT_TRUE(_daemon.waitForConnectionsClosed(closed));
        return _daemon.connectionsAccepted();
    }

    QTemporaryDir _dir;
    TestSessionDaemon _daemon;
    TestLogCapture _log;
    KNetworkClient* _client = nullptr;
    _Host _host{0, 0, 0};
};

} // namespace

TEST_F(SessionConnectionDeadline, ADaemonThatNeverSpeaksCostsARequestOneReadTimeOut)
{
    _daemon.setHandshakeFault(TestSessionDaemon::HandshakeFault::Silent);
    // The save handler's open and read each make the connection.
    establishConnection(false);
    EXPECT_FALSE(isConnected());
    establishConnection(false);
    EXPECT_FALSE(isConnected());
    EXPECT_EQ(connectionsAfter(1), 1) << _log.text().toStdString();
    EXPECT_EQ(_log.linesWith(QStringLiteral("Network timeout error (300)")).size(), 1) << _log.text().toStdString();
    EXPECT_EQ(_log.linesWith(QStringLiteral("bailing out")).size(), 2) << _log.text().toStdString();

    // The next request may wait for the daemon again, once.
    _client->resetDeadline();
    establishConnection(false);
    EXPECT_FALSE(isConnected());
    EXPECT_EQ(connectionsAfter(2), 2) << _log.text().toStdString();
}

TEST_F(SessionConnectionDeadline, AReplyThatTricklesInEndsByTheDeadline)
{
    // The reply's 28 header bytes a tenth of a second apart: each byte comes
    // well within the time-out, the whole reply long after it.
    TestSessionDaemon::Reply trickle = TestSessionDaemon::Reply::ok();
    trickle.bytePauseMs = 100;
    _daemon.script(ID_TAKE_SESSION, {trickle});
    establishConnection(false);
    ASSERT_TRUE(isConnected()) << _log.text().toStdString();
    EXPECT_EQ(take(), std::make_pair(-1, qint32(EC_CANT_CONNECT_TO_HOST)));
    EXPECT_FALSE(isConnected());
    // Nor does the rest of the request connect again.
    establishConnection(false);
    EXPECT_FALSE(isConnected());
    EXPECT_EQ(connectionsAfter(1), 1) << _log.text().toStdString();
}

TEST_F(SessionConnectionDeadline, EveryAnswerLetsTheRequestWaitAnew)
{
    // A lock wait: answers come at once, the takes go on for longer than the
    // read time-out in all.
    _daemon.lockByOtherClient(kKey);
    establishConnection(false);
    ASSERT_TRUE(isConnected()) << _log.text().toStdString();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(take(), std::make_pair(-1, qint32(EC_LOCKED))) << i;
        ::usleep(kReadTimeoutMs * 1000 / 4);
    }
    EXPECT_TRUE(isConnected());
    EXPECT_EQ(_daemon.connectionsAccepted(), 1);
}

// The request tags: the C library generator's next number plus the process
// id, wrapping round instead of overflowing when the generator gives a number
// near its top.
TEST(SessionConnection, RequestTagsWrapRoundNearTheGeneratorsTop)
{
    const long pid = long(::getpid());
    const long room = long(INT_MAX) - pid;
    // The draws before the first number that leaves no room for the pid.
    std::srand(1);
    long before = 0;
    const long limit = 50000000;
    while (before < limit && long(std::rand()) <= room)
        ++before;
    if (before == limit)
        GTEST_SKIP() << "no number near the top within the draws tried for pid " << pid;
    std::srand(1);
    for (long i = 0; i < before; ++i)
        std::rand();
    const int drawn = std::rand();
    std::srand(1);
    for (long i = 0; i < before; ++i)
        std::rand();
    EXPECT_EQ(requestTag(), qint32(quint32(drawn) + quint32(pid)));
}
