// The frame on the wire: the bytes the client writes, what it makes of the
// bytes it reads, compression, the limits on what a peer announces, and the
// failure paths of sending.
#include "KNetworkClient.h"
#include "Message.h"
#include "RawPeer.h"
#include "Session.h"
#include "SessionProtocol.h"
#include "SessionWire.h"
#include "TestHex.h"
#include "TestLogCapture.h"
#include "sess_cluster_globals.h"

#include "kovo_engine.h"
#include "kovo_errors.h"
#include "kovo_internal.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QtEndian>

namespace {

QByteArray words(std::initializer_list<qint32> values)
{
    QByteArray bytes;
    for (qint32 v : values) {
        char b[4];
        qToBigEndian(v, b);
        bytes.append(b, 4);
    }
    return bytes;
}

std::string hexOf(const QByteArray& bytes)
{
    return hex(bytes.toStdString());
}

class SessionWire : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(peer.listening());
        sess_cluster_globals.network_client = new KNetworkClient;
        sess_cluster_globals.network_client->setWaitTimeout(5000);
        sess_cluster_globals.startRequest = 0;
        sesscluster_globals.session_compression_enabled = 0;
        SC = log.id();
    }
    void TearDown() override
    {
        setSessionReconnectFunction(nullptr);
        delete sess_cluster_globals.network_client;
        sess_cluster_globals.network_client = nullptr;
        sesscluster_globals.session_compression_enabled = 0;
        SC = KDebug::STDOUT;
    }
    void connectPeer()
    {
        client()->connect(peer.path().constData());
        ASSERT_TRUE(peer.accept());
    }
    static KNetworkClient* client() { return sess_cluster_globals.network_client; }

    /// Sends a message with this key and data; sendMessage's result.
    static int send(qint32 id, qint32 properties, const QByteArray& key, const QByteArray& data, qint32 reserved)
    {
        Session* session = Session::newSession(key.constData(), quint32(key.size()), data.constData(),
                                               quint32(data.size()));
        Message* message = Message::newMessage(id, 0, properties, session, 0, reserved);
        const int rc = sendMessage(message);
        Message::deleteMessage(message);
        Session::deleteSession(session);
        return rc;
    }

    TestLogCapture log;
    RawPeer peer;
};

QByteArray dataOf(const Message* message)
{
    const KString& data = message->getSession()->getData();
    return QByteArray(data.data(), int(data.length()));
}

void deleteAll(Message* message)
{
    if (!message)
        return;
    Session::deleteSession(message->getSession());
    Message::deleteMessage(message);
}

} // namespace

TEST_F(SessionWire, FrameIsSevenBigEndianWordsThenKeyThenData)
{
    connectPeer();
    ASSERT_EQ(send(ID_TAKE_SESSION, MP_INTERNAL, "ab", "xyz", 5), 0);
    // 28 header bytes, 2 key bytes, 3 data bytes: 33 in all.
    const QByteArray expected = words({12, 0, 2, 3, 0, 2, 5}) + "ab" + "xyz";
    ASSERT_EQ(expected.size(), 33);
    EXPECT_EQ(hexOf(peer.read(34, 500)), hexOf(expected));

    // Without key and data: the header alone.
    ASSERT_EQ(send(ID_FETCH_STATS, 0, QByteArray(), QByteArray(), -2), 0);
    EXPECT_EQ(hexOf(peer.read(29, 500)), hexOf(words({30, 0, 0, 0, 0, 0, -2})));
}

TEST_F(SessionWire, ReceivedWordsKeyAndDataBecomeTheMessage)
{
    connectPeer();
    // Key of 5 bytes with a zero third byte; data with a zero inside.
    peer.send(words({1, 21, 5, 3, 9, MP_UPDATE_ID, 77}) + QByteArray("ab\0cd", 5) + QByteArray("x\0y", 3));
    Message* message = receiveMessage();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->getId(), 1);
    EXPECT_EQ(message->getData(), 21);
    EXPECT_EQ(message->getExtraData(), 9);
    EXPECT_EQ(message->getProperties(), MP_UPDATE_ID);
    EXPECT_EQ(message->getReserved(), 77);
    EXPECT_EQ(message->getSession()->getKey().toString(), QStringLiteral("ab"));
    EXPECT_EQ(message->getSession()->getKey().getKey().length(), 2U);
    EXPECT_EQ(dataOf(message), QByteArray("x\0y", 3));
    deleteAll(message);

    // A negative key length means no key.
    peer.send(words({0, 20, -4, 0, 0, 0, 0}));
    message = receiveMessage();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->getSession()->getKey().getKey().length(), 0U);
    EXPECT_EQ(message->getSession()->getData().length(), 0U);
    deleteAll(message);
}

