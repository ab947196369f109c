// The request host driven through the test extension: start-up and request
// order, hook chaining, parameter parsing, ini stages, errors, exceptions,
// output, superglobals, calls by name and the opcode-cache store.

#include "HostScript.h"
#include "TestKovoHost.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

namespace {

using HostScript::call;

// The outcome of one host process. The tests read the members that take no request number, such as
// `response` and `notes()`, as those of a run's first request. Later requests are reached by index
// or through `output`, the whole document the host wrote.
typedef TestKovoHost::Result HostRun;

// Runs one host process with test extension a always loaded, b loaded unless `bothExtensions` is
// false, and `extraArgs` behind them. A JSON array is a series of requests served by the same
// process, an object a single request. Any other kind of value ends up as an empty object, because
// that is what `toObject()` gives for it.
HostRun runHost(const QJsonValue& scenario, const QStringList& extraArgs, bool bothExtensions = true)
{
    // The order of the `-z` options is the load order, and expectations below depend on it: a is
    // slot 0 and module 5, and b, loaded later, has its hooks in front of a's.
    QStringList args{"-z", KOVO_TEST_EXT_A};
    if (bothExtensions) {
        args << "-z" << KOVO_TEST_EXT_B;
    }
    args << extraArgs;
    return scenario.isArray() ? TestKovoHost::run(scenario.toArray(), args) : TestKovoHost::run(scenario.toObject(), args);
}

// Gives -1 for a text that is not in the list, which is below every real position. A passing check
// `x < y` on two results therefore proves that y was found, since y must be above -1, while x
// needs a check of its own.
int indexOf(const QStringList& list, const QString& text)
{
    return list.indexOf(text);
}

} // namespace

// The same request runs twice in one process, so that what happens once per process can be told
// from what happens once per request. The notes come from three separate places: the start-up
// record, the record of each request and the shutdown record.
TEST(EngineHost, StartupRequestsAndShutdownRunInTheEngineOrder)
{
    QJsonObject scenario{{"script", QJsonArray{call("testa_none")}}};
    HostRun r = runHost(QJsonArray{scenario, scenario}, {});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QStringList startup;
    for (const QJsonValue& e : r.all("startup")) {
        QJsonObject o = e.toObject();
        QString text = o.value("text").toString();
        // Notes of other kinds land in the start-up record too, for example the ini handlers' "a
        // ini custom=... stage 1". The list is compared as a whole below, so they have to be kept
        // out here.
        if (o.value("ev") == "note" && (text.contains("startup") || text.contains("minit"))) {
            startup << text;
        }
    }
    // Extension a finishes both of its start-up steps before b begins, and the module numbers
    // follow: 5 for a, 6 for b.
    EXPECT_EQ(startup, QStringList({"a extension startup slot 0", "a minit module 5", "b extension startup slot 1",
                                    "b minit module 6"}));
    // The extension built for the other engine generation is loaded, with the mismatch noted.
    bool mismatch = false;
    for (const QJsonValue& e : r.all("startup")) {
        QJsonObject o = e.toObject();
        if (o.value("ev") == "load" && o.value("name") == "Kovo Engine Test b") {
            // The number noted is that of the running engine, here 320160303, not the one b was
            // built for. `toInt()` gives 0 for an absent key, so `api_no_check` may be absent or
            // 0, but `api_mismatch` has to be there.
            mismatch = o.value("api_mismatch").toInt() == 320160303 && o.value("api_no_check").toInt() == 0;
        }
    }
    EXPECT_TRUE(mismatch);

    // Both requests must show the same sequence; a step that ran just in the first one, or that
    // was left over from it, would show in the second round.
    for (int i = 0; i < 2; i++) {
        QStringList notes;
        for (const QJsonValue& e : r.requestRecord(i)) {
            if (e.toObject().value("ev") == "note") {
                notes << e.toObject().value("text").toString();
            }
        }
        QStringList lifecycle;
        for (const QString& n : notes) {
            // "deactivate" also ends with "activate", so the first test collects both. Matching
            // the end of the text leaves out longer notes such as "a rinit alter testb.custom ->
            // 0".
            if (n.endsWith("activate") || n.endsWith("rinit") || n.endsWith("rshutdown")) {
                lifecycle << n;
            }
        }
        // Request start-up in load order, request shutdown in reverse.
        EXPECT_EQ(lifecycle, QStringList({"a activate", "b activate", "a rinit", "b rinit", "b rshutdown",
                                          "a rshutdown", "a deactivate", "b deactivate"}))
            << "request " << i;
    }
    QStringList shutdown;
    for (const QJsonValue& e : r.all("shutdown")) {
        QJsonObject o = e.toObject();
        if (o.value("ev") == "note") {
            shutdown << o.value("text").toString();
        }
    }
    // At process end the same pattern holds: modules stop in reverse order, then the engine
    // extensions shut down in load order.
    EXPECT_EQ(shutdown, QStringList({"b mshutdown", "a mshutdown", "a extension shutdown", "b extension shutdown"}));
}

// One user function holds a step for each kind of hook: an internal call, a silenced warning and a
// throw. Both extensions are loaded and note every hook they enter, so the order of b's and a's
// notes shows how the hooks are chained.
TEST(EngineHost, HooksOfTwoExtensionsChainInLoadOrder)
{
    // Only the call gives a line, 4; the steps inside count on from it. That is where the numbers
    // below come from: the silence step is at 6, the warning in it at 7 and the throw at 8. The
    // end of the silence carries 7 as well, the last line reached inside it. A step added here
    // moves the numbers behind it.
    QJsonObject fn{{"call", "work"}, {"args", QJsonArray{1}}, {"line", 4}, {"body", QJsonArray{
        call("testa_l", QJsonArray{5}),
        QJsonObject{{"silence", QJsonArray{QJsonObject{{"error", "E_WARNING"}, {"message", "quiet"}}}}},
        QJsonObject{{"throw", "Exception"}, {"message", "inner"}}}}};
    // The throw leaves `work` and is caught here, so the request ends normally and the hooks'
    // leave notes can be checked too.
    QJsonObject scenario{{"script", QJsonArray{QJsonObject{{"try", QJsonArray{fn}}, {"catch", "Exception"}}}}};
    HostRun r = runHost(scenario, {});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QStringList n = r.notes();
    // The extension loaded last put its hook in front, and each calls the one before.
    int bEnter = indexOf(n, "b execute_ex enter work");
    int aEnter = indexOf(n, "a execute_ex enter work");
    int aLeave = indexOf(n, "a execute_ex leave work");
    int bLeave = indexOf(n, "b execute_ex leave work");
    // This check carries the three comparisons that follow: with b's entry known to be in the
    // list, each later position must be above it, so none of them can be the -1 of an absent note.
    ASSERT_GE(bEnter, 0);
    // The calls nest: b enters, calls a, a runs the function and leaves, and b leaves last. The
    // exception thrown inside `work` must not skip the leave notes.
    EXPECT_LT(bEnter, aEnter);
    EXPECT_LT(aEnter, aLeave);
    EXPECT_LT(aLeave, bLeave);
    EXPECT_LT(indexOf(n, "b execute_internal testa_l"), indexOf(n, "a execute_internal testa_l"));
    EXPECT_LT(indexOf(n, "b begin silence line 6"), indexOf(n, "a begin silence line 6"));
    EXPECT_LT(indexOf(n, "b end silence line 7"), indexOf(n, "a end silence line 7"));
    // The hooks see a silenced error as well. They get type 2, which is E_WARNING, and an
    // error_reporting of 0, the value in force inside the silence step.
    EXPECT_LT(indexOf(n, "b error 2 quiet at /var/www/html/index.php:7 reporting 0"),
              indexOf(n, "a error 2 quiet at /var/www/html/index.php:7 reporting 0"));
    EXPECT_LT(indexOf(n, "b throw inner line 8"), indexOf(n, "a throw inner line 8"));
    EXPECT_GE(indexOf(n, "a throw inner line 8"), 0);
    // The engine's own handling comes after every hook: the error is recorded once, not shown.
    ASSERT_EQ(r.events("error").size(), 1);
    // The default of `true` makes the check strict: a record without the key "reported" would
    // count as shown and fail here.
    EXPECT_FALSE(r.events("error").at(0).toObject().value("reported").toBool(true));
    EXPECT_EQ(r.events("catch").size(), 1);
}

// The same script runs with its output kept and with it discarded. Discarding must change what is
// stored, not what is counted.
TEST(EngineHost, DiscardedOutputLeavesOnlyTheBodySize)
{
    // Three bytes go out before the flush and two after it. The size noted at the flush, 3, thus
    // differs from the final 5, which shows that it is a running count.
    const QJsonObject scenario{{"script", QJsonArray{QJsonObject{{"echo", "abc"}}, QJsonObject{{"flush", true}},
                                                     QJsonObject{{"echo", "de"}}}}};
    HostRun kept = runHost(scenario, {});
    ASSERT_EQ(kept.exitCode, 0) << kept.stderrText.constData();
    EXPECT_EQ(kept.response.value("body").toString(), "abcde");
    // The size stands in for the body: it is reported just when the body itself is discarded.
    EXPECT_FALSE(kept.response.contains("body_bytes"));
    // Two requests in one process show that the count starts again for each: the second must
    // report 5 and not 10.
    HostRun discarded = runHost(QJsonArray{scenario, scenario}, {"--discard-output"});
    ASSERT_EQ(discarded.exitCode, 0) << discarded.stderrText.constData();
    for (int request : {0, 1}) {
        const QJsonObject response = discarded.requestResponse(request);
        EXPECT_EQ(response.value("body").toString(), "");
        EXPECT_EQ(response.value("body_bytes").toInt(), 5) << request;
        ASSERT_EQ(discarded.events("flush", request).size(), 1);
        EXPECT_EQ(discarded.events("flush", request).at(0).toObject().value("body_bytes").toInt(), 3);
    }
}

