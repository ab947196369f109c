// Issue listing and issue detail of the issues module in the request host,
// over a monitor database written by the event daemon's own writer (plus rows
// put in by SQL for what the writer never makes: a second node's rows, a
// stored "no severity", a deleted issue). Built once for SQLite and once for
// the cluster database on the private MariaDB server.

#include "HostScript.h"
#include "KMEvent.h"
#include "KMEventsReport.h"
#include "MonitorUITestDatabase.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"
#include "TestMariaDb.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <memory>

namespace
{
using HostScript::call;
using HostScript::dump;

typedef TestKovoHost::Result HostRun;

// Base for all event times, which are written as offsets from it. Its values still fit a 32-bit
// int (1700000500 is below 2147483647), so the tests may read them back with toInt().
const qint64 T0 = 1700000000;
// Aggregation keys of 32 letters each. Having no quote or backslash in them, they can be put
// straight between quotes in the SQL below.
const QByteArray kA(32, 'A');
const QByteArray kB(32, 'B');
const QByteArray kC(32, 'C');
const QByteArray kD(32, 'D');

// Tells which of the two builds this is; it decides below what settings count as wrong.
const bool s_mysql = MonitorUITestDatabase::isMySql();

// One event and the request it happened in. An empty component list means that no route is set at
// all, so the issue later lacks that field entirely.
struct EventSpec {
    QByteArray key;
    int type;
    KMonitorDefines::EVENT_SEVERITY_t severity;
    QByteArray rule;
    QByteArray uri;
    QByteArray function;
    qint64 first;
    qint64 last;
    int repeats;
    int appId;
    QByteArray userData;
    QByteArray className;
    QList<QPair<QByteArray, QByteArray>> components;
};

// Every test gets its own database with four issues: A seen on two nodes, B with a stored severity
// of 2, C a custom event with user data, and D deleted. The expected ids, counts and times in all
// the tests follow from these rows.
class MonitorUIListing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_install.isValid());
        QString error;
        ASSERT_TRUE(_db.open(&error)) << error.toStdString();
        writeEvents();
    }

    // The event daemon's chain from the head: each spec one report.
    void writeEvents()
    {
        // Issues get their ids in this order, so A has the lowest and D the highest. A names the
        // component "id" twice and has quotes, a backslash and non-ASCII letters in its function
        // name, for the merge and escaping checks.
        const QList<EventSpec> specs{
            {kA, 1, KMonitorDefines::ES_SEVERE, "Slow function", "/a%20b+c", "It's \"quoted\" \\ ünï", T0, T0 + 10, 3, 4,
             "", "", {{"id", "7"}, {"id", "8"}}},
            {kB, 3, KMonitorDefines::ES_NORMAL, "Slow request", "/b", "", T0 + 100, T0 + 200, 1, 5, "", "", {}},
            {kC, 0, KMonitorDefines::ES_INFO, "Custom", "/c", "", T0 + 300, T0 + 300, 2, -1, "user data", "MyClass", {}},
            {kD, 2, KMonitorDefines::ES_SEVERE, "Function error", "/d", "fail", T0 + 400, T0 + 450, 1, 4, "", "", {}},
        };
        std::vector<std::unique_ptr<KMEventsReport>> reports;
        for (const EventSpec& s : specs) {
            reports.emplace_back(new KMEventsReport(0, 0));
            // Refers to the object on the heap, so it stays valid when the vector grows.
            KMEventsReport& report = *reports.back();
            report.getRequest().setRequestData("/www/x.php", "shop.example", "shop.example", s.uri, false, true);
            report.getRequest().setVarExportSuperGlobals("{}", "{}", "{}", "{}");
            report.getRequest().setAppId(s.appId);
            // Only A passes here, which is why B is expected to have no component field.
            if (!s.components.isEmpty())
                report.getRequest().setRequestRoute(s.components);
            KMEvent& e = report.newEvent();
            e.setAggKey(s.key);
            e.setIsLight(false);
            e.setEventType(KMonitorDefines::EVENT_TYPES_t(s.type));
            e.setSeverity(s.severity);
            e.setRepeats(s.repeats);
            e.setFirstOccurance(s.first);
            e.setLastOccurance(s.last);
            e.setAggHint("hint");
            // The rule id follows from the type: 12 for A (11 + 1) and 11 for C (11 + 0), the
            // number the tests look for.
            e.setMatchedRule(11 + s.type, s.rule, "d");
            e.setLocation("/www/x.php", 12, s.function, "");
            e.setAttUserData(s.userData);
            e.setAttClass(s.className);
        }
        // Plain pointers without ownership; the vector above keeps the reports alive until the
        // write is done.
        QList<KMEventsReport*> list;
        for (const auto& report : reports)
            list << report.get();
        _db.write(list);

        // A second node's rows of issue A (4 repeats, a wider time range), a
        // stored "no severity" on B, and D deleted.
        sql("INSERT INTO issues (agg_key, node_id, rule_name, event_type, severity, repeats, first_timestamp, "
            "last_timestamp, agg_hint, full_url, function_name, file_name, line, status, cluster_issue_id) SELECT "
            "agg_key, 8, rule_name, event_type, severity, 4, first_timestamp, last_timestamp, agg_hint, full_url, "
            "function_name, file_name, line, status, cluster_issue_id FROM issues WHERE agg_key = '" + kA + "'");
        // Needs the issue row inserted just before, whose id it looks up through node 8. Only this
        // row holds the wider range from T0 - 50 to T0 + 500, application 6 and a dump file, so a
        // listing that shows them must have merged the events of both nodes.
        sql("INSERT INTO events (issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
            "first_timestamp, last_timestamp, agg_hint, tracer_dump_file, node_id, cluster_issue_id, app_id) SELECT "
            "id, 0, 0, event_type, severity, agg_key, 4, " + QByteArray::number(T0 - 50) + ", "
            + QByteArray::number(T0 + 500) + ", agg_hint, '/dumps/a.trx', 8, cluster_issue_id, 6 FROM issues WHERE "
            "agg_key = '" + kA + "' AND node_id = 8");
        sql("UPDATE issues SET severity = 2 WHERE agg_key = '" + kB + "'");
        // Status 5 means deleted, but the row stays. D is therefore missing from lists and counts
        // while its id and its rule name can still be found.
        sql("UPDATE issues SET status = 5 WHERE agg_key = '" + kD + "'");
    }

    // A failed statement fails the test with the database's message. The ASSERT only leaves this
    // helper, so the caller carries on with its next statement.
    void sql(const QByteArray& text)
    {
        QString error;
        ASSERT_TRUE(_db.sql(text, &error)) << error.toStdString();
    }

    int clusterIdOf(const QByteArray& key) { return _db.clusterIdOf(key); }

    // A bad exit code is recorded without stopping the test, so the checks on the result still
    // run.
    HostRun run(const QJsonArray& script)
    {
        HostRun r = _db.run(script);
        EXPECT_EQ(r.exitCode, 0) << dump(r).toStdString();
        return r;
    }

    QString log() const { return QString::fromLocal8Bit(_install.readFile("var/log/monitor_ui.log")); }

    // Must be declared before the database, whose initialiser takes it: members are initialised in
    // order of declaration.
    TestInstallation _install;
    MonitorUITestDatabase _db{_install};
};

