// Event groups, one group's stored data and the summaries of a request, read
// by the issues module in the request host over a monitor database written
// by the event daemon's own writer (plus by SQL what the writer leaves to
// others: rule actions, backtrace rows of older events, a stale request
// link). Arrays are compared with their key order, which the host records
// on request. Built once for SQLite and once for the private MariaDB server.

#include "HostScript.h"
#include "KMEvent.h"
#include "KMEventsReport.h"
#include "MonitorUITestDatabase.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <memory>
#include <ostream>
#include <vector>

// Failure messages show JSON values as text.
void PrintTo(const QJsonValue& value, std::ostream* out)
{
    *out << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).constData();
}
// An overload of its own is needed because GoogleTest's generic PrintTo template is a better match
// for an object than the QJsonValue version, which takes a conversion. All three stand outside the
// unnamed namespace so that argument-dependent lookup finds them for Qt's global types.
void PrintTo(const QJsonObject& value, std::ostream* out)
{
    PrintTo(QJsonValue(value), out);
}
void PrintTo(const QJsonArray& value, std::ostream* out)
{
    PrintTo(QJsonValue(value), out);
}

namespace
{
using HostScript::call;
using HostScript::dump;

typedef TestKovoHost::Result HostRun;

// Base of all event times, in seconds. A's five groups start at T0 + 10 to T0 + 50, B at T0 + 100,
// C at T0 + 200 and D at T0 + 300, so a key and a start time together name one group.
const qint64 T0 = 1700000000;
// The aggregation keys that tell the four issues apart. The first letter also goes into the rule
// name, so events under this key match "Rule A".
const QByteArray kA(32, 'A');
const QByteArray kB(32, 'B');
const QByteArray kC(32, 'C');
const QByteArray kD(32, 'D');

// serialize() texts as the monitor stores them.
const QByteArray GetText = "a:2:{s:1:\"q\";s:1:\"x\";s:1:\"n\";a:2:{i:0;i:1;i:1;i:2;}}";
const QByteArray ServerText = "a:1:{s:11:\"REQUEST_URI\";s:2:\"/a\";}";
const QByteArray EnvText = "a:1:{s:4:\"PATH\";s:4:\"/bin\";}";
// A well-formed serialized object. The group data call must hand it out as text, while the request
// summary, which turns texts into PHP values, must give null for it.
const QByteArray ObjectText = "O:8:\"stdClass\":1:{s:1:\"a\";i:1;}";
const QByteArray NestedObjectText = "a:1:{s:1:\"o\";O:8:\"stdClass\":0:{}}";

// The arguments of a call taking one array.
QJsonArray oneList(const QJsonArray& list)
{
    // A call's arguments are themselves an array, so a list argument needs one more level: {a, b}
    // alone would be two arguments. The explicit QJsonValue keeps the braces from being read as a
    // copy of the list, which would lose that level.
    return QJsonArray{QJsonValue(list)};
}

// Wraps a step in a try block with an empty handler, so that the module's exception does not end
// the script and the steps after it still run. The tests see the exception through the host's
// "catch" events.
QJsonObject caught(const QJsonObject& step)
{
    return QJsonObject{{"try", QJsonArray{step}}, {"catch", "KovoMonitorUIException"}, {"handler", QJsonArray{}}};
}

// The recorded key order of the index-th return of a function.
QJsonValue keyOrder(const HostRun& r, const char* function, int index = 0)
{
    // Counts only the returns of the wanted function: the increment stands behind && and is
    // skipped for other names. Index 1 is therefore the second call of that function, however many
    // other calls lie between. With too few returns the result is Undefined.
    int seen = 0;
    for (const QJsonValue& e : r.events("return")) {
        if (e.toObject().value("function") == function && seen++ == index)
            return e.toObject().value("key_order");
    }
    return QJsonValue(QJsonValue::Undefined);
}

// The keys of one level of a recorded key order.
QStringList keys(const QJsonValue& order)
{
    // An entry is either a plain string, for a key with a simple value, or an object with one
    // member, for a key that holds an array. ["1", {"18": ["3", "4"]}] gives 1 and 18.
    QStringList result;
    for (const QJsonValue& k : order.toArray())
        result << (k.isString() ? k.toString() : k.toObject().keys().value(0));
    return result;
}

// The key order of the array under `key`.
QJsonValue under(const QJsonValue& order, const QString& key)
{
    // Steps one level down, so nested calls follow a path. A missing key, or one that holds no
    // array, gives Undefined, for which keys() returns an empty list; a wrong path then shows as a
    // failed list comparison.
    for (const QJsonValue& k : order.toArray()) {
        if (k.isObject() && k.toObject().contains(key))
            return k.toObject().value(key);
    }
    return QJsonValue(QJsonValue::Undefined);
}

// The recorded order holds keys as text, integer keys too, so expected numbers are turned into
// strings.
QStringList numbers(std::initializer_list<int> list)
{
    QStringList result;
    for (int n : list)
        result << QString::number(n);
    return result;
}

// True when any error event the host recorded contains the text; the rest of the message is not
// checked.
bool warned(const HostRun& r, const QString& text)
{
    for (const QJsonValue& e : r.events("error")) {
        if (e.toObject().value("message").toString().contains(text))
            return true;
    }
    return false;
}

// Writes one set of events for each test, looks up the ids the database gave them, and then
// changes a few rows by SQL. Tests run a script through run() and read results by position among
// the returns of the same function, so the order of the calls in a script matters.
class MonitorUIEventData : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_install.isValid());
        QString error;
        ASSERT_TRUE(_db.open(&error)) << error.toStdString();
        // Has to come before the lookups below, which find only what the writer has stored.
        writeEvents();
        a = _db.clusterIdOf(kA);
        b = _db.clusterIdOf(kB);
        c = _db.clusterIdOf(kC);
        ASSERT_GT(a, 0);
        for (int i = 0; i < 5; ++i)
            groupA[i] = eventIdOf(kA, T0 + 10 * (i + 1));
        eventB = eventIdOf(kB, T0 + 100);
        eventC = eventIdOf(kC, T0 + 200);
        eventD = eventIdOf(kD, T0 + 300);
        // Shows that A's reports were not merged into one group and that later groups have higher
        // ids. A start time without a row gives -1 from eventIdOf(), so a merge fails here and
        // prints the table.
        ASSERT_GT(groupA[4], groupA[0]) << table("SELECT event_id, agg_key, first_timestamp, last_timestamp, repeats FROM events");
        ASSERT_GT(eventD, 0);

        // What the writer leaves to others: the rule action of A's first
        // group, the backtrace rows of an event stored before backtraces
        // were serialized (with a line above 16 bits), a request link whose
        // event is gone, a severity number that has no name, and A's latest
        // group without attribute rows (the writer stores every event's).
        sql("INSERT INTO event_actions (event_id, url, email) VALUES (" + QByteArray::number(groupA[0]) +
            ", 'http://hooks.example/x', 'ops@example.com')");
        // File, line and static flag as text, since they are pasted into the statement. The first
        // line number is the one above 16 bits; the last three frames have ordinary lines.
        const char* frames[][3] = {{"/www/b1.php", "70000", "1"}, {"/www/b2.php", "20", "0"},
                                   {"/www/b3.php", "30", "0"}, {"/www/b4.php", "40", "0"}};
        for (const auto& f : frames) {
            sql("INSERT INTO backtraces (event_id, source_file, line, class_name, object_name, function_name, "
                "static_call) VALUES (" + QByteArray::number(eventB) + ", '" + f[0] + "', " + f[1] +
                ", 'Cls', 'obj', 'fn', " + f[2] + ")");
        }
        // This request has a link but no event behind it, which the tests tell apart from a
        // request with no link at all: the first raises an exception, the second gives an empty
        // result.
        sql("INSERT INTO request_uid_to_event_id (request_id_str, request_id, event_id, last_updated) VALUES "
            "('req-gone', 0, 99999, 0)");
        sql("UPDATE issues SET severity = 7 WHERE agg_key = '" + kC + "'");
        // Without these rows the group's numeric attributes read as null, where a stored but unset
        // number reads as 0.
        sql("DELETE FROM event_attributes WHERE event_id = " + QByteArray::number(groupA[4]));
    }

    // Stores one request with three events, four further requests for A and one with texts that
    // must be refused. Only the reports are built at first; the writer sees them in the loop at
    // the end.
    void writeEvents()
    {
        // Held by pointer because the lambda below returns references to the reports: when the
        // vector grows it moves the pointers, and the reports stay where they are.
        std::vector<std::unique_ptr<KMEventsReport>> reports;
        auto report = [&](const QByteArray& uid) -> KMEventsReport& {
            reports.emplace_back(new KMEventsReport(0, 0));
            KMEventsReport& r = *reports.back();
            r.getRequest().setRequestData("/www/x.php", "shop.example", "shop.example", "/x", false, true);
            r.getRequest().setRequestUid(uid);
            r.getRequest().setPhpVersion("7.2.1");
            return r;
        };
        // Fills what all events share. First and last occurrence are the same, so eventIdOf() can
        // find the group by its start, and the two repeats are what the group entry later shows
        // under key 12.
        auto event = [](KMEventsReport& r, const QByteArray& key, int type, const QByteArray& function,
                        qint64 first) -> KMEvent& {
            KMEvent& e = r.newEvent();
            e.setAggKey(key);
            e.setIsLight(false);
            e.setEventType(KMonitorDefines::EVENT_TYPES_t(type));
            e.setSeverity(KMonitorDefines::ES_SEVERE);
            e.setRepeats(2);
            e.setFirstOccurance(first);
            e.setLastOccurance(first);
            e.setAggHint("hint");
            e.setMatchedRule(11 + type, "Rule " + key.left(1), "d");
            e.setLocation("/www/x.php", 12, function, "");
            return e;
        };

        // One request with three events: A's first group (no dump), then B
        // and C, both with a dump.
        KMEventsReport& first = report("req-1");
        // The group data call returns these texts unchanged, with the two empty ones as null.
        // "a:0:{}" is not empty: it is the text of an array without elements and has to survive as
        // such.
        first.getRequest().setSuperGlobals(GetText, "a:0:{}", "raw=1", "", "", ServerText, EnvText, ObjectText);
        KMEvent& a1 = event(first, kA, KMonitorDefines::ET_FUNCTION_SLOW_EXEC, "doWork", T0 + 10);
        a1.addFuncArg("1");
        // The length is given because the text contains a zero byte, at which a conversion from a
        // plain C string would stop after "t".
        a1.addFuncArg(QByteArray("t\0wo", 4));
        // 1.5 has an exact binary form, so it passes through float and the database and can still
        // be compared for equality.
        a1.setAttAvgExecTime(1.5f);
        a1.setAttClass("MyClass");
        a1.setExtraData("extra");
        // The order of these calls is the order of frames expected back. The last argument returns
        // as 0 or 1 under key 29.
        a1.addBacktrace("/www/x.php", 12, "Shop", "shop", "run", false);
        a1.addBacktrace("/www/index.php", 3, "", "", "main", true);
        KMEvent& b1 = event(first, kB, KMonitorDefines::ET_REQUEST_SLOW_EXEC, "", T0 + 100);
        b1.setAttErrorString("Out of memory");
        b1.setTracingEventId(4);
        b1.setTracingDumpFileName("/dumps/b1.trx");
        KMEvent& c1 = event(first, kC, KMonitorDefines::ET_CUSTOM, "", T0 + 200);
        // C comes after B in the same request and has a dump too, which lets the trace test show
        // that the search ends at B.
        c1.setTracingDumpFileName("/dumps/c1.trx");

        // A's four later groups, the second of them (the third overall) with a dump.
        for (int i = 2; i <= 5; ++i) {
            // Each group gets a request of its own and starts ten seconds after the one before.
            // The event with i = 3 ends up as groupA[2], the one later expected to report a dump.
            KMEvent& e = event(report("req-a" + QByteArray::number(i)), kA, KMonitorDefines::ET_FUNCTION_SLOW_EXEC,
                               "doWork", T0 + 10 * i);
            if (i == 3)
                e.setTracingDumpFileName("/dumps/a3.trx");
        }

        // Stored texts that must not come back as they are: an object, an
        // object inside an array, nesting beyond the bound, and no serialize() text.
        QByteArray deep;
        // Opens 2000 arrays, each the only element of the one around it, puts a null in the
        // innermost and then adds as many closing braces. The text is well formed, so only its
        // depth can be the reason for refusing it.
        for (int i = 0; i < 2000; ++i)
            deep += "a:1:{i:0;";
        deep += "N;" + QByteArray(2000, '}');
        KMEventsReport& hostile = report("req-hostile");
        // The one acceptable text, the empty array for SERVER, stands among refused ones to show
        // that each is judged by itself.
        hostile.getRequest().setSuperGlobals(deep, NestedObjectText, "", "not serialized", "", "a:0:{}", "", ObjectText);
        event(hostile, kD, KMonitorDefines::ET_FUNCTION_ERROR, "fail", T0 + 300);

        // One pass of the writer per report, so that each of A's reports
        // makes a group of its own.
        for (const auto& r : reports)
            _db.write({r.get()});
    }

    // Returns -1 when no group has this key and start time, a value that the checks in SetUp()
    // reject for A's last group and for D.
    int eventIdOf(const QByteArray& key, qint64 first)
    {
        QSqlQuery query(_db.admin());
        query.exec("SELECT event_id FROM events WHERE agg_key = '" + QString::fromLatin1(key) +
                   "' AND first_timestamp = " + QString::number(first));
        return query.next() ? query.value(0).toInt() : -1;
    }

    // A table's rows, for failure messages.
    std::string table(const QString& text)
    {
        QSqlQuery query(_db.admin());
        query.exec(text);
        QString rows;
        while (query.next()) {
            for (int i = 0; i < query.record().count(); ++i)
                rows += query.value(i).toString() + ' ';
            rows += '\n';
        }
        return rows.toStdString();
    }

    // ASSERT returns from the function it stands in and so needs one that returns void. A failing
    // statement marks the test as failed and leaves only this helper.
    void sql(const QByteArray& text)
    {
        QString error;
        ASSERT_TRUE(_db.sql(text, &error)) << error.toStdString();
    }

    // The extra option makes the host record the key order of returned arrays. It is needed
    // because QJsonObject sorts its keys, so the returned values alone cannot show the order PHP
    // saw. The exit code is only expected, not asserted, so the checks of the caller still run and
    // report.
    HostRun run(const QJsonArray& script)
    {
        HostRun r = _db.run(script, {"--key-order"});
        EXPECT_EQ(r.exitCode, 0) << dump(r).toStdString();
        return r;
    }

    // Reads the file anew on each call, so it has to be called after run() to see what that script
    // logged.
    QString log() const { return QString::fromLocal8Bit(_install.readFile("var/log/monitor_ui.log")); }

    // Must be declared before _db, whose initializer takes it: members are built in this order and
    // destroyed in reverse, so the installation outlives the database that uses it.
    TestInstallation _install;
    MonitorUITestDatabase _db{_install};
    int a = 0, b = 0, c = 0;
    int groupA[5] = {};
    int eventB = 0, eventC = 0, eventD = 0;
};

