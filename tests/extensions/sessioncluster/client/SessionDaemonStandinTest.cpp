// The client against the session daemon's stand-in: the handshake with the
// responder, the handshake record and the credential setting, and the
// session table the save handler relies on (locks, strict take, the retry
// and the id update of high availability, compression).
#include "KAuthChapT.h"
#include "KMessageBuffer.h"
#include "KNetworkClient.h"
#include "KSHA256.h"
#include "Message.h"
#include "Session.h"
#include "SessionProtocol.h"
#include "SessionWire.h"
#include "TestSessionDaemon.h"
#include "ThrownText.h"
#include "sess_cluster_globals.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>

namespace {

// What the daemon reports about itself at the end of the handshake. The fields are filled only
// once its reply has come, and digestOk starts as false so that an unfinished handshake does not
// look verified.
struct HandshakeRecord
{
    bool digestOk = false;
    qint32 protocol = 0;
    qint32 ip = 0;
    qint32 port = 0;
};

QByteArray bigEndian(qint32 value)
{
    char b[4];
    qToBigEndian(value, b);
    return QByteArray(b, 4);
}

// The client's side of the handshake, from the pieces of this library.
bool handshake(KNetworkClient& client, const QByteArray& password, HandshakeRecord& record)
{
    char lengthBytes[4];
    client.receiveBuffer(lengthBytes, 4);
    const quint32 length = qFromBigEndian<quint32>(lengthBytes);
    // Comes before the allocation, and the cast to int in the next step relies on it: 0xFFFFFFF0
    // would not fit into an int.
    if (length > MAX_CHALLENGE_LENGTH)
        return false;
    QByteArray challenge(int(length), Qt::Uninitialized);
    client.receiveBuffer(challenge.data(), length);
    KAuthChapT<KSHA256> chap(KAuthChapT<KSHA256>::Single, QByteArray(), password, SESSION_CLUSTERING_PROTOCOL_NAME);
    const QByteArray response = chap.nextState(challenge);
    // An empty response means that the challenge was not accepted, and nothing is sent back.
    if (response.isEmpty())
        return false;
    // Two 4-byte words and then the response. The first word counts the response alone, without
    // the protocol id that stands between them.
    const QByteArray message = bigEndian(response.size()) + bigEndian(get_c2d_id()) + response;
    client.sendBuffer(message.constData(), quint64(message.size()));
    // The fields have to be added before the buffer is used, because they give it its size: three
    // fields of 4 bytes, with the digest on top. Their order is the order on the wire.
    KMessageBuffer reply(SESSION_CLUSTERING_PROTOCOL_NAME, true, true);
    reply.addField("daemon_protocol", 4);
    reply.addField("ip", 4);
    reply.addField("port", 4);
    client.receiveBuffer(reply.dataWithDigest(), quint64(reply.sizeWithDigest()));
    // A wrong digest does not make the function return false. It is only noted, so that tests can
    // look at such a reply, and callers have to check digestOk themselves.
    record.digestOk = reply.verifyDigest();
    record.protocol = reply.getField32("daemon_protocol");
    record.ip = reply.getField32("ip");
    record.port = reply.getField32("port");
    return true;
}

class SessionDaemonStandin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        set_protocols_offset();
        ASSERT_TRUE(daemon.listenUnix(dir.filePath(QStringLiteral("sessd.sock"))));
        ASSERT_TRUE(daemon.listenTcp());
        ASSERT_TRUE(daemon.start());
        // sendMessage() and receiveMessage() take no client; they work on the one set in these
        // globals.
        sess_cluster_globals.network_client = &first;
        sesscluster_globals.session_compression_enabled = 0;
    }
    void TearDown() override
    {
        // The globals outlive the fixture, so they must not keep pointing at its client, or at a
        // credential string that was local to a test body.
        sess_cluster_globals.network_client = nullptr;
        sesscluster_globals.session_compression_enabled = 0;
        sesscluster_globals.handshake_credential = nullptr;
        daemon.stop();
    }

    // Uses the password that the settings give at this moment, so a test that changes the
    // credential must do it before this call.
    void open(KNetworkClient& client)
    {
        client.setWaitTimeout(10000);
        client.connect(QFile::encodeName(daemon.socketPath()).constData());
        HandshakeRecord record;
        ASSERT_TRUE(handshake(client, sessionHandshakePassword(), record));
        ASSERT_TRUE(record.digestOk);
    }

    /// One exchange on `client`: the reply's id, error code, properties,
    /// key and data (id -1 when no reply came).
    struct Answer
    {
        // Stays -1 when the send fails or no reply comes, so a test can tell a lost connection
        // from a refusal by the daemon.
        qint32 id = -1;
        qint32 code = 0;
        qint32 properties = 0;
        QByteArray key;
        QByteArray data;
    };
    Answer exchange(KNetworkClient& client, qint32 id, const QByteArray& key, const QByteArray& data = QByteArray(),
                    qint32 properties = 0)
    {
        // Makes the given client current for this one exchange; it is set back to first at the
        // end. That lets tests switch between two connections call by call.
        sess_cluster_globals.network_client = &client;
        // Key and data are passed with their lengths, so zero bytes inside them are kept.
        Session* session = Session::newSession(key.constData(), quint32(key.size()), data.constData(),
                                               quint32(data.size()));
        Message* request = Message::newMessage(id, 0, properties, session, 0, 1);
        Answer answer;
        if (sendMessage(request) == 0) {
            Message* reply = receiveMessage();
            if (reply) {
                answer.id = reply->getId();
                answer.code = reply->getData();
                answer.properties = reply->getProperties();
                const Session* s = reply->getSession();
                // These byte arrays are deep copies, which is needed because the session they come
                // from is deleted just below.
                answer.key = QByteArray(s->getKey().getKey().data(), int(s->getKey().getKey().length()));
                answer.data = QByteArray(s->getData().data(), int(s->getData().length()));
                // Deleting a message does not replace deleting its session. The reply's session is
                // reached through the reply, so it goes first.
                Session::deleteSession(reply->getSession());
                Message::deleteMessage(reply);
            }
        }
        Message::deleteMessage(request);
        Session::deleteSession(session);
        sess_cluster_globals.network_client = &first;
        return answer;
    }

    QTemporaryDir dir;
    TestSessionDaemon daemon;
    KNetworkClient first;
    KNetworkClient second;
};

} // namespace

