// The blocking client: connecting, exact reads over partial arrivals, the
// time-out and the failure texts, and the state afterwards.
#include "KNetworkClient.h"
#include "OutsiderListener.h"
#include "RawPeer.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <csignal>
#include <sys/time.h>
#include <vector>
#include <netinet/in.h>
#include <string>
#include <thread>

namespace {

// A TCP listener on 127.0.0.1 at a port the system chose; -1 on failure.
int loopbackListener(int backlog, sockaddr_in& address)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: the zeroed port lets bind() choose a free one, and only after that can
    // getsockname() write the chosen port into address, where callers read it to connect.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    return listener;
}

class KNetworkClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(peer.listening());
        // The kernel completes a Unix connect as soon as the connection is queued at the listener,
        // so connecting and then accepting works in one thread.
        client.connect(peer.path().constData());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(peer.accept());
    }

    // Members are destroyed in reverse order, so the client goes before the peer and the directory
    // that holds its socket.
    RawPeer peer;
    KNetworkClient client;
};

} // namespace

TEST_F(KNetworkClientTest, ReceiveJoinsPartialArrivals)
{
    const QByteArray header = QByteArray("0123456789abcdefghijklmnopqr");
    // receiveBuffer() blocks until all 28 bytes are there, so the two pieces (10 bytes, then 18)
    // must come from another thread.
    std::thread writer([this, &header] {
        peer.send(header.left(10));
        // A pause long enough that the client sees the first piece alone.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.send(header.mid(10));
    });
    char buffer[28];
    client.receiveBuffer(buffer, sizeof buffer);
    writer.join();
    EXPECT_EQ(QByteArray(buffer, 28), header);
}

TEST_F(KNetworkClientTest, SendWritesExactlyTheBytesAndNothingForZero)
{
    // The empty sends stand on both sides of the real one, and the last passes a null pointer,
    // which has to be fine when the size is 0.
    client.sendBuffer("", 0);
    client.sendBuffer("hello", 5);
    client.sendBuffer(nullptr, 0);
    EXPECT_EQ(peer.read(5), QByteArray("hello"));
    // After the five bytes, 100 ms of silence shows that nothing else was written.
    EXPECT_EQ(peer.read(1, 100), QByteArray());
}

TEST_F(KNetworkClientTest, PeerClosingDuringAReadDisconnects)
{
    // Three of the eight bytes arrive before the end of the stream. The read is exact, so the call
    // throws instead of returning a short result.
    peer.send("abc");
    peer.closeClient();
    char buffer[8];
    EXPECT_EQ(thrownText([&] { client.receiveBuffer(buffer, sizeof buffer); }),
              QStringLiteral("Network error while waiting for read: The remote host closed the connection"));
    EXPECT_FALSE(client.connected());
}

TEST_F(KNetworkClientTest, SilentPeerTimesOutAndStaysConnected)
{
    // In milliseconds; the same number appears in the exception's text.
    client.setWaitTimeout(200);
    char buffer[4];
    EXPECT_EQ(thrownText([&] { client.receiveBuffer(buffer, sizeof buffer); }),
              QStringLiteral("Network timeout error (200)"));
    EXPECT_TRUE(client.connected());
    // A time-out leaves the connection usable: the next read gets these four bytes from the
    // beginning.
    peer.send("late");
    client.receiveBuffer(buffer, sizeof buffer);
    EXPECT_EQ(QByteArray(buffer, 4), QByteArray("late"));
}

TEST_F(KNetworkClientTest, SecondConnectIsRefusedAndTheFirstKeepsWorking)
{
    // Both forms of connect() are tried, by path and by address and port. The text is the same for
    // both, so the check for an open connection comes before the arguments matter.
    EXPECT_EQ(thrownText([&] { client.connect(peer.path().constData()); }),
              QStringLiteral("The socket is already connected. Please disconnect first."));
    EXPECT_EQ(thrownText([&] { client.connect("127.0.0.1", 1); }),
              QStringLiteral("The socket is already connected. Please disconnect first."));
    ASSERT_TRUE(client.connected());
    client.sendBuffer("ok", 2);
    EXPECT_EQ(peer.read(2), QByteArray("ok"));
}

TEST_F(KNetworkClientTest, DisconnectThenConnectAgain)
{
    client.disconnect();
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(peer.read(1, 5000), QByteArray()); // the peer sees the end
    // accept() overwrites the stored descriptor without closing it, so the old connection is
    // closed first.
    peer.closeClient();
    client.connect(peer.path().constData());
    ASSERT_TRUE(peer.accept());
    client.sendBuffer("again", 5);
    EXPECT_EQ(peer.read(5), QByteArray("again"));
}