// One table drives both halves of the test. Its rows become the script's calls, in order, and the
// record is then walked with an index into the same table, so a row added to the table is called
// and checked without further changes.
TEST(EngineHost, ParameterParsingConvertsOrWarnsAsTheEngineDoes)
{
    // One call of a test extension function, with the value it must return and the warning it must
    // raise on the way.
    struct Case {
        const char *function;
        QJsonArray args;
        QJsonValue result;
        const char *warning; // null: none
    };
    // The rows cover conversion (2.9 becomes 2, 15 becomes "15"), refusal by type and by count,
    // and defaults. What comes back after a refusal depends on the function: most give false, but
    // `testa_b`, `testa_none` and `testa_empty` give null. For `testa_nullable` an argument left
    // out differs from a null: with just "a" the second value is 0, with an explicit null it is
    // "null".
    const Case cases[] = {
        {"testa_l", {"12"}, 12, nullptr},
        {"testa_l", {2.9}, 2, nullptr},
        {"testa_l", {"abc"}, false, "testa_l() expects parameter 1 to be integer, string given"},
        {"testa_l", {}, false, "testa_l() expects exactly 1 parameter, 0 given"},
        {"testa_s", {QJsonArray{1}}, false, "testa_s() expects parameter 1 to be string, array given"},
        {"testa_s", {15}, "15", nullptr},
        {"testa_S_len", {12345}, 5, nullptr},
        {"testa_b", {"yes"}, true, nullptr},
        {"testa_b", {QJsonArray{}}, QJsonValue(), "testa_b() expects parameter 1 to be boolean, array given"},
        {"testa_a", {"x"}, false, "testa_a() expects parameter 1 to be array, string given"},
        {"testa_a", {QJsonArray{1, 2, 3}}, 3, nullptr},
        {"testa_z", {QJsonValue()}, "null", nullptr},
        {"testa_opt", {1}, QJsonArray{1, "none", false}, nullptr},
        {"testa_opt", {1, "x", true}, QJsonArray{1, "x", true}, nullptr},
        {"testa_opt", {1, "x", true, 4}, false, "testa_opt() expects at most 3 parameters, 4 given"},
        {"testa_opt", {}, false, "testa_opt() expects at least 1 parameter, 0 given"},
        {"testa_nullable", {QJsonValue(), QJsonValue(), QJsonValue()}, QJsonArray{"null", "null", "null"}, nullptr},
        {"testa_nullable", {"a", 3, 1}, QJsonArray{"a", 3, "integer"}, nullptr},
        {"testa_nullable", {"a"}, QJsonArray{"a", 0, "null"}, nullptr},
        {"testa_nullable", {"a", 1, 2, 3}, false, "testa_nullable() expects at most 3 parameters, 4 given"},
        {"testa_nullable", {QJsonArray{}}, false, "testa_nullable() expects parameter 1 to be string, array given"},
        {"testa_none", {1}, QJsonValue(), "Wrong parameter count for testa_none()"},
        {"testa_empty", {}, true, nullptr},
        {"testa_empty", {1}, QJsonValue(), "testa_empty() expects exactly 0 parameters, 1 given"},
        {"testa_arrays", {}, 0, nullptr},
        {"testa_arrays", {QJsonArray{1}, QJsonArray{2, 3}}, 3, nullptr},
        {"testa_arrays", {QJsonArray{1}, "x"}, false, "testa_arrays() expects parameter 2 to be array, string given"},
    };
    QJsonArray script;
    for (const Case& c : cases) {
        script.append(call(c.function, c.args));
    }
    // Display is off, and the warnings are read from the record, where they stand between the call
    // and its return. One extension is enough, as the functions called are all a's.
    HostRun r = runHost(QJsonObject{{"script", script}}, {"-d", "display_errors=0"}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    // Walk the record: each call's return value, and the warning raised inside it.
    int i = 0;
    QString pendingWarning;
    for (const QJsonValue& e : r.record) {
        QJsonObject o = e.toObject();
        if (o.value("ev") == "icall" && o.value("function").toString().startsWith("testa_")) {
            // A new call drops the warning of the one before. Without this a case that expects no
            // warning would be charged with its predecessor's.
            pendingWarning.clear();
        } else if (o.value("ev") == "error") {
            pendingWarning = o.value("message").toString();
        } else if (o.value("ev") == "return" && o.value("function").toString().startsWith("testa_")) {
            // Stops before the table is read past its end, should the record hold more returns
            // than there are cases.
            ASSERT_LT(i, int(sizeof cases / sizeof cases[0]));
            const Case& c = cases[i];
            EXPECT_EQ(o.value("value"), c.result) << "case " << i << " " << c.function;
            // A null warning is compared as the empty string, which is what `pendingWarning` holds
            // when nothing was raised. A warning that was not expected therefore fails the case
            // just as a wrong text does.
            EXPECT_EQ(pendingWarning, QString::fromUtf8(c.warning ? c.warning : "")) << "case " << i;
            i++;
        }
    }
    // The loop checks just the returns it finds. This makes sure that none was lost, for a call
    // without a return would otherwise go unnoticed.
    EXPECT_EQ(i, int(sizeof cases / sizeof cases[0]));
}

// Follows entries through a process and two requests. The stages are the engine's own numbers: 1
// at start-up, 4 at request start, 16 for a change by the running script and 8 when values are put
// back at request end.
TEST(EngineHost, IniChangesReachHandlersWithTheirStage)
{
    // `testa.custom` goes through the whole course: "fromini" at start-up, "perdir" from this
    // request's "ini" object, "runtime" by the script, then a value its handler refuses, and at
    // request end back to "fromini".
    QJsonObject scenario{
        {"ini", QJsonObject{{"testa.custom", "perdir"}, {"testa.long", "11"}}},
        {"script", QJsonArray{call("testa_ini", {"testa.long"}),
                              QJsonObject{{"ini_set", "testa.custom"}, {"value", "runtime"}},
                              call("ini_set", {"testa.string", "nope"}),
                              call("ini_set", {"testa.custom", "refuse"}),
                              call("ini_get", {"testa.custom"})}}};
    // The second request sets nothing, so whatever it reads is what the first one left behind.
    QJsonObject next{{"script", QJsonArray{call("testa_ini", {"testa.long"})}}};
    // The value of `testa.rinit_alter` holds an `=` of its own and is quoted as in an ini file. It
    // makes extension a change an entry of b at request start, which is why both extensions are
    // loaded here.
    HostRun r = runHost(QJsonArray{scenario, next},
                    {"-d", "testa.custom=fromini", "-d", "testa.rinit_alter=\"testb.custom=fromrinit\""});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QStringList startupNotes;
    for (const QJsonValue& e : r.all("startup")) {
        if (e.toObject().value("ev") == "note") {
            startupNotes << e.toObject().value("text").toString();
        }
    }
    // Start-up values are looked for in the start-up record, the later ones in the request's
    // notes. With no setting given for it, b's entry starts with its built-in "start".
    EXPECT_TRUE(startupNotes.contains("a ini custom=fromini stage 1"));
    EXPECT_TRUE(startupNotes.contains("b ini custom=start stage 1"));
    QStringList n = r.notes();
    EXPECT_TRUE(n.contains("a ini custom=perdir stage 4"));
    EXPECT_TRUE(n.contains("b ini custom=fromrinit stage 4")) << "another extension's change at request start";
    EXPECT_TRUE(n.contains("a rinit alter testb.custom -> 0"));
    EXPECT_TRUE(n.contains("a ini custom=runtime stage 16"));
    EXPECT_TRUE(n.contains("a ini custom refused stage 16"));
    EXPECT_TRUE(n.contains("a ini custom=fromini stage 8")) << "restored at request end";
    EXPECT_TRUE(n.contains("b ini custom=start stage 8"));
    // The request's "11" shows in the current value, as text and as a number, while the third
    // element keeps "7", the value from before the request's change.
    EXPECT_EQ(r.returnsOf("testa_ini").at(0), QJsonArray({"11", 11, "7", 11, false}));
    // Three results, although one of the changes is written as an "ini_set" step and not as a
    // call: both forms are recorded as returns of `ini_set`. A successful change returns the old
    // value, hence "perdir".
    QJsonArray sets = r.returnsOf("ini_set");
    EXPECT_EQ(sets.at(0), "perdir");
    EXPECT_EQ(sets.at(1), false) << "a system entry cannot be set at run time";
    EXPECT_EQ(sets.at(2), false) << "the handler refused";
    // A refused change must leave the value alone: "refuse" was tried after "runtime" was set.
    EXPECT_EQ(r.returnsOf("ini_get").at(0), "runtime");
    QJsonArray second = r.output.value("requests").toArray().at(1).toObject().value("record").toArray();
    // Starts as false, so that a second request without any `testa_ini` result fails the test
    // instead of passing unchecked.
    bool restored = false;
    for (const QJsonValue& e : second) {
        QJsonObject o = e.toObject();
        if (o.value("ev") == "return" && o.value("function") == "testa_ini") {
            restored = o.value("value") == QJsonArray({"7", 7, "7", 7, false});
        }
    }
    EXPECT_TRUE(restored);
}

// Four errors of one script differ in what keeps them from being shown: nothing, a silence step,
// an error_reporting of 0 and, for the last, nothing again, but it ends the script.
TEST(EngineHost, ErrorsSilenceAndFatalErrorsFollowTheEngine)
{
    // The silenced error is given by number: 8 is E_NOTICE. error_reporting is put back to 32767,
    // which is E_ALL, before the fatal error, since that one has to be displayed.
    QJsonObject scenario{{"script", QJsonArray{
        QJsonObject{{"echo", "before"}},
        QJsonObject{{"error", "E_WARNING"}, {"message", "shown"}, {"file", "/app/x.php"}, {"line", 12}},
        QJsonObject{{"silence", QJsonArray{QJsonObject{{"error", 8}, {"message", "hidden"}}}}},
        QJsonObject{{"ini_set", "error_reporting"}, {"value", "0"}},
        QJsonObject{{"error", "E_WARNING"}, {"message", "off"}},
        QJsonObject{{"ini_set", "error_reporting"}, {"value", "32767"}},
        QJsonObject{{"fatal", "stop here"}, {"line", 30}},
        QJsonObject{{"echo", "never"}}}}};
    HostRun r = runHost(scenario, {}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QJsonArray errors = r.events("error");
    // Errors that are not shown are recorded as well, so the indexes below follow the script:
    // "shown", "hidden", "off" and the fatal error. The steps after the fatal error never run.
    ASSERT_EQ(errors.size(), 4);
    EXPECT_EQ(errors.at(0).toObject().value("file"), "/app/x.php");
    EXPECT_EQ(errors.at(0).toObject().value("line"), 12);
    EXPECT_EQ(errors.at(1).toObject().value("reported").toBool(true), false);
    EXPECT_EQ(errors.at(2).toObject().value("reported").toBool(true), false);
    // Type 1 is E_ERROR.
    EXPECT_EQ(errors.at(3).toObject().value("type"), 1);
    EXPECT_EQ(errors.at(3).toObject().value("line"), 30);
    // Just the two reported errors reach the body, in the engine's display format with a newline
    // on either side. "hidden", "off" and the final echo leave no trace in it.
    EXPECT_EQ(r.response.value("body").toString(),
              "before\nWarning: shown in /app/x.php on line 12\n\nFatal error: stop here in "
              "/var/www/html/index.php on line 30\n");
    EXPECT_EQ(r.response.value("exit_status"), 255);
    EXPECT_EQ(r.response.value("status"), 200) << "headers were sent with the first output";
    // Request end still runs after the bailout.
    EXPECT_TRUE(r.notes().contains("a rshutdown"));

    // The counterpart to the 200 above: here nothing was sent before the fatal error and display
    // is off, so the status can still be changed and becomes 500.
    HostRun quiet = runHost(QJsonObject{{"script", QJsonArray{QJsonObject{{"fatal", "early"}}}}}, {"-d", "display_errors=0"}, false);
    EXPECT_EQ(quiet.response.value("status"), 500);
}

// A fatal error bails out of a call whose arguments the script wrote as
// arrays (keyed, nested): the request's copies go with the request, and the
// script's own, freed with the compiled script, leave nothing behind (the
// sanitizer build's leak check fails the host otherwise).
TEST(EngineHost, ArrayArgumentsOfACallThatEndsInAFatalErrorLeaveNothingBehind)
{
    // Three shapes of array: one with an empty key and value, one nested in another, and a plain
    // list.
    const QJsonArray arrays{QJsonObject{{"", ""}}, QJsonObject{{"a", QJsonObject{{"b", "c"}}}}, QJsonArray{"x"}};
    // The two ways to fail differ in how far the call gets. In the first no object is found and
    // the function never starts; in the second the arguments have already been handed to a running
    // function.
    const struct {
        const char *title;
        QJsonObject step;
        const char *error;
    } cases[] = {
        {"a method of no kept object", QJsonObject{{"call", "s"}, {"on", ""}, {"args", arrays}},
         "Call to a member function s() on null"},
        {"a function that fails inside",
         QJsonObject{{"call", "work"}, {"args", arrays}, {"body", QJsonArray{QJsonObject{{"fatal", "inside"}}}}},
         "inside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const QJsonObject request{{"script", QJsonArray{c.step}}};
        // The request is sent twice, which shows that the process outlives the first fatal error
        // and that the compiled script with its arrays can be built and freed again.
        HostRun r = runHost(QJsonArray{request, request}, {}, false);
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        for (int request = 0; request < 2; ++request) {
            bool fatal = false;
            for (const QJsonValue& e : r.events("error", request)) {
                // Other errors may be recorded beside it; one of type 1, E_ERROR, with the
                // expected text is enough.
                fatal |= e.toObject().value("type") == 1 && e.toObject().value("message") == c.error;
            }
            EXPECT_TRUE(fatal) << QJsonDocument(r.output).toJson().constData();
        }
    }
}

// Three exceptions with three fates: one thrown by an internal function and caught at once, one
// that passes an inner handler and is caught by the outer one, and one that nobody catches.
TEST(EngineHost, ExceptionsAreCaughtOrEndTheRequest)
{
    QJsonObject thrower{{"call", "thrower"}, {"file", "/app/lib.php"}, {"def_line", 40}, {"line", 3},
                        {"body", QJsonArray{QJsonObject{{"throw", "RuntimeError"}, {"message", "bad"}, {"line", 42}}}}};
    // In the second step the inner handler asks for LogicError, which a RuntimeError is not, so
    // the exception travels on to the outer handler. That one gives its classes as a list, the
    // other accepted form of "catch".
    QJsonObject scenario{{"script", QJsonArray{
        QJsonObject{{"try", QJsonArray{call("testa_throw", {"from internal"})}}, {"catch", "Exception"},
                    {"handler", QJsonArray{QJsonObject{{"echo", "caught1 "}}}}},
        QJsonObject{{"try", QJsonArray{QJsonObject{{"try", QJsonArray{thrower}}, {"catch", "LogicError"}}}},
                    {"catch", QJsonArray{"RuntimeError"}}, {"handler", QJsonArray{QJsonObject{{"echo", "caught2 "}}}}},
        QJsonObject{{"throw", "Exception"}, {"message", "uncaught"}, {"line", 9}}}}};
    HostRun r = runHost(scenario, {"-d", "display_errors=0"}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    EXPECT_EQ(r.response.value("body").toString(), "caught1 caught2 ");
    QStringList n = r.notes();
    EXPECT_TRUE(n.contains("a throw from internal line 3"));
    EXPECT_TRUE(n.contains("a throw bad line 42"));
    QJsonArray catches = r.events("catch");
    // Two catches for three handlers: the inner one that did not match records nothing.
    ASSERT_EQ(catches.size(), 2);
    EXPECT_EQ(catches.at(1).toObject().value("class"), "RuntimeError") << "the outer handler matched";
    QJsonArray errors = r.events("error");
    // Exceptions that are caught do not become errors. The one left over does, with exit status
    // 255 as after any fatal error.
    ASSERT_EQ(errors.size(), 1);
    QString msg = errors.at(0).toObject().value("message").toString();
    // Just the start is compared; the engine adds more text after the stack trace.
    EXPECT_TRUE(msg.startsWith("Uncaught Exception: uncaught in /var/www/html/index.php:9\nStack trace:\n#0 {main}"))
        << msg.toStdString();
    EXPECT_EQ(r.response.value("exit_status"), 255);
}

// One request carries data of every kind a script reads, and the test extension reports it from
// the superglobals, the server variables, the raw input and the output path.
TEST(EngineHost, RequestDataReachesSuperglobalsSapiAndOutput)
{
    // The values are chosen to need decoding: repeated `tags[]` must build a list, `%21` in the
    // cookie must become `!`, and `+` in the form body must become a space. Script file, client
    // address and environment are set explicitly, so they do not depend on the machine.
    QJsonObject scenario{
        {"method", "POST"},
        {"uri", "/shop/cart.php?item=7&tags[]=a&tags[]=b"},
        {"headers", QJsonObject{{"Host", "shop.example"}, {"User-Agent", "kovo-test"}}},
        {"cookies", QJsonObject{{"sid", "abc%21"}}},
        {"body", "qty=2&note=hi+there"},
        {"env", QJsonObject{{"KOVO_ENGINE_TEST_ENV", "yes"}}},
        {"server", QJsonObject{{"REMOTE_ADDR", "10.1.2.3"}}},
        {"file", "/srv/shop/cart.php"},
        {"script", QJsonArray{
            call("testa_global", {"_GET"}), call("testa_global", {"_POST"}), call("testa_global", {"_COOKIE"}),
            call("testa_global", {"_ENV"}), call("testa_global", {"_REQUEST"}), call("testa_global", {"_SERVER"}),
            call("testa_getenv", {"HTTP_HOST"}), call("testa_getenv", {"NOPE"}), call("testa_input"),
            QJsonObject{{"echo", "a"}}, call("testa_write", {"b"}), QJsonObject{{"echo", "c"}}}}};
    HostRun r = runHost(scenario, {}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QJsonArray g = r.returnsOf("testa_global");
    // The indexes follow the order of the `testa_global` calls in the script: query, form, cookie,
    // environment, the merged request data, server.
    EXPECT_EQ(g.at(0), QJsonObject({{"item", "7"}, {"tags", QJsonArray{"a", "b"}}}));
    EXPECT_EQ(g.at(1), QJsonObject({{"qty", "2"}, {"note", "hi there"}}));
    EXPECT_EQ(g.at(2), QJsonObject({{"sid", "abc!"}}));
    EXPECT_EQ(g.at(3), QJsonObject({{"KOVO_ENGINE_TEST_ENV", "yes"}}));
    // The merged array must hold values of more than one source: "qty" comes from the form, "sid"
    // from the cookie.
    EXPECT_EQ(g.at(4).toObject().value("qty"), "2");
    EXPECT_EQ(g.at(4).toObject().value("sid"), "abc!");
    QJsonObject server = g.at(5).toObject();
    // The server variables keep the request line as it was sent: the brackets and the repeated
    // `tags[]` are still there, although `_GET` above holds the parsed list.
    EXPECT_EQ(server.value("REQUEST_URI"), "/shop/cart.php?item=7&tags[]=a&tags[]=b");
    EXPECT_EQ(server.value("QUERY_STRING"), "item=7&tags[]=a&tags[]=b");
    EXPECT_EQ(server.value("SCRIPT_FILENAME"), "/srv/shop/cart.php");
    EXPECT_EQ(server.value("HTTP_USER_AGENT"), "kovo-test");
    EXPECT_EQ(server.value("REMOTE_ADDR"), "10.1.2.3");
    EXPECT_EQ(server.value("REQUEST_METHOD"), "POST");
    QJsonArray env = r.returnsOf("testa_getenv");
    // The Host header is found under its server name, HTTP_HOST; a name that is not set gives null
    // and not an empty string.
    EXPECT_EQ(env.at(0), "shop.example");
    EXPECT_TRUE(env.at(1).isNull());
    // The raw body is still there, undecoded, after the form values were parsed from it.
    EXPECT_EQ(r.returnsOf("testa_input").at(0), "qty=2&note=hi+there");
    EXPECT_EQ(r.response.value("body"), "abc") << "echo and extension output share the SAPI writer";
}

// Checks the lookup of server variables by name where a shortened comparison would go wrong: a
// name has to match in its full length and in its last byte.
TEST(EngineHost, GetenvFindsEachServerVariableByItsWholeName)
{
    // Names of one length that share their first bytes, names shorter and
    // longer than those bytes, lengths a chain of 32 puts together, and
    // prefixes and extensions of names that are there.
    const QByteArray longX(40, 'L');
    // Equal to `longX` in length and in the first 39 bytes; just the last one tells them apart.
    const QByteArray longY = QByteArray(39, 'L') + 'Y';
    QJsonObject server{{"X", "x"}, {"SHORT", "short"}, {QString::fromLatin1(longX), "long x"},
                       {QString::fromLatin1(longY), "long y"}, {"ABCDEFGHI", "nine"}};
    // A null value means that the name must not be found. Most such names are near misses of one
    // that is there: SHORTS and SHOR around SHORT, SERVER_PORX beside SERVER_PORT, and eight bytes
    // of the 40-byte name.
    const struct Case {
        QByteArray name;
        QJsonValue value;
    } cases[] = {
        {"X", "x"},
        {"SHORT", "short"},
        {"SHORTS", QJsonValue()},
        {"SHOR", QJsonValue()},
        {"PHP_SELF", "/index.php"},
        {"SERVER_NAME", "shop.example"},
        {"SERVER_PORT", "80"},
        {"SERVER_PORX", QJsonValue()},
        {"ABCDEFGHI", "nine"},
        {"ABCDEFGHJ", QJsonValue()},
        {"ABCDEFGH", QJsonValue()},
        {longX, "long x"},
        {longY, "long y"},
        {QByteArray(39, 'L') + 'Z', QJsonValue()},
        {QByteArray(8, 'L'), QJsonValue()},
        {"Y", QJsonValue()},
    };
    QJsonArray script;
    for (const Case& c : cases)
        script.append(call("testa_getenv", {QString::fromLatin1(c.name)}));
    // SERVER_NAME is not among the variables set by hand: its expected value "shop.example" is
    // that of the Host header. PHP_SELF and SERVER_PORT are likewise filled in by the host.
    QJsonObject scenario{{"headers", QJsonObject{{"Host", "shop.example"}}},
                         {"file", "/var/www/html/index.php"},
                         {"server", server},
                         {"script", script}};
    HostRun r = runHost(scenario, {}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    const QJsonArray values = r.returnsOf("testa_getenv");
    // Has to stop the test on a difference, as the loop below uses the result's index to read the
    // table.
    ASSERT_EQ(values.size(), int(sizeof cases / sizeof cases[0]));
    for (int i = 0; i < values.size(); ++i)
        EXPECT_EQ(values.at(i), cases[i].value) << cases[i].name.constData();
}

// Lets the extension call functions by their names: a user function, an internal one and one that
// does not exist. Such calls must pass the same hooks as calls written in the script, so both
// extensions are loaded.
TEST(EngineHost, CallsByNamePassTheHooksAndReportMissingFunctions)
{
    // This step both defines `helper` and calls it, which is the first of the two entries counted
    // below; the second comes from `testa_call`.
    QJsonObject helper{{"call", "helper"}, {"args", QJsonArray{}}, {"body", QJsonArray{QJsonObject{{"return", "from user"}}}}};
    QJsonObject scenario{{"script", QJsonArray{
        helper,
        call("testa_call", {"helper"}),
        call("testa_call", {"serialize", QJsonArray{1}}),
        call("testa_call", {"nosuch"})}}};
    HostRun r = runHost(scenario, {"-d", "display_errors=0"});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QJsonArray results = r.returnsOf("testa_call");
    EXPECT_EQ(results.at(0), "from user");
    // The serialized form shows that the argument arrived as an array: one element, with the
    // integer key 0 and the integer value 1.
    EXPECT_EQ(results.at(1), "a:1:{i:0;i:1;}");
    // The missing function does not end the request: `testa_call` gets its failure back, and one
    // warning is recorded with the engine's text.
    EXPECT_EQ(results.at(2), "call failed");
    QStringList n = r.notes();
    EXPECT_EQ(n.count("b execute_ex enter helper"), 2) << "called by the script and by name";
    EXPECT_TRUE(n.contains("b execute_internal serialize"));
    QJsonArray errors = r.events("error");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.at(0).toObject().value("message"),
              "Invalid callback nosuch, function 'nosuch' not found or invalid function name");
}

// Sends the same script twice, so that the first request fills the opcode store and the second one
// must be served from it. The extension notes when its op-array handler and its persist handler
// run.
TEST(EngineHost, OpcodeCacheStoresOpArraysOnceAndReusesThem)
{
    QJsonObject fn{{"call", "cached"}, {"body", QJsonArray{call("testa_frame")}}};
    QJsonObject scenario{{"script", QJsonArray{fn}}};
    HostRun r = runHost(QJsonArray{scenario, scenario}, {"-d", "opcache.enable=1"}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    // Counts the entries with exactly this text. The comparison adds 1 or 0, and entries without a
    // text do not match.
    auto countNotes = [](const QJsonArray& rec, const QString& text) {
        int n = 0;
        for (const QJsonValue& e : rec) {
            n += e.toObject().value("text") == text;
        }
        return n;
    };
    QJsonArray first = r.requestRecord(0), second = r.requestRecord(1);
    EXPECT_EQ(countNotes(first, "a op_array cached"), 1);
    EXPECT_EQ(countNotes(first, "a persist cached"), 1);
    EXPECT_EQ(countNotes(second, "a op_array cached"), 0) << "the stored op array is reused";
    EXPECT_EQ(countNotes(second, "a persist cached"), 0);
    // `testa_frame` reports on the function that called it, here `cached`. In the second request
    // the op-array handler did not run, so a slot that is set there can only have come out of the
    // store.
    for (const QJsonArray& rec : {first, second}) {
        bool slot = false;
        for (const QJsonValue& e : rec) {
            QJsonObject o = e.toObject();
            if (o.value("ev") == "return" && o.value("function") == "testa_frame") {
                slot = o.value("value").toObject().value("caller_slot_set").toBool();
            }
        }
        EXPECT_TRUE(slot) << "the handler's reserved slot survives in the store";
    }

    // The counter-check: with the cache not turned on, the handler runs again in the second
    // request. This shows that the 0 above is the cache's doing.
    HostRun plain = runHost(QJsonArray{scenario, scenario}, {}, false);
    EXPECT_EQ(countNotes(plain.requestRecord(1), "a op_array cached"), 1) << "without the cache every request compiles";
}

// Covers values that a test has to control or look up: a clock and a memory size moved by steps of
// the script, constants, configuration values and URL decoding.
TEST(EngineHost, ScriptedTimeMemoryAndConstants)
{
    QJsonObject scenario{{"script", QJsonArray{
        call("testa_now"), QJsonObject{{"elapse_ms", 1500}}, call("testa_now"),
        QJsonObject{{"memory", 4000000}}, call("testa_memory"), QJsonObject{{"memory", -4000000}}, call("testa_memory"),
        call("testa_const", {"KOVO_TESTA_LONG"}), call("testa_const", {"KOVO_TESTA_STRING"}),
        call("testa_const", {"E_ALL"}), call("testa_cfg", {"kovo.conf_dir"}), call("testa_url_decode", {"a%2Fb+c"})}}};
    HostRun r = runHost(scenario, {"-d", "kovo.conf_dir=/etc/kovo"}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QJsonArray now = r.returnsOf("testa_now");
    // The times are in microseconds and come through JSON as doubles, which hold whole numbers of
    // this size exactly. They are made integers before the subtraction.
    qint64 waited = qint64(now.at(1).toDouble()) - qint64(now.at(0).toDouble());
    // 1500 ms of scripted time are 1500000 microseconds. Real time runs on as well between the two
    // calls, so the result may be larger, and five more seconds are allowed for a slow machine.
    EXPECT_GE(waited, 1500000);
    EXPECT_LT(waited, 1500000 + 5000000);
    QJsonArray mem = r.returnsOf("testa_memory");
    // The first number is the current use, the second the peak. After the step of minus 4000000
    // the current use must fall below that amount, while the peak must not.
    EXPECT_GE(mem.at(0).toArray().at(0).toDouble(), 4000000);
    EXPECT_LT(mem.at(1).toArray().at(0).toDouble(), 4000000);
    EXPECT_GE(mem.at(1).toArray().at(1).toDouble(), 4000000) << "the peak stays";
    QJsonArray c = r.returnsOf("testa_const");
    // The smallest 32-bit signed integer, -2^31, tests that the sign and the full range survive
    // the way through the constant table and JSON.
    EXPECT_EQ(c.at(0).toDouble(), -2147483648.0);
    EXPECT_EQ(c.at(1), "kovo");
    EXPECT_EQ(c.at(2), 32767);
    EXPECT_EQ(r.returnsOf("testa_cfg").at(0), "/etc/kovo");
    // `%2F` becomes a slash and the plus sign a space, as in a query string.
    EXPECT_EQ(r.returnsOf("testa_url_decode").at(0), "a/b c");
}

// Failures of three kinds: an extension that cannot be loaded, a scenario with an unknown step,
// and a result that cannot be written.
TEST(EngineHost, BadInputGivesClearErrors)
{
    QProcess p;
    p.start(TestKovoHost::program(), {"-z", "/nonexistent/ext.so", "/dev/null"});
    p.waitForFinished(30000);
    EXPECT_NE(p.exitCode(), 0);
    // The error names the place in the scenario, `script[0]`, so that the step can be found in a
    // long script.
    HostRun r = runHost(QJsonObject{{"script", QJsonArray{QJsonObject{{"bogus", 1}}}}}, {}, false);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.stderrText.contains("script[0]: unknown step kind")) << r.stderrText.constData();

    // An output file that cannot take the document fails the run.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile scenario(dir.filePath("scenario.json"));
    ASSERT_TRUE(scenario.open(QIODevice::WriteOnly));
    scenario.write("{\"script\": []}");
    scenario.close();
    // On Linux, `/dev/full` can be opened but refuses every write for lack of space. It stands for
    // a full disk, while the ordinary file shows that the same command line succeeds otherwise.
    for (const QString& target : {dir.filePath("out.json"), QStringLiteral("/dev/full")}) {
        QProcess w;
        w.start(TestKovoHost::program(), {"-o", target, scenario.fileName()});
        ASSERT_TRUE(w.waitForFinished(30000));
        bool full = target == "/dev/full";
        QByteArray err = w.readAllStandardError();
        // Both outcomes in one comparison: a non-zero exit code is required for the full device
        // and forbidden for the ordinary file. The message is checked in the same way.
        EXPECT_EQ(w.exitCode() != 0, full) << target.toLocal8Bit().constData() << ": " << err.constData();
        EXPECT_EQ(err.contains("cannot write /dev/full"), full);
    }
}

// Amounts outside what a request can mean are refused before anything runs,
// instead of being converted (undefined for huge doubles) or allocated.
TEST(EngineHost, OutOfRangeAmountsAreRefused)
{
    // Each pair is a step and the key that its error must name. The amounts are valid JSON, but
    // 1e300 is far beyond any 64-bit integer, time cannot run backwards, and a parameter count can
    // be neither negative nor two billion.
    const QList<QPair<QJsonObject, QString>> cases = {
        {QJsonObject{{"memory", 1e300}}, "\"memory\""},
        {QJsonObject{{"memory", -1e300}}, "\"memory\""},
        {QJsonObject{{"elapse_ms", 1e300}}, "\"elapse_ms\""},
        {QJsonObject{{"elapse_us", -5}}, "\"elapse_us\""},
        {QJsonObject{{"call", "f"}, {"params", 2000000000}, {"body", QJsonArray{}}}, "\"params\""},
        {QJsonObject{{"call", "f"}, {"params", -1}, {"body", QJsonArray{}}}, "\"params\""},
    };
    // Every case is a request of its own with an echo behind the bad step. The empty body below
    // then proves that the script was refused as a whole, and the later requests show that one
    // refusal does not stop the others.
    QJsonArray requests;
    for (const auto& c : cases) {
        requests.append(QJsonObject{{"script", QJsonArray{c.first, QJsonObject{{"echo", "ran"}}}}});
    }
    HostRun r = TestKovoHost::run(requests, {});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    for (int i = 0; i < cases.size(); i++) {
        // The refusal is recorded in the request it belongs to, and the process still ends with 0.
        QJsonArray errors = r.events("compile_error", i);
        ASSERT_EQ(errors.size(), 1) << "case " << i;
        EXPECT_TRUE(errors.at(0).toObject().value("message").toString().contains(cases[i].second)) << "case " << i;
        EXPECT_EQ(r.requestResponse(i).value("body"), "") << "nothing ran";
    }
}

// What monitor tests script: ordered and repeated request values, scripted
// stand-in results (time, exceptions, one per call), floats written as
// floats, functions defined without a call, and steps between requests.
TEST(EngineHost, ScenariosScriptResultsOrderFloatsAndTimeBetweenRequests)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The path goes into JSON text further down, so it is taken as bytes in the file system's
    // encoding.
    QByteArray d = QFile::encodeName(dir.path());
    // Written as text, since a QJsonObject could not carry it: it sorts its keys and does not keep
    // the difference between 100.0 and 100. The first request has repeated headers and server
    // entries and a queue of results for `mysql_query`; the second has steps that run before it,
    // while no request is active.
    QByteArray text = R"({"requests": [
        {"headers": [["Accept", "a"], ["X-Trace", "1"], ["Accept", "b"]],
         "server": [["APP_STAGE", "first"], ["APP_STAGE", "last"]],
         "returns": {"mysql_query": {"$sequence": [{"return": true, "$duration_ms": 250},
                                                  {"$throw": "RuntimeException", "message": "gone", "code": 5}]},
                     "curl_exec": 100.0},
         "script": [
            {"function": "helper", "file": "/app/lib.php", "def_line": 10, "body": [{"echo": "helper ran"}]},
            {"call": "mysql_query", "args": ["SELECT 1"]},
            {"try": [{"call": "mysql_query", "args": ["SELECT 2"]}], "catch": "RuntimeException",
             "handler": [{"echo": "caught"}]},
            {"call": "mysql_query"},
            {"call": "serialize", "args": [100.0]},
            {"call": "serialize", "args": [1e2]},
            {"call": "serialize", "args": [100]},
            {"call": "function_exists", "args": ["helper"]},
            {"dump": "_SERVER"}]},
        {"before": [{"write": "DIR/f.txt", "content": "x"}, {"touch": "DIR/t"}, {"elapse_ms": 5000},
                    {"remove": "DIR/f.txt"}],
         "script": [{"call": "function_exists", "args": ["helper"]}]}]})";
    // Puts the temporary directory into the paths of the steps between the requests.
    text.replace("DIR", d);
    HostRun r = TestKovoHost::runText(text, {"-d", "display_errors=0"});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();

    // The script calls `mysql_query` three times but scripts two results. The call that throws
    // still has a return entry, with null, and the third finds the queue used up.
    EXPECT_EQ(r.returnsOf("mysql_query"), QJsonArray({true, QJsonValue(), QJsonValue()}))
        << "one result per call, an exception instead of the second, null after the last";
    bool timed = false;
    for (const QJsonValue& e : r.events("elapse")) {
        // The 250 ms of the first result are recorded as 250000 microseconds, together with the
        // function they passed in.
        timed = timed || (e.toObject().value("us") == 250000 && e.toObject().value("in") == "mysql_query");
    }
    EXPECT_TRUE(timed);
    EXPECT_EQ(r.response.value("body"), "caught") << "the helper is defined, not called";
    // 100.0 and 1e2 are both written as floats and serialize with `d:`; 100 is an integer and
    // gives `i:`.
    EXPECT_EQ(r.returnsOf("serialize"), QJsonArray({"d:100;", "d:100;", "i:100;"})) << "100.0 stays a float";
    EXPECT_EQ(r.returnsOf("function_exists").at(0), true);
    QJsonObject server = r.events("dump").at(0).toObject().value("value").toObject();
    EXPECT_EQ(server.value("HTTP_ACCEPT"), "a, b") << "a repeated header joins in order";
    EXPECT_EQ(server.value("APP_STAGE"), "last") << "list entries apply in order";

    QJsonArray between = r.events("between", 1);
    // One entry for each step, in the order written: write, touch, elapse, remove. Index 2 is
    // therefore the passing of time, 5000 ms or 5000000 microseconds.
    ASSERT_EQ(between.size(), 4);
    for (const QJsonValue& e : between) {
        EXPECT_TRUE(e.toObject().value("ok").toBool()) << e.toObject().value("error").toString().toStdString();
    }
    EXPECT_EQ(between.at(2).toObject().value("us"), 5000000);
    // The touched file is still there and the written one is gone again, so the steps really acted
    // on the disk and in their order.
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("t")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("f.txt")));
    EXPECT_EQ(r.returnsOf("function_exists", 1).at(0), false) << "a script's function lives for its request";
}

