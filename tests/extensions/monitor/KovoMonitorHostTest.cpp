// The monitor extension loaded by the request host from its built shared
// object into a fresh installation: what start-up registers, when it turns
// the monitor off, the request lifecycle with the rules file and
// conf.d/monitor.ini read again while the process runs, and the PHP functions
// whose reports reach the events listener.

#include "HostScript.h"
#include "KMEventsReport.h"
#include "SwitchWords.h"
#include "TestEventsListener.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QDir>
#include <QtCore/QMap>

#include <unistd.h>

#include <memory>

namespace {

using HostScript::call;

typedef TestKovoHost::Result HostRun;

// Assembles the rule by plain concatenation with nothing escaped: name and type must hold no quote
// or backslash, and actions and conditions must already be JSON arrays. The rest is fixed for
// these tests: no parent (-1), app-id -1, enabled, severity 1. A rule made without conditions
// depends on its type alone, as the two custom rules below do.
QByteArray rule(int id, const char *name, const char *type, const char *actions = "[]", const char *conditions = "[]")
{
    return QByteArray("{\"rule-id\":") + QByteArray::number(id) + ",\"rule-name\":\"" + name
        + "\",\"rule-parent-id\":-1,\"app-id\":-1,\"rule-type\":\"" + type
        + "\",\"enabled\":true,\"description\":\"\",\"severity\":1,\"rule-url\":\"\",\"rule-creator\":\"gui\","
          "\"conditions\":"
        + conditions + ",\"actions\":" + actions + "}";
}

// Puts the rules under a single entry with app-id -1, the same id that rule() writes into each of
// them. An empty list still gives valid JSON, with an empty rules array.
QByteArray rules(const QList<QByteArray>& list)
{
    QByteArray joined;
    // The comma goes before an element, and only once something has been joined, so the list has
    // neither a leading nor a trailing one. This holds because rule() never returns empty text.
    for (const QByteArray& r : list)
        joined += (joined.isEmpty() ? "" : ",") + r;
    return "[{\"app-id\":-1,\"rules\":[" + joined + "]}]";
}

// The one rule here with an action. Its address is compared with what arrives at the listener,
// which shows that a rule's actions travel with the event.
const QByteArray s_customRule = rule(1, "Custom Event", "custom", R"([{"action-type":0,"send-to":"ops@shop.example"}])");
const QByteArray s_otherCustomRule = rule(2, "Checkout", "custom");
// The operand is a bit mask over PHP's error types. Bit 2 is E_WARNING, so a passed error of type
// 2 matches (2 & 2 = 2) while a notice of type 8 does not (8 & 2 = 0).
const QByteArray s_warningsRule =
    rule(3, "Warnings", "kovo-error", "[]", R"([{"attribute":"error-type","operation":"bitwise-and","operand":"2"}])");
// Bit 1 is E_ERROR. None of the scripts that run under this rule raises such an error; it is there
// so that the rules enable a second kind of event.
const QByteArray s_fatalErrorsRule =
    rule(4, "Fatal errors", "kovo-error", "[]", R"([{"attribute":"error-type","operation":"bitwise-and","operand":"1"}])");

// The text and arguments are the same at each call, so a second one in the same process may be
// taken for a repeat and counted instead of sent. Tests that count frames depend on this.
// "Checkout" is the event's class here and does not select the rule of that name.
QJsonObject customEvent()
{
    return call("monitor_custom_event", {"Checkout", "card refused", "order 17"});
}

// One installation with its events socket, rules file and log directory; the
// extension runs as the current user, standing for the web server's.
class KovoMonitorHost : public ::testing::Test
{
protected:
    // A failed assertion here ends the set-up and the test body is skipped, but TearDown still
    // runs, so the clean-up must cope with a set-up that stopped halfway. The two custom rules are
    // the default; a test that wants others overwrites the file before its first run().
    void SetUp() override
    {
        ASSERT_TRUE(_install.isValid());
        qputenv("KOVO_TMPDIR", QFile::encodeName(_install.path("tmp")));
        _listener.reset(new TestEventsListener(_install.path("tmp/monitor_events.sock")));
        ASSERT_TRUE(_listener->isListening());
        ASSERT_TRUE(TestEventsListener::writeCollectorStamp(1000));
        writeRules({s_customRule, s_otherCustomRule});
    }
    // Runs while _install, and so the temporary directory, still exists: the fixture's members are
    // destroyed only after it. The semaphores are looked for by that directory, and the variable
    // set for the whole process is cleared last so that the next test does not inherit it.
    void TearDown() override
    {
        _listener.reset();
        TestEventsListener::removeCollectorStamp();
        TestFiles::removeSemaphoresKeyedIn(_install.path("tmp"));
        qunsetenv("KOVO_TMPDIR");
    }

    // Replaces the whole rules file in the directory that options() passes as kovo.conf_dir.
    // Called before run(), it decides the rules of start-up; a change between two requests has to
    // be made by a "before" step of the request instead.
    void writeRules(const QList<QByteArray>& list) { _install.writeFile("etc/monitor_rules.json", rules(list)); }

    // The monitor log takes debug lines unless `defaultVerbosity` is set.
    QStringList options(const QStringList& defines = QStringList(), const QString& sapi = "apache2handler",
                        bool defaultVerbosity = false) const
    {
        QStringList o{"-z", KOVO_MONITOR_EXT, "--info", "-d", "kovo.conf_dir=" + _install.path("etc"),
                      "-d", QStringLiteral("kovo.httpd_uid=%1").arg(getuid()),
                      "-d", QStringLiteral("kovo.httpd_gid=%1").arg(getgid())};
        // Several tests search the log for lines such as "Reloading rules file...", so the
        // verbosity is raised from its default of 2. A test of the default values themselves must
        // leave this out.
        if (!defaultVerbosity)
            o << "-d" << "kovo_monitor.log_verbosity=5";
        // With an empty name the option is left out and the host's own default applies, which the
        // monitor treats as a command-line process and refuses to start in.
        if (!sapi.isEmpty())
            o << "--sapi" << sapi;
        // The caller's settings come last so that they win over the ones set above:
        // kovo.httpd_uid=-1 given here takes the place of the current user's id.
        for (const QString& d : defines)
            o << "-d" << d;
        return o;
    }

    // The exit code is checked with EXPECT because a fatal assertion cannot be used in a function
    // that returns a value. The test therefore goes on after a failed run and its later checks may
    // fail as a consequence; the first message, with the host's error output, is the one to read.
    HostRun run(const QJsonArray& requests, const QStringList& opts)
    {
        HostRun r = TestKovoHost::run(requests, opts);
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }

    // Frames count from zero, so frame 2 is there once three have arrived. The listener keeps its
    // frames for the whole test, over several run() calls, and the index must go on counting
    // across them. The result is never null: after a time-out or a failed decode the caller gets
    // the report object as it stands and can still dereference it.
    std::unique_ptr<KMEventsReport> received(int index)
    {
        EXPECT_TRUE(_listener->waitForFrames(index + 1, 60000));
        std::unique_ptr<KMEventsReport> r(new KMEventsReport(0, 0));
        EXPECT_TRUE(_listener->decodeFrame(index, *r));
        return r;
    }

