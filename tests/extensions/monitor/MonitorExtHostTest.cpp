// The monitor's event production in the request host: each report
// operation's gate and threshold, a first occurrence carrying the filtered
// request data against a withdrawn repeat, the privacy filter, the parsing of
// error texts and stack traces, and the tracer's latent window and dump gate
// shared by processes. Reports reach the events listener through the chain.

#include "HostScript.h"
#include "KMEventsReport.h"
#include "KMMapAllocator.h"
#include "KMTShmHash.h"
#include "TestEventsListener.h"
#include "TestFiles.h"
#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <functional>
#include <memory>

namespace {

using HostScript::dump;

typedef TestKovoHost::Result HostRun;

// One enabled rule for each rule type, with empty conditions so that no condition can hold an
// event back. Only the function error rule names an action.
const char *const s_rules = R"([{"app-id":-1,"rules":[
 {"rule-id":1,"rule-name":"Custom","rule-parent-id":-1,"app-id":-1,"rule-type":"custom","enabled":true,"description":"","severity":0,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]},
 {"rule-id":2,"rule-name":"Slow function","rule-parent-id":-1,"app-id":-1,"rule-type":"function-slow-exec","enabled":true,"description":"","severity":1,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]},
 {"rule-id":3,"rule-name":"Function error","rule-parent-id":-1,"app-id":-1,"rule-type":"function-error","enabled":true,"description":"","severity":1,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[{"action-type":1}]},
 {"rule-id":4,"rule-name":"Slow request","rule-parent-id":-1,"app-id":-1,"rule-type":"request-slow-exec","enabled":true,"description":"","severity":1,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]},
 {"rule-id":5,"rule-name":"Memory","rule-parent-id":-1,"app-id":-1,"rule-type":"request-large-mem-usage","enabled":true,"description":"","severity":1,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]},
 {"rule-id":6,"rule-name":"Output","rule-parent-id":-1,"app-id":-1,"rule-type":"request-relative-large-out-size","enabled":true,"description":"","severity":1,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]},
 {"rule-id":7,"rule-name":"PHP error","rule-parent-id":-1,"app-id":-1,"rule-type":"kovo-error","enabled":true,"description":"","severity":1,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]},
 {"rule-id":8,"rule-name":"Java","rule-parent-id":-1,"app-id":-1,"rule-type":"java-exception","enabled":true,"description":"","severity":1,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]}
]}])";

// Builds a scripted call of mt_report: the operation name first, its own arguments as a nested
// array behind it. use_result makes the return value show up in returnsOf("mt_report"), which the
// tests use to see whether the monitor accepted the report. The line becomes the event's location
// line, so two reports that should count as different occurrences need different lines.
QJsonObject report(const char *op, const QJsonArray& args, int line)
{
    return QJsonObject{{"call", "mt_report"}, {"args", QJsonArray{op, args}}, {"use_result", true}, {"line", line}};
}

// Builds the call that sets thresholds and the enabled bits. Each script that reports runs it
// before its first report. It has no use_result, and the tests read returns by function name, so
// it does not shift the indices of the mt_report results.
QJsonObject config(const QJsonObject& values)
{
    return QJsonObject{{"call", "mt_config"}, {"args", QJsonArray{values}}};
}

// The thresholds the reported numbers are chosen against. A plain threshold has to be exceeded:
// with function_slow at 100, a value of 100 is refused and 101 passes. The min_* values are
// inclusive floors for the relative operations: a first argument of 9 is refused whatever its
// percentage, 10 goes on to the percentage check.
const QJsonObject s_allEnabled{{"enabled", 255},  {"function_slow", 100}, {"request_slow", 1000},
                               {"request_relative_slow", 50}, {"large_mem", 5000}, {"relative_mem", 20},
                               {"relative_out", 30}, {"kovo_error", 2},     {"min_exec", 10},
                               {"min_mem", 10},   {"min_out", 10}};

// One installation of the monitor's pieces: shared memory, events socket,
// rules and privacy files in directories of the test's own.
class MonitorExtHost : public ::testing::Test
{
protected:
    // Prepares the directory, the listener and the files before a host is started, because
    // options() reads _rules, _conf and the socket path. When an ASSERT fails here, gtest skips
    // the test body but still calls TearDown.
    void SetUp() override
    {
        ASSERT_TRUE(_tmp.isValid());
        // Set in the test's own environment, so that child processes inherit it and the shared
        // memory objects the test opens itself work with the same directory as theirs.
        qputenv("KOVO_TMPDIR", QFile::encodeName(_tmp.path()));
        _listener.reset(new TestEventsListener(_tmp.filePath("events.sock")));
        ASSERT_TRUE(_listener->isListening());
        ASSERT_TRUE(TestEventsListener::writeCollectorStamp(QDateTime::currentSecsSinceEpoch()));
        _rules = TestFiles::write(_tmp.filePath("monitor_rules.json"), s_rules);
        _conf = _tmp.filePath("etc");
        // The pattern matches without regard to case: it covers both "password" in a query and
        // "UserPassword" in a form body.
        TestFiles::write(_conf + "/kovo_privacy_keys.txt", "# names never reported\n*pass*\n");
        TestFiles::write(_conf + "/kovo_privacy_regex.txt", "\\d{4}-\\d{4}-\\d{4}-\\d{4}\n");
        // A function listed here has its arguments masked in the event, which the login test
        // relies on.
        TestFiles::write(_conf + "/kovo_privacy_functions.txt", "login\nAuth::*\n");
    }
    // Runs before the fixture's members are destroyed, so the temporary directory still exists
    // while the semaphores keyed in it are looked up and removed. Resetting the listener is
    // harmless if SetUp stopped before creating it, since a unique_ptr may be reset when empty.
    void TearDown() override
    {
        _listener.reset();
        TestEventsListener::removeCollectorStamp();
        TestFiles::removeSemaphoresKeyedIn(_tmp.path());
        qunsetenv("KOVO_TMPDIR");
    }

