// The hook layer at work in the request host: a probe extension drives it as
// the statistics module does and writes what its handlers see as notes.

#include "HostScript.h"
#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

namespace {

typedef TestKovoHost::Result HostRun;

class KEventHooksHost : public ::testing::Test
{
protected:
    HostRun run(const QByteArray& scenario, const QStringList& environment, const QStringList& extra = QStringList())
    {
        QStringList options = extra;
        options << "-z" << KOVO_HOOK_PROBE;
        HostRun r = TestKovoHost::runProgram(TestKovoHost::program(), scenario, options, environment);
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }

    /// The notes that begin with one of the prefixes, in order.
    static QStringList only(const HostRun& r, const QStringList& prefixes, int request = 0)
    {
        QStringList kept;
        for (const QString& note : r.notes(request))
            for (const QString& prefix : prefixes)
                if (note.startsWith(prefix)) {
                    kept << note;
                    break;
                }
        return kept;
    }

    /// The numbers of the "record <name> ..." note.
    static QHash<QString, qint64> record(const HostRun& r, const QString& name, int request = 0)
    {
        QHash<QString, qint64> values;
        for (const QString& note : r.notes(request)) {
            if (!note.startsWith("record " + name + " "))
                continue;
            const QStringList words = note.split(' ');
            for (int i = 2; i + 1 < words.size(); i += 2)
                values.insert(words[i], words[i + 1].toLongLong());
        }
        return values;
    }

    QTemporaryDir _dir;
};

TEST_F(KEventHooksHost, RecursiveFunctionHasOneRecordTimedFromItsOutermostCall)
{
    // Three levels deep: the third level's scripted call throws, which ends all three.
    const HostRun r = run(R"({"returns": {"mysql_query": {"$sequence": [true, true,
                              {"$throw": "Exception", "message": "stop", "code": 4294967297}]}},
        "script": [{"try": [{"call": "recurse", "body": [{"elapse_ms": 10}, {"call": "mysql_query", "args": ["q"]},
                                                         {"call": "recurse"}]}],
                    "catch": "Exception", "handler": []}]})",
                          {"HOOK_PROBE_QUIET=1"});
    const QHash<QString, qint64> recurse = record(r, "::recurse");
    ASSERT_FALSE(recurse.isEmpty()) << qPrintable(HostScript::dump(r));
    EXPECT_EQ(recurse.value("times"), 3);
    EXPECT_EQ(recurse.value("depth"), 0);
    EXPECT_GE(recurse.value("incl"), 30000);
    // Only the outermost call adds inclusive time.
    EXPECT_EQ(recurse.value("incl"), recurse.value("lastincl"));
    EXPECT_GE(recurse.value("excl"), 30000);
    EXPECT_LE(recurse.value("excl"), recurse.value("incl"));
    // The exception record reads the message, and the code's low 32 bits.
    EXPECT_TRUE(r.notes().contains("exception Exception message stop code 1")) << qPrintable(HostScript::dump(r));
}

TEST_F(KEventHooksHost, RecordsNameClosuresAndSkipFileCodeExtensionMethodsAndTrampolines)
{
    const HostRun r = run(R"({"script": [
        {"closure": [{"note": "in closure"}], "def_line": 12, "file": "/var/www/app/Index.php"},
        {"include": "/var/www/app/lib.php", "script": [{"call": "f", "body": []}]},
        {"eval": [{"note": "evaluated"}]},
        {"call": "OxlenExtension::probe", "static": true},
        {"function": "__call", "class": "C", "params": ["name", "arguments"], "body": []},
        {"call": "C::m", "args": [1]}]})",
                          {});
    const QStringList created = only(r, {"created "});
    EXPECT_TRUE(created.contains("created {closure}__var_www_app_index_php_at_12 flags 0x21")) << created.join('\n').toStdString();
    EXPECT_TRUE(created.contains("created ::f flags 0x20")) << created.join('\n').toStdString();
    EXPECT_TRUE(created.contains("created c::__call flags 0x20")) << created.join('\n').toStdString();
    for (const QString& note : created) {
        EXPECT_FALSE(note.contains("oxlenextension")) << note.toStdString();
        EXPECT_FALSE(note.startsWith("created c::m ")) << note.toStdString();
        EXPECT_FALSE(note.startsWith("created :: ")) << note.toStdString();
    }
    // "{main}" plus the closure, f and __call: nothing for the file-level code.
    EXPECT_EQ(created.size(), 4) << created.join('\n').toStdString();
}