    // Reads the file from its beginning each time, so lines of earlier run() calls in the same
    // test are included. A test that checks one run by itself has to remove the file first.
    QString monitorLog() const { return QString::fromUtf8(_install.readFile("var/log/monitor.log")); }

    // Gathers the reasons from start-up and from the first two requests, in that order. Callers
    // compare the whole array, so a reason reported twice would show up as a failure. A run of one
    // request adds nothing for the second index.
    static QJsonArray disabled(const HostRun& r)
    {
        QJsonArray out;
        for (const QJsonArray& part : {r.all("startup"), r.requestRecord(0), r.requestRecord(1)})
            for (const QJsonValue& e : part)
                if (e.toObject().value("ev") == "extension_disabled")
                    out.append(e.toObject().value("reason"));
        return out;
    }

    // Declared before the listener and so destroyed after it: the listener's socket lies in this
    // installation's temporary directory.
    TestInstallation _install;
    std::unique_ptr<TestEventsListener> _listener;
};

} // namespace

// Asks for each directive and each constant in a single request and matches the answers to the
// tables by position. The host keeps the returned values apart by function name, so both lists
// start at index 0 although the calls share one script.
TEST_F(KovoMonitorHost, RegistersItsDirectivesConstantsAndInformationRows)
{
    // The values are strings because ini_get returns strings, also for numbers and switches. A row
    // added here is asked for and checked without any other change.
    const struct {
        const char *name;
        const char *value;
    } directives[] = {
        {"kovo_monitor.enable", "1"},
        {"kovo_monitor.log_verbosity", "2"},
        {"kovo_monitor.kdo_log_verbosity", "0"},
        {"kovo_monitor.log_rotation_size", "10"},
        {"kovo_monitor.shm_size", "4194304"},
        {"kovo_monitor.events_transport_parameter", "events.sock"},
        {"kovo_monitor.report_super_globals", "PRGCVF"},
        {"kovo_monitor.max_super_globals_string_len", "100"},
        {"kovo_monitor.event.request_slow_exec.disabled_on_function_slow_exec_event", "0"},
        {"kovo_monitor.event.request_slow_exec.disabled_on_high_load.threshold", "0"},
        {"kovo_monitor.event.request_relative_slow_exec.min_exec_time", "100"},
        {"kovo_monitor.event.request_relative_large_mem_usage.min_mem_usage", "100"},
        {"kovo_monitor.event.request_relative_large_output_size.min_output_size", "100"},
        {"kovo_monitor.event.kovo_error.silence_level", "1"},
        {"kovo_monitor.requests_statistics.warmup_requests", "500"},
        {"kovo_monitor.requests_statistics.request_lifetime", "300"},
        {"kovo_monitor.events_rules_file_name", "monitor_rules.json"},
        {"kovo_monitor.aggregation.ttl", "300"},
        {"kovo_monitor.aggregation.max_reporting_interval", "300"},
        {"kovo_monitor.use_fast_timestamp", "0"},
        {"kovo_monitor.aggregate_by_url_query", "0"},
        {"kovo_monitor.aggregate_by_route", "1"},
        {"kovo_monitor.function_error_resolvers", ""},
        {"kovo_monitor.event_tracing_mode", "2"},
        {"kovo_monitor.event_tracing_duration", "120"},
        {"kovo_monitor.send_request_id", "0"},
        {"kovo_monitor.enable_cli", "0"},
    };
    // The ET constants are plain numbers and the ETBM and EVENT ones are masks with the bit of
    // that number: JQ_JOB_EXEC_ERROR is 8 and its mask 1 << 8 = 0x100; TRACER_FILE_DUMP_TRUNCATED
    // is 20 and its mask 1 << 20 = 0x100000. The NONE masks are not zero, so they cannot be tested
    // for as if they were.
    const struct {
        const char *name;
        qint64 value;
    } constants[] = {
        {"KOVO_MONITOR_ET_JQ_JOB_EXEC_ERROR", 8},
        {"KOVO_MONITOR_ET_TRACER_FILE_DUMP_TRUNCATED", 20},
        {"KOVO_MONITOR_ET_KSM_RESTART_FAILED", 13},
        {"KOVO_MONITOR_ET_DEPL_APP_ROLLBACKED_SUCCESSFULLY", 29},
        {"KOVO_MONITOR_ETBM_REQ_REL_SLOW_EXEC", 0x8},
        {"KOVO_MONITOR_ETBM_REQ_REL_LARGE_MEM_USAGE", 0x10},
        {"KOVO_MONITOR_ETBM_JQ_JOB_EXEC_ERROR", 0x100},
        {"KOVO_MONITOR_ETBM_ALL", 0x7FF3FFFF},
        {"KOVO_MONITOR_ETBM_NONE", 0x3FFFFF01},
        {"KOVO_MONITOR_ETBM_KSM_NODE_DISABLED", 0x40000},
        {"KOVO_MONITOR_ETBM_DEPL_APP_ROLLBACKED_ERROR", 0x40000000},
        {"KOVO_MONITOR_EVENT_PHPERROR", 0x40},
        {"KOVO_MONITOR_EVENT_TRACER_FILE_DUMP_TRUNCATED", 0x100000},
        {"KOVO_MONITOR_EVENT_NONE", 0x3FFFFF01},
        {"KOVO_MONITOR_EVENT_SEVERITY_INFO", -1},
        {"KOVO_MONITOR_EVENT_SEVERITY_WARNING", 0},
        {"KOVO_MONITOR_EVENT_SEVERITY_ERROR", 1},
    };
    QJsonArray script;
    for (const auto& d : directives)
        script.append(call("ini_get", {d.name}));
    for (const auto& c : constants)
        script.append(call("constant", {c.name}));
    // Names are case-sensitive.
    script.append(call("constant", {"kovo_monitor_etbm_all"}));
    // The last argument keeps the fixture's verbosity of 5 out of the options. With it, the row
    // that expects 2 and the information text below would both fail.
    const HostRun r = run({QJsonObject{{"script", script}}}, options({}, "apache2handler", true));

    // The row's index is its distance from the start of the table. This needs d to be a reference;
    // the address of a copy would have no relation to the array.
    for (const auto& d : directives)
        EXPECT_EQ(r.returnsOf("ini_get").at(int(&d - directives)).toString(), d.value) << d.name;
    const QJsonArray values = r.returnsOf("constant");
    for (const auto& c : constants)
        EXPECT_EQ(values.at(int(&c - constants)).toVariant().toLongLong(), c.value) << c.name;
    // The lower-case name was appended after the constants of the table, so its answer stands at
    // the index equal to their number. An unknown constant gives null in this host.
    EXPECT_TRUE(values.at(int(std::size(constants))).isNull());

    const QString info = r.output.value("info").toString();
    EXPECT_TRUE(info.contains("\nKovo Monitor\n\nVersion => 9.2.0\nEnable => Yes\nLog verbosity => 2\n")) << info.toStdString();
    EXPECT_TRUE(info.contains("kovo_monitor.events_rules_file_name => monitor_rules.json")) << info.toStdString();
    EXPECT_TRUE(disabled(r).isEmpty()) << QJsonDocument(disabled(r)).toJson().constData();
}

