/*
 * Checks how NCAWebApiClient finds its hash key and sends mail. The tests lay out a temporary
 * installation, put a key into var/db/gui.db with makeGuiDb() where one is wanted, and then build
 * the client on that installation's etc and var directories. What the client did is read back from
 * hasApiHashKey(), from the captured log and, for mail, from the request that the test server
 * recorded.
 */
#include "NCAWebApiClient.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestWebApiServer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

namespace {

class WebApiClientTest : public ::testing::Test
{
protected:
    // Creates the table without "if not exists", so it works once per file. The directory of
    // `file` must already exist.
    void makeGuiDb(const QString& file, const QString& keyName, const QString& keyValue)
    {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("gui-fixture"));
            db.setDatabaseName(file);
            ASSERT_TRUE(db.open());
            QSqlQuery query(db);
            ASSERT_TRUE(query.exec(QStringLiteral("create table GUI_WEBAPI_KEYS (NAME text, HASH text)")));
            query.prepare(QStringLiteral("insert into GUI_WEBAPI_KEYS values (?, ?)"));
            query.addBindValue(keyName);
            query.addBindValue(keyValue);
            ASSERT_TRUE(query.exec());
        }
        // The inner block has ended, so `db` and `query` are gone; Qt warns and breaks queries
        // when a connection is removed while still in use.
        QSqlDatabase::removeDatabase(QStringLiteral("gui-fixture"));
    }

    QString etc() const { return installation.path(QStringLiteral("etc")); }
    QString data() const { return installation.path(QStringLiteral("var")); }

    // QCoreApplication keeps a reference to argc, so argc is declared first and outlives app.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestLogCapture log;
    TestInstallation installation;
};

TEST_F(WebApiClientTest, ReadsTheKeyFromTheGuiDatabaseAndSendsSignedMail)
{
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("kovo-nca"), QStringLiteral("v4lue"));
    TestWebApiServer server;
    server.setKey("kovo-nca", "v4lue");
    NCAWebApiClient client(log.id(), server.address(), QStringLiteral("kovo-nca"), etc(), data());
    EXPECT_TRUE(client.hasApiHashKey());
    EXPECT_EQ(log.linesWith(QStringLiteral("Initialized web api client for ") + server.address()).size(), 1);

    client.sendEmail(QStringLiteral("event"), QStringLiteral("a@b.c"), QString(), QStringLiteral("m@b.c"),
                     QStringLiteral("Me"), QStringLiteral("Subject"), QString(), QStringLiteral("X-Not-Sent: 1"),
                     {qMakePair(QByteArray("eventGroupId"), QByteArray("5")), qMakePair(QByteArray("x"), QByteArray())});
    // Counted without waiting: the request must have arrived by the time sendEmail() returns.
    ASSERT_EQ(server.requestCount(), 1);
    const TestWebApiServer::Request request = server.lastRequest();
    EXPECT_EQ(request.answeredStatus, 200);
    EXPECT_EQ(request.action, QStringLiteral("emailSend"));
    EXPECT_FALSE(request.body.contains("X-Not-Sent"));
    // Seven fixed parameters, then the two template pairs at indexes 7 and 8; the pair with an
    // empty value is sent too.
    ASSERT_EQ(request.params.size(), 9);
    EXPECT_EQ(request.params.at(7), qMakePair(QStringLiteral("templateParams[eventGroupId]"), QStringLiteral("5")));
    EXPECT_EQ(request.params.at(8), qMakePair(QStringLiteral("templateParams[x]"), QString()));
    EXPECT_FALSE(log.text().contains(QStringLiteral("v4lue")));
}

TEST_F(WebApiClientTest, SettingsInSectionsAreReadInTheFirstSection)
{
    // First means by name, not by place: [b-second] stands earlier in the file, yet SQLITE from
    // [a-first] must win, spaces and quotes around it included.
    installation.writeFile(QStringLiteral("etc/kovo_database.ini"),
                           "[b-second]\nkovo.database.type=MYSQL\n[a-first]\nkovo.database.type = \"SQLITE\"\n");
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("k"), QStringLiteral("v"));
    NCAWebApiClient client(log.id(), QString(), QStringLiteral("k"), etc(), data());
    EXPECT_TRUE(client.hasApiHashKey()); // SQLite: the section "a-first" counts
    // The address given was empty, so the default is used.
    EXPECT_EQ(client.doGetWebAPIAdderss(), QStringLiteral("127.0.0.1:10081"));
}

TEST_F(WebApiClientTest, MissingKeyOrDatabaseIsLoggedAndTheGuiDatabaseIsNotCreated)
{
    NCAWebApiClient noDb(log.id(), QStringLiteral("127.0.0.1:1"), QStringLiteral("kovo-nca"), etc(), data());
    EXPECT_FALSE(noDb.hasApiHashKey());
    // Opening a missing file with QSQLITE normally creates it, so a plain open in the client would
    // fail here.
    EXPECT_FALSE(QFile::exists(installation.path(QStringLiteral("var/db/gui.db"))));
    EXPECT_EQ(log.linesWith(QStringLiteral("error reading key")).size(), 1);

    // Now the database opens but holds another name, which leads to the second message.
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("other"), QStringLiteral("v"));
    NCAWebApiClient noKey(log.id(), QStringLiteral("127.0.0.1:1"), QStringLiteral("kovo-nca"), etc(), data());
    EXPECT_FALSE(noKey.hasApiHashKey());
    EXPECT_EQ(log.linesWith(QStringLiteral("Failed to find hash key for kovo-nca")).size(), 1);
}

} // namespace