    // Builds the host's command line: the two extensions, then settings that point to files of
    // this fixture, then the test's own settings, each behind its own -d.
    QStringList options(const QStringList& defines = QStringList()) const
    {
        QStringList o{"-m", KOVO_MONITOREXT_TEST_EXT, "-z", KOVO_CALLTRACE_EXT, "-d",
                      "kovo_calltrace.log_file=" + _tmp.filePath("code_tracing.log"), "-d",
                      "kovo_calltrace.override_functions=strlen", "-d", "kovo_mtest.rules_file=" + _rules,
                      "-d", "kovo_mtest.events=" + _listener->unixPath(), "-d", "kovo.conf_dir=" + _conf};
        for (const QString& d : defines) {
            o << "-d" << d;
        }
        return o;
    }

    // Runs the requests one after another in a single host process, so state the monitor keeps per
    // process carries over from one request to the next; a second call of run() starts without it.
    // A bad exit code is recorded with the host's stderr, and the result is still returned for the
    // caller's checks.
    HostRun run(const QJsonArray& requests, const QStringList& defines = QStringList())
    {
        HostRun r = TestKovoHost::run(requests, options(defines));
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }

    // The events of the report the listener received `index`-th.
    std::unique_ptr<KMEventsReport> received(int index)
    {
        // Waits up to a minute, as the report comes from another process. The index counts frames
        // over the listener's whole life, so a second run() in the same test continues the
        // numbering. These are EXPECT checks because an ASSERT can't be used in a function that
        // returns a value; after a failure the caller gets a report that may not be filled.
        EXPECT_TRUE(_listener->waitForFrames(index + 1, 60000));
        std::unique_ptr<KMEventsReport> r(new KMEventsReport(0, 0));
        EXPECT_TRUE(_listener->decodeFrame(index, *r));
        return r;
    }

    // Declared first and so destroyed last, after the listener whose socket lies in this
    // directory.
    QTemporaryDir _tmp;
    std::unique_ptr<TestEventsListener> _listener;
    QString _rules;
    QString _conf;
};

// Collects the events that still stand, leaving out those marked deleted. The pointers refer into
// the report, so the caller has to keep the report alive for as long as it uses them; the tests
// hold it in a local variable for that reason.
QList<const KMEvent *> eventsOf(const KMEventsReport& report)
{
    QList<const KMEvent *> out;
    for (auto it = report.eventsBegin(); it != report.eventsEnd(); ++it) {
        if (!it->isDeleted()) {
            out.append(&*it);
        }
    }
    return out;
}

} // namespace

// Feeds pairs of values around each limit through one request and compares each return with the
// table, then checks that the listener got exactly the accepted events. A second request shows the
// two ways to switch a type off.
TEST_F(MonitorExtHost, EachReportOperationHasItsGateAndStrictThreshold)
{
    struct Row {
        const char *op;
        QJsonArray args;
        bool reported;
    } rows[] = {
        {"function_slow", {100}, false},          {"function_slow", {101}, true},
        {"request_slow", {1000}, false},          {"request_slow", {1001}, true},
        {"request_relative_slow", {10, 5.0, 50.0}, false}, {"request_relative_slow", {9, 5.0, 99.0}, false},
        {"large_mem", {5000}, false},             {"large_mem", {5001}, true},
        {"relative_mem", {10, 1.0, 20.0}, false}, {"relative_mem", {9, 1.0, 99.0}, false},
        {"relative_out", {9, 1.0, 99.0}, false},  {"relative_out", {10, 1.0, 31.0}, true},
        {"kovo_error", {8, "notice", "/a.php", 3, ""}, false}, {"kovo_error", {2, "warning", "/a.php", 3, ""}, true},
        {"should_kovo_error", {8}, false},        {"should_kovo_error", {2}, true},
        {"generic", {64, "x"}, false},            {"custom", {"C", "text", "data", 2}, true},
        {"function_error", {"failed"}, true},     {"java_exception", {2, "java.lang.X: bad", "/a.php", 4}, true},
    };
    QJsonArray script{config(s_allEnabled)};
    int line = 10;
    for (const Row& row : rows) {
        // Each row gets its own line, starting at 10, so that function level events differ in
        // location and a later row is not taken for a repeat of an earlier one.
        script.append(report(row.op, row.args, line++));
    }
    // A threshold of 0 disables its type even with the bit set; no bit, no event.
    QJsonObject zero = s_allEnabled;
    zero.insert("request_slow", 0);
    // 255 without 0x4 is 251. That bit gates function_error, so its report is refused, while
    // request_slow still has its bit and is refused by the threshold of 0 alone. The custom_ex
    // report passes and shows that reporting as such still works in this request.
    zero.insert("enabled", 255 & ~0x4);
    QJsonArray second{config(zero), report("request_slow", {99999}, 10), report("function_error", {"x"}, 11),
                      report("custom_ex", {"C", "t", "Custom", "d"}, 12)};
    HostRun r = run({QJsonObject{{"script", script}}, QJsonObject{{"script", second}}});
    QJsonArray results = r.returnsOf("mt_report", 0);
    ASSERT_EQ(results.size(), int(sizeof rows / sizeof rows[0])) << dump(r).toStdString();
    // Returns come back in script order, one for each row, so the same index serves both lists.
    for (int i = 0; i < results.size(); i++) {
        EXPECT_EQ(results.at(i).toBool(), rows[i].reported) << rows[i].op << " row " << i;
    }
    QJsonArray disabled = r.returnsOf("mt_report", 1);
    EXPECT_EQ(disabled, (QJsonArray{false, false, true}));

    auto first = received(0);
    int kept = 0;
    for (const Row& row : rows) {
        // should_kovo_error only answers whether an error would be reported and leaves no event,
        // so it is not counted: nine rows return true, eight events remain. Wrapping the name in a
        // QByteArray compares the text instead of the pointers.
        kept += row.reported && QByteArray(row.op) != "should_kovo_error" ? 1 : 0;
    }
    EXPECT_EQ(eventsOf(*first).size(), kept);

    // The relative request events share their type with the absolute ones
    // (and so their key): a process of their own shows their passing side.
    QJsonArray relative{config(s_allEnabled), report("request_relative_slow", {10, 5.0, 50.5}, 3),
                        report("relative_mem", {10, 1.0, 21.0}, 4), report("relative_out", {10, 1.0, 30.0}, 5)};
    r = run({QJsonObject{{"script", relative}}});
    // A first argument of 10 meets the floor of 10 in all three calls, so the percentage decides:
    // 50.5 is above 50 and 21 above 20, but 30.0 only equals the limit of 30 and is refused.
    EXPECT_EQ(r.returnsOf("mt_report"), (QJsonArray{true, true, false})) << dump(r).toStdString();
}

