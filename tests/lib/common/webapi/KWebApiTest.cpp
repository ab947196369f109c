#include "KWebApi.h"

#include "KException.h"
#include "TestWebApiServer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QLocale>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace
{
const QString KEY_NAME = QStringLiteral("kovo-nca");
const QString KEY_VALUE = QStringLiteral("9f8e7d6c5b4a39281706f5e4d3c2b1a0");

class KWebApiTest : public testing::Test
{
protected:
    KWebApiTest() : app(argc, nullptr) { server.setKey(KEY_NAME.toUtf8(), KEY_VALUE.toUtf8()); }

    // QCoreApplication keeps a reference to this variable, so it has to be declared before the
    // application and outlive it. The server comes last and is therefore destroyed first, while
    // the application still exists.
    int argc = 0;
    QCoreApplication app;
    TestWebApiServer server;
};

// Returns the first value under the name. A missing parameter gives a null string, which compares
// equal to an empty one.
QString paramValue(const TestWebApiServer::Request& request, const QString& name)
{
    for (const auto& p : request.params)
        if (p.first == name)
            return p.second;
    return QString();
}
} // namespace

TEST_F(KWebApiTest, SignedGetAndPostAreAcceptedWithTheirParameters)
{
    KWebApi api(server.address(), KEY_NAME, KEY_VALUE);
    const KWebApi::ApiParams_t params = {{"to", "ops@example.com"}, {"subject", "Disk full"}};

    const KWebApiResponse got = api.get(KWebApi::emailSend, params);
    EXPECT_EQ(got.getStatus(), 200) << got.toString().toStdString();
    EXPECT_TRUE(got.getErrorMessage().isEmpty());
    TestWebApiServer::Request request = server.lastRequest();
    EXPECT_EQ(request.method, "GET");
    // A blank is sent as %20 rather than '+', and '@' stays as it is.
    EXPECT_EQ(request.target, "/KovoServer/Api/emailSend?to=ops@example.com&subject=Disk%20full");
    EXPECT_EQ(request.header("User-agent"), "Kovo_Http_Client/1.10");
    EXPECT_EQ(request.header("Accept"), "application/vnd.kovo.serverapi+xml;version=1.3");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(request.header("X-Kovo-Signature").startsWith("kovo-nca;"));
    // sizeof counts the terminating zero, hence the -1: 9 characters of name and separator plus 64
    // hex digits make 73.
    EXPECT_EQ(request.header("X-Kovo-Signature").size(), int(sizeof("kovo-nca;") - 1 + 64));
    // The reply document is the stand-in's XML.
    EXPECT_EQ(got.documentElement().firstChildElement(QStringLiteral("action")).text(), QStringLiteral("emailSend"));

    const KWebApiResponse posted = api.post(KWebApi::sendNotification, params);
    EXPECT_EQ(posted.getStatus(), 200);
    request = server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    // A post carries the parameters in the body, in the same encoding, and its target has no
    // question mark.
    EXPECT_EQ(request.target, "/KovoServer/Api/sendNotification");
    EXPECT_EQ(request.body, "to=ops@example.com&subject=Disk%20full");
    EXPECT_EQ(paramValue(request, QStringLiteral("subject")), QStringLiteral("Disk full"));
}

TEST_F(KWebApiTest, ParametersKeepOrderRepeatsAndTextExactly)
{
    KWebApi api(server.address(), KEY_NAME, KEY_VALUE);
    // Holds the characters that separate or escape form data, a "50%25" that decoding twice would
    // turn into "50%", and a two-byte UTF-8 letter.
    const QByteArray tricky = "a+b & c=d 100% 50%25 #x caf\xC3\xA9";
    const KWebApi::ApiParams_t params = {{"id", "1"}, {"id", "2"}, {"text", tricky}};
    for (auto method : {KWebApi::TypeGet, KWebApi::TypePost}) {
        ASSERT_EQ(api.callWebapi(KWebApi::monitorSetRule, params, method).getStatus(), 200);
        const auto received = server.lastRequest().params;
        // Fatal on purpose of the reads below: at() needs all three entries to be there.
        ASSERT_EQ(received.size(), 3) << "method " << method;
        EXPECT_EQ(received.at(0), qMakePair(QStringLiteral("id"), QStringLiteral("1")));
        EXPECT_EQ(received.at(1), qMakePair(QStringLiteral("id"), QStringLiteral("2")));
        // A literal '+' arrives as '+', not as the blank a form decoder makes of it.
        EXPECT_EQ(received.at(2).second, QString::fromUtf8(tricky)) << "method " << method;
    }
}