// Follows one event from the script's call through the matching rule to the decoded frame. Both
// rules of SetUp are loaded, and the short call takes the one named "Custom Event", not the one
// that happens to share its name with the event's class.
TEST_F(KovoMonitorHost, ACustomEventReachesTheEventDaemonWithItsRuleAndActions)
{
    const HostRun r = run({QJsonObject{{"uri", "/shop/checkout.php?step=2"}, {"script", QJsonArray{customEvent()}}}},
                          options());
    // Success is null and not true. A refused call returns false, so the two cases must be told
    // apart by type.
    EXPECT_TRUE(r.returnsOf("monitor_custom_event").at(0).isNull());

    std::unique_ptr<KMEventsReport> report = received(0);
    ASSERT_EQ(report->numOfEvents(), 1);
    const KMEvent& event = report->getCurrentEvent();
    EXPECT_EQ(event.getEventType(), KMonitorDefines::ET_CUSTOM);
    EXPECT_EQ(event.getMatchedRuleName(), QByteArray("Custom Event"));
    EXPECT_EQ(event.getAttClass(), QByteArray("Checkout"));
    EXPECT_EQ(event.getAttErrorString(), QByteArray("card refused"));
    ASSERT_EQ(event.getActionsInstructionsList().size(), 1);
    EXPECT_EQ(event.getActionsInstructionsList().at(0).getType(), 0);
    EXPECT_EQ(event.getActionsInstructionsList().at(0).getSendMailTo(), QByteArray("ops@shop.example"));
    EXPECT_EQ(report->getRequest().getAppId(), -1);
    // Counted after received(0) has waited for the first frame; read earlier, the count could
    // still be zero.
    EXPECT_EQ(_listener->frameCount(), 1);
}

// The switches of the installation's global directives file as the monitor
// takes their words: a POST request's password field is reported masked
// while privacy is on, the monitor says it generates unique events while
// that flag is on, and a word that is no boolean is warned of in its log.
TEST_F(KovoMonitorHost, TheGlobalFilesSwitchesAreTakenAsTheirWordsSay)
{
    const QString file = _install.path("etc/KovoGlobalDirectives.ini");
    int frame = 0;
    // Both switches get the same word, and what to expect of each is kept with the word itself:
    // privacy, flag and warned are separate, since one word need not have the same effect on the
    // two.
    for (const SwitchWord& word : switchWords()) {
        SCOPED_TRACE(word.written.constData());
        _install.setGlobalDirective("kovo.enable_privacy", word.written);
        _install.setGlobalDirective("kovo.monitor_generate_unique_events", word.written);
        // The checks below count lines in the whole log, so those left by the word before would be
        // counted again.
        QFile::remove(_install.path("var/log/monitor.log"));
        // Each run's event its own, so that none is taken for a repeat of the one before.
        const QJsonObject login{
            {"method", "POST"},
            {"uri", "/shop/login.php"},
            {"headers", QJsonObject{{"Host", "shop.example"}}},
            {"body", "user=ann&user_Password=hunter2"},
            {"script", QJsonArray{call("monitor_custom_event",
                                       {"Login", QStringLiteral("refused %1").arg(frame), "order 17"})}}};
        run({login}, options());
        // The index moves on with each word, because the listener keeps the frames of the earlier
        // runs: the first word's report is frame 0, the second's frame 1.
        std::unique_ptr<KMEventsReport> report = received(frame++);
        const QByteArray post = report->getRequest().getSgPOST();
        EXPECT_TRUE(post.contains("user_Password")) << post.constData();
        // Masking replaces the value and keeps the field's name. The two checks together rule out
        // that the field was merely dropped, or that the mask was added beside the plain value.
        EXPECT_EQ(post.contains("hunter2"), !word.privacy) << post.constData();
        EXPECT_EQ(post.contains("<BLOCKED_VALUE>"), word.privacy) << post.constData();
        const QString log = monitorLog();
        EXPECT_EQ(log.contains("Monitor will generate unique events"), word.flag) << log.toStdString();
        // Two warnings, one for each of the two directives that were given the word. The pattern
        // includes the file's path, so warnings about other files are not counted.
        EXPECT_EQ(log.count(QStringLiteral("WARNING] %1:").arg(file)), word.warned ? 2 : 0) << log.toStdString();
    }
}

TEST_F(KovoMonitorHost, CustomEventsWithoutTheirRuleAndTheRulesFileReadAgain)
{
    // Leaves only "Checkout" in the file, so that the short form, which needs the rule "Custom
    // Event", has to fail in the first request.
    writeRules({s_otherCustomRule});
    QJsonObject second{{"script", QJsonArray{customEvent()}}};
    // The steps run between the two requests and their order matters: the new content is written,
    // the clock moves 3000 ms, past the second that must lie between two looks at the file, and
    // the touch then gives the file a time that differs from the one already seen.
    second.insert("before", QJsonArray{
        QJsonObject{{"write", _install.path("etc/monitor_rules.json")}, {"content", QString::fromUtf8(rules({s_customRule}))}},
        QJsonObject{{"elapse_ms", 3000}},
        QJsonObject{{"touch", _install.path("etc/monitor_rules.json")}}});
    const HostRun r = run({QJsonObject{{"script", QJsonArray{customEvent(),
                                                            call("monitor_custom_event_ex", {"Cart", "empty", "Checkout"}),
                                                            call("monitor_custom_event_ex", {"Cart", "empty", "Nope"})}}},
                           second},
                          options());
    // Request 1: no "Custom Event" rule; the named rule of the extended form exists.
    EXPECT_FALSE(r.returnsOf("monitor_custom_event", 0).at(0).toBool(true));
    EXPECT_TRUE(r.returnsOf("monitor_custom_event_ex", 0).at(0).isNull());
    // toBool(true) gives true for null or a missing value, so this expectation passes only when
    // the function really returned false. The same form is used throughout to keep a refusal apart
    // from the null of success.
    EXPECT_FALSE(r.returnsOf("monitor_custom_event_ex", 0).at(1).toBool(true));
    EXPECT_TRUE(monitorLog().contains("monitor_custom_event: 'Custom Event' rule does not exist"));
    EXPECT_TRUE(monitorLog().contains("monitor_custom_event_ex: called with an undefined rule name 'Nope'"));
    std::unique_ptr<KMEventsReport> first = received(0);
    // Of the three calls only the extended one with an existing rule name made an event, so the
    // report holds exactly one.
    ASSERT_EQ(first->numOfEvents(), 1);
    EXPECT_EQ(first->getCurrentEvent().getMatchedRuleName(), QByteArray("Checkout"));

    // Request 2: the rewritten file is read at its start.
    EXPECT_TRUE(r.returnsOf("monitor_custom_event", 1).at(0).isNull());
    EXPECT_TRUE(monitorLog().contains("Reloading rules file..."));
    // Frame 1 is the second report of this run, sent by request 2.
    std::unique_ptr<KMEventsReport> next = received(1);
    ASSERT_EQ(next->numOfEvents(), 1);
    EXPECT_EQ(next->getCurrentEvent().getMatchedRuleName(), QByteArray("Custom Event"));
}

