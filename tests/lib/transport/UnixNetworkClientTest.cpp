/*
 * Checks the socket clients from both ends: framing, partial writes, refused lengths, peer
 * identity, connect failures and time-outs. The framing tests run over a socket pair whose far end
 * the test reads and writes as raw bytes, while the Unix-domain and TCP tests connect to listeners
 * inside the test. Failures are judged by exception type and often by the end of the message,
 * where the system's error text stands. Some tests change state shared by the whole process,
 * namely the KDO log stream, signal handlers and the declared daemon users, so the order of
 * setting and restoring it matters.
 */
#include "KConnectionException.h"
#include "KDOLog.h"
#include "KDaemonUsers.h"
#include "KReadException.h"
#include "KWriteException.h"
#include "OutsiderListener.h"
#include "TestEventsListener.h"
#include "TestFiles.h"
#include "TestLogCapture.h"
#include "ThrownText.h"
#include "UnixDomainNetworkClient.h"
#include "UnixTcpNetworkClient.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
/// A client on one end of a socket pair, so a test sees the raw bytes.
class PairClient : public AbstractUnixNetworkClient
{
public:
    // One end becomes the descriptor the base class works on, the other stays with the test. If
    // the pair cannot be made, peer keeps its -1.
    PairClient()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            _fd = fds[0];
            peer = fds[1];
        }
    }
    // Closes the test's end only if closePeer has not done so already.
    ~PairClient() override
    {
        if (peer != -1)
            ::close(peer);
    }
    // The pair is connected from the moment it is made, so there is nothing left to do here.
    void connect() override {}
    void setSendTimeoutMs(int ms)
    {
        timeval timeout{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    }
    void closePeer()
    {
        ::close(peer);
        // Marks the end as gone. Without it the destructor would close the same number again,
        // which by then may belong to another open file.
        peer = -1;
    }
    // Blocks until the wanted bytes are there, because a stream read may return fewer than asked
    // for. End of stream or an error ends the loop early, so a short result means the data
    // stopped. It never takes more than asked for, and later bytes stay in the socket.
    QByteArray readPeer(int bytes)
    {
        QByteArray data;
        char buffer[65536];
        while (data.size() < bytes) {
            const ssize_t n = ::read(peer, buffer, std::min<size_t>(sizeof(buffer), size_t(bytes - data.size())));
            if (n <= 0)
                break;
            data.append(buffer, int(n));
        }
        return data;
    }
    // A failed ASSERT returns from this helper only; the calling test carries on.
    void writePeer(const QByteArray& bytes) { ASSERT_EQ(::write(peer, bytes.constData(), bytes.size()), bytes.size()); }
    int descriptor() const { return _fd; }

    int peer = -1;
};

// Takes a signed length so that tests can also build invalid headers: 300 gives 00 00 01 2C, -1
// gives FF FF FF FF.
QByteArray frameHeader(qint32 length)
{
    quint32 raw = qToBigEndian(static_cast<quint32>(length));
    return QByteArray(reinterpret_cast<const char*>(&raw), 4);
}

// The directory is removed with this object. Tests declare it before their listeners and clients,
// which are destroyed first as locals go in reverse order.
struct TempDir
{
    QTemporaryDir dir;
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};
} // namespace

// 300 is 0x12C, and the wire holds 4 + 300 = 304 bytes.
TEST(AbstractUnixNetworkClient, FrameIsBigEndianLengthThenBody)
{
    PairClient client;
    const QByteArray body(300, 'x');
    client.sendMessage(body);
    const QByteArray wire = client.readPeer(304);
    EXPECT_EQ(wire.left(4), QByteArray::fromHex("0000012C"));
    EXPECT_EQ(wire.mid(4), body);
}

TEST(AbstractUnixNetworkClient, PartialWritesAreResumedAndTheFrameArrivesIntact)
{
    TestLogCapture log;
    const KDebug::StreamId saved = KDO;
    KDO = log.id();
    // A signal that interrupts a blocked write makes it return the bytes it has
    // handed over so far.
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    // The handler does nothing but has to exist: an ignored signal would not interrupt the write,
    // and the default action of SIGUSR1 would end the process.
    action.sa_handler = [](int) {};
    struct sigaction previous;
    ::sigaction(SIGUSR1, &action, &previous);

    PairClient client;
    // A megabyte is meant to overfill the socket buffer, so that the sender blocks midway. The
    // pattern repeats after 256 bytes, so a lost or doubled piece shows unless its size is a
    // multiple of 256.
    QByteArray body(1024 * 1024, '\0');
    for (int i = 0; i < body.size(); ++i)
        body[i] = char(i * 7);
    // Nothing is read until the signal has been sent. The first pause gives the sender time to
    // fill the buffer and block, the second gives the interrupted write time to return with a
    // partial count.
    std::thread sender([&] { client.sendMessage(body); });
    ::usleep(100000);
    ::pthread_kill(sender.native_handle(), SIGUSR1);
    ::usleep(50000);
    // Has to come before the join: the sender can finish only while somebody drains the socket.
    const QByteArray received = client.readPeer(body.size() + 4);
    sender.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    KDO = saved;

    EXPECT_EQ(received.left(4), frameHeader(body.size()));
    // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of data.
    EXPECT_TRUE(received.mid(4) == body);
    // Two or more such lines show that the frame took several writes; with a single one the test
    // would not have exercised resuming.
    EXPECT_GE(log.linesWith(QStringLiteral("total bytes sent:")).size(), 2);
}

