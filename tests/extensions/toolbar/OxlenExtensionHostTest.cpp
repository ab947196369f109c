// Inspection extensions and route plugins through the request host: index
// files under the extensions directory create extensions whose traces run
// PHP callables and write storage rows; a fatal index file is put aside for
// the worker; action output is captured; route plugins under the data
// directory hand the request's route over.

#include "TestInstallation.h"
#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

namespace {

typedef TestKovoHost::Result HostRun;

const char* const Browser = "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0";

class OxlenExtensionHost : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_install = new TestInstallation; }
    static void TearDownTestSuite()
    {
        delete s_install;
        s_install = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(_install.isValid());
        QDir(_install.path("ext")).removeRecursively();
        QDir(_install.path("data")).removeRecursively();
        QDir().mkpath(_install.path("ext"));
        QDir().mkpath(_install.path("data/plugins"));
        setOxlenIni("");
        _install.setGlobalDirective("kovo.data_dir", _install.path("data").toUtf8());
        _install.writeFile("etc/conf.d/url_scope.ini", "kovo_url_scope.enable=0\n");
        _install.writeFile("etc/conf.d/statistics.ini",
                           "kovo_statistics.log_verbosity_level=5\nkovo_statistics.enable=1\n");
        QFile::remove(_install.path("var/log/oxlen.log"));
        QFile::remove(_install.path("var/log/url_scope.log"));
        QFile::remove(_install.path("var/db/reqbar.db"));
    }

    void setOxlenIni(const QByteArray& extra)
    {
        _install.writeFile("etc/conf.d/oxlen.ini", "oxlen.enable=1\noxlen.extensions_dir=" + _install.path("ext").toUtf8()
                                                       + "\n" + extra);
    }

    /// An extension's index file: its steps as JSON text.
    void writeIndex(const QString& extension, const QByteArray& steps)
    {
        _install.writeFile("ext/" + extension + "/oxlen.php", steps);
    }

    QStringList options(const QStringList& defines = QStringList()) const
    {
        QStringList o{"-z", KOVO_STATMOD_EXT, "--engine-version", "7.2", "--sapi", "apache2handler",
                      "-d", "kovo.conf_dir=" + _install.path("etc"), "-d", "kovo.ini_scandir=conf.d",
                      "-d", "kovo.log_dir=" + _install.path("var/log"), "-d", "kovo.install_dir=" + _install.root(),
                      "-d", "kovo.data_dir=" + _install.path("data"),
                      "-d", "kovo_statistics.log_verbosity_level=5"};
        for (const QString& d : defines)
            o << "-d" << d;
        return o;
    }

    /// A browser's page request running `script` (a JSON array text), as
    /// the JSON text of one request object.
    static QByteArray request(const QByteArray& script, const QByteArray& extra = QByteArray())
    {
        return "{\"uri\": \"/shop/cart.php\", \"headers\": {\"Host\": \"shop.example\", \"User-Agent\": \""
               + QByteArray(Browser) + "\", \"Accept\": \"text/html\"" + extra + "}, \"script\": " + script + "}";
    }

    HostRun run(const QList<QByteArray>& requests, const QStringList& opts)
    {
        QByteArray text = "{\"requests\": [";
        for (int i = 0; i < requests.size(); ++i)
            text += (i ? ", " : "") + requests.at(i);
        text += "]}";
        HostRun r = TestKovoHost::runText(text, opts);
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }

    QByteArray log() const { return _install.readFile("var/log/oxlen.log"); }
    QByteArray apmLog() const { return _install.readFile("var/log/url_scope.log"); }

    /// Rows of one query on the toolbar database, each as "a|b|c".
    QStringList rows(const QString& sql) const
    {
        QStringList found;
        const QString path = _install.path("var/db/reqbar.db");
        if (!QFile::exists(path))
            return found;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "oxlen-test");
            db.setDatabaseName(path);
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
            while (q.next()) {
                QStringList cols;
                for (int i = 0; i < q.record().count(); ++i)
                    cols << q.value(i).toString();
                found << cols.join('|');
            }
        }
        QSqlDatabase::removeDatabase("oxlen-test");
        return found;
    }
    QStringList storage() const
    {
        return rows("select namespace, data_type, row_index, serialized_data from reqbar_user_data order by id");
    }

    static TestInstallation* s_install;
    TestInstallation& _install = *s_install;
};