// Keys of one group entry in the order the module adds them, which is not ascending. Key 18 holds
// the array of numeric attributes listed below.
const QStringList GroupEntryKeys = numbers({1, 17, 12, 13, 16, 18});
const QStringList NumericKeys = numbers({3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
} // namespace

TEST_F(MonitorUIEventData, GroupsOfAnIssueComeNewestFirstWithTheirNumericAttributes)
{
    // The five calls are an issue without a limit, with a limit of 3 and of 0, an unknown issue,
    // and a text where a number is needed. The checks below use these positions.
    HostRun r = run({call("kovo_monitor_get_issue_event_groups", {a}),
                     call("kovo_monitor_get_issue_event_groups", {a, 3}),
                     call("kovo_monitor_get_issue_event_groups", {a, 0}),
                     call("kovo_monitor_get_issue_event_groups", {17000}),
                     call("kovo_monitor_get_issue_event_groups", {"x"})});
    const QJsonArray results = r.returnsOf("kovo_monitor_get_issue_event_groups");

    const QJsonValue order = keyOrder(r, "kovo_monitor_get_issue_event_groups");
    // The ids run backwards because the group that started last comes first.
    EXPECT_EQ(keys(order), numbers({groupA[4], groupA[3], groupA[2], groupA[1], groupA[0]})) << dump(r).toStdString();
    const QJsonValue entryOrder = under(order, QString::number(groupA[0]));
    EXPECT_EQ(keys(entryOrder), GroupEntryKeys);
    EXPECT_EQ(keys(under(entryOrder, "18")), NumericKeys) << "every numeric key, ascending";

    const QJsonObject groups = results.at(0).toObject();
    const QJsonObject oldest = groups.value(QString::number(groupA[0])).toObject();
    EXPECT_EQ(oldest.value("1"), QJsonValue("7"));
    EXPECT_EQ(oldest.value("17").toInt(), groupA[0]);
    EXPECT_EQ(oldest.value("12").toInt(), 2);
    EXPECT_EQ(oldest.value("13").toInt(), T0 + 10);
    EXPECT_EQ(oldest.value("16"), QJsonValue(false));
    // Expected for the group whose attribute rows SetUp() deleted: all eleven keys are there, each
    // with null.
    QJsonObject expectedAttributes;
    for (const QString& k : NumericKeys)
        expectedAttributes.insert(k, QJsonValue());
    // The writer stores every number of an event, unset ones as 0.
    QJsonObject withExecTime;
    for (const QString& k : NumericKeys)
        withExecTime.insert(k, 0);
    // The one number set for A's first event, its average execution time; the others keep the 0
    // filled in above.
    withExecTime.insert("6", 1.5);
    EXPECT_EQ(oldest.value("18").toObject(), withExecTime) << "the class name is no number and stays out";
    EXPECT_EQ(groups.value(QString::number(groupA[2])).toObject().value("16"), QJsonValue(true)) << "has a dump";
    EXPECT_EQ(groups.value(QString::number(groupA[4])).toObject().value("18").toObject(), expectedAttributes)
        << "no attributes: eleven nulls";

    // The limit counts from the newest group, so the two oldest are the ones left out.
    EXPECT_EQ(keys(keyOrder(r, "kovo_monitor_get_issue_event_groups", 1)),
              numbers({groupA[4], groupA[3], groupA[2]}));
    EXPECT_EQ(results.at(2), QJsonValue(QJsonArray())) << "limit 0";
    EXPECT_EQ(results.at(3), QJsonValue(QJsonArray())) << "an unknown issue has no groups";
    // A wrong argument type gives false and a warning, unlike the unknown issue above, which is a
    // valid question with an empty answer.
    EXPECT_EQ(results.at(4), QJsonValue(false));
    EXPECT_TRUE(warned(r, "Wrong parameters passed to kovo_monitor_get_issue_event_groups() function"));
}

TEST_F(MonitorUIEventData, LatestGroupOfEachIssueAndAttributesOfChosenGroups)
{
    HostRun r = run({call("kovo_monitor_get_issues_last_event_group_data", oneList({a, 4242, "1) OR (1=1", b})),
                     call("kovo_monitor_get_issues_last_event_group_data", oneList({})),
                     call("kovo_monitor_get_issues_last_event_group_data", {5}),
                     call("kovo_monitor_get_event_groups_attributes",
                          oneList({groupA[0], QString::number(groupA[0]), "letters", eventB, groupA[4]})),
                     call("kovo_monitor_get_event_groups_attributes", {"x"})});
    const QJsonArray latest = r.returnsOf("kovo_monitor_get_issues_last_event_group_data");
    const QJsonValue order = keyOrder(r, "kovo_monitor_get_issues_last_event_group_data");
    QStringList issues = keys(order);
    // The order between issues is left open, so both lists are sorted before they are compared.
    // Sorting as text is enough, since both are sorted in the same way.
    issues.sort();
    QStringList expectedIssues = numbers({a, b});
    expectedIssues.sort();
    EXPECT_EQ(issues, expectedIssues) << "the unknown id and the SQL text (id 0) have no groups\n"
                                      << dump(r).toStdString();
    // Of A's five groups only the one that started last is present.
    EXPECT_EQ(keys(under(order, QString::number(a))), numbers({groupA[4]}));
    EXPECT_EQ(keys(under(under(order, QString::number(a)), QString::number(groupA[4]))), GroupEntryKeys);
    // The result has two levels: the issue id leads to an array whose key is the group id, and
    // that holds the entry.
    const QJsonObject groupOfB =
        latest.at(0).toObject().value(QString::number(b)).toObject().value(QString::number(eventB)).toObject();
    EXPECT_EQ(groupOfB.value("17").toInt(), eventB);
    EXPECT_EQ(groupOfB.value("16"), QJsonValue(true));
    EXPECT_EQ(latest.at(1), QJsonValue(QJsonArray()));
    EXPECT_EQ(latest.at(2), QJsonValue(false)) << "a list is needed";

    // Duplicates and a text of letters (event 0) ask once; events without
    // attribute rows are absent; ascending event ids.
    const QJsonValue attributesOrder = keyOrder(r, "kovo_monitor_get_event_groups_attributes");
    // Five ids go in and two come out: the first is given twice, as number and as text, the
    // letters count as event 0, and groupA[4] has no attribute rows.
    EXPECT_EQ(keys(attributesOrder), numbers({groupA[0], eventB})) << dump(r).toStdString();
    EXPECT_EQ(keys(under(attributesOrder, QString::number(eventB))), NumericKeys);
    const QJsonObject attributes = r.returnsOf("kovo_monitor_get_event_groups_attributes").at(0).toObject();
    EXPECT_EQ(attributes.value(QString::number(groupA[0])).toObject().value("6").toDouble(), 1.5);
    EXPECT_EQ(r.returnsOf("kovo_monitor_get_event_groups_attributes").at(1), QJsonValue(false));
    EXPECT_TRUE(warned(r, "Wrong parameters passed to kovo_monitor_get_event_groups_attributes() function"));
}

TEST_F(MonitorUIEventData, AGroupsDataCarriesItsIssueFunctionAttributesBacktraceAndRequest)
{
    HostRun r = run({call("kovo_monitor_get_event_group_data", {groupA[0]}),
                     call("kovo_monitor_get_event_group_data", {eventB}),
                     call("kovo_monitor_get_event_group_data", {"seven"})});
    const QJsonArray results = r.returnsOf("kovo_monitor_get_event_group_data");
    const QJsonValue order = keyOrder(r, "kovo_monitor_get_event_group_data");
    // These are the keys for A's first group, since keyOrder() takes the first return when no
    // index is given. The next lines check the order inside each nested array.
    EXPECT_EQ(keys(order), numbers({0, 20, 18, 19, 34, 23, 46, 1, 33, 32})) << dump(r).toStdString();
    EXPECT_EQ(keys(under(order, "20")), numbers({9, 21}));
    EXPECT_EQ(keys(under(order, "18")), numbers({0, 1, 2, 3, 14}));
    EXPECT_EQ(keys(under(under(order, "19"), "0")), numbers({24, 25, 26, 27, 28, 29}));
    EXPECT_EQ(keys(under(order, "34")), numbers({35, 36, 37, 38, 39, 40, 41, 42}));
    EXPECT_EQ(keys(under(order, "23")), numbers({44, 45}));

    const QJsonObject groupA1 = results.at(0).toObject();
    // Key 0 holds the id of the issue the group belongs to, so a caller that has only a group id
    // can find its issue.
    EXPECT_EQ(groupA1.value("0").toInt(), a);
    EXPECT_EQ(groupA1.value("20").toObject(),
              (QJsonObject{{"9", "doWork"}, {"21", QJsonArray{"1", QString::fromUtf8("t\0wo", 4)}}}))
        << "arguments keep every byte";
    EXPECT_EQ(groupA1.value("18").toObject(),
              (QJsonObject{{"0", QJsonValue()}, {"1", "MyClass"}, {"2", QJsonValue()}, {"3", "0"},
                           {"14", QJsonValue()}}))
        << "numbers are no text attributes, but the error type is both";
    EXPECT_EQ(groupA1.value("19").toArray(),
              (QJsonArray{QJsonObject{{"24", "Shop"}, {"25", "shop"}, {"26", "run"}, {"27", 12}, {"28", "/www/x.php"},
                                      {"29", 0}},
                          QJsonObject{{"24", ""}, {"25", ""}, {"26", "main"}, {"27", 3}, {"28", "/www/index.php"},
                                      {"29", 1}}}));
    EXPECT_EQ(groupA1.value("34").toObject(),
              (QJsonObject{{"35", QString(GetText)}, {"36", "a:0:{}"}, {"37", QJsonValue()}, {"38", QString(ObjectText)},
                           {"39", QString(EnvText)}, {"40", QString(ServerText)}, {"41", QJsonValue()},
                           {"42", "raw=1"}}))
        << "the stored texts as they are; an empty one is null";
    // A's first event has neither a tracing event nor a dump: the id reads as -1 and the file name
    // as an empty text, not as null.
    EXPECT_EQ(groupA1.value("23").toObject(), (QJsonObject{{"44", -1}, {"45", ""}})) << "no tracing event";
    EXPECT_EQ(groupA1.value("46"), QJsonValue("extra"));
    EXPECT_EQ(groupA1.value("1"), QJsonValue("7"));
    EXPECT_EQ(groupA1.value("33"), QJsonValue("ops@example.com"));
    EXPECT_EQ(groupA1.value("32"), QJsonValue("http://hooks.example/x"));

    // B names no function; its frames come from backtrace rows, a line
    // above 16 bits kept in 16; it has no rule action.
    const QJsonObject groupB = results.at(1).toObject();
    // The whole function entry is null when the event names no function, instead of an array with
    // empty values.
    EXPECT_TRUE(groupB.value("20").isNull());
    EXPECT_EQ(groupB.value("18").toObject().value("2"), QJsonValue("Out of memory"));
    const QJsonArray framesB = groupB.value("19").toArray();
    // Has to stop the test on a wrong count, because the frames are read by index below.
    ASSERT_EQ(framesB.size(), 4);
    EXPECT_EQ(framesB.at(0).toObject(), (QJsonObject{{"24", "Cls"}, {"25", "obj"}, {"26", "fn"}, {"27", 4464},
                                                     {"28", "/www/b1.php"}, {"29", 1}}));
    EXPECT_EQ(framesB.at(3).toObject().value("28"), QJsonValue("/www/b4.php"));
    EXPECT_EQ(groupB.value("23").toObject(), (QJsonObject{{"44", 4}, {"45", "/dumps/b1.trx"}}));
    // Without a rule action both the mail address and the URL are empty texts, so a reader needs
    // no null check for them.
    EXPECT_EQ(groupB.value("33"), QJsonValue(""));
    EXPECT_EQ(groupB.value("32"), QJsonValue(""));

    EXPECT_EQ(results.at(2), QJsonValue(false));
    EXPECT_TRUE(warned(r, "Wrong parameters passed to kovo_monitor_get_event_group_data() function"));
}

TEST_F(MonitorUIEventData, SeveralGroupsDataKeepTheArgumentOrderAndAddThePhpVersion)
{
    // B has the higher id and is asked for first, so an answer sorted by id would fail. The
    // attributes call in the test above, by contrast, answers in ascending order.
    HostRun r = run({call("kovo_monitor_get_event_groups_data", oneList({eventB, QString::number(groupA[0])})),
                     call("kovo_monitor_get_event_groups_data", oneList({eventB, eventB})),
                     call("kovo_monitor_get_event_groups_data", oneList({})),
                     caught(call("kovo_monitor_get_event_groups_data", oneList({"letters"}))),
                     call("kovo_monitor_get_event_groups_data", {eventB})});
    const QJsonArray results = r.returnsOf("kovo_monitor_get_event_groups_data");
    const QJsonValue order = keyOrder(r, "kovo_monitor_get_event_groups_data");
    EXPECT_EQ(keys(order), numbers({eventB, groupA[0]})) << dump(r).toStdString();
    // The same keys as for a single group, with the PHP version under 47 placed second.
    EXPECT_EQ(keys(under(order, QString::number(groupA[0]))), numbers({0, 47, 20, 18, 19, 34, 23, 46, 1, 33, 32}));
    EXPECT_EQ(results.at(0).toObject().value(QString::number(groupA[0])).toObject().value("47"), QJsonValue("7.2.1"));
    EXPECT_EQ(results.at(0).toObject().value(QString::number(eventB)).toObject().value("0").toInt(), b);
    // Asking for the same group twice gives one entry, as the group id is the array key.
    EXPECT_EQ(keys(keyOrder(r, "kovo_monitor_get_event_groups_data", 1)), numbers({eventB}));
    EXPECT_EQ(results.at(2), QJsonValue(QJsonArray()));
    // The failed call leaves three traces that are checked in turn: a false return, a warning and
    // an exception that the script can catch.
    EXPECT_EQ(results.at(3), QJsonValue(false)) << "a text of letters is event 0, which has no issue";
    EXPECT_TRUE(warned(r, "No Issue found for issueId: 0"));
    EXPECT_FALSE(r.events("catch").isEmpty()) << "the module's exception reaches the script";
    EXPECT_EQ(results.at(4), QJsonValue(false)) << "a list is needed";
}

TEST_F(MonitorUIEventData, ARequestSummaryListsItsEventsWithSuperGlobalsAsPhpValues)
{
    // The first function takes the request, a base URL for links and a code-tracing id; the second
    // needs only the request. The last call gives the first function too few arguments.
    HostRun r = run({call("kovo_monitor_ui_get_request_summary", {"req-1", "https://gui.example/issue", "ct-9"}),
                     call("kovo_monitor_ui_get_request_summary_2", {"req-1"}),
                     call("kovo_monitor_ui_get_request_summary", {"nothing", "", ""}),
                     call("kovo_monitor_ui_get_request_summary", {"req-1"})});
    const QJsonArray results = r.returnsOf("kovo_monitor_ui_get_request_summary");
    const QJsonValue order = keyOrder(r, "kovo_monitor_ui_get_request_summary");
    EXPECT_EQ(keys(order), (QStringList{"events-count", "code-tracing", "events"})) << dump(r).toStdString();
    EXPECT_EQ(keys(under(order, "events")), (QStringList{"0", "1", "2"}));
    const QJsonValue eventOrder = under(under(order, "events"), "0");
    EXPECT_EQ(keys(eventOrder), (QStringList{"type", "description", "super-globals", "debug-url", "severity", "backtrace"}));
    EXPECT_EQ(keys(under(eventOrder, "super-globals")), (QStringList{"GET", "POST", "COOKIE", "SESSION", "SERVER"}))
        << "the environment, files and raw POST data are never presented";
    EXPECT_EQ(keys(under(under(eventOrder, "backtrace"), "0")), (QStringList{"object", "class", "function", "file", "line"}));

    const QJsonObject summary = results.at(0).toObject();
    EXPECT_EQ(summary.value("events-count").toInt(), 3);
    EXPECT_EQ(summary.value("code-tracing"), QJsonValue("ct-9"));
    const QJsonArray events = summary.value("events").toArray();
    ASSERT_EQ(events.size(), 3);
    const QJsonObject eventA = events.at(0).toObject();
    // The type shown is the name of the matched rule, not the event type.
    EXPECT_EQ(eventA.value("type"), QJsonValue("Rule A"));
    EXPECT_EQ(eventA.value("description"), QJsonValue(""));
    // The link is the given URL with the issue id and the group id added as query parameters.
    EXPECT_EQ(eventA.value("debug-url"), QJsonValue(QString("https://gui.example/issue?issueId=%1&eventGroupId=%2")
                                                        .arg(a)
                                                        .arg(groupA[0])));
    EXPECT_EQ(eventA.value("severity"), QJsonValue("severe"));
    // The inner array n has the keys 0 and 1, so it arrives as a JSON list, while the outer one
    // with named keys arrives as an object. The empty POST array stays an array and does not
    // become null.
    EXPECT_EQ(eventA.value("super-globals").toObject(),
              (QJsonObject{{"GET", QJsonObject{{"q", "x"}, {"n", QJsonArray{1, 2}}}},
                           {"POST", QJsonArray()},
                           {"COOKIE", QJsonValue()},
                           {"SESSION", QJsonValue()},
                           {"SERVER", QJsonObject{{"REQUEST_URI", "/a"}}}}))
        << "arrays come back as PHP arrays, the stored object is refused";
    EXPECT_EQ(eventA.value("backtrace").toArray().at(0).toObject(),
              (QJsonObject{{"object", "shop"}, {"class", "Shop"}, {"function", "run"}, {"file", "/www/x.php"}, {"line", 12}}));
    EXPECT_EQ(events.at(1).toObject().value("description"), QJsonValue("Out of memory"));
    EXPECT_EQ(events.at(2).toObject().value("severity"), QJsonValue("NONE")) << "a severity without a name";

    const QJsonValue order2 = keyOrder(r, "kovo_monitor_ui_get_request_summary_2");
    // This variant has no code-tracing entry, and its events carry their group id where the other
    // has a link, so the caller can build links itself.
    EXPECT_EQ(keys(order2), (QStringList{"events-count", "events"}));
    EXPECT_EQ(keys(under(under(order2, "events"), "1")),
              (QStringList{"type", "description", "super-globals", "event-group-id", "severity", "backtrace"}));
    const QJsonObject summary2 = r.returnsOf("kovo_monitor_ui_get_request_summary_2").at(0).toObject();
    // The group id is a text here, while the group entries of the other functions give it as a
    // number.
    EXPECT_EQ(summary2.value("events").toArray().at(1).toObject().value("event-group-id"),
              QJsonValue(QString::number(eventB)));

    EXPECT_EQ(results.at(1).toObject(),
              (QJsonObject{{"events-count", 0}, {"code-tracing", ""}, {"events", QJsonArray()}}))
        << "no linked event; an empty code-tracing id counts as given";
    EXPECT_EQ(results.at(2), QJsonValue(false));
    EXPECT_TRUE(warned(r, "Wrong parameters passed to kovo_monitor_ui_get_request_summary() function"));
}

TEST_F(MonitorUIEventData, StoredTextsThatAreNoPlainArraysComeBackAsNull)
{
    HostRun r = run({call("kovo_monitor_ui_get_request_summary_2", {"req-hostile"})});
    const QJsonObject summary = r.returnsOf("kovo_monitor_ui_get_request_summary_2").at(0).toObject();
    const QJsonObject superGlobals = summary.value("events").toArray().at(0).toObject().value("super-globals").toObject();
    // Null marks a text that was refused, an empty array one that was read and had no elements.
    // SERVER is the second kind, so the refusals before it do not spoil it.
    EXPECT_EQ(superGlobals,
              (QJsonObject{{"GET", QJsonValue()}, {"POST", QJsonValue()}, {"COOKIE", QJsonValue()},
                           {"SESSION", QJsonValue()}, {"SERVER", QJsonArray()}}))
        << "nesting beyond the bound, an object inside an array, a text that is no serialize() text and an object\n"
        << dump(r).toStdString();
}

TEST_F(MonitorUIEventData, TheRequestTraceIsTheFirstDumpAmongTheRequestsEvents)
{
    // The requests are one with three events, one without any link, and one whose link leads to a
    // missing event. The last is also asked for its summary, as that fails with another message.
    HostRun r = run({call("kovo_monitor_ui_prepare_request_trace", {"req-1"}),
                     call("kovo_monitor_ui_prepare_request_trace", {"nothing"}),
                     caught(call("kovo_monitor_ui_prepare_request_trace", {"req-gone"})),
                     caught(call("kovo_monitor_ui_get_request_summary_2", {"req-gone"}))});
    const QJsonArray traces = r.returnsOf("kovo_monitor_ui_prepare_request_trace");
    // A's event comes first but has no dump, so the answer is the one of B.
    EXPECT_EQ(traces.at(0), QJsonValue("/dumps/b1.trx")) << dump(r).toStdString();
    EXPECT_TRUE(traces.at(1).isNull()) << "no linked event";
    EXPECT_EQ(traces.at(2), QJsonValue(false));
    EXPECT_TRUE(warned(r, "No Event found for ID: 99999"));
    EXPECT_EQ(r.returnsOf("kovo_monitor_ui_get_request_summary_2").at(0), QJsonValue(false));
    EXPECT_TRUE(warned(r, "No Issue found for issueId: 0"));
    // One for each of the two guarded calls; the request without a link raises nothing.
    EXPECT_EQ(r.events("catch").size(), 2);
    // The log names each event that is read, which makes visible how far the search went: B was
    // read, and C, whose dump would come too late, was not.
    EXPECT_TRUE(log().contains(QString("KMUIDbHandler::getEventData-> eventId = %1").arg(eventB))) << log().toStdString();
    EXPECT_FALSE(log().contains(QString("KMUIDbHandler::getEventData-> eventId = %1").arg(eventC)))
        << "the events after the first dump are not read";
}

TEST_F(MonitorUIEventData, AFailingAttributeStatementReadsAsNoAttributes)
{
    // Can only be done after SetUp(), because the writer and the DELETE there still need the
    // table.
    sql("DROP TABLE event_attributes");
    HostRun r = run({call("kovo_monitor_get_event_groups_attributes", oneList({groupA[0], eventB})),
                     call("kovo_monitor_get_issue_event_groups", {a, 1})});
    // The failed statement looks to the caller like events without attributes: an empty array, not
    // false.
    EXPECT_EQ(r.returnsOf("kovo_monitor_get_event_groups_attributes").at(0), QJsonValue(QJsonArray()))
        << dump(r).toStdString();
    EXPECT_TRUE(r.events("error").isEmpty()) << "no warning";
    EXPECT_FALSE(log().contains("getEventsAttributes:")) << "and no ERROR line";
    // With a limit of 1 the answer holds only the newest group.
    const QJsonObject group =
        r.returnsOf("kovo_monitor_get_issue_event_groups").at(0).toObject().value(QString::number(groupA[4])).toObject();
    EXPECT_EQ(group.value("17").toInt(), groupA[4]) << "the groups still come";
    // isNull() is false for a missing key, so this also requires key 6 to be present.
    EXPECT_TRUE(group.value("18").toObject().value("6").isNull());
}