TEST(AbstractUnixNetworkClient, ReceiveReadsOneFrame)
{
    PairClient client;
    // Both frames are waiting before the first receive, so reading past the end of the first would
    // damage the second.
    client.writePeer(frameHeader(5) + "hello" + frameHeader(2) + "ok");
    EXPECT_EQ(client.receiveMessage(), QByteArray("hello"));
    EXPECT_EQ(client.receiveMessage(), QByteArray("ok"));
}

TEST(AbstractUnixNetworkClient, BufferListsGoOutAndComeInWithoutAFrame)
{
    PairClient client;
    char head[] = "head";
    char tail[] = "tail";
    char unused[] = "x";
    // A negative length counts as an empty buffer.
    QVector<NetworkClient::NetworkClientBuffer> out{{head, 4}, {unused, -1}, {tail, 4}};
    client.sendMultipleBuffers(out);
    EXPECT_EQ(client.readPeer(8), QByteArray("headtail"));

    client.writePeer("abcdefg");
    char first[3] = {};
    char second[4] = {};
    // The lengths count as 3 + 0 + 4, matching the seven bytes written. The middle buffer must
    // neither take a byte nor shift the ones after it.
    QVector<NetworkClient::NetworkClientBuffer> in{{first, 3}, {unused, -5}, {second, 4}};
    client.receiveMultipleBuffers(in);
    EXPECT_EQ(QByteArray(first, 3), QByteArray("abc"));
    EXPECT_EQ(QByteArray(second, 4), QByteArray("defg"));
    EXPECT_EQ(unused[0], 'x');
}

TEST(AbstractUnixNetworkClient, ReceiveAfterThePeerClosedReportsZeroBytes)
{
    PairClient client;
    // Taken before the failing call, as the expected message quotes this number.
    const int fd = client.descriptor();
    client.closePeer();
    try {
        client.receiveMessage();
        FAIL() << "no exception";
    } catch (const KReadException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).contains(
            QStringLiteral("Failed to Receive Message (multiple buffers: 0 bytes received (fd: %1))").arg(fd)));
    }
}

TEST(AbstractUnixNetworkClient, RefusesFramesOfZeroNegativeOrExcessiveLength)
{
    const struct
    {
        qint32 length;
        const char* why;
    } cases[] = {{0, "zero"}, {-1, "negative"}, {AbstractUnixNetworkClient::DefaultMaxMessageSize + 1, "too large"}};
    for (const auto& c : cases) {
        // A new pair for each case, since a refused frame ends the connection.
        PairClient client;
        client.writePeer(frameHeader(c.length) + "abc");
        try {
            client.receiveMessage();
            ADD_FAILURE() << c.why << ": no exception";
        } catch (const KReadException& e) {
            EXPECT_TRUE(QString::fromLatin1(e.what()).contains(QStringLiteral("invalid message length %1").arg(c.length)))
                << c.why << ": " << e.what();
        }
        // The stream is out of step after a refused frame: the connection is gone.
        EXPECT_FALSE(client.isConnected()) << c.why;
    }
    // The limit is inclusive: a length of 4 passes with a maximum of 4.
    PairClient client;
    client.setMaxMessageSize(4);
    client.writePeer(frameHeader(4) + "abcd");
    EXPECT_EQ(client.receiveMessage(), QByteArray("abcd"));
}

TEST(AbstractUnixNetworkClient, WritingToAClosedPeerFailsWithoutSigpipe)
{
    // The default action ends the process, so a SIGPIPE raised by the write would kill the test
    // program instead of passing unnoticed where the signal was inherited as ignored.
    std::signal(SIGPIPE, SIG_DFL);
    PairClient client;
    client.closePeer();
    try {
        client.sendMessage("report");
        FAIL() << "no exception";
    } catch (const KWriteException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).contains(QStringLiteral("Failed to Send Message (multiple buffers: -1 bytes sent (fd: ")));
    }
}

