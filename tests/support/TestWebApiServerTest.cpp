// The GUI web API stand-in: what it accepts and how it refuses, checked with a
// hand-built request so that the library under test plays no part.
#include "TestWebApiServer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpSocket>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

namespace
{
// The format and locale must match what the server parses, or a request meant to pass ends as
// invalidDate.
QByteArray nowDate()
{
    return QLocale::c()
        .toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toLatin1();
}

// Sends one raw HTTP request and returns the whole response.
QByteArray exchange(quint16 port, const QByteArray& request)
{
    // Uses blocking socket calls, which need no running event loop here; the server answers from
    // its own thread.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(request);
    QByteArray response;
    // Ends when the server closes the connection after its answer, or after 5 seconds without
    // data. An empty or partial result then fails the caller's expectations.
    while (socket.waitForReadyRead(5000))
        response += socket.readAll();
    return response;
}

// Builds a request that passes every check when the name, key, date and path are good, so a test
// can spoil a single argument.
QByteArray signedGet(quint16 port, const QByteArray& keyName, const QByteArray& key, const QByteArray& date,
                     const QByteArray& path = "/KovoServer/Api/emailSend")
{
    // The same text is signed and sent as the Host header; the server recomputes the signature
    // from the header it receives.
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    const QByteArray agent = "Kovo_Http_Client/1.10";
    const QByteArray signature = TestWebApiServer::expectedSignature(key, host, path, agent, date);
    // The query is added after signing, since the signature covers the path alone. Its values use
    // both encodings, %40 and '+', to exercise the decoding.
    return "GET " + path + "?to=a%40b.c&subject=x+y HTTP/1.1\r\nHost: " + host + "\r\nDate: " + date +
           "\r\nUser-agent: " + agent + "\r\nAccept: application/vnd.kovo.serverapi+xml;version=1.3\r\n" +
           "X-Kovo-Signature: " + keyName + ";" + signature + "\r\n\r\n";
}
} // namespace

TEST(TestWebApiServer, AcceptsACorrectlySignedRequestAndEchoesItsParameters)
{
    int argc = 0;
    // Must exist before the server is constructed, whose constructor throws without it. Declared
    // first, it also outlives the server.
    QCoreApplication app(argc, nullptr);
    TestWebApiServer server;
    server.setKey("kovo-nca", "secret-value");
    const QByteArray response = exchange(server.port(), signedGet(server.port(), "kovo-nca", "secret-value", nowDate()));
    EXPECT_TRUE(response.startsWith("HTTP/1.1 200")) << response.constData();
    EXPECT_TRUE(response.contains("<param name=\"to\">a@b.c</param><param name=\"subject\">x y</param>"))
        << response.constData();
    // Needs no wait: the server records a request before it writes the response.
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.lastRequest().keyName, "kovo-nca");
    EXPECT_EQ(server.lastRequest().action, QStringLiteral("emailSend"));
}

TEST(TestWebApiServer, RefusesWithTheErrorForm)
{
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    TestWebApiServer server;
    server.setKey("kovo-nca", "secret-value");
    const quint16 port = server.port();
    // One hour back, well beyond the 600 seconds the server allows.
    const QByteArray stale = QLocale::c()
                                 .toString(QDateTime::currentDateTimeUtc().addSecs(-3600),
                                           QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                                 .toLatin1();
    // Each case has one defect, so the expected code belongs to one check. The stale request is
    // signed correctly over its old date, and the unsigned one still sends the right Accept
    // header, or it would get 406.
    const struct
    {
        // Only printed when an expectation fails, to tell the cases apart.
        const char* name;
        QByteArray request;
        const char* status;
        const char* code;
    } cases[] = {
        {"wrong key value", signedGet(port, "kovo-nca", "other", nowDate()), "401", "invalidSignature"},
        {"unknown key name", signedGet(port, "nobody", "secret-value", nowDate()), "401", "unknownKey"},
        {"stale date", signedGet(port, "kovo-nca", "secret-value", stale), "401", "invalidDate"},
        {"unknown action", signedGet(port, "kovo-nca", "secret-value", nowDate(), "/KovoServer/Api/nothing"), "404",
         "unknownAction"},
        {"unsigned", "GET /KovoServer/Api/emailSend? HTTP/1.1\r\nHost: x\r\nAccept: "
                     "application/vnd.kovo.serverapi+xml;version=1.3\r\n\r\n",
         "401", "missingSignature"},
    };
    for (const auto& c : cases) {
        // Opens a new connection for each case, since the server closes it after one answer.
        const QByteArray response = exchange(port, c.request);
        EXPECT_TRUE(response.startsWith(QByteArray("HTTP/1.1 ") + c.status)) << c.name << ": " << response.constData();
        EXPECT_TRUE(response.contains(QByteArray("<errorCode>") + c.code + "</errorCode><errorMessage>"))
            << c.name << ": " << response.constData();
    }
}

TEST(TestWebApiServer, LoadsKeysFromTheGuiDatabase)
{
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("gui.db"));
    {
        // The block ends the life of the database and query objects before the connection is
        // removed below.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed"));
        db.setDatabaseName(file);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE GUI_WEBAPI_KEYS (ID INTEGER PRIMARY KEY, NAME TEXT, HASH TEXT, "
                                          "USERNAME TEXT, CREATION_TIME INTEGER)")));
        // Only NAME and HASH matter to the loader; the other columns merely fill the table.
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO GUI_WEBAPI_KEYS VALUES (1, 'kovo-nca', 'from-db', 'admin', 0)")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("seed"));

    TestWebApiServer server;
    ASSERT_TRUE(server.loadKeysFromGuiDb(file));
    // A missing file is reported as a failure and leaves the keys from the first load in place,
    // which the request below relies on.
    EXPECT_FALSE(server.loadKeysFromGuiDb(dir.filePath(QStringLiteral("missing.db"))));
    // Signing with "from-db" shows that the HASH column's text serves directly as the HMAC key.
    const QByteArray response = exchange(server.port(), signedGet(server.port(), "kovo-nca", "from-db", nowDate()));
    EXPECT_TRUE(response.startsWith("HTTP/1.1 200")) << response.constData();
}
