/*
 * Runs the network server in its own thread with a Unix and a TCP listener, and checks that
 * messages reach the handler of the listener they came in on. Raw sockets test the framing, the
 * monitor's client tests the accepted address forms, and a complete reporter chain tests real
 * reports. Handlers are set before start, which adds the listeners, launches the loop and waits
 * until both accept connections. stop ends the loop and joins the thread, and has to come before
 * the logs or the server go away.
 */
#include "KDOLog.h"
#include "KMEventRulesSetMgr.h"
#include "KMNetworkClient.h"
#include "KMNetworkServer.h"
#include "KMonitorExtMgr.h"
#include "MonitorLog.h"
#include "TestFiles.h"
#include "TestLogCapture.h"
#include "TestPhpEventsReporter.h"
#include "TransportTestSupport.h"
#include "UnixTcpTransportListener.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

using namespace TransportTest;
using D = KMonitorDefines;

/// A server with a Unix-domain listener on a temporary socket file and a TCP
/// listener on a free port of 127.0.0.1, each with its own handler.
class KMNetworkServerTest : public ::testing::Test
{
protected:
    // Both log streams are sent to the same capture, so a test can count a message without knowing
    // which of the two it was written to.
    void SetUp() override
    {
        _savedMonLog = MON_LOG;
        _savedKdo = KDO;
        MON_LOG = _log.id();
        KDO = _log.id();
    }
    // The server thread is stopped before the streams are restored, as it may still be logging. It
    // also has to be joined before the fixture is destroyed, because destroying a joinable
    // std::thread ends the process.
    void TearDown() override
    {
        stop();
        MON_LOG = _savedMonLog;
        KDO = _savedKdo;
    }
    QString socketPath() const { return _dir.filePath(QStringLiteral("monitor_events.sock")); }
    void start(const QString& unixUri)
    {
        _server.addListener(unixUri, &_unixHandler);
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The concrete
        // listener type is kept because the chosen port is read from it.
        _tcp = static_cast<UnixTcpTransportListener*>(_server.addListener(QStringLiteral("tcp://127.0.0.1:0"), &_tcpHandler));
        _loop = std::thread([this] { _server.startup(); });
        // The port stays 0 until the loop thread has bound the listener, so clients must not use
        // tcpUri before this wait succeeds. The Unix side is then probed with a connection that is
        // closed at once, which the server counts like any other.
        ASSERT_TRUE(waitUntil([this] { return _tcp->port() != 0; }));
        ::close(connectUnix(socketPath())); // up and listening
    }
    QString tcpUri() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(_tcp->port()); }
    // May be called more than once: without a running thread it does nothing. The shutdown has to
    // come before the join, which would otherwise wait for a loop that never ends.
    void stop()
    {
        if (!_loop.joinable())
            return;
        _server.shutdown();
        _loop.join();
    }

    TestLogCapture _log;
    KDebug::StreamId _savedMonLog;
    KDebug::StreamId _savedKdo;
    QTemporaryDir _dir;
    KMNetworkServer _server;
    RecordingHandler _unixHandler;
    RecordingHandler _tcpHandler;
    UnixTcpTransportListener* _tcp = nullptr;
    std::thread _loop;
};

TEST_F(KMNetworkServerTest, MessagesReachTheHandlerOfTheirListenerAndRepliesAreFramed)
{
    for (RecordingHandler* handler : {&_unixHandler, &_tcpHandler})
        handler->onMessage = [this](const CommMessage&, ConnectionContext* context) { _server.replyToMessage(context); };
    start(socketPath());
    EXPECT_EQ(_log.linesWith(QStringLiteral("Adding listener")).size(), 1);

    const int unixPeer = connectUnix(socketPath());
    const int tcpPeer = connectTcp(_tcp->port());
    ASSERT_TRUE(writeAll(unixPeer, frame("over unix")));
    ASSERT_TRUE(writeAll(tcpPeer, frame("over tcp")));
    // Four length bytes, most significant first, then the text: 00 00 00 05 and "reply" make the 9
    // bytes read from each peer.
    const QByteArray reply = QByteArray::fromHex("00000005") + "reply";
    EXPECT_EQ(readBytes(unixPeer, 9), reply);
    EXPECT_EQ(readBytes(tcpPeer, 9), reply);
    EXPECT_EQ(_unixHandler.messages(), QList<QByteArray>{"over unix"});
    EXPECT_EQ(_tcpHandler.messages(), QList<QByteArray>{"over tcp"});
    ::close(unixPeer);
    ::close(tcpPeer);
    // Three connections for two peers, because the probe in start made one as well.
    EXPECT_EQ(_log.linesWith(QStringLiteral("Got new connection from")).size(), 3);
}