TEST(AbstractUnixNetworkClient, WritingWithoutSocketFailsOnTheDescriptor)
{
    // Never connected, so the write goes to descriptor -1 and the system answers with EBADF.
    UnixDomainNetworkClient client("/nonexistent/socket", KDaemonPeer::Eventd);
    try {
        client.sendMessage("report");
        FAIL() << "no exception";
    } catch (const KWriteException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).endsWith(
            QStringLiteral("Failed to Send Message (multiple buffers: -1 bytes sent (fd: -1))(Bad file descriptor)")))
            << e.what();
    }
}

TEST(AbstractUnixNetworkClient, DisconnectIsHarmlessWhenNotConnected)
{
    UnixDomainNetworkClient client("/nonexistent/socket", KDaemonPeer::Eventd);
    client.disconnect();
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
}

TEST(UnixDomainNetworkClient, ConnectsAndDeliversFrames)
{
    TempDir tmp;
    TestEventsListener listener(tmp.path("events.sock"));
    ASSERT_TRUE(listener.isListening());
    UnixDomainNetworkClient client(QFile::encodeName(listener.unixPath()).constData(), KDaemonPeer::Eventd);
    client.connect();
    EXPECT_TRUE(client.isConnected());
    client.sendMessage("first");
    client.sendMessage("second");
    // Delivery is asynchronous to sendMessage, so the frames are awaited before they are compared.
    ASSERT_TRUE(listener.waitForFrames(2));
    EXPECT_EQ(listener.frames(), (QList<QByteArray>{"first", "second"}));
}

TEST(UnixDomainNetworkClient, ConnectFailures)
{
    TempDir tmp;
    const QString missing = tmp.path("missing.sock");
    UnixDomainNetworkClient client(QFile::encodeName(missing).constData(), KDaemonPeer::Eventd);
    EXPECT_TRUE(throwsEndingWith([&] { client.connect(); },
                                 QStringLiteral("Connection to %1 Failed(No such file or directory)").arg(missing)));

    // A path that does not fit the address is refused, not cut to another name.
    const QString tooLong = QStringLiteral("/tmp/") + QString(120, QLatin1Char('s'));
    // The path has 5 + 120 = 125 characters, while a Unix socket address on Linux has room for 108
    // bytes.
    UnixDomainNetworkClient longClient(QFile::encodeName(tooLong).constData(), KDaemonPeer::Eventd);
    try {
        longClient.connect();
        FAIL() << "no exception";
    } catch (const KConnectionException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).endsWith(
            QStringLiteral("Connection to %1 Failed(File name too long)").arg(tooLong)));
    }
    EXPECT_FALSE(longClient.isConnected());
}