TEST_F(KWebApiTest, NoParametersGiveABareQuestionMarkOrAnEmptyBody)
{
    KWebApi api(server.address(), KEY_NAME, KEY_VALUE);
    ASSERT_EQ(api.get(KWebApi::monitorGetRules, {}).getStatus(), 200);
    EXPECT_EQ(server.lastRequest().target, "/KovoServer/Api/monitorGetRules?");
    ASSERT_EQ(api.post(KWebApi::monitorGetRules, {}).getStatus(), 200);
    EXPECT_TRUE(server.lastRequest().body.isEmpty());
}

// The host is part of the signed text, so a scheme in front of the address must not get into it.
// The name "localhost" is signed as given, not as the numeric address.
TEST_F(KWebApiTest, AddressWithAndWithoutSchemeSignTheSameHost)
{
    for (const QString& address : {server.address(), QStringLiteral("http://") + server.address(),
                                   QStringLiteral("localhost:%1").arg(server.port())}) {
        KWebApi api(address, KEY_NAME, KEY_VALUE);
        const KWebApiResponse response = api.get(KWebApi::applicationGetStatus, {});
        EXPECT_EQ(response.getStatus(), 200) << address.toStdString() << ": " << response.getErrorMessage().toStdString();
    }
}

TEST_F(KWebApiTest, EmptyKeyNameSendsNoSignature)
{
    // The empty name alone turns signing off, even though a key value is given.
    KWebApi api(server.address(), QString(), KEY_VALUE);
    KWebApiResponse response = api.get(KWebApi::pagecacheRulesList, {});
    EXPECT_EQ(response.getStatus(), 401);
    EXPECT_EQ(response.getErrorMessage(), QStringLiteral("Request is not signed"));
    EXPECT_FALSE(server.lastRequest().hasHeader("X-Kovo-Signature"));

    server.setRequireSignature(false);
    response = api.post(KWebApi::pagecacheRulesList, {{"applicationId", "3"}});
    EXPECT_EQ(response.getStatus(), 200);
    EXPECT_FALSE(server.lastRequest().hasHeader("X-Kovo-Signature"));
}

TEST_F(KWebApiTest, WrongKeyValueIsRefusedWithTheServersMessage)
{
    // The key name is one the server knows, so the refusal comes from comparing signatures, not
    // from looking up the name.
    KWebApi api(server.address(), KEY_NAME, QStringLiteral("not-the-key"));
    const KWebApiResponse response = api.post(KWebApi::emailSend, {{"to", "x"}});
    EXPECT_EQ(response.getStatus(), 401);
    EXPECT_EQ(response.getErrorMessage(), QStringLiteral("Signature does not match"));
}

TEST_F(KWebApiTest, ReplyBodiesAreParsedWhateverTheStatus)
{
    // The nested message comes first in document order, so it is the one reported, ahead of the
    // one directly under the root.
    server.setReply(QStringLiteral("configurationExport"), 200,
                    "<r><a><errorMessage>first</errorMessage></a><errorMessage>second</errorMessage></r>");
    server.setReply(QStringLiteral("applicationSynchronize"), 500, "not xml <");
    KWebApi api(server.address(), KEY_NAME, KEY_VALUE);

    KWebApiResponse response = api.get(KWebApi::configurationExport, {});
    EXPECT_EQ(response.getStatus(), 200);
    EXPECT_EQ(response.getErrorMessage(), QStringLiteral("first"));

    response = api.post(KWebApi::applicationSynchronize, {});
    // The status survives a body that is not XML; only the document stays null, and with it the
    // error text empty.
    EXPECT_EQ(response.getStatus(), 500);
    EXPECT_TRUE(response.isNull());
    EXPECT_TRUE(response.getErrorMessage().isEmpty());

    // A body nested deep enough to exhaust the stack of a DOM parse is not parsed.
    const KWebApiResponse deep("<r>" + QByteArray("<errorMessage>").repeated(200000) +
                               QByteArray("</errorMessage>").repeated(200000) + "</r>");
    EXPECT_TRUE(deep.isNull());
    EXPECT_TRUE(deep.getErrorMessage().isEmpty());
}