// The result of the index-th call of a function, by default the first. If there was no such call
// the value is undefined, which equals none of the expected ones.
QJsonValue result(const HostRun& r, const char* function, int index = 0)
{
    return r.returnsOf(function).at(index);
}
} // namespace

// Runs the five listing functions over the same rows, so their views of the deleted issue can be
// set side by side: the list, the count and the ids leave D out, the highest id and the rule names
// include it.
TEST_F(MonitorUIListing, IssuesComeKeyedByIdWithTheirFieldsMergedOverNodes)
{
    // Looked up instead of assumed, as the tests rely only on their order and not on their
    // numbers.
    const int a = clusterIdOf(kA), b = clusterIdOf(kB), c = clusterIdOf(kC);
    ASSERT_GT(a, 0);
    // The arguments are no filter, ten items from position 0, and column 0 ascending. For the ids
    // the empty array is wrapped in a QJsonValue to make it one argument; bare braces could be
    // read as an empty argument list.
    HostRun r = run({call("kovo_monitor_get_issues", {QJsonObject{}, QJsonArray{0, 10}, QJsonArray{0, true}}),
                     call("kovo_monitor_get_issues_count"), call("kovo_monitor_get_issues_ids", {QJsonValue(QJsonArray{})}),
                     call("kovo_monitor_max_issue_id"), call("kovo_monitor_get_rules_names")});
    const QJsonObject issues = result(r, "kovo_monitor_get_issues").toObject();
    // D is deleted; every other issue, sorted by id.
    EXPECT_EQ(issues.keys(), (QStringList{QString::number(a), QString::number(b), QString::number(c)})) << dump(r).toStdString();
    // The fields are keyed by the KM_DATA_* numbers written as text: "12" is the repeats, "13" and
    // "14" the first and last time, "16" whether there are trace files, "31" the application ids.
    const QJsonObject issueA = issues.value(QString::number(a)).toObject();
    EXPECT_EQ(issueA.value("0").toInt(), a);
    EXPECT_EQ(issueA.value("2").toString(), QString(kA));
    EXPECT_EQ(issueA.value("4").toString(), "Slow function");
    EXPECT_EQ(issueA.value("5").toInt(), 1);
    EXPECT_EQ(issueA.value("6").toInt(), 1);
    EXPECT_EQ(issueA.value("9").toString(), QString::fromUtf8("It's \"quoted\" \\ ünï"));
    EXPECT_EQ(issueA.value("12").toInt(), 7) << "3 repeats on node 7 and 4 on node 8";
    // Both times come from node 8. Node 7 alone would give T0 and T0 + 10.
    EXPECT_EQ(issueA.value("13").toInt(), T0 - 50);
    EXPECT_EQ(issueA.value("14").toInt(), T0 + 500);
    EXPECT_EQ(issueA.value("15").toInt(), 2);
    // True only through the dump file in node 8's row; one node with a trace is enough for the
    // whole issue.
    EXPECT_EQ(issueA.value("16"), QJsonValue(true));
    EXPECT_EQ(issueA.value("30").toObject(), (QJsonObject{{"id", "8"}})) << "the later component of a name stays";
    // 4 comes from node 7 and 6 from node 8. Their order isn't part of the contract, so they are
    // sorted before the comparison.
    QList<int> apps;
    for (const QJsonValue& v : issueA.value("31").toArray())
        apps << v.toInt();
    std::sort(apps.begin(), apps.end());
    EXPECT_EQ(apps, (QList<int>{4, 6}));
    // A merged issue belongs to no single node, so the node id field is left out.
    EXPECT_FALSE(issueA.contains("1"));
    const QJsonObject issueB = issues.value(QString::number(b)).toObject();
    EXPECT_EQ(issueB.value("6").toInt(), 0) << "a stored severity 2 reads as 0";
    // Without components the field is absent, not empty.
    EXPECT_FALSE(issueB.contains("30"));
    EXPECT_EQ(issueB.value("16"), QJsonValue(false));
    const QJsonObject issueC = issues.value(QString::number(c)).toObject();
    EXPECT_EQ(issueC.value("3").toInt(), 11);
    // The nested object has its own numbering: "0" is the user data and "1" the class.
    EXPECT_EQ(issueC.value("22").toObject().value("0").toString(), "user data");
    EXPECT_EQ(issueC.value("22").toObject().value("1").toString(), "MyClass");

    // A, B and C; node 8's row for A must not make it 4.
    EXPECT_EQ(result(r, "kovo_monitor_get_issues_count").toInt(), 3);
    QList<int> ids;
    for (const QJsonValue& v : result(r, "kovo_monitor_get_issues_ids").toArray())
        ids << v.toInt();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (QList<int>{a, b, c}));
    // Deleted issues count here, so the answer is D's id and not C's.
    EXPECT_EQ(result(r, "kovo_monitor_max_issue_id").toInt(), clusterIdOf(kD));
    QStringList rules;
    for (const QJsonValue& v : result(r, "kovo_monitor_get_rules_names").toArray())
        rules << v.toString();
    rules.sort();
    // "Function error" belongs to the deleted D alone, and it's still listed.
    EXPECT_EQ(rules, (QStringList{"Custom", "Function error", "Slow function", "Slow request"}));
}