TestInstallation* OxlenExtensionHost::s_install = nullptr;

/// The values a script's `read` steps recorded, in order.
QJsonArray reads(const HostRun& r, int request = 0)
{
    QJsonArray values;
    for (const QJsonValue& e : r.events("read", request))
        values.append(e.toObject().value("value"));
    return values;
}

TEST_F(OxlenExtensionHost, IndexFileTracesAFunctionAndWritesStorageRows)
{
    // The enter callable sees the call's name and arguments; the leave
    // callable its result, and it fills the storage it takes by reference.
    writeIndex("shop", R"([
      {"new": "OxlenExtension", "args": ["shop", true], "as": "ext"},
      {"call": "traceFunction", "on": "ext", "use_result": true, "args": ["Checkout",
        {"$closure": [{"read": "ctx", "key": "functionName"}, {"read": "ctx", "key": "functionArgs"}],
         "params": ["ctx", "storage"]},
        {"$closure": [{"read": "ctx", "key": "returnValue"},
                      {"set": "storage", "key": "orders", "value": {"o1": {"total": 5}}}],
         "params": ["ctx", "storage"]}]},
      {"call": "OxlenExtension::write", "static": true, "use_result": true,
       "args": ["direct", {"carts": {"c1": "full", "7": "empty"}}]}
    ])");
    // A second extension that stays disabled: its trace waits, its rows are not written.
    writeIndex("tools", R"([
      {"new": "OxlenExtension", "args": ["tools"], "as": "tools"},
      {"call": "traceFunction", "on": "tools", "args": ["checkout",
        {"$closure": [{"note": "tools enter"}], "params": ["ctx", "storage"]},
        {"$closure": [{"set": "storage", "key": "t", "value": {"r": 1}}], "params": ["ctx", "storage"]}]},
      {"call": "isEnabled", "on": "tools", "use_result": true}
    ])");
    const HostRun r = run({request(R"([{"call": "checkout", "args": [3], "body": [{"return": 42}]},
                                       {"call": "oxlen_get_loaded_extensions", "use_result": true}])")},
                          options());
    EXPECT_EQ(reads(r), (QJsonArray{"checkout", QJsonArray{3}, 42}));
    EXPECT_EQ(r.returnsOf("traceFunction"), (QJsonArray{true, true}));
    EXPECT_EQ(r.returnsOf("isEnabled"), QJsonArray{false});
    EXPECT_EQ(r.returnsOf("oxlen_get_loaded_extensions"), (QJsonArray{QJsonArray{"shop", "tools"}}));
    EXPECT_TRUE(r.notes().isEmpty()) << r.notes().join(',').toStdString();
    EXPECT_EQ(storage(), (QStringList{"direct|carts|7|s:5:\"empty\";", "direct|carts|c1|s:4:\"full\";",
                                      "shop|orders|o1|a:1:{s:5:\"total\";i:5;}"}));
    // Metadata goes with an enabled extension only, also when never set.
    EXPECT_EQ(rows("select namespace, serialized_data from reqbar_extension_metadata"), QStringList{"shop|N;"});
}

TEST_F(OxlenExtensionHost, TwoExtensionsOnOneFunctionKeepChainOrder)
{
    // Leave callables run in chain order; storage reaches the owners from
    // the end of the chain back, once per call.
    auto index = [](const char* ns) {
        return QByteArray(R"([
          {"new": "OxlenExtension", "args": [")") + ns + R"(", true], "as": ")" + ns + R"("},
          {"call": "traceFunction", "on": ")" + ns + R"(", "args": ["walk",
            {"$closure": [{"note": ")" + ns + R"( enter"}], "params": ["ctx", "storage"]},
            {"$closure": [{"note": ")" + ns + R"( leave"}, {"read": "ctx", "key": "functionArgs"},
                          {"set": "storage", "key": "calls", "value": {"c": ")" + ns + R"("}}],
             "params": ["ctx", "storage"]}]}])";
    };
    writeIndex("a", index("first"));
    writeIndex("b", index("second"));
    const HostRun r = run({request(R"([{"call": "walk", "args": [1], "body": []},
                                       {"call": "walk", "args": [2]}])")},
                          options());
    EXPECT_EQ(r.notes(), (QStringList{"first enter", "second enter", "first leave", "second leave",
                                      "first enter", "second enter", "first leave", "second leave"}));
    EXPECT_EQ(reads(r), (QJsonArray{QJsonArray{1}, QJsonArray{1}, QJsonArray{2}, QJsonArray{2}}));
    EXPECT_EQ(storage(), (QStringList{"second|calls|c|s:6:\"second\";", "first|calls|c|s:5:\"first\";",
                                      "second|calls|c|s:6:\"second\";", "first|calls|c|s:5:\"first\";"}));
}