TEST_F(SessionDaemonStandin, HandshakeWithTheDefaultCredential)
{
    // The address as one 32-bit number: the bytes 0A 00 00 01 are 10.0.0.1.
    daemon.setHost(0x0A000001, 10062);
    first.connect(QFile::encodeName(daemon.socketPath()).constData());
    HandshakeRecord record;
    // The default credential is a number, and its decimal digits serve as the password.
    ASSERT_TRUE(handshake(first, QByteArray::number(DEFAULT_HANDSHAKE_CREDENTIAL), record));
    EXPECT_TRUE(record.digestOk);
    EXPECT_EQ(record.protocol, 262);
    EXPECT_TRUE(is_id_compatible(record.protocol));
    EXPECT_EQ(record.ip, 0x0A000001);
    EXPECT_EQ(record.port, 10062);
    EXPECT_EQ(daemon.handshakesAccepted(), 1);
    // The id that handshake() sent between the length and the response, as the daemon recorded it.
    EXPECT_EQ(daemon.clientProtocolIds(), QList<qint32>{262});

    // Over TCP as well.
    second.connect("127.0.0.1", daemon.port());
    // This time the password comes from sessionHandshakePassword(). No credential is set, so it
    // has to give the same default.
    ASSERT_TRUE(handshake(second, sessionHandshakePassword(), record));
    EXPECT_EQ(daemon.handshakesAccepted(), 2);
}

TEST_F(SessionDaemonStandin, CredentialComesFromTheSetting)
{
    // Only the daemon knows the secret so far; the client's setting is still empty.
    daemon.setCredential("a-longer-installation-secret");
    HandshakeRecord record;
    first.connect(QFile::encodeName(daemon.socketPath()).constData());
    // The default password does not prove the configured secret: the daemon
    // hangs up instead of sending its record.
    EXPECT_TRUE(thrownText([&] { handshake(first, sessionHandshakePassword(), record); })
                    .startsWith(QStringLiteral("Network error while waiting for read: ")));
    EXPECT_EQ(daemon.handshakesRefused(), 1);

    char secret[] = "a-longer-installation-secret";
    // The setting holds a pointer to the local array, so the array must live through the handshake
    // in open().
    sesscluster_globals.handshake_credential = secret;
    EXPECT_EQ(sessionHandshakePassword(), QByteArray(secret));
    open(second);
    // The refused attempt does not count here: first was turned away, second is the only one
    // accepted.
    EXPECT_EQ(daemon.handshakesAccepted(), 1);
}

