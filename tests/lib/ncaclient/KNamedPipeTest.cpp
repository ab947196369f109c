/*
 * Tests the socket channel classes, from how a path is named to how a listener of another user is
 * turned down. Reading and writing are tried on one end of a connected pair, where the test
 * decides when bytes arrive and when the line drops; the rest goes through socket files in a
 * temporary channel directory. That directory works through environment variables, so it has to
 * exist before a path is computed or a client is built. Failures come back as a plain result, with
 * the cause kept in lastError() as an errno value or as TimedOut.
 */
#include "KNamedPipe.h"
#include "KNamedPipeClient.h"
#include "KNamedPipeConnectionsServer.h"
#include "KNamedPipeServer.h"
#include "NCAIpcProtocol.h"
#include "OutsiderListener.h"
#include "TestChannelDirectory.h"
#include "TestLogCapture.h"

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

/// One end of a socket pair as an endpoint; the test keeps the other end.
class PairEnd : public KNamedPipeServer
{
public:
    explicit PairEnd(int fd) : KNamedPipeServer("pair", fd) {}
};

struct SocketPair
{
    // Both ends are connected from the start, so no listener, path or accept step takes part.
    SocketPair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        end.reset(new PairEnd(fds[0]));
        peer = fds[1];
    }
    ~SocketPair() { closePeer(); }
    // Runs from a test and again from the destructor. The -1 keeps the second call from closing a
    // descriptor number that may meanwhile belong to something else.
    void closePeer()
    {
        if (peer != -1)
            ::close(peer);
        peer = -1;
    }
    void send(const QByteArray& bytes) { ASSERT_EQ(::write(peer, bytes.constData(), size_t(bytes.size())), bytes.size()); }

    std::unique_ptr<PairEnd> end;
    int peer = -1;
};

struct PathCase
{
    const char* kovoTmpDir; // nullptr: unset
    const char* tmpDir;
    const char* uid;
    const char* expected;
};

TEST(KNamedPipeTest, SocketPathFollowsTheEnvironment)
{
    TestChannelDirectory keep; // puts KOVO_TMPDIR and INSTALLATION_UID back afterwards
    // TMPDIR is saved by hand because keep restores the other two variables. The flag tells unset
    // from set but empty, so the last line can bring back either state.
    const bool hadTmpDir = qEnvironmentVariableIsSet("TMPDIR");
    const QByteArray tmpDir = qgetenv("TMPDIR");
    // KOVO_TMPDIR goes before TMPDIR, and /tmp is the fallback. The uid is put straight after the
    // channel name, so "nca_apd" with 7 becomes nca_apd7.sock.
    const PathCase cases[] = {
        {nullptr, nullptr, nullptr, "/tmp/nca_apd.sock"},
        {nullptr, "/var/tmp", "7", "/var/tmp/nca_apd7.sock"},
        {"/run/kovo", "/var/tmp", "7", "/run/kovo/nca_apd7.sock"},
        {"", "/var/tmp", nullptr, "/nca_apd.sock"}, // set but empty still counts
    };
    for (const PathCase& c : cases) {
        // Each variable is either set or removed in each round, so no case inherits a value from
        // the one before.
        c.kovoTmpDir ? qputenv("KOVO_TMPDIR", c.kovoTmpDir) : qunsetenv("KOVO_TMPDIR");
        c.tmpDir ? qputenv("TMPDIR", c.tmpDir) : qunsetenv("TMPDIR");
        c.uid ? qputenv("INSTALLATION_UID", c.uid) : qunsetenv("INSTALLATION_UID");
        EXPECT_EQ(KNamedPipe::socketPath("nca_apd"), QByteArray(c.expected));
        EXPECT_EQ(KNamedPipeClient("nca_apd").path(), QByteArray(c.expected));
    }
    qputenv("INSTALLATION_UID", "3");
    // A directory given to the constructor replaces the one from the environment, but
    // INSTALLATION_UID still goes into the file name.
    EXPECT_EQ(KNamedPipeClient("nca_x", QByteArray("/given")).path(), QByteArray("/given/nca_x3.sock"));
    EXPECT_EQ(KNamedPipeClient("nca_x", QByteArray("")).path(), QByteArray("/nca_x3.sock"));
    hadTmpDir ? qputenv("TMPDIR", tmpDir) : qunsetenv("TMPDIR");
}