TEST_F(KovoMonitorHost, SwitchingTheMonitorOffInConfDIsSeenAtTheNextRequest)
{
    QJsonObject second{{"script", QJsonArray{customEvent()}}};
    // The file is created while the process runs. The 3000 ms take the next request past the
    // one-second spacing of the looks, so request 2 is the first to see the switch.
    second.insert("before", QJsonArray{
        QJsonObject{{"write", _install.path("etc/conf.d/monitor.ini")}, {"content", "kovo_monitor.enable=0\n"}},
        QJsonObject{{"elapse_ms", 3000}},
        QJsonObject{{"touch", _install.path("etc/conf.d/monitor.ini")}}});
    QJsonObject third{{"script", QJsonArray{customEvent()}}};
    const HostRun r = run({QJsonObject{{"script", QJsonArray{customEvent()}}}, second, third}, options());
    EXPECT_TRUE(r.returnsOf("monitor_custom_event", 0).at(0).isNull());
    EXPECT_FALSE(r.returnsOf("monitor_custom_event", 1).at(0).toBool(true));
    // Nothing changes before the third request: once read, the switch stays in force and does not
    // have to be found again.
    EXPECT_FALSE(r.returnsOf("monitor_custom_event", 2).at(0).toBool(true));
    EXPECT_TRUE(monitorLog().contains("RINIT: Monitor is not enabled"));
    // Called only for its wait and its checks. Without it the count below could be taken before
    // the frame of request 1 has arrived.
    received(0);
    EXPECT_EQ(_listener->frameCount(), 1);
}

// The status calls on both watched files are spaced a second apart: a change
// made within a second of the last look waits for the first request a second
// later (the host's scripted clock moves the time forward).
TEST_F(KovoMonitorHost, WatchedFilesAreLookedAtAgainASecondAfterTheLastLook)
{
    writeRules({s_otherCustomRule});
    const QJsonObject request{{"script", QJsonArray{customEvent()}}};
    QJsonObject rulesChanged = request;
    // Has no elapse_ms step, unlike the other tests that rewrite this file. The missing time is
    // the point: the request must still run with the old rules.
    rulesChanged.insert("before", QJsonArray{
        QJsonObject{{"write", _install.path("etc/monitor_rules.json")}, {"content", QString::fromUtf8(rules({s_customRule}))}}});
    QJsonObject aSecondLater = request;
    aSecondLater.insert("before", QJsonArray{QJsonObject{{"elapse_ms", 1000}}});
    QJsonObject switchedOff = request;
    // Touched by the scripted clock: monitor.ini's time counts in whole seconds.
    switchedOff.insert("before", QJsonArray{
        QJsonObject{{"write", _install.path("etc/conf.d/monitor.ini")}, {"content", "kovo_monitor.enable=0\n"}},
        QJsonObject{{"touch", _install.path("etc/conf.d/monitor.ini")}}});
    // The clock moves by 1000 ms before requests 3 and 5 only. The rules written before request 2
    // are therefore seen in request 3, and the switch written before request 4 is seen in request
    // 5, each change exactly one request late.
    const HostRun r = run({request, rulesChanged, aSecondLater, switchedOff, aSecondLater}, options());

    // Requests 1 and 2: no "Custom Event" rule, the new file not looked at yet.
    EXPECT_FALSE(r.returnsOf("monitor_custom_event", 0).at(0).toBool(true));
    EXPECT_FALSE(r.returnsOf("monitor_custom_event", 1).at(0).toBool(true));
    // Request 3 reads the new rules; request 4 is still watched.
    EXPECT_TRUE(r.returnsOf("monitor_custom_event", 2).at(0).isNull());
    EXPECT_TRUE(r.returnsOf("monitor_custom_event", 3).at(0).isNull());
    // Request 5 sees monitor.ini switch the monitor off.
    EXPECT_FALSE(r.returnsOf("monitor_custom_event", 4).at(0).toBool(true));
    // Request 5 looks at the rules file as well, finds it unchanged since request 3 and must not
    // load it a second time.
    EXPECT_EQ(monitorLog().count("Reloading rules file..."), 1);
    EXPECT_EQ(monitorLog().count("RINIT: Monitor is not enabled"), 1);
    // Request 4's event repeats request 3's: counted, not sent.
    received(0);
    EXPECT_EQ(_listener->frameCount(), 1);
}

TEST_F(KovoMonitorHost, StartUpFailuresDisableTheExtensionAndPhpGoesOn)
{
    // Two rows are refused because of the kind of process, one because the rules file cannot be
    // opened and one because of the user id. The order matters for the check of the empty log
    // further down.
    const struct {
        QString sapi;
        QStringList defines;
        const char *reason;
    } rows[] = {
        {"", {}, "Kovo Monitor is disabled in CLI/CGI"},
        {"cgi-fcgi", {}, "Kovo Monitor is disabled in CLI/CGI"},
        {"apache2handler", {"kovo_monitor.events_rules_file_name=missing_rules.json"},
         "Failed to Start Monitor: Monitor failed to open Event Rules JSON File: missing_rules.json"},
        {"apache2handler", {"kovo.httpd_uid=-1"}, "Failed to Start Monitor: Failed to get httpd_uid"},
    };
    for (const auto& row : rows) {
        QStringList opts = options(row.defines, row.sapi);
        // run() also expects exit code 0, so each row shows that the process outlives the failed
        // start and serves its request.
        const HostRun r = run({QJsonObject{{"script", QJsonArray{customEvent(), QJsonObject{{"echo", "still here"}}}}}},
                              opts);
        // Compares the whole array: the reason must be given once, and no other beside it.
        EXPECT_EQ(disabled(r), QJsonArray{row.reason}) << row.reason;
        EXPECT_EQ(r.response.value("body").toString(), "still here") << row.reason;
        EXPECT_FALSE(r.returnsOf("monitor_custom_event").at(0).toBool(true)) << row.reason;
        // Off in a command-line or CGI process before any log stream is opened.
        if (row.reason == QByteArray("Kovo Monitor is disabled in CLI/CGI")) {
            // The log is kept from row to row, so this can hold only while the command-line and
            // CGI rows come before the rows whose failure is logged. A new row that writes to the
            // log belongs after them.
            EXPECT_TRUE(monitorLog().isEmpty()) << monitorLog().toStdString();
        }
    }
    EXPECT_TRUE(monitorLog().contains("SYSTEM] Failed to Start Monitor: Monitor failed to open Event Rules JSON File"));
    EXPECT_EQ(_listener->frameCount(), 0);
}

// Being switched off by its own directive is not a failure: no reason is reported, and the
// constants and functions are there. The functions answer as unwatched ones, false from the custom
// event and null from the reporting call.
TEST_F(KovoMonitorHost, MonitoringOffAtStartUpRegistersEverythingAndWatchesNothing)
{
    const HostRun r = run({QJsonObject{{"script", QJsonArray{customEvent(), call("constant", {"KOVO_MONITOR_EVENT_ALL"}),
                                                            call("monitor_event_reporting")}}}},
                          options({"kovo_monitor.enable=0"}));
    EXPECT_FALSE(r.returnsOf("monitor_custom_event").at(0).toBool(true));
    EXPECT_EQ(r.returnsOf("constant").at(0).toInt(), 0x7FF3FFFF);
    EXPECT_TRUE(r.returnsOf("monitor_event_reporting").at(0).isNull());
    EXPECT_TRUE(r.output.value("info").toString().contains("Enable => No"));
    EXPECT_TRUE(disabled(r).isEmpty());
}

