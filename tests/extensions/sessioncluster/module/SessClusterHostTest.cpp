// The session-clustering extension loaded by the request host into a fresh
// installation, with the session daemon's stand-in on the installation's
// socket: PHP sessions through the "cluster" save handler across forked
// workers (take, put, untake, delete with compound ids), the lock wait, the
// high-availability retry and id update, strict mode, request end, the
// information table, the handshake's faults and the admin functions.

#include "HostScript.h"
#include "OutsiderListener.h"
#include "SessionProtocol.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"
#include "TestSessionDaemon.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <unistd.h>

#include <memory>

namespace {

using HostScript::call;
typedef TestKovoHost::Result HostRun;

// This node as the stand-in describes it in the handshake.
const qint32 kHostIp = 0x0A000005;
const qint32 kHostPort = 10062;
// A session id a client already holds.
const QByteArray kKnownKey = "11111111-22222222-00000000-00000000-00000001-0123456789abcdef0123456789abcdef";

QJsonObject start()
{
    return QJsonObject{{"session_start", true}};
}

QJsonObject setSession(const char* key, const QJsonValue& value)
{
    return QJsonObject{{"set", "_SESSION"}, {"key", key}, {"value", value}};
}

QJsonObject readSession(const char* key)
{
    return QJsonObject{{"read", "_SESSION"}, {"key", key}};
}

QJsonObject request(const QJsonArray& script, int worker = 1, const QByteArray& cookie = QByteArray())
{
    QJsonObject r{{"worker", worker}, {"script", script}};
    if (!cookie.isEmpty())
        r.insert("cookies", QJsonObject{{"PHPSESSID", QString::fromLatin1(cookie)}});
    return r;
}

// A request on the management interface's port.
QJsonObject internalRequest(const QJsonArray& script)
{
    QJsonObject r = request(script);
    r.insert("headers", QJsonObject{{"Host", "localhost:10081"}});
    r.insert("server", QJsonObject{{"SERVER_PORT", "10081"}});
    return r;
}

// The compound id this client builds for an engine id, with the host masked.
QString compoundPattern()
{
    return QStringLiteral("^%1-%2-00000000-00000000-00000001-[0-9a-f]{32}$")
        .arg(quint32(kHostIp) ^ MAGIC_WORD, 8, 16, QLatin1Char('0'))
        .arg(quint32(kHostPort) ^ MAGIC_WORD, 8, 16, QLatin1Char('0'));
}

// Every session cookie the request sent, in order.
QStringList sessionCookies(const QJsonObject& response)
{
    QStringList out;
    for (const QJsonValue& h : response.value("headers").toArray()) {
        const QRegularExpressionMatch m =
            QRegularExpression("^Set-Cookie: PHPSESSID=([^;]*); path=/$").match(h.toString());
        if (m.hasMatch())
            out << m.captured(1);
    }
    return out;
}

class SessClusterHost : public ::testing::Test
{
public:
    void SetUp() override
    {
        _install.reset(new TestInstallation());
        ASSERT_TRUE(_install->isValid());
        _daemon.reset(new TestSessionDaemon());
        ASSERT_TRUE(_daemon->listenUnix(_install->path("tmp/sessd.sock")));
        ASSERT_TRUE(_daemon->listenTcp());
        _daemon->setHost(kHostIp, kHostPort);
        ASSERT_TRUE(_daemon->start());
    }
    void TearDown() override { _daemon.reset(); }

    QStringList options(const QStringList& defines = QStringList(), const QString& sapi = "apache2handler") const
    {
        QStringList o{"--fork", "--info", "-z", KOVO_SESSCLUSTER_EXT,
                      "-d", "kovo.conf_dir=" + _install->path("etc"),
                      "-d", QStringLiteral("kovo.httpd_uid=%1").arg(getuid()),
                      "-d", QStringLiteral("kovo.httpd_gid=%1").arg(getgid()),
                      "-d", "session.save_handler=cluster",
                      "-d", "session.gc_probability=0",
                      "-d", "kovo_sc.log_verbosity_level=5"};
        if (!sapi.isEmpty())
            o << "--sapi" << sapi;
        for (const QString& d : defines)
            o << "-d" << d;
        return o;
    }

    HostRun run(const QJsonArray& requests, const QStringList& opts)
    {
        HostRun r = TestKovoHost::run(requests, opts);
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }

    QString log() const { return QString::fromUtf8(_install->readFile("var/log/sc.log")); }

    // The session requests the stand-in received: "id key" each.
    QStringList sessionFrames() const
    {
        QStringList out;
        for (const TestSessionDaemon::Frame& f : _daemon->frames())
            if (f.id == ID_TAKE_SESSION || f.id == ID_TAKE_SESSION_STRICT || f.id == ID_UNTAKE_SESSION
                || f.id == ID_PUT_SESSION || f.id == ID_DEL_SESSION || f.id == ID_CLIENT_GOING_DOWN)
                out << QStringLiteral("%1 %2").arg(f.id).arg(QString::fromLatin1(f.key));
        return out;
    }