TEST_F(KEventHooksHost, WatchesFireInChainOrderAtEntryAndExit)
{
    const HostRun r = run(R"({"returns": {"mysql_query": true},
        "script": [{"call": "mysql_query", "args": ["SELECT 1"]}]})",
                          {"HOOK_PROBE_WATCH=::mysql_query", "HOOK_PROBE_TRACE=mysql_query"});
    const QStringList seen = only(r, {"all enter ::mysql_query", "all leave ::mysql_query", "db ", "watch ", "trace "});
    const QStringList expected{"all enter ::mysql_query depth 1",
                               "db enter ::mysql_query",
                               "watch enter ::mysql_query args 1 first SELECT 1",
                               "trace enter ::mysql_query",
                               "all leave ::mysql_query ret boolean stack 2",
                               "db leave ::mysql_query",
                               "watch leave ::mysql_query ret boolean exception 0",
                               "trace leave ::mysql_query locals 0"};
    EXPECT_EQ(seen, expected) << qPrintable(HostScript::dump(r));
}

TEST_F(KEventHooksHost, SubclassMethodsMatchTheWatchOfTheirRootClass)
{
    const HostRun r = run(R"({"script": [
        {"function": "query", "class": "MyPDO", "extends": "PDO", "params": ["sql"], "def_line": 5, "body": [{"return": 5}]},
        {"function": "exec", "class": "MyPDO", "static": true, "params": ["sql"], "body": []},
        {"new": "MyPDO", "args": ["sqlite::memory:"], "as": "db"},
        {"call": "query", "on": "db", "args": ["select 1"]},
        {"call": "MyPDO::exec", "static": true, "args": ["x"]}]})",
                          {"HOOK_PROBE_QUIET=1", "HOOK_PROBE_WATCH=PDO::query,PDO::exec"});
    // The override keeps its own name; a static call has no object and so no root class.
    EXPECT_EQ(only(r, {"watch "}), (QStringList{"watch enter mypdo::query args 1 first select 1",
                                                "watch leave mypdo::query ret integer exception 0"}))
        << qPrintable(HostScript::dump(r));
}

TEST_F(KEventHooksHost, ExitInANestedCallLeavesOnlyMainToClose)
{
    const HostRun r = run(R"({"script": [{"call": "f", "body": [{"call": "g", "body": [{"exit": 3}]}]}]})", {});
    const QStringList notes = r.notes();
    EXPECT_TRUE(notes.contains("stack before shutdown 3")) << qPrintable(HostScript::dump(r));
    EXPECT_TRUE(notes.contains("stack after shutdown 0")) << qPrintable(HostScript::dump(r));
    const QStringList leaves = only(r, {"all leave "});
    EXPECT_EQ(leaves, QStringList{"all leave ::{main} ret none stack 1"}) << qPrintable(HostScript::dump(r));
    EXPECT_EQ(record(r, "::g").value("depth"), 1);
}

TEST_F(KEventHooksHost, DiscardedResultIsStillShownAndLocalsReachTraces)
{
    const HostRun r = run(R"({"script": [{"call": "f", "params": ["a"], "args": [7], "body": [{"return": 5}]}]})",
                          {"HOOK_PROBE_TRACE=f"});
    const QStringList leaves = only(r, {"all leave ::f", "trace leave ::f"});
    EXPECT_EQ(leaves, (QStringList{"all leave ::f ret integer stack 2", "trace leave ::f locals 1"})) << qPrintable(HostScript::dump(r));
}

