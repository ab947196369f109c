// The job daemon's monitor events: the details documents, and the events the
// real event daemon of the installation receives through the monitor rules.
#include "EventdProcess.h"
#include "HostScript.h"
#include "JqEventReporter.h"
#include "JqJob.h"
#include "TestKovoHost.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <QtXml/QDomDocument>

using namespace EventdTest;

namespace
{
// Whitespace is part of the expected value: the tests compare whole documents as strings, so one
// space more or less in either separator fails them.
const QString B30(30, QLatin1Char(' '));
const QString Tabs = QStringLiteral("\t\t\t\t\t\t\t  ");

// The value goes in as it is, so this helper suits only values without "]]>". The test with such
// values parses the document instead of comparing it.
QString element(const char* tag, const QString& cdata)
{
    // The two-argument arg() fills both places in one pass, so a value that itself contains "%1"
    // is not substituted again.
    return QStringLiteral("<%1><![CDATA[%2]]></%1>").arg(QLatin1String(tag), cdata);
}

// Each element must bring its own leading separator, because the join adds nothing between them.
// An empty list would leave just the two runs of 30 spaces around the opening tag and before the
// closing one.
QString document(const QStringList& elements)
{
    return QStringLiteral("<?xml version='1.0' encoding='UTF-8'?>") + B30 + QStringLiteral("<details>") +
           elements.join(QString()) + B30 + QStringLiteral("</details>");
}

// Sets just the id and the type. The name, URL, queue and other details are passed to the report
// methods as separate arguments.
JqJob job(qint64 id, JqJob::Type type)
{
    JqJob j;
    j.id = id;
    j.type = type;
    return j;
}
} // namespace

TEST(JqEventDetails, DocumentsAreExactAndStayWellFormed)
{
    // The tabbed separator only in front of a job event's jobName.
    EXPECT_EQ(JqEventReporter::detailsDocument({{"jobId", "7"}, {"jobName", "n"}, {"queueName", "q"}}, true),
              document({B30 + element("jobId", "7"), Tabs + element("jobName", "n"), B30 + element("queueName", "q")}));
    // With the flag false, jobName gets the plain 30 spaces like the other elements.
    EXPECT_EQ(JqEventReporter::detailsDocument({{"jobName", "n"}}, false), document({B30 + element("jobName", "n")}));

    // A value holding the end of a CDATA section is split over two sections:
    // the document stays well formed and reads back the same value.
    const QString hostile = QStringLiteral("a]]><injected/>]]]>b");
    // Both values contain "]]>", the second consisting of nothing else. Unsplit, the first would
    // end its section after "a" and turn <injected/> into markup.
    const QString text = JqEventReporter::detailsDocument({{"jobName", hostile}, {"jobUrl", "]]>"}}, true);
    QDomDocument dom;
    QString error;
    // Stops here on a parse failure, since the lookups below need a parsed tree.
    ASSERT_TRUE(dom.setContent(text, &error)) << error.toStdString();
    EXPECT_EQ(dom.documentElement().firstChildElement(QStringLiteral("jobName")).text(), hostile);
    EXPECT_EQ(dom.documentElement().firstChildElement(QStringLiteral("jobUrl")).text(), QStringLiteral("]]>"));
    EXPECT_TRUE(dom.documentElement().firstChildElement(QStringLiteral("injected")).isNull());
}

TEST(JqEventDetails, RequestUriIsTheUrlFromItsHostOnward)
{
    const struct
    {
        const char* url;
        const char* uri;
    } table[] = {
        {"https://jobs.example.test/run.php?x=1&y=2", "jobs.example.test/run.php?x=1&y=2"},
        {"http://jobs.example.test:8080/dir/", "jobs.example.test:8080/dir"},
        {"/relative/job.php?a=b", "/relative/job.php?a=b"},
    };
    // The URL is streamed into the message so that a failure names its row; the remaining rows
    // still run.
    for (const auto& row : table)
        EXPECT_EQ(JqEventReporter::requestUri(QString::fromLatin1(row.url)), QByteArray(row.uri)) << row.url;
}

namespace
{
// Rules of one rule set: job execution errors only.
const char* const s_rules = R"([{"app-id":-1,"rules":[
 {"rule-id":1,"rule-name":"Job failures","rule-parent-id":-1,"app-id":-1,"rule-type":"jq-job-exec-error","enabled":true,"description":"","severity":2,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]}
]}])";
} // namespace