TEST_F(OxlenExtensionHost, CallEndingByAnExceptionReportsItToTheLeaveCallable)
{
    writeIndex("shop", R"([
      {"new": "OxlenExtension", "args": ["shop", true], "as": "ext"},
      {"call": "traceFunction", "on": "ext", "args": ["pay",
        {"$closure": [{"nop": true}], "params": ["ctx", "storage"]},
        {"$closure": [{"read": "ctx", "key": "exceptionThrown"}, {"read": "ctx", "key": "returnValue"}],
         "params": ["ctx", "storage"]}]}
    ])");
    const HostRun r = run({request(R"([{"try": [{"call": "pay", "body": [{"throw": "RuntimeException", "message": "declined"}]}],
                                         "catch": "RuntimeException", "handler": [{"note": "caught"}]}])")},
                          options());
    // The leave callable ran once, at the throw; the exception still reached the script.
    EXPECT_EQ(reads(r), (QJsonArray{true, QJsonValue()}));
    EXPECT_EQ(r.notes(), QStringList{"caught"});
}

TEST_F(OxlenExtensionHost, MethodsCheckTheirArgumentsAndKeepMetadata)
{
    writeIndex("shop", R"([
      {"new": "OxlenExtension", "args": ["shop", true], "as": "ext"},
      {"call": "traceFunction", "on": "ext", "use_result": true,
       "args": ["checkout", {"$closure": [{"note": "never"}]}, null]},
      {"call": "hasTraceFunction", "on": "ext", "use_result": true, "args": ["checkout", "extra"]},
      {"call": "hasTraceFunction", "on": "ext", "use_result": true, "args": ["checkout"]},
      {"call": "getMetadata", "on": "ext", "use_result": true},
      {"call": "setMetadata", "on": "ext", "use_result": true, "args": [{"version": 2}]},
      {"call": "getMetadata", "on": "ext", "use_result": true},
      {"call": "setMetadata", "on": "ext", "use_result": true, "args": [1, 2]}
    ])");
    const HostRun r = run({request(R"([{"call": "checkout", "body": []}])")}, options());
    // A null leave callable refuses the trace: nothing is registered.
    EXPECT_EQ(r.returnsOf("traceFunction"), QJsonArray{false});
    EXPECT_TRUE(r.notes().isEmpty());
    // The wrong count gives null; the right one the answer.
    EXPECT_EQ(r.returnsOf("hasTraceFunction"), (QJsonArray{QJsonValue(), false}));
    EXPECT_EQ(r.returnsOf("getMetadata"), (QJsonArray{QJsonValue(), QJsonObject{{"version", 2}}}));
    EXPECT_EQ(r.returnsOf("setMetadata"), (QJsonArray{true, QJsonValue()}));
    EXPECT_EQ(rows("select namespace, serialized_data from reqbar_extension_metadata"),
              QStringList{"shop|a:1:{s:7:\"version\";i:2;}"});
}

TEST_F(OxlenExtensionHost, BadStorageShapesGiveErrorEntriesAndKeepGoodRows)
{
    writeIndex("shop", R"([
      {"call": "OxlenExtension::write", "static": true, "use_result": true, "args": ["a", "not an array"]},
      {"call": "OxlenExtension::write", "static": true, "use_result": true,
       "args": ["b", {"0": {"r": 1}, "scalar": 5, "good": {"r": "x"}}]}
    ])");
    run({request("[]")}, options());
    EXPECT_EQ(storage(), QStringList{"b|good|r|s:1:\"x\";"});
    const QStringList errors = rows("select message from reqbar_log_entries order by id");
    EXPECT_TRUE(errors.contains("[OxlenExtension] Failed to store $storage content. $storage must be of type array()"))
        << errors.join('\n').toStdString();
    EXPECT_TRUE(errors.contains("[OxlenExtension] Failed to store item. storage key must be a string"));
    EXPECT_TRUE(errors.contains("[OxlenExtension] Cannot store item with key 'scalar'. Value must be of type array()"));
}

