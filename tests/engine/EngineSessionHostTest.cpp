// What the page cache, the data cache and the session client ask of the
// engine, through the request host and a small test extension: a page served
// at request start keeps the script from compiling, conditional requests and
// debug sessions, output levels and the flush hook, "%.*H", conversions and
// calls, unserialize failures; the session module with its save handlers
// across requests, regeneration, strict mode and cookies; a helper forked in
// module start-up.

#include "HostScript.h"
#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

namespace {

using HostScript::call;

typedef TestKovoHost::Result HostRun;

HostRun runPage(const QJsonValue& scenario, QStringList options)
{
    options << "-z" << KOVO_TEST_EXT_PAGE;
    return scenario.isArray() ? TestKovoHost::run(scenario.toArray(), options)
                              : TestKovoHost::run(scenario.toObject(), options);
}

QJsonObject step(const char *kind, const QJsonValue& value)
{
    return QJsonObject{{kind, value}};
}

QJsonObject echo(const char *text)
{
    return step("echo", text);
}

// The Set-Cookie value of the session cookie, or empty.
QString sessionCookie(const QJsonObject& response)
{
    for (const QJsonValue& h : response.value("headers").toArray()) {
        QRegularExpressionMatch m = QRegularExpression("^Set-Cookie: PHPSESSID=([^;]*); path=/$").match(h.toString());
        if (m.hasMatch()) {
            return m.captured(1);
        }
    }
    return QString();
}

QJsonArray sessionOps(const HostRun& r, const QString& op, int request = 0)
{
    QJsonArray out;
    for (const QJsonValue& e : r.events("session", request)) {
        if (e.toObject().value("op") == op) {
            out.append(e);
        }
    }
    return out;
}

} // namespace

TEST(EngineSessionHost, APageServedAtRequestStartKeepsTheScriptFromCompiling)
{
    QJsonObject serve{{"ini", QJsonObject{{"testpage.serve", "1"}}}, {"script", QJsonArray{echo("script ran")}}};
    QJsonObject conditional = serve;
    conditional.insert("headers", QJsonObject{{"If-Modified-Since", "Sat, 19 Dec 2026 10:00:00 GMT"}});
    QJsonObject debug = serve;
    debug.insert("debug_session", true);
    QJsonObject plain{{"script", QJsonArray{echo("script ran")}}};
    HostRun r = runPage(QJsonArray{serve, plain, conditional, debug}, {"--debugger-standin"});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();

    QJsonObject served = r.requestResponse(0);
    EXPECT_EQ(served.value("body").toString(), "cached body");
    EXPECT_EQ(served.value("status").toInt(), 200);
    EXPECT_EQ(served.value("exit_status").toInt(), 0) << "the request ends normally";
    EXPECT_TRUE(r.notes(0).contains("page closed the script's file")) << "the hook got the script as an open file";
    // The hook is put back at request end: the next script compiles and runs.
    EXPECT_EQ(r.requestResponse(1).value("body").toString(), "script ran");

    QJsonObject notModified = r.requestResponse(2);
    EXPECT_EQ(notModified.value("status").toInt(), 304);
    EXPECT_EQ(notModified.value("body").toString(), "");
    EXPECT_TRUE(r.notes(2).contains("page if-modified-since Sat, 19 Dec 2026 10:00:00 GMT previous 200"))
        << r.notes(2).join("|").toStdString();

    // The debugger's per-request slot is set: the page cache stays out.
    EXPECT_EQ(r.requestResponse(3).value("body").toString(), "script ran");
    EXPECT_TRUE(r.notes(3).contains("page: debug session in progress"));
}

