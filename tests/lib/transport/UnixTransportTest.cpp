#include "AbstractUnixConnectionContext.h"
#include "ConnectionContext.h"
#include "ForkedChild.h"
#include "KDOLog.h"
#include "KStatefulIterativeThread.h"
#include "OtherUserLocks.h"
#include "TestLogCapture.h"
#include "ThrownText.h"
#include "TransportAcceptHandler.h"
#include "TransportMessages.h"
#include "TransportTestSupport.h"
#include "UnixDomainTransportListener.h"
#include "UnixTcpTransportListener.h"
#include "UnixTransport.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <memory>
#include <sys/stat.h>

using namespace TransportTest;

namespace
{
class RefuseAll : public TransportAcceptHandler
{
public:
    bool acceptConnection(ConnectionContext*) override { return false; }
};
} // namespace

/// A transport with a Unix-domain listener on a temporary socket file and a
/// TCP listener on 127.0.0.1, its loop on a thread of its own.
class UnixTransportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _savedKdo = KDO;
        KDO = _log.id();
        _transport.setMessageHandler(&_handler);
    }
    void TearDown() override
    {
        stop();
        _listeners.clear();
        KDO = _savedKdo;
    }

    QString socketPath() const { return _dir.filePath(QStringLiteral("events.sock")); }
    UnixDomainTransportListener* addUnix(const QString& path, TransportAcceptHandler* accept = nullptr)
    {
        auto* listener = new UnixDomainTransportListener(accept, &_transport, path);
        _listeners.emplace_back(listener);
        _transport.addListener(listener);
        return listener;
    }
    UnixTcpTransportListener* addTcp(const char* host = "127.0.0.1", TransportAcceptHandler* accept = nullptr)
    {
        auto* listener = new UnixTcpTransportListener(accept, &_transport, 0, QHostAddress(QString::fromLatin1(host)));
        _listeners.emplace_back(listener);
        _transport.addListener(listener);
        return listener;
    }
    void start()
    {
        _loop = std::thread([this] { _transport.exec(); });
    }
    void stop()
    {
        if (!_loop.joinable())
            return;
        _transport.shutdown();
        _loop.join();
    }
    /// A peer of each listener kind, in the order unix, tcp.
    std::vector<int> connectBoth(UnixTcpTransportListener* tcp)
    {
        std::vector<int> peers{connectUnix(socketPath())};
        EXPECT_TRUE(waitUntil([tcp] { return tcp->port() != 0; }));
        peers.push_back(connectTcp(tcp->port()));
        return peers;
    }

    TestLogCapture _log;
    KDebug::StreamId _savedKdo;
    QTemporaryDir _dir;
    UnixTransport _transport;
    RecordingHandler _handler;
    std::vector<std::unique_ptr<TransportListener>> _listeners;
    std::thread _loop;
};

TEST_F(UnixTransportTest, FramesArriveWholeOnceInOrderAndEmptyFramesAreSkipped)
{
    addUnix(socketPath());
    UnixTcpTransportListener* tcp = addTcp();
    start();
    int expected = 0;
    for (int peer : connectBoth(tcp)) {
        ASSERT_NE(peer, -1);
        // A frame in pieces: half a prefix, the rest of it, then the body in two parts.
        const QByteArray split = frame("split frame");
        for (const QByteArray& piece : {split.left(2), split.mid(2, 2), split.mid(4, 3), split.mid(7)}) {
            ASSERT_TRUE(writeAll(peer, piece));
            // Each piece reaches the server before the next is written.
            ::usleep(20000);
        }
        // Two frames in one write, an empty frame between them and after them.
        ASSERT_TRUE(writeAll(peer, frame("first") + frame(QByteArray()) + frame("second") + frame(QByteArray())));
        ASSERT_TRUE(writeAll(peer, frame("after the empty one")));
        expected += 4;
        ASSERT_TRUE(_handler.waitFor(expected));
        ::close(peer);
    }
    const QList<QByteArray> perPeer{"split frame", "first", "second", "after the empty one"};
    EXPECT_EQ(_handler.messages(), perPeer + perPeer);
    EXPECT_EQ(_handler.listenerIds().first(), _listeners[0]->id());
    EXPECT_EQ(_handler.listenerIds().last(), _listeners[1]->id());
}

