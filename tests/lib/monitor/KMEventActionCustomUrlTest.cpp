/*
 * Runs the custom URL action against a local HTTP server and checks what arrives there and what is
 * logged. The work has two steps: preExecute turns the report's current event into a document, and
 * execute posts that document as a form and uses it up. The fixture supplies the server, the
 * captured log and a filled report, and each test varies one part of them: the event, the
 * super-globals, the server's answer or the timing. The last test relies on the two steps being
 * usable from different threads.
 */
#include "KException.h"
#include "KJSONRoot.h"
#include "KMEventActionCustomUrl.h"
#include "KMEventsReport.h"
#include "MonitorLog.h"
#include "TestHttpServer.h"
#include "TestLogCapture.h"
#include "TestWait.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QUrlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Member order matters here. QCoreApplication keeps a reference to argc, so argc is declared first
// and outlives it, and the server comes after the application and is destroyed before it.
class CustomUrlActionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KMonitorDefines::loadLookupTables();
        MON_LOG = log.id();
        TestHttpServer::Reply ok;
        ok.body = "thanks";
        server.setReply("/hook", ok);
    }
    // Runs before the members are destroyed, so the global log id does not go on naming a capture
    // that is gone.
    void TearDown() override { MON_LOG = KDebug::STDERR; }

    // A stored event of issue 42 with a backtrace, on a request with super-globals.
    void fillReport(KMEventsReport& report, IssueId_t issueId, const QByteArray& errorString)
    {
        report.getRequest().setRequestData("index.php", "web", "shop.example", "/cart?id=1", true, true);
        // The four texts are GET, POST, SERVER and COOKIES in that order, which differs from the
        // order in the posted document. GET mixes a list with plain values of several kinds
        // because the two are treated differently.
        report.getRequest().setVarExportSuperGlobals(
            "{\"id\":\"1\",\"list\":[\"a\",\"b\"],\"n\":5,\"flag\":true,\"none\":null}", "{}",
            "{\"REMOTE_ADDR\":\"10.0.0.1\"}", "{\"PHPSESSID\":\"secret-session\"}");
        KMEvent& event = report.newEvent();
        event.setEventType(KMonitorDefines::ET_KOVO_ERROR);
        event.setSeverity(KMonitorDefines::ES_SEVERE);
        event.setClusterIssueId(issueId);
        event.setEventId(7);
        event.setMatchedRule(12, "PHP errors", "all of them");
        event.setLocFileName("/var/www/index.php");
        event.setLocLine(33);
        event.setAttErrorString(errorString);
        KMPhpEventBacktrace backtrace;
        backtrace.append(KMPhpEventBacktraceEntry("/var/www/a.php", 10, "", "", "run", 0, false));
        backtrace.append(KMPhpEventBacktraceEntry("/var/www/b.php", 65535, "Shop\\Cart", "", "add", -3, true));
        event.setBacktrace(backtrace);
    }

    // The form fields of a recorded request, decoded.
    static QUrlQuery form(const TestHttpServer::Request& request)
    {
        // Form encoding writes a space as "+", which QUrlQuery leaves alone. Replacing it before
        // parsing is correct because a real plus sign is still "%2B" at this point; after
        // decoding, the two could not be told apart.
        QByteArray body = request.body;
        body.replace('+', ' ');
        return QUrlQuery(QString::fromUtf8(body));
    }

    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestLogCapture log;
    TestHttpServer server;
};

