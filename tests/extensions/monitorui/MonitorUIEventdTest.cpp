// The issues module in the request host against the real event daemon of the
// same installation: the daemon's state as the module sees it, commands that
// change the daemon's tables, and the GUI's own events stored by the daemon.

#include "EventdProcess.h"
#include "HostScript.h"
#include "KMNetworkClient.h"
#include "TestKovoHost.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

using namespace EventdTest;

namespace
{
using HostScript::call;
using HostScript::dump;

typedef TestKovoHost::Result HostRun;

// The daemon has this single rule to match GUI events with. Its rule-name comes back in the
// rule_name column of a stored issue, which is how a test tells that this rule caused the row.
const char* const s_rules = R"([{"app-id":-1,"rules":[
 {"rule-id":1,"rule-name":"GUI custom","rule-parent-id":-1,"app-id":-1,"rule-type":"custom","enabled":true,"description":"","severity":0,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]}
]}])";

// Base fixture: one installation shared by a daemon and by short-lived host processes with the
// module loaded. It does not start the daemon; a test calls _eventd.startReady() when it needs
// one, so the module can also be run with no daemon behind it. Since run() starts a new host each
// time, what carries over between runs lives in the installation's files or in the daemon.
class MonitorUIEventd : public ::testing::Test
{
protected:
    // The rules must be on disk before a test starts the daemon or a host, so they are written
    // here and not in the tests.
    void SetUp() override { _eventd._install.writeFile(QStringLiteral("etc/monitor_rules.json"), s_rules); }

    /// One host process running the calls as one request.
    HostRun run(const QJsonArray& calls)
    {
        // The conf_dir option points the module at the same etc directory the rules were written
        // to, so host and daemon work on one installation. The verbosity matters because tests
        // look for messages in the module's log.
        const QStringList options{"-z", KOVO_MONITOR_UI_EXT, "--sapi", "apache2handler",
                                  "-d", "kovo.conf_dir=" + _eventd.path("etc"),
                                  "-d", "kovo_monitor_ui.log_verbosity=5"};
        // The outer array holds one object, hence one request with all the calls in its script.
        // The exit code is checked with EXPECT because gtest's ASSERT macros need a void function;
        // after a failure the caller still gets the result and goes on.
        HostRun r = TestKovoHost::run(QJsonArray{QJsonObject{{"script", calls}}}, options);
        EXPECT_EQ(r.exitCode, 0) << dump(r).toStdString();
        return r;
    }
    QJsonValue result(const char* function)
    {
        // at(0) gives an undefined value when the call left no return, for instance because the
        // host failed. That equals neither true nor false, so the caller's comparison fails and
        // does not pass by accident.
        return run({call(function)}).returnsOf(function).at(0);
    }
    QString moduleLog() const
    {
        // The file is read again on each call, so call this after the run whose messages are
        // wanted.
        return QString::fromUtf8(_eventd._install.readFile(QStringLiteral("var/log/monitor_ui.log")));
    }

    // gtest builds a new fixture object for each test, so this member gives each test an
    // installation of its own.
    EventdProcess _eventd;
};
} // namespace

TEST_F(MonitorUIEventd, NodeRunningFollowsTheDaemon)
{
    EXPECT_EQ(result("kovo_monitor_is_node_running"), QJsonValue(false)) << "not started yet";
    // The process is kept because the test stops this daemon itself further down.
    QProcess* process = _eventd.startReady();
    EXPECT_EQ(result("kovo_monitor_is_node_running"), QJsonValue(true)) << moduleLog().right(3000).toStdString();
    EXPECT_EQ(result("kovo_monitor_reload_configuration"), QJsonValue(true));
    // The true return shows the module's side alone. The daemon is another process, so its
    // reaction is awaited in its log.
    EXPECT_TRUE(_eventd.waitForLog(QStringLiteral("Reload configuration is now taking place")));
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
    EXPECT_EQ(result("kovo_monitor_is_node_running"), QJsonValue(false)) << "stopped";
    // Ties the false answers to a heartbeat that could not be sent. The whole log is searched, so
    // the line may stem from either run made without a daemon.
    EXPECT_TRUE(moduleLog().contains(QStringLiteral("Failed to send 'CT_NO_OP' (heartbeat) command: ")));
}