TEST_F(KWebApiTest, DateIsUtcWithEnglishNamesWhateverTheZoneAndLanguage)
{
    // A null array means the variable was not set at all, which differs from set but empty, so the
    // restoring code below tells the two apart.
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "Pacific/Kiritimati"); // UTC+14: a local date would be refused as out of range
    // Makes the C library read the changed variable; it is needed again after the old value is
    // restored.
    tzset();
    const QLocale oldLocale;
    // With German as the default, a date formatted through the default locale would carry German
    // day and month names.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

    KWebApi api(server.address(), KEY_NAME, KEY_VALUE);
    const KWebApiResponse response = api.get(KWebApi::applicationGetStatus, {});

    // Restored before any check, so the parsing below and later tests run under the usual
    // settings.
    QLocale::setDefault(oldLocale);
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();

    EXPECT_EQ(response.getStatus(), 200) << response.getErrorMessage().toStdString();
    const QByteArray date = server.lastRequest().header("Date");
    EXPECT_TRUE(date.endsWith(" GMT")) << date.constData();
    // The C locale accepts only English names here, and the quoted GMT is matched as plain text.
    const QDateTime parsed = QLocale::c().toDateTime(QString::fromLatin1(date), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    EXPECT_TRUE(parsed.isValid()) << date.constData();
}