// With disable_on_function_slow set, an accepted slow function suppresses the slow request event,
// although 5000 is well above the limit of 1000. The second request runs in the same process and
// reports again, so the suppression has to be reset between requests.
TEST_F(MonitorExtHost, RequestSlowEventsGiveWayToASlowFunctionForOneRequest)
{
    QJsonObject c = s_allEnabled;
    c.insert("disable_on_function_slow", 1);
    QJsonArray script{config(c), report("function_slow", {500}, 3), report("request_slow", {5000}, 4)};
    QJsonArray next{config(c), report("request_slow", {5000}, 4)};
    HostRun r = run({QJsonObject{{"script", script}}, QJsonObject{{"script", next}}});
    EXPECT_EQ(r.returnsOf("mt_report", 0), (QJsonArray{true, false}));
    EXPECT_EQ(r.returnsOf("mt_report", 1), (QJsonArray{true}));
}

TEST_F(MonitorExtHost, AFirstOccurrenceCarriesRequestDataAndARepeatIsWithdrawn)
{
    QJsonObject failing{{"call", "checkout"},
                        {"file", "/app/cart.php"},
                        {"def_line", 20},
                        {"args", QJsonArray{"basket", 3}},
                        {"body", QJsonArray{report("function_error", {"no stock"}, 22)}}};
    QJsonObject again = failing;
    again.insert("line", 6);
    failing.insert("line", 5);
    QJsonObject request{{"method", "POST"},
                        {"uri", "/cart.php?step=2"},
                        {"file", "/app/index.php"},
                        {"headers", QJsonObject{{"Host", "shop.example"}}},
                        {"server", QJsonObject{{"SERVER_PORT", "80"}}},
                        {"body", "item=42&qty=1"},
                        {"script", QJsonArray{config(s_allEnabled), failing, again}}};
    HostRun r = run({request});
    EXPECT_EQ(r.returnsOf("mt_report"), (QJsonArray{true, false})) << dump(r).toStdString();
    auto sent = received(0);
    QList<const KMEvent *> events = eventsOf(*sent);
    // Checks for at least one event and not for exactly one, since the repeat may leave an entry
    // of its own; the count of events with a backtrace further down decides.
    ASSERT_GE(events.size(), 1);
    const KMEvent& first = *events.first();
    EXPECT_EQ(first.getEventType(), KMonitorDefines::ET_FUNCTION_ERROR);
    EXPECT_EQ(first.getAttErrorString(), "no stock");
    EXPECT_EQ(first.getLocFileName(), "/app/cart.php");
    EXPECT_EQ(first.getLocLine(), 22);
    EXPECT_EQ(first.getLocFunctionName(), "checkout");
    // Arguments arrive in PHP's serialized form, where a string carries its byte length (s:6 for
    // "basket") and an integer does not.
    EXPECT_EQ(first.getFunctioArgs(), (QList<QByteArray>{"s:6:\"basket\";", "i:3;"}));
    ASSERT_EQ(first.getBacktrace().size(), 2);
    EXPECT_EQ(first.getBacktrace().at(0)._functionName, "checkout");
    EXPECT_EQ(first.getBacktrace().at(1)._functionName, "main");
    EXPECT_EQ(first.getBacktrace().at(1)._line, 5);
    const KMRequest& req = sent->getRequest();
    // The form body is split into fields and each value stays a string, so 42 is sent as s:2:"42"
    // and not as an integer.
    EXPECT_EQ(req.getSgPOST(), "a:2:{s:4:\"item\";s:2:\"42\";s:3:\"qty\";s:1:\"1\";}");
    // The raw body is kept next to the parsed fields as one string; "item=42&qty=1" is 13 bytes
    // long.
    EXPECT_EQ(req.getSgRAWPOSTDATA(), "s:13:\"item=42&qty=1\";");
    EXPECT_EQ(req.getSgGET(), "a:1:{s:4:\"step\";s:1:\"2\";}");
    EXPECT_EQ(req.getUri(), "/cart.php") << "reported without its query";
    EXPECT_EQ(req.getScriptName(), "/app/index.php");
    EXPECT_EQ(req.getPhpVersion(), "7.1");
    // The repeat only counts: no second full event.
    int full = 0;
    for (const KMEvent *e : events) {
        full += e->getBacktrace().isEmpty() ? 0 : 1;
    }
    EXPECT_EQ(full, 1);
}

