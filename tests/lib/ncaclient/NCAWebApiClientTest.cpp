/*
 * Drives the web API client against a local test server and checks both ends of a call: the
 * request the server recorded, and the status, exception or log line the caller is left with. The
 * tests that send with a key store one name and value in a scratch GUI database, give the same
 * pair to the server, and only then construct the client, which already reports whether it has a
 * key right after construction. Canned replies per action then lead the client into its error
 * branches. Server request counts and captured log lines add up over a test, so later expectations
 * include what earlier calls left behind or compare with a count taken before.
 */
#include "NCAWebApiClient.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestWebApiServer.h"
#include "ThrownText.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

namespace {

// GoogleTest builds a new fixture object for each test, so the application object, log and
// installation start fresh every time. Members are destroyed in reverse order, which keeps the
// QCoreApplication alive until the installation and the log capture are gone.
class WebApiClientTest : public ::testing::Test
{
protected:
    // Writes a key table with a single row. Call it once per file: a second call would fail at
    // "create table". The ASSERT macros return from this helper only, not from the calling test,
    // which is also why it must return void.
    void makeGuiDb(const QString& file, const QString& keyName, const QString& keyValue)
    {
        {
            // A named connection leaves Qt's default connection alone. The handle and the query
            // live in this inner block so that both are destroyed before the connection is
            // removed.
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
        // Qt warns that a connection is still in use if it is removed while a QSqlDatabase or
        // QSqlQuery refers to it.
        QSqlDatabase::removeDatabase(QStringLiteral("gui-fixture"));
    }

    // Returns the full path, the form that the apply calls take and that the "Refused rules file"
    // log lines are compared with.
    QString writeRules(const QString& relative, const QByteArray& content)
    {
        installation.writeFile(relative, content);
        return installation.path(relative);
    }

    // The client is given directories, not files: the tests put kovo_database.ini directly below
    // etc(), and the GUI database at db/gui.db below data().
    QString etc() const { return installation.path(QStringLiteral("etc")); }
    QString data() const { return installation.path(QStringLiteral("var")); }

    // QCoreApplication keeps a reference to argc, so it has to be a member declared before the
    // application and outlive it.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestLogCapture log;
    TestInstallation installation;
};

TEST_F(WebApiClientTest, ReadsTheKeyFromTheGuiDatabaseAndSendsSignedMail)
{
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("kovo-nca"), QStringLiteral("v4lue"));
    TestWebApiServer server;
    // The same pair as in the database row; the 200 expected below depends on both sides holding
    // the same value.
    server.setKey("kovo-nca", "v4lue");
    NCAWebApiClient client(log.id(), server.address(), QStringLiteral("kovo-nca"), etc(), data());
    EXPECT_TRUE(client.hasApiHashKey());
    EXPECT_EQ(log.linesWith(QStringLiteral("Initialized web api client for ") + server.address()).size(), 1);

    // Eight strings and two template pairs go in. The eighth string, the extra header, must not
    // reach the body, which leaves seven fields at indexes 0 to 6, empty ones included, and the
    // template pairs at 7 and 8: nine in all.
    client.sendEmail(QStringLiteral("event"), QStringLiteral("a@b.c"), QString(), QStringLiteral("m@b.c"),
                     QStringLiteral("Me"), QStringLiteral("Subject"), QString(), QStringLiteral("X-Not-Sent: 1"),
                     {qMakePair(QByteArray("eventGroupId"), QByteArray("5")), qMakePair(QByteArray("x"), QByteArray())});
    ASSERT_EQ(server.requestCount(), 1);
    const TestWebApiServer::Request request = server.lastRequest();
    EXPECT_EQ(request.answeredStatus, 200);
    EXPECT_EQ(request.action, QStringLiteral("emailSend"));
    EXPECT_FALSE(request.body.contains("X-Not-Sent"));
    // ASSERT rather than EXPECT, because at(7) and at(8) on a shorter list would be out of range.
    ASSERT_EQ(request.params.size(), 9);
    EXPECT_EQ(request.params.at(7), qMakePair(QStringLiteral("templateParams[eventGroupId]"), QStringLiteral("5")));
    // A template parameter without a value is still sent. Qt treats a null and an empty QString as
    // equal, so this does not tell the two apart.
    EXPECT_EQ(request.params.at(8), qMakePair(QStringLiteral("templateParams[x]"), QString()));
    // The key's value must stay out of the log, both when it is loaded and when a request is made
    // with it.
    EXPECT_FALSE(log.text().contains(QStringLiteral("v4lue")));
}

TEST_F(WebApiClientTest, SettingsInSectionsAreReadInTheFirstSection)
{
    // "First" goes by section name, not by place in the file: "b-second" stands first here and
    // says MYSQL. The accepted line also has blanks around "=" and quotes around its value.
    installation.writeFile(QStringLiteral("etc/kovo_database.ini"),
                           "[b-second]\nkovo.database.type=MYSQL\n[a-first]\nkovo.database.type = \"SQLITE\"\n");
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("k"), QStringLiteral("v"));
    NCAWebApiClient client(log.id(), QString(), QStringLiteral("k"), etc(), data());
    EXPECT_TRUE(client.hasApiHashKey()); // SQLite: the section "a-first" counts
    // The client was given an empty address, so this is the default it falls back to.
    EXPECT_EQ(client.doGetWebAPIAdderss(), QStringLiteral("127.0.0.1:10081"));
}