TEST_F(SessionDaemonStandin, HandshakeFaults)
{
    HandshakeRecord record;
    daemon.setHandshakeFault(TestSessionDaemon::HandshakeFault::WrongDigest);
    first.connect(QFile::encodeName(daemon.socketPath()).constData());
    // The exchange runs to its end, so handshake() returns true, and the fault shows only in
    // digestOk.
    ASSERT_TRUE(handshake(first, sessionHandshakePassword(), record));
    EXPECT_FALSE(record.digestOk);
    // A client that is still connected refuses another connect(), so each round ends with this.
    first.disconnect();

    daemon.setHandshakeFault(TestSessionDaemon::HandshakeFault::None);
    // The record is intact this time and its digest fits. Only the protocol id shows that the two
    // sides do not go together, so both checks are needed.
    daemon.setProtocolId(267);
    first.connect(QFile::encodeName(daemon.socketPath()).constData());
    ASSERT_TRUE(handshake(first, sessionHandshakePassword(), record));
    EXPECT_TRUE(record.digestOk);
    EXPECT_FALSE(is_id_compatible(record.protocol));
    first.disconnect();

    // An absurd challenge length is refused before anything is allocated.
    daemon.setChallengeLengthWord(0xFFFFFFF0U);
    first.connect(QFile::encodeName(daemon.socketPath()).constData());
    EXPECT_FALSE(handshake(first, sessionHandshakePassword(), record));
}

TEST_F(SessionDaemonStandin, TakenSessionIsLockedUntilPutOrReleased)
{
    open(first);
    open(second);
    // Placed straight into the daemon's table, without a take, so it starts out unlocked.
    daemon.storeSession("key1", "a|s:1:\"x\";");

    Answer a = exchange(first, ID_TAKE_SESSION, "key1");
    EXPECT_EQ(a.id, ID_OK);
    EXPECT_EQ(a.data, QByteArray("a|s:1:\"x\";"));
    EXPECT_TRUE(daemon.isLocked("key1"));

    // The lock belongs to the connection. The second client gets a refusal with its own error code
    // and does not wait for the lock.
    a = exchange(second, ID_TAKE_SESSION, "key1");
    EXPECT_EQ(a.id, ID_FAIL);
    EXPECT_EQ(a.code, EC_LOCKED);

    // A put does two things: it stores the new data and gives up the lock from the take.
    EXPECT_EQ(exchange(first, ID_PUT_SESSION, "key1", "new").id, ID_OK);
    EXPECT_FALSE(daemon.isLocked("key1"));
    EXPECT_EQ(daemon.sessionData("key1"), QByteArray("new"));

    a = exchange(second, ID_TAKE_SESSION, "key1");
    EXPECT_EQ(a.id, ID_OK);
    EXPECT_EQ(a.data, QByteArray("new"));
    // The other way to give up the lock, for a session that was only read: no data is sent.
    EXPECT_EQ(exchange(second, ID_UNTAKE_SESSION, "key1").id, ID_OK);
    EXPECT_FALSE(daemon.isLocked("key1"));

    // Strict take of an unknown id; delete.
    a = exchange(first, ID_TAKE_SESSION_STRICT, "unknown");
    EXPECT_EQ(a.id, ID_FAIL);
    EXPECT_EQ(a.code, EC_NOT_FOUND);
    EXPECT_EQ(exchange(first, ID_DEL_SESSION, "key1").id, ID_OK);
    EXPECT_FALSE(daemon.hasSession("key1"));
}

TEST_F(SessionDaemonStandin, ClientGoingDownReleasesItsLocksWithoutAReply)
{
    open(first);
    open(second);
    // Nothing was stored under this key. A plain take still succeeds and locks it, unlike the
    // strict take in the test above.
    ASSERT_EQ(exchange(first, ID_TAKE_SESSION, "k").id, ID_OK);
    Session* session = Session::newSession("k", 1, nullptr, 0);
    Message* bye = Message::newMessage(ID_CLIENT_GOING_DOWN, 0, MP_INTERNAL, session, 0);
    // Sent directly and not through exchange(), which would go on to wait for a reply that this
    // message does not get.
    EXPECT_EQ(sendMessage(bye), 0);
    Message::deleteMessage(bye);
    Session::deleteSession(session);
    // With no reply to wait for, this is what tells the test that the daemon has handled both
    // frames. Checking the lock earlier could find it still held.
    ASSERT_TRUE(daemon.waitForFrames(2));
    EXPECT_EQ(daemon.frameIds(), (QList<qint32>{ID_TAKE_SESSION, ID_CLIENT_GOING_DOWN}));
    EXPECT_FALSE(daemon.isLocked("k"));
    EXPECT_EQ(exchange(second, ID_TAKE_SESSION, "k").id, ID_OK);
}