TEST_F(KMNetworkServerTest, TheMonitorClientTalksToItOverEveryTransportForm)
{
    _unixHandler.onMessage = [this](const CommMessage&, ConnectionContext* context) { _server.replyToMessage(context); };
    _tcpHandler.onMessage = _unixHandler.onMessage;
    // The server names its file by the path of a unix:// URI, as the client does.
    start(QStringLiteral("unix://") + socketPath());
    struct Case
    {
        QString parameter;
        RecordingHandler* handler;
    };
    // 20480 bytes, large enough that the server may have to assemble the message from several
    // reads.
    const QByteArray report(20 * 1024, 'r');
    int unixCount = 0;
    for (const Case& c : {Case{socketPath(), &_unixHandler}, Case{QStringLiteral("unix://") + socketPath(), &_unixHandler},
                          Case{tcpUri(), &_tcpHandler}}) {
        SCOPED_TRACE(c.parameter.toStdString());
        KMNetworkClient client(c.parameter);
        client.send(report);
        // Reading the reply here keeps the exchange in step: the second receive then gets the
        // answer to "second" and not a leftover from the first message.
        client.receive(); // the framed "reply"
        client.send("second");
        client.receive();
        // The first two cases share a handler, so its total grows to 2 and then 4, while the TCP
        // handler ends at 2. The last two messages, at expected - 2 and expected - 1, belong to
        // the current case.
        const int expected = c.handler == &_unixHandler ? (unixCount += 2) : 2;
        ASSERT_TRUE(c.handler->waitFor(expected));
        EXPECT_TRUE(c.handler->messages().at(expected - 2) == report);
        EXPECT_EQ(c.handler->messages().at(expected - 1), QByteArray("second"));
    }
    // A server that used the whole URI as a file name would have left a relative path starting
    // with "unix:" behind.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("unix:") + socketPath()));
}

TEST_F(KMNetworkServerTest, TheMonitorChainsReportsArriveFramedOverBothTransports)
{
    // The chain's files get a directory of their own, apart from the one holding the server's
    // socket.
    QTemporaryDir work;
    qputenv("KOVO_TMPDIR", QFile::encodeName(work.path()));
    KMonitorDefines::loadLookupTables();
    const QString rules = work.filePath(QStringLiteral("monitor_rules.json"));
    TestFiles::write(rules, R"([{"app-id":-1,"rules":[
 {"rule-id":7,"rule-name":"Errors","rule-parent-id":-1,"app-id":-1,"rule-type":"function-error","enabled":true,
  "description":"","severity":1,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]}]}])");
    KMEventRulesSetMgr::get()->loadRulesFromFile(QFile::encodeName(rules), true);
    KMEventRulesSetMgr::get()->selectAppId(-1);
    start(socketPath());

    for (const QString& transport : {socketPath(), tcpUri()}) {
        RecordingHandler& handler = transport == socketPath() ? _unixHandler : _tcpHandler;
        KMonitorExtMgr::init(managerConfig(transport, work.path()));
        TestPhpEventsReporter reporter(D::JOBQUEUE_DAEMON, QFile::encodeName(rules));
        reporter.setMonitorExtMgr(KMonitorExtMgr::getInstance());
        reporter.initializeReporting();
        reporter.raise(D::ET_FUNCTION_ERROR, [](KMEvent& e) {
            e.setFirstOccurance(1000);
            e.setLastOccurance(1000);
            e.setLocFileName("/var/www/cart.php");
            e.setLocFunctionName("fopen");
        });
        reporter.getEventsReport()->getRequest().setVarExportSuperGlobals({}, {}, {}, {});
        // Taken before finalizeReporting, which empties the report after sending it. The handler
        // must receive exactly these bytes, with the length prefix already removed.
        const QByteArray sent = reporter.getEventsReport()->serialize();
        reporter.finalizeReporting();
        ASSERT_TRUE(handler.waitFor(1));
        EXPECT_EQ(handler.messages().first(), sent);
        KMEventsReport received(0, 0);
        ASSERT_TRUE(received.unserialize(handler.messages().first()));
        ASSERT_EQ(received.numOfEvents(), 1);
        EXPECT_EQ(received.getCurrentEvent().getMatchedRuleId(), 7);
        // The manager is bound to one transport, so it is destroyed before the next pass creates
        // it for TCP, and before the rules it worked with are released.
        KMonitorExtMgr::destroy();
    }
    KMEventRulesSetMgr::release();
    TestFiles::removeSemaphoresKeyedIn(work.path());
    qunsetenv("KOVO_TMPDIR");
}