// A scenario is read strictly: what the host does not know ends the run with
// exit code 2 and names the place, before any extension starts.
TEST(EngineHost, ScenariosAreReadStrictly)
{
    // Each pair is a text and a part of the message it must give. Columns count characters from 1.
    // In the second line of the text with the stray comma, the comma is at 26 and the bracket that
    // stops the reader at 27. In the one with the accented letter the stray digit is at 34;
    // counted in bytes it would be 35, because that letter takes two.
    const QList<QPair<QByteArray, QString>> cases = {
        {R"({"script": [{"ech": "x"}]})", "script[0]: unknown step kind"},
        {R"({"requests": [{}, {"script": [{"echo": "x", "bogus": 1}]}]})", "requests[1].script[0]: unknown key \"bogus\""},
        {R"({"script": [{"try": [{"echo": 5}]}]})", "script[0].try[0].echo: must be a string"},
        {R"({"uri": 5})", ".uri: must be a string"},
        {R"({"metod": "GET"})", "unknown key \"metod\""},
        {R"({"headers": [["Accept"]]})", "headers[0]: must be a [name, value] pair"},
        {R"({"before": [{"echo": "x"}]})", "before[0]: unknown step kind"},
        {R"({"script": [{"echo": "x", "note": "y"}]})", "one kind"},
        {R"({"script": [{"elapse_ms": "soon"}]})", "elapse_ms: must be a number"},
        // One of two values would be dropped without a word.
        {"{\"uri\": \"/a\",\n \"script\": [],\n \"uri\": \"/b\"}", "line 3: key \"uri\" given twice"},
        {R"({"requests": [{"script": [{"echo": "x"}]}, {"script": [], "script": [{"echo": "y"}]}]})", "key \"script\" given twice"},
        {R"({"script": [{"call": "f", "args": [], "\u0061rgs": [1]}]})", "key \"args\" given twice"},
        // Keys that differ only after a NUL byte written as it stands are one to Qt's reader.
        {QByteArrayLiteral("{\"script\":[{\"call\":\"json_encode\",\"args\":[{\"a\0s\":[1],\"a\0t\":\"m\"}]}]}"),
         "line 1: key \"a\\u0000t\" given twice"},
        {QByteArrayLiteral("{\"\0s\":4.,\"\0}\":true}"), "key \"\\u0000}\" given twice"},
        // Text that is no JSON: where the reader stopped, in characters of the text as written.
        {"{\"uri\": \"/a\",\n \"script\": [{\"echo\": \"x\"},]}", "line 2, column 27: object is missing after a comma"},
        {"{\"memory\": 1.0, \"uri\": \"/\xc3\xa9\", \"x\" 1}", "line 1, column 34: missing name separator"},
        {"{\"uri\": \"/a\"}\n}", "line 2, column 1: garbage at the end of the document"},
        {R"([{"uri": "/a"}])", "not a JSON object but a list"},
    };
    // No extension is loaded, and the output must be empty: the whole scenario is read before a
    // request runs, so even the valid first request of a list leaves no result.
    for (const auto& c : cases) {
        HostRun r = TestKovoHost::runText(c.first, {});
        EXPECT_EQ(r.exitCode, 2) << c.first.constData();
        EXPECT_TRUE(QString::fromUtf8(r.stderrText).contains(c.second)) << r.stderrText.constData();
        EXPECT_TRUE(r.output.isEmpty()) << "nothing ran";
    }
    QProcess help;
    help.start(TestKovoHost::program(), {"--help"});
    ASSERT_TRUE(help.waitForFinished(30000));
    QByteArray text = help.readAllStandardOutput();
    EXPECT_EQ(help.exitCode(), 0);
    // The help text goes to standard output with exit code 0, unlike the usage after an error.
    // Just a few key words are compared, which leaves its wording free.
    for (const char *part : {"SCENARIOS.md", "extension=", "kovo_extension=", "\"cli\""}) {
        EXPECT_TRUE(text.contains(part)) << part;
    }
}

