#include "KMessageGenerator.h"
#include "KSocketClient.h"
#include "KSocketClosedException.h"
#include "TestHex.h"
#include "ThrownText.h"

#include <QtCore/QDataStream>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostInfo>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
/// A message whose body is one byte array, enough to see the frame around it.
class BlobMessage : public KMessageBase
{
public:
    explicit BlobMessage(Type_t type, const QByteArray& blob = QByteArray()) : KMessageBase(type), blob(blob) {}
    void fromByteArray(QDataStream& stream) override { stream >> blob; }
    void toByteArray(QDataStream& stream) override { stream << blob; }
    void sum(const QSharedPointer<KMessageBase>&) override {}
    QString getTypeIndentifier() const override { return QString(); }
    void copy(const QSharedPointer<KMessageBase>&) override {}
    QString toString() const override { return QString::fromLatin1(blob); }
    QByteArray blob;
};

/// Knows type 7 only.
class Generator : public KMessageGenerator
{
public:
    KMessagePtr allocate(KMessageBase::Type_t type) override
    {
        return type == 7 ? KMessagePtr(new BlobMessage(7)) : KMessagePtr();
    }
};

struct Pair
{
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~Pair()
    {
        for (int fd : fds)
            if (fd != -1)
                ::close(fd);
    }
    int take(int i)
    {
        const int fd = fds[i];
        fds[i] = -1;
        return fd;
    }
    int fds[2];
};

QByteArray readAvailable(int fd)
{
    QByteArray data;
    char buffer[4096];
    pollfd entry{fd, POLLIN, 0};
    while (::poll(&entry, 1, 0) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        data.append(buffer, int(n));
    }
    return data;
}

QByteArray hostLength(quint64 length)
{
    return QByteArray(reinterpret_cast<const char*>(&length), 8);
}

void sendRaw(int fd, const QByteArray& bytes)
{
    ASSERT_EQ(::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL), bytes.size());
}
} // namespace

TEST(KSocketTransportTest, AnEmptyBatchIsATwelveByteFrame)
{
    Pair pair;
    KSocketBase writer(pair.take(0));
    writer.writeMessages(KMessageList());
    const QByteArray frame = readAvailable(pair.fds[1]);
    EXPECT_EQ(hex(frame.toStdString()), "04 00 00 00 00 00 00 00 00 00 00 00");

    KSocketBase reader(pair.take(1));
    writer.writeMessages(KMessageList());
    Generator generator;
    EXPECT_TRUE(reader.readMessages(&generator).isEmpty());
}

TEST(KSocketTransportTest, FrameCarriesCountTypeAndBodiesAndReaderSkipsUnknownTypes)
{
    Pair pair;
    KSocketBase writer(pair.take(0));
    KSocketBase reader(pair.take(1));
    KMessageList batch{KMessagePtr(new BlobMessage(7, "ab")), KMessagePtr(new BlobMessage(9, "zz")),
                       KMessagePtr(new BlobMessage(7, "c"))};
    writer.writeMessages(batch);

    // Peek at the frame before the reader takes it.
    char raw[64];
    const ssize_t n = ::recv(reader.fd(), raw, sizeof raw, MSG_PEEK);
    ASSERT_EQ(n, 8 + 4 + (4 + 4 + 6) * 2 + (4 + 4 + 5));
    EXPECT_EQ(hex(std::string(raw, 26)), "2D 00 00 00 00 00 00 00 " // body length 45, host order
                                         "00 00 00 03 "             // three messages
                                         "00 00 00 07 00 00 00 06 " // type 7, its body of 6 bytes
                                         "00 00 00 02 61 62");      // the blob "ab"

    Generator generator;
    const KMessageList read = reader.readMessages(&generator);
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(read[0]->toString(), "ab");
    EXPECT_EQ(read[1]->toString(), "c");
    EXPECT_TRUE(throwsEndingWith([&] { reader.readMessages(nullptr); }, "KSocketBase::readMessages(): Null factory"));
}