TEST_F(UnixTransportTest, ARefusedLengthClosesTheConnectionAndDeliversNothing)
{
    _transport.setMaxMessageSize(1024);
    addUnix(socketPath());
    start();
    struct Case
    {
        const char* name;
        quint32 length;
    };
    for (const Case& c : {Case{"negative", 0x80000000u}, Case{"negative one", 0xffffffffu}, Case{"over the budget", 1025}}) {
        SCOPED_TRACE(c.name);
        const int peer = connectUnix(socketPath());
        ASSERT_TRUE(writeAll(peer, prefix(c.length) + QByteArray(64, 'x')));
        EXPECT_TRUE(closedByServer(peer));
        ::close(peer);
    }
    EXPECT_TRUE(_handler.messages().isEmpty());
    EXPECT_EQ(_log.linesWith(QStringLiteral("Transport refused a frame announcing")).size(), 3);

    // The budget itself is taken, and the server serves the next peer.
    const int peer = connectUnix(socketPath());
    ASSERT_TRUE(writeAll(peer, frame(QByteArray(1024, 'y'))));
    ASSERT_TRUE(_handler.waitFor(1));
    ::close(peer);
}

TEST_F(UnixTransportTest, PeersThatHangUpAreRemovedAndOthersGoOn)
{
    addUnix(socketPath());
    UnixTcpTransportListener* tcp = addTcp();
    start();
    std::vector<int> peers = connectBoth(tcp);
    const int third = connectUnix(socketPath());
    for (int peer : peers)
        ASSERT_TRUE(writeAll(peer, frame("hello")));
    ASSERT_TRUE(_handler.waitFor(2));

    // An orderly close of the sending side, over either socket kind, retires
    // the connection: the server closes its end.
    for (int peer : peers) {
        ::shutdown(peer, SHUT_WR);
        EXPECT_TRUE(closedByServer(peer));
        ::close(peer);
    }
    ASSERT_TRUE(writeAll(third, frame("still served")));
    ASSERT_TRUE(_handler.waitFor(3));
    EXPECT_EQ(_handler.messages().last(), QByteArray("still served"));
    ::close(third);
}

TEST_F(UnixTransportTest, FramesLeftBehindAHangUpAreAllDelivered)
{
    addUnix(socketPath());
    start();
    // The loop is held inside the handler while a second peer writes its
    // frames and hangs up, so they all wait behind the hang-up.
    std::mutex mutex;
    std::condition_variable released;
    bool held = true;
    _handler.onMessage = [&](const CommMessage& message, ConnectionContext*) {
        if (message != QByteArray("hold"))
            return;
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return !held; });
    };
    const int holder = connectUnix(socketPath());
    ASSERT_TRUE(writeAll(holder, frame("hold")));
    ASSERT_TRUE(_handler.waitFor(1));
    const int sender = connectUnix(socketPath());
    QByteArray frames;
    for (int i = 1; i <= 5; ++i)
        frames += frame("last words " + QByteArray::number(i));
    ASSERT_TRUE(writeAll(sender, frames));
    ::close(sender);
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
    }
    released.notify_all();
    ASSERT_TRUE(_handler.waitFor(6)) << _handler.messages().size() << " delivered";
    EXPECT_EQ(_handler.messages().mid(1), (QList<QByteArray>{"last words 1", "last words 2", "last words 3",
                                                             "last words 4", "last words 5"}));
    ::close(holder);
}

TEST_F(UnixTransportTest, FramesWrittenBeforeTheStopAreStillDelivered)
{
    // Peers write and the stop follows at once: their connections may still
    // wait in a listener's backlog or not yet be polled, and every frame they
    // wrote still reaches the handler, before the connections close.
    addUnix(socketPath());
    UnixTcpTransportListener* tcp = addTcp();
    start();
    ASSERT_TRUE(waitUntil([tcp] { return tcp->port() != 0; }));
    std::vector<int> peers;
    QList<QByteArray> written;
    for (int i = 0; i < 16; ++i) {
        const int peer = i % 2 ? connectTcp(tcp->port()) : connectUnix(socketPath());
        ASSERT_NE(peer, -1);
        peers.push_back(peer);
        QByteArray frames;
        for (int n = 0; n < 20; ++n) {
            written.append(QByteArray::number(i) + '/' + QByteArray::number(n));
            frames += frame(written.last());
        }
        ASSERT_TRUE(writeAll(peer, frames));
    }
    stop();
    QList<QByteArray> received = _handler.messages();
    std::sort(received.begin(), received.end());
    std::sort(written.begin(), written.end());
    QList<QByteArray> missing = written;
    for (const QByteArray& frame : qAsConst(received))
        missing.removeOne(frame);
    EXPECT_EQ(received, written) << "missing: " << missing.join(' ').constData() << "\nlog: "
                                 << _log.linesWith(QString()).join(QLatin1Char('\n')).toStdString();
    for (int peer : peers)
        ::close(peer);
}