TEST_F(MonitorUIEventd, DeleteAllEventsEmptiesTheDaemonsTables)
{
    _eventd.startReady();
    KMNetworkClient sender(_eventd.eventsSocket());
    sender.send(reportWithKeys({keyOf(1), keyOf(2)}));
    // Storing happens in the daemon, some time after send() returns, so the rows are polled for.
    // The wait is an ASSERT because tables that were empty from the start would make the deletion
    // below prove nothing.
    ASSERT_TRUE(waitUntil([&] { return _eventd.countRows(QStringLiteral("issues")) == 2; }, LongWaitMs))
        << _eventd.log().toStdString();

    EXPECT_EQ(result("kovo_monitor_delete_all_events"), QJsonValue(true)) << moduleLog().right(3000).toStdString();
    // The counts are read at once, without polling: the tables must already be empty when the
    // module's call has returned true.
    for (const char* table : {"events", "issues", "cluster_issues", "requests"})
        EXPECT_EQ(_eventd.countRows(QString::fromLatin1(table)), 0) << table;

    // The daemon goes on storing afterwards: its cache was emptied with the tables.
    sender.send(reportWithKey(keyOf(1)));
    // Key 1 was stored before the deletion. A key the daemon had not yet seen would not show
    // whether an old cache entry still stood in the way of a new row.
    EXPECT_TRUE(waitUntil([&] { return _eventd.countRows(QStringLiteral("issues")) == 1; }, LongWaitMs))
        << _eventd.log().toStdString();
}

TEST_F(MonitorUIEventd, AGuiEventThatARuleMatchesIsStoredByTheDaemon)
{
    _eventd.startReady();
    const HostRun r = run({call("kovo_monitor_ui_report_event", {0, "from the GUI"}),
                           call("kovo_monitor_ui_report_event", {13, "no rule for this type"})});
    const QJsonArray results = r.returnsOf("kovo_monitor_ui_report_event");
    // Both reports return true, the one no rule matches as well. The return value therefore does
    // not tell whether an event was stored; the tables do.
    EXPECT_EQ(results.at(0), QJsonValue(true)) << dump(r).toStdString();
    EXPECT_EQ(results.at(1), QJsonValue(true));
    ASSERT_TRUE(waitUntil([&] { return _eventd.countRows(QStringLiteral("events")) == 1; }, LongWaitMs))
        << _eventd.log().toStdString() << moduleLog().right(3000).toStdString();
    // The SQL operator || joins the two columns, so one string checks both: the name from s_rules
    // and the event type 0 passed in the first call.
    EXPECT_EQ(_eventd.column(QStringLiteral("SELECT rule_name || '|' || event_type FROM issues")),
              QStringList{QStringLiteral("GUI custom|0")});
    // Only the matched event was sent: nothing else arrives later.
    EXPECT_EQ(_eventd.countRows(QStringLiteral("issues")), 1);
    EXPECT_FALSE(_eventd.log().contains(QStringLiteral("Dropped an events report")));
}

