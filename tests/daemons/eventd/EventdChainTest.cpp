// Serialized reports put at the head of the event daemon's chain become the
// rows, commands and actions the stages promise; on SQLite or (built for it)
// the MariaDB fixture.
#include "AggResultData.h"
#include "DatabasePort.h"
#include "KMEventDBHandler.h"
#include "KMEventProcessorAggregate.h"
#include "KMEventProcessorContext.h"
#include "KMEventProcessorDatabase.h"
#include "KMEventProcessorExecuteActions.h"
#include "KMEventProcessorIterateEvents.h"
#include "KMEventProcessorUnserialize.h"
#include "KMEventsReport.h"
#include "KMExecuteActionsThread.h"
#include "KMGlobalConfig.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "StorageBackend.h"
#include "TestHttpServer.h"
#include "TestInstallation.h"
#include "TestWait.h"
#include "TestWebApiServer.h"
#include "ThrownText.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include <sys/mount.h>
#include <unistd.h>

namespace
{
// Fixed base for event times. The expected rows and window bounds are computed from it, so results
// don't depend on the clock of the machine running the tests.
const qint64 T0 = 1700000000;
// Both keys are 32 characters long. Tests that need many keys pad a number on the left with
// another letter to the same length, so generated keys can't collide with these two.
const QByteArray kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const QByteArray kKey2 = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

/// A monitor event of one key at a time, in a report of its own or many.
struct EventSpec
{
    QByteArray key = kKey;
    // Used as both first and last occurrence, so a single event covers one instant; a longer span
    // in a stored row comes from the aggregation of several events.
    qint64 time = T0;
    QByteArray hint = "hint";
    KMonitorDefines::EVENT_TYPES_t type = KMonitorDefines::EVENT_TYPES_t(1);
    QList<KMActionInstructions> actions;
};

// Fixture that runs the real processor stages against the test database. A test feeds the head
// with send(), closes the batch with finalize(), then reads the tables with plain SQL. The
// database is the SQLite or MariaDB one the base class prepares, and isMySql selects the dialect
// where the two differ.
class EventChain : public StorageBackend
{
protected:
    void SetUp() override
    {
        StorageBackend::SetUp();
        // A fatal assertion only leaves the function it is in, so a failure inside the base
        // SetUp() has to be asked for here; otherwise build() would run on a backend that was not
        // set up.
        if (HasFatalFailure())
            return;
        // One millisecond makes SQLite report a lock almost immediately instead of waiting inside
        // the driver, so lock waits are handled by the daemon's own retries. A test that replaces
        // the monitor description has to set this option again.
        if (!isMySql)
            monitor->_connectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=1");
        build();
    }

    void TearDown() override
    {
        // The chain goes first, because it works on the database that the base class is about to
        // take down.
        stopChain();
        StorageBackend::TearDown();
    }

public:
    // Shuts the chain down before deleting it and clears the pointer, so a second call skips the
    // shutdown and the delete. Tests rely on that: they may stop the chain themselves, and
    // TearDown() calls this again. It is public because a guard struct local to one test calls it
    // through an EventChain pointer, which protected access would not permit.
    void stopChain()
    {
        if (head) {
            KMEventProcessorContext stop(KMEventProcessorContext::PT_NONE);
            head->shutdown(&stop);
        }
        delete head;
        head = nullptr;
        KMDatabase::release();
    }

protected:

    // Builds the stages from the tail up, since each constructor takes its successor: unserialize,
    // iterate, aggregate, database, actions. A previous chain must have been stopped or deleted
    // before, because head is simply overwritten. With the default ttl of 100, an event at T0 +
    // 300 falls outside the period begun at T0 and starts a new one.
    void build(qint64 ttl = 100, bool disableAggregation = false)
    {
        actions = new KMEventProcessorExecuteActions(nullptr);
        // The node id here is the 7 that hand-written rows in other tests use as node_id; a row
        // with 8 therefore belongs to another node.
        database = new KMEventProcessorDatabase("7", actions);
        head = new KMEventProcessorUnserialize(
            new KMEventProcessorIterateEvents(new KMEventProcessorAggregate(database)));
        KMProcessorReloadConfigurationContext reload;
        reload.setAggConfiguration(ttl, 60, false, disableAggregation, false);
        // The chain gets bare pointers while the fixture keeps ownership, so tests that swap these
        // descriptions stop the chain first and build it again afterwards.
        reload.setDatabaseConfiguration(monitor.get(), 3);
        reload.setDeploymentDatabaseConfiguration(deployment.get(), 3);
        reload.setFuncArgvalueMaxSize(4096);
        // Configuration comes before startup, so the stages know their databases and limits when
        // they start.
        head->reloadConfiguration(&reload);
        KMEventProcessorContext start(KMEventProcessorContext::PT_NONE);
        head->startup(&start);
    }

    // Appends one event, which becomes the report's current event; callers use getCurrentEvent()
    // afterwards to add arguments to it.
    static void addEvent(KMEventsReport& report, const EventSpec& spec)
    {
        KMEvent& e = report.newEvent();
        e.setAggKey(spec.key);
        e.setIsLight(false);
        e.setEventType(spec.type);
        e.setSeverity(KMonitorDefines::ES_SEVERE);
        e.setRepeats(1);
        e.setFirstOccurance(spec.time);
        e.setLastOccurance(spec.time);
        e.setAggHint(spec.hint);
        // A matched rule is set only along with actions. The tests still expect one matched_rules
        // row per stored event, also for events that go without this call.
        if (!spec.actions.isEmpty()) {
            e.setMatchedRule(4, "Rule with actions", "d");
            for (const KMActionInstructions& a : spec.actions)
                e.addActionInstructions(a);
        }
    }

    // Sends one report, which stands for one request however many events it carries: 1200 events
    // in one call give a single requests row, while separate calls model separate requests. The
    // stored rows may stay in an open transaction until finalize().
    void send(const QList<EventSpec>& specs, const QByteArray& host = "shop.example")
    {
        KMEventsReport report(0, 0);
        report.getRequest().setRequestData("/www/a.php", host, host, "/a", false, true);
        report.getRequest().setVarExportSuperGlobals("{}", "{}", "{}", "{}");
        for (const EventSpec& spec : specs)
            addEvent(report, spec);
        KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
        context.setEventsReportBuffer(report.serialize());
        head->process(&context);
    }

    // Ends the batch as the daemon would. Writes since the last commit sit in an open transaction,
    // so a test that counts rows without calling this first could miss them.
    void finalize()
    {
        KMEventProcessorContext context(KMEventProcessorContext::PT_FINALIZE_PROCESSING);
        head->process(&context);
    }

    void command(KMEventProcessorContext& context) { head->process(&context); }