// Sends one request in which each filter has something to catch: names from the keys file, a card
// number for the value pattern, the arguments of a listed function, and a value longer than the
// cut length. The fields that match nothing have to come through unchanged.
TEST_F(MonitorExtHost, PrivacyMasksNamesValuesQueriesArgumentsAndCutsLongValues)
{
    QJsonObject login{{"call", "login"},
                      {"file", "/app/auth.php"},
                      {"def_line", 30},
                      {"args", QJsonArray{"alice", "hunter2", "x"}},
                      {"body", QJsonArray{report("function_error", {"denied"}, 31)}},
                      {"line", 5}};
    const QString note(150, 'n');
    QJsonObject request{{"method", "POST"},
                        {"uri", "/login.php?password=abc&page=2"},
                        {"file", "/app/index.php"},
                        {"headers", QJsonObject{{"Host", "shop.example"}, {"Cookie", "PHPSESSID=s3ss10n; theme=dark"}}},
                        {"server", QJsonObject{{"SERVER_PORT", "80"}, {"PHP_AUTH_PW", "topsecret"}}},
                        {"body", "user=alice&UserPassword=hunter2&card=1234-5678-9012-3456&note=" + note},
                        {"script", QJsonArray{config(s_allEnabled), login}}};
    // agg_query=1 keeps the query in the reported URI, where its masking can be seen; without it
    // the URI ends before the question mark. The cut length of 20 is small enough to show on the
    // 150 byte note, while the 15 byte mask fits and stays whole.
    HostRun r = run({request}, {"kovo.enable_privacy=1", "kovo_mtest.agg_query=1", "kovo_mtest.cut=20"});
    EXPECT_EQ(r.returnsOf("mt_report"), (QJsonArray{true})) << dump(r).toStdString();
    auto sent = received(0);
    const KMRequest& req = sent->getRequest();
    const QByteArray post = req.getSgPOST();
    EXPECT_TRUE(post.contains("s:12:\"UserPassword\";s:15:\"<BLOCKED_VALUE>\";")) << post.constData();
    EXPECT_TRUE(post.contains("s:4:\"card\";s:15:\"<BLOCKED_VALUE>\";")) << post.constData();
    // For a field, the marker counts towards the limit: 11 bytes of the value and the 9 bytes of
    // "...cut..." make 20. The raw body below is treated differently: 20 bytes are kept and the
    // marker is added behind them, which gives 29.
    EXPECT_TRUE(post.contains("s:4:\"note\";s:20:\"nnnnnnnnnnn...cut...\";")) << post.constData();
    EXPECT_TRUE(post.contains("s:4:\"user\";s:5:\"alice\";")) << post.constData();
    EXPECT_FALSE(post.contains("hunter2"));
    EXPECT_EQ(req.getUri(), "/login.php?password=<BLOCKED_VALUE>&page=2");
    // The raw body: its query masked, then cut behind L bytes with the marker.
    EXPECT_EQ(req.getSgRAWPOSTDATA(), "s:29:\"user=alice&UserPassw...cut...\";")
        << req.getSgRAWPOSTDATA().constData();
    EXPECT_FALSE(req.getSgSERVER().contains("topsecret"));
    EXPECT_FALSE(req.getSgCOOCKIES().contains("s3ss10n"));
    const QList<const KMEvent *> events = eventsOf(*sent);
    ASSERT_EQ(events.size(), 1);
    // The mask has a fixed length of six, so it does not give away that the arguments were 5, 7
    // and 1 characters long.
    EXPECT_EQ(events.first()->getFunctioArgs(),
              (QList<QByteArray>{"s:6:\"******\";", "s:6:\"******\";", "s:6:\"******\";"}));
}