TEST_F(OxlenExtensionHost, EnableAfterAFunctionAppliesWaitingTracesOnce)
{
    // Named in another letter case than the declaration; the trace made
    // while disabled takes effect when "Boot" is first entered.
    writeIndex("shop", R"([
      {"new": "OxlenExtension", "args": ["shop"], "as": "ext"},
      {"call": "setEnabledAfter", "on": "ext", "args": ["BOOT"]},
      {"call": "traceFunction", "on": "ext", "args": ["work",
        {"$closure": [{"note": "enter"}], "params": ["ctx", "storage"]},
        {"$closure": [{"nop": true}], "params": ["ctx", "storage"]}]}
    ])");
    const HostRun r = run({request(R"([{"call": "work", "body": []},
                                       {"call": "Boot", "body": []},
                                       {"call": "work", "body": []},
                                       {"call": "isEnabled", "on": "ext", "use_result": true}])")},
                          options());
    EXPECT_EQ(r.notes(), QStringList{"enter"});
    EXPECT_EQ(r.returnsOf("isEnabled"), QJsonArray{true});
}

TEST_F(OxlenExtensionHost, FatalIndexFileIsPutAsideForTheWorker)
{
    writeIndex("a-bad", R"([{"fatal": "broken extension"}])");
    writeIndex("b-good", R"([{"call": "OxlenExtension::write", "static": true, "args": ["good", {"t": {"r": 1}}]}])");
    const QString bad = _install.path("ext/a-bad/oxlen.php");
    const HostRun r = run({request(R"([{"echo": "one"}])"), request(R"([{"echo": "two"}])")},
                          options() << "--debugger-standin");
    EXPECT_TRUE(r.requestResponse(0).value("body").toString().contains("one"));
    EXPECT_TRUE(r.requestResponse(1).value("body").toString().contains("two"));
    const QString text = QString::fromUtf8(log());
    EXPECT_EQ(text.count("NOTICE] Failed to compile: " + bad), 1) << text.toStdString();
    EXPECT_EQ(text.count("NOTICE] This file will no longer be compiled (until next restart)"), 1);
    EXPECT_EQ(text.count("Skipping black list file: " + bad), 1);
    // The good file ran in both requests.
    EXPECT_EQ(storage(), (QStringList{"good|t|r|i:1;", "good|t|r|i:1;"}));
    // The debugger is told while the files run, and told again after the fatal error.
    QStringList debuggerFlag;
    for (const QJsonValue& e : r.events("ini", 0))
        if (e.toObject().value("name") == "kovo_debugger.during_oxlen_startup")
            debuggerFlag << e.toObject().value("value").toString();
    ASSERT_FALSE(debuggerFlag.isEmpty());
    EXPECT_TRUE(debuggerFlag.contains("1"));
    EXPECT_EQ(debuggerFlag.last(), QString("0"));
}

