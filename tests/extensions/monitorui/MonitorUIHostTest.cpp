// The issues module in the request host, in a fresh installation tree: what it
// registers, when it is disabled, its start-up log, the database settings and
// their reload, the commands to the event daemon's commands socket (a stand-in
// that answers, stays silent or is missing) and the GUI's own events, which go
// to the events socket only.

#include "HostScript.h"
#include "KMEvent.h"
#include "KMEventsReport.h"
#include "TestCommandsListener.h"
#include "TestEventsListener.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <QtCore/QRegularExpression>

#include <memory>
#include <thread>

namespace {
using HostScript::call;
using HostScript::dump;

typedef TestKovoHost::Result HostRun;

// The only rule any test here has: type custom, no conditions, no actions. An event of type 0
// therefore finds a match and is sent, while type 13 finds none. A test that needs another match
// has to write its own rules file before it starts the host.
const char *const s_rules = R"([{"app-id":-1,"rules":[
 {"rule-id":1,"rule-name":"GUI custom","rule-parent-id":-1,"app-id":-1,"rule-type":"custom","enabled":true,"description":"","severity":0,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]}
]}])";

// Builds one entry of the request list. The "before" steps (writing or touching a file, letting
// time pass) run ahead of the script, and the key is left out when there are none.
QJsonObject request(const QJsonArray& script, const QJsonArray& before = QJsonArray())
{
    QJsonObject r{{"script", script}};
    if (!before.isEmpty())
        r.insert("before", before);
    return r;
}

// Gathers the message texts of the "error" events of one request, counted from 0. Tests join them
// and search for a part, so they don't depend on how many other messages were raised or in which
// order.
QStringList errorMessages(const HostRun& r, int request = 0)
{
    QStringList messages;
    for (const QJsonValue& e : r.events("error", request))
        messages << e.toObject().value("message").toString();
    return messages;
}

// Googletest builds a new fixture object for each test, so no settings, log or socket passes from
// one test to the next. Host runs within one test do share the tree, and some tests rely on that
// when they rewrite a settings file between two runs.
class MonitorUIHost : public ::testing::Test
{
protected:
    // The rules and the listening socket have to be there before a host starts, because the tests
    // start it as their first step. A failed ASSERT here keeps the test body from running at all.
    void SetUp() override
    {
        ASSERT_TRUE(_install.isValid());
        _install.writeFile("etc/monitor_rules.json", s_rules);
        // Held by pointer so that a test can destroy the listener midway and so play a daemon that
        // has gone down.
        _commands.reset(new TestCommandsListener(_install.path("tmp/monitor_commands.sock")));
        ASSERT_TRUE(_commands->isListening());
    }

    // The default interface name stands for a web server, because under "cli" and "cgi" the module
    // switches itself off. Verbosity 5 is what the info page test later looks for, and the log
    // checks depend on a talkative log.
    QStringList options(const QStringList& defines = QStringList(), const QString& sapi = "apache2handler") const
    {
        QStringList o{"-z", KOVO_MONITOR_UI_EXT, "--sapi", sapi, "-d", "kovo.conf_dir=" + _install.path("etc"),
                      "-d", "kovo_monitor_ui.log_verbosity=5"};
        // Each define becomes a separate "-d" pair, placed after the fixed ones.
        for (const QString& d : defines)
            o << "-d" << d;
        return o;
    }

    // Runs all the given requests one after another in a single host process, so what the module
    // keeps between requests is visible to the later ones. A test that needs a module without
    // memory calls this again.
    HostRun run(const QJsonArray& requests, const QStringList& defines = QStringList(),
                const QString& sapi = "apache2handler", const QStringList& extra = QStringList())
    {
        HostRun r = TestKovoHost::run(requests, options(defines, sapi) + extra);
        // A bad exit code is reported with the whole result but doesn't stop the test, so the
        // caller's own checks still run and show more of what went wrong.
        EXPECT_EQ(r.exitCode, 0) << dump(r).toStdString();
        return r;
    }