TEST_F(KovoMonitorHost, OnlyTheExactOptOutParameterLeavesARequestUnwatched)
{
    QJsonArray requests;
    // The parameter stands once between others and once alone, and both times it must be found.
    // The second query has a longer name that ends in it and the third a longer value that begins
    // with 1, so a plain search for the text would wrongly take these two as well.
    for (const char *query : {"a=1&KOVO_MONITOR_DISABLE=1&b=2", "XKOVO_MONITOR_DISABLE=1", "KOVO_MONITOR_DISABLE=12",
                              "KOVO_MONITOR_DISABLE=1"})
        requests.append(QJsonObject{{"uri", QStringLiteral("/index.php?") + query}, {"script", QJsonArray{customEvent()}}});
    const HostRun r = run(requests, options());
    ASSERT_TRUE(_listener->waitForFrames(2, 60000));
    EXPECT_EQ(monitorLog().count("KOVO_MONITOR_DISABLE is on in query string"), 2);
    // The two look-alikes were watched: each one's event was sent.
    EXPECT_EQ(_listener->frameCount(), 2);
}

TEST_F(KovoMonitorHost, ACrashingWorkerDiesByItsSignalInsteadOfWaiting)
{
    QStringList opts = options();
    // Each request runs in a forked worker, so the crash ends only that worker. The host lives on
    // to record the signal, serves the second request and exits with 0, as run() expects.
    opts << "--fork";
    const HostRun r = run({QJsonObject{{"script", QJsonArray{QJsonObject{{"crash", "SIGSEGV"}}}}},
                           QJsonObject{{"script", QJsonArray{QJsonObject{{"echo", "next"}}}}}},
                          opts);
    const QJsonObject first = r.output.value("requests").toArray().at(0).toObject();
    // 11 is SIGSEGV on Linux. The recorded signal shows that the worker really died of it and did
    // not exit by itself after its message.
    EXPECT_EQ(first.value("died").toObject().value("signal").toInt(), 11) << QJsonDocument(first).toJson().constData();
    EXPECT_TRUE(r.stderrText.contains("Segmentation Fault in")) << r.stderrText.constData();
    EXPECT_FALSE(r.stderrText.contains("waiting for debugger"));
    EXPECT_EQ(r.requestResponse(1).value("body").toString(), "next");
}

TEST_F(KovoMonitorHost, EventReportingNarrowsTheRulesBitsForTheRestOfTheRequest)
{
    // The two kinds of rule set the two bits expected below: 0x40 is the PHP error bit of the
    // constants table, 0x1 is left for custom events, and together they make 0x41.
    writeRules({s_customRule, s_fatalErrorsRule});
    const QJsonArray script{
        call("monitor_event_reporting"),
        call("kovo_monitor_event_reporting", {0}),
        call("monitor_event_reporting"),
        customEvent(),
        call("monitor_custom_event_ex", {"Cart", "empty", "Custom Event"}),
        call("monitor_event_reporting", {0x7FF3FFFF}),
        call("monitor_event_reporting"),
        call("monitor_event_reporting", QJsonArray{QJsonValue(QJsonArray{1})}),
        call("monitor_event_reporting", {1, 2}),
    };
    const HostRun r = run({QJsonObject{{"script", script}}, QJsonObject{{"script", QJsonArray{call("monitor_event_reporting")}}}},
                          options());
    const QJsonArray bits = r.returnsOf("monitor_event_reporting");
    const QJsonArray aliased = r.returnsOf("kovo_monitor_event_reporting");
    // The alias is recorded under its own name, so six of the seven calls are here. Those without
    // an argument are at 0, 1 and 3, the widening call is at 2 and the two wrong calls are at 4
    // and 5.
    ASSERT_EQ(bits.size(), 6);
    EXPECT_EQ(bits.at(0).toInt(), 0x41);
    // A call that sets the bits returns the ones in force before it. Setting 0 gives 0x41 here,
    // and the later widening call gives the 0 that this one left.
    EXPECT_EQ(aliased.at(0).toInt(), 0x41);
    EXPECT_EQ(bits.at(1).toInt(), 0);
    // Custom events off: the short form says false, the extended form nothing.
    EXPECT_FALSE(r.returnsOf("monitor_custom_event").at(0).toBool(true));
    EXPECT_TRUE(r.returnsOf("monitor_custom_event_ex").at(0).isNull());
    EXPECT_EQ(bits.at(2).toInt(), 0);
    // Widening restores what the rules enabled, not more.
    EXPECT_EQ(bits.at(3).toInt(), 0x41);
    // The two wrong calls are answered differently: an array as argument gives false and the
    // warning looked for below, while two arguments give null.
    EXPECT_FALSE(bits.at(4).toBool(true));
    EXPECT_TRUE(bits.at(5).isNull());
    bool warned = false;
    for (const QJsonValue& e : r.events("error"))
        warned |= e.toObject().value("message").toString() == "Wrong parameter passed to monitor_event_reporting() function";
    EXPECT_TRUE(warned);
    // The next request starts from the rules again.
    EXPECT_EQ(r.returnsOf("monitor_event_reporting", 1).at(0).toInt(), 0x41);
    // Both custom events were called while the bits were 0, so nothing may be sent, although their
    // rule exists and the bits are widened again afterwards.
    EXPECT_EQ(_listener->frameCount(), 0);
}

TEST_F(KovoMonitorHost, PassedErrorsHintsAndTheStatisticsSwitch)
{
    writeRules({s_customRule, s_warningsRule});
    // Longer than the 255 characters that the message names. The hint raises the notice but is not
    // cut, which the check of the event's hint further down relies on.
    const QString hint(300, QLatin1Char('h'));
    const QJsonArray script{
        call("monitor_set_aggregation_hint", {hint}),
        customEvent(),
        QJsonObject{{"call", "kovo_monitor_pass_error"}, {"args", QJsonArray{2, "disk almost full", "/app/lib.php", 12}},
                    {"use_result", true}, {"line", 40}},
        call("monitor_pass_error", {8, "a notice", "/app/lib.php", 13}),
        call("monitor_pass_error", {"two", "args"}),
        call("monitor_collect_statistics", {false}),
        call("monitor_collect_statistics", QJsonArray{QJsonValue(QJsonArray{1})}),
    };
    const HostRun r = run({QJsonObject{{"script", script}}}, options());
    bool noticed = false, warned = false;
    for (const QJsonValue& e : r.events("error")) {
        const QString message = e.toObject().value("message").toString();
        noticed |= message == "Platform warning: hint length exceeded the maximum 255 limit";
        warned |= message == "Wrong parameter passed to monitor_collect_statistics() function";
    }
    EXPECT_TRUE(noticed);
    EXPECT_TRUE(warned);
    // Index 0 is the notice, because the first error was passed on through the alias and is
    // recorded under that name. The call succeeds with null although type 8 matches no rule, so
    // the return value says nothing about whether an event was made.
    EXPECT_TRUE(r.returnsOf("monitor_pass_error").at(0).isNull());
    EXPECT_FALSE(r.returnsOf("monitor_pass_error").at(1).toBool(true));
    EXPECT_TRUE(r.returnsOf("monitor_collect_statistics").at(0).isNull());
    EXPECT_FALSE(r.returnsOf("monitor_collect_statistics").at(1).toBool(true));

    // One report: the custom event with the whole hint first, then the
    // warnings, the one passed on among them (the notices are no type the
    // rules watch).
    std::unique_ptr<KMEventsReport> report = received(0);
    // These pointers lead into the report and are valid only while it lives. Events marked as
    // deleted are still in its list and have to be skipped, or they would be taken for reported
    // ones.
    QList<const KMEvent *> events;
    const KMEvent *passed = nullptr;
    for (auto it = report->eventsBegin(); it != report->eventsEnd(); ++it) {
        if (it->isDeleted())
            continue;
        events.append(&*it);
        if (it->getAttErrorString() == "disk almost full")
            passed = &*it;
    }
    // Keeps the at(0) below from reading an empty list.
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.at(0)->getEventType(), KMonitorDefines::ET_CUSTOM);
    EXPECT_EQ(events.at(0)->getAggHint(), hint.toLatin1());
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->getEventType(), KMonitorDefines::ET_KOVO_ERROR);
    EXPECT_EQ(passed->getAttErrorType(), 2);
    // The event is located where the script passed the error on.
    EXPECT_EQ(passed->getLocLine(), 40);
    EXPECT_EQ(passed->getMatchedRuleName(), QByteArray("Warnings"));
}