TEST_F(UnixTransportTest, NewConnectionsAndTheStopWakeTheLoopWithoutATimer)
{
    // With an idle poll that never times out, only the wake-ups can get a
    // new connection served and the stop noticed.
    _transport.setPollTimeoutMs(-1);
    addUnix(socketPath());
    start();
    for (const QByteArray& body : {QByteArray("first peer"), QByteArray("second peer")}) {
        const int peer = connectUnix(socketPath());
        ASSERT_NE(peer, -1);
        // Counted before the write: the frame may be delivered before this thread runs again.
        const int delivered = _handler.messages().size();
        ASSERT_TRUE(writeAll(peer, frame(body)));
        ASSERT_TRUE(_handler.waitFor(delivered + 1)) << body.constData();
        ::close(peer);
    }
    stop();
    EXPECT_EQ(_handler.messages(), (QList<QByteArray>{"first peer", "second peer"}));
}

TEST_F(UnixTransportTest, PartlyReceivedFramesOfAllConnectionsShareOneBudget)
{
    _transport.setPendingBytesBudget(1000);
    addUnix(socketPath());
    start();

    // A holds 600 bytes of an 800-byte frame.
    const int a = connectUnix(socketPath());
    ASSERT_TRUE(writeAll(a, prefix(800) + QByteArray(600, 'a')));
    ASSERT_TRUE(waitUntil([this] { return _transport.pendingBytes() == 600; }));

    // B's frame of the same size would take the held bytes past the budget:
    // B is closed and logged, what it held is given back, A is untouched.
    const int b = connectUnix(socketPath());
    ASSERT_TRUE(writeAll(b, prefix(800) + QByteArray(600, 'b')));
    EXPECT_TRUE(closedByServer(b));
    ::close(b);
    EXPECT_EQ(_log.linesWith(QStringLiteral("would exceed the budget of 1000 bytes")).size(), 1);
    ASSERT_TRUE(waitUntil([this] { return _transport.pendingBytes() == 600; }));

    // A peer hanging up in mid-frame gives its bytes back too.
    const int c = connectUnix(socketPath());
    ASSERT_TRUE(writeAll(c, prefix(300) + QByteArray(100, 'c')));
    ASSERT_TRUE(waitUntil([this] { return _transport.pendingBytes() == 700; }));
    ::close(c);
    ASSERT_TRUE(waitUntil([this] { return _transport.pendingBytes() == 600; }));

    // A completes; then the whole budget is free for one frame.
    ASSERT_TRUE(writeAll(a, QByteArray(200, 'a')));
    ASSERT_TRUE(_handler.waitFor(1));
    EXPECT_EQ(_transport.pendingBytes(), 0);
    const int d = connectUnix(socketPath());
    ASSERT_TRUE(writeAll(d, frame(QByteArray(1000, 'd'))));
    ASSERT_TRUE(_handler.waitFor(2));
    EXPECT_EQ(_handler.messages(), (QList<QByteArray>{QByteArray(800, 'a'), QByteArray(1000, 'd')}));
    EXPECT_EQ(_transport.pendingBytes(), 0);
    ::close(a);
    ::close(d);
}

TEST_F(UnixTransportTest, TheFrameReaderRunsWithoutTheLoop)
{
    // The reader driven directly on a socket pair, as the frames fuzz target drives it.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    auto* context = new AbstractUnixConnectionContext(new int(pair[0]), ConnectionContext::UNIX_DOMAIN_SOCKET,
                                                      QUuid::createUuid());
    const QByteArray large(UnixTransport::ReadChunkBytes + 7, 'L');
    const QByteArray third = frame(large);
    ASSERT_TRUE(writeAll(pair[1], frame("one") + frame("two") + third.left(100)));
    EXPECT_TRUE(_transport.readAvailable(context));
    EXPECT_EQ(_handler.messages(), (QList<QByteArray>{"one", "two"}));
    EXPECT_EQ(_transport.pendingBytes(), 96);

    ASSERT_TRUE(writeAll(pair[1], third.mid(100)));
    ::shutdown(pair[1], SHUT_WR);
    EXPECT_FALSE(_transport.readAvailable(context)); // the end of the stream: freed and closed
    EXPECT_EQ(_handler.messages(), (QList<QByteArray>{"one", "two", large}));
    EXPECT_EQ(_transport.pendingBytes(), 0);
    EXPECT_TRUE(closedByServer(pair[1]));
    ::close(pair[1]);
}