// One process, one reporter: it connects once, at its first report.
TEST(JqEventReporterEventd, MatchedJobEventsReachTheEventDaemonAndOthersAreDropped)
{
    EventdProcess eventd;
    // The rules are written before the daemon starts, and the reporter is pointed at the same file
    // below.
    eventd._install.writeFile(QStringLiteral("etc/monitor_rules.json"), s_rules);
    eventd.startReady();

    JqEventReporter* reporter = JqEventReporter::instance();
    // Both paths must be set before the first report, because that is when the reporter connects.
    reporter->setNetworkPath(eventd.eventsSocket());
    reporter->setRulesFile(eventd.path(QStringLiteral("etc/monitor_rules.json")));

    // No rule for logical failures, delays or concurrency: nothing is sent.
    reporter->reportJobLogicalErrorEvent(job(41, JqJob::TYPE_HTTP_ABSOLUTE), "nightly", "http://h.test/n.php", "default",
                                         5, "p=1", 3, "/n.php", 12, "oops", "data");
    reporter->reportJobExecDelayEvent(job(41, JqJob::TYPE_HTTP_ABSOLUTE), "nightly", "http://h.test/n.php", "default",
                                      5, "p=1", 30);
    reporter->reportDaemonHighConcurrencyEvent("default", 12, 10);
    // Reports that match no rule still initialize the reporter.
    EXPECT_TRUE(reporter->isInitialized());

    const QString reason = QStringLiteral("back-end said <b>\"no\" & left");
    reporter->reportJobExecErrorEvent(job(42, JqJob::TYPE_HTTPS), "nightly <x>", "https://h.test/run.php?x=1",
                                      "default", 5, reason, "p=1", 3);
    // Delivery is asynchronous, so the test polls the database. On a timeout the daemon's log is
    // printed.
    ASSERT_TRUE(waitUntil([&] { return eventd.countRows(QStringLiteral("events")) == 1; }, LongWaitMs))
        << eventd.log().toStdString();

    // The reason is HTML-escaped before it enters its CDATA section, so <b> becomes &lt;b&gt;,
    // whereas the job name "nightly <x>" stays raw.
    const QString expected = document({B30 + element("jobId", "42"), B30 + element("jobUrl", "https://h.test/run.php?x=1"),
                                       Tabs + element("jobName", "nightly <x>"), B30 + element("queueName", "default"),
                                       B30 + element("appId", "5"),
                                       B30 + element("reason", "back-end said &lt;b&gt;&quot;no&quot; &amp; left"),
                                       B30 + element("jobParams", "p=1"), B30 + element("scheduleId", "3")});
    // Comparing the full list of rows also proves that the three earlier reports left no event
    // behind.
    EXPECT_EQ(eventd.column(QStringLiteral("SELECT extra_data FROM events")), QStringList{expected});
    // The SQL joins the columns with a bar, so each row is one string: event type 8 for
    // application 5.
    EXPECT_EQ(eventd.column(QStringLiteral("SELECT event_type || '|' || app_id FROM events")), QStringList{"8|5"});
    EXPECT_EQ(eventd.column(QStringLiteral("SELECT job_id FROM events_jobs")), QStringList{"42"});
    EXPECT_EQ(eventd.column(QStringLiteral("SELECT rule_name || '|' || event_type || '|' || full_url FROM issues")),
              QStringList{"Job failures|8|http://h.test/run.php?x=1"});
    // The uri column holds the same URL from its host onward, the form requestUri produces.
    EXPECT_EQ(eventd.column(QStringLiteral("SELECT full_url || '|' || uri FROM requests")),
              QStringList{"http://h.test/run.php?x=1|h.test/run.php?x=1"});


    // The issues module lists it.
    const QStringList options{"-z", KOVO_MONITOR_UI_EXT, "--sapi", "apache2handler", "-d",
                              "kovo.conf_dir=" + eventd.path(QStringLiteral("etc"))};
    // Runs a one-call script in a host process whose kovo.conf_dir is the etc directory of this
    // test's installation, so it reads the issue stored above.
    const TestKovoHost::Result r = TestKovoHost::run(
        QJsonArray{QJsonObject{{"script", QJsonArray{HostScript::call("kovo_monitor_get_issues",
                                                                      {QJsonObject{}, QJsonArray{0, 10}, QJsonArray{0, true}})}}}},
        options);
    // A failed run ends the test before its missing return value is indexed.
    ASSERT_EQ(r.exitCode, 0) << HostScript::dump(r).toStdString();
    const QJsonObject issues = r.returnsOf("kovo_monitor_get_issues").at(0).toObject();
    // The issues come back as an object, not an array. Exactly one entry must exist before begin()
    // is dereferenced, and its key does not matter here.
    ASSERT_EQ(issues.size(), 1) << HostScript::dump(r).toStdString();
    const QJsonObject issue = issues.begin()->toObject();
    // Fields are keyed by number: "4" holds the rule name, "5" the event type, "8" the full URL
    // and "31" the list of application ids.
    EXPECT_EQ(issue.value("4").toString(), QStringLiteral("Job failures")) << QJsonDocument(issue).toJson().toStdString();
    EXPECT_EQ(issue.value("5").toInt(), 8);
    EXPECT_EQ(issue.value("8").toString(), QStringLiteral("http://h.test/run.php?x=1"));
    EXPECT_EQ(issue.value("31").toArray(), QJsonArray{5});
}