TEST_F(WebApiClientTest, MissingKeyOrDatabaseIsLoggedAndTheGuiDatabaseIsNotCreated)
{
    // No GUI on the node yet: said once at NOTICE, however often a client is made.
    for (int i = 0; i < 3; ++i) {
        // A new client on every pass: the single NOTICE expected below means that the record of
        // having said it must outlive one client.
        NCAWebApiClient noDb(log.id(), QStringLiteral("127.0.0.1:1"), QStringLiteral("kovo-nca"), etc(), data());
        EXPECT_FALSE(noDb.hasApiHashKey());
        EXPECT_TRUE(noDb.guiDatabaseAbsent());
    }
    // Opening a missing SQLite file through Qt normally creates it, so a client that opened the
    // database without looking first would leave a file here.
    EXPECT_FALSE(QFile::exists(installation.path(QStringLiteral("var/db/gui.db"))));
    EXPECT_EQ(log.linesWith(QStringLiteral("NOTICE] GUI database %1 does not exist (no GUI on this node yet)")
                                .arg(installation.path(QStringLiteral("var/db/gui.db"))))
                  .size(),
              1)
        << log.text().toStdString();
    EXPECT_TRUE(log.linesWith(QStringLiteral("error reading key")).isEmpty());

    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("other"), QStringLiteral("v"));
    // The database now exists but lacks this name. There is no key in either case, and
    // guiDatabaseAbsent() is what lets a caller tell a node without a GUI from a missing key.
    NCAWebApiClient noKey(log.id(), QStringLiteral("127.0.0.1:1"), QStringLiteral("kovo-nca"), etc(), data());
    EXPECT_FALSE(noKey.hasApiHashKey());
    EXPECT_FALSE(noKey.guiDatabaseAbsent());
    EXPECT_EQ(log.linesWith(QStringLiteral("Failed to find hash key for kovo-nca")).size(), 1);
}