TEST_F(OxlenExtensionHost, RequestsToTheAgentsWebServerPortRunNoIndexFile)
{
    writeIndex("shop", R"([{"call": "OxlenExtension::write", "static": true, "args": ["shop", {"t": {"r": 1}}]}])");
    const struct {
        const char* host;
        bool runs;
    } rows[] = {
        {"shop.example:10083", false},
        {"[::1]:10083", false},
        {"shop.example:10084", true},
        {"shop.example:1008", true},
        {"shop.example", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        QFile::remove(_install.path("var/db/reqbar.db"));
        const QByteArray host = ", \"Host\": \"" + QByteArray(row.host) + "\"";
        const QByteArray text = "{\"uri\": \"/shop/cart.php\", \"headers\": {\"User-Agent\": \"" + QByteArray(Browser)
            + "\", \"Accept\": \"text/html\"" + host + "}, \"script\": [{\"echo\": \"page\"}]}";
        run({text}, options({"kovo.user_webserver_port=10083"}));
        EXPECT_EQ(storage().size(), row.runs ? 1 : 0) << log().constData();
    }
}

TEST_F(OxlenExtensionHost, ExtensibilityOffRunsNoIndexFile)
{
    setOxlenIni("oxlen.enable_extensibility=0\n");
    writeIndex("shop", R"([{"call": "OxlenExtension::write", "static": true, "args": ["shop", {"t": {"r": 1}}]}])");
    const HostRun r = run({request(R"([{"echo": "page"}])")}, options());
    EXPECT_TRUE(r.response.value("body").toString().contains("page"));
    EXPECT_TRUE(storage().isEmpty());
    EXPECT_TRUE(log().contains("extensibility is disabled by directive")) << log().constData();
}

TEST_F(OxlenExtensionHost, ActionOutputLandsInTheActionOutputOnly)
{
    // Two callables on one action and trigger run in attach order, after
    // the trigger's first return only; another action registers nothing.
    writeIndex("shop", R"([
      {"new": "OxlenExtension", "args": ["shop", true], "as": "ext"},
      {"call": "attachAction", "on": "ext", "use_result": true,
       "args": ["refresh", "Cache::Flush", {"$closure": [{"echo": "first;"}]}]},
      {"call": "attachAction", "on": "ext", "use_result": true,
       "args": ["refresh", "cache::flush", {"$closure": [{"echo": "second;"}]}]},
      {"call": "attachAction", "on": "ext", "use_result": true,
       "args": ["other", "cache::flush", {"$closure": [{"echo": "other;"}]}]}
    ])");
    const QByteArray script = R"([{"echo": "page;"},
        {"call": "Cache::flush", "static": true, "body": [{"echo": "flushing;"}]},
        {"call": "Cache::flush", "static": true, "body": []},
        {"call": "Cache::flush", "static": true, "body": []}])";
    const QByteArray post = "{\"method\": \"POST\", \"uri\": \"/shop/cart.php\", \"body\": \"OxlenAction=refresh\", "
                            "\"headers\": {\"Host\": \"shop.example\", \"User-Agent\": \"" + QByteArray(Browser)
                            + "\"}, \"script\": " + script + "}";
    const HostRun r = run({post, request(script)}, options());
    EXPECT_EQ(r.returnsOf("attachAction", 0), (QJsonArray{true, true, true}));
    EXPECT_EQ(r.requestResponse(0).value("body").toString(), QString("first;second;"));
    // Outside an action request attachAction refuses and the page is untouched.
    EXPECT_EQ(r.returnsOf("attachAction", 1), (QJsonArray{false, false, false}));
    EXPECT_TRUE(r.requestResponse(1).value("body").toString().contains("page;flushing;flushing;flushing;"))
        << r.requestResponse(1).value("body").toString().toStdString();
}

/// Route plugins run when per-URL statistics and routes are on.
class RoutePluginHost : public OxlenExtensionHost
{
protected:
    void SetUp() override
    {
        OxlenExtensionHost::SetUp();
        if (HasFatalFailure())
            return;
        _install.writeFile("etc/conf.d/url_scope.ini", "kovo_url_scope.enable=1\nkovo_url_scope.log_verbosity_level=5\n");
    }
    QStringList routeOptions() const { return options({"kovo.enable_route=1"}); }

    void writePlugin(const QString& relative, const QByteArray& steps)
    {
        _install.writeFile("data/plugins/" + relative, steps);
    }