TEST_F(UnixTransportTest, RepliesGoOutFramedAndQueuedMessagesDoNotInterleave)
{
    _handler.onMessage = [this](const CommMessage& message, ConnectionContext* context) {
        _transport.postMessage(QByteArrayLiteral("reply"), context);
        // A second, large message queued at once goes out after the first.
        if (message == "twice")
            _transport.postMessage(QByteArray(3 * 1048576, 'z'), context);
    };
    addUnix(socketPath());
    start();
    const int peer = connectUnix(socketPath());
    ASSERT_TRUE(writeAll(peer, frame("command")));
    EXPECT_EQ(readBytes(peer, 9), QByteArray::fromHex("00000005") + "reply");
    ASSERT_TRUE(writeAll(peer, frame("twice")));
    const QByteArray wire = readBytes(peer, 9 + 4 + 3 * 1048576);
    EXPECT_EQ(wire.left(9), QByteArray::fromHex("00000005") + "reply");
    EXPECT_EQ(wire.mid(9, 4), prefix(3 * 1048576));
    EXPECT_TRUE(wire.mid(13) == QByteArray(3 * 1048576, 'z'));
    ::close(peer);
}

TEST_F(UnixTransportTest, SocketFileGetsItsOwnerAndModeAndReplacesAnOldSocket)
{
    // An old socket file at the path, as a crashed run leaves it.
    {
        UnixTransport previous;
        UnixDomainTransportListener old(nullptr, &previous, socketPath());
        previous.addListener(&old);
        std::thread loop([&] { previous.exec(); });
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socketPath()); }));
        ::close(connectUnix(socketPath()));
        previous.shutdown();
        loop.join();
    }
    ASSERT_TRUE(QFileInfo::exists(socketPath()));

    const gid_t group = ::getuid() == 0 ? 65534 : ::getgid();
    addUnix(socketPath())->setSocketFileOwner(::getuid(), group);
    start();
    const int peer = connectUnix(socketPath());
    ASSERT_NE(peer, -1);
    struct stat info;
    ASSERT_EQ(::lstat(QFile::encodeName(socketPath()).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(info.st_uid, ::getuid());
    ::close(peer);

    // The file stays after a stop.
    stop();
    EXPECT_TRUE(QFileInfo::exists(socketPath()));
}

TEST_F(UnixTransportTest, SocketPathsThatCannotBeUsedAreRefusedAndLeftAlone)
{
    // A regular file and a directory of ours at the path are no leftovers of
    // a run: a path set by mistake, they stay.
    const QString file = _dir.filePath(QStringLiteral("data.txt"));
    TestFiles::write(file, "keep me");
    const QString directory = _dir.filePath(QStringLiteral("dir"));
    ASSERT_TRUE(QDir().mkpath(directory));
    const QString tooLong = _dir.filePath(QString(120, QLatin1Char('s')));
    for (const QString& path : {file, directory, tooLong})
        addUnix(path);
    start();
    ASSERT_TRUE(waitUntil([this] { return _log.linesWith(QStringLiteral("Exception: ")).size() == 3; }));
    stop();

    EXPECT_EQ(TestFiles::read(file), QByteArray("keep me"));
    EXPECT_TRUE(QFileInfo(directory).isDir());
    EXPECT_FALSE(QFileInfo::exists(tooLong));
    const QString log = _log.text();
    EXPECT_TRUE(
        log.contains(QStringLiteral("KDO Fatal(can't remove the socket file: %1)(a file, not a socket)").arg(file)));
    EXPECT_TRUE(log.contains(
        QStringLiteral("KDO Fatal(can't remove the socket file: %1)(a directory, not a socket)").arg(directory)));
    EXPECT_TRUE(log.contains(
        QStringLiteral("Failed to bind a unix domain socket (path %1)(File name too long)").arg(tooLong)));
}

TEST_F(UnixTransportTest, WhatAnotherUserPutsAtThePathIsReplacedInTheBindEvenWhatCannotBeRemoved)
{
    if (!OtherUserProcess::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    // The folder is shared, as an installation's tmp/ is: another user puts
    // a directory at the path, nested too deep to be removed, whenever it
    // likes (after the daemon's start-up looked, for one).
    ASSERT_EQ(::chmod(QFile::encodeName(_dir.path()).constData(), 01777), 0);
    const QByteArray path = QFile::encodeName(socketPath());
    OtherUserProcess other([&]() -> const char* {
        if (::mkdir(path.constData(), 0755) != 0 || ::chdir(path.constData()) != 0)
            return "make the directory";
        for (int depth = 0; depth < 80; ++depth)
            if (::mkdir("d", 0755) != 0 || ::chdir("d") != 0)
                return "nest directories";
        return nullptr;
    });
    ASSERT_TRUE(other.ready());
    ASSERT_EQ(other.release(), 0);

    addUnix(socketPath());
    start();
    const auto listens = [&] {
        const int peer = connectUnix(socketPath());
        if (peer != -1)
            ::close(peer);
        return peer != -1;
    };
    EXPECT_TRUE(waitUntil([&] { return listens() || !_log.linesWith(QStringLiteral("Exception: ")).isEmpty(); }));
    EXPECT_TRUE(listens()) << _log.text().toStdString();
    struct stat info;
    ASSERT_EQ(::lstat(path.constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(UnixTransportTest, StopEndsTheLoopStopsListenersAndLogsIt)
{
    addUnix(socketPath());
    UnixTcpTransportListener* tcp = addTcp();
    start();
    std::vector<int> peers = connectBoth(tcp);
    ASSERT_TRUE(writeAll(peers[0], frame("x")));
    ASSERT_TRUE(_handler.waitFor(1));

    stop();
    EXPECT_EQ(_log.linesWith(QStringLiteral("Transport-> Stopping all listeners:  2")).size(), 1);
    EXPECT_EQ(_log.linesWith(QStringLiteral("Transport-> All listeners are stopped!")).size(), 1);
    EXPECT_EQ(_log.linesWith(QStringLiteral("Terminated UnixDomainTransportListener listening on socket file")).size(),
              1);
    EXPECT_EQ(_log.linesWith(QStringLiteral("Terminated UnixTcpTransportListener listening on port")).size(), 1);
    // Open connections are closed.
    for (int peer : peers) {
        EXPECT_TRUE(closedByServer(peer));
        ::close(peer);
    }
}

TEST_F(UnixTransportTest, ARefusingAcceptHandlerClosesTheConnectionAndTheListenerGoesOn)
{
    RefuseAll refuse;
    addUnix(socketPath(), &refuse);
    UnixTcpTransportListener* tcp = addTcp("127.0.0.1", &refuse);
    start();
    for (int peer : connectBoth(tcp)) {
        EXPECT_TRUE(closedByServer(peer));
        ::close(peer);
    }
    EXPECT_EQ(_log.linesWith(QStringLiteral("Transport refused new connection on socket file")).size(), 1);
    EXPECT_EQ(_log.linesWith(QStringLiteral("Transport refused new connection on port")).size(), 1);
    // The stop still consults the handler about what its listeners accept meanwhile.
    stop();
}

TEST_F(UnixTransportTest, ATcpListenerOnANonLoopbackAddressWarnsAtStart)
{
    UnixTcpTransportListener* any = addTcp("0.0.0.0");
    UnixTcpTransportListener* loopback = addTcp("127.0.0.1");
    start();
    ASSERT_TRUE(waitUntil([&] { return any->port() != 0 && loopback->port() != 0; }));
    const int peer = connectTcp(any->port());
    ASSERT_TRUE(writeAll(peer, frame("over any")));
    ASSERT_TRUE(_handler.waitFor(1));
    ::close(peer);
    stop();

    const QStringList warnings = _log.linesWith(QStringLiteral("TCP transport listens on the non-loopback address"));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.first().contains(QStringLiteral("WARNING")));
    EXPECT_TRUE(warnings.first().contains(QStringLiteral("0.0.0.0")));
}

TEST(TransportListenerStop, ListenersWhoseSocketFileOrDirectoryIsGoneStillStop)
{
    // Each case in a child: a listener that never wakes would hang the join
    // of the stop, and the child's time-out fails the case instead.
    struct Case
    {
        const char* title;
        bool removeDirectory;
    };
    for (const Case& c : {Case{"socket files removed", false}, Case{"their directory removed", true}}) {
        SCOPED_TRACE(c.title);
        QTemporaryDir dir;
        const QString events = dir.filePath(QStringLiteral("monitor_events.sock"));
        const QString commands = dir.filePath(QStringLiteral("monitor_commands.sock"));
        const pid_t child = ForkedChild::start([&] {
            UnixTransport transport;
            RecordingHandler handler;
            transport.setMessageHandler(&handler);
            UnixDomainTransportListener first(nullptr, &transport, events);
            UnixDomainTransportListener second(nullptr, &transport, commands);
            UnixTcpTransportListener tcp(nullptr, &transport, 0, QHostAddress(QStringLiteral("127.0.0.1")));
            transport.addListener(&first);
            transport.addListener(&second);
            transport.addListener(&tcp);
            std::thread loop([&] { transport.exec(); });
            const bool up = waitUntilAccepting(events, [] { return true; }) &&
                            waitUntilAccepting(commands, [] { return true; }) &&
                            waitUntil([&] { return tcp.port() != 0; });
            if (c.removeDirectory) {
                QDir(dir.path()).removeRecursively();
            } else {
                QFile::remove(events);
                QFile::remove(commands);
            }
            transport.shutdown();
            loop.join();
            const bool finished = first.state() == KStatefulIterativeThread::Finished &&
                                  second.state() == KStatefulIterativeThread::Finished &&
                                  tcp.state() == KStatefulIterativeThread::Finished;
            return up ? (finished ? 0 : 3) : 2;
        });
        EXPECT_EQ(ForkedChild::wait(child, 20000), 0);
    }
}

TEST(TransportVocabulary, ContextsNeedAListenerIdAndFailuresReadFromTheCatalogue)
{
    EXPECT_TRUE(throwsEndingWith([] { ConnectionContext(nullptr, ConnectionContext::TCP_SOCKET, QUuid()); },
                                 QStringLiteral("got a null Uuid as parent Id")));
    const ConnectionContext context(nullptr, ConnectionContext::UNIX_DOMAIN_SOCKET, QUuid::createUuid());
    EXPECT_EQ(context.totalBytesReceived(), 0);
    EXPECT_TRUE(context.peer().isNull());

    TransportMessages::loadCatalogue();
    errno = ENOENT;
    EXPECT_EQ(TransportMessages::withSystemError(
                  TransportMessages::messageFormat(TransportMessages::KN_UNIX_DOMAIN_BIND_FAILED)
                      .arg(QStringLiteral("/tmp/monitor_events.sock"))),
              QStringLiteral(
                  "Failed to bind a unix domain socket (path /tmp/monitor_events.sock)(No such file or directory)"));
    EXPECT_EQ(TransportMessages::messageFormat(TransportMessages::KN_READ_FAILED),
              QStringLiteral("Failed to Receive Message (%1)"));
}

namespace
{
/// Records what the frame ran; may fail in preProcess.
class CountingThread : public KStatefulIterativeThread
{
public:
    explicit CountingThread(bool failSetUp) : _failSetUp(failSetUp) {}
    void requestStop() { _stop = true; }
    std::atomic<int> iterations{0};
    std::atomic<bool> setUp{false}, tornDown{false}, failed{false};

protected:
    void processIteration() override
    {
        ++iterations;
        ::usleep(1000);
    }
    void preProcess() override
    {
        setUp = true;
        if (_failSetUp)
            throw KException(QStringLiteral("set-up failed"), __FILE__, __LINE__);
    }
    void postProcess() override { tornDown = true; }
    void handleError(const KException&) override { failed = true; }

private:
    bool _failSetUp;
};
} // namespace

TEST(KStatefulIterativeThread, RunsTheFrameAndEndsOnStopOrError)
{
    CountingThread stoppedEarly(false);
    stoppedEarly.requestStop();
    stoppedEarly.start();
    stoppedEarly.join();
    EXPECT_TRUE(stoppedEarly.setUp);
    EXPECT_EQ(stoppedEarly.iterations, 0);
    EXPECT_TRUE(stoppedEarly.tornDown);
    EXPECT_EQ(stoppedEarly.state(), KStatefulIterativeThread::Finished);

    CountingThread running(false);
    running.start();
    ASSERT_TRUE(waitUntil([&] { return running.iterations > 0; }));
    running.requestStop();
    running.join();
    EXPECT_TRUE(running.tornDown);
    EXPECT_EQ(running.state(), KStatefulIterativeThread::Finished);

    CountingThread failing(true);
    failing.start();
    failing.join();
    EXPECT_TRUE(failing.failed);
    EXPECT_EQ(failing.iterations, 0);
    EXPECT_FALSE(failing.tornDown);
    EXPECT_EQ(failing.state(), KStatefulIterativeThread::Running);
}