TEST_F(WebApiClientTest, NotificationExportAndSynchronizeSendTheirFields)
{
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("kovo-nca"), QStringLiteral("v4lue"));
    TestWebApiServer server;
    server.setKey("kovo-nca", "v4lue");
    NCAWebApiClient client(log.id(), server.address(), QStringLiteral("kovo-nca"), etc(), data());

    // The payload holds "=" and "&", so it arrives as one field only if it is encoded before it is
    // joined with the others.
    client.sendNotification(QStringLiteral("7"), QStringLiteral("10.0.0.9"), QByteArray("a=b&c"));
    TestWebApiServer::Request request = server.lastRequest();
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.action, QStringLiteral("sendNotification"));
    EXPECT_EQ(request.answeredStatus, 200);
    // List equality also checks the order: the payload is the last argument but the first field.
    const QList<QPair<QString, QString>> notification{{QStringLiteral("extra_data"), QStringLiteral("a=b&c")},
                                                      {QStringLiteral("type"), QStringLiteral("7")},
                                                      {QStringLiteral("ip"), QStringLiteral("10.0.0.9")}};
    EXPECT_EQ(request.params, notification);

    client.exportConfiguration(QStringLiteral("snap 1"));
    request = server.lastRequest();
    EXPECT_EQ(request.method, QByteArray("GET"));
    EXPECT_EQ(request.action, QStringLiteral("configurationExport"));
    const QList<QPair<QString, QString>> snapshot{{QStringLiteral("snapshotName"), QStringLiteral("snap 1")}};
    EXPECT_EQ(request.params, snapshot);

    // Every 2xx is a success and its status is returned; an API error is logged.
    struct Case { int status; QByteArray body; bool error; };
    // The first row keeps the server's own reply; the others replace it. Only the last row carries
    // an error message, "busy", which has to turn up in the log.
    const Case cases[] = {
        {200, QByteArray(), false},
        {201, "<kovoServerAPIResponse/>", false},
        {204, QByteArray(), false},
        {500, "<kovoServerAPIResponse><errorMessage>busy</errorMessage></kovoServerAPIResponse>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Skips only the row with status 200 and a null body. The 204 row has a null body too, but
        // its status differs from 200, so its reply is set.
        if (!c.body.isNull() || c.status != 200)
            server.setReply(QStringLiteral("applicationSynchronize"), c.status, c.body);
        // Log lines pile up over the loop, so each row is judged by the increase: one for the 500,
        // none for the others.
        const int before = log.linesWith(QStringLiteral("Error while synchronizing app 12 . busy")).size();
        // A 500 is returned as it is. The value 0 is what a caller gets when no request went out
        // or no reply came.
        EXPECT_EQ(client.applicationSynchronize(12, 3), c.status);
        request = server.lastRequest();
        EXPECT_EQ(request.action, QStringLiteral("applicationSynchronize"));
        const QList<QPair<QString, QString>> sync{{QStringLiteral("appId"), QStringLiteral("12")},
                                                  {QStringLiteral("servers[0]"), QStringLiteral("3")}};
        EXPECT_EQ(request.params, sync);
        EXPECT_EQ(log.linesWith(QStringLiteral("Error while synchronizing app 12 . busy")).size(),
                  before + (c.error ? 1 : 0));
    }
    EXPECT_FALSE(log.text().contains(QStringLiteral("v4lue")));
}

TEST_F(WebApiClientTest, NotificationNeedsAnIpAndPortAddress)
{
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("k"), QStringLiteral("v"));
    TestWebApiServer server;
    server.setKey("k", "v");
    // In turn: empty, with a scheme, with more than one colon, and without a port. The empty one
    // is refused here even though doGetWebAPIAdderss() has a default for it.
    for (const QString& address : {QString(), QStringLiteral("http://") + server.address(), QStringLiteral("::1:80"),
                                   QStringLiteral("127.0.0.1")}) {
        SCOPED_TRACE(address.toStdString());
        NCAWebApiClient client(log.id(), address, QStringLiteral("k"), etc(), data());
        EXPECT_EQ(thrownText([&] { client.sendNotification(QStringLiteral("1"), QString(), QByteArray()); }),
                  QStringLiteral("Invalid server address provided in NCAWebApiClient. Expected <IP:PORT>"));
    }
    // With a scheme in front the other requests still go out.
    NCAWebApiClient client(log.id(), QStringLiteral("http://") + server.address(), QStringLiteral("k"), etc(), data());
    EXPECT_EQ(client.applicationSynchronize(1, 1), 200);
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(WebApiClientTest, WithoutAKeyNothingIsSentAndTheRequestFails)
{
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("other"), QStringLiteral("v"));
    TestWebApiServer server;
    // With signatures not required, the server has no reason to turn an unsigned request away, so
    // the count of 0 below shows that the client itself held the requests back.
    server.setRequireSignature(false);
    NCAWebApiClient client(log.id(), server.address(), QStringLiteral("kovo-nca"), etc(), data());
    ASSERT_FALSE(client.hasApiHashKey());

    client.sendEmail(QStringLiteral("t"), QStringLiteral("a@b.c"), QString(), QString(), QString(), QString(),
                     QString(), QString(), {});
    // The address is valid here, so the address check does not throw; the missing key is logged
    // instead, and the caller gets no exception.
    client.sendNotification(QStringLiteral("1"), QString(), QByteArray());
    client.exportConfiguration(QStringLiteral("s"));
    EXPECT_EQ(client.applicationSynchronize(1, 1), 0);
    EXPECT_EQ(server.requestCount(), 0);
    // One line for each of the four calls. The constructor reports the missing key in other words
    // and does not add to this count.
    EXPECT_EQ(log.linesWith(QStringLiteral("No web API key loaded for kovo-nca")).size(), 4);
    for (const QString& line : log.linesWith(QStringLiteral("No web API key loaded")))
        EXPECT_TRUE(line.contains(QStringLiteral("ERROR"))) << line.toStdString();
}

