#include "KMEventActionSendMail.h"
#include "KMEventsReport.h"
#include "KMGlobalConfig.h"
#include "MonitorLog.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestWebApiServer.h"

#include <QtCore/QCoreApplication>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

namespace {

class SendMailActionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MON_LOG = log.id();
        // Must equal the row inserted into GUI_WEBAPI_KEYS below, or the server would refuse the
        // signature and the status 200 expected later would not come.
        server.setKey("kovo-nca", "gui-secret");
        {
            // The inner block ends the life of db and query before removeDatabase is called. Qt
            // warns that a connection is still in use, and its queries stop working, if handles to
            // it remain.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("gui-fixture"));
            db.setDatabaseName(installation.path(QStringLiteral("var/db/gui.db")));
            ASSERT_TRUE(db.open());
            QSqlQuery query(db);
            ASSERT_TRUE(query.exec(QStringLiteral("create table GUI_WEBAPI_KEYS (NAME text, HASH text)")));
            ASSERT_TRUE(query.exec(QStringLiteral("insert into GUI_WEBAPI_KEYS values ('kovo-nca', 'gui-secret')")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("gui-fixture"));

        // The configuration is one object shared by the whole process. A test below changes the
        // key name and the port, so each SetUp writes them again and no test depends on what ran
        // before it.
        KMGlobalConfig& config = KMGlobalConfig::get();
        config.setWebserverIp(QStringLiteral("127.0.0.1"));
        config.setUiWebserverPort(server.port());
        config.setWebapiKey(QStringLiteral("kovo-nca"));
        config.setEtcDir(installation.path(QStringLiteral("etc")));
        config.setDataDir(installation.path(QStringLiteral("var")));
    }
    void TearDown() override { MON_LOG = KDebug::STDERR; }

    static void fillEvent(KMEventsReport& report, IssueId_t issueId, EventId_t eventId, const QByteArray& ruleName)
    {
        KMEvent& event = report.newEvent();
        event.setClusterIssueId(issueId);
        event.setEventId(eventId);
        event.setMatchedRule(3, ruleName, "d");
    }

    // Gives a visible marker for a missing name, so that a parameter sent empty, such as toName,
    // is not confused with one that was left out.
    static QString param(const TestWebApiServer::Request& request, const QString& name)
    {
        for (const auto& p : request.params)
            if (p.first == name)
                return p.second;
        return QStringLiteral("(absent)");
    }

    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestLogCapture log;
    TestInstallation installation;
    TestWebApiServer server;
};

TEST_F(SendMailActionTest, SendsTheFirstPreparedEventThroughTheSignedWebApi)
{
    KMEventActionSendMail action("ops@x.org, dev@x.org", 86400);
    EXPECT_EQ(action.getActionInstructions(), KMActionInstructions(true, 86400, "ops@x.org, dev@x.org", QString(), 0));

    KMEventsReport first(0, 0);
    // Event id 0 is used on purpose of the check further down: it is a valid id and must not be
    // taken for "no event".
    fillEvent(first, 42, 0, "Slow requests");
    action.preExecute(&first);
    KMEventsReport second(0, 0);
    fillEvent(second, 42, 9, "Other rule");
    action.preExecute(&second); // prepared once: the first event's texts stay
    EXPECT_EQ(log.linesWith(QStringLiteral("KMEventActionSendMail::preExecute-> Already Prepared. Nothing to do")).size(),
              1);
    action.execute();

    ASSERT_EQ(server.requestCount(), 1);
    const TestWebApiServer::Request request = server.lastRequest();
    EXPECT_EQ(request.answeredStatus, 200); // the signature was accepted
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.action, QStringLiteral("emailSend"));
    EXPECT_EQ(request.keyName, QByteArray("kovo-nca"));
    QStringList names;
    for (const auto& p : request.params)
        names << p.first;
    // The list is compared in the order sent, so an added, lost or moved parameter shows up here.
    EXPECT_EQ(names, (QStringList{"templateName", "to", "toName", "from", "fromName", "subject", "replyTo",
                                  "templateParams[eventGroupId]"}));
    EXPECT_EQ(param(request, "templateName"), QStringLiteral("event"));
    EXPECT_EQ(param(request, "to"), QStringLiteral("ops@x.org, dev@x.org"));
    EXPECT_EQ(param(request, "toName"), QString());
    EXPECT_EQ(param(request, "from"), QString::fromLatin1(KMEventActionSendMail::SENDER_ADDRESS));
    EXPECT_EQ(param(request, "fromName"), QStringLiteral("Kovo Server Monitor"));
    EXPECT_EQ(param(request, "subject"), QStringLiteral("[Kovo Server Issue - 42] Slow requests"));
    EXPECT_EQ(param(request, "replyTo"), QString());
    // The event id 0 is sent under this name, not the issue id 42, which appears in the subject.
    EXPECT_EQ(param(request, "templateParams[eventGroupId]"), QStringLiteral("0"));
    EXPECT_EQ(log.linesWith(QStringLiteral("Sent email to ops@x.org, dev@x.org")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("Sending email using Web API to 127.0.0.1:%1").arg(server.port())).size(), 1);
    EXPECT_FALSE(log.text().contains(QStringLiteral("gui-secret")));