namespace
{
// Key of the issue id list in a filters object. JSON keys are strings, so it is written through
// QString::number() and reaches the call as "11".
const int FilterIssueIds = 11;

// PHP warnings (E_WARNING) of the request.
QStringList warnings(const HostRun& r)
{
    QStringList messages;
    // Messages keep the order in which the request raised them, and tests compare the list as a
    // whole. An event without a numeric type reads as 0 and is passed over.
    for (const QJsonValue& e : r.events("error"))
        if (e.toObject().value("type").toInt() == 2)
            messages << e.toObject().value("message").toString();
    return messages;
}

// The arguments of a call whose only argument is an array.
QJsonArray arrayArg(const QJsonArray& array)
{
    // append() nests the array for certain, while QJsonArray{array} can be taken as a plain copy,
    // depending on the compiler. So {5} becomes [[5]], and {} becomes [[]], which is a call with
    // one empty array and not a call without arguments.
    QJsonArray args;
    args.append(array);
    return args;
}

/// The daemon of a fresh installation holding issues of the keys 1..n (node
/// 0), whose issue row ids differ from their cluster issue ids: rows of
/// another node were there first.
class MonitorUIEventdIssues : public MonitorUIEventd
{
protected:
    void SetUp() override
    {
        MonitorUIEventd::SetUp();
        // A fatal failure in the base SetUp() only returns from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure())
            return;
        _process = _eventd.startReady();
        // Adds keys other1 to other5 for node 9 with cluster issue ids 1001 to 1005, but no rows
        // in cluster_issues. They must go in before the report is sent, so that they take the
        // first issue row ids and shift those of keys 1 to 3.
        for (int i = 1; i <= 5; ++i)
            sql(QStringLiteral("INSERT INTO issues (agg_key, node_id, rule_name, event_type, severity, repeats, "
                               "first_timestamp, last_timestamp, full_url, status, cluster_issue_id) VALUES "
                               "('other%1', 9, 'r', 2, 1, 1, 0, 0, '', 2, %2)")
                    .arg(i)
                    .arg(1000 + i));
        KMNetworkClient sender(_eventd.eventsSocket());
        sender.send(reportWithKeys({keyOf(1), keyOf(2), keyOf(3)}));
        // Eight is the five rows inserted above plus the three from the report. Tests of this
        // fixture change these rows directly, so they must all be there before SetUp() ends.
        ASSERT_TRUE(waitUntil([&] { return _eventd.countRows(QStringLiteral("issues")) == 8; }, LongWaitMs))
            << _eventd.log().toStdString();
    }
    // Runs a statement for its effect and drops the rows column() returns. The text is used as it
    // stands, so a quote inside a value has to be doubled by the caller.
    void sql(const QString& text) { _eventd.column(text); }
    int clusterIdOf(int key)
    {
        // A key without a cluster issue gives -1, which cannot be mistaken for a row id of the
        // table.
        return _eventd.column(QStringLiteral("SELECT id FROM cluster_issues WHERE agg_key = '%1'")
                                  .arg(QString::fromLatin1(keyOf(key))))
            .value(0, QStringLiteral("-1"))
            .toInt();
    }
    int rowsOf(int key)
    {
        // Counts over all nodes: an issue that also has a row of node 9 gives 2.
        return _eventd.column(QStringLiteral("SELECT COUNT(*) FROM issues WHERE agg_key = '%1'")
                                  .arg(QString::fromLatin1(keyOf(key))))
            .value(0)
            .toInt();
    }
    QString statusOf(int key)
    {
        // One status per node row, so an issue on two nodes reads "1,1" and a missing issue gives
        // an empty string. The query sets no order, so compare against a joined string only where
        // the statuses are equal.
        return _eventd.column(QStringLiteral("SELECT status FROM issues WHERE agg_key = '%1'")
                                  .arg(QString::fromLatin1(keyOf(key))))
            .join(',');
    }

    QProcess* _process = nullptr;
};
} // namespace