    // Makes the database itself reject an event with this hint. The failure thus comes in the
    // middle of writing, when other rows of the same event may already be in the transaction. The
    // trigger name is fixed, so one such trigger can exist per test, and the hint goes into the
    // SQL as it is, so it must not contain quotes.
    void refuseEventsHinted(const char* hint)
    {
        exec(isMySql ? QStringLiteral("CREATE TRIGGER refuse_event BEFORE INSERT ON events FOR EACH ROW BEGIN "
                                      "IF NEW.agg_hint = '%1' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                                      "'refused'; END IF; END")
                           .arg(QLatin1String(hint))
                     : QStringLiteral("CREATE TRIGGER refuse_event BEFORE INSERT ON events WHEN NEW.agg_hint = '%1' "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                           .arg(QLatin1String(hint)));
    }

    /// No row of an event that is not stored.
    void expectNoOrphanRows()
    {
        // Checks the child tables against their parents. The cluster_issues check fits only tests
        // that delete no issues, since deleting an issue leaves its cluster issue in place.
        // Virtual hosts and scripts are not covered here.
        for (const char* orphans :
             {"SELECT COUNT(*) FROM requests WHERE id NOT IN (SELECT request_id FROM events)",
              "SELECT COUNT(*) FROM issues WHERE id NOT IN (SELECT issue_id FROM events)",
              "SELECT COUNT(*) FROM cluster_issues WHERE id NOT IN (SELECT cluster_issue_id FROM issues)",
              "SELECT COUNT(*) FROM func_args WHERE event_id NOT IN (SELECT event_id FROM events)",
              "SELECT COUNT(*) FROM event_attributes WHERE event_id NOT IN (SELECT event_id FROM events)",
              "SELECT COUNT(*) FROM matched_rules WHERE event_id NOT IN (SELECT event_id FROM events)",
              "SELECT COUNT(*) FROM request_components WHERE cluster_issue_id NOT IN (SELECT id FROM cluster_issues)"})
            EXPECT_EQ(rows(QString::fromLatin1(orphans)), QList<QStringList>{{"0"}}) << orphans;
    }

    // Gives 0 when there is no such issue: value(0) of an empty list is an empty row, its value(0)
    // an empty string, and toInt() of that is 0.
    int issueIdOf(const QByteArray& key)
    {
        return rows(QStringLiteral("SELECT id FROM issues WHERE agg_key = '%1'").arg(QString::fromLatin1(key)))
            .value(0)
            .value(0)
            .toInt();
    }

    /// Polls (serving Qt events) until the condition holds or a generous time passed.
    static bool waitFor(const std::function<bool()>& condition)
    {
        return TestWait::waitServingEvents(condition, 30000, 10);
    }

    // Owns the chain; null while no chain is running.
    KMProcessor* head = nullptr;
    // Borrowed pointers into the running chain, for looking at its stages. Nothing here deletes
    // them separately; they are set anew by build() and must not be used after stopChain().
    KMEventProcessorDatabase* database = nullptr;
    KMEventProcessorExecuteActions* actions = nullptr;
};

// Turns numbers into the decimal strings that rows() returns, so expected and actual tables can be
// compared directly.
QList<QStringList> eventRows(const QList<QList<qint64>>& values)
{
    QList<QStringList> rows;
    for (const QList<qint64>& v : values) {
        QStringList row;
        for (qint64 x : v)
            row << QString::number(x);
        rows << row;
    }
    return rows;
}
} // namespace

// One key goes through two aggregation periods. Occurrences at T0, T0 and T0 + 2 give one row that
// ends as repeats 3, first T0, last T0 + 2. The step at T0 + 300 opens a second row, and the first
// one must stay unchanged from then on.
TEST_F(EventChain, EachVerdictWritesItsRows)
{
    struct Step
    {
        const char* verdict;
        qint64 time;
        // The whole content of the events table after the step, not only what the step adds. An
        // unchanged list therefore says that the occurrence was counted in memory and not written.
        QList<QList<qint64>> events; // repeats, first, last, in row order
    };
    const QList<Step> steps{
        {"first time", T0, {{1, T0, T0}}},
        {"aggregated", T0, {{1, T0, T0}}},
        {"reporting point", T0 + 2, {{3, T0, T0 + 2}}},
        {"TTL elapsed", T0 + 300, {{3, T0, T0 + 2}, {1, T0 + 300, T0 + 300}}},
        // A late report from the ended period counts in the new one.
        {"older than the period", T0 + 1, {{3, T0, T0 + 2}, {1, T0 + 300, T0 + 300}}},
        {"reporting point of the new period", T0 + 302, {{3, T0, T0 + 2}, {3, T0 + 300, T0 + 302}}},
    };
    for (const Step& step : steps) {
        // A new report and a finalize per step, so what is compared is committed state and a wrong
        // verdict shows up at its own step.
        EventSpec spec;
        spec.time = step.time;
        send({spec});
        finalize();
        EXPECT_EQ(rows("SELECT repeats, first_timestamp, last_timestamp FROM events ORDER BY event_id"),
                  eventRows(step.events))
            << step.verdict;
        // The second period adds an event row but no issue: both periods belong to the same key.
        EXPECT_EQ(count("issues"), 1) << step.verdict;
        EXPECT_EQ(count("matched_rules"), qlonglong(step.events.size())) << step.verdict;
    }
    // Both only counted: the second occurrence of the first period and the
    // late one, the second of the new period.
    EXPECT_EQ(log.linesWith("Event Aggregated and thus will not be reported. Repeate Count: 2").size(), 2);
    // The last finalize must have reset the counter, or the next batch would commit too early.
    EXPECT_EQ(database->getWritesInTransaction(), 0);
}

TEST_F(EventChain, ABatchCommitsEveryFiveHundredEventsAndAtFinalize)
{
    // Deployment events make a group of one: every one is new to the aggregator.
    QList<EventSpec> specs;
    // 1200 events pass the commit threshold twice, at 500 and 1000, and leave 200 writes open. The
    // number is chosen so that both kinds of commit occur: by count and by finalize.
    for (int i = 0; i < 1200; ++i) {
        EventSpec spec;
        spec.type = KMonitorDefines::ET_DEPL_APP_DEPLOYED_SUCCESSFULLY;
        spec.time = T0 + i;
        specs << spec;
    }
    send(specs);
    // The commit line is the text and the count, nothing after: operators' scripts read it.
    const QStringList commits = log.linesWith("Commit Performed");
    EXPECT_EQ(commits.size(), 2);
    for (const QString& line : commits)
        EXPECT_TRUE(line.trimmed().endsWith(QLatin1String("] KMEventProcessorDatabase::process-> Commit Performed 500")))
            << line.toStdString();
    // Read before finalize(), which commits these 200 and resets the counter.
    EXPECT_EQ(database->getWritesInTransaction(), 200);
    finalize();
    EXPECT_EQ(log.linesWith("KMEventProcessorDatabase::process-> Performing Commit 200").size(), 1);
    EXPECT_EQ(count("events"), 1200);
    // All 1200 events came in one report with one key, so they share a single request and a single
    // issue.
    EXPECT_EQ(count("requests"), 1);
    EXPECT_EQ(count("issues"), 1);
    // A finalize with nothing open commits and says nothing.
    const QString before = log.text();
    finalize();
    EXPECT_FALSE(log.text().mid(before.size()).contains("Performing Commit"));
}

// Event 300 of 400 fails while others of the same batch are still uncommitted. Those before it
// must survive the failure and those after it must still be written, which leaves 399.
TEST_F(EventChain, AFailingEventLosesOnlyItself)
{
    exec(isMySql ? QStringLiteral("CREATE TRIGGER refuse_event BEFORE INSERT ON events FOR EACH ROW BEGIN "
                                  "IF NEW.agg_hint = 'fail' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; "
                                  "END IF; END")
                 : QStringLiteral("CREATE TRIGGER refuse_event BEFORE INSERT ON events WHEN NEW.agg_hint = 'fail' "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    QList<EventSpec> specs;
    for (int i = 1; i <= 400; ++i) {
        EventSpec spec;
        spec.type = KMonitorDefines::ET_DEPL_APP_DEPLOYED_SUCCESSFULLY;
        spec.time = T0 + i;
        spec.hint = i == 300 ? "fail" : QByteArray::number(i);
        specs << spec;
    }
    send(specs);
    finalize();
    EXPECT_EQ(count("events"), 399);
    EXPECT_EQ(count("matched_rules"), 399);
    // Two attribute rows belong to each stored event. An odd or larger count would mean that the
    // failed event left some behind.
    EXPECT_EQ(count("event_attributes"), 2 * 399);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM events WHERE agg_hint = 'fail'"), QList<QStringList>{{"0"}});
    EXPECT_EQ(log.linesWith("Write Event to DB Failed: ").size(), 1);
    EXPECT_TRUE(log.linesWith("Write Event to DB Failed: ").value(0).contains("refused"));
}

// The stored event of kKey has repeats 1. After the failure of kKey2, two more occurrences bring
// it to 2 and then 3, and the third is a reporting point that updates the row. If the failure had
// made the chain forget the stored event, the row would stay at 1 or a second row would appear.
TEST_F(EventChain, AFailedEventLeavesTheCountsOfStoredEventsToBeUpdated)
{
    // The rollback after a failing event takes back only its own
    // transaction: events stored before still get their counts.
    send({EventSpec()});
    finalize();
    refuseEventsHinted("fail");
    EventSpec failing;
    failing.key = kKey2;
    failing.hint = "fail";
    send({failing});
    finalize();
    ASSERT_EQ(log.linesWith("Write Event to DB Failed: ").size(), 1);
    for (qint64 time : {T0, T0 + 2}) {
        EventSpec again;
        again.time = time;
        send({again});
        finalize();
    }
    EXPECT_EQ(rows("SELECT repeats, first_timestamp, last_timestamp FROM events ORDER BY event_id"),
              eventRows({{3, T0, T0 + 2}}));
    expectNoOrphanRows();
}

// Tests both sides of the limit of 4096 set in build(). An argument of exactly 4096 bytes is
// stored whole; one of 4097 keeps its first 4096 bytes and gets the marker appended. The stored
// value is then longer than the limit, 4105 bytes, so the column needs room for the marker.
TEST_F(EventChain, LongFunctionArgumentsAreCut)
{
    KMEventsReport report(0, 0);
    addEvent(report, EventSpec());
    report.getCurrentEvent().addFuncArg(QByteArray(4096, 'a'));
    report.getCurrentEvent().addFuncArg(QByteArray(4097, 'b'));
    KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
    context.setEventsReportBuffer(report.serialize());
    head->process(&context);
    finalize();
    QSqlQuery args(adminDatabase());
    ASSERT_TRUE(args.exec("SELECT argvalue FROM func_args ORDER BY argno"));
    ASSERT_TRUE(args.next());
    // Compared as bytes and read through a query of its own, so that the exact length counts.
    EXPECT_EQ(args.value(0).toByteArray(), QByteArray(4096, 'a'));
    ASSERT_TRUE(args.next());
    EXPECT_EQ(args.value(0).toByteArray(), QByteArray(4096, 'b') + "...cut...");
}

TEST_F(EventChain, AMalformedReportIsDroppedWhole)
{
    KMEventsReport report(0, 0);
    addEvent(report, EventSpec());
    const QByteArray bytes = report.serialize();
    KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
    // Cutting the last five bytes leaves a report that starts correctly and ends too early. Its
    // event must not be stored even though most of it could be read.
    context.setEventsReportBuffer(bytes.left(bytes.size() - 5));
    head->process(&context);
    finalize();
    EXPECT_EQ(count("events"), 0);
    EXPECT_EQ(log.linesWith("Dropping a malformed events report").size(), 1);
    // The next good report is written as usual.
    send({EventSpec()});
    finalize();
    EXPECT_EQ(count("events"), 1);
}

// Walks two issues through update, update of several and delete, comparing the tables with the
// issue cache after the steps. The cache is allowed to differ: a status change does not touch it,
// and a deletion removes only the keys named in the command.
TEST_F(EventChain, IssueCommandsChangeTheTables)
{
    EventSpec a;
    EventSpec b;
    b.key = kKey2;
    send({a, b});
    finalize();
    // The ids are read now because the delete command below needs them; it does not find rows by
    // key alone.
    const int idA = issueIdOf(kKey);
    const int idB = issueIdOf(kKey2);

    // Status changes reach the table; the cached issue keeps its status.
    KMEventProcessorContext update(KMEventProcessorContext::PT_UPDATE_ISSUE);
    update.setIssueAggKey(kKey);
    update.setIssueStatus(KMIssue::EST_CLOSED);
    command(update);
    EXPECT_EQ(rows("SELECT agg_key, status FROM issues ORDER BY id"),
              (QList<QStringList>{{kKey, "1"}, {kKey2, "2"}}));
    EXPECT_EQ(database->getDbHandler()->issuesCache().find(kKey)->getStatus(), KMIssue::EST_NEW);

    // Keys are values: quotes and commas match only themselves.
    exec("INSERT INTO issues (agg_key, node_id, rule_name, event_type, severity, repeats, first_timestamp, "
         "last_timestamp, full_url, status, cluster_issue_id) VALUES ('x'',y', 7, '', 1, 1, 0, 0, 0, '', 2, 99)");
    KMEventProcessorContext updateMany(KMEventProcessorContext::PT_UPDATE_ISSUES);
    updateMany.setIssuesAggKeys({"x',y", kKey2});
    updateMany.setIssueStatus(KMIssue::EST_IGNORED);
    command(updateMany);
    EXPECT_EQ(rows("SELECT agg_key, status FROM issues ORDER BY id"),
              (QList<QStringList>{{kKey, "1"}, {kKey2, "4"}, {"x',y", "4"}}));

    // Deleting two issues by id, naming one key: both go from the tables, one from the caches.
    KMEventProcessorContext del(KMEventProcessorContext::PT_DELETE_ISSUES);
    del.setIssuesAggKeys({kKey});
    // Ids and keys are deliberately not parallel here: the ids decide which rows are deleted, the
    // keys which cache entries are dropped.
    del.setIssuesIds({idA, idB});
    command(del);
    EXPECT_EQ(rows("SELECT agg_key FROM issues"), (QList<QStringList>{{"x',y"}}));
    EXPECT_EQ(count("events"), 0);
    EXPECT_EQ(count("requests"), 0);
    EXPECT_EQ(count("event_attributes"), 0);
    EXPECT_EQ(count("matched_rules"), 0);
    // Deleting an issue leaves its cluster issue, so both rows made by the two events remain.
    EXPECT_EQ(count("cluster_issues"), 2);
    EXPECT_EQ(database->getDbHandler()->issuesCache().find(kKey), nullptr);
    EXPECT_NE(database->getDbHandler()->issuesCache().find(kKey2), nullptr);

    // A delete without its issue id deletes nothing.
    KMEventProcessorContext incomplete(KMEventProcessorContext::PT_DELETE_ISSUE);
    incomplete.setIssueAggKey(kKey2);
    // The exception passes through the head to the caller, and the issue inserted by hand must
    // still be there afterwards.
    EXPECT_TRUE(throwsEndingWith([&] { command(incomplete); }, QStringLiteral("Context doesn't contain key: 0")));
    EXPECT_EQ(count("issues"), 1);
}

// Both events arrive in one report and point to the same request. Deleting the first issue must
// remove its event but keep the request, which the second event still refers to.
TEST_F(EventChain, ARequestOfAnotherIssueOutlivesADeletion)
{
    EventSpec a;
    EventSpec b;
    b.key = kKey2;
    send({a, b}); // one request row, two issues
    finalize();
    KMEventProcessorContext del(KMEventProcessorContext::PT_DELETE_ISSUE);
    del.setIssueAggKey(kKey);
    del.setIssueId(issueIdOf(kKey));
    command(del);
    EXPECT_EQ(count("requests"), 1);
    EXPECT_EQ(count("events"), 1);
    EXPECT_EQ(count("issues"), 1);
}

// The event carries a job id and an argument so that the tables which survive the command have
// something to lose. The job link and the request-to-event mapping stay with one row each, while
// the listed tables end up empty.
TEST_F(EventChain, ClearingEmptiesTheMonitorTables)
{
    KMEventsReport report(0, 0);
    addEvent(report, EventSpec());
    report.getRequest().setJobId(5);
    report.getCurrentEvent().addFuncArg("arg");
    KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
    context.setEventsReportBuffer(report.serialize());
    head->process(&context);
    finalize();
    KMEventProcessorContext clear(KMEventProcessorContext::PT_CLEAR_CACHING);
    command(clear);
    for (const char* table : {"events", "issues", "cluster_issues", "vhosts", "scripts", "func_args",
                              "event_attributes", "backtraces", "requests", "matched_rules", "event_tags"})
        EXPECT_EQ(count(table), 0) << table;
    EXPECT_EQ(count("events_jobs"), 1);
    EXPECT_EQ(count("request_uid_to_event_id"), 1);
    // The cache has to be emptied together with the tables; a cached issue would otherwise send
    // later events to a row that no longer exists.
    EXPECT_EQ(database->getDbHandler()->issuesCache().size(), 0);
}

TEST_F(EventChain, AReportAlreadyReadIsNotReadAgain)
{
    // The daemon reads each report once, to check it, and hands that very
    // report to the chain: the serialized bytes are not read a second time.
    KMEventsReport report(0, 0);
    report.getRequest().setRequestData("/www/a.php", "shop.example", "shop.example", "/a", false, true);
    addEvent(report, EventSpec());
    addEvent(report, [] {
        EventSpec spec;
        spec.key = kKey2;
        return spec;
    }());
    // Adding events leaves the second one current, so the report is set back to its first event
    // before it is handed over. Without this the first event could be missed.
    report.firstEvent();
    KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
    // Only the address is passed, so the report must live until process() has returned.
    context.setEventsReport(&report);
    head->process(&context);
    finalize();
    EXPECT_EQ(rows("SELECT agg_key FROM events ORDER BY agg_key"),
              (QList<QStringList>{{QString::fromLatin1(kKey)}, {QString::fromLatin1(kKey2)}}));
}

TEST_F(EventChain, NameRowsAreRememberedOnlyWhileTheyLive)
{
    // Virtual hosts and scripts are looked up once; a row made by an event
    // that failed, or emptied by the "delete all" command, is made again.
    exec(isMySql ? QStringLiteral("CREATE TRIGGER refuse_event BEFORE INSERT ON events FOR EACH ROW BEGIN "
                                  "IF NEW.agg_hint = 'fail' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; "
                                  "END IF; END")
                 : QStringLiteral("CREATE TRIGGER refuse_event BEFORE INSERT ON events WHEN NEW.agg_hint = 'fail' "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // Joins two counts as text: requests without their virtual host, then events without their
    // script. "00" means that neither has a dangling reference, and "10" would show that one
    // request is affected.
    const auto dangling = [&] {
        return rows("SELECT COUNT(*) FROM requests WHERE host NOT IN (SELECT id FROM vhosts)").value(0).value(0) +
               rows("SELECT COUNT(*) FROM events WHERE script_id NOT IN (SELECT id FROM scripts)").value(0).value(0);
    };
    EventSpec failing;
    failing.hint = "fail";
    // The virtual host and script rows are created for this event and vanish with its rollback.
    // The next event uses the same host name, so a remembered id would point to a row that is
    // gone.
    send({failing}, "first.example");
    EventSpec later;
    later.key = kKey2;
    send({later}, "first.example");
    finalize();
    EXPECT_EQ(count("events"), 1);
    EXPECT_EQ(dangling(), QStringLiteral("00"));
    EXPECT_EQ(rows("SELECT vhost_name FROM vhosts"), QList<QStringList>{{"first.example"}});

    send({EventSpec()}, "first.example");
    finalize();
    EXPECT_EQ(count("vhosts"), 1);
    KMEventProcessorContext clear(KMEventProcessorContext::PT_CLEAR_CACHING);
    command(clear);
    // After the tables were emptied, the same host and script must be inserted again; reusing the
    // remembered ids would give dangling references.
    send({EventSpec()}, "first.example");
    finalize();
    EXPECT_EQ(count("events"), 1);
    EXPECT_EQ(dangling(), QStringLiteral("00"));
}

TEST_F(EventChain, AFullDiskLeavesNoRowsOfAFailedEventAndNamesEveryLoss)
{
    if (isMySql)
        GTEST_SKIP() << "the page limit is SQLite's";
    // A few pages more than the tables hold: the file is full after a
    // handful of new issues, as on a full disk.
    send({EventSpec()});
    finalize();
    // The page limit belongs to the SQLite connection it is set on, so it has to go through the
    // chain's own connection and not the one the test reads with.
    QSqlQuery limit(database->getDbHandler()->connection()->getDatabase());
    ASSERT_TRUE(limit.exec(QStringLiteral("PRAGMA page_count")) && limit.next());
    const int pages = limit.value(0).toInt();
    ASSERT_TRUE(limit.exec(QStringLiteral("PRAGMA max_page_count = %1").arg(pages + 3)));

    QList<QByteArray> keys;
    for (int i = 0; i < 200; ++i) {
        EventSpec spec;
        // Gives keys of 32 characters such as 28 times C followed by 1000. The number makes each
        // unique, so a log line can be matched to exactly one event.
        spec.key = QByteArray::number(1000 + i).rightJustified(32, 'C');
        spec.hint = QByteArray(200, 'h');
        keys << spec.key;
        send({spec});
    }
    finalize();

    const QStringList lost = log.linesWith("- lost:") + log.linesWith("Event lost by the rollback");
    // Guards the test itself: had the limit never been reached, the checks below would pass
    // without having tested a loss.
    ASSERT_FALSE(lost.isEmpty()) << "the file never filled up";
    for (const QString& line : lost) {
        EXPECT_TRUE(line.contains(QLatin1String("database or disk is full"))) << line.toStdString();
    }
    int stored = 0;
    for (const QByteArray& key : keys) {
        const bool isStored = !rows(QStringLiteral("SELECT event_id FROM events WHERE agg_key = '%1'")
                                        .arg(QString::fromLatin1(key)))
                                   .isEmpty();
        const bool isNamedLost = std::any_of(lost.begin(), lost.end(), [&](const QString& line) {
            return line.contains(QString::fromLatin1(key));
        });
        // Exactly one of the two must hold. Both true would report a stored event as lost, and
        // both false would be a loss without a word in the log.
        EXPECT_NE(isStored, isNamedLost) << key.constData();
        stored += isStored ? 1 : 0;
    }
    // Some events must have been stored before the file filled up, or the limit was too tight to
    // show both outcomes.
    EXPECT_GT(stored, 0);
    expectNoOrphanRows();
}

// The failing event sits between two good ones, with a key and a host of its own, so its issue and
// cluster issue are made for it alone. The neighbours must keep their rows: two events and two
// cluster issues, none with the key of the failed event.
TEST_F(EventChain, AFailedEventOfANewIssueLeavesNoRows)
{
    // On a cluster's database a new cluster issue is published at once; the
    // rows of an event that then fails must still go with it.
    refuseEventsHinted("fail");
    EventSpec first;
    EventSpec failing;
    failing.key = kKey2;
    failing.hint = "fail";
    EventSpec third;
    third.key = QByteArray(32, 'D');
    send({first});
    send({failing}, "other.example");
    send({third});
    finalize();
    EXPECT_EQ(count("events"), 2);
    EXPECT_EQ(count("cluster_issues"), 2);
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM cluster_issues WHERE agg_key = '%1'").arg(QString::fromLatin1(kKey2))), QList<QStringList>{{"0"}});
    expectNoOrphanRows();
    EXPECT_EQ(log.linesWith("Write Event to DB Failed: ").size(), 1);
}

// Another node commits the cluster issue of kKey2 after this node's transaction has begun to read.
// A plain read in that transaction may still see the older state, while an insert of the same key
// would meet the other node's row. The chain must end up with the other node's id in both the
// issue and the event.
TEST_F(EventChain, AClusterIssueAnotherNodeMadeWhileATransactionIsOpenIsFoundByIt)
{
    if (!isMySql)
        GTEST_SKIP() << "another node writes the same database while this one's transaction is open only on a server";
    send({EventSpec()});
    finalize();
    // As after a restart: the issue of kKey is looked up in the database, so
    // the transaction below has read before the other node's commit.
    stopChain();
    build();
    // This read is what opens the transaction before the other insert; without it the chain would
    // see the new row right away and the test would prove nothing.
    send({EventSpec()});
    // Another node's first event of kKey2 commits the key's cluster issue.
    ASSERT_TRUE(exec(QStringLiteral("INSERT INTO cluster_issues (agg_key) VALUES ('%1')").arg(QString::fromLatin1(kKey2))));
    const QString othersId =
        rows(QStringLiteral("SELECT id FROM cluster_issues WHERE agg_key = '%1'").arg(QString::fromLatin1(kKey2)))
            .value(0)
            .value(0);
    EventSpec second;
    second.key = kKey2;
    send({second});
    finalize();
    EXPECT_EQ(log.linesWith("Write Event to DB Failed: ").size(), 0);
    // Two events of kKey, since the rebuilt chain has no memory of the first period and stores a
    // new row, and one of kKey2.
    EXPECT_EQ(count("events"), 3);
    EXPECT_EQ(rows(QStringLiteral("SELECT cluster_issue_id FROM issues WHERE agg_key = '%1'").arg(QString::fromLatin1(kKey2))),
              QList<QStringList>{{othersId}});
    EXPECT_EQ(rows(QStringLiteral("SELECT cluster_issue_id FROM events WHERE agg_key = '%1'").arg(QString::fromLatin1(kKey2))),
              QList<QStringList>{{othersId}});
}

// The large event comes in the middle, with 30 small ones before and 30 after. Only it may be
// lost: the earlier ones must not go with its rollback and the later ones must still find room.
TEST_F(EventChain, AnEventThatFillsTheDiskIsLostAloneAndTheRestOfItsTransactionIsStored)
{
    if (isMySql)
        GTEST_SKIP() << "the page limit is SQLite's";
    send({EventSpec()});
    finalize();
    QSqlQuery limit(database->getDbHandler()->connection()->getDatabase());
    ASSERT_TRUE(limit.exec(QStringLiteral("PRAGMA page_count")) && limit.next());
    const int pages = limit.value(0).toInt();
    // Room for the small events, none for the large one.
    ASSERT_TRUE(limit.exec(QStringLiteral("PRAGMA max_page_count = %1").arg(pages + 100)));

    const auto specOf = [](int i) {
        EventSpec spec;
        spec.key = QByteArray::number(1000 + i).rightJustified(32, 'C');
        return spec;
    };
    for (int i = 0; i < 30; ++i)
        send({specOf(i)});
    EventSpec large = specOf(30);
    // A hint of 1 MiB needs about 256 pages of the usual 4096 bytes, well beyond the 100 spare
    // ones, whereas the small events fit.
    large.hint = QByteArray(1 << 20, 'h');
    send({large});
    for (int i = 31; i < 61; ++i)
        send({specOf(i)});
    finalize();

    // The event sent before the limit was set, plus the 60 small ones.
    EXPECT_EQ(count("events"), 1 + 60);
    const QStringList lost = log.linesWith("- lost:") + log.linesWith("Event lost");
    ASSERT_EQ(lost.size(), 1) << lost.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lost.at(0).contains(QString::fromLatin1(large.key))) << lost.at(0).toStdString();
    EXPECT_TRUE(lost.at(0).contains(QLatin1String("database or disk is full"))) << lost.at(0).toStdString();
    expectNoOrphanRows();
}

// Unlike the page limit, a full file system also refuses the room that SQLite needs for its
// journal, so failures can come at other points, including the commit. Events may then be stored,
// reported lost, or kept waiting until the database can be written again.
TEST_F(EventChain, OnAFullFileSystemEachEventIsStoredOrNamedAndNothingIsLeftBehind)
{
    if (isMySql)
        GTEST_SKIP() << "the server's files are not ours to fill";
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    QTemporaryDir mountPoint;
    ASSERT_TRUE(mountPoint.isValid());
    const QByteArray path = QFile::encodeName(mountPoint.path());
    if (::mount("tmpfs", path.constData(), "tmpfs", 0, "size=448k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    // The chain lets the files go before the file system is unmounted, on
    // every way out of the test.
    struct Unmount
    {
        EventChain* test;
        QByteArray path;
        ~Unmount()
        {
            test->stopChain();
            if (QSqlDatabase::contains(QStringLiteral("storage_admin")))
                QSqlDatabase::database(QStringLiteral("storage_admin")).close();
            ::umount2(path.constData(), MNT_DETACH);
        }
    } unmount{this, path};

    // The chain still uses the descriptions and files of the normal fixture, so it must be gone
    // before they are replaced.
    stopChain();
    monitor.reset(new KMDbInitData(QStringLiteral("SQLITE"), QString(), QString(), 0, QString(), QString(),
                                   mountPoint.path(), QString()));
    deployment.reset(new KMDbInitData(QStringLiteral("SQLITE"), QStringLiteral("deployment.db"), QString(), 0,
                                      QString(), QString(), mountPoint.path(), QString()));
    // The description is a new object, so the short lock timeout from SetUp() has to be set again.
    monitor->_connectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=1");
    sqliteDir = mountPoint.path();
    build();

    QList<QByteArray> keys;
    for (int i = 0; i < 400; ++i) {
        EventSpec spec;
        spec.key = QByteArray::number(1000 + i).rightJustified(32, 'F');
        spec.hint = QByteArray(600, 'h');
        keys << spec.key;
        send({spec});
        // Commits after events 50, 100 and so on up to 400, so that the file system can fill up
        // both while events are written and at a commit.
        if (i % 50 == 49)
            finalize();
    }
    finalize();
    const QStringList waited = log.linesWith("events wait for it");
    // Either form of the message proves that space ran out: an event given up as lost, or events
    // held back to be written later.
    ASSERT_FALSE((log.linesWith("- lost:") + waited).isEmpty()) << "the file system never filled up";
    for (const QString& line : waited)
        EXPECT_TRUE(line.contains(QLatin1String("database or disk is full"))) << line.toStdString();

    // Room again: what waited for the database is stored now.
    ASSERT_EQ(::mount("tmpfs", path.constData(), "tmpfs", MS_REMOUNT, "size=8m,mode=0700"), 0) << std::strerror(errno);
    // Brings the database back and lets the waiting events be written; the finalize that follows
    // commits them.
    ASSERT_TRUE(database->prepareBatch());
    finalize();

    EXPECT_FALSE(database->hasWaitingEvents());

    const QStringList lost = log.linesWith("- lost:") + log.linesWith("Event lost");
    for (const QString& line : lost)
        EXPECT_TRUE(line.contains(QLatin1String("database or disk is full")) || line.contains(QLatin1String("disk I/O")))
            << line.toStdString();
    int stored = 0;
    for (const QByteArray& key : keys) {
        const bool isStored =
            !rows(QStringLiteral("SELECT event_id FROM events WHERE agg_key = '%1'").arg(QString::fromLatin1(key)))
                 .isEmpty();
        const bool isNamedLost = std::any_of(lost.begin(), lost.end(), [&](const QString& line) {
            return line.contains(QString::fromLatin1(key));
        });
        // As events no longer wait at this point, there is no third state left: a key is either in
        // the table or in a line about its loss.
        EXPECT_NE(isStored, isNamedLost) << key.constData();
        stored += isStored ? 1 : 0;
    }
    EXPECT_GT(stored, 0);
    expectNoOrphanRows();
}

// The server ends the connection after 20 events of the batch, which rolls back what was not
// committed. The chain must write those events again before the 20 that follow, so the order of
// event_id has to match the order of sending.
TEST_F(EventChain, ADroppedConnectionWithinATransactionLosesNothing)
{
    if (!isMySql)
        GTEST_SKIP() << "a file has no connection to drop";
    QStringList keys;
    const auto sendKeys = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            EventSpec spec;
            spec.key = QByteArray::number(1000 + i).rightJustified(32, 'E');
            keys << QString::fromLatin1(spec.key);
            send({spec});
        }
    };
    sendKeys(0, 20);
    // The server drops the batch connection, with the open transaction.
    QSqlQuery id(database->getDbHandler()->connection()->getDatabase());
    // CONNECTION_ID() names the connection it runs on, so it must be asked through the chain's own
    // connection; any other would make the test kill the wrong one.
    ASSERT_TRUE(id.exec(QStringLiteral("SELECT CONNECTION_ID()")) && id.next());
    exec(QStringLiteral("KILL CONNECTION %1").arg(id.value(0).toLongLong()));
    sendKeys(20, 40);
    finalize();

    QStringList stored;
    for (const QStringList& row : rows("SELECT agg_key FROM events ORDER BY event_id"))
        stored << row.value(0);
    // Compares complete lists, so a missing event, a duplicate and a swapped order would each be
    // noticed.
    EXPECT_EQ(stored, keys);
    EXPECT_TRUE(log.linesWith("lost").isEmpty()) << log.linesWith("lost").join(QLatin1Char('\n')).toStdString();
    expectNoOrphanRows();
}

// The server is unreachable for longer than one batch: events 0 to 19 were sent before, 20 to 39
// during the outage. They must be kept, also after a failed attempt to go on, and be stored in the
// order they came once the port is open again.
TEST_F(EventChain, EventsOfATransactionWaitWhileTheServerIsAwayAndAreStoredInOrder)
{
    if (!isMySql)
        GTEST_SKIP() << "a file has no server to lose";
    // The chain reaches the server through a port the test can close.
    DatabasePort port(quint16(server->port()));
    port.forward();
    stopChain();
    // Same database and user as before, only the port differs, so the test can cut the chain off
    // while its own queries still reach the server.
    for (auto* description : {&monitor, &deployment})
        description->reset(new KMDbInitData(QStringLiteral("MYSQL"), server->database(), server->host(),
                                            uint(port.port()), server->user(), server->password(), QString(),
                                            QString()));
    // A copy of the new monitor description, so it has to follow the loop above.
    tracing.reset(new KMDbInitData(*monitor));
    build();

    QStringList keys;
    const auto sendKeys = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            EventSpec spec;
            spec.key = QByteArray::number(1000 + i).rightJustified(32, 'W');
            keys << QString::fromLatin1(spec.key);
            send({spec});
        }
    };
    sendKeys(0, 20);
    // The server goes away in the middle of the transaction; the rest of the
    // batch comes while it is away.
    port.refuse();
    sendKeys(20, 40);
    finalize();
    EXPECT_TRUE(database->hasWaitingEvents());
    // A failed attempt must leave the waiting events in place; the check for the full list below
    // depends on it.
    EXPECT_FALSE(database->prepareBatch()) << "the server is still away";

    port.forward();
    ASSERT_TRUE(database->prepareBatch()) << log.text().toStdString();
    finalize();
    EXPECT_FALSE(database->hasWaitingEvents());
    QStringList stored;
    for (const QStringList& row : rows("SELECT agg_key FROM events ORDER BY event_id"))
        stored << row.value(0);
    EXPECT_EQ(stored, keys);
    EXPECT_TRUE(log.linesWith("lost").isEmpty()) << log.linesWith("lost").join(QLatin1Char('\n')).toStdString();
    expectNoOrphanRows();
    // The chain's connections run through port, which is destroyed at the end of the test body,
    // before TearDown() would stop the chain.
    stopChain();
}

// A flush carries the final counts of an event that is already stored. When it arrives while there
// is no connection, it has to wait in line with the events, or the row would keep repeats 1
// instead of 5.
TEST_F(EventChain, AFlushWhileTheServerIsAwayWaitsWithTheEvents)
{
    if (!isMySql)
        GTEST_SKIP() << "a file has no server to lose";
    DatabasePort port(quint16(server->port()));
    port.forward();
    stopChain();
    for (auto* description : {&monitor, &deployment})
        description->reset(new KMDbInitData(QStringLiteral("MYSQL"), server->database(), server->host(),
                                            uint(port.port()), server->user(), server->password(), QString(),
                                            QString()));
    tracing.reset(new KMDbInitData(*monitor));
    build();

    send({EventSpec()}); // a new issue: committed at once
    port.refuse();
    EventSpec other;
    other.key = QByteArray(32, 'B');
    send({other});
    finalize();
    ASSERT_TRUE(database->hasWaitingEvents()) << log.text().toStdString();
    // The retry fails: the chain is left without a connection.
    ASSERT_FALSE(database->prepareBatch());
    AggResultData flushed;
    flushed.setAggKey(EventSpec().key);
    flushed.flushed(5, 4, T0 + 9);
    KMEventProcessorContext flush(KMEventProcessorContext::PT_FLUSH);
    flush.setAggResult(&flushed);
    // Handed straight to the database stage, without passing the aggregator, so that the counts
    // are exactly the ones given above.
    database->process(&flush);

    port.forward();
    ASSERT_TRUE(database->prepareBatch()) << log.text().toStdString();
    finalize();
    EXPECT_EQ(rows("SELECT repeats FROM events WHERE agg_key = '" + QString::fromLatin1(EventSpec().key) + "'"),
              QList<QStringList>{{"5"}});
    stopChain();
}

// Three rows are added by hand next to the chain's event, one for each edge of the selection.
// Their repeats are 4, 5 and 6, so each row that is wrongly counted or left out changes the result
// recognisably.
TEST_F(EventChain, CountsByTypeFollowTheWindow)
{
    send({EventSpec()});
    finalize();
    exec(QStringLiteral("INSERT INTO events (issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
                        "first_timestamp, last_timestamp, node_id, cluster_issue_id, app_id) VALUES "
                        "(1, 1, 1, 2, 0, 'K2', 4, %1, %2, 7, 1, 3), (1, 1, 1, 2, 0, 'K3', 5, %3, %3, 7, 1, 3), "
                        "(1, 1, 1, 2, 0, 'K4', 6, %4, %4, 8, 1, 3)")
             .arg(T0 - 500)
             .arg(T0 - 100)
             .arg(T0 + 5000)
             .arg(T0));
    // Window [T0-100, T0+10]: the chain's event (first seen at T0) and the one
    // first seen after the window; not the one last seen at the window's start,
    // nor another node's.
    const QList<KMEventsStats> stats = database->getCountByType(T0 - 100, T0 + 10);
    QList<qint64> counts;
    for (const KMEventsStats& s : stats)
        counts << s.count;
    // Sorted because the test makes no promise about the order in which the types come back.
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (QList<qint64>{1, 5}));
}

#ifndef KOVO_STORAGE_MARIADB
// The status change meets a database that is locked for 1.2 seconds. With the lock timeout of one
// millisecond, the driver gives up at once, so only the daemon's own retries can carry the command
// over that time; the log line proves that they were needed.
TEST_F(EventChain, AStatusChangeWaitsOutTheBatchLock)
{
    send({EventSpec()});
    finalize();
    // An open batch holds the write lock while the command arrives.
    KMEventDBHandler* writer = database->getDbHandler();
    writer->connection()->beginTransaction();
    // A write is what takes SQLite's write lock; a transaction that has merely begun might not
    // block another writer.
    writer->writeVhost("busy.example");
    // The main thread is busy inside command() until the lock is gone, so the commit has to come
    // from a second thread.
    std::unique_ptr<QThread> releaser(QThread::create([writer] {
        QThread::msleep(1200);
        writer->commit(3);
    }));
    releaser->start();
    KMEventProcessorContext update(KMEventProcessorContext::PT_UPDATE_ISSUE);
    update.setIssueAggKey(kKey);
    update.setIssueStatus(KMIssue::EST_CLOSED);
    command(update);
    // The thread uses writer and must have ended before its QThread object is destroyed.
    releaser->wait();
    EXPECT_GE(log.linesWith("DB is locked. Performing retry number:").size(), 1);
    EXPECT_EQ(rows("SELECT status FROM issues"), QList<QStringList>{{"1"}});
    EXPECT_TRUE(log.linesWith("changeIssueStatus failed").isEmpty());
}
#else
// The server counterpart: another connection holds the row lock for 1.2 seconds. Its update sets
// status 3 and is committed first, so the final 1 shows that the command waited and wrote
// afterwards and was not overwritten.
TEST_F(EventChain, AStatusChangeWaitsForARowLockedByAnotherNode)
{
    send({EventSpec()});
    finalize();
    QSqlDatabase other = adminDatabase();
    QSqlQuery hold(other);
    ASSERT_TRUE(hold.exec("START TRANSACTION"));
    ASSERT_TRUE(hold.exec("UPDATE issues SET status = 3"));
    std::unique_ptr<QThread> releaser(QThread::create([&hold] {
        QThread::msleep(1200);
        hold.exec("COMMIT");
    }));
    releaser->start();
    KMEventProcessorContext update(KMEventProcessorContext::PT_UPDATE_ISSUE);
    update.setIssueAggKey(kKey);
    update.setIssueStatus(KMIssue::EST_CLOSED);
    command(update);
    // The thread works with a reference to the local query hold, so it must be finished before the
    // test body ends.
    releaser->wait();
    EXPECT_EQ(rows("SELECT status FROM issues"), QList<QStringList>{{"1"}});
    EXPECT_TRUE(log.linesWith("changeIssueStatus failed").isEmpty());
}
#endif

namespace
{
// Adds a Qt application for the tests whose actions go out over the network. As members, argc and
// app are constructed before SetUp() builds the chain, so the application exists when the stages
// start.
class ChainActions : public EventChain
{
protected:
    // QCoreApplication keeps a reference to argc, so argc is a member declared before app and
    // outlives it.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
};
} // namespace

TEST_F(ChainActions, ACustomUrlIsCalledAtMostOncePerSecondPerIssue)
{
    // Every occurrence is a reporting point with its issue at hand: only the
    // rate limit stands between an event and a call.
    KMEventProcessorContext stop(KMEventProcessorContext::PT_NONE);
    head->shutdown(&stop);
    delete head;
    // With aggregation disabled, each event reaches the actions stage, so a missing call can only
    // come from the rate limit.
    build(100, true);

    TestHttpServer endpoint;
    TestHttpServer::Reply ok;
    ok.body = "ok";
    endpoint.setReply("/hook", ok);
    EventSpec spec;
    spec.actions << KMActionInstructions(true, 0, QByteArray(), endpoint.url("/hook"), 1);
    EventSpec other = spec;
    other.key = kKey2;

    auto callsOf = [&](const char* issue) {
        int n = 0;
        // The ampersand closes the number: looking for "1" must not also count a body that begins
        // with EVENT_ID=10.
        for (const TestHttpServer::Request& r : endpoint.requests())
            n += r.body.startsWith(QByteArray("EVENT_ID=") + issue + "&") ? 1 : 0;
        return n;
    };

    // A burst of five events of one issue and one of another: one call per
    // issue for every second the burst lasted (one on a machine that keeps up).
    const time_t start = ::time(nullptr);
    send({spec, spec, spec, other});
    send({spec, spec});
    const time_t end = ::time(nullptr);
    ASSERT_TRUE(waitFor([&] { return callsOf("1") >= 1 && callsOf("2") >= 1; }));
    const int first = callsOf("1");
    // A burst within one clock second allows one call; one that runs from second 100 into second
    // 101 allows two. The issue sent only once gets exactly one in either case.
    EXPECT_LE(first, int(end - start) + 1);
    EXPECT_EQ(callsOf("2"), 1);

    // A later second lets the issue through again. A call of the burst may
    // still be on its way when `first` is read (the burst can end just past a
    // second's edge on a loaded machine), so the bound is taken over every
    // second the events spanned.
    while (::time(nullptr) <= end)
        QThread::msleep(20);
    send({spec});
    const time_t last = ::time(nullptr);
    ASSERT_TRUE(waitFor([&] { return callsOf("1") >= first + 1; }));
    // After the shutdown the actions thread has ended, so the counts read below are final.
    // TearDown() will shut this same chain down a second time.
    head->shutdown(&stop);
    EXPECT_FALSE(actions->getActionsThread()->isRunning());
    EXPECT_GE(callsOf("1"), 2);
    EXPECT_LE(callsOf("1"), int(last - start) + 1);
    EXPECT_EQ(callsOf("2"), 1);
}

// Four events of one issue carry the same mail action with an interval of 86400, at T0, T0 + 10,
// T0 + 20 and T0 + 30. They lie far within one interval, so exactly one request to send a mail may
// reach the web API.
TEST_F(ChainActions, AMailGoesOncePerItsInterval)
{
    TestInstallation installation;
    TestWebApiServer gui;
    gui.setKey("kovo-nca", "gui-secret");
    KMGlobalConfig& config = KMGlobalConfig::get();
    // The mail goes through the web API, so the global configuration is pointed at the local test
    // server. The key name and secret must agree in the server, the configuration and the key
    // table below.
    config.setWebserverIp(QStringLiteral("127.0.0.1"));
    config.setUiWebserverPort(gui.port());
    config.setWebapiKey(QStringLiteral("kovo-nca"));
    config.setEtcDir(installation.path(QStringLiteral("etc")));
    config.setDataDir(installation.path(QStringLiteral("var")));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("gui-fixture"));
        db.setDatabaseName(installation.path(QStringLiteral("var/db/gui.db")));
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(QStringLiteral("create table GUI_WEBAPI_KEYS (NAME text, HASH text)")));
        ASSERT_TRUE(query.exec(QStringLiteral("insert into GUI_WEBAPI_KEYS values ('kovo-nca', 'gui-secret')")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("gui-fixture"));

    EventSpec spec;
    spec.actions << KMActionInstructions(true, 86400, "ops@x.org", QString(), 0);
    send({spec});
    // Waits for the first mail before sending more, so that the later events meet an issue whose
    // mail has already gone out.
    ASSERT_TRUE(waitFor([&] { return gui.requestCount() >= 1; }));
    for (int i = 1; i <= 3; ++i) {
        spec.time = T0 + 10 * i;
        send({spec});
    }
    finalize();
    KMEventProcessorContext stop(KMEventProcessorContext::PT_NONE);
    head->shutdown(&stop);
    delete head;
    // Set by hand because the chain was deleted here without stopChain(); TearDown() would
    // otherwise shut down and delete it again.
    head = nullptr;
    // Gives a second request that might still be queued the chance to reach the test server;
    // without this the count of 1 could simply be read too early.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(gui.requestCount(), 1);
    EXPECT_TRUE(gui.lastRequest().path.endsWith("emailSend")) << gui.lastRequest().path.constData();
}

// The actions stage remembers issues that have actions, and commands must clear that memory too.
// Dropping one issue from the cache takes the number from 2 to 1, and clearing takes it to 0.
TEST_F(ChainActions, TheActionsOfDeletedIssuesAreForgotten)
{
    EventSpec spec;
    spec.actions << KMActionInstructions(true, 0, QByteArray(), "http://127.0.0.1:9/none", 1);
    EventSpec other = spec;
    other.key = kKey2;
    send({spec, other});
    finalize();
    EXPECT_EQ(actions->numOfIssuesWithActions(), 2);
    KMEventProcessorContext drop(KMEventProcessorContext::PT_DELETE_ISSUE_FROM_CACHE);
    drop.setIssueAggKey(kKey);
    command(drop);
    EXPECT_EQ(actions->numOfIssuesWithActions(), 1);
    KMEventProcessorContext clear(KMEventProcessorContext::PT_CLEAR_CACHING);
    // Restricts the command to what is held in memory. The two events therefore stay in the table,
    // while the same command without this setting empties the monitor tables.
    clear.setClearDb(false);
    command(clear);
    EXPECT_EQ(actions->numOfIssuesWithActions(), 0);
    EXPECT_EQ(count("events"), 2);
}