// A command line the host cannot follow ends with exit code 2, the reason
// and the usage, before anything starts.
TEST(EngineHost, CommandLinesItCannotFollowAreRefusedWithTheUsage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A valid scenario, so that in the cases which name it the other arguments are the sole reason
    // for the refusal.
    const QString scenario = dir.filePath("scenario.json");
    QFile file(scenario);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{\"script\": [{\"echo\": \"x\"}]}");
    file.close();
    // The cases cover a missing scenario, with and without other options, a setting without `=`,
    // one without a name, and an unknown option.
    const struct {
        QStringList arguments;
        const char *reason;
    } cases[] = {
        {{}, "no scenario file given"},
        {{"--raw", "-o", dir.filePath("out")}, "no scenario file given"},
        {{"-d", "display_errors", scenario}, "-d display_errors: a setting is written NAME=VALUE"},
        {{"-d", "=1", scenario}, "-d =1: a setting is written NAME=VALUE"},
        {{"--bogus", scenario}, "unknown option --bogus"},
    };
    for (const auto& c : cases) {
        QProcess host;
        host.start(TestKovoHost::program(), c.arguments);
        ASSERT_TRUE(host.waitForFinished(30000)) << c.reason;
        const QByteArray err = host.readAllStandardError();
        EXPECT_EQ(host.exitCode(), 2) << c.reason;
        EXPECT_TRUE(err.contains(c.reason)) << err.constData();
        EXPECT_TRUE(err.contains("Usage: kovohost")) << err.constData();
        // Reason and usage both go to standard error; standard output stays empty, so a caller
        // that reads results from it gets none.
        EXPECT_TRUE(host.readAllStandardOutput().isEmpty()) << c.reason;
    }
    // The second case named this file as its output. It must not even have been created.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("out"))) << "nothing ran";
}