TEST_F(WebApiClientTest, NoReplyIsABadResponse)
{
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("k"), QStringLiteral("v"));
    // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
    // without a reply.
    NCAWebApiClient client(log.id(), QStringLiteral("127.0.0.1:1"), QStringLiteral("k"), etc(), data());
    EXPECT_EQ(client.applicationSynchronize(4, 2), 0);
    EXPECT_EQ(log.linesWith(QStringLiteral("Bad response from WebAPI:")).size(), 1);
}

// The message sits one level deeper than in the "busy" reply of the synchronize test, where it is
// directly below the root. The client has to find it in both places.
const QByteArray API_ERROR =
    "<kovoServerAPIResponse><error><errorMessage>refused</errorMessage></error></kovoServerAPIResponse>";

// Puts the decoded fields, in the order received, into one string, so that a single comparison
// covers names, values and order, and a failure prints the whole request.
std::string paramLines(const TestWebApiServer::Request& request)
{
    QStringList lines;
    for (const auto& param : request.params)
        lines << param.first + QLatin1Char('=') + param.second;
    return lines.join(QLatin1Char('\n')).toStdString();
}

TEST_F(WebApiClientTest, MonitorRulesArePostedOneByOneWithTheirFields)
{
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("kovo-apd"), QStringLiteral("k3y"));
    TestWebApiServer server;
    server.setKey("kovo-apd", "k3y");
    NCAWebApiClient client(log.id(), server.address(), QStringLiteral("kovo-apd"), etc(), data());
    // The first rule has a trigger and a bare "%" in its name; the second has no triggers and an
    // escaped "&".
    const QString file = writeRules(QStringLiteral("monitor_rules.xml"), "<rules><rule><ruleProperties><name>Slow 50%</name></ruleProperties><ruleTriggers><trigger>"
        "<triggerProperties><severity>1</severity></triggerProperties></trigger></ruleTriggers></rule>"
        "<rule><ruleProperties><name>b=c&amp;d</name></ruleProperties></rule></rules>");

    // The result is the number of rules gone through, and each rule is a request of its own.
    EXPECT_EQ(client.applyMonitorRule(file, 4, true, false), 2u);
    ASSERT_EQ(server.requestCount(), 2);
    EXPECT_EQ(server.requests().at(0).action, QStringLiteral("monitorSetRule"));
    // The fixed properties come before those read from the file, which puts the name at index 4 in
    // both requests. The trigger gets its own trigger_id of -1 ahead of its severity.
    EXPECT_EQ(paramLines(server.requests().at(0)),
              "ruleId=-1\nruleProperties[rule_parent_id]=-1\nruleProperties[creator]=2\nruleProperties[app_id]=4\n"
              "ruleProperties[name]=Slow 50%\nruleTriggers[0][triggerProperties][trigger_id]=-1\n"
              "ruleTriggers[0][triggerProperties][severity]=1\nnotifySelfOnly=1\nnotifyChange=1\n"
              "acceptDuplicate=TRUE");
    // Escaped "=" and "&" in a value survive the split.
    EXPECT_EQ(server.requests().at(1).params.at(4),
              qMakePair(QStringLiteral("ruleProperties[name]"), QStringLiteral("b=c&d")));

    // A missing file sends nothing and logs nothing; notifyChange=0 when not asked.
    const int lines = log.text().count(QLatin1Char('\n'));
    EXPECT_EQ(client.applyMonitorRule(installation.path(QStringLiteral("none.xml")), 4, false, false), 0u);
    // Counting line breaks catches a new log line of any wording.
    EXPECT_EQ(log.text().count(QLatin1Char('\n')), lines);
    EXPECT_EQ(client.applyMonitorRule(file, -1, false, false), 2u);
    EXPECT_TRUE(paramLines(server.lastRequest()).find("notifyChange=0") != std::string::npos);
}