    // Reads the file anew at each call. A text saved before a second run doesn't contain what that
    // run wrote.
    QString log() const { return QString::fromLocal8Bit(_install.readFile("var/log/monitor_ui.log")); }

    // Declared ahead of the listener, so it is destroyed after it: members go in reverse order,
    // and the socket's path lies inside this tree.
    TestInstallation _install;
    std::unique_ptr<TestCommandsListener> _commands;
};

} // namespace

// Pins the names and numbers that scripts depend on. The expected values are written out as
// literals rather than taken from the module's headers, so a renumbered enum fails here instead of
// silently agreeing with itself.
TEST_F(MonitorUIHost, RegistersItsFunctionsConstantsAndExceptionClass)
{
    // Compared as a whole list, so the order of registration counts too: a function added, removed
    // or moved needs the same change here.
    const QStringList functions{
        "kovo_monitor_is_node_running", "kovo_monitor_reload_configuration", "kovo_monitor_get_issues",
        "kovo_monitor_get_issues_count", "kovo_monitor_get_issue_data", "kovo_monitor_get_issue_event_groups",
        "kovo_monitor_get_event_groups_attributes", "kovo_monitor_get_cluster_issue_ids_by_trace_files",
        "kovo_monitor_get_event_group_data", "kovo_monitor_get_event_groups_data", "kovo_monitor_get_rules_names",
        "kovo_monitor_change_issues_status", "kovo_monitor_max_issue_id", "kovo_monitor_delete_issues",
        "kovo_monitor_delete_issues_by_filters", "kovo_monitor_get_issues_ids", "kovo_monitor_delete_all_events",
        "kovo_monitor_delete_old_issues", "kovo_monitor_delete_old_traces", "kovo_monitor_delete_tracing_data",
        "kovo_monitor_delete_obsolete_issues", "kovo_monitor_ui_report_event", "kovo_monitor_ui_get_request_summary",
        "kovo_monitor_ui_get_request_summary_2", "kovo_monitor_ui_prepare_request_trace",
        "kovo_monitor_ui_get_gui_host_url", "kovo_monitor_get_issues_last_event_group_data"};
    // Every constant with its value; the relative types share the absolute
    // ones' numbers, and no KM_FILTER_* is 7 nor KM_DATA_* 43.
    const QList<QPair<const char *, int>> constants{
        {"KM_TYPE_CUSTOM", 0}, {"KM_TYPE_FUNCTION_SLOW_EXEC", 1}, {"KM_TYPE_FUNCTION_ERROR", 2},
        {"KM_TYPE_REQUEST_SLOW_EXEC", 3}, {"KM_TYPE_REQUEST_RELATIVE_SLOW_EXEC", 3},
        {"KM_TYPE_REQUEST_LARGE_MEM_USAGE", 4}, {"KM_TYPE_REQUEST_RELATIVE_LARGE_MEM_USAGE", 4},
        {"KM_TYPE_REQUEST_RELATIVE_LARGE_OUT_SIZE", 5}, {"KM_TYPE_KOVO_ERROR", 6}, {"KM_TYPE_JAVA_EXCEPTION", 7},
        {"KM_TYPE_JQ_JOB_EXEC_ERROR", 8}, {"KM_TYPE_JQ_JOB_LOGICAL_FAILURE", 9}, {"KM_TYPE_JQ_JOB_EXEC_DELAY", 10},
        {"KM_TYPE_JQ_DAEMON_HIGH_CONCURRENCY_LEVEL", 11}, {"KM_TYPE_TRACER_FILE_WRITE_FAIL", 12},
        {"KM_TYPE_KSM_RESTART_FAILED", 13}, {"KM_TYPE_KSM_CONFIGUATION_MISMATCH", 14},
        {"KM_TYPE_KSM_NODE_ADDED_SUCCESSFULLY", 15}, {"KM_TYPE_KSM_NODE_REMOVED_SUCCESSFULLY", 16},
        {"KM_TYPE_KSM_NODE_IS_NOT_RESPONDING", 17}, {"KM_TYPE_KSM_NODE_DISABLED_SUCCESSFULLY", 18},
        {"KM_TYPE_KSM_NODE_ENABLED_SUCCESSFULLY", 19}, {"KM_TYPE_TRACER_FILE_DUMP_TRUNCATED", 20},
        {"KM_TYPE_DEPL_APP_DEPLOYED_SUCCESSFULLY", 21}, {"KM_TYPE_DEPL_APP_DEPLOYED_ERROR", 22},
        {"KM_TYPE_DEPL_APP_RE_DEPLOYED_SUCCESSFULLY", 23}, {"KM_TYPE_DEPL_APP_RE_DEPLOYED_ERROR", 24},
        {"KM_TYPE_DEPL_APP_REMOVED_SUCCESSFULLY", 25}, {"KM_TYPE_DEPL_APP_REMOVED_ERROR", 26},
        {"KM_TYPE_DEPL_APP_UPDATE_SUCCESSFULLY", 27}, {"KM_TYPE_DEPL_APP_UPDATE_ERROR", 28},
        {"KM_TYPE_DEPL_APP_ROLLBACKED_SUCCESSFULLY", 29}, {"KM_TYPE_DEPL_APP_ROLLBACKED_ERROR", 30},
        {"KM_SEVERITY_INFO", -1}, {"KM_SEVERITY_NORMAL", 0}, {"KM_SEVERITY_SEVERE", 1},
        {"KM_STATUS_CLOSED", 1}, {"KM_STATUS_NEW", 2}, {"KM_STATUS_REOPENED", 3}, {"KM_STATUS_IGNORED", 4},
        {"KM_STATUS_DELETED", 5},
        {"KM_DATA_ISSUE_ID", 0}, {"KM_DATA_NODE_ID", 1}, {"KM_DATA_AGG_KEY", 2}, {"KM_DATA_RULE_ID", 3},
        {"KM_DATA_RULE_NAME", 4}, {"KM_DATA_EVENT_TYPE", 5}, {"KM_DATA_SEVERITY", 6}, {"KM_DATA_AGG_HINT", 7},
        {"KM_DATA_FULL_URL", 8}, {"KM_DATA_FUNCTION_NAME", 9}, {"KM_DATA_FILE_NAME", 10}, {"KM_DATA_LINE", 11},
        {"KM_DATA_REPEATS", 12}, {"KM_DATA_FIRST_TIMESTAMP", 13}, {"KM_DATA_LAST_TIMESTAMP", 14},
        {"KM_DATA_STATUS", 15}, {"KM_DATA_HAS_TRACE_FILES", 16}, {"KM_DATA_EVENT_ID", 17}, {"KM_DATA_ATTR", 18},
        {"KM_DATA_BACKTRACE", 19}, {"KM_DATA_FUNC_DETAILS", 20}, {"KM_DATA_FUNCTION_ARGS", 21},
        {"KM_DATA_ISSUE_AGG_KEY_ATTRIBUTES", 22}, {"KM_DATA_TRACER", 23}, {"KM_DATA_BACKTRACE_CLASS_NAME", 24},
        {"KM_DATA_BACKTRACE_OBJECT_NAME", 25}, {"KM_DATA_BACKTRACE_FUNCTION_NAME", 26},
        {"KM_DATA_BACKTRACE_LINE_NUMBER", 27}, {"KM_DATA_BACKTRACE_FILE", 28}, {"KM_DATA_BACKTRACE_IS_STATIC", 29},
        {"KM_DATA_REQUEST_COMPONENTS", 30}, {"KM_DATA_ISSUE_APP_IDS", 31}, {"KM_DATA_ACTION_URL", 32},
        {"KM_DATA_ACTION_EMAIL", 33}, {"KM_DATA_SUPER_GLOBALS", 34}, {"KM_DATA_VAR_GET", 35},
        {"KM_DATA_VAR_POST", 36}, {"KM_DATA_VAR_COOCKIE", 37}, {"KM_DATA_VAR_SESSION", 38}, {"KM_DATA_VAR_ENV", 39},
        {"KM_DATA_VAR_SERVER", 40}, {"KM_DATA_VAR_FILES", 41}, {"KM_DATA_VAR_RAW_POST_DATA", 42},
        {"KM_DATA_TRACER_EVENT_NUM", 44}, {"KM_DATA_TRACER_DUMP_FILE", 45}, {"KM_DATA_EVENT_GROUP_EXTRA_DATA", 46},
        {"KM_DATA_PHP_VERSION", 47},
        {"KM_DATA_ATTR_USER_DATA", 0}, {"KM_DATA_ATTR_CLASS", 1}, {"KM_DATA_ATTR_ERROR_STRING", 2},
        {"KM_DATA_ATTR_ERROR_TYPE", 3}, {"KM_DATA_ATTR_LOAD", 4}, {"KM_DATA_ATTR_EXEC_TIME", 5},
        {"KM_DATA_ATTR_AVG_EXEC_TIME", 6}, {"KM_DATA_ATTR_EXEC_TIME_CHANGE_PERCENT", 7},
        {"KM_DATA_ATTR_MEM_USAGE", 8}, {"KM_DATA_ATTR_AVG_MEM_USAGE", 9},
        {"KM_DATA_ATTR_MEM_USAGE_CHANGE_PERCENT", 10}, {"KM_DATA_ATTR_OUT_SIZE", 11},
        {"KM_DATA_ATTR_AVG_OUT_SIZE", 12}, {"KM_DATA_ATTR_OUT_SIZE_CHANGE_PERCENT", 13},
        {"KM_DATA_ATTR_JAVA_BACKTRACE", 14},
        {"KM_FILTER_STATUS", 0}, {"KM_FILTER_RULE_NAME", 1}, {"KM_FILTER_OCCURED_AT", 2},
        {"KM_FILTER_BEFORE_TIMESTAMP", 3}, {"KM_FILTER_AFTER_TIMESTAMP", 4}, {"KM_FILTER_EVENT_TYPE", 5},
        {"KM_FILTER_SEVERITY", 6}, {"KM_FILTER_APP_ID", 8}, {"KM_FILTER_BASE_URL", 9},
        {"KM_FILTER_REQUEST_COMPONENTS", 10}, {"KM_FILTER_ISSUES_IDS", 11}, {"KM_FILTER_FREE_TEXT", 12},
        {"KM_LIMITS_FIRST_ITEM", 0}, {"KM_LIMITS_NUM_OF_ITEMS", 1}, {"KM_SORTBY_DATA", 0},
        {"KM_SORTBY_ORDER_ASC", 1},
        {"KM_TRACINGMODE_OFF", 0}, {"KM_TRACINGMODE_ON", 1}, {"KM_TRACINGMODE_RULEBASE_STANDBY", 2},
        {"KM_TRACINGMODE_RULEBASE_ALWAYS", 3},
        {"KM_EXCEPTION_UNKNOWN", 0}, {"KM_EXCEPTION_DB_ERROR", 1}};
    // Guards the table above against losing a row unnoticed, since the later checks only cover
    // what it lists. Adding a constant means raising this number as well.
    ASSERT_EQ(constants.size(), 125);

    // The schema version is the first "constant" call, ahead of those made from the table. That is
    // why the results are shifted by one further down.
    QJsonArray script{call("get_extension_funcs", {"Kovo Monitor UI"}),
                      call("get_parent_class", {"KovoMonitorUIException"}),
                      call("constant", {"KM_EVENTS_DB_SCHEMA_VERSION"})};
    // One call per row in table order, which lets the results be matched to the rows by position
    // alone.
    for (const auto& c : constants)
        script.append(call("constant", {c.first}));
    // "--info" makes the host deliver the module's information page as well, read below from the
    // "info" field.
    HostRun r = run({request(script)}, {}, "apache2handler", {"--info"});

    QStringList registered;
    // The function returns one array of names, hence the single at(0) and the loop that turns it
    // into a string list.
    for (const QJsonValue& v : r.returnsOf("get_extension_funcs").at(0).toArray())
        registered << v.toString();
    EXPECT_EQ(registered, functions);
    EXPECT_EQ(r.returnsOf("get_parent_class").at(0).toString(), "Exception");
    const QJsonArray values = r.returnsOf("constant");
    // Fatal on purpose: the loop below pairs results and rows by index, and a missing result would
    // shift every later pair. The extra one is the schema version.
    ASSERT_EQ(values.size(), constants.size() + 1) << dump(r).toStdString();
    EXPECT_EQ(values.at(0).toString(), "9.2.0");
    // The fallback of -100 is a value no constant has. With the usual fallback of 0, an undefined
    // constant that came back as null would pass for those whose value is 0, such as
    // KM_TYPE_CUSTOM.
    for (int i = 0; i < constants.size(); ++i)
        EXPECT_EQ(values.at(i + 1).toInt(-100), constants.at(i).second) << constants.at(i).first;
    EXPECT_TRUE(errorMessages(r).isEmpty()) << dump(r).toStdString();

    const QString info = r.output.value("info").toString();
    EXPECT_TRUE(info.contains("Version") && info.contains("8.0.0")) << info.toStdString();
    // The pattern takes any run of non-word characters between label and value, so the layout of
    // the page, plain or marked up, doesn't matter.
    EXPECT_TRUE(info.contains(QRegularExpression("Enable\\W+Yes"))) << info.toStdString();
    EXPECT_TRUE(info.contains(QRegularExpression("Log verbosity\\W+5"))) << info.toStdString();
}