    /// A plugin that routes when "Front::dispatch" runs, with the route given.
    static QByteArray routingPlugin(const QByteArray& route)
    {
        return R"([{"new": "KAppsPlugin", "as": "plugin"},
                   {"call": "setWatchedFunction", "on": "plugin", "use_result": true, "args": ["Front::dispatch",
                     {"$closure": [{"note": "route enter"}], "params": ["ctx"]},
                     {"$closure": [{"read": "ctx", "key": "returnValue"},
                                   {"call": "setRequestMVC", "on": "plugin", "use_result": true, "args": [)"
               + route + R"(]}], "params": ["ctx"]}]}])";
    }
    static QByteArray dispatchScript()
    {
        return R"([{"call": "Front::dispatch", "static": true, "body": [{"return": "done"}]}])";
    }
};

TEST_F(RoutePluginHost, RoutePluginSetsTheRequestRoute)
{
    writePlugin("shop/myroute.route.php", routingPlugin(R"(["shop", "cart", "view"])"));
    const HostRun r = run({request(dispatchScript())}, routeOptions());
    EXPECT_EQ(r.notes(), QStringList{"route enter"});
    // The leave callable sees the result even though the caller ignores it.
    EXPECT_EQ(reads(r), QJsonArray{"done"});
    EXPECT_EQ(r.returnsOf("setRequestMVC"), QJsonArray{true});
    EXPECT_TRUE(apmLog().contains("Adding watched function Front::dispatch")) << apmLog().constData();
}

TEST_F(RoutePluginHost, OnlyWatchedFunctionsAreMarkedInCodeTheOpcodeCacheKeeps)
{
    writePlugin("shop/myroute.route.php", routingPlugin(R"(["shop", "cart", "view"])"));
    const QByteArray script = R"([{"call": "render", "body": [{"return": "page"}]},
                                  {"call": "Front::dispatch", "static": true, "body": [{"return": "done"}]}])";
    const HostRun r = run({request(script), request(script)}, options({"kovo.enable_route=1", "opcache.enable=1"}));
    // The module's two slots come first: the hook layer's, then the mark.
    const QJsonArray marked{QJsonValue(), 1, QJsonValue(), QJsonValue(), QJsonValue(), QJsonValue()};
    const QJsonArray unmarked{QJsonValue(), QJsonValue(), QJsonValue(), QJsonValue(), QJsonValue(), QJsonValue()};
    QStringList stored;
    for (const QJsonValue& e : r.events("opcache_store", 0)) {
        const QJsonObject o = e.toObject();
        const QString function = o.value("function").toString();
        if (o.value("file").toString().endsWith(".route.php"))
            continue;
        stored << (function.isEmpty() ? QStringLiteral("(file)") : function);
        EXPECT_EQ(o.value("reserved").toArray(), function == "dispatch" ? marked : unmarked) << function.toStdString();
    }
    stored.sort();
    EXPECT_EQ(stored, (QStringList{"(file)", "dispatch", "render"}));
    // The second request runs the stored code, mark included.
    for (const QJsonValue& e : r.events("opcache_store", 1))
        EXPECT_NE(e.toObject().value("function").toString(), "dispatch");
    EXPECT_EQ(r.notes(0), QStringList{"route enter"});
    EXPECT_EQ(r.notes(1), QStringList{"route enter"});
}

TEST_F(RoutePluginHost, DisableHeaderSuppressesRoutePlugins)
{
    writePlugin("shop/myroute.route.php", routingPlugin(R"(["shop", "cart", "view"])"));
    const HostRun r = run({request(dispatchScript(), ", \"KRouteDisable\": \"1\"")}, routeOptions());
    EXPECT_TRUE(r.notes().isEmpty());
    EXPECT_TRUE(r.returnsOf("setRequestMVC").isEmpty());
    EXPECT_TRUE(r.returnsOf("setWatchedFunction").isEmpty());
}

TEST_F(RoutePluginHost, OnlyFilesNamedDotRouteDotPhpRun)
{
    // The suffix is matched literally on the file name.
    writePlugin("a/route_routeXphp", R"([{"note": "loose match"}])");
    writePlugin("a/route.php", R"([{"note": "plain route.php"}])");
    writePlugin("x.route.php/inner.txt", R"([{"note": "inside a directory named like a plugin"}])");
    writePlugin("b/sub/two.route.php", R"([{"note": "plugin"}])");
    const HostRun r = run({request("[]")}, routeOptions());
    EXPECT_EQ(r.notes(), QStringList{"plugin"});
}

TEST_F(RoutePluginHost, EmptyRouteElementIsRefused)
{
    writePlugin("shop/myroute.route.php", routingPlugin(R"(["shop", ""])"));
    const HostRun r = run({request(dispatchScript())}, routeOptions());
    EXPECT_EQ(r.returnsOf("setRequestMVC"), QJsonArray{false});
    EXPECT_TRUE(apmLog().contains("KAppsPlugin::setRequestMVC: array with empty strings detected."));
}

TEST_F(RoutePluginHost, FatalRoutePluginIsSkippedLaterWhileOthersRun)
{
    writePlugin("a/bad.route.php", R"([{"fatal": "broken plugin"}])");
    writePlugin("b/good.route.php", R"([{"note": "good plugin"}])");
    const HostRun r = run({request("[]"), request("[]")}, routeOptions());
    EXPECT_EQ(r.notes(0), QStringList{"good plugin"});
    EXPECT_EQ(r.notes(1), QStringList{"good plugin"});
    const QString text = QString::fromUtf8(apmLog());
    const QString bad = _install.path("data/plugins/a/bad.route.php");
    EXPECT_EQ(text.count("Failed to compile: " + bad), 1) << text.toStdString();
    EXPECT_EQ(text.count("Skipping black list file: " + bad), 1);
}

} // namespace