namespace {

// One rule for each kind of event the tests below raise. Execution times are in milliseconds and
// memory in KiB. The mask 514 is 512 + 2, so E_USER_WARNING and E_WARNING match while a notice
// does not (8 & 514 = 0). curl_exec is in the lists of both function rules, so a single call can
// raise two events.
const QByteArray s_hookRules = rules({
    rule(10, "Slow calls", "function-slow-exec", "[]",
         R"([{"attribute":"function-name","operation":"string-in-list","operand":"slow_work|curl_exec"},
             {"attribute":"exec-time","operation":"number-greater-than","operand":"100"}])"),
    rule(11, "Failing calls", "function-error", "[]",
         R"([{"attribute":"function-name","operation":"string-in-list",
              "operand":"curl_exec|mysql_connect|socket_connect|load_config"}])"),
    rule(12, "Warnings", "kovo-error", "[]",
         R"([{"attribute":"error-type","operation":"bitwise-and","operand":"514"}])"),
    rule(13, "Slow request", "request-slow-exec", "[]",
         R"([{"attribute":"exec-time","operation":"number-greater-than","operand":"1000"}])"),
    rule(14, "Memory", "request-large-mem-usage", "[]",
         R"([{"attribute":"mem-usage","operation":"number-greater-than","operand":"2048"}])"),
    rule(15, "Output", "request-relative-large-out-size", "[]",
         R"([{"attribute":"out-size-percent-change","operation":"number-greater-than","operand":"50"}])"),
});

// Leaves out the events marked as deleted and keeps the order of the rest. The pointers belong to
// the report, which must outlive the returned list.
QList<const KMEvent *> kept(const KMEventsReport& report)
{
    QList<const KMEvent *> out;
    for (auto it = report.eventsBegin(); it != report.eventsEnd(); ++it)
        if (!it->isDeleted())
            out.append(&*it);
    return out;
}

// Compares the whole text and returns the first match, or null if there is none, so callers have
// to assert the result before they use it.
const KMEvent *withText(const QList<const KMEvent *>& events, const QByteArray& text)
{
    for (const KMEvent *e : events)
        if (e->getAttErrorString() == text)
            return e;
    return nullptr;
}

// E_WARNING is type 2, which the mask of the "Warnings" rule takes: 2 & 514 = 2.
QJsonObject warning(const char *message)
{
    return QJsonObject{{"error", "E_WARNING"}, {"message", message}};
}

} // namespace

TEST_F(KovoMonitorHost, SlowAndFailingWatchedFunctionsCarryTheResolversText)
{
    _install.writeFile("etc/monitor_rules.json", s_hookRules);
    // Scripts both the failures and what the resolvers will ask for. For the socket this is a
    // chain: socket_connect fails, socket_last_error gives 111, and socket_strerror turns that
    // code into the text expected in the event. curl_exec fails after 250 ms, over the limit of
    // 100, and so breaks two rules at once.
    QJsonObject request{
        {"returns", QJsonObject{{"curl_exec", QJsonObject{{"return", false}, {"$duration_ms", 250}}},
                                {"curl_error", "Could not resolve host"},
                                {"mysql_connect", false},
                                {"mysql_error", "Access denied for user"},
                                {"socket_connect", false},
                                {"socket_last_error", 111},
                                {"socket_strerror", "Connection refused"}}},
        {"script", QJsonArray{
            QJsonObject{{"call", "curl_exec"}, {"args", QJsonArray{"handle-7"}}},
            call("mysql_connect", {"db.local", "shop"}),
            QJsonObject{{"call", "socket_connect"}, {"args", QJsonArray{"socket-3", "10.0.0.9", 80}}},
            QJsonObject{{"call", "slow_work"}, {"body", QJsonArray{QJsonObject{{"elapse_ms", 300}}}}},
            QJsonObject{{"call", "load_config"}, {"body", QJsonArray{QJsonObject{{"return", false}}}}},
            QJsonObject{{"call", "unwatched"}, {"body", QJsonArray{QJsonObject{{"return", false}}}}},
        }}};
    const HostRun r = run({request}, options());
    // The handle of the failed call went to curl_error; the code to socket_strerror.
    bool curlErrorWithHandle = false, strerrorWithCode = false;
    // An "icall" record shows a function together with the arguments it was given. Checking these,
    // and not just the final text, is needed because the scripted functions return the same text
    // whatever they are passed.
    for (const QJsonValue& e : r.events("icall")) {
        const QJsonObject o = e.toObject();
        curlErrorWithHandle |= o.value("function") == "curl_error" && o.value("args") == QJsonArray{"handle-7"};
        strerrorWithCode |= o.value("function") == "socket_strerror" && o.value("args") == QJsonArray{111};
    }
    EXPECT_TRUE(curlErrorWithHandle);
    EXPECT_TRUE(strerrorWithCode);

    std::unique_ptr<KMEventsReport> report = received(0);
    const QList<const KMEvent *> events = kept(*report);
    const KMEvent *curl = withText(events, "Could not resolve host");
    const KMEvent *mysql = withText(events, "Access denied for user");
    const KMEvent *socket = withText(events, "Connection refused");
    // withText() gives null for a text that is not there, and the loop below dereferences these
    // three.
    ASSERT_TRUE(curl && mysql && socket);
    for (const KMEvent *e : {curl, mysql, socket}) {
        EXPECT_EQ(e->getEventType(), KMonitorDefines::ET_FUNCTION_ERROR);
        EXPECT_EQ(e->getMatchedRuleName(), QByteArray("Failing calls"));
    }
    int slow = 0, userFailure = 0;
    for (const KMEvent *e : events) {
        if (e->getEventType() == KMonitorDefines::ET_FUNCTION_SLOW_EXEC) {
            ++slow;
            // 250 is the smaller of the two scripted times: curl_exec takes 250 ms and slow_work
            // 300.
            EXPECT_GE(e->getAttExecTime(), 250) << e->getLocFunctionName().constData();
        }
        if (e->getEventType() == KMonitorDefines::ET_FUNCTION_ERROR && e->getAttErrorString().isEmpty())
            ++userFailure; // load_config: no resolver, no text
    }
    EXPECT_EQ(slow, 2); // curl_exec and slow_work
    // The function named "unwatched" also returns false but is in no rule's list. It would make
    // this 2 if failures were reported without regard to the rules.
    EXPECT_EQ(userFailure, 1);
}