// The table of calls relies on the last times T0 + 500 for A, T0 + 450 for D, T0 + 300 for C and
// T0 + 200 for B. Pages of one item show the order, since the comparison itself ignores it.
TEST_F(MonitorUIListing, FiltersSortingAndPagingNarrowTheList)
{
    const int a = clusterIdOf(kA), b = clusterIdOf(kB), c = clusterIdOf(kC);
    // The arguments are filters, limits and sorting, in that order, with those at the end left out
    // where a case doesn't need them. In the time window case key "3" is the before-value and "4"
    // the after-value: A and B overlap the span, while C starts at T0 + 300, too late for T0 +
    // 250.
    struct Case {
        const char* what;
        QJsonArray args;
        QStringList ids;
    } cases[] = {
        {"newest first", {QJsonObject{}, QJsonArray{0, 1}, QJsonArray{14, false}}, {QString::number(a)}},
        // The deleted D (last seen at T0 + 450) takes the second place of the
        // page and is not listed.
        {"a deleted issue holds its place", {QJsonObject{}, QJsonArray{1, 1}, QJsonArray{14, false}}, {}},
        {"third newest", {QJsonObject{}, QJsonArray{2, 1}, QJsonArray{14, false}}, {QString::number(c)}},
        {"oldest first", {QJsonObject{}, QJsonArray{0, 1}, QJsonArray{14, true}}, {QString::number(b)}},
        {"the integer 1 sorts descending", {QJsonObject{}, QJsonArray{0, 1}, QJsonArray{14, 1}}, {QString::number(a)}},
        {"second page of one by id", {QJsonObject{}, QJsonArray{1, 1}, QJsonArray{0, true}}, {QString::number(b)}},
        {"limits without a sort column list all", {QJsonObject{}, QJsonArray{0, 1}},
         {QString::number(a), QString::number(b), QString::number(c)}},
        {"event types", {QJsonObject{{"5", QJsonArray{0, 3}}}}, {QString::number(b), QString::number(c)}},
        {"rule name", {QJsonObject{{"1", QJsonArray{"Custom"}}}}, {QString::number(c)}},
        {"application id", {QJsonObject{{"8", QJsonArray{6}}}}, {QString::number(a)}},
        {"no application id matches nothing", {QJsonObject{{"8", QJsonArray{}}}}, {}},
        {"request component", {QJsonObject{{"10", "8"}}}, {QString::number(a)}},
        {"occurred at", {QJsonObject{{"2", QString::fromUtf8("\" \\ ünï")}}}, {QString::number(a)}},
        {"quotes, backslash and UTF-8 match exactly", {QJsonObject{{"12", QString::fromUtf8("It's \"quoted\" \\ ü")}}},
         {QString::number(a)}},
        {"a quote in a value is text", {QJsonObject{{"12", "x' OR '1'='1"}}}, {}},
        {"a backslash alone", {QJsonObject{{"12", "\\"}}}, {QString::number(a)}},
        {"time window", {QJsonObject{{"3", T0 + 250}, {"4", T0 + 150}}}, {QString::number(a), QString::number(b)}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        HostRun r = run({call("kovo_monitor_get_issues", cs.args)});
        const QJsonValue value = result(r, "kovo_monitor_get_issues");
        // An empty script array arrives as a JSON array and one keyed by issue id as a JSON
        // object, so an array here stands for no ids.
        QStringList ids = value.isArray() ? QStringList() : value.toObject().keys();
        EXPECT_TRUE(value.isObject() || value.toArray().isEmpty()) << dump(r).toStdString();
        QStringList expected = cs.ids;
        // Both sides are sorted as text, because only the set of ids is compared.
        ids.sort();
        expected.sort();
        EXPECT_EQ(ids, expected) << dump(r).toStdString();
    }

    // The limits know the keys 0 and 1 only. An unknown key makes the whole call fail with a
    // warning instead of being ignored.
    HostRun r = run({call("kovo_monitor_get_issues", {QJsonObject{}, QJsonObject{{"2", 5}}})});
    EXPECT_EQ(result(r, "kovo_monitor_get_issues"), QJsonValue(false));
    // Looks through all the errors for the exact text, wherever it stands among them.
    bool warned = false;
    for (const QJsonValue& e : r.events("error"))
        warned = warned || e.toObject().value("message").toString() == "Undefined Key (2) for 'Limits' array parameter";
    EXPECT_TRUE(warned) << dump(r).toStdString();
}

// Numbers that are texts of another kind select what 0 selects, with no
// warning; the text never becomes SQL.
TEST_F(MonitorUIListing, NumericFilterValuesThatAreNoNumbersCountAsZero)
{
    const int a = clusterIdOf(kA), b = clusterIdOf(kB), c = clusterIdOf(kC);
    // Begins with 2 on purpose. If the leading digits were used, the status case would find the
    // new issues; if the text were pasted into the query, the closing bracket and the OR would
    // select everything. Counting as 0 gives neither result.
    const QString injection = "2) OR (1=1";
    // Each expected list is what 0 selects. No stored status or id is 0, and type 0 is C. Severity
    // 0 finds nothing although B is shown with 0, because the filter compares the stored value,
    // which is 2. A time of 0 switches that bound off.
    struct Case {
        const char* what;
        QJsonObject filters;
        QList<int> ids;
    } cases[] = {
        {"status", {{"0", QJsonArray{injection}}}, {}},
        {"issue ids", {{"11", QJsonArray{injection}}}, {}},
        {"event type 0 is the custom event", {{"5", QJsonArray{injection}}}, {c}},
        {"severity", {{"6", injection}}, {}},
        {"a before-value of 0 is none", {{"3", injection}}, {a, b, c}},
        {"an after-value of 0 is none", {{"3", T0 + 250}, {"4", injection}}, {a, b}},
    };
    // The same filters go to the list, the count and the ids, which have to agree on every case.
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        HostRun r = run({call("kovo_monitor_get_issues", {cs.filters}), call("kovo_monitor_get_issues_count", {cs.filters}),
                         call("kovo_monitor_get_issues_ids", {cs.filters})});
        const QJsonValue listed = result(r, "kovo_monitor_get_issues");
        ASSERT_TRUE(listed.isObject() || listed.toArray().isEmpty()) << dump(r).toStdString();
        QList<int> ids;
        // Back to numbers, so that sorting isn't by text, where 10 would come before 9.
        for (const QString& id : listed.toObject().keys())
            ids << id.toInt();
        std::sort(ids.begin(), ids.end());
        QList<int> expected = cs.ids;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected) << dump(r).toStdString();
        EXPECT_EQ(result(r, "kovo_monitor_get_issues_count").toInt(), expected.size());
        EXPECT_EQ(result(r, "kovo_monitor_get_issues_ids").toArray().size(), expected.size());
        // Neither a warning nor an exception: a text where a number is expected is accepted
        // quietly.
        EXPECT_TRUE(r.events("error").isEmpty()) << dump(r).toStdString();
        EXPECT_TRUE(r.events("catch").isEmpty()) << dump(r).toStdString();
    }
}