TEST(EngineSessionHost, OutputLevelsFormatsConversionsCallsAndUnserializeFailures)
{
    QJsonArray script{
        call("testpage_buffer"),
        call("testpage_sprintf", {0.1}),
        QJsonObject{{"ini_set", "precision"}, {"value", "17"}},
        call("testpage_sprintf", {0.1}),
        call("testpage_call", {12, "ini_set", QJsonArray{"precision", "10"}}),
        call("testpage_call", {1.5, "ini_get", QJsonArray{"precision"}}),
        call("testpage_call", {true, "no_such_function", QJsonArray()}),
    };
    const char *bad[] = {"", "a:1:{", "i:5", "s:5:\"ab\";", "a:1:{i:0;i:1;"};
    for (const char *b : bad) {
        script.append(call("testpage_unserialize", {b}));
    }
    script.append(call("testpage_unserialize", {"a:1:{s:1:\"k\";i:5;}"}));
    HostRun r = runPage(QJsonObject{{"script", script}}, {});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QStringList n = r.notes();
    // The handler's level, asked while its buffer runs, and the buffer's length.
    EXPECT_TRUE(n.contains("page buffer level 0 length 8")) << n.join("|").toStdString();
    EXPECT_TRUE(n.contains("page flush hook")) << "sapi_flush reaches the installed flush hook";
    EXPECT_EQ(r.returnsOf("testpage_buffer"), QJsonArray({0}));
    EXPECT_TRUE(r.response.value("body").toString().startsWith("buffered")) << "the ended buffer passed its bytes on";
    EXPECT_EQ(r.returnsOf("testpage_sprintf"), QJsonArray({"0.1", "0.10000000000000001"}));
    // The key converted in place; the callable gets the array's values in order.
    EXPECT_TRUE(n.contains("page key 12"));
    EXPECT_TRUE(n.contains("page key 1.5"));
    EXPECT_TRUE(n.contains("page key 1"));
    EXPECT_EQ(r.returnsOf("testpage_call"), QJsonArray({"17", "10", false}));
    QJsonArray unserialized = r.returnsOf("testpage_unserialize");
    ASSERT_EQ(unserialized.size(), int(sizeof bad / sizeof *bad) + 1);
    for (int i = 0; i < int(sizeof bad / sizeof *bad); i++) {
        EXPECT_EQ(unserialized.at(i), QJsonValue(false)) << bad[i];
    }
    EXPECT_EQ(unserialized.last(), QJsonValue(QJsonObject{{"k", 5}}));
    EXPECT_EQ(n.count("page unserialize failed undef"), int(sizeof bad / sizeof *bad)) << "a failure leaves no value";
}