TEST_F(MonitorUIEventdIssues, DeletionNamesClusterIssuesAndTheDaemonRemovesEveryNodesRows)
{
    const int c1 = clusterIdOf(1);
    ASSERT_GT(c1, 0);
    // If both ids were equal, a deletion that confused issue row ids with cluster issue ids would
    // pass unnoticed.
    ASSERT_NE(_eventd.column(QStringLiteral("SELECT id FROM issues WHERE agg_key = '%1'").arg(QString::fromLatin1(keyOf(1)))),
              QStringList{QString::number(c1)})
        << "the case needs row ids that differ from the cluster ids";
    // A second node's row of issue 1.
    sql(QStringLiteral("INSERT INTO issues (agg_key, node_id, rule_name, event_type, severity, repeats, first_timestamp, "
                       "last_timestamp, full_url, status, cluster_issue_id) VALUES ('%1', 9, 'r', 2, 1, 1, 0, 0, '', 2, %2)")
            .arg(QString::fromLatin1(keyOf(1)))
            .arg(c1));

    // A string of digits is that id; other strings read as 0 (no cluster
    // issue, nothing deleted); a float is skipped.
    HostRun r = run({call("kovo_monitor_delete_issues", arrayArg({QString::number(c1), "not a number", 1.5})),
                     call("kovo_monitor_delete_issues", arrayArg({}))});
    // The empty list is a success too: there was nothing to delete.
    EXPECT_EQ(r.returnsOf("kovo_monitor_delete_issues"), (QJsonArray{true, true})) << dump(r).toStdString();
    EXPECT_EQ(rowsOf(1), 0);
    EXPECT_EQ(rowsOf(2), 1);
    // Node 9 had six rows, the five from SetUp() and the one added for issue 1, and loses just the
    // last. countRows() takes the condition along with the table name.
    EXPECT_EQ(_eventd.countRows(QStringLiteral("issues WHERE node_id = 9")), 5) << "the other node's issues stay";
    // The three events came with the report, since the rows inserted by hand brought none.
    // Removing issue 1 leaves two.
    EXPECT_EQ(_eventd.countRows(QStringLiteral("events")), 2);

    QJsonObject filters{{QString::number(FilterIssueIds), QJsonArray{clusterIdOf(2)}}};
    r = run({call("kovo_monitor_delete_issues_by_filters", {filters})});
    EXPECT_EQ(r.returnsOf("kovo_monitor_delete_issues_by_filters").at(0), QJsonValue(true)) << dump(r).toStdString();
    EXPECT_EQ(rowsOf(2), 0);
    EXPECT_EQ(rowsOf(3), 1);

    // The daemon is down: no call says it deleted what it could not.
    EXPECT_EQ(EventdProcess::stop(_process, SIGTERM), 0);
    r = run({call("kovo_monitor_delete_issues", arrayArg({clusterIdOf(3)})),
             call("kovo_monitor_delete_issues_by_filters", {QJsonObject{}})});
    EXPECT_EQ(r.returnsOf("kovo_monitor_delete_issues").at(0), QJsonValue(false)) << dump(r).toStdString();
    EXPECT_EQ(r.returnsOf("kovo_monitor_delete_issues_by_filters").at(0), QJsonValue(false));
    // One warning from each of the two calls, the one with an empty filters object included.
    EXPECT_EQ(warnings(r).filter(QStringLiteral("did not delete every issue")).size(), 2) << dump(r).toStdString();
    EXPECT_TRUE(moduleLog().contains(QStringLiteral("Delete Issues operation failed :  ")));
    EXPECT_EQ(rowsOf(3), 1);
}