TEST_F(KovoMonitorHost, SilencedErrorsRaiseNoEventBySilenceLevel)
{
    _install.writeFile("etc/monitor_rules.json", s_hookRules);
    // Contains each way to silence a warning: the operator, a reporting level of 0, and an
    // operator nested in another. The warning after the nested one is expected at each level,
    // since the end of the inner operator lifts the silence even with the outer one still open.
    // The closing notice matches no rule and is in none of the lists.
    const QJsonArray script{
        warning("plain"),
        QJsonObject{{"silence", QJsonArray{warning("under the operator")}}},
        QJsonObject{{"ini_set", "error_reporting"}, {"value", "0"}},
        warning("while reporting is 0"),
        QJsonObject{{"ini_set", "error_reporting"}, {"value", "32767"}},
        warning("reporting again"),
        QJsonObject{{"silence", QJsonArray{QJsonObject{{"silence", QJsonArray{}}}, warning("after the inner operator")}}},
        call("trigger_error", {"user warning", 512}),
        QJsonObject{{"error", "E_NOTICE"}, {"message", "a notice"}},
    };
    // Level 1 drops warnings under the operator and those raised while reporting is 0, level 2
    // drops only those under the operator, and level 0 drops none.
    const struct {
        const char *level;
        QList<QByteArray> reported;
    } rows[] = {
        {"1", {"plain", "reporting again", "after the inner operator", "user warning"}},
        {"2", {"plain", "while reporting is 0", "reporting again", "after the inner operator", "user warning"}},
        {"0", {"plain", "under the operator", "while reporting is 0", "reporting again", "after the inner operator",
               "user warning"}},
    };
    int frame = 0;
    for (const auto& row : rows) {
        run({QJsonObject{{"script", script}}}, options({QStringLiteral("kovo_monitor.event.kovo_error.silence_level=")
                                                        + row.level}));
        std::unique_ptr<KMEventsReport> report = received(frame++);
        QList<QByteArray> texts;
        for (const KMEvent *e : kept(*report)) {
            EXPECT_EQ(e->getEventType(), KMonitorDefines::ET_KOVO_ERROR);
            texts.append(e->getAttErrorString());
            if (e->getAttErrorString() == "user warning") {
                EXPECT_EQ(e->getAttErrorType(), 512);
            }
        }
        // Compares whole lists, so an extra event, a missing one or a changed order fails as well.
        EXPECT_EQ(texts, row.reported) << "silence level " << row.level;
    }
}

TEST_F(KovoMonitorHost, RequestEventsAtRequestEnd)
{
    _install.writeFile("etc/monitor_rules.json", s_hookRules);
    // The defaults, 500 requests of warm-up and a minimum output of 100, would keep the relative
    // output rule from ever applying in four requests. With 2 and 1 the three small requests are
    // enough to compare the fourth with.
    const QStringList opts = options({"kovo_monitor.requests_statistics.warmup_requests=2",
                                      "kovo_monitor.event.request_relative_large_output_size.min_output_size=1"});
    QJsonArray requests;
    for (int i = 0; i < 3; ++i)
        requests.append(QJsonObject{{"uri", "/list.php?page=" + QString::number(i)},
                                    {"script", QJsonArray{QJsonObject{{"echo", QString(1024, 'x')}}}}});
    // Breaks three rules at once: 1500 ms against a limit of 1000, 8 MiB = 8192 KiB against 2048,
    // and 8 KiB of output against the 1 KiB of the requests before it, far more than 50 percent of
    // change.
    requests.append(QJsonObject{{"uri", "/list.php?page=9"},
                                {"script", QJsonArray{QJsonObject{{"echo", QString(8 * 1024, 'y')}},
                                                      QJsonObject{{"elapse_ms", 1500}},
                                                      QJsonObject{{"memory", 8 * 1024 * 1024}}}}});
    run(requests, opts);
    std::unique_ptr<KMEventsReport> report = received(0);
    // Holds one event for each type; a second one of the same type would replace the first.
    QMap<int, const KMEvent *> byType;
    for (const KMEvent *e : kept(*report))
        byType.insert(e->getEventType(), e);
    // Asserted before the use, because value() returns a null pointer for a type that is not in
    // the map.
    ASSERT_TRUE(byType.contains(KMonitorDefines::ET_REQUEST_SLOW_EXEC));
    EXPECT_GE(byType.value(KMonitorDefines::ET_REQUEST_SLOW_EXEC)->getAttExecTime(), 1500);
    ASSERT_TRUE(byType.contains(KMonitorDefines::ET_REQUEST_LARGE_MEM_USAGE));
    EXPECT_GE(byType.value(KMonitorDefines::ET_REQUEST_LARGE_MEM_USAGE)->getAttMemUsage(), 8 * 1024);
    ASSERT_TRUE(byType.contains(KMonitorDefines::ET_REQUEST_RELATIVE_LARGE_OUT_SIZE));
    const KMEvent *output = byType.value(KMonitorDefines::ET_REQUEST_RELATIVE_LARGE_OUT_SIZE);
    // The size is given in KiB: 8 * 1024 bytes make 8.
    EXPECT_EQ(output->getAttOutSize(), 8);
    EXPECT_GT(output->getAttOutSizeChangePercent(), 50);
    // The three small requests raised nothing: a single report was sent.
    EXPECT_EQ(_listener->frameCount(), 1);
}