TEST(EngineSessionHost, TheFilesHandlerKeepsASessionAcrossRequestsAndARegeneration)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QStringList options{"-d", "session.save_path=" + dir.path(), "-d", "session.gc_probability=0"};
    auto start = [] { return QJsonObject{{"session_start", true}}; };

    // 1: a new session, its id sent as a cookie, its data written.
    HostRun one = runPage(QJsonObject{{"script", QJsonArray{start(), QJsonObject{{"set", "_SESSION"}, {"key", "n"}, {"value", 1}},
                                                            QJsonObject{{"set", "_SESSION"}, {"key", "who"}, {"value", "ann"}}}}},
                          options);
    ASSERT_EQ(one.exitCode, 0) << one.stderrText.constData();
    QString id = sessionCookie(one.response);
    ASSERT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch()) << id.toStdString();
    QFile file(dir.filePath("sess_" + id));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("n|i:1;who|s:3:\"ann\";"));
    file.close();

    // 2: the client's id is taken, its data read; a regeneration moves it to a new id.
    QJsonObject second{{"cookies", QJsonObject{{"PHPSESSID", id}}},
                       {"script", QJsonArray{start(), QJsonObject{{"read", "_SESSION"}, {"key", "n"}},
                                             QJsonObject{{"set", "_SESSION"}, {"key", "n"}, {"value", 2}},
                                             call("session_regenerate_id", {true})}}};
    HostRun two = runPage(second, options);
    ASSERT_EQ(two.exitCode, 0) << two.stderrText.constData();
    EXPECT_EQ(two.events("read").at(0).toObject().value("value"), QJsonValue(1));
    QString newId = sessionCookie(two.response);
    ASSERT_FALSE(newId.isEmpty()) << "the new id goes to the client";
    EXPECT_NE(newId, id);
    EXPECT_FALSE(QFile::exists(dir.filePath("sess_" + id))) << "the old session was destroyed";
    QFile moved(dir.filePath("sess_" + newId));
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), QByteArray("n|i:2;who|s:3:\"ann\";"));
    moved.close();

    // 3: the new id carries the data on; an unset element is gone from what is written.
    QJsonObject third{{"cookies", QJsonObject{{"PHPSESSID", newId}}},
                      {"script", QJsonArray{start(), QJsonObject{{"read", "_SESSION"}},
                                            QJsonObject{{"unset", "_SESSION"}, {"key", "who"}}}}};
    HostRun three = runPage(third, options);
    ASSERT_EQ(three.exitCode, 0) << three.stderrText.constData();
    EXPECT_EQ(three.events("read").at(0).toObject().value("value"), QJsonValue(QJsonObject{{"n", 2}, {"who", "ann"}}));
    EXPECT_TRUE(sessionCookie(three.response).isEmpty()) << "a known id is not sent again";
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), QByteArray("n|i:2;"));
    moved.close();

    // Strict mode refuses an id the handler does not know; without it the id is taken.
    QJsonObject stranger{{"cookies", QJsonObject{{"PHPSESSID", "unknownid0123456789abcdef"}}},
                         {"script", QJsonArray{start(), QJsonObject{{"set", "_SESSION"}, {"key", "x"}, {"value", 1}}}}};
    HostRun lax = runPage(stranger, options);
    EXPECT_TRUE(sessionCookie(lax.response).isEmpty());
    EXPECT_TRUE(QFile::exists(dir.filePath("sess_unknownid0123456789abcdef")));
    stranger.insert("cookies", QJsonObject{{"PHPSESSID", "otherid0123456789abcdef"}});
    HostRun strict = runPage(stranger, options + QStringList{"-d", "session.use_strict_mode=1"});
    ASSERT_EQ(strict.exitCode, 0) << strict.stderrText.constData();
    EXPECT_EQ(sessionOps(strict, "rejected_id").size(), 1);
    QString strictId = sessionCookie(strict.response);
    EXPECT_FALSE(strictId.isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath("sess_otherid0123456789abcdef")));
    EXPECT_TRUE(QFile::exists(dir.filePath("sess_" + strictId)));

    // An id that could leave the save directory names no file.
    QJsonObject escape{{"cookies", QJsonObject{{"PHPSESSID", "../../etc/x"}}}, {"script", QJsonArray{start()}}};
    HostRun escaped = runPage(escape, options);
    EXPECT_FALSE(sessionCookie(escaped.response).isEmpty()) << "a malformed id is replaced";
}

TEST(EngineSessionHost, GarbageCollectionRemovesOnlySessionsOlderThanTheirLifetime)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char *name : {"sess_stale0123456789abcdef", "sess_fresh0123456789abcdef", "other_stale"}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("n|i:1;");
        f.flush();
        if (QByteArray(name).contains("stale")) {
            ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
    }
    HostRun r = runPage(QJsonObject{{"script", QJsonArray{QJsonObject{{"session_start", true}}}}},
                        {"-d", "session.save_path=" + dir.path(), "-d", "session.gc_probability=1", "-d",
                         "session.gc_divisor=1", "-d", "session.gc_maxlifetime=600"});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    ASSERT_EQ(sessionOps(r, "gc").size(), 1);
    EXPECT_EQ(sessionOps(r, "gc").at(0).toObject().value("deleted").toInt(), 1);
    EXPECT_FALSE(QFile::exists(dir.filePath("sess_stale0123456789abcdef")));
    EXPECT_TRUE(QFile::exists(dir.filePath("sess_fresh0123456789abcdef")));
    EXPECT_TRUE(QFile::exists(dir.filePath("other_stale"))) << "only session files are the handler's";
}