TEST_F(MonitorUIEventdIssues, StatusChangesReachTheDaemonForEveryNodesRows)
{
    const int c1 = clusterIdOf(1);
    const int c2 = clusterIdOf(2);
    sql(QStringLiteral("INSERT INTO issues (agg_key, node_id, rule_name, event_type, severity, repeats, first_timestamp, "
                       "last_timestamp, full_url, status, cluster_issue_id) VALUES ('%1', 9, 'r', 2, 1, 1, 0, 0, '', 2, %2)")
            .arg(QString::fromLatin1(keyOf(1)))
            .arg(c1));
    // Gives the whole return event and not just the value, because by_ref is stored beside it.
    // Other functions' returns are filtered out first, so index counts calls of this function; an
    // index past the end gives an empty object.
    const auto returnOf = [](const HostRun& r, int index) {
        QJsonArray returns;
        for (const QJsonValue& e : r.events("return"))
            if (e.toObject().value("function") == "kovo_monitor_change_issues_status")
                returns.append(e);
        return returns.at(index).toObject();
    };

    // The count of keys found reaches the by-reference argument as an integer.
    HostRun r = run({call("kovo_monitor_change_issues_status", {QJsonArray{c1, QString::number(c2), 99999}, 1, "was text"})});
    // The "3" is the argument's position, counted from one. Of the three ids, c1 and the string
    // form of c2 are found and 99999 is not, so the text passed in is replaced by the integer 2.
    EXPECT_EQ(returnOf(r, 0).value("by_ref"), QJsonValue(QJsonObject{{"3", 2}})) << dump(r).toStdString();
    EXPECT_EQ(r.returnsOf("kovo_monitor_change_issues_status").at(0), QJsonValue(true));
    // Issue 1 has a row on node 0 and one on node 9, and both change. Issue 3 was not named and
    // keeps status 2.
    EXPECT_EQ(statusOf(1), QStringLiteral("1,1"));
    EXPECT_EQ(statusOf(2), QStringLiteral("1"));
    EXPECT_EQ(statusOf(3), QStringLiteral("2"));
    EXPECT_FALSE(_eventd.log().contains(QStringLiteral("issues from cache"))) << "status 1 sends no cache command";

    // Deleting by status also drops the issues from the daemon's cache.
    r = run({call("kovo_monitor_change_issues_status", {QJsonArray{c2}, 5})});
    EXPECT_EQ(r.returnsOf("kovo_monitor_change_issues_status").at(0), QJsonValue(true));
    EXPECT_EQ(statusOf(2), QStringLiteral("5"));
    // Awaited and not read once, as the daemon writes the line in its own time. The two spaces
    // belong to the text being matched.
    EXPECT_TRUE(_eventd.waitForLog(QStringLiteral("Deleting 1  issues from cache"))) << _eventd.log().right(3000).toStdString();

    // Refused before anything is looked up or sent.
    struct Refused {
        QJsonArray ids;
        int status;
        const char* warning;
    } refused[] = {
        {QJsonArray{c1}, 0, "Invalid status (0) passed to kovo_monitor_change_issues_status() function"},
        {QJsonArray{c1}, 6, "Invalid status (6) passed to kovo_monitor_change_issues_status() function"},
        {QJsonArray{c1}, -1, "Invalid status (-1) passed to kovo_monitor_change_issues_status() function"},
        {QJsonArray{}, 9, "Empty issues array was passed to kovo_monitor_change_issues_status() function"},
    };
    // The first three rows lie just outside the accepted range of 1 to 5. The last one is wrong in
    // two ways, an empty array and status 9, and expects the warning about the array, which fixes
    // the order of the checks.
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.warning);
        r = run({call("kovo_monitor_change_issues_status", {c.ids, c.status})});
        EXPECT_EQ(r.returnsOf("kovo_monitor_change_issues_status").at(0), QJsonValue(false));
        // Comparing the full list also rules out a second warning.
        EXPECT_EQ(warnings(r), QStringList{QString::fromLatin1(c.warning)});
    }
    EXPECT_EQ(statusOf(1), QStringLiteral("1,1"));

    // Ids without a cluster issue still send the command, with no key.
    r = run({call("kovo_monitor_change_issues_status", {QJsonArray{99999}, 5, 7})});
    // A count of 0 overwrites the 7 passed in and is no failure: the call still returns true.
    EXPECT_EQ(returnOf(r, 0).value("by_ref"), QJsonValue(QJsonObject{{"3", 0}}));
    EXPECT_EQ(r.returnsOf("kovo_monitor_change_issues_status").at(0), QJsonValue(true));

    // A command the daemon never took is a failure, with the module's exception.
    EXPECT_EQ(EventdProcess::stop(_process, SIGTERM), 0);
    // The empty handler lets the script go on after the exception, so the host still exits with 0
    // as run() expects, and the catch shows up as an event.
    r = run({QJsonObject{{"try", QJsonArray{call("kovo_monitor_change_issues_status", {QJsonArray{c1}, 4})}},
                         {"catch", "KovoMonitorUIException"},
                         {"handler", QJsonArray{}}}});
    EXPECT_EQ(r.returnsOf("kovo_monitor_change_issues_status").at(0), QJsonValue(false));
    EXPECT_EQ(warnings(r).size(), 1) << dump(r).toStdString();
    EXPECT_EQ(r.events("catch").size(), 1) << dump(r).toStdString();
    // With the daemon gone, the rows keep the status set earlier: the module does not change them
    // on its own.
    EXPECT_EQ(statusOf(1), QStringLiteral("1,1"));
}