TEST_F(SessionDaemonStandin, MasterFailureAsksForOneRetryAndTakeCanUpdateTheId)
{
    open(first);
    daemon.storeSession("old", "data");
    // Makes one take fail as if the master were gone; the next one is served normally.
    daemon.failMasterOnce(ID_TAKE_SESSION);
    Answer a = exchange(first, ID_TAKE_SESSION, "old");
    EXPECT_EQ(a.id, ID_FAIL);
    EXPECT_EQ(a.code, EC_NOT_MASTER);
    EXPECT_TRUE(a.properties & MP_MASTER_FAILED_RETRY);

    daemon.updateIdOnNextTake("new");
    // The retry carries the flag from the failed reply back to the daemon.
    a = exchange(first, ID_TAKE_SESSION, "old", QByteArray(), MP_MASTER_FAILED_RETRY);
    EXPECT_EQ(a.id, ID_OK);
    EXPECT_TRUE(a.properties & MP_UPDATE_ID);
    // The reply's key differs from the one asked for. The session has moved, so a caller that went
    // on using "old" would no longer find it.
    EXPECT_EQ(a.key, QByteArray("new"));
    EXPECT_EQ(a.data, QByteArray("data"));
    EXPECT_TRUE(daemon.hasSession("new"));
    EXPECT_FALSE(daemon.hasSession("old"));
}

TEST_F(SessionDaemonStandin, CompressedSessionsArriveWhole)
{
    // Compression is set on both sides, here for the daemon and in the next line for the client.
    daemon.setCompression(true);
    sesscluster_globals.session_compression_enabled = 1;
    open(first);
    // The explicit length 3 keeps the zero byte, at which a plain string literal would end.
    // Repeated 1000 times this gives 3000 bytes that compress well.
    const QByteArray data = QByteArray("x\0y", 3).repeated(1000);
    EXPECT_EQ(exchange(first, ID_PUT_SESSION, "z", data).id, ID_OK);
    EXPECT_EQ(daemon.sessionData("z"), data);
    // The frame as it travelled. Its data is shorter than 3000 bytes, although the daemon holds
    // the session in full.
    const TestSessionDaemon::Frame put = daemon.frames().last();
    EXPECT_LT(put.dataLength, data.size());
    EXPECT_EQ(exchange(first, ID_TAKE_SESSION, "z").data, data);

    // Empty data travels as data length 0.
    EXPECT_EQ(exchange(first, ID_PUT_SESSION, "e").id, ID_OK);
    EXPECT_EQ(daemon.frames().last().dataLength, 0);
}

TEST_F(SessionDaemonStandin, ScriptedRepliesAndAdminTexts)
{
    open(first);
    // The empty entry between the two semicolons and the one at the end must come back unchanged.
    daemon.setAdminText(ID_GET_KNOWN_HOSTS, "10.0.0.1;;10.0.0.2;");
    EXPECT_EQ(exchange(first, ID_GET_KNOWN_HOSTS, "dummy", QByteArray(), MP_INTERNAL).data,
              QByteArray("10.0.0.1;;10.0.0.2;"));
    EXPECT_EQ(exchange(first, ID_FETCH_STATS, "dummy").data, QByteArray("1:2:3:4:5:6:7"));

    // A reply sent a byte at a time is still one message.
    TestSessionDaemon::Reply slow = TestSessionDaemon::Reply::ok("slow");
    slow.bytePauseMs = 2;
    // The scripted reply takes the place of the daemon's usual answer to this request.
    daemon.script(ID_GET_LAST_ERROR, {slow});
    EXPECT_EQ(exchange(first, ID_GET_LAST_ERROR, "dummy").data, QByteArray("slow"));

    daemon.script(ID_GET_LAST_ERROR, {TestSessionDaemon::Reply::closeConnection()});
    // The connection ends where a reply was due: exchange() reports -1, and the client knows that
    // it is no longer connected.
    EXPECT_EQ(exchange(first, ID_GET_LAST_ERROR, "dummy").id, -1);
    EXPECT_FALSE(first.connected());
}