// The detail view has to give the same merged numbers as the list, and in addition a readable
// address.
TEST_F(MonitorUIListing, IssueDetailMergesNodesAndDecodesItsUrl)
{
    const int a = clusterIdOf(kA), c = clusterIdOf(kC);
    // No issue has the id 17000. That call stands in a try block with an empty handler, so its
    // exception is caught and recorded instead of ending the script.
    HostRun r = run({call("kovo_monitor_get_issue_data", {a}), call("kovo_monitor_get_issue_data", {c}),
                     QJsonObject{{"try", QJsonArray{call("kovo_monitor_get_issue_data", {17000})}},
                                 {"catch", "KovoMonitorUIException"}, {"handler", QJsonArray{}}}});
    // In order of the calls: A, C, then the unknown id.
    const QJsonArray results = r.returnsOf("kovo_monitor_get_issue_data");
    const QJsonObject issueA = results.at(0).toObject();
    EXPECT_EQ(issueA.value("12").toInt(), 7);
    EXPECT_EQ(issueA.value("13").toInt(), T0 - 50);
    EXPECT_EQ(issueA.value("14").toInt(), T0 + 500);
    // The stored path is "/a%20b+c". Both the "%20" and the plus sign must turn into a space,
    // which gives "/a b c".
    EXPECT_TRUE(issueA.value("8").toString().endsWith("/a b c")) << issueA.value("8").toString().toStdString();
    EXPECT_EQ(issueA.value("16"), QJsonValue(true));
    EXPECT_EQ(issueA.value("30").toObject(), (QJsonObject{{"id", "8"}}));
    const QJsonObject issueC = results.at(1).toObject();
    // The informational severity -1 is kept as it is, unlike B's stored 2, which the list turns
    // into 0.
    EXPECT_EQ(issueC.value("6").toInt(), -1);
    EXPECT_EQ(issueC.value("22").toObject().value("0").toString(), "user data");
    EXPECT_EQ(issueC.value("22").toObject().value("1").toString(), "MyClass");
    EXPECT_EQ(issueC.value("3").toInt(), 11);
    // The unknown id shows up in three ways: a false result, a warning that names the id, and an
    // exception.
    EXPECT_EQ(results.at(2), QJsonValue(false));
    bool warned = false;
    for (const QJsonValue& e : r.events("error"))
        warned = warned || e.toObject().value("message").toString().contains("No Issue found for issueId: 17000");
    EXPECT_TRUE(warned) << dump(r).toStdString();
    EXPECT_FALSE(r.events("catch").isEmpty()) << "the module's exception reaches the script";
}