TEST(EngineSessionHost, ARegisteredSaveHandlerIsSelectedAndDriven)
{
    const QStringList options{"-d", "testpage.probe_handler=1", "-d", "session.save_handler=probe", "-d",
                              "session.sid_length=40", "-d", "session.sid_bits_per_character=5", "-d",
                              "session.gc_probability=0", "-d", "testpage.wrap_session=1"};
    QJsonObject req{{"script", QJsonArray{QJsonObject{{"session_start", true}},
                                          QJsonObject{{"set", "_SESSION"}, {"key", "a"}, {"value", "b"}},
                                          call("testpage_commit"), call("session_status")}}};
    HostRun r = runPage(req, options);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QStringList n = r.notes();
    QString id = sessionCookie(r.response);
    // The handler's create_sid built on the engine's generator (40 characters of 0-9a-v).
    ASSERT_TRUE(QRegularExpression("^p[0-9a-v]{40}$").match(id).hasMatch()) << id.toStdString();
    QStringList expected{"probe open  PHPSESSID", "probe create_sid " + id, "probe read " + id,
                         "probe write " + id + " a|s:1:\"b\";", "probe close"};
    QStringList probe;
    for (const QString& s : n) {
        if (s.startsWith("probe ")) {
            probe << s;
        }
    }
    EXPECT_EQ(probe, expected) << "session_commit called by name wrote and closed it";
    EXPECT_EQ(r.returnsOf("testpage_commit"), QJsonArray({true}));
    EXPECT_EQ(r.returnsOf("session_status"), QJsonArray({1}));
    // The wrapped session_start saw the session become active; the module's start-up was replaced.
    EXPECT_TRUE(n.contains("page session startup"));
    EXPECT_TRUE(n.contains("page session active after session_start id " + id));

    // Strict mode with the default validator: the handler has no data under the id, so a new one is made.
    QJsonObject again{{"cookies", QJsonObject{{"PHPSESSID", "givenid0123456789abcdef"}}},
                      {"script", QJsonArray{QJsonObject{{"session_start", true}}}}};
    HostRun strict = runPage(again, options + QStringList{"-d", "session.use_strict_mode=1"});
    ASSERT_EQ(strict.exitCode, 0) << strict.stderrText.constData();
    EXPECT_TRUE(strict.notes().contains("probe read givenid0123456789abcdef")) << "validated by reading";
    EXPECT_TRUE(sessionCookie(strict.response).startsWith("p"));
}

TEST(EngineSessionHost, AHandlerThatReplacesTheIdSendsItAndANestedIdCreationEndsTheRequest)
{
    const QStringList options{"-d", "testpage.probe_handler=1", "-d", "session.save_handler=probe", "-d",
                              "session.gc_probability=0"};
    QJsonObject req{{"cookies", QJsonObject{{"PHPSESSID", "heldelsewhere0123456789"}}},
                    {"script", QJsonArray{call("session_start"), call("session_status")}}};
    HostRun replaced = runPage(req, options + QStringList{"-d", "testpage.probe_mode=replace_id"});
    ASSERT_EQ(replaced.exitCode, 0) << replaced.stderrText.constData();
    QString id = sessionCookie(replaced.response);
    ASSERT_TRUE(id.startsWith("p")) << "the replaced id reached the client";
    EXPECT_EQ(sessionOps(replaced, "reset_id").at(0).toObject().value("id").toString(), id);
    EXPECT_EQ(replaced.returnsOf("session_start"), QJsonArray({false})) << "the read failed";
    EXPECT_EQ(replaced.returnsOf("session_status"), QJsonArray({1}));
    EXPECT_TRUE(replaced.response.value("body").toString().contains("Failed to read session data: probe"));

    HostRun nested = runPage(req, options + QStringList{"-d", "testpage.probe_mode=nested_create", "-d",
                                                        "session.use_strict_mode=1"});
    ASSERT_EQ(nested.exitCode, 0) << nested.stderrText.constData();
    EXPECT_EQ(nested.response.value("exit_status").toInt(), 255);
    EXPECT_TRUE(nested.response.value("body").toString().contains("internal error during session_regenerate_id()"));
}

TEST(EngineSessionHost, TheStatusCodeReplacesAnExplicitStatusLine)
{
    QJsonArray script{QJsonObject{{"header", "HTTP/1.1 404 Not Found"}}, call("testpage_status", {503}),
                      call("testpage_status", {503}), call("testpage_status", {0})};
    HostRun r = runPage(QJsonObject{{"script", script}}, {});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    EXPECT_EQ(r.returnsOf("testpage_status"), QJsonArray({404, 503, 0}));
    EXPECT_EQ(r.response.value("status").toInt(), 503);
    EXPECT_FALSE(r.response.contains("status_line"));
}