TEST_F(WebApiClientTest, MonitorRuleRepliesDecideWhetherToGoOn)
{
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("k"), QStringLiteral("v"));
    TestWebApiServer server;
    server.setKey("k", "v");
    NCAWebApiClient client(log.id(), server.address(), QStringLiteral("k"), etc(), data());
    const QString file = writeRules(QStringLiteral("monitor_rules.xml"), "<rules><rule><ruleProperties><name>one</name></ruleProperties></rule>"
        "<rule><ruleProperties><name>two</name></ruleProperties></rule></rules>");

    server.setReply(QStringLiteral("monitorSetRule"), 401, API_ERROR);
    // The last argument lets a 401 pass: both rules are posted, each refusal is logged, and both
    // still count in the result.
    EXPECT_EQ(client.applyMonitorRule(file, 1, false, true), 2u);
    EXPECT_EQ(log.linesWith(QStringLiteral("Status 401 was ignored")).size(), 2);
    EXPECT_EQ(thrownText([&] { client.applyMonitorRule(file, 1, false, false); }),
              QStringLiteral("Error while posting rule 'one' : refused"));
    // Two requests from the tolerant call plus one from the call that threw at rule "one".
    EXPECT_EQ(server.requestCount(), 3); // the second rule was not sent

    server.setReply(QStringLiteral("monitorSetRule"), 500, "<html>down</html>");
    // A reply that is not an API answer is logged and the next rule is still posted, so 2 means
    // rules tried, not rules accepted. Page cache rules differ here: there a 500 with an
    // unreadable body throws.
    EXPECT_EQ(client.applyMonitorRule(file, 1, false, false), 2u);
    EXPECT_EQ(log.linesWith(QStringLiteral("Bad response from WebAPI:")).size(), 2);
}

TEST_F(WebApiClientTest, PageCacheRulesArePostedToTheActionOfTheirScope)
{
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("k"), QStringLiteral("v"));
    TestWebApiServer server;
    server.setKey("k", "v");
    NCAWebApiClient client(log.id(), server.address(), QStringLiteral("k"), etc(), data());
    const QString file = writeRules(QStringLiteral("pagecache_rules.xml"), "<rules><url name=\"a\" host=\"h\" match_type=\"exact\"/><url name=\"b\"/></rules>");

    // An application id of -1 selects the action for rules without an application; 9, further
    // down, selects the application one.
    EXPECT_EQ(client.applyPageCacheRule(file, -1, true, false), 2u);
    EXPECT_EQ(server.lastRequest().action, QStringLiteral("pagecacheSaveRule"));
    // Attributes absent from the file are sent as empty fields or with a default, not left out.
    // The file's "exact" becomes "exactMatch" on the wire.
    EXPECT_EQ(paramLines(server.requests().at(0)),
              "urlScheme=\nurlHost=h\nurlPath=\napplicationId=-1\nname=a\nmatchType=exactMatch\nlifetime=\n"
              "compress=FALSE\nenable=FALSE\nconditionsType=and\nnotifySelfOnly=1\nnotifyChange=1");
    EXPECT_EQ(client.applyPageCacheRule(file, 9, false, false), 2u);
    EXPECT_EQ(server.lastRequest().action, QStringLiteral("pagecacheSaveApplicationRule"));
    EXPECT_EQ(client.applyPageCacheRule(installation.path(QStringLiteral("none.xml")), 9, false, false), 0u);
    // Two calls with two rules each; the missing file adds none.
    EXPECT_EQ(server.requestCount(), 4);

    // Any failed reply stops the posting; 401 only passes when asked.
    struct Case { int status; QByteArray body; bool ignore; QString thrown; };
    // A null text in the last column means that no exception is expected. The two messages differ
    // between a reply that is an API error and one that cannot be parsed.
    const Case cases[] = {
        {401, API_ERROR, true, QString()},
        {401, API_ERROR, false, QStringLiteral("Error while saving Page Cache rules")},
        {500, "not xml", false, QStringLiteral("Error while attempting to save Page Cache rules")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        server.setReply(QStringLiteral("pagecacheSaveApplicationRule"), c.status, c.body);
        const int before = server.requestCount();
        EXPECT_EQ(thrownText([&] { client.applyPageCacheRule(file, 9, false, c.ignore); }), c.thrown);
        // Without an exception both rules go out; with one, posting ends after the first. For the
        // two 401 rows that gives 2 and then 1.
        EXPECT_EQ(server.requestCount() - before, c.thrown.isNull() ? 2 : 1);
    }
}