// Disabling takes effect on the extension's engine handlers, not on its module. The first request
// asks for it, the second shows what is left.
TEST(EngineHost, ExtensionManagerMarksAnExtensionDisabled)
{
    // The second call runs after the extension has disabled itself, and still works: the functions
    // of its module stay callable.
    QJsonObject first{{"script", QJsonArray{call("testa_disable", {"not wanted here"}), call("testa_symbols")}}};
    QJsonObject second{{"script", QJsonArray{}}};
    HostRun r = runHost(QJsonArray{first, second}, {}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QJsonArray disabled = r.events("extension_disabled");
    ASSERT_EQ(disabled.size(), 1);
    EXPECT_EQ(disabled.at(0).toObject().value("name"), "Kovo Engine Test a");
    EXPECT_EQ(disabled.at(0).toObject().value("reason"), "not wanted here");
    // The last name is a counter-check: a lookup that found everything would give true there as
    // well.
    EXPECT_EQ(r.returnsOf("testa_symbols").at(0),
              QJsonObject({{"kovo_open", true}, {"ps_globals", true}, {"kovo_execute_ex", true},
                           {"no_such_symbol_here", false}}));
    // A disabled entry keeps its place but has no handlers left.
    QStringList notes;
    for (const QJsonValue& e : r.requestRecord(1)) {
        notes << e.toObject().value("text").toString();
    }
    EXPECT_FALSE(notes.contains("a activate"));
    EXPECT_TRUE(notes.contains("a rinit")) << "the module itself stays started";

    // Without an extension manager there is nobody to ask: the function returns false and no event
    // is recorded.
    HostRun none = runHost(first, {"--no-extension-manager"}, false);
    EXPECT_EQ(none.returnsOf("testa_disable").at(0), false);
    EXPECT_EQ(none.events("extension_disabled").size(), 0);
}

// Looks at a user function's frame from an internal function called in it: the arguments,
// including those beyond the declared ones, the object and the class.
TEST(EngineHost, UserFramesCarryDeclaredExtraArgumentsAndTheirObject)
{
    // Three arguments for one declared parameter, so two are extra. PHP keeps extra arguments
    // behind the frame's variables and temporaries, and the silence step adds such a temporary;
    // reading them without allowing for it would give wrong values.
    QJsonObject method{{"call", "Shop::total"}, {"args", QJsonArray{1, "two", 3.5}}, {"params", 1},
                       {"body", QJsonArray{QJsonObject{{"silence", QJsonArray{call("testa_frame")}}}}}};
    // The same class called statically: such a frame has no object.
    QJsonObject staticCall{{"call", "Shop::make"}, {"static", true}, {"args", QJsonArray{}},
                           {"body", QJsonArray{call("testa_frame")}}};
    HostRun r = runHost(QJsonObject{{"script", QJsonArray{method, staticCall}}}, {}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QJsonArray frames = r.returnsOf("testa_frame");
    QJsonObject inMethod = frames.at(0).toObject();
    // Counts what was passed, 3, not what was declared, 1.
    EXPECT_EQ(inMethod.value("caller_args"), 3);
    EXPECT_EQ(inMethod.value("caller_argv"), QJsonArray({1, "two", 3.5})) << "the silence temporary sits between";
    EXPECT_EQ(inMethod.value("caller_has_this"), true);
    EXPECT_EQ(inMethod.value("caller_class"), "Shop");
    // The frame on top is the internal function's own; the "caller" entries describe the one below
    // it.
    EXPECT_EQ(inMethod.value("active"), "testa_frame");
    EXPECT_EQ(frames.at(1).toObject().value("caller_has_this"), false);
}

// The host stands in for parts of a web server's PHP: sessions, the statistics function and the
// information page.
TEST(EngineHost, SessionStatisticsAndInformationStandIns)
{
    // This request brings a session cookie, so the session must continue under the id in it.
    QJsonObject known{{"cookies", QJsonObject{{"PHPSESSID", "abc123"}}},
                      {"script", QJsonArray{QJsonObject{{"session_start", true}}, call("session_id"),
                                            call("kovo_report_statistics", {QJsonObject{{"record_type", 40}, {"counter_value", 1.5}}})}}};
    // Without a cookie, starting the session has to make a new id.
    QJsonObject fresh{{"script", QJsonArray{QJsonObject{{"session_start", true}}, call("session_status")}}};
    HostRun r = runHost(QJsonArray{known, fresh}, {"--info"}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    EXPECT_EQ(r.returnsOf("session_id").at(0), "abc123");
    QJsonArray stats = r.events("statistics");
    ASSERT_EQ(stats.size(), 1);
    EXPECT_EQ(stats.at(0).toObject().value("record").toObject().value("record_type"), 40);
    // The browser already has this id, so no cookie is sent for it.
    EXPECT_FALSE(r.response.value("headers").toArray().contains(QJsonValue("Set-Cookie: PHPSESSID=abc123; path=/")));
    QJsonObject second = r.output.value("requests").toArray().at(1).toObject();
    bool cookie = false;
    for (const QJsonValue& h : second.value("response").toObject().value("headers").toArray()) {
        // The new id is not known beforehand, so just the start of the header line is compared.
        cookie = cookie || h.toString().startsWith("Set-Cookie: PHPSESSID=");
    }
    EXPECT_TRUE(cookie) << "a new session sends its cookie";
    QString info = r.output.value("info").toString();
    EXPECT_TRUE(info.contains("Kovo Engine Test a\n\nTest extension => a\n") || info.contains("Test extension => a"));
    // The two values are the local and the master one, as on PHP's information page. They are
    // equal since nothing changed the entry.
    EXPECT_TRUE(info.contains("testa.long => 7 => 7"));
}

// Four requests in one process: endless recursion, a forbidden redeclaration, an unknown setting,
// and a plain call that must still work after the other three.
TEST(EngineHost, ScriptFaultsEndTheRequestNotTheProcess)
{
    // The outer step gives `again` its body, and the call in that body has none of its own, so it
    // runs the same function once more. Nothing ends this but the host's limit on the call depth.
    QJsonObject recursive{{"call", "again"}, {"body", QJsonArray{QJsonObject{{"call", "again"}}}}};
    // A call with a body defines the function. `serialize` already exists as an internal one, so
    // the definition must be refused.
    QJsonObject redeclare{{"script", QJsonArray{QJsonObject{{"call", "serialize"}, {"body", QJsonArray{}}}}}};
    QJsonObject unknownIni{{"ini", QJsonObject{{"no.such.directive", "1"}}},
                           {"script", QJsonArray{QJsonObject{{"echo", QString::fromLatin1("\xff")}}}}};
    QJsonObject after{{"script", QJsonArray{call("serialize", {1})}}};
    HostRun r = runHost(QJsonArray{QJsonObject{{"script", QJsonArray{recursive}}}, redeclare, unknownIni, after},
                        {"-d", "display_errors=0", "--no-call-record"}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QJsonArray errors = r.events("error");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.at(0).toObject().value("message"), "Maximum call depth of 2000 reached, aborting");
    QJsonArray second = r.requestRecord(1);
    bool redeclared = false;
    for (const QJsonValue& e : second) {
        // The text is looked for in any entry of the record, whatever its kind.
        redeclared = redeclared || e.toObject().value("message") == "Cannot redeclare serialize()";
    }
    EXPECT_TRUE(redeclared);
    bool unknown = false;
    // An unknown setting is marked as such in the record of the request that gave it.
    for (const QJsonValue& e : r.requestRecord(2)) {
        unknown = unknown || (e.toObject().value("name") == "no.such.directive" && e.toObject().value("unknown").toBool());
    }
    EXPECT_TRUE(unknown);
    // The internal function is still there after the refused redeclaration.
    QJsonObject last = r.output.value("requests").toArray().at(3).toObject();
    // An absent exit status would not equal 0, so this also proves that the last request ran to
    // its end.
    EXPECT_EQ(last.value("response").toObject().value("exit_status"), 0);
}

// The same extensions as elsewhere, but loaded by an ini file instead of the command line, and
// through different directives: a as an engine extension, b as a plain module.
TEST(EngineHost, IniFileLoadsExtensionsModulesAndValues)
{
    QTemporaryDir dir;
    QFile ini(dir.filePath("php.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    // A file in the usual form, with a comment and a section line that must be skipped. The path
    // is quoted, the other values are not.
    ini.write(QByteArray("; engine settings\n[PHP]\nkovo_extension = ") + KOVO_TEST_EXT_A + "\nextension = "
              + KOVO_TEST_EXT_B + "\ntesta.long = 9\ntestb.bool = On\nkovo.conf_dir = \"" + dir.path().toUtf8()
              + "/etc\"\n");
    ini.close();
    QJsonObject scenario{{"script", QJsonArray{call("testa_ini", {"testa.long"}), call("testb_ini", {"testb.bool"}),
                                               call("testa_cfg", {"kovo.conf_dir"})}}};
    // Runs without `runHost`, which would load the extensions a second time through its `-z`
    // options.
    HostRun r = TestKovoHost::run(scenario, {"-c", ini.fileName()});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    // The elements checked are the number at index 3 and the boolean at index 4; `On` must be read
    // as true.
    EXPECT_EQ(r.returnsOf("testa_ini").at(0).toArray().at(3), 9);
    EXPECT_EQ(r.returnsOf("testb_ini").at(0).toArray().at(4), true);
    EXPECT_EQ(r.returnsOf("testa_cfg").at(0), dir.path() + "/etc");
    QStringList startup;
    bool moduleMismatch = false;
    for (const QJsonValue& e : r.all("startup")) {
        QJsonObject o = e.toObject();
        startup << o.value("text").toString();
        if (o.value("ev") == "load" && o.value("kind") == "module") {
            // For a module the number noted is 20160303, while for an engine extension, as in the
            // first test, it is 320160303.
            moduleMismatch = o.value("api_mismatch").toInt() == 20160303;
        }
    }
    EXPECT_TRUE(startup.contains("a extension startup slot 0"));
    // b has number 5 here and not 6 as in the first test: loaded as a plain module it starts
    // before a's module, although the file names it second.
    EXPECT_TRUE(startup.contains("b minit module 5")) << "modules start before the engine extensions";
    EXPECT_FALSE(startup.contains("b extension startup slot 1")) << "a plain module has no engine-extension start-up";
    EXPECT_TRUE(moduleMismatch);
}

// Functions of extensions that are not loaded are answered by the host: a call tracer, the opcode
// cache and database calls with scripted results.
TEST(EngineHost, TracerOpcodeCacheAndDatabaseStandIns)
{
    QJsonObject fn{{"call", "page"}, {"body", QJsonArray{}}};
    // Three forms of a scripted result: a plain value, an object that raises a warning before it
    // returns, and a result for a method, named with its class.
    QJsonObject first{
        {"returns", QJsonObject{{"mysql_query", false},
                                {"mysql_error", QJsonObject{{"$warning", "server gone"}, {"return", "Lost connection"}}},
                                {"PDO::query", QJsonArray{1, 2}}}},
        {"script", QJsonArray{fn, call("testa_ini", {"kovo_calltrace.enable"}), call("kovo_calltrace_dump"),
                              call("kovo_calltrace_event", {"Slow page"}), call("mysql_query", {"SELECT 1"}),
                              call("mysql_error"), QJsonObject{{"call", "PDO::query"}, {"use_result", true}},
                              call("curl_exec"), call("opcache_reset")}}};
    QJsonObject second{{"script", QJsonArray{fn}}};
    // Tracing is turned on by extension a at request start. That is why the first change of the
    // entry below carries stage 4, and its restoration stage 8.
    HostRun r = TestKovoHost::run(QJsonArray{first, second},
                                  {"-z", KOVO_TEST_EXT_A, "--calltrace-standin", "-d", "opcache.enable=1", "-d",
                                   "display_errors=0", "-d", "testa.rinit_alter=\"kovo_calltrace.trace_enable=1\""});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QJsonArray traceEnable = r.events("calltrace_trace_enable");
    ASSERT_EQ(traceEnable.size(), 2);
    EXPECT_EQ(traceEnable.at(0).toObject().value("stage"), 4);
    EXPECT_EQ(traceEnable.at(1).toObject().value("stage"), 8) << "restored at request end";
    EXPECT_EQ(r.returnsOf("testa_ini").at(0).toArray().at(1), 1);
    ASSERT_EQ(r.events("calltrace_dump").size(), 1);
    EXPECT_EQ(r.events("calltrace_dump").at(0).toObject().value("now"), true) << "the argument defaults to true";
    QJsonArray event = r.returnsOf("kovo_calltrace_event").at(0).toArray();
    ASSERT_EQ(event.size(), 3);
    EXPECT_TRUE(event.at(0).toString().startsWith("kct-dump.")) << "the dump file's base name";
    EXPECT_EQ(event.at(1), 1);
    // The third element is a path whose last part is the first element, so the two have to name
    // the same dump.
    EXPECT_TRUE(event.at(2).toString().endsWith("/" + event.at(0).toString()));
    EXPECT_EQ(r.returnsOf("mysql_query").at(0), false);
    EXPECT_EQ(r.returnsOf("mysql_error").at(0), "Lost connection");
    ASSERT_EQ(r.events("error").size(), 1);
    EXPECT_EQ(r.events("error").at(0).toObject().value("message"), "server gone");
    // The record names a method without its class: the result scripted for `PDO::query` is found
    // under "query".
    EXPECT_EQ(r.returnsOf("query").at(0), QJsonArray({1, 2}));
    // Nothing was scripted for this function, so it returns null.
    EXPECT_TRUE(r.returnsOf("curl_exec").at(0).isNull());
    EXPECT_EQ(r.returnsOf("opcache_reset").at(0), true);
    // The reset empties the store before the next request, which compiles afresh.
    int stores = 0;
    for (const QJsonValue& e : r.requestRecord(1)) {
        stores += e.toObject().value("ev") == "opcache_store";
    }
    // The second request has to store its code again. With a store still filled it would reuse
    // what is there, as the opcode-cache test shows, and the count would be 0.
    EXPECT_EQ(stores, 2);

    // The counterpart without the cache and without tracing: the reset reports failure and leaves
    // no event, and the tracer has nothing to answer.
    HostRun off = TestKovoHost::run(
        QJsonObject{{"script", QJsonArray{call("opcache_reset"), call("kovo_calltrace_event", {"Slow page"})}}},
        {"--calltrace-standin"});
    EXPECT_EQ(off.returnsOf("opcache_reset").at(0), false);
    EXPECT_EQ(off.events("opcache_reset").size(), 0);
    EXPECT_TRUE(off.returnsOf("kovo_calltrace_event").at(0).isNull()) << "no answer while tracing is off";
}

// Exercises engine functions that an extension calls directly: reading serialized text, building
// strings, finding functions, throwing an exception class of its own and writing to an argument
// passed by reference.
TEST(EngineHost, StoredTextsSmartStringsClassesAndReferenceArguments)
{
    // The four serialized texts differ in one point each: a plain array, an object while the
    // second argument is true, an object without that argument, and a string that claims 99
    // characters but has 5.
    QJsonObject scenario{{"script", QJsonArray{
        call("testa_unserialize", {"a:2:{s:1:\"q\";s:2:\"ok\";i:7;d:0.5;}", true}),
        call("testa_unserialize", {"a:1:{i:0;O:8:\"stdClass\":0:{}}", true}),
        call("testa_unserialize", {"O:8:\"stdClass\":1:{s:1:\"a\";b:1;}"}),
        call("testa_unserialize", {"s:99:\"short\";"}),
        call("testa_smart_str", {"ab"}),
        call("testa_exists", {"TESTA_L"}), call("testa_exists", {"\\testa_l"}), call("testa_exists", {"nope"}),
        QJsonObject{{"try", QJsonArray{call("testa_mon_exception", {"boom", 3})}}, {"catch", "KovoTestAException"},
                    {"handler", QJsonArray{QJsonObject{{"echo", "caught"}}}}},
        QJsonObject{{"try", QJsonArray{call("testa_mon_exception", {"again"})}}, {"catch", "Exception"}},
        call("testa_ref", {1, 0, false}),
        call("testa_ref", {1, 1})}}};
    HostRun r = runHost(scenario, {}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QJsonArray u = r.returnsOf("testa_unserialize");
    ASSERT_EQ(u.size(), 4);
    // The integer key 7 turns into the text "7", because JSON has just text keys.
    EXPECT_EQ(u.at(0), QJsonValue(QJsonObject{{"q", "ok"}, {"7", 0.5}}));
    EXPECT_EQ(u.at(1), false) << "objects refused";
    // An object is recorded by its class alone; the property in the text does not appear.
    EXPECT_EQ(u.at(2), QJsonValue(QJsonObject{{"$object", "stdClass"}}));
    EXPECT_EQ(u.at(3), false);
    QString smart = r.returnsOf("testa_smart_str").at(0).toString();
    // The text ahead of the number has 6 + 200 + 1 = 207 characters: the prefix, "ab" a hundred
    // times and the bar. The number at the end is the same amount, negated.
    EXPECT_EQ(smart, "HDR:a:" + QString("ab").repeated(100) + "|-207");
    QJsonArray exists = r.returnsOf("testa_exists");
    ASSERT_EQ(exists.size(), 3);
    // Functions are found whatever the case of their names and with the leading backslash of a
    // full name.
    EXPECT_EQ(exists.at(0), true);
    EXPECT_EQ(exists.at(1), true);
    EXPECT_EQ(exists.at(2), false);
    // The module's class extends the default exception class; the exception is pending until the function returns.
    QJsonArray catches = r.events("catch");
    ASSERT_EQ(catches.size(), 2);
    EXPECT_EQ(catches.at(0).toObject().value("class"), "KovoTestAException");
    EXPECT_EQ(catches.at(1).toObject().value("class"), "KovoTestAException") << "caught as Exception";
    EXPECT_EQ(r.response.value("body").toString(), "caught");
    // One note for each of the two exceptions: throwing inside an internal function leaves the
    // exception pending, and the function still runs to its own return.
    EXPECT_EQ(r.notes().count("a exception pending 1"), 2);
    // The line is left open, as it depends on the number of steps ahead of the call.
    EXPECT_EQ(r.notes().filter(QRegularExpression("^a throw boom line \\d+$")).size(), 1);
    // The third argument is passed by reference and the function's assignment reaches it.
    QJsonArray refs;
    // The whole entries are needed here and not just the returned values, since "by_ref" stands
    // beside the value.
    for (const QJsonValue& e : r.events("return")) {
        if (e.toObject().value("function") == "testa_ref") {
            refs.append(e);
        }
    }
    ASSERT_EQ(refs.size(), 2);
    // The key is the argument's position counted from 1. The second call passes two arguments, so
    // there is nothing to write back and the key is absent.
    EXPECT_EQ(refs.at(0).toObject().value("by_ref"), QJsonValue(QJsonObject{{"3", true}}));
    EXPECT_FALSE(refs.at(1).toObject().contains("by_ref"));
    EXPECT_TRUE(r.notes().contains("a ref argument by reference 1"));
}

// The host keeps the record of a header line it has seen: a line sent again,
// in the same request or a later one, is recorded again, with its own operation.
TEST(EngineHost, AHeaderLineSentAgainIsRecordedEachTime)
{
    // The two steps send the same text, once replacing and once adding. A record kept per line
    // must not carry the operation over from the first.
    const QJsonObject scenario{{"script", QJsonArray{QJsonObject{{"header", "X-Same: 1"}},
                                                     QJsonObject{{"header", "X-Same: 1"}, {"replace", false}}}}};
    HostRun r = runHost(QJsonArray{scenario, scenario}, {}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    for (int request : {0, 1}) {
        QJsonArray ops;
        for (const QJsonValue& e : r.events("header", request)) {
            ops.append(QJsonArray{e.toObject().value("op"), e.toObject().value("header")});
        }
        // Operation 0 replaces, 1 adds. Both requests must give the same pair, so the second one
        // also checks a line already known from an earlier request.
        EXPECT_EQ(ops, QJsonArray({QJsonArray{0, "X-Same: 1"}, QJsonArray{1, "X-Same: 1"}})) << request;
    }
}

// Printed raw, each response is its status line, its header lines (the
// default content type first when none was set), a blank line and its body,
// in one process or from workers; the body is left out when it is discarded.
TEST(EngineHost, RawOutputPrintsEachResponseAsSent)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The first request sets no content type, adds a second header of the same name and sets the
    // status after the headers. The second brings its own content type, so that no default may be
    // added.
    const QJsonArray requests{
        QJsonObject{{"script", QJsonArray{QJsonObject{{"header", "X-A: 1"}},
                                          QJsonObject{{"header", "X-A: 2"}, {"replace", false}},
                                          QJsonObject{{"status", 404}}, QJsonObject{{"echo", "body"}}}}},
        QJsonObject{{"script", QJsonArray{QJsonObject{{"header", "Content-Type: text/plain"}},
                                          QJsonObject{{"echo", "ok"}}}}}};
    QFile scenario(dir.filePath("scenario.json"));
    ASSERT_TRUE(scenario.open(QIODevice::WriteOnly));
    scenario.write(QJsonDocument(QJsonObject{{"requests", requests}}).toJson());
    scenario.close();
    // The status comes first although the script set it last, then the default content type, then
    // the two X-A lines in their order.
    const QByteArray first = "Status: 404\r\nContent-type: text/html; charset=UTF-8\r\nX-A: 1\r\nX-A: 2\r\n\r\n";
    const QByteArray second = "Status: 200\r\nContent-Type: text/plain\r\n\r\n";
    // The bytes must be the same from one process and from forked workers. With the body discarded
    // the blank line stays, as it ends the headers.
    const struct {
        QStringList options;
        QByteArray expected;
    } cases[] = {
        {{"--raw"}, first + "body" + second + "ok"},
        {{"--raw", "--fork"}, first + "body" + second + "ok"},
        {{"--raw", "--discard-output"}, first + second},
    };
    for (const auto& c : cases) {
        QProcess host;
        host.start(TestKovoHost::program(), QStringList(c.options) << scenario.fileName());
        ASSERT_TRUE(host.waitForFinished(30000));
        EXPECT_EQ(host.exitCode(), 0) << host.readAllStandardError().constData();
        // Compared byte for byte, so nothing else may be printed on standard output.
        EXPECT_EQ(host.readAllStandardOutput(), c.expected) << c.options.join(' ').toLocal8Bit().constData();
    }
}

// Follows everything that goes through the server interface, seen both in the host's record and in
// the notes of an extension that has put its own functions in front of the host's.
TEST(EngineHost, HeadersFlushesExitClosuresAndClassesReachTheSapiAndHooks)
{
    // The order matters: headers are set, added and removed before the first output. The echo and
    // the flush then send them, so the X-C header comes too late and is refused. Behind that
    // follow a closure, one passed as an argument, a method call and the exit; the last echo must
    // not run.
    QJsonObject first{{"script", QJsonArray{
        QJsonObject{{"header", "X-A: 1"}}, QJsonObject{{"header", "X-A: 2"}, {"replace", false}},
        QJsonObject{{"header", "X-B: 1"}}, QJsonObject{{"header_remove", "X-B"}}, QJsonObject{{"status", 404}},
        QJsonObject{{"echo", "body"}}, QJsonObject{{"flush", true}}, QJsonObject{{"header", "X-C: late"}},
        QJsonObject{{"closure", QJsonArray{QJsonObject{{"note", "in closure"}}}}, {"def_line", 30}, {"file", "/app/c.php"}},
        call("testa_closure", {QJsonObject{{"$closure", QJsonArray{}}, {"def_line", 12}}}),
        QJsonObject{{"call", "Shop::buy"}, {"file", "/app/shop.php"}, {"def_line", 20}, {"line", 44},
                    {"body", QJsonArray{call("testa_class")}}},
        QJsonObject{{"exit", "bye"}}, QJsonObject{{"echo", "never"}}}}};
    QJsonObject second{{"script", QJsonArray{QJsonObject{{"header", "HTTP/1.1 418 I'm a teapot"}},
                                             QJsonObject{{"header_remove", QJsonValue()}}, QJsonObject{{"exit", 3}}}}};
    // The setting `testa.sapi` makes the extension put its own copy of the interface table in
    // place; the notes named "header_handler", "ub_write" and the like depend on it.
    HostRun r = runHost(QJsonArray{first, second}, {"-d", "testa.sapi=1", "-d", "display_errors=0"}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();

    QJsonObject resp = r.response;
    EXPECT_EQ(resp.value("status"), 404);
    // "body" and "bye" are two writes, of 4 and 3 bytes, which is where the two `ub_write` notes
    // below get their numbers.
    EXPECT_EQ(resp.value("body").toString(), "bodybye");
    EXPECT_EQ(resp.value("headers").toArray(),
              QJsonArray({"Content-type: text/html; charset=UTF-8", "X-A: 1", "X-A: 2"}));
    // An exit with a text prints it and leaves the status at 0; the second request exits with a
    // number, which becomes the status.
    EXPECT_EQ(resp.value("exit_status"), 0);
    // Every header operation passes the handler with its number; the late header is refused.
    QJsonArray ops;
    for (const QJsonValue& e : r.events("header")) {
        ops.append(QJsonArray{e.toObject().value("op"), e.toObject().value("header")});
    }
    // The numbers are the engine's operations: 0 replaces, 1 adds, 2 removes one header. The
    // refused X-C header never gets as far as the handler and is not in the list.
    EXPECT_EQ(ops, QJsonArray({QJsonArray{0, "X-A: 1"}, QJsonArray{1, "X-A: 2"}, QJsonArray{0, "X-B: 1"},
                               QJsonArray{2, "X-B"}}));
    ASSERT_EQ(r.events("error").size(), 1);
    EXPECT_EQ(r.events("error").at(0).toObject().value("message"),
              "Cannot modify header information - headers already sent");
    ASSERT_EQ(r.events("flush").size(), 1);
    EXPECT_EQ(r.events("flush").at(0).toObject().value("server_context"), true);
    // The size at the flush is that of "body"; "bye" was not yet written.
    EXPECT_EQ(r.events("flush").at(0).toObject().value("body_bytes"), 4);
    // The extension's copy of the SAPI table chains to the host's slots.
    QStringList n = r.notes();
    for (const char *expected : {"a header_handler 0 X-A: 1", "a header_handler 2 X-B", "a send_headers 404 -",
                                 "a send_header X-A: 1", "a send_header X-A: 2", "a flush context 1", "a ub_write 4",
                                 "a ub_write 3", "in closure", "a bailout caught, exit status 0"}) {
        EXPECT_TRUE(n.contains(expected)) << expected;
    }
    EXPECT_LT(n.indexOf("a send_headers 404 -"), n.indexOf("a ub_write 4")) << "headers go before the first output";
    // Closures: their own function with the closure flag, a file and a first line, named "{closure}".
    EXPECT_TRUE(n.contains("a execute_ex enter {closure} closure /app/c.php:30"));
    EXPECT_EQ(r.returnsOf("testa_closure").at(0), "{closure} /var/www/html/index.php:12 Closure closure");
    // A user class: its type, flags, file and first line.
    EXPECT_EQ(r.returnsOf("testa_class").at(0),
              QJsonValue(QJsonObject{{"name", "Shop"}, {"type", 2}, {"ce_flags", 0}, {"file", "/app/shop.php"},
                                     {"line_start", 44}, {"static_call", false}}));
    // exit ends the request through the bailout, after the script's own output.
    ASSERT_EQ(r.events("exit").size(), 1);
    // The exit leaves the script by the same way as a fatal error, but records no error for it.
    EXPECT_EQ(r.events("bailout").size(), 1);
    EXPECT_TRUE(n.contains("a rshutdown")) << "request shutdown still runs";

    QJsonObject resp2 = r.output.value("requests").toArray().at(1).toObject().value("response").toObject();
    EXPECT_EQ(resp2.value("status"), 418);
    // A header line that starts with the protocol sets the status and is kept as the status line,
    // word for word.
    EXPECT_EQ(resp2.value("status_line"), "HTTP/1.1 418 I'm a teapot");
    EXPECT_EQ(resp2.value("exit_status"), 3);
    // Operation 3 removes all headers. It has no header text, which is why the note ends with a
    // space.
    EXPECT_TRUE(r.notes(1).contains("a header_handler 3 "));
    EXPECT_TRUE(r.notes(1).contains("a send_headers 418 HTTP/1.1 418 I'm a teapot"));
    EXPECT_TRUE(r.notes(1).contains("a bailout caught, exit status 3"));
}

// Calls methods that a class does not define and compares both views of what happens, the hooks'
// notes and the host's record, for user-written and internal magic methods, for objects and for
// static calls.
TEST(EngineHost, UndefinedMethodsGoThroughTheMagicMethodsTrampoline)
{
    // __call as a user method: the hooks see the trampoline (the method's name,
    // the call-via-trampoline flag, the arguments as passed), then, nested in
    // it and in the same frame, __call with the name and the arguments as a list.
    QJsonObject magic{{"function", "__call"}, {"class", "Shop"}, {"file", "/app/shop.php"}, {"def_line", 7},
                      {"params", QJsonArray{"name", "arguments"}}, {"body", QJsonArray{QJsonObject{{"return", "magic"}}}}};
    // The static variant declares one parameter although it is called with two values, the name
    // and the list; it returns 7, which is how its results are told from those of `__call`.
    QJsonObject magicStatic{{"function", "__callStatic"}, {"class", "Shop"}, {"static", true},
                            {"params", QJsonArray{"name"}}, {"body", QJsonArray{QJsonObject{{"return", 7}}}}};
    // The last two steps belong together: the call of `Cart::missing` has a body and so defines
    // the class with that one method. `Cart::gone` then finds a class, but neither the method nor
    // a magic one.
    QJsonObject scenario{{"script", QJsonArray{
        magic, magicStatic,
        QJsonObject{{"call", "Shop::addToCart"}, {"args", QJsonArray{3, "pen"}}, {"use_result", true}},
        QJsonObject{{"call", "Shop::find"}, {"static", true}, {"args", QJsonArray{1}}, {"use_result", true}},
        QJsonObject{{"call", "KovoTestAMagic::anything"}, {"args", QJsonArray{1, 2, 3}}, {"use_result", true}},
        call("testa_call", {"Shop::lookup", 5}),
        QJsonObject{{"call", "Cart::missing"}, {"body", QJsonArray()}},
        QJsonObject{{"call", "Cart::gone"}}}}};
    HostRun r = runHost(scenario, {}, false);
    const QStringList n = r.notes();
    const QStringList expected = {
        "a execute_ex enter addToCart trampoline of Shop::__call, 2 args, first an integer",
        "a execute_ex enter __call",
        "a execute_ex leave __call",
        "a execute_ex leave __call (trampoline spent)",
        "a execute_ex enter find trampoline of Shop::__callStatic, 1 args, first an integer",
        "a execute_ex enter __callStatic",
        "a execute_ex leave __callStatic",
        "a execute_ex leave __callStatic (trampoline spent)",
        "a execute_ex enter anything trampoline of KovoTestAMagic::__call (internal), 3 args, first an integer",
        "a execute_internal __call",
        "a magic __call anything with 3 args on KovoTestAMagic",
        "a execute_ex leave __call (trampoline spent)",
    };
    // The expected notes must follow one another without a gap: the comparison takes as many
    // entries as are expected, starting at the first. Another hook call in between would fail it.
    int from = n.indexOf(expected.first());
    ASSERT_GE(from, 0) << n.join("\n").toUtf8().constData();
    EXPECT_EQ(n.mid(from, expected.size()), expected);

    // The record: the trampoline's call and return around the magic method's.
    QJsonArray calls;
    for (const QJsonValue& e : r.requestRecord(0)) {
        const QJsonObject o = e.toObject();
        if (o.value("ev") == "call" || (o.value("ev") == "return" && o.value("function") != "testa_none")) {
            // Copies just the keys compared, and those just when they are present. The
            // "trampoline" mark is thus absent from the magic method's own entries, which tells
            // the outer pair from the inner one.
            QJsonObject c{{"ev", o.value("ev")}, {"function", o.value("function")}};
            for (const char *key : {"args", "value", "trampoline"}) {
                if (o.contains(key)) {
                    c.insert(key, o.value(key));
                }
            }
            calls.append(c);
        }
    }
    const QJsonArray first = {
        QJsonObject{{"ev", "call"}, {"function", "addToCart"}, {"args", QJsonArray{3, "pen"}}, {"trampoline", true}},
        QJsonObject{{"ev", "call"}, {"function", "__call"}, {"args", QJsonArray{"addToCart", QJsonArray{3, "pen"}}}},
        QJsonObject{{"ev", "return"}, {"function", "__call"}, {"value", "magic"}},
        QJsonObject{{"ev", "return"}, {"function", "addToCart"}, {"value", "magic"}, {"trampoline", true}},
    };
    // The record goes on with the other calls, so it may be longer; it must not be shorter, or the
    // loop would read past its end.
    ASSERT_GE(calls.size(), first.size());
    for (int i = 0; i < first.size(); i++) {
        EXPECT_EQ(calls.at(i), first.at(i)) << i;
    }
    // The internal __call is an internal call of its own; every trampoline returns what its method returned.
    EXPECT_EQ(r.returnsOf("__call"), QJsonArray({"magic", 3}));
    EXPECT_EQ(r.returnsOf("find"), QJsonArray({7}));
    EXPECT_EQ(r.returnsOf("anything"), QJsonArray({3}));
    // A callback by name reaches the magic method the same way.
    EXPECT_TRUE(n.contains("a execute_ex enter lookup trampoline of Shop::__callStatic, 1 args, first an integer"));
    // The callback names `Shop::lookup`, which does not exist either, and gets the 7 of
    // `__callStatic`.
    EXPECT_EQ(r.returnsOf("testa_call"), QJsonArray({7}));

    // Without a magic method the call stays an error.
    ASSERT_EQ(r.events("error").size(), 1);
    EXPECT_EQ(r.events("error").at(0).toObject().value("message"), "Call to undefined method Cart::gone()");
}

// A step can kill the host by a real signal, so that the crash handler of an extension can be
// tested. The handler must run, and the process must still die by the signal afterwards.
TEST(EngineHost, ACrashStepDiesByItsSignalThroughTheExtensionsHandler)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The dying host delivers no result, so the handler's work is checked through a file outside
    // of it.
    QString crashFile = dir.filePath("crash.txt");
    QJsonObject scenario{{"script", QJsonArray{QJsonObject{{"echo", "x"}}, QJsonObject{{"crash", "SIGSEGV"}}}}};
    HostRun r = runHost(scenario, {"-d", "testa.crash_file=" + crashFile}, false);
    EXPECT_EQ(r.exitCode, -1) << "the host died by the signal";
    QFile f(crashFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Signal 11 is SIGSEGV on Linux.
    EXPECT_EQ(f.readAll(), QByteArray("a crashed by signal 11\n"));

    // A name that is no signal is refused when the script is compiled; the host stays alive and
    // reports it.
    HostRun bad = runHost(QJsonObject{{"script", QJsonArray{QJsonObject{{"crash", "SIGNOPE"}}}}}, {}, false);
    ASSERT_EQ(bad.events("compile_error").size(), 1);
    EXPECT_EQ(bad.events("compile_error").at(0).toObject().value("message"), "unknown signal in a crash step: SIGNOPE");
}

// With `--fork` requests run in child processes chosen by their "worker" number. The test compares
// process ids to see which requests shared a worker and what happens after one of them crashes.
TEST(EngineHost, ForkedWorkersShareTheStartupAndReportTheirCrashes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString crashFile = dir.filePath("crash.txt");
    // Names no worker, and so goes to the default one, which the process ids below show to be a
    // different one from worker 2.
    QJsonObject work{{"script", QJsonArray{call("testa_l", {1})}}};
    QJsonObject onTwo = work;
    onTwo.insert("worker", 2);
    QJsonObject crash{{"worker", 2}, {"script", QJsonArray{QJsonObject{{"crash", "SIGSEGV"}}}}};
    // Worker 2 gets the second, fourth and fifth request: it works, crashes, and must be replaced
    // for the last. The default worker runs the first and third undisturbed.
    HostRun r = runHost(QJsonArray{work, onTwo, work, crash, onTwo},
                        {"--fork", "-d", "testa.crash_file=" + crashFile}, false);
    // A crash that a scenario asks for does not fail the run; the host reports it in the request's
    // result.
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QJsonArray results = r.output.value("requests").toArray();
    ASSERT_EQ(results.size(), 5);
    // Read through a variant as a 64-bit number, since JSON hands numbers over as doubles.
    auto pid = [&](int i) { return results.at(i).toObject().value("pid").toVariant().toLongLong(); };
    EXPECT_EQ(pid(0), pid(2)) << "a worker runs every request given to it";
    EXPECT_NE(pid(0), pid(1));
    EXPECT_EQ(pid(1), pid(3));
    EXPECT_NE(pid(3), pid(4)) << "a worker that died is forked afresh";
    // The start-up ran once, in the host, before any worker was forked.
    int minits = 0;
    for (const QJsonValue& e : r.all("startup")) {
        minits += e.toObject().value("text") == "a minit module 5" ? 1 : 0;
    }
    EXPECT_EQ(minits, 1);
    // Leaves out 3, the request that crashed. The last one, 4, shows that the new worker starts
    // its request in full.
    for (int i : {0, 1, 2, 4}) {
        EXPECT_TRUE(r.notes(i).contains("a rinit")) << i;
        EXPECT_EQ(r.returnsOf("testa_l", i), QJsonArray({1})) << i;
    }
    QJsonObject died = results.at(3).toObject().value("died").toObject();
    EXPECT_EQ(died, QJsonObject({{"signal", 11}, {"name", "SIGSEGV"}}));
    QFile f(crashFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("a crashed by signal 11\n"));
}

namespace {

/// The children of a process, from /proc.
QList<qint64> childrenOf(qint64 parent)
{
    // A snapshot: processes may come and go while the directory is read, so callers that wait for
    // a child have to ask again.
    QList<qint64> children;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        // `/proc` also holds entries that are no processes; just the names that are numbers count.
        if (!number) {
            continue;
        }
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // The process may have ended since the directory was listed, which is no error here.
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const QByteArray text = stat.readAll();
        // Cutting after the last parenthesis and the space behind it makes the state field 0 and
        // the parent field 1. For example "41 (a) b) S 7 1" leaves "S 7 1", and the parent is 7.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == parent) {
            children << pid;
        }
    }
    return children;
}

/// Polls `condition` every 5 ms for up to 30 s.
bool within30s(const std::function<bool()>& condition)
{
    // Reaching the limit returns false, so callers have to check the result.
    return TestWait::waitUntil(condition, 30000, 5);
}

/// Lets a request blocked opening the FIFO for reading go on.
bool releaseFifo(const QString& fifo)
{
    const QByteArray path = QFile::encodeName(fifo);
    return within30s([&] {
        // Opening a FIFO for writing without blocking fails as long as nobody has it open for
        // reading. The attempt therefore succeeds just when the request has arrived at its own
        // open, which it also releases. Without O_NONBLOCK the test itself would hang here if the
        // worker never came.
        const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false; // no reader yet
        }
        ::close(fd);
        return true;
    });
}

} // namespace

// A worker killed between two requests (by an operator, the OOM killer): the
// host's next write to it fails, the host goes on, the request that found it
// gone is reported as not run, and the run fails; the next request for that
// worker runs in a new one.
TEST(EngineHost, AForkedWorkerKilledBetweenRequestsFailsTheRequestThatFoundItGone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString first = dir.filePath("first");
    const QString second = dir.filePath("second");
    ASSERT_EQ(mkfifo(QFile::encodeName(first).constData(), 0600), 0);
    ASSERT_EQ(mkfifo(QFile::encodeName(second).constData(), 0600), 0);
    // Each FIFO holds its request until the test opens it for writing.
    auto waitingOn = [](const QString& fifo, const char* text, int worker) {
        // Opening the FIFO blocks the worker until there is a writer. The handle is kept under the
        // name "f" for the closing step, and the echo proves that the request went on afterwards.
        return QJsonObject{{"worker", worker},
                           {"script", QJsonArray{QJsonObject{{"call", "fopen"}, {"args", QJsonArray{fifo, "r"}}, {"as", "f"}},
                                                 QJsonObject{{"call", "fclose"}, {"args", QJsonArray{QJsonObject{{"$var", "f"}}}}},
                                                 QJsonObject{{"echo", text}}}}};
    };
    auto plain = [](const char* text) {
        return QJsonObject{{"worker", 1}, {"script", QJsonArray{QJsonObject{{"echo", text}}}}};
    };
    // The order makes the gap in which to kill: worker 1 finishes "one" and is idle while the host
    // waits for "two" in worker 2. "three" is then the request that finds worker 1 gone, and
    // "four" the one that needs a new worker.
    const QJsonArray requests{waitingOn(first, "one", 1), waitingOn(second, "two", 2), plain("three"), plain("four")};
    QFile scenario(dir.filePath("scenario.json"));
    ASSERT_TRUE(scenario.open(QIODevice::WriteOnly));
    scenario.write(QJsonDocument(QJsonObject{{"requests", requests}}).toJson());
    scenario.close();

    QProcess host;
    // Started directly and not through `TestKovoHost::run`, because the test has to act while the
    // host is running. The result goes to a file and is read at the end.
    host.start(TestKovoHost::program(), {"--fork", "-o", dir.filePath("out.json"), scenario.fileName()});
    ASSERT_TRUE(host.waitForStarted(30000));
    QList<qint64> seen;
    // Whatever happens, no worker stays behind waiting on its FIFO.
    struct Reaper {
        // A reference, so workers added to the list later are covered too. The destructor also
        // runs when an ASSERT leaves the test early, and before the `QProcess` is destroyed, as it
        // was declared after it.
        QList<qint64>& workers;
        ~Reaper()
        {
            for (qint64 pid : workers) {
                ::kill(pid_t(pid), SIGKILL);
            }
        }
    } reaper{seen};

    qint64 one = 0;
    ASSERT_TRUE(within30s([&] {
        // While the first request is held by its FIFO there should be exactly one child; any other
        // number is taken as not ready yet.
        const QList<qint64> children = childrenOf(host.processId());
        one = children.size() == 1 ? children.first() : 0;
        return one != 0;
    })) << "worker 1 did not start";
    seen << one;
    ASSERT_TRUE(releaseFifo(first));
    qint64 two = 0;
    ASSERT_TRUE(within30s([&] {
        // Worker 1 is still alive at this point, so the new child is the one with a different id.
        for (qint64 pid : childrenOf(host.processId())) {
            two = pid != one ? pid : two;
        }
        return two != 0;
    })) << "worker 2 did not start";
    seen << two;
    // Worker 1 is idle between its requests, worker 2 in the middle of one.
    ASSERT_EQ(::kill(pid_t(one), SIGKILL), 0);
    // The signal takes effect some time after `kill` returns. Worker 2 must be released only when
    // worker 1 is really dead, or the host could hand "three" to a worker that still lives. State
    // Z, a dead process not yet waited for, is enough, and so is an entry that is gone.
    ASSERT_TRUE(within30s([&] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(one));
        if (!stat.open(QIODevice::ReadOnly)) {
            return true;
        }
        const QByteArray text = stat.readAll();
        return text.mid(text.lastIndexOf(')') + 2).startsWith('Z');
    })) << "worker 1 did not die";
    // Now "two" can finish, and the host goes on to "three", whose worker is dead.
    ASSERT_TRUE(releaseFifo(second));
    ASSERT_TRUE(host.waitForFinished(60000)) << "the host did not finish";

    // Writing to a pipe or socket without a reader raises SIGPIPE, which ends a process unless it
    // is ignored or handled. A normal exit shows that the host got past it.
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << "the host died (SIGPIPE?)";
    EXPECT_EQ(host.exitCode(), 1) << "a request that did not run fails the run";
    // The full text is compared, with the id of the killed worker. The same text must appear both
    // on standard error and in the request's result.
    const QString error = QStringLiteral("worker 1 (pid %1) had ended before its request reached it (killed by signal 9 "
                                         "(SIGKILL)): the request did not run").arg(one);
    EXPECT_TRUE(QString::fromLocal8Bit(host.readAllStandardError()).contains(error));
    QFile out(dir.filePath("out.json"));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QJsonArray results = QJsonDocument::fromJson(out.readAll()).object().value("requests").toArray();
    ASSERT_EQ(results.size(), 4);
    // Gives an empty text when there is no response, as in the result of the request that did not
    // run.
    auto body = [&](int i) { return results.at(i).toObject().value("response").toObject().value("body").toString(); };
    auto pid = [&](int i) { return results.at(i).toObject().value("pid").toVariant().toLongLong(); };
    EXPECT_EQ(body(0), "one");
    EXPECT_EQ(body(1), "two");
    // A request that did not run has an error and the signal that ended its worker, but no
    // response at all, so it cannot be taken for one that printed nothing.
    const QJsonObject gone = results.at(2).toObject();
    EXPECT_EQ(gone.value("error").toString(), error);
    EXPECT_EQ(gone.value("died").toObject(), QJsonObject({{"signal", 9}, {"name", "SIGKILL"}}));
    EXPECT_FALSE(gone.contains("response"));
    EXPECT_EQ(pid(2), one);
    EXPECT_EQ(body(3), "four");
    EXPECT_NE(pid(3), one) << "the next request runs in a new worker";
}

// Two scripts with a compile-time message: a deprecation, after which the script runs, and a parse
// error, after which nothing does.
TEST(EngineHost, CompileErrorsNameTheCompiledFileAndStopTheScript)
{
    QJsonObject warned{{"file", "/app/w.php"}, {"script", QJsonArray{
        QJsonObject{{"compile_error", "old syntax"}, {"level", "E_DEPRECATED"}, {"line", 3}},
        QJsonObject{{"echo", "ran"}}}}};
    // The broken step stands behind the echo, yet the echo must not run: the whole file is
    // compiled before its first step.
    QJsonObject broken{{"file", "/app/p.php"}, {"script", QJsonArray{
        QJsonObject{{"echo", "never"}},
        QJsonObject{{"compile_error", "syntax error, unexpected end of file"}, {"level", "E_PARSE"}, {"line", 9}}}}};
    HostRun r = runHost(QJsonArray{warned, broken}, {"-d", "display_errors=0", "-d", "error_reporting=32767"}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    // 8192 is E_DEPRECATED and, in the second request, 4 is E_PARSE. The file named is the one
    // being compiled.
    EXPECT_TRUE(r.notes(0).contains("a compile error 8192 old syntax at /app/w.php:3 same text 1"));
    EXPECT_EQ(r.response.value("body").toString(), "ran");
    EXPECT_TRUE(r.notes(1).contains("a compile error 4 syntax error, unexpected end of file at /app/p.php:9 same text 1"));
    QJsonObject resp = r.output.value("requests").toArray().at(1).toObject().value("response").toObject();
    EXPECT_EQ(resp.value("body").toString(), "");
    EXPECT_EQ(resp.value("exit_status"), 255);
    EXPECT_EQ(r.events("bailout", 1).size(), 1);
    // The event "compile_error" is what other tests find for steps the host refuses. A parse error
    // that the scenario asks for goes the engine's way and leaves no such event.
    EXPECT_TRUE(r.events("compile_error", 1).isEmpty());
}

TEST(EngineHost, EngineGenerationCoreWarningsAndTheDumpDataParameter)
{
    // As a 7.2 engine: the 7.2 extension loads as it is, the 7.1 one with its mismatch noted.
    QJsonObject get{{"uri", "/trace.php?dump_data=1"}, {"script", QJsonArray{call("testa_global", {"_GET"})}}};
    // The same parameter name in a form body, with a second one behind it, to see that both
    // sources are parsed as usual under the newer engine version.
    QJsonObject post{{"method", "POST"}, {"body", "dump_data=1&x=2"}, {"script", QJsonArray{call("testa_global", {"_POST"})}}};
    HostRun r = runHost(QJsonArray{get, post}, {"--engine-version", "7.2", "-d", "testa.startup_warning=1"});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    for (const QJsonValue& e : r.all("startup")) {
        QJsonObject o = e.toObject();
        if (o.value("ev") == "load" && o.value("name") == "Kovo Engine Test a") {
            // The number noted is again that of the running engine: 320170718 for 7.2, where the
            // default engine of the first test gave 320160303 for the other extension.
            EXPECT_EQ(o.value("api_mismatch"), 320170718);
        }
        if (o.value("ev") == "load" && o.value("name") == "Kovo Engine Test b") {
            EXPECT_FALSE(o.contains("api_mismatch"));
        }
    }
    // A core warning at start-up is reported and the process goes on.
    bool core = false;
    for (const QJsonValue& e : r.all("startup")) {
        QJsonObject o = e.toObject();
        core = core || (o.value("ev") == "error" && o.value("type") == 32
                        && o.value("message") == "Kovo Extension Manager: Cannot load Kovo Engine Test a module");
    }
    EXPECT_TRUE(core);
    EXPECT_EQ(r.returnsOf("testa_global", 0), QJsonArray({QJsonObject{{"dump_data", "1"}}}));
    EXPECT_EQ(r.returnsOf("testa_global", 1), QJsonArray({QJsonObject({{"dump_data", "1"}, {"x", "2"}})}));
}

// Included files and evaluated code are compiled on their own and run in frames of their own, so
// the hooks must see a code entry with its file name and kind for each.
TEST(EngineHost, IncludesAndEvalRunInFramesOfTheirOwnAfterCompiling)
{
    // The deprecation stands behind the note, but it is raised while the file is compiled, before
    // the note is made.
    QJsonObject lib{{"include", "/app/lib.php"}, {"kind", "require_once"},
                    {"script", QJsonArray{QJsonObject{{"note", "in lib"}},
                                          QJsonObject{{"compile_error", "deprecated thing"}, {"level", "E_DEPRECATED"}, {"line", 2}}}}};
    // The same file is included twice in a row, then one that is missing, which merely warns, then
    // evaluated code, and at last a file with a parse error, which ends the request before
    // "after".
    QJsonObject scenario{{"script", QJsonArray{
        lib, lib,
        QJsonObject{{"include", "/app/gone.php"}, {"missing", true}},
        QJsonObject{{"eval", QJsonArray{QJsonObject{{"note", "in eval"}}}}, {"line", 7}},
        QJsonObject{{"include", "/app/broken.php"}, {"kind", "include"},
                    {"script", QJsonArray{QJsonObject{{"compile_error", "syntax error"}, {"level", "E_PARSE"}, {"line", 3}},
                                          QJsonObject{{"note", "never"}}}}},
        QJsonObject{{"note", "after"}}}}};
    // The same missing file, but required: here the request must end at it.
    QJsonObject requireMissing{{"script", QJsonArray{QJsonObject{{"include", "/app/gone.php"}, {"kind", "require"}, {"missing", true}},
                                                     QJsonObject{{"note", "after"}}}}};
    HostRun r = runHost(QJsonArray{scenario, requireMissing}, {"-d", "display_errors=0"}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QStringList n = r.notes();
    EXPECT_EQ(n.count("in lib"), 1) << "require_once runs the file once";
    EXPECT_EQ(n.count("a execute_ex enter code of /app/lib.php kind 16"), 1);
    EXPECT_TRUE(n.contains("a compile error 8192 deprecated thing at /app/lib.php:2 same text 1"));
    EXPECT_TRUE(n.contains("in eval"));
    EXPECT_TRUE(n.contains("a execute_ex enter code of /var/www/html/index.php(7) : eval()'d code kind 1"));
    EXPECT_TRUE(n.contains("a compile error 4 syntax error at /app/broken.php:3 same text 1"));
    EXPECT_FALSE(n.contains("never"));
    EXPECT_FALSE(n.contains("after")) << "a parse error in an included file ends the request";
    QJsonArray errors = r.events("error");
    // Index 0 is the deprecation in the library, and the missing include gives the two behind it:
    // one for the opening, one for the include itself. The parse error follows, hence "at least".
    ASSERT_GE(errors.size(), 3);
    EXPECT_EQ(errors.at(1).toObject().value("message"), "include(/app/gone.php): failed to open stream: No such file or directory");
    EXPECT_EQ(errors.at(2).toObject().value("message"),
              "include(): Failed opening '/app/gone.php' for inclusion (include_path='.:/usr/share/php')");
    // A required file that is missing is fatal.
    EXPECT_FALSE(r.notes(1).contains("after"));
    QJsonArray errors2 = r.events("error", 1);
    // A warning from the attempt to open the file, then the fatal error, whose type 64 is
    // E_COMPILE_ERROR.
    ASSERT_EQ(errors2.size(), 2);
    EXPECT_EQ(errors2.at(1).toObject().value("type"), 64);
    EXPECT_EQ(errors2.at(1).toObject().value("message"),
              "require(): Failed opening required '/app/gone.php' (include_path='.:/usr/share/php')");
}

// A JSON object does not keep the order of its keys as Qt stores it, so an array's order can be
// seen just if the host records it separately, as a list.
TEST(EngineHost, KeyOrderOfReturnedArraysIsRecordedOnRequest)
{
    // Keys out of numeric order, a nested array and an empty one.
    QJsonObject scenario{{"script", QJsonArray{call(
        "testa_unserialize", {"a:4:{s:1:\"z\";i:1;i:9;a:2:{i:3;N;s:1:\"b\";N;}i:2;a:0:{}s:1:\"a\";s:0:\"\";}"})}}};
    // A key with a plain value is written as text, and a key whose value is an array as an object
    // from that key to the order inside. Key 9 holds the keys 3 and "b", and key 2 an empty array,
    // whose list is empty.
    const QJsonArray expected{"z", QJsonObject{{"9", QJsonArray{"3", "b"}}}, QJsonObject{{"2", QJsonArray{}}}, "a"};
    // Returns the undefined value both when there is no such call and when its entry has no
    // "key_order", which is what the run without the option must give.
    auto keyOrder = [](const HostRun& r) {
        for (const QJsonValue& e : r.events("return")) {
            if (e.toObject().value("function") == "testa_unserialize") {
                return e.toObject().value("key_order");
            }
        }
        return QJsonValue(QJsonValue::Undefined);
    };
    HostRun on = runHost(scenario, {"--key-order"}, false);
    ASSERT_EQ(on.exitCode, 0) << on.stderrText.constData();
    EXPECT_EQ(keyOrder(on), QJsonValue(expected));
    HostRun off = runHost(scenario, {}, false);
    EXPECT_TRUE(keyOrder(off).isUndefined()) << "only on request";
}

// Includes real files that hold steps, so that compiling goes through the extension's hook. The
// extension can also set a bailout target of its own around an include, and then a fatal error in
// the file ends that file and not the request.
TEST(EngineHost, StepFilesOnDiskCompileThroughTheHookAndAFatalErrorEndsOnlyThatFile)
{
    QTemporaryDir dir;
    // Uses EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the path. The file is closed when `f` goes out of scope, before the host reads it.
    auto write = [&dir](const char *name, const QByteArray& text) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return dir.filePath(name);
    };
    // A file may hold a bare list of steps, as here, or an object with a "script", as the next one
    // does.
    const QString lib = write("lib.json", R"([{"note": "in lib"}, {"function": "lib_fn", "body": [{"return": 5}]}])");
    const QString bad = write("bad.json", R"({"script": [{"note": "bad starts"}, {"fatal": "broken index"}, {"note": "never"}]})");
    const QString junk = write("junk.json", "<?php echo 1;");
    // The order separates the outcomes: the guarded includes of a failing and of a missing file
    // must let the request go on to "after guarded", while the unguarded include of text that is
    // no script must end it.
    QJsonObject scenario{{"script", QJsonArray{
        QJsonObject{{"include", lib}, {"kind", "include_once"}},
        QJsonObject{{"include", lib}, {"kind", "include_once"}},
        call("lib_fn"),
        call("testa_guarded_include", {bad}),
        call("testa_guarded_include", {dir.filePath("none.json")}),
        QJsonObject{{"note", "after guarded"}},
        QJsonObject{{"include", junk}},
        QJsonObject{{"note", "never after junk"}}}}};
    // Asks for the function before the file is included again, so that a definition left over from
    // the first request would show.
    QJsonObject second{{"script", QJsonArray{call("function_exists", {"lib_fn"}), QJsonObject{{"include", lib}, {"kind", "require"}}}}};
    HostRun r = runHost(QJsonArray{scenario, second}, {"-d", "display_errors=0"}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    const QStringList n = r.notes();
    // Two `include_once` steps, one run. The function defined by the file can be called from the
    // script that included it.
    EXPECT_EQ(n.count("in lib"), 1);
    EXPECT_EQ(r.returnsOf("lib_fn"), QJsonArray({5}));
    EXPECT_TRUE(n.contains("bad starts"));
    EXPECT_FALSE(n.contains("never"));
    // The note is made by the extension when it catches the bailout, so it proves that control
    // came back to it.
    EXPECT_TRUE(n.contains("a guarded include " + bad + " bailed out")) << n.join("\n").toStdString();
    EXPECT_TRUE(n.contains("after guarded")) << "the extension's bailout target keeps the request going";
    // A missing file warns through the engine's compile_file, and the include yields nothing.
    QStringList messages;
    // The messages are gathered first because the order and number of the errors are of no concern
    // here.
    for (const QJsonValue& e : r.events("error")) {
        messages << e.toObject().value("message").toString();
    }
    EXPECT_TRUE(messages.contains("include(" + dir.filePath("none.json") + "): failed to open stream: No such file or directory"));
    // Text that is no list of steps is a parse error of that file, which ends the request.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const QString& m) { return m.startsWith("syntax error"); }));
    EXPECT_FALSE(n.contains("never after junk"));
    // The file's function lived for its request only; the file runs again in the next.
    EXPECT_EQ(r.returnsOf("function_exists", 1), QJsonArray({false}));
    EXPECT_TRUE(r.notes(1).contains("in lib"));
}

// Output buffers of the extension, of the script and with a script function as handler, nested,
// ended, discarded and left open. The second request checks that nothing of them remains.
TEST(EngineHost, OutputBuffersRunTheirHandlersAndAreGoneAfterTheRequest)
{
    // `testa_ob` opens a buffer whose handler turns what passes into capitals. An inner buffer is
    // opened inside the first one, so level 2 is reached. The second `testa_ob_end` is called with
    // true, which discards the content, and the final `ob_end_clean` finds no buffer.
    QJsonObject scenario{{"script", QJsonArray{
        QJsonObject{{"echo", "plain "}},
        call("testa_ob"),
        QJsonObject{{"echo", "shout "}},
        call("ob_start"),
        QJsonObject{{"echo", "inner"}},
        call("ob_get_level"),
        call("ob_get_clean"),
        call("ob_list_handlers"),
        call("testa_ob_end"),
        call("testa_ob"),
        QJsonObject{{"echo", "dropped"}},
        call("testa_ob_end", {true}),
        // A callable handler replaces what passes.
        call("ob_start", {QJsonObject{{"$closure", QJsonArray{QJsonObject{{"return", "[replaced]"}}}}, {"params", 2}}}),
        QJsonObject{{"echo", "original"}},
        call("ob_end_flush"),
        call("ob_end_clean"),
        // Left open: passed on at the request's end.
        call("testa_ob"),
        QJsonObject{{"echo", " open"}}}}};
    QJsonObject next{{"script", QJsonArray{call("ob_get_level"), QJsonObject{{"echo", "next"}}}}};
    HostRun r = runHost(QJsonArray{scenario, next}, {}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    // Put together from "plain " written directly, "shout " through the handler, the text the
    // closure returned and " open" passed on at request end. "inner" was taken out by
    // `ob_get_clean`, and "dropped" was discarded.
    EXPECT_EQ(r.response.value("body").toString(), "plain SHOUT [replaced] OPEN");
    EXPECT_EQ(r.returnsOf("ob_get_level"), QJsonArray({2}));
    EXPECT_EQ(r.returnsOf("ob_get_clean"), QJsonArray({"inner"}));
    EXPECT_EQ(r.returnsOf("ob_list_handlers"), QJsonArray({QJsonArray{"testa_handler"}}));
    // With no buffer open there is nothing to end, and the function returns false.
    EXPECT_EQ(r.returnsOf("ob_end_clean"), QJsonArray({false}));
    const QStringList n = r.notes();
    // Final (8) on end, with start (1) on the first call, and clean (2) on discard; level 0 is the outermost.
    EXPECT_TRUE(n.contains("a output handler mode 9 level 0 bytes 6")) << n.join("\n").toStdString();
    // 11 is 8 + 2 + 1: the buffer ends, its content is discarded, and it is also the handler's
    // first call. The 7 bytes are those of "dropped"; the 6 above are those of "shout " with its
    // space.
    EXPECT_TRUE(n.contains("a output handler mode 11 level 0 bytes 7"));
    EXPECT_EQ(r.requestResponse(1).value("body").toString(), "next");
    // Level 0 at the start of the second request: the buffer left open by the first was closed
    // with it.
    EXPECT_EQ(r.returnsOf("ob_get_level", 1), QJsonArray({0}));
}

// Handlers set by the script form a stack. An error goes to the top one if its type is in that
// handler's mask, and the handler's return value decides whether the engine still reports it.
TEST(EngineHost, TheScriptsErrorHandlerTakesErrorsUntilRestored)
{
    // Returns true, which means that the error is dealt with; the engine then neither shows nor
    // records it.
    QJsonObject handler{{"$closure", QJsonArray{QJsonObject{{"note", "handled"}}, QJsonObject{{"return", true}}}},
                        {"params", QJsonArray{"no", "str", "file", "line"}}};
    // Returns false, which hands the error back to the engine. Its parameters are given as a
    // number and not as names, the other accepted form.
    QJsonObject declining{{"$closure", QJsonArray{QJsonObject{{"note", "declined"}}, QJsonObject{{"return", false}}}},
                          {"params", 4}};
    // The second handler is set for type 8, E_NOTICE. The warning "not its type" therefore passes
    // it by and goes to the engine, not to the handler beneath. The first restore brings back the
    // first handler, the second leaves none.
    QJsonObject scenario{{"script", QJsonArray{
        call("set_error_handler", {handler}),
        QJsonObject{{"error", "E_WARNING"}, {"message", "taken"}},
        call("set_error_handler", {declining, 8}),
        QJsonObject{{"error", "E_WARNING"}, {"message", "not its type"}},
        QJsonObject{{"error", "E_NOTICE"}, {"message", "declined one"}},
        call("restore_error_handler"),
        QJsonObject{{"error", "E_WARNING"}, {"message", "taken again"}},
        call("restore_error_handler"),
        QJsonObject{{"error", "E_WARNING"}, {"message", "reported"}}}}};
    HostRun r = runHost(scenario, {}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    // "taken" and "taken again" reach the first handler, the second of them after the other
    // handler was removed.
    EXPECT_EQ(r.notes().count("handled"), 2);
    EXPECT_EQ(r.notes().count("declined"), 1);
    QStringList reported;
    for (const QJsonValue& e : r.events("error")) {
        reported << e.toObject().value("message").toString();
    }
    // One error for each way to the engine: outside the mask, declined by the handler, and raised
    // with no handler set.
    EXPECT_EQ(reported, QStringList({"not its type", "declined one", "reported"}));
}

TEST(EngineHost, MethodsByNameResourceTypesAndTheFakeDatabases)
{
    // A scripted result may be a resource of a type the host knows. The type asked for in
    // `pg_connect` is not known, and the call must then give null. Results are kept under names
    // with "as" and passed on with "$var".
    QJsonObject scenario{
        {"returns", QJsonObject{{"oci_connect", QJsonObject{{"$resource", "oci8 connection"}}},
                                {"pg_connect", QJsonObject{{"$resource", "no such type"}}}}},
        {"script", QJsonArray{
            QJsonObject{{"new", "SQLite3"}, {"args", QJsonArray{":memory:"}}, {"as", "db"}},
            QJsonObject{{"call", "exec"}, {"on", "db"}, {"args", QJsonArray{"create table t (x)"}}},
            QJsonObject{{"call", "exec"}, {"on", "db"}, {"args", QJsonArray{"insert into t values (1), (2), (3)"}}},
            call("testa_method", {QJsonObject{{"$var", "db"}}, "changes"}),
            QJsonObject{{"call", "oci_connect"}, {"args", QJsonArray{"u", "p"}}, {"as", "conn"}},
            call("testa_rsrc", {QJsonObject{{"$var", "conn"}}}),
            call("pg_connect", {"host=x"}),
            call("constant", {"OCI_NO_AUTO_COMMIT"}),
            call("constant", {"DB2_AUTOCOMMIT_ON"})}}};
    HostRun r = runHost(scenario, {}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    const QJsonArray method = r.returnsOf("testa_method").at(0).toArray();
    ASSERT_EQ(method.size(), 4);
    // Three rows were inserted by the statement before, and `changes` reports them, so the method
    // ran on the script's own object.
    EXPECT_EQ(method.at(0), 3);
    EXPECT_EQ(method.at(1), "SQLite3");
    // The object is the script's variable, the copy passed and the argument slot.
    EXPECT_GE(method.at(2).toInt(), 2);
    const QJsonArray rsrc = r.returnsOf("testa_rsrc").at(0).toArray();
    ASSERT_EQ(rsrc.size(), 4);
    // The type name must be that of the scripted resource.
    EXPECT_EQ(rsrc.at(0), "oci8 connection");
    EXPECT_EQ(rsrc.at(1), true);
    EXPECT_EQ(r.returnsOf("pg_connect"), QJsonArray({QJsonValue()}));
    EXPECT_EQ(r.returnsOf("constant"), QJsonArray({0, 1}));
}

// The extension replaces functions in the engine's tables for streams and transports, and must
// then see files, includes and sockets go through them. The replacement has to end with the
// request.
TEST(EngineHost, PatchedStreamTablesSeeFilesIncludesAndSocketsAndAreRestoredAfterTheRequest)
{
    QTemporaryDir dir;
    const QString data = dir.filePath("data.txt");
    const QString lib = dir.filePath("lib.json");
    {
        // The block closes the file, and so writes it out, before the host is started.
        QFile f(lib);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"([{"note": "lib ran"}])");
    }
    // A listening socket for the tcp transport to reach.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system chooses a free one, and tests that run at the same time
    // do not collide. `getsockname` then tells which it was.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t salen = sizeof sa;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &salen), 0);
    // Nobody accepts the connection, and none has to: for a listening socket the system completes
    // it by itself and keeps it in the queue.
    ASSERT_EQ(listen(listener, 4), 0);
    const int port = ntohs(sa.sin_port);

    // The tables are patched by the first step, so everything behind it has to pass the extension.
    // The file is opened for writing, for reading and as an include.
    QJsonObject first{{"script", QJsonArray{
        call("testa_patch_streams"),
        call("file_put_contents", {data, "abc"}),
        QJsonObject{{"call", "fopen"}, {"args", QJsonArray{data, "rb"}}, {"as", "f"}},
        call("fread", {QJsonObject{{"$var", "f"}}, 10}),
        call("stream_get_meta_data", {QJsonObject{{"$var", "f"}}}),
        QJsonObject{{"include", lib}},
        QJsonObject{{"call", "fsockopen"}, {"args", QJsonArray{"127.0.0.1", port}}, {"as", "sock"}},
        call("stream_get_meta_data", {QJsonObject{{"$var", "sock"}}})}}};
    // Reads the same file without patching, to find out whether the first request's changes are
    // still there.
    QJsonObject second{{"script", QJsonArray{call("file_get_contents", {data})}}};
    HostRun r = runHost(QJsonArray{first, second}, {}, false);
    // Closed just after the host has ended, since the script connects to it during the run.
    close(listener);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    const QStringList n = r.notes();
    EXPECT_TRUE(n.contains("a opener " + data + " include 0")) << n.join("\n").toStdString();
    EXPECT_TRUE(n.contains("a opener " + lib + " include 1")) << "includes open through the wrappers";
    EXPECT_TRUE(n.contains("lib ran"));
    EXPECT_TRUE(n.contains("a transport tcp connected label tcp_socket")) << n.join("\n").toStdString();
    EXPECT_EQ(r.returnsOf("fread"), QJsonArray({"abc"}));
    const QJsonArray meta = r.returnsOf("stream_get_meta_data");
    ASSERT_EQ(meta.size(), 2);
    // The stream types tell which implementation is behind each handle: a plain file for the
    // first, a TCP socket for the second. The extension's patch must not change them.
    EXPECT_EQ(meta.at(0).toObject().value("stream_type"), "STDIO");
    EXPECT_EQ(meta.at(0).toObject().value("wrapper_type"), "plainfile");
    EXPECT_EQ(meta.at(1).toObject().value("stream_type"), "tcp_socket");
    // The next request finds the tables as they were.
    EXPECT_EQ(r.returnsOf("file_get_contents", 1), QJsonArray({"abc"}));
    // Reading the file proves that the table still works; the absence of notes proves that the
    // extension is no longer in it.
    for (const QString& note : r.notes(1)) {
        EXPECT_FALSE(note.startsWith("a opener")) << note.toStdString();
    }
}

// PHP keeps the variables of a running function in its frame and builds a table of them just when
// asked. The extension asks for it once inside a function and once at the top of the script.
TEST(EngineHost, ARebuiltSymbolTableShowsTheCallersLocals)
{
    // The parameters are given by name here, as the names are what the table must show; the values
    // come from the arguments in the same order.
    QJsonObject scenario{{"script", QJsonArray{
        QJsonObject{{"call", "f"}, {"args", QJsonArray{7, "x"}}, {"params", QJsonArray{"count", "label"}},
                    {"body", QJsonArray{call("testa_locals")}}},
        call("testa_locals")}}};
    HostRun r = runHost(scenario, {}, false);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    const QJsonArray locals = r.returnsOf("testa_locals");
    ASSERT_EQ(locals.size(), 2);
    // The whole object is compared, so a further local variable in the table would fail the test
    // as well.
    EXPECT_EQ(locals.at(0), QJsonObject({{"count", 7}, {"label", "x"}, {"same", true}}));
    // At the top, the global symbol table.
    EXPECT_EQ(locals.at(1).toObject().value("same"), true);
}