TEST(KSocketTransportTest, PeerClosingMidFrameRaisesSocketClosed)
{
    const QByteArray cases[] = {QByteArray(), hostLength(3).left(5), hostLength(10) + "abc"};
    for (const QByteArray& sent : cases) {
        Pair pair;
        KSocketBase reader(pair.take(1));
        sendRaw(pair.fds[0], sent);
        ::close(pair.take(0));
        bool closed = false;
        try {
            reader.readByteArray();
        } catch (const KSocketClosedException& e) {
            closed = QByteArray(e.what()).endsWith("connection closed by peer");
        }
        EXPECT_TRUE(closed) << sent.size() << " bytes sent";
    }
}

TEST(KSocketTransportTest, ReaderRefusesAFrameLengthBeyondTheLimit)
{
    Pair pair;
    KSocketBase reader(pair.take(1));
    sendRaw(pair.fds[0], hostLength(quint64(1) << 40));
    const QString text = thrownText([&] { reader.readByteArray(); });
    EXPECT_TRUE(text.contains("KSocketBase::readByteArray() error: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("exceeds the limit")) << text.toStdString();
}

TEST(KSocketTransportTest, OperationsWithoutDescriptor)
{
    KSocketBase none;
    EXPECT_EQ(none.selectReadMS(-1), KSocketBase::kSuccess);
    EXPECT_EQ(none.selectWriteMS(-1), KSocketBase::kSuccess);
    char buffer[4];
    quint64 count = 0;
    const std::function<void()> actions[] = {
        [&] { none.selectReadMS(10); },          [&] { none.selectWriteMS(10); },
        [&] { none.read(buffer, 4, count); },    [&] { none.send("x", 1); },
        [&] { none.writeByteArray("x"); },       [&] { none.readByteArray(); },
        [&] { none.writeMessages(KMessageList()); },
    };
    for (const auto& action : actions)
        EXPECT_TRUE(throwsEndingWith(action, "Invalid socket!"));

    QList<KSocketBase::socket_t> readable;
    EXPECT_EQ(KSocketBase::selectReadMS({}, readable, 1000), KSocketBase::kSuccess);
    EXPECT_TRUE(readable.isEmpty());
}

TEST(KSocketTransportTest, ReleaseHandsTheDescriptorOutAndDestroyCloses)
{
    Pair pair;
    int fd = -1;
    {
        KSocketBase owner(pair.take(0));
        fd = owner.release();
        EXPECT_EQ(owner.fd(), -1);
    }
    EXPECT_NE(::fcntl(fd, F_GETFD), -1); // still open
    KSocketBase again(fd);
    again.destroy();
    EXPECT_EQ(again.fd(), -1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(KSocketTransportTest, StaticSelectListsReadableDescriptorsInOrder)
{
    Pair first, second;
    sendRaw(second.fds[0], "x");
    sendRaw(first.fds[0], "y");
    QList<KSocketBase::socket_t> readable;
    EXPECT_EQ(KSocketBase::selectReadMS({second.fds[1], first.fds[1]}, readable, 1000), KSocketBase::kSuccess);
    EXPECT_EQ(readable, (QList<KSocketBase::socket_t>{second.fds[1], first.fds[1]}));

    Pair quiet;
    readable.clear();
    EXPECT_EQ(KSocketBase::selectReadMS({quiet.fds[1]}, readable, 10), KSocketBase::kTimeout);
    EXPECT_TRUE(readable.isEmpty());
}

TEST(KSocketTransportTest, ReadWithTimeoutAppendsOrReportsTimeoutAndClose)
{
    Pair pair;
    KSocketBase reader(pair.take(1));
    QByteArray data("a");
    EXPECT_EQ(reader.readWithTimeoutMS(data, 10), KSocketBase::kTimeout);
    sendRaw(pair.fds[0], "bc");
    EXPECT_EQ(reader.readWithTimeoutMS(data, 5000), KSocketBase::kSuccess);
    EXPECT_EQ(data, "abc");
    ::close(pair.take(0));
    EXPECT_EQ(reader.readWithTimeoutMS(data, 5000), KSocketBase::kConnectionClosed);
}

TEST(KSocketTransportTest, AStalledPeerCostsAWriterItsDeadlineNotForever)
{
    Pair pair; // the peer end is never read
    KSocketBase writer(pair.take(0));
    writer.setTimeoutMs(200);
    const QByteArray big(8 * 1024 * 1024, 'x');
    EXPECT_EQ(thrownText([&] { writer.writeByteArray(big); }), "Send error: " + QString::fromUtf8(std::strerror(ETIMEDOUT)));
}

TEST(KSocketTransportTest, WriterSurvivesAPeerThatWentAway)
{
    Pair pair;
    KSocketBase writer(pair.take(0));
    ::close(pair.take(1));
    // EPIPE as an error, not as a signal that would end the process.
    EXPECT_TRUE(thrownText([&] { writer.writeByteArray("abc"); }).startsWith("Send error: "));
}

TEST(KSocketClientTest, ConnectionStringsThatDoNotParseOrAreUdp)
{
    KSocketClient client(KDaemonPeer::Statsd);
    for (const char* text : {"statsd.sock", "unix:/tmp/statsd.sock", "UNIX:///tmp/statsd.sock",
                             "udp://127.0.0.1:8125", "http://127.0.0.1:80"}) {
        EXPECT_EQ(thrownText([&] { client.connect(QString::fromLatin1(text), KDebug::DEVNULL); }),
                  QStringLiteral("Invalid connection string: ") + QString::fromLatin1(text));
    }
}

TEST(KSocketClientTest, ConnectFailuresCarryTheSystemText)
{
    QTemporaryDir dir;
    KSocketClient client(KDaemonPeer::Statsd);
    const QString missing = dir.filePath("missing.sock");
    EXPECT_EQ(thrownText([&] { client.connect("unix://" + missing, KDebug::DEVNULL); }),
              "connectLocal() error: " + QString::fromUtf8(std::strerror(ENOENT)));
    EXPECT_EQ(thrownText([&] { client.doConnectLocal("/" + QString(200, 'x')); }),
              "connectLocal() error: " + QString::fromUtf8(std::strerror(ENAMETOOLONG)));
    // A port that is no number is port 0, which nothing listens on.
    EXPECT_EQ(thrownText([&] { client.connect("tcp://127.0.0.1:http", KDebug::DEVNULL); }),
              "connectRemote() error: " + QString::fromUtf8(std::strerror(ECONNREFUSED)));
    EXPECT_EQ(thrownText([&] { client.connect("tcp://no-such-host.invalid:80", KDebug::DEVNULL); }),
              "Could not resolve address: no-such-host.invalid");
}

TEST(KSocketClientTest, AHostWhoseFirstAddressIsIpv6IsRefused)
{
    const QHostInfo info = QHostInfo::fromName("ip6-localhost");
    if (info.addresses().isEmpty() || info.addresses().first().protocol() != QAbstractSocket::IPv6Protocol)
        GTEST_SKIP() << "ip6-localhost does not resolve to IPv6 first here";
    KSocketClient client(KDaemonPeer::Statsd);
    EXPECT_EQ(thrownText([&] { client.connect("tcp://ip6-localhost:81", KDebug::DEVNULL); }),
              QStringLiteral("connectRemote(): %1:81 is not presentatinon format").arg(info.addresses().first().toString()));
}

TEST(KSocketClientTest, UnixListenerThatDoesNotAcceptFailsAtOnce)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath("full.sock"));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // The backlog fills; the connect that finds it full must not wait.
    std::vector<std::unique_ptr<KSocketClient>> clients;
    QString failure;
    for (int i = 0; i < 16 && failure.isNull(); ++i) {
        clients.emplace_back(new KSocketClient(KDaemonPeer::Statsd));
        failure = thrownText([&] { clients.back()->connect("unix://" + QString::fromLocal8Bit(path), KDebug::DEVNULL); });
    }
    EXPECT_EQ(failure, "connectLocal() error: " + QString::fromUtf8(std::strerror(EAGAIN)));
    ::close(listener);
}

TEST(KSocketClientTest, TcpConnectionCarriesAFrame)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    KSocketClient client(KDaemonPeer::Statsd);
    client.connect(QStringLiteral("tcp://127.0.0.1:%1").arg(ntohs(address.sin_port)), KDebug::DEVNULL);
    KSocketBase server(::accept(listener, nullptr, nullptr));
    client.writeMessages({KMessagePtr(new BlobMessage(7, "over tcp"))});
    Generator generator;
    ASSERT_EQ(server.selectReadMS(10000), KSocketBase::kSuccess);
    const KMessageList read = server.readMessages(&generator);
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read[0]->toString(), "over tcp");
    ::close(listener);
}