TEST_F(KovoMonitorHost, StatisticsRecordsAndSessionMarkers)
{
    _install.writeFile("etc/monitor_rules.json", s_hookRules);
    const QString stats = _install.path("var/stats");
    QDir().mkpath(stats);
    // The sequence gives the first mysql_query 700 ms and the second 600. The record adds them up
    // in microseconds, (700 + 600) * 1000 = 1300000, and the 40 ms of curl_exec become 40000 in a
    // record of their own.
    QJsonObject request{
        {"returns", QJsonObject{{"mysql_query", QJsonObject{{"$sequence", QJsonArray{
                                                    QJsonObject{{"return", true}, {"$duration_ms", 700}},
                                                    QJsonObject{{"return", true}, {"$duration_ms", 600}}}}}},
                                {"curl_exec", QJsonObject{{"return", "ok"}, {"$duration_ms", 40}}}}},
        {"headers", QJsonObject{{"User-Agent", "probe/1.0"}}},
        {"script", QJsonArray{call("mysql_query", {"select 1"}), call("mysql_query", {"select 2"}),
                              call("curl_exec", {"h"}), QJsonObject{{"session_start", true}}}}};
    // A second request switches collection off: nothing is recorded for it.
    QJsonObject quiet{{"script", QJsonArray{call("monitor_collect_statistics", {false}), call("mysql_query", {"select 3"})}}};
    const HostRun r = run({request, quiet}, options({"kovo_statistics.enable=1", "kovo_statistics.data_dir=" + stats}));
    EXPECT_TRUE(r.events("statistics", 1).isEmpty());
    const QJsonArray records = r.events("statistics");
    // Asserted because the loop reads four records by index. Their order is part of what is
    // tested: each is compared with the type and the value at the same position.
    ASSERT_EQ(records.size(), 4);
    const int types[] = {40, 41, 56, 42};
    const double values[] = {1300000, 40000, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const QJsonObject record = records.at(i).toObject().value("record").toObject();
        EXPECT_EQ(record.value("record_type").toInt(), types[i]);
        EXPECT_EQ(record.value("record_sub_type").toInt(), -1);
        EXPECT_EQ(record.value("app_id").toInt(), -1);
        EXPECT_EQ(record.value("extra_data").toString(), "probe/1.0");
        // The host's clock runs in real time besides the scripted moves, so a
        // counter may exceed its scripted value by the time the calls really
        // took (milliseconds, more on a loaded machine), but never by the 40 ms
        // of the other function.
        const double counter = record.value("counter_value").toDouble();
        EXPECT_GE(counter, values[i]) << types[i];
        // The allowance of 30000 is kept below the 40000 of curl_exec. If that call were added to
        // the queries by mistake, the counter would be at least 1340000 and go over the bound of
        // 1330000. A longer scripted time for curl_exec is harmless, a shorter one would need a
        // smaller allowance.
        EXPECT_LT(counter, values[i] + 30000) << types[i];
    }
    // The session started by the script is the request's session key.
    const QStringList markers = QDir(stats).entryList(QDir::Files);
    // Asserted before first() is called, which must not be done on an empty list.
    ASSERT_EQ(markers.size(), 1) << markers.join(' ').toStdString();
    EXPECT_TRUE(markers.first().startsWith("-1_"));
    // Three characters for the prefix checked above and 32 for the session key.
    EXPECT_EQ(markers.first().size(), 3 + 32);
    // The mask covers owner, user, group and others. Equality therefore demands read and write for
    // the owner and the group and also that others have no rights and nobody may execute, which is
    // mode 0660. The user bits repeat the owner's because the file belongs to the current user.
    EXPECT_EQ(QFile(stats + "/" + markers.first()).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser
                  | QFileDevice::ReadGroup | QFileDevice::WriteGroup);
}

TEST_F(KovoMonitorHost, CachedOpArraysFatalResolversAndReloadsLeaveTheMonitorWhole)
{
    _install.writeFile("etc/monitor_rules.json", s_hookRules);
    // Maps functions by a name pattern to a resolver written in PHP. Only request 3 defines that
    // function; in the other requests the failure of load_config must be reported without it.
    _install.writeFile("etc/resolvers.txt", "load_*: fatal_resolver\n");
    const QJsonObject failing{{"call", "load_config"}, {"body", QJsonArray{QJsonObject{{"return", false}}}}};
    // A hint of its own per request: each request's failure is a first occurrence.
    auto hint = [](const char *text) { return call("monitor_set_aggregation_hint", {text}); };
    // Request 1 and 2 share the cached op arrays: the record of load_config
    // made in request 1 must not be reached in request 2.
    QJsonObject first{{"script", QJsonArray{hint("first"), failing}}};
    QJsonObject second{{"script", QJsonArray{hint("second"), failing}}};
    // Request 3: the resolver of load_config ends the request with a fatal
    // error before the failure is reported.
    QJsonObject third{{"script", QJsonArray{
        hint("third"),
        QJsonObject{{"function", "fatal_resolver"}, {"body", QJsonArray{QJsonObject{{"fatal", "resolver broke"}}}}},
        failing}}};
    // Request 4: the rules are read again; the process is still watched.
    QJsonObject fourth{{"script", QJsonArray{hint("fourth"), warning("after the fatal error"), failing}}};
    // Writes the same rules again, so the rules in force do not change. It is the new file time,
    // set after the 3000 ms, that makes the monitor load them once more.
    fourth.insert("before", QJsonArray{
        QJsonObject{{"write", _install.path("etc/monitor_rules.json")}, {"content", QString::fromUtf8(s_hookRules)}},
        QJsonObject{{"elapse_ms", 3000}},
        QJsonObject{{"touch", _install.path("etc/monitor_rules.json")}}});
    const HostRun r = run({first, second, third, fourth},
                          options({"opcache.enable=1", "kovo_monitor.function_error_resolvers=resolvers.txt"}));
    // Shows that the op arrays really were cached. Without this the test could pass with the cache
    // off and say nothing about records made in an earlier request.
    EXPECT_FALSE(r.events("opcache_store").isEmpty());
    // Index 2 is the third request; the bailout proves that the resolver was called and ended it.
    EXPECT_FALSE(r.events("bailout", 2).isEmpty());

    // Three frames for four requests: the third ends before its failure is reported, so frame 2
    // belongs to request 4.
    ASSERT_TRUE(_listener->waitForFrames(3, 60000));
    QList<QByteArray> failures;
    for (int frame = 0; frame < 3; ++frame) {
        std::unique_ptr<KMEventsReport> report = received(frame);
        for (const KMEvent *e : kept(*report))
            if (e->getEventType() == KMonitorDefines::ET_FUNCTION_ERROR)
                failures.append(e->getAggHint());
    }
    // "third" must be missing and "fourth" present, which shows that the fatal error cost its own
    // request's report and nothing later.
    EXPECT_EQ(failures, (QList<QByteArray>{"first", "second", "fourth"}));
    std::unique_ptr<KMEventsReport> last = received(2);
    EXPECT_TRUE(withText(kept(*last), "after the fatal error"));
    // The reload gave the internal functions' records back, none new.
    const QStringList counts = monitorLog().split('\n').filter("Internal functions with records:");
    // One line comes from start-up and at least one more from the reload. With a single line the
    // check below would look at the start-up count instead.
    ASSERT_GE(counts.size(), 2);
    EXPECT_TRUE(counts.last().contains("new: 0")) << counts.last().toStdString();
}

TEST_F(KovoMonitorHost, StartsBesideTheSystemsOwnCachesLoadedBeforeOrAfterIt)
{
    // Every extension of the system carries API version 1: a load-order or
    // refusal row naming one of them would keep the monitor from starting.
    const QStringList caches{"-z", KOVO_DATACACHE_EXT, "-z", KOVO_PAGECACHE_EXT};
    const QStringList monitorFirst = options(); // it starts with the monitor's -z
    // The order of the -z options is the load order, so the same arguments joined the other way
    // round give the second case.
    const QStringList cachesFirst = caches + monitorFirst;
    const struct {
        const char* order;
        QStringList options;
    } rows[] = {
        {"monitor first", monitorFirst + caches},
        {"caches first", cachesFirst},
    };
    for (const auto& row : rows) {
        // The script is empty because the start-up records already answer the question; run()
        // still checks that the process ends with 0.
        const HostRun r = run({QJsonObject{{"script", QJsonArray()}}}, row.options);
        QStringList started;
        for (const QJsonValue& e : r.all("startup"))
            if (e.toObject().value("ev") == "minit")
                started << e.toObject().value("module").toString();
        // A "minit" record names a module whose start-up was run, so an extension refused because
        // of another one would be missing from this list.
        EXPECT_TRUE(started.contains("Kovo Monitor")) << row.order << ": " << started.join(", ").toStdString();
        EXPECT_TRUE(started.contains("Kovo Data Cache") && started.contains("Kovo Page Cache")) << row.order;
    }
}