TEST_F(SessionWire, CompressionCoversAllDataBytesBothWays)
{
    sesscluster_globals.session_compression_enabled = 1;
    connectPeer();
    const QByteArray data = QByteArray("a\0b\0", 4).repeated(100);
    ASSERT_EQ(send(ID_PUT_SESSION, 0, "k", data, 0), 0);
    const QByteArray header = peer.read(MESSAGE_HEADER_SIZE);
    const qint32 length = qFromBigEndian<qint32>(header.constData() + 12);
    const QByteArray body = peer.read(1 + length);
    EXPECT_EQ(body.left(1), QByteArray("k"));
    EXPECT_EQ(body.size(), 1 + length);
    EXPECT_EQ(qUncompress(body.mid(1)), data);

    // Empty data stays empty: data length 0, no bytes.
    ASSERT_EQ(send(ID_PUT_SESSION, 0, "k", QByteArray(), 0), 0);
    EXPECT_EQ(hexOf(peer.read(30, 500)), hexOf(words({14, 0, 1, 0, 0, 0, 0}) + "k"));

    const QByteArray compressed = qCompress(data);
    peer.send(words({1, 0, 0, qint32(compressed.size()), 0, 0, 0}) + compressed);
    Message* message = receiveMessage();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(dataOf(message), data);
    deleteAll(message);
}

TEST_F(SessionWire, HeadersAPeerCannotMeanEndTheConnection)
{
    QByteArray bigAnnounce = words({int(MAX_MESSAGE_DATA_LENGTH) + 1}) + "junk";
    const struct
    {
        bool compression;
        QByteArray bytes;
        const char* logged;
    } cases[] = {
        {false, words({1, 0, 0, -1, 0, 0, 0}), "message data length -1 outside 0 to 67108864"},
        {false, words({1, 0, 0, MAX_MESSAGE_DATA_LENGTH + 1, 0, 0, 0}), "message data length 67108865 outside"},
        {false, words({1, 0, MAX_MESSAGE_KEY_LENGTH + 1, 0, 0, 0, 0}), "message key length 65537 beyond the limit"},
        {true, words({1, 0, 0, bigAnnounce.size(), 0, 0, 0}) + bigAnnounce, "compressed session data announces 67108865"},
        {true, words({1, 0, 0, 8, 0, 0, 0}) + words({10}) + "junk", "compressed session data is corrupt"},
        {true, words({1, 0, 0, 2, 0, 0, 0}) + "ab", "compressed session data announces 4294967295"},
    };
    for (const auto& c : cases) {
        sesscluster_globals.session_compression_enabled = c.compression;
        connectPeer();
        peer.send(c.bytes);
        EXPECT_EQ(receiveMessage(), nullptr) << c.logged;
        EXPECT_FALSE(client()->connected());
        const QStringList lines = log.linesWith(QStringLiteral("00157: connection to daemon lost. bailing out:"));
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.last().contains(QLatin1String(c.logged))) << lines.last().toStdString();
        peer.closeClient();
    }
}

TEST_F(SessionWire, LostConnectionWhileReadingGivesNull)
{
    connectPeer();
    peer.send(words({1, 0}));
    peer.closeClient();
    EXPECT_EQ(receiveMessage(), nullptr);
    EXPECT_FALSE(client()->connected());
    EXPECT_EQ(log.linesWith(QStringLiteral("00157: connection to daemon lost. bailing out: Network error while "
                                           "waiting for read: The remote host closed the connection"))
                  .size(),
              1);
}

TEST_F(SessionWire, FailedWriteLaterInTheRequestIsReportedAsChained)
{
    // Never connected: the header write fails at once.
    EXPECT_EQ(send(ID_PUT_SESSION, 0, "k", "d", 0), -1);
    const QStringList lines = log.linesWith(QStringLiteral("00155: chained exception: rethrown, caused by: Write error: "));
    EXPECT_EQ(lines.size(), 1) << log.text().toStdString();
    EXPECT_EQ(sendMessage(nullptr), -1);
}

namespace {
QByteArray reconnectPath;
void reconnectToPeer()
{
    sess_cluster_globals.network_client->connect(reconnectPath.constData());
}
} // namespace

TEST_F(SessionWire, FirstMessageOfARequestReconnectsOnce)
{
    reconnectPath = peer.path();
    setSessionReconnectFunction(reconnectToPeer);
    sess_cluster_globals.startRequest = 1;
    ASSERT_EQ(send(ID_TAKE_SESSION, 0, "k", QByteArray(), 0), 0);
    EXPECT_EQ(sess_cluster_globals.startRequest, 0);
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(hexOf(peer.read(29, 500)), hexOf(words({12, 0, 1, 0, 0, 0, 0}) + "k"));
    EXPECT_TRUE(log.linesWith(QStringLiteral("00155:")).isEmpty());
}

TEST_F(SessionWire, FirstMessageWithoutADaemonEndsTheRequest)
{
    kovo_engine_startup();
    KovoRecord::take();
    sess_cluster_globals.startRequest = 1;
    Session* session = Session::newSession("k", 1, nullptr, 0);
    Message* message = Message::newMessage(ID_TAKE_SESSION, 0, 0, session, 0);
    volatile bool bailedOut = false;
    kovo_try
    {
        sendMessage(message);
    }
    kovo_catch
    {
        bailedOut = true;
    }
    kovo_end_try;
    Message::deleteMessage(message);
    Session::deleteSession(session);
    EXPECT_TRUE(bailedOut);
    bool found = false;
    for (const QJsonValue& entry : KovoRecord::take()) {
        const QJsonObject e = entry.toObject();
        if (e.value(QStringLiteral("ev")) == QStringLiteral("error") && e.value(QStringLiteral("type")).toInt() == E_ERROR)
            found = e.value(QStringLiteral("message")).toString() == QStringLiteral("Can't connect to KovoSessionManager");
    }
    EXPECT_TRUE(found);
}