// The reported URI is masked when a report needs it, not at every request
// start: a request without events never builds it, and a request that
// reports shows it masked as before.
TEST_F(MonitorExtHost, TheMaskedUriIsBuiltOnlyForARequestThatReports)
{
    // Reads a counter that runs on through the requests of one process.
    const QJsonObject builds{{"call", "mt_uri_builds"}, {"use_result", true}};
    auto request = [](const QJsonArray& script) {
        return QJsonObject{{"uri", "/login.php?password=abc&page=2"},
                           {"headers", QJsonObject{{"Host", "shop.example"}}},
                           {"script", script}};
    };
    // The second request reads the counter before it reports, so its own build can only be seen by
    // the third. The values 0, 0 and 1 therefore mean: nothing built for the silent first request,
    // one build for the reporting second, and none added by the third up to its reading.
    HostRun r = run({request({config(s_allEnabled), builds}),
                     request({builds, config(s_allEnabled), report("function_error", {"denied"}, 3)}),
                     request({builds})},
                    {"kovo.enable_privacy=1", "kovo_mtest.agg_query=1"});
    EXPECT_EQ(r.returnsOf("mt_report", 1), (QJsonArray{true})) << dump(r).toStdString();
    EXPECT_EQ(r.returnsOf("mt_uri_builds", 0), (QJsonArray{0}));
    EXPECT_EQ(r.returnsOf("mt_uri_builds", 1), (QJsonArray{0}));
    EXPECT_EQ(r.returnsOf("mt_uri_builds", 2), (QJsonArray{1}));
    // The first request has no events and sends no report, so frame 0 belongs to the second one.
    auto sent = received(0);
    EXPECT_EQ(sent->getRequest().getUri(), "/login.php?password=<BLOCKED_VALUE>&page=2");
}