// A caller must be able to tell "no issues" from "could not look".
TEST_F(MonitorUIListing, ADatabaseErrorReadsAsAnErrorNotAsAnEmptyList)
{
    // The connection and the other tables stay intact, so it is the query itself that fails and
    // not the connecting.
    sql("DROP TABLE events");
    HostRun r = run({call("kovo_monitor_get_issues_ids", {QJsonValue(QJsonArray{})})});
    // Compared with false itself: an empty array would mean that the error had been taken for an
    // empty result.
    EXPECT_EQ(result(r, "kovo_monitor_get_issues_ids"), QJsonValue(false)) << dump(r).toStdString();
    // The log line starts with the name of the function that failed.
    EXPECT_TRUE(log().contains("kovo_monitor_get_issues_ids: "));
    EXPECT_FALSE(r.events("error").isEmpty());
}

// After a failed reload the module has to go on with the connection settings it had, so a mistake
// in the file doesn't take the listing down.
TEST_F(MonitorUIListing, NewDatabaseSettingsThatDoNotConnectAreUndone)
{
    // The file the module watches; the second request finds it replaced by settings that can't
    // work.
    const QString ini = _install.path("etc/kovo_database.ini");
    // A wrong password for the private server, or (on SQLite) a port nothing listens on.
    const QString settings = s_mysql ? QString("kovo.database.type=MYSQL\nkovo.database.name=%1\n"
                                               "kovo.database.host_name=%2\nkovo.database.port=%3\n"
                                               "kovo.database.user=%4\nkovo.database.password=wrong-password\n")
                                           .arg(_db.server()->database(), _db.server()->host())
                                           .arg(_db.server()->port())
                                           .arg(_db.server()->user())
                                     : QString("kovo.database.type=MYSQL\nkovo.database.name=monitor\n"
                                               "kovo.database.host_name=127.0.0.1\nkovo.database.port=1\n"
                                               "kovo.database.user=u\nkovo.database.password=p\n");
    // Both requests share one process, because only a module that was already connected has
    // settings to return to. The order of the steps matters: the file is written, 5000 ms pass,
    // and the touch then gives it a later time than the one it had at the first request.
    HostRun r = TestKovoHost::run(
        QJsonArray{QJsonObject{{"script", QJsonArray{call("kovo_monitor_get_issues_count")}}},
                   QJsonObject{{"before", QJsonArray{QJsonObject{{"write", ini}, {"content", settings}},
                                                     QJsonObject{{"elapse_ms", 5000}}, QJsonObject{{"touch", ini}}}},
                               {"script", QJsonArray{call("kovo_monitor_get_issues_count")}}}},
        {"-z", KOVO_MONITOR_UI_EXT, "--sapi", "apache2handler", "-d", "kovo.conf_dir=" + _install.path("etc"), "-d",
         "kovo_monitor_ui.log_verbosity=5"});
    EXPECT_EQ(r.returnsOf("kovo_monitor_get_issues_count", 0).at(0).toInt(), 3) << dump(r).toStdString();
    // The same 3 as before the change (A, B and C), so the second request was answered from the
    // old database.
    EXPECT_EQ(r.returnsOf("kovo_monitor_get_issues_count", 1).at(0).toInt(), 3) << dump(r).toStdString();
    EXPECT_TRUE(log().contains("Failed to establish connection. Reverting back to previous settings"))
        << log().right(3000).toStdString();
    // Carries weight in the MariaDB build, where this text is the password that was tried; the
    // SQLite build uses another one.
    EXPECT_FALSE(log().contains("wrong-password"));
}