TEST(EngineSessionHost, SuperglobalStepsWriteUnsetAndReadAsPhpCodeDoes)
{
    QJsonArray script{
        QJsonObject{{"set", "_GET"}, {"key", "5"}, {"value", "five"}},
        QJsonObject{{"set", "_GET"}, {"key", "q"}, {"value", QJsonArray{1, 2}}},
        QJsonObject{{"unset", "_GET"}, {"key", "q"}},
        QJsonObject{{"read", "_GET"}},
        QJsonObject{{"read", "_GET"}, {"key", "missing"}},
        QJsonObject{{"set", "_SESSION"}, {"key", "k"}, {"value", true}},
        QJsonObject{{"dump", "_SESSION"}},
        QJsonObject{{"unset", "_SESSION"}},
        QJsonObject{{"read", "_SESSION"}},
    };
    HostRun r = runPage(QJsonObject{{"uri", "/?a=1"}, {"script", script}}, {"--key-order"});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    QJsonArray reads = r.events("read");
    ASSERT_EQ(reads.size(), 3);
    EXPECT_EQ(reads.at(0).toObject().value("value"), QJsonValue(QJsonObject{{"a", "1"}, {"5", "five"}}));
    EXPECT_TRUE(reads.at(1).toObject().value("value").isNull());
    EXPECT_TRUE(reads.at(2).toObject().value("value").isNull()) << "the whole variable was unset";
    EXPECT_EQ(r.events("dump").at(0).toObject().value("value"), QJsonValue(QJsonObject{{"k", true}}));

    // A variable holding the array a function returns from its code is separated
    // before it changes: the next call returns the array as written.
    QJsonArray shared{QJsonObject{{"call", "f"}, {"body", QJsonArray{QJsonObject{{"return", QJsonArray{1, 2}}}}}, {"as", "v"}},
                      QJsonObject{{"set", "v"}, {"key", "x"}, {"value", "y"}},
                      QJsonObject{{"unset", "v"}, {"key", "0"}},
                      QJsonObject{{"read", "v"}},
                      QJsonObject{{"call", "f"}, {"as", "w"}},
                      QJsonObject{{"read", "w"}}};
    HostRun s = runPage(QJsonObject{{"script", shared}}, {});
    ASSERT_EQ(s.exitCode, 0) << s.stderrText.constData();
    QJsonArray values = s.events("read");
    ASSERT_EQ(values.size(), 2);
    EXPECT_EQ(values.at(0).toObject().value("value"), QJsonValue(QJsonObject{{"1", 2}, {"x", "y"}}));
    EXPECT_EQ(values.at(1).toObject().value("value"), QJsonValue(QJsonArray{1, 2}));
}

TEST(EngineSessionHost, AForkedWorkerKeepsServingAfterAHelperWasForkedInModuleStartup)
{
    QJsonObject req{{"script", QJsonArray{call("testpage_sprintf", {0.5})}}};
    HostRun r = runPage(QJsonArray{req, req, req}, {"--fork", "-d", "testpage.fork_helper=1"});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    bool forked = false;
    for (const QJsonValue& e : r.all("startup")) {
        forked = forked || e.toObject().value("text") == "page forked helper ok";
    }
    EXPECT_TRUE(forked);
    QJsonArray results = r.output.value("requests").toArray();
    ASSERT_EQ(results.size(), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(results.at(i).toObject().contains("died")) << i;
        EXPECT_EQ(r.returnsOf("testpage_sprintf", i), QJsonArray({"0.5"})) << i;
        EXPECT_EQ(results.at(i).toObject().value("pid"), results.at(0).toObject().value("pid"));
    }
}

TEST(EngineSessionHost, AModuleThatFailsToStartGivesTheCoreWarning)
{
    HostRun r = runPage(QJsonObject{{"script", QJsonArray{echo("x")}}}, {"-d", "testpage.fail_module=1"});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    bool warned = false;
    for (const QJsonValue& e : r.all("startup")) {
        QJsonObject o = e.toObject();
        warned = warned
                 || (o.value("ev") == "error" && o.value("type").toInt() == 32
                     && o.value("message") == "Kovo Extension Manager: Cannot load Kovo Engine Page Test module");
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(r.response.value("body").toString(), "x") << "the host keeps serving";
}