TEST_F(CustomUrlActionTest, PostsTheIssueIdAndTheEventDocument)
{
    KMEventActionCustomUrl action(server.url(QStringLiteral("/hook")));
    EXPECT_EQ(action.getActionInstructions(),
              KMActionInstructions(true, 0, QByteArray(), server.url(QStringLiteral("/hook")), 1));
    KMEventsReport report(0, 0);
    fillReport(report, 42, "Division by zero");
    // The document is built here, and execute works from it without being given the report again.
    action.preExecute(&report);
    action.execute();
    action.execute(); // consumed: no second request

    const QList<TestHttpServer::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    const TestHttpServer::Request& request = requests.first();
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.header("Content-type"), QByteArray("application/x-www-form-urlencoded"));
    EXPECT_TRUE(request.body.startsWith("EVENT_ID=42&EVENT_DATA=")) << request.body.constData();

    const QUrlQuery fields = form(request);
    const QByteArray data = fields.queryItemValue(QStringLiteral("EVENT_DATA"), QUrl::FullyDecoded).toUtf8();
    const KJSONRoot document(data);
    KJSONElement root = document.toElement();
    QStringList members;
    // nextChild is called on the parent, so root itself keeps the position of the walk and cannot
    // be const. Names are gathered in document order, which makes the comparison below a check of
    // order as well as of content.
    for (KJSONElement m = root.firstChild(); m.isOk(); m = root.nextChild())
        members << m.getName();
    EXPECT_EQ(members, (QStringList{"issueId", "ruleName", "eventType", "severity", "url", "script", "line",
                                    "errorString", "backtrace", "superGlobals"}));
    EXPECT_EQ(root.namedObject("issueId").toInt(), 42);
    EXPECT_EQ(root.namedObject("ruleName").toString(), QStringLiteral("PHP errors"));
    EXPECT_EQ(root.namedObject("eventType").toString(), QStringLiteral("kovo-error"));
    EXPECT_EQ(root.namedObject("severity").toString(), QStringLiteral("severe"));
    EXPECT_EQ(root.namedObject("url").toString(), QStringLiteral("https://shop.example/cart?id=1"));
    EXPECT_EQ(root.namedObject("script").toString(), QStringLiteral("/var/www/index.php"));
    EXPECT_EQ(root.namedObject("line").toInt(), 33);
    EXPECT_EQ(root.namedObject("errorString").toString(), QStringLiteral("Division by zero"));
    const KJSONElement backtrace = root.namedObject("backtrace");
    ASSERT_EQ(backtrace.arraySize(), 2);
    EXPECT_EQ(backtrace.arrayItem(0).toString(), QStringLiteral("0: run(), at /var/www/a.php line 10"));
    // A frame reads "depth: class::function(), at file line number"; without a class the "::" goes
    // too, as in "0: run()" above. The double backslash is one character in the text.
    EXPECT_EQ(backtrace.arrayItem(1).toString(), QStringLiteral("-3: Shop\\Cart::add(), at /var/www/b.php line 65535"));

    KJSONElement superGlobals = root.namedObject("superGlobals");
    QStringList order;
    for (KJSONElement m = superGlobals.firstChild(); m.isOk(); m = superGlobals.nextChild())
        order << m.getName();
    EXPECT_EQ(order, (QStringList{"GET", "POST", "COOKIES", "SERVER"}));
    // The list-valued GET field is left out; plain values are copied.
    EXPECT_EQ(superGlobals.namedObject("GET").format(false),
              QStringLiteral("{\"id\":\"1\",\"n\":5,\"flag\":true,\"none\":null}"));
    EXPECT_EQ(superGlobals.namedObject("POST").format(false), QStringLiteral("{}"));
    EXPECT_EQ(superGlobals.namedObject("COOKIES").namedObject("PHPSESSID").toString(),
              QStringLiteral("secret-session"));

    // The log names the ids, never the request's data.
    EXPECT_EQ(log.linesWith(QStringLiteral("Event details: issue 42 event 7 rule 12")).size(), 1);
    EXPECT_FALSE(log.text().contains(QStringLiteral("secret-session")));
    EXPECT_FALSE(log.text().contains(QStringLiteral("10.0.0.1")));
    // The server's answer is logged, so the "thanks" set in SetUp shows that the response was read
    // to its body.
    EXPECT_EQ(log.linesWith(QStringLiteral("Received: thanks")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("executing action: ") + server.url(QStringLiteral("/hook")) +
                            QStringLiteral(" ... done"))
                  .size(),
              1);
}

TEST_F(CustomUrlActionTest, EventWithoutBacktraceOrErrorGivesEmptyMembers)
{
    KMEventActionCustomUrl action(server.url(QStringLiteral("/hook")));
    KMEventsReport report(0, 0);
    fillReport(report, 42, QByteArray());
    // fillReport has already stored two frames and a valid severity; both are replaced before
    // preExecute, which is when the document takes its values.
    report.getCurrentEvent().setBacktrace(KMPhpEventBacktrace());
    // A severity of 7 must give the name "NONE" instead of making the preparation fail.
    report.getCurrentEvent().setSeverity(static_cast<KMonitorDefines::EVENT_SEVERITY_t>(7));
    action.preExecute(&report);
    action.execute();
    ASSERT_EQ(server.requests().size(), 1);
    const KJSONRoot document(
        form(server.requests().first()).queryItemValue(QStringLiteral("EVENT_DATA"), QUrl::FullyDecoded).toUtf8());
    const KJSONElement root = document.toElement();
    EXPECT_EQ(root.namedObject("backtrace").format(false), QStringLiteral("[]"));
    EXPECT_EQ(root.namedObject("errorString").toString(), QString());
    EXPECT_EQ(root.namedObject("severity").toString(), QStringLiteral("NONE"));
}

TEST_F(CustomUrlActionTest, NothingIsPostedForEventsWithoutIssueOrWithoutReport)
{
    KMEventActionCustomUrl action(server.url(QStringLiteral("/hook")));
    // A null report is passed over quietly: of the two preparations here, the one with issue -1
    // accounts for the single log line expected below.
    action.preExecute(nullptr);
    KMEventsReport report(0, 0);
    fillReport(report, -1, "x");
    action.preExecute(&report);
    action.execute();
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("KMEventActionCustomUrl::preExecute-> Issue Id is -1. Nothing to do")).size(),
              1);
}