// Without handlers for all calls an unwatched call keeps none of its values;
// a watch added while the call runs still reads them all at its exit.
TEST_F(KEventHooksHost, WatchAddedDuringTheCallSeesItsThisFrameArgumentsAndResult)
{
    // The second call of C::m, on an object of the subclass D one frame deeper
    // than the first (which made the record), adds the watch from inside m
    // and discards m's result; the internal function watches itself the same way.
    const HostRun r = run(R"({"script": [
        {"function": "m", "class": "C", "params": ["x"],
         "body": [{"call": "hook_probe_watch", "args": [{"$var": "target"}]}, {"return": 7}]},
        {"function": "n", "class": "D", "extends": "C", "body": []},
        {"set": "target", "value": "none"},
        {"new": "C", "as": "a"},
        {"call": "m", "on": "a", "args": ["first"]},
        {"set": "target", "value": "c::m"},
        {"new": "D", "as": "b"},
        {"call": "outer", "body": [{"call": "m", "on": "b", "args": ["second"]}]},
        {"set": "target", "value": "none"},
        {"call": "m", "on": "b", "args": ["third"], "use_result": true},
        {"call": "hook_probe_watch", "args": ["::hook_probe_watch"]}]})",
                          {"HOOK_PROBE_NO_CHAINS=1", "HOOK_PROBE_QUIET=1"});
    EXPECT_EQ(only(r, {"late "}),
              (QStringList{"late leave c::m this D frame m args 1 first second ret integer 7",
                           "late enter c::m this D frame m args 1 first third",
                           "late leave c::m this D frame m args 1 first third ret integer 7",
                           "late leave ::hook_probe_watch this none frame hook_probe_watch args 1 first "
                           "::hook_probe_watch ret boolean"}))
        << only(r, {"late "}).join('\n').toStdString() << qPrintable(HostScript::dump(r));
}

TEST_F(KEventHooksHost, DisabledHookingPassesCallsThrough)
{
    const HostRun r = run(R"({"script": [{"call": "f", "body": [{"call": "strlen", "args": ["abc"], "use_result": true}]}]})",
                          {"HOOK_PROBE_OFF=1"});
    EXPECT_TRUE(only(r, {"created ", "all ", "record ", "stack "}).isEmpty()) << qPrintable(HostScript::dump(r));
    EXPECT_EQ(r.returnsOf("strlen"), QJsonArray{3});
}

TEST_F(KEventHooksHost, LogsInstallAndRemovalAndChainsTheHooksItReplaced)
{
    ASSERT_TRUE(_dir.isValid());
    const QString log = _dir.filePath("hooks.log");
    const QByteArray request = R"({"script": [{"call": "f", "body": [{"call": "strlen", "args": ["ab"]}]},
                                              {"try": [{"throw": "Exception", "message": "boom"}],
                                               "catch": "Exception", "handler": []}]})";
    // The engine test extension is loaded first: its hooks are the ones replaced.
    const HostRun r = run("{\"requests\": [" + request + ", " + request + "]}", {"HOOK_PROBE_LOG=" + log},
                          {"-z", KOVO_TEST_EXT_A});
    for (int i = 0; i < 2; ++i) {
        const QStringList notes = r.notes(i);
        EXPECT_TRUE(notes.contains("a execute_ex enter f")) << qPrintable(HostScript::dump(r));
        EXPECT_TRUE(notes.contains("a execute_internal strlen")) << qPrintable(HostScript::dump(r));
        EXPECT_TRUE(notes.contains("exception Exception message boom code 0")) << qPrintable(HostScript::dump(r));
        EXPECT_EQ(only(r, {"a throw boom"}, i).size(), 1) << qPrintable(HostScript::dump(r));
        EXPECT_TRUE(notes.contains("all enter ::f depth 1")) << qPrintable(HostScript::dump(r));
    }
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_EQ(text.count("KEventHooks registered successfully"), 2) << text.constData();
    EXPECT_EQ(text.count("KEventHooks un-registered successfully"), 2) << text.constData();
}