TEST_F(WebApiClientTest, RulesFilesNestedTooDeepOrUnreadableSendNothing)
{
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("k"), QStringLiteral("v"));
    TestWebApiServer server;
    server.setKey("k", "v");
    NCAWebApiClient client(log.id(), server.address(), QStringLiteral("k"), etc(), data());
    // A package's files, deep enough to exhaust the stack of their readers.
    const QByteArray deep = QByteArray("<x>").repeated(200000) + QByteArray("</x>").repeated(200000);
    // The valid rule stands before the deep part, so a result of 0 shows that the whole file is
    // checked before the first rule is posted. The nesting is 200000 levels against a limit of
    // 256.
    const QString monitor = writeRules(QStringLiteral("monitor_rules.xml"),
                                       "<rules><rule><ruleProperties><name>one</name></ruleProperties></rule>" + deep +
                                           "</rules>");
    const QString cache = writeRules(QStringLiteral("pagecache_rules.xml"), "<rules><url name=\"a\"/>" + deep + "</rules>");
    EXPECT_EQ(client.applyMonitorRule(monitor, 1, false, false), 0u);
    EXPECT_EQ(client.applyPageCacheRule(cache, 1, false, false), 0u);
    // One a more lenient reader would take past its fault is refused as well.
    const QString bogus = writeRules(QStringLiteral("bogus.xml"),
                                     "<?xml version=\"1.0\" encoding=\"bogus\"?><rules><rule><ruleProperties><name>one"
                                     "</name></ruleProperties></rule></rules>");
    // The rule is well formed and only the declared encoding is unknown, yet the file is refused
    // as a whole.
    EXPECT_EQ(client.applyMonitorRule(bogus, 1, false, false), 0u);
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(log.linesWith(QStringLiteral("Refused rules file %1 : XML elements nested deeper than 256 levels (line 1)")
                                .arg(monitor))
                  .size(),
              1);
    EXPECT_EQ(log.linesWith(QStringLiteral("Refused rules file %1 : Encoding bogus is unsupported").arg(bogus)).size(), 1);
}

TEST_F(WebApiClientTest, WithoutAKeyNoRuleIsSent)
{
    makeGuiDb(installation.path(QStringLiteral("var/db/gui.db")), QStringLiteral("other"), QStringLiteral("v"));
    TestWebApiServer server;
    server.setRequireSignature(false);
    NCAWebApiClient client(log.id(), server.address(), QStringLiteral("k"), etc(), data());
    const QString monitor = writeRules(QStringLiteral("m.xml"), "<rules><rule/></rules>");
    const QString cache = writeRules(QStringLiteral("p.xml"), "<rules><url/></rules>");

    // Unlike mail, notification and export, posting rules without a key throws, and the text names
    // the action that was not sent.
    EXPECT_EQ(thrownText([&] { client.applyMonitorRule(monitor, 1, false, false); }),
              QStringLiteral("No web API key loaded for k: monitorSetRule not sent"));
    EXPECT_EQ(thrownText([&] { client.applyPageCacheRule(cache, -1, false, false); }),
              QStringLiteral("No web API key loaded for k: pagecacheSaveRule not sent"));
    // The flag that lets a 401 pass also turns the missing key into a plain return. The result is
    // 0 here, whereas ignored 401 replies are counted, since those rules were sent.
    EXPECT_EQ(client.applyMonitorRule(monitor, 1, false, true), 0u);
    EXPECT_EQ(client.applyPageCacheRule(cache, 1, false, true), 0u);
    EXPECT_EQ(server.requestCount(), 0);
    // Each file holds one rule, so there is one line per call, whether the call threw or returned.
    EXPECT_EQ(log.linesWith(QStringLiteral("No web API key loaded for k")).size(), 4);
}

} // namespace