    static QString dummyKey()
    {
        return QStringLiteral("%1-%2-00000000-00000000-00000001-dummy")
            .arg(quint32(kHostIp) ^ MAGIC_WORD, 8, 16, QLatin1Char('0'))
            .arg(quint32(kHostPort) ^ MAGIC_WORD, 8, 16, QLatin1Char('0'));
    }

    std::unique_ptr<TestInstallation> _install;
    std::unique_ptr<TestSessionDaemon> _daemon;
};

} // namespace

TEST_F(SessClusterHost, SessionsLiveInTheDaemonAcrossWorkers)
{
    const QString known = QString::fromLatin1(kKnownKey);
    const QJsonArray requests{
        request({start(), setSession("n", 1)}, 1, kKnownKey),
        request({start(), readSession("n"), setSession("n", 2)}, 2, kKnownKey),
        request({start(), readSession("n"), call("session_regenerate_id")}, 1, kKnownKey),
        request({start(), call("session_destroy")}, 2, kKnownKey),
        request({start(), setSession("fresh", true)}, 2),
    };
    const HostRun r = run(requests, options());
    const QJsonArray results = r.output.value("requests").toArray();
    ASSERT_EQ(results.size(), 5) << HostScript::dump(r).toStdString();
    EXPECT_NE(results[0].toObject().value("pid"), results[1].toObject().value("pid"));

    // Written by one worker, read by the other.
    EXPECT_EQ(r.events("read", 1).at(0).toObject().value("value"), QJsonValue(1)) << HostScript::dump(r).toStdString();
    EXPECT_EQ(r.events("read", 2).at(0).toObject().value("value"), QJsonValue(2));

    // The regeneration's new id is this node's compound id, sent to the client.
    const QStringList regenerated = sessionCookies(r.requestResponse(2));
    ASSERT_EQ(regenerated.size(), 1) << HostScript::dump(r).toStdString();
    const QString moved = regenerated.first();
    EXPECT_TRUE(QRegularExpression(compoundPattern()).match(moved).hasMatch()) << moved.toStdString();
    EXPECT_EQ(_daemon->sessionData(moved.toLatin1()), QByteArray("n|i:2;"));
    EXPECT_FALSE(_daemon->isLocked(moved.toLatin1())) << "the new session was put back at request end";

    const QStringList fresh = sessionCookies(r.requestResponse(4));
    ASSERT_EQ(fresh.size(), 1);
    EXPECT_TRUE(QRegularExpression(compoundPattern()).match(fresh.first()).hasMatch()) << fresh.first().toStdString();
    EXPECT_EQ(_daemon->sessionData(fresh.first().toLatin1()), QByteArray("fresh|b:1;"));

    const QStringList expected{
        "12 " + known, "14 " + known,                                     // read, write
        "12 " + known, "14 " + known,                                     // the other worker
        "12 " + known, "14 " + known, "13 " + known, "12 " + moved, "14 " + moved, // regeneration
        "12 " + known, "11 " + known, "21 " + dummyKey(),                 // destroyed, never put back
        "12 " + fresh.first(), "14 " + fresh.first(),
    };
    EXPECT_EQ(sessionFrames(), expected);
    EXPECT_FALSE(_daemon->hasSession(kKnownKey)) << "destroyed";

    // The unlock signal carries no data and ends its connection; the worker's
    // next request connects anew.
    const QList<TestSessionDaemon::Frame> frames = _daemon->frames();
    int goingDown = -1;
    for (int i = 0; i < frames.size(); ++i)
        if (frames[i].id == ID_CLIENT_GOING_DOWN)
            goingDown = i;
    ASSERT_GE(goingDown, 0);
    EXPECT_EQ(frames[goingDown].properties, qint32(MP_INTERNAL));
    EXPECT_EQ(frames[goingDown].dataLength, 0);
    ASSERT_LT(goingDown + 1, frames.size());
    EXPECT_NE(frames[goingDown + 1].connection, frames[goingDown].connection);
    EXPECT_TRUE(_daemon->waitForConnectionsClosed(1));
    EXPECT_TRUE(log().contains("00447: RShutdown: session write was not called for key " + known)) << log().toStdString();
}