TEST_F(KEventHooksHost, BacktracesNameTheirFramesAndShowArguments)
{
    const QString large(2000, QLatin1Char('x'));
    const QByteArray scenario = R"({"script": [
        {"call": "f", "args": ["LARGE", "a\u0000b", 0.1, 1e20], "params": ["text", "binary", "small", "big"],
         "def_line": 20, "body": [{"call": "hook_probe_backtrace", "line": 22}]},
        {"include": "/app/lib.php", "kind": "require_once", "line": 30,
         "script": [{"closure": [{"call": "hook_probe_backtrace", "line": 3}], "def_line": 2, "file": "/app/lib.php"}]},
        {"try": [{"call": "g", "body": [{"throw": "Exception", "message": "deep", "line": 41}]}],
         "catch": "Exception", "handler": []}]})";
    const HostRun r = run(QByteArray(scenario).replace("LARGE", large.toUtf8()), {"HOOK_PROBE_QUIET=1", "HOOK_PROBE_EXCEPTION_TRACE=1"});
    QList<QJsonArray> traces;
    QJsonArray exceptionTrace;
    for (const QString& note : r.notes()) {
        if (note.startsWith("backtrace "))
            traces << QJsonDocument::fromJson(note.mid(10).toUtf8()).array();
        else if (note.startsWith("exception trace "))
            exceptionTrace = QJsonDocument::fromJson(note.mid(16).toUtf8()).array();
    }
    ASSERT_EQ(traces.size(), 2) << qPrintable(HostScript::dump(r));
    const QJsonArray inF = traces[0];
    ASSERT_EQ(inF.size(), 2);
    const QJsonObject f = inF[0].toObject();
    EXPECT_EQ(f.value("name").toString(), "f");
    EXPECT_EQ(f.value("scope").toString(), "");
    EXPECT_EQ(f.value("line").toInt(), 0);
    EXPECT_EQ(f.value("cline").toInt(), 22);
    EXPECT_EQ(f.value("args").toArray(),
              (QJsonArray{large.left(32) + "...", "<kovo-binary-value>", "0.1", "1e+20"}));
    EXPECT_TRUE(f.value("ret").isNull());
    EXPECT_EQ(inF[1].toObject().value("name").toString(), "{main}");
    EXPECT_EQ(inF[1].toObject().keys(), (QStringList{"args", "cline", "file", "line", "name", "ret", "scope"}));

    QStringList names;
    for (const QJsonValue& frame : traces[1])
        names << frame.toObject().value("name").toString();
    EXPECT_EQ(names, (QStringList{"{closure}", "require_once", "{main}"})) << qPrintable(HostScript::dump(r));

    ASSERT_FALSE(exceptionTrace.isEmpty()) << qPrintable(HostScript::dump(r));
    for (const QJsonValue& frame : exceptionTrace)
        EXPECT_TRUE(frame.toObject().value("args").toArray().isEmpty());
    EXPECT_EQ(exceptionTrace.last().toObject().value("name").toString(), "main");
}

TEST_F(KEventHooksHost, BacktraceArgumentsAreMaskedByParameterNameFunctionAndValue)
{
    ASSERT_TRUE(_dir.isValid());
    auto write = [&](const char* name, const QByteArray& text) {
        QFile f(_dir.filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    write("kovo_privacy_keys.txt", "password*\nccv\n");
    write("kovo_privacy_regex.txt", "\\b\\d{16}\\b\n");
    write("kovo_privacy_functions.txt", "login\n");
    const HostRun r = run(R"({"script": [
        {"call": "f", "params": ["user", "password"], "args": ["bob", "hunter2", "card 4111111111111111 end", "plain"],
         "body": [{"call": "hook_probe_backtrace"}]},
        {"call": "login", "params": ["user"], "args": ["bob", {"k": "v"}], "body": [{"call": "hook_probe_backtrace"}]},
        {"call": "g", "params": ["opts"], "args": [{"ccv": "123", "n": 4111111111111111}],
         "body": [{"call": "hook_probe_backtrace"}]}]})",
                          {"HOOK_PROBE_QUIET=1", "HOOK_PROBE_PRIVACY_DIR=" + _dir.path()});
    QList<QJsonArray> args;
    for (const QString& note : r.notes())
        if (note.startsWith("backtrace "))
            args << QJsonDocument::fromJson(note.mid(10).toUtf8()).array().first().toObject().value("args").toArray();
    ASSERT_EQ(args.size(), 3) << qPrintable(HostScript::dump(r));
    // A declared secret parameter by its name; an extra argument only by its value.
    EXPECT_EQ(args[0], (QJsonArray{"bob", "****", "card **************** end", "plain"}));
    // A listed function hides every argument.
    EXPECT_EQ(args[1], (QJsonArray{"****", "****"}));
    // Array text: secret keys masked, numbers are not strings.
    EXPECT_EQ(args[2], (QJsonArray{"ccv=>****, n=>4111111111111111"}));
}

} // namespace