TEST_F(KWebApiTest, NoReplyGivesStatusZeroAndTheClientsErrorText)
{
    quint16 closedPort;
    {
        // Listening on port 0 lets the system choose a free port. The socket closes at the end of
        // the block, leaving a port number that nobody listens on.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    KWebApi refused(QStringLiteral("127.0.0.1:%1").arg(closedPort), KEY_NAME, KEY_VALUE);
    KWebApiResponse response = refused.get(KWebApi::emailSend, {});
    EXPECT_EQ(response.getStatus(), 0);
    EXPECT_EQ(response.getErrorMessage(),
              QStringLiteral("Timeout while reading response (no reply from 127.0.0.1:%1: Connection refused)")
                  .arg(closedPort));
    // Even without a reply the response holds a document, built by the client with the error text
    // as its root element.
    EXPECT_EQ(response.documentElement().tagName(), QStringLiteral("errorMessage"));

    // A server that accepts and never answers: the post gives up after its
    // time limit (10 s, here shortened).
    EXPECT_EQ(KWebApi::postTimeoutMs(), 10000);
    // The limit is static and applies to every KWebApi object, so the default is put back right
    // after the call.
    KWebApi::setPostTimeoutMs(1500);
    server.setReplyDelay(-1);
    KWebApi silent(server.address(), KEY_NAME, KEY_VALUE);
    QElapsedTimer clock;
    clock.start();
    response = silent.post(KWebApi::emailSend, {{"to", "x"}});
    KWebApi::setPostTimeoutMs(10000);
    // The lower bound leaves 100 ms for timer inaccuracy. The upper one stays below the default 10
    // s, which shows that the shortened limit was used.
    EXPECT_GE(clock.elapsed(), 1400);
    EXPECT_LT(clock.elapsed(), 9500);
    EXPECT_EQ(response.getStatus(), 0);
    EXPECT_EQ(response.getErrorMessage(), QStringLiteral("Timeout while reading response"));
    // The timed-out post was sent once and not repeated. The refused request above went to another
    // port and does not count here.
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(KWebApiTest, HttpsAddressIsNeverDowngradedToPlainHttp)
{
    // The stand-in speaks plain http: a TLS client never gets a parsed request through.
    KWebApi api(QStringLiteral("https://") + server.address(), KEY_NAME, KEY_VALUE);
    KWebApi::setPostTimeoutMs(1500);
    // The second call uses the same object, so a failed TLS attempt must not make it fall back to
    // plain http afterwards.
    for (int call = 0; call < 2; ++call) {
        const KWebApiResponse response = api.post(KWebApi::emailSend, {{"to", "x"}});
        EXPECT_EQ(response.getStatus(), 0);
        EXPECT_FALSE(response.getErrorMessage().isEmpty());
    }
    KWebApi::setPostTimeoutMs(10000);
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(KWebApiTest, SignedPlainHttpGoesOnlyToLoopbackHosts)
{
    for (const QString& address : {QStringLiteral("192.0.2.10:10081"), QStringLiteral("http://gui.example.com:10081"),
                                   QStringLiteral("[2001:db8::1]:10081")}) {
        KWebApi api(address, KEY_NAME, KEY_VALUE);
        QElapsedTimer clock;
        clock.start();
        const KWebApiResponse response = api.get(KWebApi::emailSend, {});
        // The addresses come from ranges and names reserved for documentation. A quick return
        // shows that the client refuses by itself instead of waiting for a connection to fail.
        EXPECT_LT(clock.elapsed(), 1000) << "nothing should be sent to " << address.toStdString();
        EXPECT_EQ(response.getStatus(), 0);
        EXPECT_TRUE(response.getErrorMessage().startsWith(QStringLiteral("Refusing to send a signed web API request")))
            << response.getErrorMessage().toStdString();
        // The message may end up in a log, so the key must not appear in it.
        EXPECT_FALSE(response.getErrorMessage().contains(KEY_VALUE));
    }
}

TEST(KWebApi, ActionPathsAndBounds)
{
    KWebApi api(QStringLiteral("127.0.0.1:10081"), KEY_NAME, KEY_VALUE);
    const QStringList actions = TestWebApiServer::knownActions();
    // The server's list is indexed by the enum value, so both have to keep the same order and the
    // list needs at least TYPE_COUNT entries.
    for (int t = 0; t < KWebApi::TYPE_COUNT; ++t)
        EXPECT_EQ(api.typeToUrl(KWebApi::type(t)), QStringLiteral("Api/") + actions.at(t));
    try {
        // The 12 must stay outside the enum's range; once the actions grow past it, this call
        // returns a path and the test reaches FAIL.
        api.typeToUrl(KWebApi::type(12));
        FAIL() << "no exception for an action out of range";
    } catch (const KException& e) {
        // Only the end of the text is compared, so the exception may put something in front of its
        // message.
        EXPECT_TRUE(QString::fromLatin1(e.what()).endsWith(QStringLiteral("KWebApi::type type out of bounds")));
    }
    EXPECT_THROW(api.typeToUrl(KWebApi::type(-1)), KException);
    EXPECT_EQ(KWebApi::getUserAgent(), "Kovo_Http_Client/1.10");
}

TEST(KWebApi, SignatureIsHmacSha256OfHostUriAgentAndDate)
{
    const QString date = QStringLiteral("Wed, 16 Dec 2026 02:57:31 GMT");
    // The agent is not an argument: getSignature() has to use the client's own, which the expected
    // value below spells out.
    const QString signature = KWebApi::getSignature(KEY_VALUE.toUtf8(), QStringLiteral("127.0.0.1:10081"),
                                                    QStringLiteral("/KovoServer/Api/emailSend"), date);
    EXPECT_EQ(signature.toLatin1(),
              TestWebApiServer::expectedSignature(KEY_VALUE.toUtf8(), "127.0.0.1:10081", "/KovoServer/Api/emailSend",
                                                  "Kovo_Http_Client/1.10", date.toLatin1()));
    // An HMAC-SHA256 has 32 bytes, written as 64 hex digits.
    EXPECT_EQ(signature.size(), 64);
    EXPECT_EQ(signature, signature.toLower());
}