    // Every later run sends the same mail again.
    action.execute();
    ASSERT_EQ(server.requestCount(), 2);
    EXPECT_EQ(param(server.lastRequest(), "subject"), QStringLiteral("[Kovo Server Issue - 42] Slow requests"));
}

TEST_F(SendMailActionTest, UnpreparedActionsSendNothing)
{
    KMEventActionSendMail fresh("ops@x.org", 86400);
    // No preExecute has run, so there is no mail to send; this gives the first of the two "not
    // prepared" lines counted below.
    fresh.execute();
    KMEventActionSendMail noIssue("ops@x.org", 86400);
    KMEventsReport report(0, 0);
    fillEvent(report, -1, 5, "Rule");
    noIssue.preExecute(&report);
    EXPECT_FALSE(noIssue.isPrepared());
    noIssue.execute();
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(log.linesWith(QStringLiteral("Mail was not prepared. Not Sending")).size(), 2);
    EXPECT_EQ(log.linesWith(QStringLiteral("KMEventActionSendMail::preExecute-> Issue Id is -1. Nothing to do")).size(),
              1);

    // An empty rule name leaves the subject ending in "] ".
    KMEventsReport unnamed(0, 0);
    fillEvent(unnamed, 7, 1, "");
    // An event with issue -1 leaves the action unprepared, not spoiled: the same object accepts
    // the next usable event.
    noIssue.preExecute(&unnamed);
    EXPECT_EQ(noIssue.getSubject(), QByteArray("[Kovo Server Issue - 7] "));
    // The message is nothing but the event id as text.
    EXPECT_EQ(noIssue.getMessage(), QByteArray("1"));
}

TEST_F(SendMailActionTest, RefusedOrUnreachableWebApiIsLoggedNotThrown)
{
    // A key the GUI database lacks: nothing can be signed, so nothing is sent.
    KMGlobalConfig::get().setWebapiKey(QStringLiteral("unknown-key"));
    KMEventActionSendMail action("ops@x.org", 86400);
    KMEventsReport report(0, 0);
    fillEvent(report, 42, 1, "Rule");
    // Prepared once for all three failures below. Key name and port are read again at each
    // execute, so changing the configuration in between is enough.
    action.preExecute(&report);
    EXPECT_NO_THROW(action.execute());
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(log.linesWith(QStringLiteral("Failed to find hash key for unknown-key")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR] No web API key loaded for unknown-key")).size(), 1);

    // The GUI's own refusal is an API error: its message is logged as it stands.
    KMGlobalConfig::get().setWebapiKey(QStringLiteral("kovo-nca"));
    // From here on the request is signed and does arrive; it is the scripted answer with status
    // 401 that refuses it.
    server.setReply(QStringLiteral("emailSend"), 401,
                    "<kovoServerAPIResponse><error><errorMessage>Unknown web API key kovo-nca</errorMessage></error>"
                    "</kovoServerAPIResponse>");
    EXPECT_NO_THROW(action.execute());
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.lastRequest().answeredStatus, 401);
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR] Unknown web API key ")).size(), 1);
    // An error document from the API is reported by its own message, while "Bad response" is kept
    // for the failed connection tried next.
    EXPECT_TRUE(log.linesWith(QStringLiteral("Bad response from WebAPI:")).isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("webAPI response body::")).size(), 1);

    KMGlobalConfig::get().setUiWebserverPort(1); // nothing listens there
    EXPECT_NO_THROW(action.execute());
    EXPECT_EQ(log.linesWith(QStringLiteral("Bad response from WebAPI:")).size(), 1);
    // Counts cover the whole test because the log is not emptied: one body line from the 401
    // answer and one from the failed connection. The missing key gave none, as nothing was sent.
    EXPECT_EQ(log.linesWith(QStringLiteral("webAPI response body::")).size(), 2);
}

TEST(EventActionInterval, PassesOncePerInterval)
{
    KMEventActionSendMail daily("x@y", 86400);
    EXPECT_TRUE(daily.shouldExecuteAction(nullptr));
    EXPECT_FALSE(daily.shouldExecuteAction(nullptr));
    KMEventActionSendMail everySecond("x@y", 0);
    // The first call passes with no earlier run to compare with. The next comes 0 seconds later,
    // and with an interval of 0 that is still refused, so the time passed must exceed the
    // interval, not just reach it.
    EXPECT_TRUE(everySecond.shouldExecuteAction(nullptr));
    EXPECT_FALSE(everySecond.shouldExecuteAction(nullptr)); // same second
}

} // namespace