// A path in UTF-8 reaches the report with its own bytes, masked or not: the
// issues module finds the request by what the browser asked for.
TEST_F(MonitorExtHost, NonAsciiUrisKeepTheirBytesThroughThePrivacyFilter)
{
    // The literals are split after \xBC because the letters "be" that follow are hex digits and
    // would otherwise be read as part of the escape.
    QJsonObject request{{"method", "GET"},
                        {"uri", QString::fromUtf8("/\xC3\xBC" "ber/epsilon.php?password=abc&q=\xC3\xA9t\xC3\xA9")},
                        {"headers", QJsonObject{{"Host", "gui.test"}}},
                        {"server", QJsonObject{{"SERVER_PORT", "80"}}},
                        {"script", QJsonArray{config(s_allEnabled), report("function_error", {"x"}, 3)}}};
    run({request}, {"kovo.enable_privacy=1", "kovo_mtest.agg_query=1"});
    auto sent = received(0);
    const KMRequest& req = sent->getRequest();
    const QByteArray masked("/\xC3\xBC" "ber/epsilon.php?password=<BLOCKED_VALUE>&q=\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(req.getUri(), masked);
    // The full URL is put together from the Host header and the masked URI; port 80 does not
    // appear in it.
    EXPECT_EQ(req.getFullUrl(), "http://gui.test" + masked);
    EXPECT_TRUE(req.getSgSERVER().contains(masked)) << req.getSgSERVER().constData();
    // The bytes C3 83 appear when the byte C3 is taken for a Latin-1 character and encoded to
    // UTF-8 a second time, so finding them would mean that the URI was converted twice.
    EXPECT_FALSE(req.getSgSERVER().contains("\xC3\x83")) << req.getSgSERVER().constData();
}

// Runs the same request twice, first with privacy off and then with it on but without the names
// file. The first run shows which credentials are masked regardless of the setting, the second
// that the value patterns do not depend on the names file.
TEST_F(MonitorExtHost, CredentialsAreMaskedWithPrivacyOffAndValuePatternsWithoutAKeysFile)
{
    QJsonObject request{{"method", "POST"},
                        {"uri", "/pay.php"},
                        {"headers", QJsonObject{{"Host", "shop.example"}, {"Cookie", "PHPSESSID=s3ss10n; theme=dark"},
                                                {"Authorization", "Basic dXNlcjpwdw=="}}},
                        {"server", QJsonObject{{"SERVER_PORT", "80"}, {"PHP_AUTH_PW", "topsecret"}}},
                        {"body", "UserPassword=hunter2&card=1234-5678-9012-3456"},
                        {"script", QJsonArray{config(s_allEnabled), report("function_error", {"x"}, 3)}}};
    HostRun r = run({request});
    auto sent = received(0);
    const KMRequest& off = sent->getRequest();
    EXPECT_FALSE(off.getSgSERVER().contains("topsecret")) << off.getSgSERVER().constData();
    EXPECT_FALSE(off.getSgSERVER().contains("dXNlcjpwdw")) << off.getSgSERVER().constData();
    EXPECT_FALSE(off.getSgSERVER().contains("s3ss10n")) << off.getSgSERVER().constData();
    // Only the session cookie's value is replaced; its name stays, and so does the theme cookie
    // beside it.
    EXPECT_TRUE(off.getSgCOOCKIES().contains("s:9:\"PHPSESSID\";s:15:\"<BLOCKED_VALUE>\";")) << off.getSgCOOCKIES().constData();
    EXPECT_TRUE(off.getSgCOOCKIES().contains("s:4:\"dark\"")) << "other cookies stay";
    EXPECT_TRUE(off.getSgPOST().contains("hunter2")) << "with privacy off names are not filtered";

    // Privacy on, no keys file: the value patterns still apply.
    QFile::remove(_conf + "/kovo_privacy_keys.txt");
    TestFiles::write(_conf + "/kovo_privacy_keys.txt.off", "");
    run({request}, {"kovo.enable_privacy=1"});
    // Frame 1, because the listener already holds the report of the first run. The card number
    // matches the pattern, and since the raw body is a single value, the whole of it is replaced
    // and not just the matching part.
    auto second = received(1);
    EXPECT_EQ(second->getRequest().getSgRAWPOSTDATA(), "s:6:\"******\";")
        << second->getRequest().getSgRAWPOSTDATA().constData();
}

// Sends three texts or stacks of different origin through one request and checks how each is taken
// apart into message, location and frames.
TEST_F(MonitorExtHost, ErrorTextsJavaExceptionsAndExceptionStacksAreParsed)
{
    const QString uncaught = "Uncaught exception 'LoginError' with message 'bad login' in /app/auth.php:12\nStack trace:\n#0 {main}";
    const QString java = "java.lang.IllegalStateException: closed\n"
                         "  at com.shop.Pool.get(Pool.java:10)\n in /app/bridge.php on line 7\n"
                         "Stack trace:\n"
                         "#0 /app/bridge.php(7): Bridge->call('x')\n"
                         "#1 [internal function]: Pool::get()\n"
                         "#2 /app/index.php(3): run()\n"
                         "#3 {main}";
    QJsonObject thrower{{"call", "g"},
                        {"file", "/app/lib.php"},
                        {"def_line", 40},
                        {"body", QJsonArray{QJsonObject{{"throw", "RuntimeException"}, {"message", "boom"}, {"line", 41}}}},
                        {"line", 8}};
    QJsonArray script{config(s_allEnabled),
                      report("kovo_error", {2, uncaught, "/app/auth.php", 12, "login"}, 3),
                      report("java_exception", {2, java, "/app/bridge.php", 7}, 4),
                      QJsonObject{{"try", QJsonArray{thrower}}, {"catch", "Exception"}, {"handler", QJsonArray{report("custom", {"C", "after", "", -2}, 9)}}}};
    HostRun r = run({QJsonObject{{"file", "/app/index.php"}, {"script", script}}});
    EXPECT_EQ(r.returnsOf("mt_report"), (QJsonArray{true, true, true})) << dump(r).toStdString();
    auto sent = received(0);
    QList<const KMEvent *> events = eventsOf(*sent);
    ASSERT_EQ(events.size(), 3);
    // The message ends before " in /app/auth.php:12"; the file, the line and the stack text behind
    // it are not part of it.
    EXPECT_EQ(events[0]->getAttErrorString(), "Uncaught exception 'LoginError' with message 'bad login'");
    EXPECT_EQ(events[0]->getLocFunctionName(), "login") << "the location function was main";

    const KMEvent& j = *events[1];
    // The Java text is split in three: the first line is the error, the "at" lines become the Java
    // backtrace with their indent removed, and the numbered lines become frames.
    EXPECT_EQ(j.getAttErrorString(), "java.lang.IllegalStateException: closed");
    EXPECT_EQ(j.getAttJavaBacktrace(), "at com.shop.Pool.get(Pool.java:10)");
    EXPECT_EQ(j.getLocFileName(), "/app/bridge.php");
    EXPECT_EQ(j.getLocLine(), 7);
    EXPECT_EQ(j.getLocFunctionName(), "main");
    // The finalize stage adds the engine's stack behind the parsed frames.
    ASSERT_GE(j.getBacktrace().size(), 3);
    EXPECT_EQ(j.getBacktrace().at(0)._className, "Bridge");
    EXPECT_EQ(j.getBacktrace().at(0)._functionName, "call");
    EXPECT_EQ(j.getBacktrace().at(1)._fileName, "");
    EXPECT_EQ(j.getBacktrace().at(1)._line, 0);
    EXPECT_EQ(j.getBacktrace().at(1)._functionName, "Pool::get");
    EXPECT_EQ(j.getBacktrace().at(2)._functionName, "run");

    // After a thrown exception the stack is the exception's.
    const KMEvent& c = *events[2];
    ASSERT_EQ(c.getBacktrace().size(), 2);
    EXPECT_EQ(c.getBacktrace().at(0)._functionName, "g");
    EXPECT_EQ(c.getBacktrace().at(0)._fileName, "/app/lib.php");
    EXPECT_EQ(c.getBacktrace().at(0)._line, 41);
    EXPECT_EQ(c.getBacktrace().at(1)._functionName, "main");
    EXPECT_EQ(c.getBacktrace().at(1)._line, 8);
}

// The function's argument is an object, so building the event has to serialize it, and the host
// attempts a report during that step. The note with 0 shows that the inner attempt was refused;
// the single event with the text "x" shows that it left no trace in the report.
TEST_F(MonitorExtHost, SerializingAValueDoesNotReenterTheReporter)
{
    QJsonObject f{{"call", "store"},
                  {"args", QJsonArray{QJsonObject{{"$object", "Basket"}, {"props", QJsonObject{{"n", 1}}}}}},
                  {"body", QJsonArray{report("function_error", {"x"}, 3)}},
                  {"line", 2}};
    HostRun r = run({QJsonObject{{"script", QJsonArray{config(s_allEnabled), f}}}});
    EXPECT_EQ(r.returnsOf("mt_report"), (QJsonArray{true})) << dump(r).toStdString();
    QStringList notes = r.notes();
    EXPECT_TRUE(notes.contains("watched serialize reported 0")) << notes.join("|").toStdString();
    EXPECT_FALSE(notes.contains("watched serialize reported 1"));
    auto sent = received(0);
    QList<const KMEvent *> events = eventsOf(*sent);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.first()->getAttErrorString(), "x");
    ASSERT_EQ(events.first()->getFunctioArgs().size(), 1);
    EXPECT_TRUE(events.first()->getFunctioArgs().first().startsWith("s:")) << "the object's text, serialized as a string";
}