TEST(UnixDomainNetworkClient, AnotherUserListeningAtTheNameIsNoDaemonAndGetsNothing)
{
    if (!OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    TempDir tmp;
    // QTemporaryDir makes the directory accessible to its owner only; another user has to be able
    // to enter it and create a socket there.
    ASSERT_EQ(::chmod(QFile::encodeName(tmp.dir.path()).constData(), 01777), 0);
    const QString path = tmp.path("monitor_events.sock");
    OutsiderListener outsider({path}, "\0\0\0\0");
    ASSERT_TRUE(outsider.ready());
    TestLogCapture log;
    const KDebug::StreamId saved = KDO;
    KDO = log.id();
    UnixDomainNetworkClient client(QFile::encodeName(path).constData(), KDaemonPeer::Eventd);
    EXPECT_TRUE(throwsEndingWith([&] { client.connect(); },
                                 QStringLiteral("Connection to %1 Failed(Operation not permitted)").arg(path)));
    EXPECT_FALSE(client.isConnected());
    EXPECT_THROW(client.sendMessage("event"), KWriteException);
    KDO = saved;
    const QStringList warnings = log.linesWith(QStringLiteral("WARNING]"));
    // Exactly one warning: the connect gives it and the failed send adds none. ASSERT, because
    // first() needs a non-empty list.
    ASSERT_EQ(warnings.size(), 1) << log.text().toStdString();
    EXPECT_TRUE(warnings.first().contains(path) && warnings.first().contains(QStringLiteral("user 65534")))
        << warnings.first().toStdString();
    ASSERT_TRUE(outsider.stop());
    // The connection itself was made, and the client dropped it before sending a byte.
    EXPECT_EQ(outsider.connections(), 1);
    EXPECT_EQ(outsider.received(), 0);
}

// The same user is the event daemon where the installation declares the
// event daemon for it, and for the event daemon only.
TEST(UnixDomainNetworkClient, TheUserDeclaredForTheDaemonIsThatDaemon)
{
    // The configuration names the user by login name, so a bare uid without a password entry is
    // not enough.
    if (!OutsiderListener::isPossible() || !::getpwuid(OutsiderListener::Uid))
        GTEST_SKIP() << "needs root to act as another user, who has a name";
    TempDir tmp;
    ASSERT_EQ(::chmod(QFile::encodeName(tmp.dir.path()).constData(), 01777), 0);
    const QString etc = tmp.path("etc");
    ASSERT_TRUE(QDir().mkpath(etc));
    TestFiles::write(etc + QStringLiteral("/kovo_daemon_users.conf"),
                     "eventd=" + QByteArray(::getpwuid(OutsiderListener::Uid)->pw_name) + "\n");
    ASSERT_EQ(::chmod(QFile::encodeName(etc + QStringLiteral("/kovo_daemon_users.conf")).constData(), 0644), 0);
    ASSERT_EQ(KDaemonUsers::take(etc), QString());
    // Runs even when an ASSERT returns early, so the declaration does not reach later tests in the
    // same process.
    const auto forget = qScopeGuard([] { KDaemonUsers::take(QString()); });
    const QString path = tmp.path("monitor_events.sock");
    OutsiderListener listener({path}, "\0\0\0\0");
    ASSERT_TRUE(listener.ready());
    // Same path and same listening user as the client below; only the expected daemon differs, and
    // that alone decides the outcome.
    UnixDomainNetworkClient taskd(QFile::encodeName(path).constData(), KDaemonPeer::Taskd);
    EXPECT_THROW(taskd.connect(), KConnectionException);
    UnixDomainNetworkClient eventd(QFile::encodeName(path).constData(), KDaemonPeer::Eventd);
    eventd.connect();
    EXPECT_TRUE(eventd.isConnected());
    eventd.sendMessage("event");
    eventd.disconnect();
    ASSERT_TRUE(listener.stop());
    // The refused client counts too, since it is turned away after the connection is made.
    EXPECT_EQ(listener.connections(), 2);
    EXPECT_GT(listener.received(), 0);
}

TEST(UnixTcpNetworkClient, ConnectsToANumericAddress)
{
    TempDir tmp;
    TestEventsListener listener(tmp.path("events.sock"));
    UnixTcpNetworkClient client("127.0.0.1", listener.tcpPort());
    client.connect();
    client.sendMessage("over tcp");
    ASSERT_TRUE(listener.waitForFrames(1));
    EXPECT_EQ(listener.frames().value(0), QByteArray("over tcp"));
}

TEST(UnixTcpNetworkClient, ConnectFailures)
{
    quint16 closedPort;
    {
        TempDir tmp;
        TestEventsListener listener(tmp.path("events.sock"));
        // The listener goes away at the end of the block, which leaves a port number that was just
        // in use and has no listener.
        closedPort = listener.tcpPort();
    }
    UnixTcpNetworkClient refused("127.0.0.1", closedPort);
    EXPECT_TRUE(throwsEndingWith([&] { refused.connect(); },
                                 QStringLiteral("Connection to 127.0.0.1 Failed(Connection refused)")));

    // Only numeric addresses are understood.
    UnixTcpNetworkClient named("localhost", closedPort);
    EXPECT_THROW(named.connect(), KConnectionException);
}

TEST(UnixDomainNetworkClient, AStalledPeerMakesTheWriteFailInsteadOfBlocking)
{
    TempDir tmp;
    TestEventsListener listener(tmp.path("events.sock"));
    // With nobody reading, the socket buffers fill up and stay full.
    listener.setReading(false);
    UnixDomainNetworkClient client(QFile::encodeName(listener.unixPath()).constData(), KDaemonPeer::Eventd);
    client.connect();
    // Far more than the socket buffers hold: only the send time-out ends it.
    EXPECT_THROW(client.sendMessage(QByteArray(32 * 1024 * 1024, 'z')), KWriteException);
}

TEST(UnixTcpNetworkClient, AListenerThatAcceptsNothingMakesTheConnectTimeOut)
{
    // A loopback listener whose accept queue is full drops further handshakes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero after the memset, so bind picks a free one and getsockname reads it back
    // into the same structure.
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const quint16 port = ntohs(address.sin_port);

    QList<UnixTcpNetworkClient*> clients;
    QString failure;
    // The first connects may succeed while they fill the accept queue, so clients are added until
    // one fails, eight at most. A null text means that nothing was thrown yet.
    for (int i = 0; i < 8 && failure.isNull(); ++i) {
        clients << new UnixTcpNetworkClient("127.0.0.1", port);
        failure = thrownText([&] { clients.last()->connect(); });
    }
    qDeleteAll(clients);
    ::close(listener);
    // The message has to end right there: a socket error found after the wait would be appended,
    // as in "Connection timeout: Connection refused".
    EXPECT_TRUE(failure.endsWith(QStringLiteral("Connection timeout"))) << failure.toStdString();
}