TEST(KNamedPipeTest, ReadMsgAssemblesPiecesAndHandlesTheEdgeSizes)
{
    SocketPair pair;
    QByteArray out("untouched");
    EXPECT_EQ(pair.end->getLastErrorString(), QString());

    // A length of zero succeeds with nothing sent, and it clears what the buffer held before.
    EXPECT_TRUE(pair.end->readMsg(0, out, 5));
    EXPECT_TRUE(out.isEmpty());

    // Too large, or -1 widened: refused at once, without waiting.
    QElapsedTimer timer;
    timer.start();
    out = "untouched";
    EXPECT_FALSE(pair.end->readMsg(quint64(-1), out, 30));
    EXPECT_FALSE(pair.end->readMsg(KNamedPipe::MaxMessageSize + 1, out, 30));
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(pair.end->lastError(), EMSGSIZE);
    EXPECT_EQ(out, QByteArray("untouched"));

    // The eleven bytes come as 3, 3, 3 and 2, with 150 ms between them, so readMsg() has to go on
    // after each short read until the count is reached.
    std::thread writer([&] {
        for (const char* piece : {"hel", "lo ", "wor", "ld"}) {
            pair.send(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been
    // joined, which ends the whole process.
    EXPECT_TRUE(pair.end->readMsg(11, out, 10));
    writer.join();
    EXPECT_EQ(out, QByteArray("hello world"));
}

TEST(KNamedPipeTest, TimeOutsAndHangUpsAreRecorded)
{
    SocketPair pair;
    char buffer[8];
    quint64 count = 0;
    // A negative wait does not mean waiting forever: with nothing to read, -5 ends as a time out.
    EXPECT_FALSE(pair.end->read(buffer, sizeof(buffer), count, -5));
    EXPECT_EQ(pair.end->lastError(), KNamedPipe::TimedOut);
    EXPECT_EQ(pair.end->getLastErrorString(), QStringLiteral("Operation timed out"));

    QByteArray out("untouched");
    EXPECT_FALSE(pair.end->readMsg(4, out, 1));
    EXPECT_EQ(pair.end->lastError(), KNamedPipe::TimedOut);

    // A peer that sends part of a message and goes: the wait ends at once, not at its deadline.
    pair.send("ab");
    pair.closePeer();
    QElapsedTimer timer;
    timer.start();
    // Two of the four bytes have arrived. The limit is 20 seconds, so returning within 5 shows
    // that the hang-up ended the wait, and the "ab" already read must not reach the caller's
    // buffer.
    EXPECT_FALSE(pair.end->readMsg(4, out, 20));
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(pair.end->isLostConnection());
    EXPECT_EQ(out, QByteArray("untouched"));

    // Writing to it fails with the broken pipe, without SIGPIPE ending the test.
    quint64 written = 0;
    EXPECT_FALSE(pair.end->write("x", 1, written, 3000));
    EXPECT_EQ(pair.end->lastError(), EPIPE);
}

TEST(KNamedPipeTest, ClientConnectFailuresLeaveItClosed)
{
    TestChannelDirectory directory;
    KNamedPipeClient client("nca_nobody");
    // Disconnecting a client that never connected reports -1 and does no harm to the later
    // connect().
    EXPECT_EQ(client.disconnect(), -1);
    EXPECT_FALSE(client.connect(5));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.lastError(), ENOENT);

    // A path that would have to be cut is refused, never shortened.
    const QByteArray longDir = "/tmp/" + QByteArray(100, 'd');
    KNamedPipeClient tooLong("nca_apd", longDir);
    EXPECT_FALSE(tooLong.connect(5));
    EXPECT_EQ(tooLong.lastError(), ENAMETOOLONG);
    EXPECT_FALSE(tooLong.isConnected());
}

TEST(KNamedPipeTest, AnotherUserAnsweringAtAChannelIsNoDaemonAndHearsNothing)
{
    if (!OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    TestChannelDirectory directory;
    // Mode 01777 lets any user create files here, which a listener running as another user needs
    // for its socket.
    ASSERT_EQ(::chmod(QFile::encodeName(directory.path()).constData(), 01777), 0);
    const QByteArray path = KNamedPipe::socketPath("nca_apd");
    OutsiderListener outsider({QFile::decodeName(path)}, OutsiderListener::channelStatusReply());
    ASSERT_TRUE(outsider.ready());

    TestLogCapture log;
    KNamedPipeClient client("nca_apd", QByteArray(), log.id());
    EXPECT_FALSE(client.connect(5));
    // The socket connection itself comes about, as the count of two below shows. It is the client
    // that gives it up because of who answers, hence EPERM and not a connection error.
    EXPECT_EQ(client.lastError(), EPERM);
    EXPECT_FALSE(client.isConnected());
    // The node agent's channel: no connection, so the daemon counts as down.
    NCAIpcProtocol protocol(log.id());
    EXPECT_FALSE(protocol.connect(QStringLiteral("nca_apd")));
    EXPECT_EQ(protocol.client(), nullptr);

    // Said once, though two clients met the same listener.
    const QStringList warnings = log.linesWith(QStringLiteral("WARNING]"));
    ASSERT_EQ(warnings.size(), 1) << log.text().toStdString();
    for (const QString& line : warnings) {
        EXPECT_TRUE(line.contains(QFile::decodeName(path))) << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral("user 65534"))) << line.toStdString();
    }
    ASSERT_TRUE(outsider.stop());
    EXPECT_EQ(outsider.connections(), 2);
    // Zero bytes prove the order: the peer is checked before anything is sent, so not even a
    // message header reaches the other user.
    EXPECT_EQ(outsider.received(), 0);
}

TEST(KNamedPipeTest, ListenerAcceptsClientsAndOwnsItsSocketFile)
{
    TestChannelDirectory directory;
    const QByteArray path = KNamedPipe::socketPath("nca_test");
    ASSERT_EQ(path, QFile::encodeName(directory.path()) + "/nca_test42.sock");
    {
        // A bind fails when its path already exists, even as an ordinary file, so the listener has
        // to clear the leftover first.
        QFile stale(QFile::decodeName(path));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly)); // left by an earlier run
    }
    {
        KNamedPipeConnectionsServer listener("nca_test", KDebug::DEVNULL);
        ASSERT_TRUE(listener.isListening());
        struct stat info;
        ASSERT_EQ(::stat(path.constData(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        // Owner and group may connect; the mode must not depend on the umask of the process that
        // runs the test.
        EXPECT_EQ(info.st_mode & 07777, 0660u);

        EXPECT_EQ(listener.waitForNewConnection(50), nullptr);
        KNamedPipeClient client("nca_test");
        // Connecting works before the listener accepts, because the kernel queues the connection.
        // That is why one thread can play both sides.
        ASSERT_TRUE(client.connect(5));
        std::unique_ptr<KNamedPipeServer> accepted = listener.waitForNewConnection(5000);
        ASSERT_NE(accepted, nullptr);
        EXPECT_EQ(accepted->path(), path);

        quint64 written = 0;
        ASSERT_TRUE(client.write("ping", 4, written, 0));
        QByteArray out;
        ASSERT_TRUE(accepted->readMsg(4, out, 5));
        EXPECT_EQ(out, QByteArray("ping"));

        // The first call closes the endpoint and the second finds nothing to close. The client
        // still gets 0 afterwards, since it closes its own descriptor whatever its peer did.
        EXPECT_EQ(accepted->disconnect(), 0);
        EXPECT_EQ(accepted->disconnect(), -1);
        EXPECT_EQ(client.disconnect(), 0);
    }
    // The listener went out of scope with the block above, and its destructor takes the socket
    // file along.
    EXPECT_FALSE(QFile::exists(QFile::decodeName(path)));
}

TEST(KNamedPipeTest, ListenerLeavesAPathTakenByAnotherListener)
{
    TestChannelDirectory directory;
    const QByteArray path = KNamedPipe::socketPath("nca_test");
    // Held by pointer so that it can be destroyed while the second listener is still alive.
    std::unique_ptr<KNamedPipeConnectionsServer> first(new KNamedPipeConnectionsServer("nca_test", KDebug::DEVNULL));
    KNamedPipeConnectionsServer second("nca_test", KDebug::DEVNULL);
    ASSERT_TRUE(second.isListening());
    // The path now leads to the second listener's socket. Were the first to remove it by name
    // alone, the second would go on listening where no client could find it; the connect below
    // checks that the file still leads to a live listener.
    first.reset();
    EXPECT_TRUE(QFile::exists(QFile::decodeName(path)));
    KNamedPipeClient client("nca_test");
    EXPECT_TRUE(client.connect(5));
}

} // namespace