namespace {

// Whether a record entry is a call of the code tracer's function.
bool isTracerCall(const QJsonObject& e, const char *function)
{
    // A record entry without these keys yields an undefined value, which equals no string, so
    // entries of other kinds are passed over without a check of their own.
    return e.value("ev") == "icall" && e.value("function") == function;
}

// The monitor's calls of the code tracer's "kovo_calltrace_event" or "kovo_calltrace_dump".
int countEvents(const HostRun& r, const char *function, int request)
{
    int n = 0;
    for (const QJsonValue& e : r.requestRecord(request)) {
        n += isTracerCall(e.toObject(), function) ? 1 : 0;
    }
    return n;
}

// The values given to the tracer's switch in one request, in order. Changes recorded for other
// stages are left out, so the tests can compare the whole list with a single value.
QStringList traceEnableValues(const HostRun& r, int request)
{
    QStringList values;
    for (const QJsonValue& e : r.requestRecord(request)) {
        const QJsonObject o = e.toObject();
        if (o.value("ev") == "ini" && o.value("name") == "kovo_calltrace.trace_enable" && o.value("stage").toInt() == 4) {
            values << e.toObject().value("value").toString();
        }
    }
    return values;
}

} // namespace

// Two different errors in one request share one dump, and the key of the dumped event is then
// blocked for other processes until its stored time has passed. The test moves that time by
// writing to the shared hash itself.
TEST_F(MonitorExtHost, TracingAlwaysDumpsOnceForTheRequestAndOncePerKeyAcrossProcesses)
{
    QJsonArray script{config(s_allEnabled), report("function_error", {"a"}, 3), report("function_error", {"b"}, 4),
                      QJsonObject{{"call", "mt_events"}, {"use_result", true}}};
    const QStringList defines{"kovo_mtest.trace_mode=1", "kovo_mtest.ttl=300"};
    HostRun r = run({QJsonObject{{"script", script}}}, defines);
    // value(0) gives an empty string if nothing was recorded, so a missing entry fails the
    // comparison instead of reading past the list's end.
    EXPECT_EQ(traceEnableValues(r, 0).value(0), "1") << dump(r).toStdString();
    EXPECT_EQ(countEvents(r, "kovo_calltrace_dump", 0), 1);
    EXPECT_EQ(countEvents(r, "kovo_calltrace_event", 0), 1);
    QJsonArray events = r.returnsOf("mt_events").at(0).toArray();
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events.at(0).toObject().value("tracing_event_id").toInt(), 1);
    EXPECT_EQ(events.at(1).toObject().value("tracing_event_id").toInt(), 1) << "the second event shares the dump";

    // Other processes of the node: the keys were dumped within the TTL.
    QList<QProcess *> hosts;
    // The same text and line as the first report above, so these processes arrive at the key that
    // has already been dumped.
    QJsonArray one{QJsonObject{{"script", QJsonArray{config(s_allEnabled), report("function_error", {"a"}, 3)}}}};
    for (int i = 0; i < 3; i++) {
        HostRun other = run(one, defines);
        EXPECT_EQ(countEvents(other, "kovo_calltrace_event", 0), 0) << "process " << i;
    }
    // Once the key's time has passed, the next event gets a dump again.
    auto sent = received(0);
    // The event's aggregation key is also its key in the dump hash.
    const QByteArray key = eventsOf(*sent).first()->getAggKey();
    ASSERT_FALSE(key.isEmpty());
    {
        KMTShmHash hash("MonitorDumpHash");
        ASSERT_TRUE(hash.create(5242880));
        // The lock is held only within this block, so it is released before the next host process
        // needs the hash.
        KMTShmHashLocker locker(hash);
        QByteArray stored;
        ASSERT_TRUE(hash.value(key, stored));
        const quint32 allowedAt = stored.toUInt();
        // The stored value is a decimal time in seconds from which the key may be dumped again:
        // the moment of the dump plus the TTL of 300. Asking for 250 leaves 50 seconds for the
        // runs in between.
        EXPECT_GE(allowedAt, quint32(QDateTime::currentSecsSinceEpoch() + 250));
        // Puts the time one second into the past, so the expiry can be tested without waiting for
        // the TTL.
        ASSERT_TRUE(hash.insert(key, QByteArray::number(quint32(QDateTime::currentSecsSinceEpoch() - 1))));
    }
    HostRun later = run(one, defines);
    EXPECT_EQ(countEvents(later, "kovo_calltrace_event", 0), 1);
    {
        KMTShmHash hash("MonitorDumpHash");
        ASSERT_TRUE(hash.create(5242880));
        KMTShmHashLocker locker(hash);
        // toUInt() turns this text into 0, which would look like a time long past and allow the
        // dump, so the gate has to tell a failed conversion from an old time.
        ASSERT_TRUE(hash.insert(key, "not a number"));
    }
    HostRun blocked = run(one, defines);
    EXPECT_EQ(countEvents(blocked, "kovo_calltrace_event", 0), 0) << "a value that is no number blocks the key";
}