TEST_F(KNetworkClientTest, WriteAfterThePeerWentFailsWithoutASignal)
{
    peer.closeClient();
    // The first writes may still be buffered; the broken pipe shows soon after.
    QString text;
    // Stops at the first write that throws; a null text means that the call went through. An
    // unhandled SIGPIPE would end the whole test process, so getting past this loop also shows
    // that none was raised.
    for (int i = 0; i < 100 && text.isNull(); ++i)
        text = thrownText([&] { client.sendBuffer("xxxxxxxx", 8); });
    // Only the beginning is compared, which leaves open which system error text follows it.
    EXPECT_TRUE(text.startsWith(QStringLiteral("Write error: "))) << text.toStdString();
    EXPECT_FALSE(client.connected());
}

TEST(KNetworkClient, ConnectFailuresLeaveTheClientUnconnected)
{
    QTemporaryDir dir;
    // Nothing is created under this name, so the connect finds no file.
    const QByteArray missing = QFile::encodeName(dir.filePath(QStringLiteral("none.sock")));
    // A bound socket that does not listen refuses.
    const QByteArray deaf = QFile::encodeName(dir.filePath(QStringLiteral("deaf.sock")));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte copies the terminating zero.
    std::memcpy(address.sun_path, deaf.constData(), size_t(deaf.size()) + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // On Linux sun_path holds 108 bytes including the terminating zero, so 107 characters is the
    // longest such path and 108 is one too many.
    const std::string longPath(108, 'p');

    // One client goes through all the cases. If a failed connect left it marked as connected, the
    // next case would get the "already connected" text instead of its own.
    KNetworkClient client;
    const struct
    {
        std::function<void()> connect;
        const char* text;
    } cases[] = {
        {[&] { client.connect(missing.constData()); }, "connect() failed: No such file or directory"},
        {[&] { client.connect(deaf.constData()); }, "connect() failed: Connection refused"},
        {[&] { client.connect(longPath.c_str()); }, "connect() failed: File name too long"},
        {[&] { client.connect("not-an-address", 80); }, "connect() failed: Invalid argument"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrownText(c.connect), QLatin1String(c.text));
        EXPECT_FALSE(client.connected());
    }
    ::close(fd);
}

TEST(KNetworkClient, AnotherUsersListenerAtTheDaemonsNameIsRefusedBeforeTheHandshake)
{
    if (!OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    QTemporaryDir dir;
    // QTemporaryDir makes a directory that only its owner can use. This mode lets the other user
    // create a socket in it, with the sticky bit as on /tmp.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
    const QString path = dir.filePath(QStringLiteral("sessd.sock"));
    OutsiderListener outsider({path});
    ASSERT_TRUE(outsider.ready());
    KNetworkClient client;
    // The connection itself is made, as the count of 1 below shows, and then given up before the
    // client has sent a single byte.
    EXPECT_EQ(thrownText([&] { client.connect(QFile::encodeName(path).constData()); }),
              QStringLiteral("connect() failed: Operation not permitted"));
    EXPECT_FALSE(client.connected());
    // The counters are read only after the listener has stopped.
    ASSERT_TRUE(outsider.stop());
    EXPECT_EQ(outsider.connections(), 1);
    EXPECT_EQ(outsider.received(), 0);
}

TEST(KNetworkClient, TcpToTheLoopbackAddress)
{
    sockaddr_in address;
    const int listener = loopbackListener(1, address);
    ASSERT_GE(listener, 0);

    KNetworkClient client;
    // getsockname() left the port in network byte order, while connect() takes it as an ordinary
    // number.
    client.connect("127.0.0.1", ntohs(address.sin_port));
    EXPECT_TRUE(client.connected());
    // The connection is already waiting in the listener's queue, so this returns at once.
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::send(peer, "tcp", 3, 0), 3);
    char buffer[3];
    client.receiveBuffer(buffer, 3);
    EXPECT_EQ(QByteArray(buffer, 3), QByteArray("tcp"));
    ::close(peer);
    ::close(listener);
}

namespace {
// Changed in a signal handler and read by the test body, so a plain int would not do.
std::atomic<int> alarms{0};
void onAlarm(int)
{
    alarms.fetch_add(1);
}
} // namespace

TEST(KNetworkClient, ConnectInterruptedBySignalsStillCompletes)
{
    // A listener whose accept queue is full drops new connection requests;
    // the client's connect blocks until the peer makes room, and a timer
    // keeps interrupting it (and the wait that follows) meanwhile.
    sockaddr_in address;
    // On Linux a backlog of 0 still leaves room for one waiting connection. The first filler below
    // takes that place and the second finds the queue full.
    const int listener = loopbackListener(0, address);
    ASSERT_GE(listener, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, because the filler that finds no room would otherwise hang in connect()
        // right here. The results of these connects are of no interest.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }

    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = onAlarm; // no SA_RESTART: connect and poll see EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    // The first alarm comes after 20 ms and then one every 20 ms, so about 15 fall into the 300 ms
    // during which the acceptor leaves the queue full.
    itimerval timer{{0, 20000}, {0, 20000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

    std::vector<int> accepted;
    std::atomic<bool> done{false};
    std::thread acceptor([&] {
        // The timer's signals go to the connecting thread only.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pollfd p{listener, POLLIN, 0};
        // Takes the fillers as well as the client, since all of them wait in the same queue. The
        // 100 ms poll lets the loop notice done, and 300 rounds limit it to about 30 s.
        for (int round = 0; !done && round < 300; ++round) {
            if (::poll(&p, 1, 100) != 1)
                continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                accepted.push_back(fd);
        }
    });
    KNetworkClient client;
    // The exception is caught as text so that the timer, the handler and the thread are all put
    // back before anything is checked.
    const QString text = thrownText([&] { client.connect("127.0.0.1", ntohs(address.sin_port)); });
    // A zeroed timer value switches the timer off. That comes before the old handler is restored,
    // because the default action of SIGALRM ends the process.
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    done = true;
    acceptor.join();
    // Without at least one alarm the test would have shown nothing about interruption.
    EXPECT_GT(alarms.load(), 0);
    EXPECT_TRUE(text.isNull()) << text.toStdString();
    EXPECT_TRUE(client.connected());
    for (int fd : fillers)
        ::close(fd);
    for (int fd : accepted)
        ::close(fd);
    ::close(listener);
}

TEST(KNetworkClient, WithADeadlinePerRequestAConnectToAListenerThatTakesNoneEndsByIt)
{
    // Listeners whose queue of connections not yet taken is full: a connect
    // waits for room, which they never make.
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("full.sock")));
    const int unixListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un unixAddress{};
    unixAddress.sun_family = AF_UNIX;
    std::memcpy(unixAddress.sun_path, path.constData(), size_t(path.size()) + 1);
    ASSERT_EQ(::bind(unixListener, reinterpret_cast<sockaddr*>(&unixAddress), sizeof unixAddress), 0);
    ASSERT_EQ(::listen(unixListener, 0), 0);
    sockaddr_in tcpAddress;
    const int tcpListener = loopbackListener(0, tcpAddress);
    ASSERT_GE(tcpListener, 0);
    std::vector<int> fillers;
    // As in the test above, TCP gets two fillers: one for the single waiting place, one that finds
    // it taken.
    for (int i = 0; i < 2; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&tcpAddress), sizeof tcpAddress);
    }
    fillers.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A Unix socket with backlog 0 also has one place on Linux. This filler gets it, so its
    // connect must succeed, and the next one has to wait.
    ASSERT_EQ(::connect(fillers.back(), reinterpret_cast<sockaddr*>(&unixAddress), sizeof unixAddress), 0);

    // Should a connect not end by itself, the queues are emptied after 10 s
    // so that it completes and the test fails instead of hanging.
    std::atomic<bool> done{false};
    // Only the watchdog adds to this list; the test reads it after the join.
    std::vector<int> taken;
    std::thread watchdog([&] {
        // 200 steps of 50 ms make the 10 s, and in the normal case the thread ends within 50 ms of
        // done being set.
        for (int i = 0; i < 200 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (!done) {
            pollfd p[2] = {{unixListener, POLLIN, 0}, {tcpListener, POLLIN, 0}};
            if (::poll(p, 2, 10) <= 0)
                continue;
            for (const pollfd& entry : p)
                if (entry.revents & POLLIN)
                    taken.push_back(::accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC));
        }
    });

    const struct
    {
        const char* name;
        std::function<void(KNetworkClient&)> connect;
    } cases[] = {
        {"unix", [&](KNetworkClient& client) { client.connect(path.constData()); }},
        {"tcp", [&](KNetworkClient& client) { client.connect("127.0.0.1", ntohs(tcpAddress.sin_port)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so that one case's used-up deadline cannot reach into the
        // next.
        KNetworkClient client;
        client.setWaitTimeout(300);
        // With this set, the 300 ms cover the connect too and not only the waits for data.
        client.setDeadlinePerRequest(true);
        EXPECT_EQ(thrownText([&] { c.connect(client); }), QStringLiteral("connect() failed: Connection timed out"));
        EXPECT_FALSE(client.connected());
        // The connect took the request's whole deadline.
        EXPECT_TRUE(client.deadlineExpired());
        // Gives the client a fresh deadline, as the start of another request would need.
        client.resetDeadline();
        EXPECT_FALSE(client.deadlineExpired());
    }
    // Must be set before the join, since the watchdog's second loop ends on nothing else.
    done = true;
    watchdog.join();
    for (int fd : taken)
        ::close(fd);
    for (int fd : fillers)
        ::close(fd);
    ::close(unixListener);
    ::close(tcpListener);
}