// Takes the three ways of being switched off, each with its own start-up line, and expects the
// same behaviour from the functions afterwards.
TEST_F(MonitorUIHost, DisabledUnderCliCgiOrByItsDirectiveEveryGatedFunctionAnswersFalse)
{
    // The directive case uses "fpm-fcgi", an interface under which the module would otherwise run,
    // so that only the directive can be the cause.
    struct Case {
        const char *what;
        QString sapi;
        QStringList defines;
        const char *logLine;
    } cases[] = {
        {"cli", "cli", {}, "Kovo Monitor UI is disabled in CLI/CGI run..."},
        {"cgi", "cgi", {}, "Kovo Monitor UI is disabled in CLI/CGI run..."},
        {"directive", "fpm-fcgi", {"kovo_monitor_ui.enabled=0"},
         "Monitor UI Ext Starting but is not Enabled due to INI directive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The arguments are well formed, so a false result can't come from the parameter check.
        HostRun r = run({request({call("kovo_monitor_is_node_running"), call("kovo_monitor_delete_all_events"),
                                  call("kovo_monitor_ui_report_event", {0, "x"}),
                                  call("kovo_monitor_ui_get_gui_host_url"), call("kovo_monitor_get_issues")})},
                        c.defines, c.sapi, {"--info"});
        for (const char *f : {"kovo_monitor_is_node_running", "kovo_monitor_delete_all_events",
                              "kovo_monitor_ui_report_event", "kovo_monitor_ui_get_gui_host_url",
                              "kovo_monitor_get_issues"})
            EXPECT_EQ(r.returnsOf(f).at(0), QJsonValue(false)) << f;
        EXPECT_TRUE(log().contains(c.logLine)) << log().toStdString();
        // Five gated calls were made and each one notes the refusal, so at least five such lines
        // are expected.
        EXPECT_GE(log().count("Monitor UI is disabled."), 5);
        EXPECT_TRUE(r.output.value("info").toString().contains(QRegularExpression("Enable\\W+No")));
        // The listener is up and would have answered, so an empty list shows that the refusal
        // comes before anything is sent.
        EXPECT_EQ(_commands->messages().size(), 0);
    }
}

// Two runs over the same tree with different database files. The password checks have to come
// before the second file is written, because they belong to the first run.
TEST_F(MonitorUIHost, StartupLogNeverShowsThePasswordAndABadDatabaseTypeDisablesTheModule)
{
    // The password is quoted in the file, but the search below is for the bare text, which would
    // be found with or without the quotes.
    _install.writeFile("etc/kovo_database.ini",
                       "kovo.database.type=MYSQL\nkovo.database.password=\"s3cret-pw\"\nkovo.database.host_name=127.0.0.1\n");
    HostRun r = run({request({call("kovo_monitor_is_node_running")})});
    EXPECT_TRUE(log().contains("DB Password: ******")) << log().toStdString();
    EXPECT_FALSE(log().contains("s3cret-pw"));

    _install.writeFile("etc/kovo_database.ini", "kovo.database.type=sqlite\n");
    r = run({request({call("kovo_monitor_is_node_running")})});
    // The commands listener is up and would answer, so false here means that the module is off and
    // not that the daemon is missing.
    EXPECT_EQ(r.returnsOf("kovo_monitor_is_node_running").at(0), QJsonValue(false));
    EXPECT_TRUE(log().contains("Failed to initialize KMonitorUIExtMgr : ")) << log().toStdString();
    EXPECT_TRUE(log().contains("Undefined DB type: sqlite"));
}

// First half with a listener that answers, second half with none. The functions must tell the two
// apart by their result, and the log must name the command that failed.
TEST_F(MonitorUIHost, CommandsReachTheCommandsSocketAndFailuresReadAsFalse)
{
    // Four calls but only three commands: the last one has a surplus argument and is refused
    // before anything is sent.
    HostRun r = run({request({call("kovo_monitor_is_node_running"), call("kovo_monitor_reload_configuration"),
                              call("kovo_monitor_delete_all_events"), call("kovo_monitor_delete_all_events", {1})})});
    EXPECT_EQ(r.returnsOf("kovo_monitor_is_node_running").at(0), QJsonValue(true));
    EXPECT_EQ(r.returnsOf("kovo_monitor_reload_configuration").at(0), QJsonValue(true));
    const QJsonArray deletes = r.returnsOf("kovo_monitor_delete_all_events");
    EXPECT_EQ(deletes.at(0), QJsonValue(true));
    EXPECT_TRUE(deletes.at(1).isNull()) << "an argument gives the wrong-parameter-count warning and null";
    // The listener keeps commands in order of arrival, so the list of types mirrors the order of
    // the calls. None of the three carries data.
    QList<int> types;
    for (const KMCommand& c : _commands->commands()) {
        types << c.getType();
        EXPECT_TRUE(c.getData().isEmpty());
    }
    // Exactly one CT_DELETE_ALL_EVENTS. A second one would mean that the call with the wrong
    // number of arguments had deleted events all the same.
    EXPECT_EQ(types, (QList<int>{KMCommand::CT_NO_OP, KMCommand::CT_RELOAD_CONFIGURATION,
                                 KMCommand::CT_DELETE_ALL_EVENTS}));

    // The daemon is down: no call says it did what it could not.
    _commands.reset();
    // A new host process, now with no socket to connect to. From here on _commands is null and
    // must not be used.
    r = run({request({call("kovo_monitor_is_node_running"), call("kovo_monitor_reload_configuration"),
                      call("kovo_monitor_delete_all_events")})});
    for (const char *f :
         {"kovo_monitor_is_node_running", "kovo_monitor_reload_configuration", "kovo_monitor_delete_all_events"})
        EXPECT_EQ(r.returnsOf(f).at(0), QJsonValue(false)) << f;
    // A failed delete is also raised as an error in the script.
    EXPECT_TRUE(errorMessages(r).join("\n").contains("kovo_monitor_delete_all_events")) << dump(r).toStdString();
    const QString text = log();
    EXPECT_TRUE(text.contains("Failed to send 'CT_NO_OP' (heartbeat) command: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("Failed to send 'CT_RELOAD_CONFIGURATION' command: "));
    EXPECT_TRUE(text.contains("Delete All events operation failed :  "));
    EXPECT_TRUE(text.contains("ERROR") && text.contains("kovo_monitor_delete_all_events: the event daemon did not take"));
}

// The first command gets no answer and has to fail by timeout; the second must succeed in the same
// process, without being disturbed by what the first left behind.
TEST_F(MonitorUIHost, AStuckDaemonTimesTheCommandOutAndTheNextCommandUsesAFreshConnection)
{
    // Set before the host starts, or the first command would be answered at once.
    _commands->setAnswering(false);
    // run() blocks until both requests are done, so the switch back to answering needs a thread of
    // its own. It waits for the first command to arrive, which proves that this one met a silent
    // daemon. If none comes within two minutes the listener stays silent.
    std::thread unstick([this] {
        if (_commands->waitForMessages(1, 120000))
            _commands->setAnswering(true);
    });
    // Two requests in one process, so the second could reach for the connection the first one
    // opened.
    HostRun r = run({request({call("kovo_monitor_is_node_running")}), request({call("kovo_monitor_is_node_running")})});
    // Joined before anything else happens, because destroying a running std::thread ends the
    // program and because the thread uses _commands.
    unstick.join();
    EXPECT_EQ(r.returnsOf("kovo_monitor_is_node_running", 0).at(0), QJsonValue(false)) << dump(r).toStdString();
    EXPECT_EQ(r.returnsOf("kovo_monitor_is_node_running", 1).at(0), QJsonValue(true)) << dump(r).toStdString();
    // Two connections for two commands: the one that timed out is given up. If it were kept, a
    // late answer to the first command could be read as the answer to the second.
    EXPECT_EQ(_commands->acceptedConnections(), 2);
    EXPECT_EQ(_commands->messages().size(), 2);
}

TEST_F(MonitorUIHost, UiEventsGoToTheEventsSocketOnlyWhenARuleMatches)
{
    // Local to this test, as the other tests have no events socket. It has to listen before the
    // host starts.
    TestEventsListener events(_install.path("tmp/monitor_events.sock"));
    ASSERT_TRUE(events.isListening());
    // One call for each outcome: sent, matched by no rule, folded into the first, and refused for
    // lack of the second argument. Only the first of the four puts a frame on the socket.
    HostRun r = run({request({call("kovo_monitor_ui_report_event", {0, "extra data"}),
                              call("kovo_monitor_ui_report_event", {13, "no rule for this type"}),
                              call("kovo_monitor_ui_report_event", {0, "aggregated with the first"}),
                              call("kovo_monitor_ui_report_event", {0})})});
    const QJsonArray results = r.returnsOf("kovo_monitor_ui_report_event");
    EXPECT_EQ(results.at(0), QJsonValue(true));
    EXPECT_EQ(results.at(1), QJsonValue(true)) << "an event no rule matches is dropped, not failed";
    EXPECT_EQ(results.at(2), QJsonValue(true)) << "an aggregated repeat is not sent, not failed";
    EXPECT_EQ(results.at(3), QJsonValue(false));
    EXPECT_TRUE(errorMessages(r).join("\n").contains("Wrong parameters passed to kovo_monitor_ui_report_event() function"));
    EXPECT_TRUE(log().contains("Wrong parameters passed to kovo_monitor_ui_report_event() function"));
    // Another process keeps no aggregation history of the first.
    r = run({request({call("kovo_monitor_ui_report_event", {0, "second", "7"})})});
    EXPECT_EQ(r.returnsOf("kovo_monitor_ui_report_event").at(0), QJsonValue(true));

    // Waits until both frames have been taken in; the exact count that follows would otherwise
    // depend on timing. Five calls over two runs end in two frames.
    ASSERT_TRUE(events.waitForFrames(2, 30000)) << log().right(4000).toStdString();
    EXPECT_EQ(events.frameCount(), 2);
    // In order of the runs: frame 0 comes from the first process, frame 1 from the second. The
    // first call passed no node, so its node id is empty; "7" was the third argument of the later
    // call.
    struct Expected {
        QByteArray extra;
        QByteArray node;
    } expected[] = {{"extra data", ""}, {"second", "7"}};
    for (int i = 0; i < 2; ++i) {
        KMEventsReport report(0, 0);
        ASSERT_TRUE(events.decodeFrame(i, report));
        // Fatal, because the next statement dereferences the first event.
        ASSERT_EQ(report.numOfEvents(), 1);
        const KMEvent& event = *report.eventsBegin();
        EXPECT_EQ(event.getEventType(), 0);
        EXPECT_EQ(event.getExtraData(), expected[i].extra);
        EXPECT_EQ(event.getAttNodeId(), expected[i].node);
    }
    EXPECT_EQ(_commands->messages().size(), 0) << "reports must never reach the commands socket";
}

// No events listener is created here, so the connection must fail. The commands listener is
// running, which makes a wrong fallback to it visible.
TEST_F(MonitorUIHost, AReportThatCannotBeSentReadsAsFalse)
{
    // Type 0 matches the custom rule, so sending is really tried. A type without a rule would be
    // dropped and answer true even with nobody listening.
    HostRun r = run({request({call("kovo_monitor_ui_report_event", {0, "nobody listens"})})});
    EXPECT_EQ(r.returnsOf("kovo_monitor_ui_report_event").at(0), QJsonValue(false));
    EXPECT_TRUE(errorMessages(r).join("\n").contains("Error reporting UI event:")) << dump(r).toStdString();
    EXPECT_TRUE(log().contains("Error reporting UI event:"));
    EXPECT_EQ(_commands->messages().size(), 0);
}

// The value is kept for the life of the process, so a changed file only takes effect in the next
// one.
TEST_F(MonitorUIHost, TheGuiHostNameIsReadOnceFromTheDaemonIniFile)
{
    // The key stands twice, and the later line wins.
    _install.writeFile("etc/eventd.ini", "kovo_monitor.gui_host_name=first.example\n"
                                         "kovo_monitor.gui_host_name=gui.example:10081\n");
    const QString ini = _install.path("etc/eventd.ini");
    // The file is rewritten between the two requests, yet the second one must still give the first
    // answer: no second read takes place.
    HostRun r = run({request({call("kovo_monitor_ui_get_gui_host_url")}),
                     request({call("kovo_monitor_ui_get_gui_host_url")},
                             {QJsonObject{{"write", ini}, {"content", "kovo_monitor.gui_host_name=other\n"}}})});
    EXPECT_EQ(r.returnsOf("kovo_monitor_ui_get_gui_host_url", 0).at(0).toString(), "gui.example:10081");
    EXPECT_EQ(r.returnsOf("kovo_monitor_ui_get_gui_host_url", 1).at(0).toString(), "gui.example:10081");

    // With the key absent the answer is an empty string and not false. This needs a new process,
    // since the old one would still hold the earlier value.
    _install.writeFile("etc/eventd.ini", "kovo_monitor.other=1\n");
    r = run({request({call("kovo_monitor_ui_get_gui_host_url")})});
    EXPECT_EQ(r.returnsOf("kovo_monitor_ui_get_gui_host_url").at(0).toString(), "");
}

// The settings file is only touched, not altered, so it is the file's changed time and not its
// content that sets off the reload.
TEST_F(MonitorUIHost, ChangingTheDatabaseSettingsFileReloadsThemAtTheNextRequest)
{
    const QString ini = _install.path("etc/kovo_database.ini");
    // The first request starts from the existing settings, the second comes after 5000 ms and a
    // touch, and the third has nothing before it.
    HostRun r = run({request({call("kovo_monitor_is_node_running")}),
                     request({call("kovo_monitor_is_node_running")}, {QJsonObject{{"elapse_ms", 5000}},
                                                                       QJsonObject{{"touch", ini}}}),
                     request({call("kovo_monitor_is_node_running")})});
    const QString text = log();
    // One reload for three requests: the third finds the file unchanged since the second and must
    // leave the connection alone.
    EXPECT_EQ(text.count("Reloading configuration..."), 1) << text.toStdString();
    EXPECT_EQ(text.count("Successfully established connection to the database"), 1);
    // The test writes no settings itself, so this is the database file that the installation tree
    // sets up.
    EXPECT_TRUE(text.contains("QSQLITE:file=" + _install.path("var/db/monitor.db"))) << text.toStdString();
}