// Starts four processes that report the same key at once. Looking a key up and storing its new
// time have to happen as one step between processes; otherwise two of them could both find the key
// free and both dump.
TEST_F(MonitorExtHost, ConcurrentProcessesDumpAKeyOnlyOnce)
{
    QJsonArray one{QJsonObject{{"script", QJsonArray{config(s_allEnabled), report("function_error", {"a"}, 3)}}}};
    const QStringList opts = options({"kovo_mtest.trace_mode=1", "kovo_mtest.ttl=300"});
    // The scenario file is written by hand because run() waits for its host to end, and here the
    // processes have to overlap.
    QJsonDocument doc(QJsonObject{{"requests", one}});
    QString scenario = TestFiles::write(_tmp.filePath("one.json"), doc.toJson());
    QList<QProcess *> processes;
    for (int i = 0; i < 4; i++) {
        QProcess *p = new QProcess;
        p->start(TestKovoHost::program(), opts + QStringList{scenario});
        processes.append(p);
    }
    int dumps = 0;
    for (QProcess *p : processes) {
        ASSERT_TRUE(p->waitForFinished(120000));
        QJsonObject out = QJsonDocument::fromJson(p->readAllStandardOutput()).object();
        // Adds up the dumps of all four records, since it does not matter which process comes
        // first.
        for (const QJsonValue& e : out.value("requests").toArray().at(0).toObject().value("record").toArray()) {
            dumps += isTracerCall(e.toObject(), "kovo_calltrace_event") ? 1 : 0;
        }
        delete p;
    }
    EXPECT_EQ(dumps, 1);
}

// In this mode an event does not dump its own request but opens a time window, here 120 seconds,
// in which later requests are traced. The first request therefore runs with the switch at 0 and
// the second at 1.
TEST_F(MonitorExtHost, LatentTracingOpensAWindowForTheNextRequests)
{
    const QStringList defines{"kovo_mtest.trace_mode=2", "kovo_mtest.trace_duration=120"};
    QJsonArray first{config(s_allEnabled), report("function_error", {"a"}, 3)};
    // A different text and line, so that the second event is a first occurrence too.
    QJsonArray next{config(s_allEnabled), report("function_error", {"b"}, 4)};
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    HostRun r = run({QJsonObject{{"script", first}}, QJsonObject{{"script", next}}}, defines);
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    EXPECT_EQ(traceEnableValues(r, 0), QStringList{"0"}) << dump(r).toStdString();
    EXPECT_EQ(countEvents(r, "kovo_calltrace_event", 0), 0) << "the request that opens the window is not collected";
    EXPECT_EQ(traceEnableValues(r, 1), QStringList{"1"});
    EXPECT_EQ(countEvents(r, "kovo_calltrace_event", 1), 1);

    KMMapAllocator stamp;
    // attach() is used and not create(), so the check fails unless the host has made the segment;
    // it must also have outlived the host process.
    ASSERT_TRUE(stamp.attach("MonitorLatentTimestamp"));
    const qint64 end = *static_cast<const qint64 *>(stamp.baseAddress());
    // The end of the window is set at an unknown moment during the run, so it is bounded by the
    // times taken before and after it, each plus 120.
    EXPECT_GE(end, before + 120);
    EXPECT_LE(end, after + 120);
}

TEST_F(MonitorExtHost, AFullDumpHashMakesRoomFromExpiredKeysAndOtherwiseRefusesTheDump)
{
    // A small hash made before the processes come: they attach it as it is.
    const quint32 now = quint32(QDateTime::currentSecsSinceEpoch());
    // Inserts numbered keys until the hash refuses one, which leaves it full whatever an entry
    // costs. The numbers run from 0 without a gap, and the later loop relies on that to find them
    // again. More than five entries have to fit, so that a hash refusing from the start is not
    // taken for a full one.
    auto fill = [&](quint32 value) {
        KMTShmHash hash("MonitorDumpHash");
        EXPECT_TRUE(hash.create(2048));
        KMTShmHashLocker locker(hash);
        int stored = 0;
        while (hash.insert("filler-" + QByteArray::number(stored), QByteArray::number(value))) {
            stored++;
        }
        EXPECT_GT(stored, 5);
    };
    QJsonArray one{QJsonObject{{"script", QJsonArray{config(s_allEnabled), report("function_error", {"a"}, 3)}}}};
    const QStringList defines{"kovo_mtest.trace_mode=1", "kovo_mtest.ttl=300"};

    // An hour ahead, so no filler can expire during the test and nothing may be dropped to make
    // room.
    fill(now + 3600);
    HostRun full = run(one, defines);
    EXPECT_EQ(countEvents(full, "kovo_calltrace_event", 0), 0) << "no room: no dump, the limit holds";

    {
        KMTShmHash hash("MonitorDumpHash");
        ASSERT_TRUE(hash.create(2048));
        KMTShmHashLocker locker(hash);
        // Every filler has expired now.
        int i = 0;
        while (hash.isExist("filler-" + QByteArray::number(i))) {
            // Overwrites each filler with a time ten seconds before the start of the test. The
            // hash stays as full as before, so the next dump is possible only if expired entries
            // are removed first.
            hash.insert("filler-" + QByteArray::number(i), QByteArray::number(now - 10));
            i++;
        }
    }
    HostRun room = run(one, defines);
    EXPECT_EQ(countEvents(room, "kovo_calltrace_event", 0), 1) << dump(room).toStdString();
    KMTShmHash hash("MonitorDumpHash");
    ASSERT_TRUE(hash.create(2048));
    EXPECT_FALSE(hash.isExist("filler-0")) << "expired entries were dropped";
}