TEST_F(MonitorUIEventdIssues, PurgesRemoveTheirEventGroupsSweepAndAnswerTheDumpPaths)
{
    const QString k1 = QString::fromLatin1(keyOf(1));
    const QString k2 = QString::fromLatin1(keyOf(2));
    // Issue 1 is old, issue 2 deleted, issue 3 fresh; another node's old event
    // group of its issue "other1", and an event group of no cluster issue.
    sql(QStringLiteral("UPDATE events SET last_timestamp = 1000, tracer_dump_file = '/dumps/one.trx' WHERE agg_key = '%1'").arg(k1));
    sql(QStringLiteral("UPDATE issues SET status = 5 WHERE agg_key = '%1'").arg(k2));
    sql(QStringLiteral("UPDATE events SET tracer_dump_file = '/dumps/two.trx' WHERE agg_key = '%1'").arg(k2));
    // INSERT ... SELECT copies the ids from the existing row of other1, so this event group
    // belongs to a real issue and keeps that issue alive when the sweep looks for issues without
    // groups.
    sql(QStringLiteral("INSERT INTO events (issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
                       "first_timestamp, last_timestamp, tracer_dump_file, node_id, cluster_issue_id) SELECT id, 0, 0, 2, "
                       "1, agg_key, 1, 1000, 1000, '/dumps/other.trx', 9, cluster_issue_id FROM issues WHERE agg_key = 'other1'"));
    sql(QStringLiteral("INSERT INTO events (issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
                       "first_timestamp, last_timestamp, tracer_dump_file, node_id, cluster_issue_id) VALUES "
                       "(0, 0, 0, 2, 1, 'none', 1, 1000, 1000, '/dumps/none.trx', 9, -1)"));
    const auto issueKeys = [&] { return _eventd.column(QStringLiteral("SELECT agg_key FROM issues ORDER BY agg_key")); };
    // The indexes of issues, whatever the sweep dropped and made again.
    const QString allIndexes = QStringLiteral("EVENT_TYPE_IDX ISSUES_AGG_KEY_IDX ISSUES_CLUSTER_ISSUE_ID_IDX "
                                              "ISSUES_CLUSTER_ISSUE_ID_SEVERITY_IDX ISSUES_NODE_ID_STATUS_IDX RULE_NAME_IDX");
    // Sorting by name makes the joined string comparable with allIndexes, whatever order the
    // indexes were created in.
    const auto indexes = [&] {
        return _eventd
            .column(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'issues' ORDER BY name"))
            .join(' ');
    };

    HostRun r = run({call("kovo_monitor_delete_old_issues", {30, 0}), call("kovo_monitor_delete_old_issues", {30})});
    const QJsonArray results = r.returnsOf("kovo_monitor_delete_old_issues");
    // Issue 1 goes for its age and issue 2 for its status 5, although its event is recent. The
    // group 'none' is removed as well, as the event keys below show, but its path is not in the
    // answer.
    EXPECT_EQ(results.at(0), QJsonValue(QJsonArray{"/dumps/one.trx", "/dumps/two.trx"})) << dump(r).toStdString();
    EXPECT_EQ(results.at(1), QJsonValue(false)) << "one argument is wrong";
    EXPECT_TRUE(warnings(r).contains(QStringLiteral("Wrong parameters passed to kovo_monitor_delete_old_issues() function")));
    // The group of other1 is as old as that of issue 1, yet it stays: it belongs to node 9.
    EXPECT_EQ(_eventd.column(QStringLiteral("SELECT agg_key FROM events ORDER BY agg_key")),
              (QStringList{QString::fromLatin1(keyOf(3)), QStringLiteral("other1")}));
    // The sweep took the issues without event groups, and their cluster issues.
    EXPECT_EQ(issueKeys(), (QStringList{QString::fromLatin1(keyOf(3)), QStringLiteral("other1")}));
    // The rows other1 to other5 never had an entry in cluster_issues, so of the three entries only
    // that of issue 3 is left.
    EXPECT_EQ(_eventd.column(QStringLiteral("SELECT agg_key FROM cluster_issues")), QStringList{QString::fromLatin1(keyOf(3))});
    EXPECT_EQ(indexes(), allIndexes);
    EXPECT_TRUE(_eventd.waitForLog(QStringLiteral("issues from cache"))) << "the daemon forgets the removed issues";
    // The 3 equals the number of event groups that went: issue 1, issue 2 and 'none'. The issue
    // rows fell from eight to two.
    EXPECT_TRUE(moduleLog().contains(QStringLiteral("Old event cleanup completed. deleted 3 issues in")))
        << moduleLog().right(3000).toStdString();

    // The obsolete purge keeps the issues of the cluster's nodes (a node id as
    // a string of digits too) and answers the committed paths even when the
    // daemon cannot be told.
    EXPECT_EQ(EventdProcess::stop(_process, SIGTERM), 0);
    r = run({call("kovo_monitor_delete_obsolete_issues", arrayArg({"0"}))});
    // Node 9 is not in the list, so other1 goes along with its event group, and that group's dump
    // path is the answer. The daemon is stopped by now, so the rows are removed without its help.
    EXPECT_EQ(r.returnsOf("kovo_monitor_delete_obsolete_issues").at(0), QJsonValue(QJsonArray{"/dumps/other.trx"}))
        << dump(r).toStdString();
    EXPECT_EQ(issueKeys(), QStringList{QString::fromLatin1(keyOf(3))});
    EXPECT_EQ(_eventd.countRows(QStringLiteral("events")), 1);
    EXPECT_EQ(indexes(), allIndexes);
    EXPECT_TRUE(moduleLog().contains(QStringLiteral("Unable to send monitor node a \"clear cache\" command")));
}

TEST_F(MonitorUIEventdIssues, TraceReferencesAreMappedAndCleared)
{
    const int c2 = clusterIdOf(2);
    const int c3 = clusterIdOf(3);
    const QString quoted = QStringLiteral("/dumps/it's.trx");
    // Two event groups share this path, which the mapping and the clearing below both rely on. Its
    // quote, doubled here for SQL, checks that the module copes with one inside a path.
    sql(QStringLiteral("UPDATE events SET tracer_dump_file = '/dumps/it''s.trx' WHERE agg_key IN ('%1', '%2')")
            .arg(QString::fromLatin1(keyOf(1)), QString::fromLatin1(keyOf(2))));
    sql(QStringLiteral("UPDATE events SET tracer_dump_file = '/dumps/3.trx' WHERE agg_key = '%1'").arg(QString::fromLatin1(keyOf(3))));
    // Sorting by event_id keeps the paths in a fixed order, with issue 3 last in the expected
    // strings.
    const auto paths = [&] { return _eventd.column(QStringLiteral("SELECT tracer_dump_file FROM events ORDER BY event_id")); };

    HostRun r = run({call("kovo_monitor_get_cluster_issue_ids_by_trace_files", arrayArg({quoted, "/dumps/3.trx", "/dumps/none", 5})),
                     call("kovo_monitor_get_cluster_issue_ids_by_trace_files", {quoted}),
                     call("kovo_monitor_delete_tracing_data", arrayArg({quoted, 7})),
                     call("kovo_monitor_delete_tracing_data", arrayArg({})),
                     call("kovo_monitor_delete_old_traces"), call("kovo_monitor_delete_old_traces", {1})});
    const QJsonArray maps = r.returnsOf("kovo_monitor_get_cluster_issue_ids_by_trace_files");
    // A path named by two event groups maps to the cluster issue of the last row.
    EXPECT_EQ(maps.at(0), QJsonValue(QJsonObject{{quoted, c2}, {"/dumps/3.trx", c3}})) << dump(r).toStdString();
    EXPECT_EQ(maps.at(1), QJsonValue(false));
    EXPECT_EQ(r.returnsOf("kovo_monitor_delete_tracing_data"), (QJsonArray{true, true}));
    // The function takes no arguments, so the call with one is refused.
    EXPECT_EQ(r.returnsOf("kovo_monitor_delete_old_traces"), (QJsonArray{true, false}));
    EXPECT_EQ(warnings(r).join('\n'), QStringLiteral("Wrong parameters passed to "
                                                     "kovo_monitor_get_cluster_issue_ids_by_trace_files() function\n"
                                                     "Wrong parameters passed to kovo_monitor_delete_old_traces() function"));
    // The shared path is cleared in both of its event groups, and the 7 in the list is passed
    // over. Issue 3 keeps its path even though delete_old_traces returned true.
    EXPECT_EQ(paths().join('|'), QStringLiteral("||/dumps/3.trx"));

    // A clearing that is rolled back is a failure.
    sql(QStringLiteral("CREATE TRIGGER no_updates BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, 'read only'); END"));
    r = run({call("kovo_monitor_delete_tracing_data", arrayArg({"/dumps/3.trx"}))});
    EXPECT_EQ(r.returnsOf("kovo_monitor_delete_tracing_data").at(0), QJsonValue(false));
    EXPECT_EQ(warnings(r).size(), 1) << dump(r).toStdString();
    EXPECT_TRUE(moduleLog().contains(QStringLiteral("KMUIDbHandler::deleteTracingData:")));
    EXPECT_EQ(paths().join('|'), QStringLiteral("||/dumps/3.trx"));
}