TEST_F(CustomUrlActionTest, EventsWithoutUsableSuperGlobalsArePostedWithAnEmptyObject)
{
    struct Case
    {
        const char* name;
        // Runs after fillReport, so it can take away or spoil what was filled in.
        std::function<void(KMRequest&)> prepare;
    };
    const Case cases[] = {
        // Daemon events have no request, so no super-globals text at all.
        {"no text", [](KMRequest& request) { request.clear(); }},
        {"not JSON", [](KMRequest& request) { request.setVarExportSuperGlobals("{", "nope", "}", "]"); }},
    };
    // The server belongs to the fixture and keeps its requests through the whole loop, so the
    // expected total grows by one each round (1, then 2) and last() is the request of the current
    // case.
    int posted = 0;
    for (const Case& c : cases) {
        KMEventActionCustomUrl action(server.url(QStringLiteral("/hook")));
        KMEventsReport report(0, 0);
        fillReport(report, 43, "x");
        c.prepare(report.getRequest());
        action.preExecute(&report);
        action.execute();
        ASSERT_EQ(server.requests().size(), ++posted) << c.name;
        const KJSONRoot document(
            form(server.requests().last()).queryItemValue(QStringLiteral("EVENT_DATA"), QUrl::FullyDecoded).toUtf8());
        const KJSONElement root = document.toElement();
        EXPECT_EQ(root.namedObject("issueId").toInt(), 43) << c.name;
        // Four unreadable texts give "{}" as a whole, not four empty members, and the event is
        // posted all the same.
        EXPECT_EQ(root.namedObject("superGlobals").format(false), QStringLiteral("{}")) << c.name;
    }
}

TEST_F(CustomUrlActionTest, RedirectIsAFailureAndIsNotFollowed)
{
    TestHttpServer::Reply redirect;
    redirect.status = 302;
    redirect.reason = "Found";
    redirect.headers.append(qMakePair(QByteArray("Location"), QByteArray("/elsewhere")));
    redirect.body = "moved";
    server.setReply("/moved", redirect);
    KMEventActionCustomUrl action(server.url(QStringLiteral("/moved")));
    KMEventsReport report(0, 0);
    fillReport(report, 42, "x");
    action.preExecute(&report);
    action.execute();
    // Following the redirect would have brought a second request, for /elsewhere, to this same
    // server.
    ASSERT_EQ(server.requests().size(), 1);
    const QStringList warnings = log.linesWith(QStringLiteral("WARNING"));
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_TRUE(warnings.at(0).endsWith(QStringLiteral("While executing custom action ")));
    // The body of the refused answer is logged too, which helps in finding out why a hook failed.
    EXPECT_EQ(log.linesWith(QStringLiteral("Received: moved")).size(), 1);
}

// A server that never answers: the POST gives up after its time-out, and a new
// preparation made meanwhile (the daemon's consumer thread) neither disturbs the
// document on the wire nor gets lost.
TEST_F(CustomUrlActionTest, SilentServerTimesOutWhileANewPreparationWaitsItsTurn)
{
    TestHttpServer::Reply silent;
    silent.mode = TestHttpServer::Reply::Silent;
    server.setReply("/silent", silent);
    KMEventActionCustomUrl action(server.url(QStringLiteral("/silent")));

    KMEventsReport first(0, 0);
    fillReport(first, 42, "first event");
    // Prepared before the thread starts, so its execute has a document to post.
    action.preExecute(&first);
    // The daemon's actions thread is a Qt thread: the client waits in its own event loop.
    std::unique_ptr<QThread> actions(QThread::create([&] { action.execute(); }));
    actions->start();

    // Waiting for the request to arrive makes sure the second preparation falls while the first
    // POST is still open. A failure here must not end the test at once: returning would destroy a
    // QThread that is still running, which Qt treats as fatal, so the check is an EXPECT and the
    // code goes on to wait().
    EXPECT_TRUE(TestWait::waitUntil([&] { return !server.requests().isEmpty(); }, 60000, 10))
        << "the first request never came";
    KMEventsReport second(0, 0);
    fillReport(second, 43, "second event");
    action.preExecute(&second);
    first.clear(); // the first report is gone; its document must not be
    // The thread uses action by reference, and the checks below need its finished result, so it is
    // joined first.
    actions->wait();

    EXPECT_EQ(log.linesWith(QStringLiteral("Timeout while reading response")).size(), 1);
    // Still one request: the running execute ends with its own document and does not pick up the
    // newer one.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests().first().body.startsWith("EVENT_ID=42&"));
    EXPECT_TRUE(form(server.requests().first())
                    .queryItemValue(QStringLiteral("EVENT_DATA"), QUrl::FullyDecoded)
                    .contains(QStringLiteral("first event")));

    // The newer preparation is posted by the next execution.
    TestHttpServer::Reply ok;
    // The same path now answers, so the action needs no new URL and the second POST does not run
    // into the time-out.
    server.setReply("/silent", ok);
    action.execute();
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(server.requests().at(1).body.startsWith("EVENT_ID=43&"));
}

} // namespace