TEST_F(SessClusterHost, ALockedSessionIsWaitedForThenReplaced)
{
    // Free after one refused take: one wait of the retry time-out, then the data.
    _daemon->storeSession(kKnownKey, "n|i:7;");
    _daemon->lockByOtherClient(kKnownKey, 1);
    HostRun waited = run({request({start(), readSession("n")}, 1, kKnownKey)}, options());
    EXPECT_EQ(waited.events("read").at(0).toObject().value("value"), QJsonValue(7)) << HostScript::dump(waited).toStdString();
    EXPECT_TRUE(log().contains("Session was locked. Will wait 1 minute(s) ( time 0 of 60 )")) << log().toStdString();
    EXPECT_TRUE(log().contains("Sleeping for 1000 msecs"));

    _daemon->lockByOtherClient(kKnownKey, 1);
    waited = run({request({start()}, 1, kKnownKey)},
                 options({"kovo_sc.lock_timeout=2", "kovo_sc.lock_retry_timeout=500"}));
    EXPECT_TRUE(log().contains("Will wait 2 minute(s) ( time 0 of 240 )")) << log().toStdString();

    // Held for good: after the attempts (one at least, even with time-outs of
    // 0) the client gets a new id and a new session under it.
    const struct {
        const char* lock;
        const char* retry;
    } cases[] = {{"0", "1000"}, {"0", "0"}, {"-1", "5000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lock) + " " + c.retry);
        _daemon->clearFrames();
        _daemon->lockByOtherClient(kKnownKey, -1);
        const HostRun r = run({request({start()}, 1, kKnownKey)},
                              options({QStringLiteral("kovo_sc.lock_timeout=%1").arg(c.lock),
                                       QStringLiteral("kovo_sc.lock_retry_timeout=%1").arg(c.retry)}));
        const QStringList cookies = sessionCookies(r.response);
        ASSERT_EQ(cookies.size(), 1) << HostScript::dump(r).toStdString();
        EXPECT_TRUE(QRegularExpression(compoundPattern()).match(cookies.first()).hasMatch());
        EXPECT_EQ(_daemon->frameIds().count(ID_TAKE_SESSION), 1) << "one take of the locked session";
        EXPECT_EQ(r.response.value("exit_status").toInt(), 0);
    }
    EXPECT_TRUE(log().contains("00160: [ SessionSaveHandler.cpp : "));
    EXPECT_TRUE(log().contains("Failed to get session. Reason: requested item is locked by another client"));
    EXPECT_TRUE(log().contains("00266: ") && log().contains("Session key " + QString::fromLatin1(kKnownKey)
                                                          + " has been locked for over 0 minute(s). Creating a new session..."))
        << log().toStdString();
}

TEST_F(SessClusterHost, HighAvailabilityRetryAndIdUpdate)
{
    const QByteArray movedKey = "33333333-44444444-00000000-00000000-00000002-moved0123456789abcdef0123456789";
    _daemon->storeSession(kKnownKey, "n|i:3;");
    _daemon->failMasterOnce(ID_TAKE_SESSION);
    _daemon->updateIdOnNextTake(movedKey);
    const HostRun r = run({request({start(), readSession("n"), setSession("n", 4)}, 1, kKnownKey)}, options());
    EXPECT_EQ(r.events("read").at(0).toObject().value("value"), QJsonValue(3)) << HostScript::dump(r).toStdString();
    QList<qint32> takeProperties;
    for (const TestSessionDaemon::Frame& f : _daemon->frames())
        if (f.id == ID_TAKE_SESSION)
            takeProperties << f.properties;
    EXPECT_EQ(takeProperties, (QList<qint32>{0, MP_MASTER_FAILED_RETRY}));
    // The daemon's key became the engine's id: the cookie, and the put.
    EXPECT_EQ(sessionCookies(r.response), QStringList{QString::fromLatin1(movedKey)});
    EXPECT_EQ(_daemon->sessionData(movedKey), QByteArray("n|i:4;"));
    EXPECT_TRUE(log().contains("received MP_MASTER_FAILED_RETRY"));
    EXPECT_TRUE(log().contains("received MP_UPDATE_ID"));

    // Without high availability: no second try, the read fails.
    _daemon->clearFrames();
    _daemon->failMasterOnce(ID_TAKE_SESSION);
    const HostRun off = run({request({start()}, 1, kKnownKey)}, options({"kovo_sc.ha_enabled=0"}));
    EXPECT_EQ(_daemon->frameIds().count(ID_TAKE_SESSION), 1);
    bool failed = false;
    for (const QJsonValue& e : off.events("session"))
        if (e.toObject().value("op") == "read" && e.toObject().value("ok") == false)
            failed = true;
    EXPECT_TRUE(failed) << HostScript::dump(off).toStdString();
}

TEST_F(SessClusterHost, StrictModeGivesAnUnknownIdANewOneInTheSameRead)
{
    const QByteArray stranger = "55555555-66666666-00000000-00000000-00000001-stranger0123456789abcdef";
    const HostRun r = run({request({start(), setSession("k", "v")}, 1, stranger)},
                          options({"session.use_strict_mode=1"}));
    EXPECT_EQ(r.response.value("exit_status").toInt(), 0) << HostScript::dump(r).toStdString();
    const QStringList frames = sessionFrames();
    ASSERT_GE(frames.size(), 2) << frames.join(", ").toStdString();
    EXPECT_EQ(frames[0], "53 " + QString::fromLatin1(stranger));
    EXPECT_TRUE(frames[1].startsWith("12 ")) << "a plain take of the new id follows in the same read";
    const QStringList cookies = sessionCookies(r.response);
    ASSERT_FALSE(cookies.isEmpty());
    EXPECT_EQ(frames[1].mid(3), cookies.first());
    EXPECT_EQ(_daemon->sessionData(cookies.last().toLatin1()), QByteArray("k|s:1:\"v\";")) << frames.join(", ").toStdString();
    EXPECT_FALSE(_daemon->hasSession(stranger));
}

TEST_F(SessClusterHost, ANestedIdCreationEndsOnlyItsOwnRequest)
{
    // The take of the regenerated id answers "create a new id": the handler
    // would create an id inside the creation.
    using Reply = TestSessionDaemon::Reply;
    _daemon->script(ID_TAKE_SESSION, {Reply::ok(), Reply::fail(EC_CREATE_NEW_ID), Reply::ok(), Reply::ok(), Reply::ok()});
    const HostRun r = run({request({start(), call("session_regenerate_id")}, 1, kKnownKey),
                           request({start(), setSession("after", 1)}, 1)},
                          options());
    EXPECT_EQ(r.requestResponse(0).value("exit_status").toInt(), 255) << HostScript::dump(r).toStdString();
    bool fatal = false;
    for (const QJsonValue& e : r.events("error", 0))
        if (e.toObject().value("message").toString().contains("internal error during session_regenerate_id()"))
            fatal = true;
    EXPECT_TRUE(fatal) << HostScript::dump(r).toStdString();
    EXPECT_TRUE(log().contains("00013: [ SessionSaveHandler.cpp : ")) << log().toStdString();
    EXPECT_TRUE(log().contains("PS_CREATE_SID has been called twice"));

    // The same worker creates ids again in its next request.
    EXPECT_EQ(r.requestResponse(1).value("exit_status").toInt(), 0) << HostScript::dump(r).toStdString();
    EXPECT_EQ(sessionCookies(r.requestResponse(1)).size(), 1);
    EXPECT_EQ(r.output.value("requests").toArray()[0].toObject().value("pid"),
              r.output.value("requests").toArray()[1].toObject().value("pid"));
}

TEST_F(SessClusterHost, InvalidKeysAndZeroBytesInSessionData)
{
    // "deleted" and "empty" never reach the daemon; data with a zero byte
    // comes back unchanged.
    const QJsonArray requests{
        request({start()}, 1, "deleted"),
        request({start()}, 1, "empty"),
        request({start(), setSession("z", QStringLiteral("a%1b").arg(QChar(0)))}, 1, kKnownKey),
        request({start(), readSession("z")}, 2, kKnownKey),
    };
    const HostRun r = run(requests, options());
    for (const QString& frame : sessionFrames())
        EXPECT_FALSE(frame.endsWith(" deleted") || frame.endsWith(" empty")) << frame.toStdString();
    EXPECT_TRUE(log().contains("00278: [ SessionSaveHandler.cpp : ")) << log().toStdString();
    EXPECT_TRUE(log().contains("Request to read an invalid session key[ deleted ]"));
    EXPECT_EQ(_daemon->sessionData(kKnownKey), QByteArray("z|s:3:\"a\0b\";", 12));
    EXPECT_EQ(r.events("read", 3).at(0).toObject().value("value"), QJsonValue(QStringLiteral("a%1b").arg(QChar(0))));

    // Compressed on the wire both ways, the same data for the handler.
    _daemon->setCompression(true);
    _daemon->clearFrames();
    const HostRun packed = run({request({start(), readSession("z"), setSession("z", QString(3000, 'c'))}, 1, kKnownKey),
                                request({start(), readSession("z")}, 2, kKnownKey)},
                               options({"kovo_sc.session_compression_enabled=1"}));
    EXPECT_EQ(packed.events("read", 0).at(0).toObject().value("value"), QJsonValue(QStringLiteral("a%1b").arg(QChar(0))));
    EXPECT_EQ(packed.events("read", 1).at(0).toObject().value("value"), QJsonValue(QString(3000, 'c')));
    for (const TestSessionDaemon::Frame& f : _daemon->frames()) {
        if (f.id == ID_PUT_SESSION) {
            EXPECT_LT(f.dataLength, 1000) << "sent compressed";
        }
    }
}

TEST_F(SessClusterHost, InformationTableAndDisabledStarts)
{
    const QString enabled = "\nKovo Session Clustering\n\nClustering Session Module => Enabled\nVersion => 4.1.0_HA\n"
                            "Using unix sockets => yes\nDaemon unix socket file => sessd.sock\n"
                            "Daemon TCP Local Port => 10062\nHigh Availability => Enabled\n"
                            "Client-to-daemon Protocol Id => 262\nDaemon-to-daemon Protocol Id => 65796\n"
                            "sess_cluster Log File => sc.log\nVerbosity Level => 5\n";
    const QString hashBits = "Session Clustering does not support session.hash_bits_per_character higher than 5";
    const struct {
        const char* what;
        QStringList defines;
        QString sapi;
        QString table;
        QString reported; // to the extension manager; empty: nothing
        bool handler;     // "cluster" registered
    } cases[] = {
        {"defaults", {}, "apache2handler", enabled, "", true},
        {"regular, over TCP", {"kovo_sc.ha_enabled=0", "kovo_sc.use_unix_sockets=0"}, "fpm-fcgi",
         "Clustering Session Module => Enabled\nVersion => 4.1.0_REGULAR\nUsing unix sockets => no\n"
         "Daemon TCP Local Port => 10062\nHigh Availability => Disabled\n",
         "", true},
        {"command line", {}, "cli", "Clustering Session Module => Disabled\nReason => Unsupported sapi\n",
         "Unsupported sapi", false},
        {"hash bits above 5", {"session.hash_bits_per_character=6"}, "apache2handler",
         "Clustering Session Module => Disabled\nReason => " + hashBits + "\n", hashBits, false},
        {"hash bits above 5, other handler", {"session.hash_bits_per_character=6", "session.save_handler=files"},
         "apache2handler", "Clustering Session Module => Enabled\n", "", true},
        {"unreadable credential file", {"kovo_sc.handshake_credential_file=" + _install->path("etc/none.secret")},
         "apache2handler", "Clustering Session Module => Disabled\nReason => Cannot read the handshake credential file",
         "Cannot read the handshake credential file " + _install->path("etc/none.secret"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HostRun r = run({request({})}, options(c.defines, c.sapi));
        const QString info = r.output.value("info").toString();
        EXPECT_TRUE(info.contains(c.table)) << info.toStdString();
        // A disabled module's table ends after its reason.
        EXPECT_EQ(info.contains("Version => 4.1.0"), c.table.contains("Enabled")) << info.toStdString();
        QStringList reported;
        bool registered = false;
        for (const QJsonValue& e : r.all("startup")) {
            const QJsonObject o = e.toObject();
            if (o.value("ev") == "extension_disabled")
                reported << o.value("reason").toString();
            if (o.value("ev") == "session" && o.value("op") == "register" && o.value("handler") == "cluster")
                registered = true;
        }
        if (c.reported.isEmpty()) {
            EXPECT_TRUE(reported.isEmpty()) << reported.join("|").toStdString();
        } else {
            ASSERT_EQ(reported.size(), 1) << reported.join("|").toStdString();
            EXPECT_TRUE(reported.first().startsWith(c.reported)) << reported.first().toStdString();
        }
        EXPECT_EQ(registered, c.handler);
    }
    EXPECT_TRUE(log().contains("NOTICE] Kovo Session Clustering does not support session.hash_bits_per_character "
                               "higher than 5"))
        << log().toStdString();
}

TEST_F(SessClusterHost, HandshakeOverTcpWithTheInstallationsCredential)
{
    const QString secretFile = _install->path("etc/sessd.secret");
    _install->writeFile("etc/sessd.secret", "6c1b0e4d9f2a4e51a0c3d7b8e9f01234\n");
    _daemon->setCredential("6c1b0e4d9f2a4e51a0c3d7b8e9f01234");
    const QStringList tcp{"kovo_sc.use_unix_sockets=0", QStringLiteral("kovo_sc.sessd_port=%1").arg(_daemon->port())};

    // Without the installation's credential the daemon refuses the answer.
    HostRun r = run({request({call("kovo_sc_get_daemon_status")})}, options(tcp));
    EXPECT_EQ(r.returnsOf("kovo_sc_get_daemon_status"), QJsonArray{0}) << HostScript::dump(r).toStdString();
    EXPECT_EQ(_daemon->handshakesRefused(), 1);
    // The probe tries the addresses of "localhost" until one answers.
    EXPECT_TRUE(log().contains(QStringLiteral("quickCheckDaemonRunning using TCP to address 127.0.0.1 port %1")
                                   .arg(_daemon->port())))
        << log().toStdString();
    EXPECT_TRUE(log().contains("00448: quickCheckDaemonRunning connected!"));

    r = run({request({start(), setSession("t", 1)}, 1, kKnownKey)},
            options(tcp + QStringList{"kovo_sc.handshake_credential_file=" + secretFile}));
    EXPECT_EQ(_daemon->handshakesAccepted(), 1);
    EXPECT_EQ(_daemon->clientProtocolIds().last(), 262);
    EXPECT_EQ(_daemon->sessionData(kKnownKey), QByteArray("t|i:1;")) << HostScript::dump(r).toStdString();
    EXPECT_FALSE(r.output.value("info").toString().contains("6c1b0e4d")) << "the secret is shown nowhere";
    EXPECT_FALSE(log().contains("6c1b0e4d"));
}

TEST_F(SessClusterHost, AFaultyHandshakeLeavesTheConnectionDown)
{
    const struct {
        const char* what;
        TestSessionDaemon::HandshakeFault fault;
        qint32 protocol;
        QString line;
    } cases[] = {
        {"wrong digest", TestSessionDaemon::HandshakeFault::WrongDigest, 262,
         "00015: failed to handshake with daemon (wrong digest)"},
        {"newer protocol", TestSessionDaemon::HandshakeFault::None, 267,
         "00016: failed to handshake with daemon: unsupported protocol id 267 (regular protocol id: 8, ha protocol id: "
         "263, ha enabled: true)"},
        {"huge challenge", TestSessionDaemon::HandshakeFault::None, 262,
         "00014: failed to handshake with daemon (authentication failure)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        _daemon->setHandshakeFault(c.fault);
        _daemon->setProtocolId(c.protocol);
        if (QByteArray(c.what) == "huge challenge")
            _daemon->setChallengeLengthWord(0x7FFFFFFFU);
        const int closedBefore = _daemon->connectionsClosed();
        const HostRun r = run({request({call("kovo_sc_get_daemon_status")})}, options());
        EXPECT_EQ(r.returnsOf("kovo_sc_get_daemon_status"), QJsonArray{0}) << HostScript::dump(r).toStdString();
        EXPECT_TRUE(log().contains(c.line)) << log().toStdString();
        // The probe's connection and the module's own, both closed.
        EXPECT_TRUE(_daemon->waitForConnectionsClosed(closedBefore + 2));
    }
    // Accepted protocol ids: the client's own up to four newer.
    _daemon->setHandshakeFault(TestSessionDaemon::HandshakeFault::None);
    _daemon->setChallengeLengthWord(64 + 1 + 32);
    for (qint32 id : {262, 266}) {
        _daemon->setProtocolId(id);
        const HostRun r = run({request({call("kovo_sc_get_daemon_status")})}, options());
        EXPECT_EQ(r.returnsOf("kovo_sc_get_daemon_status"), QJsonArray{2}) << id;
    }
}

TEST_F(SessClusterHost, AdminFunctionsAnswerFromTheDaemon)
{
    using Reply = TestSessionDaemon::Reply;
    _daemon->setAdminText(ID_FETCH_STATS, "1:2:3::4:5:6:7:8");
    _daemon->setAdminText(ID_GET_KNOWN_HOSTS, "10.0.0.1;;10.0.0.2;");
    _daemon->setAdminText(ID_GET_LAST_ERROR, "no quorum");
    _daemon->setAdminText(ID_GET_LAST_ERROR_CODE, "2");
    _daemon->setAdminText(ID_GET_VERBOSITY_LEVEL, " 4x");
    _daemon->setAdminText(ID_GET_REPLACEMENTS_LIST, "167772161:167772162;167772163;1700000000;1700000600");
    _daemon->script(ID_RELOAD_CONFIGURATION, {Reply::ok("0"), Reply::ok("1"), Reply::ok("-1")});
    const QJsonArray script{
        call("kovo_sc_get_daemon_status"), call("kovo_sc_get_daemon_status"), QJsonObject{{"elapse_ms", 1100}},
        call("kovo_sc_get_daemon_status"),
        call("kovo_sc_get_statistics", {"ignored"}),
        call("kovo_sc_get_known_hosts"), call("kovo_sc_get_last_error"), call("kovo_sc_get_last_error_code"),
        call("kovo_sc_get_verbosity_level"), call("kovo_sc_get_replacements_list"), call("kovo_sc_reset_last_error"),
        call("kovo_sc_reload_configuration"), call("kovo_sc_reload_configuration"), call("kovo_sc_reload_configuration"),
        call("kovo_sc_set_verbosity_level", {3}), call("kovo_sc_graceful_shutdown"),
        call("kovo_sc_get_last_error", {1}), call("kovo_sc_set_verbosity_level", {"abc"}),
        call("kovo_sc_set_verbosity_level", {9}),
    };
    const HostRun r = run({internalRequest(script)}, options());
    EXPECT_EQ(r.returnsOf("kovo_sc_get_daemon_status"), (QJsonArray{2, 2, 2})) << HostScript::dump(r).toStdString();
    EXPECT_EQ(_daemon->frameIds().count(ID_GET_DAEMON_STATUS), 2) << "the second call came from the cache";
    EXPECT_TRUE(log().contains("Using status from cache - 2"));
    EXPECT_EQ(r.returnsOf("kovo_sc_get_statistics"),
              (QJsonArray{QJsonObject{{"num_valid_sessions_since_startup", 1},
                                      {"num_replicated_sessions_since_startup", 2},
                                      {"num_saves_since_startup", 3},
                                      {"num_replicated_saves_since_startup", 4},
                                      {"largest_session_since_startup", 5},
                                      {"smallest_session_since_startup", 6},
                                      {"avg_session_since_startup", 7}}}));
    EXPECT_EQ(r.returnsOf("kovo_sc_get_known_hosts"), (QJsonArray{QJsonArray{"10.0.0.1", "10.0.0.2"}}));
    EXPECT_EQ(r.returnsOf("kovo_sc_get_last_error"), (QJsonArray{"no quorum", QJsonValue::Null}));
    EXPECT_EQ(r.returnsOf("kovo_sc_get_last_error_code"), QJsonArray{2});
    EXPECT_EQ(r.returnsOf("kovo_sc_get_verbosity_level"), QJsonArray{4});
    EXPECT_EQ(r.returnsOf("kovo_sc_get_replacements_list"),
              (QJsonArray{QJsonObject{{"10.0.0.1", QJsonObject{{"primary-replacement", "10.0.0.2"},
                                                               {"secondary-replacement", "10.0.0.3"},
                                                               {"expiration", 1700000600}}}}}));
    EXPECT_EQ(r.returnsOf("kovo_sc_reset_last_error"), QJsonArray{true});
    EXPECT_EQ(r.returnsOf("kovo_sc_reload_configuration"), (QJsonArray{false, true, true}));
    EXPECT_EQ(r.returnsOf("kovo_sc_set_verbosity_level"), (QJsonArray{true, QJsonValue::Null, false}));
    EXPECT_EQ(r.returnsOf("kovo_sc_graceful_shutdown"), QJsonArray{true});

    // Every admin request carries the "dummy" key and MP_INTERNAL; only the
    // level travels as data.
    int levels = 0;
    for (const TestSessionDaemon::Frame& f : _daemon->frames()) {
        EXPECT_EQ(QString::fromLatin1(f.key), dummyKey()) << f.id;
        EXPECT_EQ(f.properties, qint32(MP_INTERNAL)) << f.id;
        if (f.id == ID_SET_VERBOSITY_LEVEL) {
            EXPECT_EQ(f.payload, QByteArray("3"));
            ++levels;
        }
    }
    EXPECT_EQ(levels, 1) << "wrong or out-of-range levels are not sent";
    EXPECT_TRUE(log().contains("00281: kovo_sc_graceful_shutdown() returned 1")) << log().toStdString();
}

TEST_F(SessClusterHost, AdminFunctionsAnswerForEachExit)
{
    using Reply = TestSessionDaemon::Reply;
    const char* const functions[] = {"kovo_sc_get_statistics",      "kovo_sc_get_last_error",
                                     "kovo_sc_get_last_error_code", "kovo_sc_reset_last_error",
                                     "kovo_sc_get_replacements_list", "kovo_sc_get_known_hosts",
                                     "kovo_sc_reload_configuration", "kovo_sc_graceful_shutdown",
                                     "kovo_sc_get_verbosity_level"};
    QJsonArray script;
    for (const char* f : functions)
        script.append(call(f));
    script.append(call("kovo_sc_set_verbosity_level", {1}));
    script.append(call("kovo_sc_get_daemon_status"));

    auto results = [&](const HostRun& r) {
        QJsonObject out;
        for (const char* f : functions)
            out.insert(f, r.returnsOf(f).at(0));
        out.insert("kovo_sc_set_verbosity_level", r.returnsOf("kovo_sc_set_verbosity_level").at(0));
        out.insert("kovo_sc_get_daemon_status", r.returnsOf("kovo_sc_get_daemon_status").at(0));
        return out;
    };

    // Not successful: every admin request answered ID_FAIL with a text.
    for (qint32 id : {ID_FETCH_STATS, ID_GET_LAST_ERROR, ID_GET_LAST_ERROR_CODE, ID_RESET_LAST_ERROR,
                      ID_GET_REPLACEMENTS_LIST, ID_GET_KNOWN_HOSTS, ID_RELOAD_CONFIGURATION, ID_GRACEFUL_SHUTDOWN,
                      ID_GET_VERBOSITY_LEVEL, ID_SET_VERBOSITY_LEVEL, ID_GET_DAEMON_STATUS}) {
        Reply fail = Reply::fail(EC_UNKNOWN_ERROR);
        fail.payload = "7";
        _daemon->script(id, {fail});
    }
    HostRun r = run({internalRequest(script)}, options());
    EXPECT_EQ(results(r), (QJsonObject{{"kovo_sc_get_statistics", QJsonValue::Null},
                                       {"kovo_sc_get_last_error", ""},
                                       {"kovo_sc_get_last_error_code", 7},
                                       {"kovo_sc_reset_last_error", false},
                                       {"kovo_sc_get_replacements_list", QJsonValue::Null},
                                       {"kovo_sc_get_known_hosts", QJsonValue::Null},
                                       {"kovo_sc_reload_configuration", false},
                                       {"kovo_sc_graceful_shutdown", false},
                                       {"kovo_sc_get_verbosity_level", 7},
                                       {"kovo_sc_set_verbosity_level", false},
                                       {"kovo_sc_get_daemon_status", 0}}))
        << HostScript::dump(r).toStdString();
    EXPECT_TRUE(log().contains("00153: [ SessionAdminFunctions.cpp : ")) << log().toStdString();
    EXPECT_TRUE(log().contains("00286: kovo_sc_get_daemon_status() - unexpected communication problem with the daemon. "
                               "Considering it to be down."));

    // Disabled: the status and the level still reach the daemon.
    for (qint32 id : {ID_SET_VERBOSITY_LEVEL, ID_GET_DAEMON_STATUS})
        _daemon->script(id, {});
    _daemon->clearFrames();
    r = run({internalRequest(script)}, options({"session.hash_bits_per_character=6"}));
    EXPECT_EQ(results(r), (QJsonObject{{"kovo_sc_get_statistics", QJsonValue::Null},
                                       {"kovo_sc_get_last_error", false},
                                       {"kovo_sc_get_last_error_code", false},
                                       {"kovo_sc_reset_last_error", false},
                                       {"kovo_sc_get_replacements_list", false},
                                       {"kovo_sc_get_known_hosts", false},
                                       {"kovo_sc_reload_configuration", false},
                                       {"kovo_sc_graceful_shutdown", false},
                                       {"kovo_sc_get_verbosity_level", false},
                                       {"kovo_sc_set_verbosity_level", true},
                                       {"kovo_sc_get_daemon_status", 2}}))
        << HostScript::dump(r).toStdString();
    EXPECT_EQ(_daemon->frameIds(), (QList<qint32>{ID_SET_VERBOSITY_LEVEL, ID_GET_DAEMON_STATUS}));
    for (const char* line : {"00162: ", "00163: ", "00164: ", "00165: ", "00166: ", "00167: ", "00168: "})
        EXPECT_TRUE(log().contains(QLatin1String(line) + "[ SessionAdminFunctions.cpp : ")) << line;
    EXPECT_TRUE(log().contains("Cannot kovo_sc_reload_configuration() - session clustering is disabled."));
    EXPECT_FALSE(log().contains("Cannot kovo_sc_get_statistics()"));

    // The command line: module start ends early; the status is 0 and the
    // level cannot be sent, with the daemon running.
    _daemon->clearFrames();
    r = run({internalRequest(script)}, options({}, "cli"));
    EXPECT_EQ(r.returnsOf("kovo_sc_get_daemon_status"), QJsonArray{0});
    EXPECT_EQ(r.returnsOf("kovo_sc_set_verbosity_level"), QJsonArray{false});
    EXPECT_TRUE(_daemon->frameIds().isEmpty());
}

TEST_F(SessClusterHost, SteeringTheDaemonNeedsAnInternalRequest)
{
    const QJsonArray script{call("kovo_sc_graceful_shutdown"), call("kovo_sc_reload_configuration"),
                            call("kovo_sc_set_verbosity_level", {2}), call("kovo_sc_get_verbosity_level")};
    const HostRun r = run({request(script)}, options());
    EXPECT_EQ(r.returnsOf("kovo_sc_graceful_shutdown"), QJsonArray{false});
    EXPECT_EQ(r.returnsOf("kovo_sc_reload_configuration"), QJsonArray{false});
    EXPECT_EQ(r.returnsOf("kovo_sc_set_verbosity_level"), QJsonArray{false});
    EXPECT_EQ(r.returnsOf("kovo_sc_get_verbosity_level"), QJsonArray{2}) << "reading is open to every script";
    EXPECT_EQ(_daemon->frameIds(), QList<qint32>{ID_GET_VERBOSITY_LEVEL});
    EXPECT_TRUE(log().contains("Cannot kovo_sc_graceful_shutdown() - only requests on an internal port may steer the "
                               "session daemon."))
        << log().toStdString();
}

TEST_F(SessClusterHost, AnotherUserListeningAtTheDaemonsNameIsNoDaemon)
{
    if (!OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    QTemporaryDir shared;
    ASSERT_TRUE(shared.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(shared.path()).constData(), 01777), 0);
    const QString path = shared.filePath("sessd.sock");
    OutsiderListener outsider({path});
    ASSERT_TRUE(outsider.ready());
    const HostRun r = run({internalRequest({call("kovo_sc_get_daemon_status")})},
                          options({"kovo_sc.unix_socket_filename=" + path}));
    EXPECT_EQ(r.returnsOf("kovo_sc_get_daemon_status"), QJsonArray{0});
    const QString refusal = QStringLiteral("Not talking to %1: it is answered by user 65534").arg(path);
    EXPECT_GE(log().count(refusal), 1) << log().toStdString();
    EXPECT_FALSE(log().contains("quickCheckDaemonRunning connected!")) << log().toStdString();
    ASSERT_TRUE(outsider.stop());
    EXPECT_GE(outsider.connections(), 1);
    EXPECT_EQ(outsider.received(), 0);
}

TEST_F(SessClusterHost, AnUnreachableDaemon)
{
    // An absolute socket path is used as it is; here nothing listens there.
    const QString missing = _install->path("tmp/elsewhere/sessd.sock");
    const HostRun r = run({internalRequest({call("kovo_sc_get_daemon_status"), call("kovo_sc_get_last_error"),
                                            call("kovo_sc_get_last_error_code")})},
                          options({"kovo_sc.unix_socket_filename=" + missing}));
    EXPECT_EQ(r.returnsOf("kovo_sc_get_daemon_status"), QJsonArray{0});
    const QString text = r.returnsOf("kovo_sc_get_last_error").at(0).toString();
    EXPECT_TRUE(text.startsWith("Unable to connect to SC daemon. ") && text.size() > 32) << text.toStdString();
    EXPECT_EQ(r.returnsOf("kovo_sc_get_last_error_code"), QJsonArray{false});
    EXPECT_TRUE(log().contains("00021: quickCheckDaemonRunning could not connect within 500 msecs!")) << log().toStdString();
    EXPECT_EQ(log().count("trying to connect to " + missing), 10) << "five attempts per call";
    EXPECT_EQ(log().count("00018: failed to connect to daemon at " + missing + " . bailing out."), 2);
    EXPECT_EQ(_daemon->connectionsAccepted(), 0);
}
