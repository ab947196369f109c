// The page cache extension loaded by the request host into a fresh
// installation: its directives and information page, the reasons it
// disables itself, pages stored and served (plain and gzip, 304 and 412),
// session-dependent rules, removal with its cluster tasks, purge rules and
// the statistics frames.

#include "HostScript.h"
#include "KMD5.h"
#include "KPageCacheStatsMessage.h"
#include "PageCacheCompression.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"
#include "TestSqlScript.h"
#include "TestStatsdDaemon.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimeZone>
#include <QtCore/QtEndian>
#include <QtSql/QSqlDatabase>

#include <memory>
#include <vector>

void PrintTo(const QString& text, std::ostream* os)
{
    *os << text.toStdString();
}
void PrintTo(const QJsonArray& v, std::ostream* os)
{
    *os << QJsonDocument(v).toJson(QJsonDocument::Compact).constData();
}

namespace {

using HostScript::call;
typedef TestKovoHost::Result HostRun;

const char* const Rules =
    "<?xml version=\"1.0\"?><cache_settings><dont_cache/><cache>"
    "<url schema=\"http\" host=\"shop\" path=\"page\" match_type=\"exact\" id=\"11\" lifetime=\"600\"><name>pages</name>"
    "<split_by><split_condition global=\"_SERVER[REQUEST_URI]\" value=\"\"/></split_by></url>"
    "<url schema=\"http\" host=\"shop\" path=\"big\" match_type=\"exact\" id=\"12\" lifetime=\"600\"><name>big</name></url>"
    "<url schema=\"http\" host=\"shop\" path=\"sess\" match_type=\"exact\" id=\"13\" lifetime=\"600\"><name>sess</name>"
    "<split_by><split_condition global=\"_SESSION[user]\" value=\"\"/></split_by></url>"
    "<url schema=\"http\" host=\"&lt;default-server&gt;\" path=\"any\" match_type=\"exact\" id=\"14\"><name>any</name></url>"
    "<url schema=\"http\" host=\"shop\" path=\"moved\" match_type=\"exact\" id=\"15\"><name>moved</name></url>"
    "<response_rule app_id=\"-1\" response_codes=\"200,301,500\"/>"
    "</cache></cache_settings>";

QJsonObject echo(const QString& text)
{
    return QJsonObject{{"echo", text}};
}

QJsonObject header(const QString& line)
{
    return QJsonObject{{"header", line}};
}

// One [name, value] pair in a list (a braced list of one array would copy it).
QJsonArray pairs(const QString& name, const QString& value)
{
    QJsonArray out;
    out.append(QJsonValue(QJsonArray{name, value}));
    return out;
}

// The arguments of a call whose one argument is an array.
QJsonArray arrayArgument(const QJsonArray& array)
{
    QJsonArray args;
    args.append(QJsonValue(array));
    return args;
}

QJsonObject get(const QString& uri, const QJsonArray& script, const QJsonArray& headers = QJsonArray())
{
    QJsonArray all = pairs("Host", "shop");
    for (const QJsonValue& h : headers)
        all.append(h);
    return QJsonObject{{"uri", uri}, {"headers", all}, {"script", script}};
}

QStringList headersOf(const HostRun& r, int request)
{
    QStringList out;
    for (const QJsonValue& h : r.requestResponse(request).value("headers").toArray())
        out << h.toString();
    return out;
}

QString headerValue(const HostRun& r, int request, const QString& name)
{
    for (const QString& line : headersOf(r, request))
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2);
    return QString();
}

QByteArray bodyOf(const HostRun& r, int request)
{
    const QJsonObject response = r.requestResponse(request);
    if (response.contains("body_base64"))
        return QByteArray::fromBase64(response.value("body_base64").toString().toLatin1());
    return response.value("body").toString().toUtf8();
}

class KovoPageCacheHost : public ::testing::Test
{
public:
    void SetUp() override
    {
        _install.reset(new TestInstallation());
        ASSERT_TRUE(_install->isValid());
        _install->writeFile("etc/pagecache_rules.xml", Rules);
        _install->writeFile("etc/pagecache_rules_schema.xsd",
                            TestFiles::read(TestInstallation::sourceDir() + "/dist/share/pagecache_rules_schema.xsd"));
        QString error;
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(_install->path("var/db/pagecache_purge.db"),
                                                   _install->path("share/pagecache_purge_sqlite_create_database.sql"),
                                                   &error))
            << error.toStdString();
    }

    void setGlobalDirective(const QByteArray& name, const QByteArray& value)
    {
        _install->setGlobalDirective(name, value);
    }

    QStringList options(const QStringList& defines = QStringList(), const QString& sapi = "apache2handler") const
    {
        QStringList o{"--info", "-z", KOVO_PAGECACHE_EXT, "-d", "kovo.conf_dir=" + _install->path("etc"),
                      "-d", QStringLiteral("kovo.httpd_uid=%1").arg(getuid()),
                      "-d", QStringLiteral("kovo.httpd_gid=%1").arg(getgid()),
                      "-d", "kovo_pagecache.log_verbosity_level=5",
                      "-d", "session.save_path=" + _install->path("tmp"),
                      "--sapi", sapi};
        for (const QString& d : defines)
            o << "-d" << d;
        return o;
    }

    HostRun run(const QJsonArray& requests, const QStringList& opts)
    {
        HostRun r = TestKovoHost::run(requests, opts);
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }

    // The requests run with the process in time zone `zone`.
    HostRun runIn(const QString& zone, const QJsonArray& requests)
    {
        HostRun r = TestKovoHost::runProgram(TestKovoHost::program(), requests, options(), {"TZ=" + zone});
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }

    static QJsonArray disabled(const HostRun& r) { return r.disabledReasons(); }

    QString log() const { return QString::fromUtf8(_install->readFile("var/log/pagecache.log")); }

    QString pageFile(const QByteArray& ruleKey, const QByteArray& key) const
    {
        return _install->path("tmp/pagecache/KovoDiskStorageDir/" + KMD5::hash(ruleKey) + "/" + key.left(1) + "/"
                              + key.left(2) + "/" + key);
    }

    QList<QStringList> rows(const QString& dbFile, const QString& select) const
    {
        QList<QStringList> out;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "rows");
            db.setDatabaseName(_install->path(dbFile));
            if (db.open())
                out = TestSqlScript::rows(db, select);
            db.close();
        }
        QSqlDatabase::removeDatabase("rows");
        return out;
    }

    std::unique_ptr<TestInstallation> _install;
};

} // namespace

TEST_F(KovoPageCacheHost, DirectivesAndTheInformationPage)
{
    QJsonArray script;
    const char* names[] = {"enable", "pulse.enable", "save_path", "dir_depth", "log_verbosity_level",
                           "dependencies_file", "compression_enable", "clean_frequency", "log_rotation_size",
                           "max_cached_rules", "enable_qa_info", "ordered_rule_matching", "enable_cli"};
    for (const char* name : names)
        script.append(call("ini_get", {QStringLiteral("kovo_pagecache.") + name}));
    const HostRun r = run({get("/nothing", script)}, options({"kovo_pagecache.clean_frequency=7"}));
    ASSERT_TRUE(disabled(r).isEmpty()) << HostScript::dump(r).toStdString();
    EXPECT_EQ(r.returnsOf("ini_get"), (QJsonArray{"1", "1", "pagecache", "2", "5", "pagecache_rules.xml", "1", "7",
                                                  "10", "100", "0", "1", "0"}));
    const QString info = r.output.value("info").toString();
    const QString expected = "\nKovo Page Cache\n\nVersion => 9.2.0\nEnable => Yes\nCache dependencies file => "
                             + _install->path("etc/pagecache_rules.xml") + "\nLog verbosity level => 5\n"
                             "Disk storage directory structure depth => 2\nDisk storage save path => "
                             + _install->path("tmp/pagecache") + "\nCompression enable => 1\n"
                             "Cache cleaning frequency => 7\n";
    EXPECT_TRUE(info.contains(expected)) << info.toStdString();
}

TEST_F(KovoPageCacheHost, DisablesItselfWithItsReason)
{
    const struct
    {
        QStringList defines;
        QString sapi;
        bool removeRules;
        QString reason;
        QStringList hostOptions;
    } cases[] = {
        {{}, "cli", false, "Kovo Page Cache is disabled in CLI/CGI run", {}},
        {{}, "apache2handler", true, "Failed to open Rules File: " + _install->path("etc/pagecache_rules.xml"), {}},
        {{"kovo_pagecache.enable=0"}, "apache2handler", false, "", {}},
        {{}, "apache2handler", false, "Failed to set session handlers", {"--no-session-module"}},
    };
    for (const auto& c : cases) {
        if (c.removeRules)
            QFile::remove(_install->path("etc/pagecache_rules.xml"));
        QFile::remove(_install->path("var/log/pagecache.log"));
        const HostRun r = run({get("/page", {call("page_cache_disable_caching"), call("page_cache_purge",
                                                                                     {QJsonObject{{"url", "x"}}})})},
                              options(c.defines, c.sapi) + c.hostOptions);
        EXPECT_EQ(disabled(r), (QJsonArray{c.reason})) << c.sapi.toStdString() << HostScript::dump(r).toStdString();
        EXPECT_EQ(r.returnsOf("page_cache_disable_caching"), (QJsonArray{false}));
        bool warned = false;
        for (const QJsonValue& e : r.events("error"))
            warned |= e.toObject().value("message").toString().startsWith(
                "Kovo Page Cache is disabled. page_cache_disable_caching() is disabled.");
        EXPECT_TRUE(warned) << HostScript::dump(r).toStdString();
        EXPECT_TRUE(r.output.value("info").toString().contains("Enable => No"));
        if (!c.hostOptions.isEmpty()) {
            // Without the session module the failure is an error of its own.
            EXPECT_TRUE(log().contains("Failed to init sessions")) << log().toStdString();
            EXPECT_TRUE(log().contains(QRegularExpression("ERROR.*Failed to set session handlers"))) << log().toStdString();
        }
        _install->writeFile("etc/pagecache_rules.xml", Rules);
    }
    // With enable_cli the command line caches too.
    const HostRun cli = run({get("/page", {echo("cli page")}), get("/page", {echo("ran again")})},
                            options({"kovo_pagecache.enable_cli=1"}, "cli"));
    EXPECT_TRUE(disabled(cli).isEmpty());
    EXPECT_EQ(bodyOf(cli, 1), QByteArray("cli page"));
}

TEST_F(KovoPageCacheHost, APageIsStoredThenServedWithItsHeaders)
{
    const QString big(2000, QLatin1Char('b'));
    const QJsonArray requests{
        get("/page?x=1", {header("X-App: 1"), header("Set-Cookie: login=secret"), echo("hello page")}),
        get("/page?x=1", {echo("script ran")}),
        get("/big", {echo(big)}),
        get("/big", {echo("script ran")}, pairs("Accept-Encoding", "gzip, deflate")),
        get("/big", {echo("script ran")}),
        QJsonObject{{"method", "POST"}, {"uri", "/page?x=1"}, {"headers", pairs("Host", "shop")},
                    {"script", QJsonArray{echo("post ran")}}},
        get("//big?y=2", {echo("script ran")}),
        get("/moved", {QJsonObject{{"status", 301}}, header("Location: /elsewhere"), echo("moved")}),
        get("/moved", {echo("script ran")}),
    };
    const HostRun r = run(requests, options({"kovo_pagecache.enable_qa_info=1"}));
    ASSERT_TRUE(disabled(r).isEmpty()) << HostScript::dump(r).toStdString();

    EXPECT_EQ(bodyOf(r, 0), QByteArray("hello page"));
    EXPECT_TRUE(headersOf(r, 0).contains("Set-Cookie: login=secret")) << "the visitor gets the cookie";
    EXPECT_FALSE(headerValue(r, 0, "Last-Modified").isEmpty());

    EXPECT_EQ(bodyOf(r, 1), QByteArray("hello page")) << HostScript::dump(r).toStdString();
    EXPECT_EQ(headerValue(r, 1, "X-App"), QStringLiteral("1"));
    EXPECT_EQ(headerValue(r, 1, "Last-Modified"), headerValue(r, 0, "Last-Modified"));
    EXPECT_EQ(headerValue(r, 1, "X-PageCache-Compression"), QStringLiteral("0"));
    EXPECT_TRUE(headerValue(r, 1, "Set-Cookie").isEmpty()) << "a cookie is never stored with a shared page";
    EXPECT_TRUE(QFile::exists(pageFile("http://shop/page", KMD5::hash("_SERVER[REQUEST_URI]/page?x=1"))));

    // Above 1024 bytes a gzip copy is kept and served to gzip clients.
    EXPECT_TRUE(QFile::exists(pageFile("http://shop/big", KMD5::hash("") + ".z")));
    EXPECT_EQ(headerValue(r, 3, "X-PageCache-Compression"), QStringLiteral("1"));
    EXPECT_EQ(headerValue(r, 3, "Content-Encoding"), QStringLiteral("gzip"));
    const QByteArray zipped = bodyOf(r, 3);
    EXPECT_EQ(gzDecompress(zipped.constData(), unsigned(zipped.size())), big.toUtf8());
    EXPECT_EQ(bodyOf(r, 4), big.toUtf8());
    EXPECT_TRUE(headerValue(r, 4, "Content-Encoding").isEmpty());

    EXPECT_EQ(bodyOf(r, 5), QByteArray("post ran"));
    EXPECT_TRUE(log().contains("Uncacheable request method - POST /page?x=1"));
    // Repeated slashes fold into one and the query plays no part: the same page.
    EXPECT_EQ(bodyOf(r, 6), big.toUtf8());

    // A redirect the response rules allow keeps its status when served.
    EXPECT_EQ(r.requestResponse(8).value("status").toInt(), 301);
    EXPECT_EQ(bodyOf(r, 8), QByteArray("moved"));
    EXPECT_EQ(headerValue(r, 8, "Location"), QStringLiteral("/elsewhere"));
}

// A rule naming a port matches a Host header without one through the
// server's port, and a Host header that names the port itself.
TEST_F(KovoPageCacheHost, ARuleWithAPortMatchesThroughTheServerPort)
{
    _install->writeFile("etc/pagecache_rules.xml",
                        "<?xml version=\"1.0\"?><cache_settings><dont_cache/><cache>"
                        "<url schema=\"http\" host=\"shop:8080\" path=\"port\" match_type=\"exact\" id=\"21\" "
                        "lifetime=\"600\"><name>port</name></url></cache></cache_settings>");
    auto at = [](const QString& host, const QString& port, const QString& text) {
        QJsonObject request{{"uri", "/port"}, {"headers", pairs("Host", host)}, {"script", QJsonArray{echo(text)}}};
        request["server"] = QJsonObject{{"SERVER_PORT", port}};
        return request;
    };
    const HostRun r = run({at("shop", "8080", "stored"), at("shop", "8080", "script ran"),
                           at("shop:8080", "8080", "script ran"), at("shop", "80", "not matched")},
                          options());
    ASSERT_TRUE(disabled(r).isEmpty()) << HostScript::dump(r).toStdString();
    EXPECT_EQ(bodyOf(r, 1), QByteArray("stored")) << HostScript::dump(r).toStdString();
    EXPECT_EQ(bodyOf(r, 2), QByteArray("stored"));
    EXPECT_EQ(bodyOf(r, 3), QByteArray("not matched"));
}

TEST_F(KovoPageCacheHost, AStoredPageCutShortIsAMissAndIsBuiltAgain)
{
    // A body that gzip cannot shrink much, so both copies are longer than the cut.
    auto page = [](char seed) {
        QString text;
        quint32 state = quint32(seed);
        for (int i = 0; i < 3000; ++i) {
            state = state * 1103515245u + 12345u;
            text += QLatin1Char(char('a' + (state >> 16) % 26));
        }
        return text;
    };
    const QString first = page('1');
    run({get("/big", {echo(first)})}, options());
    const QString plain = pageFile("http://shop/big", KMD5::hash(""));
    for (const QString& file : {plain, plain + ".z"}) {
        QFile stored(file);
        ASSERT_TRUE(stored.exists()) << file.toStdString();
        ASSERT_GT(stored.size(), 1000);
        // Cut inside the body; the expiry (the file's time) stays.
        const QDateTime expiry = QFileInfo(file).lastModified();
        ASSERT_TRUE(stored.resize(stored.size() - 200));
        ASSERT_TRUE(stored.open(QIODevice::ReadWrite));
        ASSERT_TRUE(stored.setFileTime(expiry, QFileDevice::FileModificationTime));
    }

    const QString second = page('2');
    const QJsonArray gzip = pairs("Accept-Encoding", "gzip, deflate");
    const HostRun r = run({get("/big", {echo(second)}, gzip), get("/big", {echo("script ran")}),
                           get("/big", {echo("script ran")}, gzip)},
                          options());
    ASSERT_TRUE(disabled(r).isEmpty()) << HostScript::dump(r).toStdString();
    // Never an empty 200 with a gzip encoding over nothing: the script runs and its page is stored again.
    EXPECT_EQ(QString::fromUtf8(bodyOf(r, 0)), second);
    EXPECT_TRUE(headerValue(r, 0, "Content-Encoding").isEmpty());
    EXPECT_EQ(QString::fromUtf8(bodyOf(r, 1)), second);
    EXPECT_EQ(headerValue(r, 2, "Content-Encoding"), QStringLiteral("gzip"));
    const QByteArray zipped = bodyOf(r, 2);
    EXPECT_EQ(QString::fromUtf8(gzDecompress(zipped.constData(), unsigned(zipped.size()))), second);
}

TEST_F(KovoPageCacheHost, AStoredPageWithItsHeaderBlockZeroedIsAMissAndIsBuiltAgain)
{
    run({get("/page?x=1", {header("X-App: 1"), echo("first page")})}, options());
    const QString plain = pageFile("http://shop/page", KMD5::hash("_SERVER[REQUEST_URI]/page?x=1"));
    QFile stored(plain);
    ASSERT_TRUE(stored.open(QIODevice::ReadWrite)) << plain.toStdString();
    QByteArray bytes = stored.readAll();
    // From the header count (after the version, the local time, the URL and
    // the status) to the body's length: the count reads 0, the body's length
    // 0, and bytes are left over.
    ASSERT_GT(bytes.size(), 21);
    ASSERT_EQ(bytes.at(16), '\0') << "a local creation time";
    const int countAt = 21 + int(qFromBigEndian<quint32>(bytes.constData() + 17)) + 4;
    const int bodyAt = bytes.lastIndexOf("first page") - 4;
    ASSERT_GT(bodyAt, countAt);
    bytes.replace(countAt, bodyAt - countAt, QByteArray(bodyAt - countAt, '\0'));
    const QDateTime expiry = QFileInfo(plain).lastModified();
    ASSERT_TRUE(stored.seek(0));
    ASSERT_EQ(stored.write(bytes), bytes.size());
    // Written out before the expiry (the file's time) is put back.
    ASSERT_TRUE(stored.flush());
    ASSERT_TRUE(stored.setFileTime(expiry, QFileDevice::FileModificationTime));
    stored.close();

    const HostRun r =
        run({get("/page?x=1", {header("X-App: 2"), echo("second page")}), get("/page?x=1", {echo("script ran")})},
            options());
    ASSERT_TRUE(disabled(r).isEmpty()) << HostScript::dump(r).toStdString();
    EXPECT_EQ(bodyOf(r, 0), QByteArray("second page")) << HostScript::dump(r).toStdString();
    EXPECT_EQ(bodyOf(r, 1), QByteArray("second page"));
    EXPECT_EQ(headerValue(r, 1, "X-App"), QStringLiteral("2"));
}

TEST_F(KovoPageCacheHost, WhatIsNotStoredRunsTheScriptAgain)
{
    // The "any" rule answers for every host; each host keeps its own page.
    auto any = [](const QString& host, const QJsonArray& script) {
        return QJsonObject{{"uri", "/any"}, {"headers", pairs("Host", host)}, {"script", script}};
    };
    const QString ownStamp = "Mon, 01 Jan 2024 00:00:00 GMT";
    const QJsonArray requests{
        any("a.example", {call("page_cache_disable_caching"), echo("a1")}),
        any("a.example", {echo("a2")}),
        any("f.example", {echo("partial"), QJsonObject{{"fatal", "boom"}}}),
        any("f.example", {echo("f2")}),
        any("d.example", {header("Content-Encoding: deflate"), echo("d1")}),
        any("d.example", {echo("d2")}),
        any("o.example", {header("Last-Modified: " + ownStamp), echo("o1")}),
        any("o.example", {echo("o2")}),
        any("evil.example", {echo("evil page")}),
        any("shop", {echo("shop page")}),
        any("evil.example", {echo("evil again")}),
        any("e.example", {}),
        any("e.example", {echo("e2")}),
    };
    const HostRun r = run(requests, options());
    ASSERT_TRUE(disabled(r).isEmpty()) << HostScript::dump(r).toStdString();
    const struct
    {
        int request;
        QByteArray body;
    } bodies[] = {{1, "a2"}, {3, "f2"}, {5, "d2"}, {7, "o1"}, {9, "shop page"}, {10, "evil page"}, {12, "e2"}};
    for (const auto& b : bodies)
        EXPECT_EQ(bodyOf(r, b.request), b.body) << b.request;
    EXPECT_EQ(r.returnsOf("page_cache_disable_caching"), (QJsonArray{true}));
    EXPECT_TRUE(log().contains("A PHP error has occurred during the request. Output will not be cached."))
        << log().toStdString();
    EXPECT_TRUE(log().contains("Unsupported compression format of response. Output will not be cached."));
    EXPECT_TRUE(log().contains("Empty output to store. Output will not be cached."));
    // The script's own Last-Modified is kept, and none is added.
    EXPECT_EQ(headersOf(r, 7).filter("Last-Modified:"), QStringList{"Last-Modified: " + ownStamp});
}

// The extension checks the global directives file as the daemons do, and
// says so in its own log, once.
TEST_F(KovoPageCacheHost, TheGlobalDirectivesFileIsCheckedInTheExtensionsLog)
{
    setGlobalDirective("kovo.node_id", "3x");
    const QList<QByteArray> lines = _install->readFile("etc/KovoGlobalDirectives.ini").split('\n');
    int line = 0;
    while (line < lines.size() && !lines[line].startsWith("kovo.node_id="))
        ++line;
    const HostRun r = run({get("/nothing", {echo("ran")})}, options());
    ASSERT_TRUE(disabled(r).isEmpty()) << HostScript::dump(r).toStdString();
    const QString warning =
        QStringLiteral("WARNING] %1:%2: kovo.node_id=3x is not a whole number; the default 0 is used")
            .arg(_install->path("etc/KovoGlobalDirectives.ini"), QString::number(line + 1));
    EXPECT_EQ(log().count(warning), 1) << log().toStdString();
}

TEST_F(KovoPageCacheHost, ConditionalRequestsGet304And412)
{
    // "/page" has a lifetime of 600 s, "/any" none (kept for a year): both
    // answer from the time the page was made.
    for (const char* uri : {"/page", "/any"}) {
        const HostRun first = run({get(uri, {echo("stored body")})}, options());
        const QString stamp = headerValue(first, 0, "Last-Modified");
        ASSERT_FALSE(stamp.isEmpty()) << HostScript::dump(first).toStdString();
        const QDateTime when = QDateTime::fromString(stamp, "ddd, dd MMM yyyy hh:mm:ss 'GMT'");
        const QString earlier =
            QLocale(QLocale::English).toString(when.addSecs(-1), "ddd, dd MMM yyyy hh:mm:ss 'GMT'");
        const QString later = QLocale(QLocale::English).toString(when.addSecs(5), "ddd, dd MMM yyyy hh:mm:ss 'GMT'");
        const struct
        {
            const char* header;
            QString value;
            int status;
            QByteArray body;
        } cases[] = {
            {"If-Modified-Since", stamp, 304, ""},
            {"If-Modified-Since", earlier, 200, "stored body"},
            {"If-Unmodified-Since", stamp, 412, ""},
            {"If-Unmodified-Since", later, 200, "stored body"},
            {"If-Modified-Since", "not a date", 200, "stored body"},
            // Dates beyond 32 bits of seconds, either way, are compared as they are.
            {"If-Modified-Since", "Sat, 01 Jan 2107 00:00:00 GMT", 304, ""},
            {"If-Modified-Since", "Sat Jan 1 00:00:00 2107", 304, ""},
            {"If-Unmodified-Since", "Sat, 01 Jan 2107 00:00:00 GMT", 200, "stored body"},
            {"If-Modified-Since", "Fri, 01 Jan 1960 00:00:00 GMT", 200, "stored body"},
            {"If-Unmodified-Since", "Fri, 01 Jan 1960 00:00:00 GMT", 412, ""},
        };
        QJsonArray requests;
        for (const auto& c : cases)
            requests.append(get(uri, {echo("script ran")}, pairs(c.header, c.value)));
        const HostRun r = run(requests, options());
        for (int i = 0; i < int(sizeof cases / sizeof *cases); ++i) {
            EXPECT_EQ(r.requestResponse(i).value("status").toInt(), cases[i].status)
                << uri << " " << cases[i].header << " " << i;
            EXPECT_EQ(bodyOf(r, i), cases[i].body) << uri << " " << i;
        }
        EXPECT_TRUE(log().contains("Invalid reference time in modified-since header"));
    }
}

TEST_F(KovoPageCacheHost, ConditionalRequestsCompareWithTheTimeThePageWasStoredAfterItsLifetimeChanged)
{
    // The page is stored under a lifetime of 600 s, then the rule gets
    // another one: its expiry less the new lifetime is no time the page was
    // made, so the answers stay those of the time it was stored.
    const HostRun first = run({get("/page", {echo("stored body")})}, options());
    const QString stamp = headerValue(first, 0, "Last-Modified");
    ASSERT_FALSE(stamp.isEmpty()) << HostScript::dump(first).toStdString();
    const QDateTime when = QDateTime::fromString(stamp, "ddd, dd MMM yyyy hh:mm:ss 'GMT'");
    auto at = [&when](int seconds) {
        return QLocale(QLocale::English).toString(when.addSecs(seconds), "ddd, dd MMM yyyy hh:mm:ss 'GMT'");
    };
    const struct
    {
        const char* lifetime;
        const char* header;
        QString value;
        int status;
        QByteArray body;
    } cases[] = {
        // Longer: a copy older than the stored page is not "not modified".
        {"60000", "If-Modified-Since", at(-100), 200, "stored body"},
        {"60000", "If-Modified-Since", stamp, 304, ""},
        // Shorter: a page not modified since a later time is served.
        {"60", "If-Unmodified-Since", at(10), 200, "stored body"},
        {"60", "If-Modified-Since", stamp, 304, ""},
    };
    for (const auto& c : cases) {
        _install->writeFile("etc/pagecache_rules.xml",
                            QByteArray(Rules).replace("lifetime=\"600\"><name>pages",
                                                      "lifetime=\"" + QByteArray(c.lifetime) + "\"><name>pages"));
        const HostRun r = run({get("/page", {echo("script ran")}, pairs(c.header, c.value))}, options());
        EXPECT_EQ(r.requestResponse(0).value("status").toInt(), c.status) << c.lifetime << " " << c.header;
        EXPECT_EQ(bodyOf(r, 0), c.body) << c.lifetime << " " << c.header;
    }
}

namespace {

QString httpDate(qint64 secs)
{
    return QLocale(QLocale::English)
        .toString(QDateTime::fromSecsSinceEpoch(secs, Qt::UTC), "ddd, dd MMM yyyy hh:mm:ss 'GMT'");
}

// The next change of `zone`'s offset from `after` on in the given direction
// (the clocks going back when `back`).
QTimeZone::OffsetData nextChange(const QTimeZone& zone, QDateTime after, bool back)
{
    for (int i = 0; i < 8; ++i) {
        const QTimeZone::OffsetData change = zone.nextTransition(after);
        if (!change.atUtc.isValid())
            break;
        if ((zone.offsetFromUtc(change.atUtc.addSecs(-1)) > change.offsetFromUtc) == back)
            return change;
        after = change.atUtc;
    }
    return QTimeZone::OffsetData();
}

// Steps that move the request host's clock forward by `ms` (each step can
// move it some 115 days at most).
QJsonArray clockMovedBy(qint64 ms)
{
    QJsonArray steps;
    for (qint64 left = ms; left > 0; left -= 9000000000LL)
        steps.append(QJsonObject{{"elapse_ms", double(qMin(left, qint64(9000000000LL)))}});
    return steps;
}

// A zone of a POSIX rule whose daylight time (an hour east of UTC) ended at
// the start of the current UTC hour: now is in the second pass of the hour
// its clock repeats, with no move of the host's clock.
QString zoneJustOutOfDaylightTime()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const int day = now.date().dayOfYear() - 1; // zero-based, leap days counted
    // Daylight time began a month before (in the year before, early in a year).
    const int began = day >= 30 ? day - 30 : day + 300;
    // The end is written in daylight time: an hour past the UTC hour.
    return QStringLiteral("XST0XDT-1,%1/0,%2/%3").arg(began).arg(day).arg(now.time().hour() + 1);
}

} // namespace

// The page's creation time is stored as local time without its zone: the
// answers are those of the time the page was stored whatever zone stored it
// and whatever zone asks, in the hour the clocks repeat when daylight saving
// time ends, and after the rule's lifetime changed.
TEST_F(KovoPageCacheHost, ConditionalRequestsCompareWithTheTimeThePageWasStoredInEveryZone)
{
    const QString utc = "UTC", la = "America/Los_Angeles", kolkata = "Asia/Kolkata", ny = "America/New_York",
                  secondPassNow = zoneJustOutOfDaylightTime();
    // The next hour New York's clocks repeat: a page stored half an hour into
    // its first pass and asked for half an hour into the second, whose
    // wall-clock time the process's own clock makes the one it reads.
    const QTimeZone::OffsetData fallBack = nextChange(QTimeZone(ny.toLatin1()), QDateTime::currentDateTimeUtc(), true);
    ASSERT_TRUE(fallBack.atUtc.isValid()) << "the system's time zone data is needed";
    const qint64 firstPass = fallBack.atUtc.toMSecsSinceEpoch() - 30 * 60 * 1000;
    const qint64 secondPass = fallBack.atUtc.toMSecsSinceEpoch() + 30 * 60 * 1000;
    // A script's own Last-Modified line, this long before the page is stored.
    const qint64 aYear = 366 * 86400, anHour = 3600;
    const struct
    {
        const char* name;
        QString storedIn;
        QString askedIn;
        bool repeatedHour; // the host's clock moved into it
        const char* lifetime; // when asked; the page is stored under 7200 s
        qint64 ownLastModifiedAgo; // the page sends its own, so the cache adds none; 0: it sends none
        qint64 placedLater = 0; // readings that cannot tell: the later time is taken
    } rows[] = {
        {"one zone", utc, utc, false, "7200", 0},
        {"stored west of the asker", la, utc, false, "7200", 0},
        {"stored east of the asker", kolkata, utc, false, "7200", 0},
        {"asked west of the store", kolkata, la, false, "7200", 0},
        {"repeated hour", ny, ny, true, "7200", 0},
        {"repeated hour asked elsewhere", ny, kolkata, true, "7200", 0},
        {"longer lifetime, stored west", la, utc, false, "60000", 0},
        {"shorter lifetime, stored east", kolkata, utc, false, "60", 0},
        // The line the cache added puts the page in the first pass, the
        // expiry less the shortened lifetime in the second, and both fit
        // the zone: the same readings as a script's line an hour before a
        // page stored in the second pass (below).
        {"an hour shorter, repeated hour", ny, ny, true, "3600", 0, anHour},
        // Without the cache's own Last-Modified line: the expiry less the
        // lifetime finds the zone, and after a change the asker's own zone.
        {"own Last-Modified, stored west", la, utc, false, "7200", aYear},
        {"own Last-Modified, stored east", kolkata, la, false, "7200", aYear},
        {"own Last-Modified, repeated hour", ny, ny, true, "7200", aYear},
        {"own Last-Modified, longer lifetime", la, la, false, "60000", aYear},
        {"own Last-Modified, an hour shorter", utc, utc, false, "3600", aYear},
        {"own Last-Modified, two hours longer", kolkata, kolkata, false, "14400", aYear},
        // A script's line a whole number of quarter hours before the page was
        // stored reads as a zone: the other readings outweigh it.
        {"own Last-Modified an hour before", utc, utc, false, "7200", anHour},
        {"own Last-Modified an hour before, stored west", la, utc, false, "7200", anHour},
        {"own Last-Modified an hour before, repeated hour", ny, ny, true, "7200", anHour},
        {"own Last-Modified an hour before, second pass of the repeated hour", secondPassNow, secondPassNow, false,
         "7200", anHour},
    };
    auto rulesWith = [](const char* lifetime) {
        return QByteArray(Rules).replace("lifetime=\"600\"><name>pages",
                                         "lifetime=\"" + QByteArray(lifetime) + "\"><name>pages");
    };
    // The host's clock: the test's own, or moved on to `at`.
    auto shiftTo = [](bool moved, qint64 at) { return moved ? at - QDateTime::currentMSecsSinceEpoch() : 0; };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString uri = QStringLiteral("/page?row=%1").arg(++n);
        _install->writeFile("etc/pagecache_rules.xml", rulesWith("7200"));
        const qint64 storeShift = shiftTo(row.repeatedHour, firstPass);
        const qint64 storedFrom = (QDateTime::currentMSecsSinceEpoch() + storeShift) / 1000;
        QJsonArray script{echo("stored body")};
        if (row.ownLastModifiedAgo)
            script.prepend(header("Last-Modified: " + httpDate(storedFrom - row.ownLastModifiedAgo)));
        QJsonObject store = get(uri, script);
        store.insert("before", clockMovedBy(storeShift));
        const HostRun stored = runIn(row.storedIn, {store});
        const qint64 storedBy = (QDateTime::currentMSecsSinceEpoch() + storeShift) / 1000;
        ASSERT_TRUE(disabled(stored).isEmpty()) << HostScript::dump(stored).toStdString();
        ASSERT_EQ(headersOf(stored, 0).filter("Last-Modified:").size(), 1) << HostScript::dump(stored).toStdString();

        _install->writeFile("etc/pagecache_rules.xml", rulesWith(row.lifetime));
        struct Ask
        {
            const char* header;
            qint64 reference;
            int status;
        };
        const bool later = row.placedLater != 0;
        std::vector<Ask> asks{
            {"If-Modified-Since", storedFrom - 1000, 200},
            {"If-Modified-Since", storedBy + 5, later ? 200 : 304},
            {"If-Unmodified-Since", storedFrom - 1000, 412},
            {"If-Unmodified-Since", storedBy + 5, later ? 412 : 200},
        };
        if (later)
            asks.push_back({"If-Modified-Since", storedBy + row.placedLater + 5, 304});
        // The script's own date is older than the page.
        if (row.ownLastModifiedAgo)
            asks.push_back({"If-Modified-Since", storedFrom - row.ownLastModifiedAgo, 200});
        QJsonArray requests;
        for (const Ask& ask : asks)
            requests.append(get(uri, {echo("script ran")}, pairs(ask.header, httpDate(ask.reference))));
        QJsonObject first = requests[0].toObject();
        first.insert("before", clockMovedBy(shiftTo(row.repeatedHour, secondPass)));
        requests[0] = first;
        const HostRun r = runIn(row.askedIn, requests);
        for (int i = 0; i < int(asks.size()); ++i) {
            EXPECT_EQ(r.requestResponse(i).value("status").toInt(), asks[i].status) << asks[i].header << " " << i;
            EXPECT_EQ(bodyOf(r, i), asks[i].status == 200 ? QByteArray("stored body") : QByteArray()) << i;
        }
    }
}

// A client's date is UTC: one whose time of day falls in the hour the
// asker's clock skips (New York's, when daylight saving time begins) is a
// date like any other.
TEST_F(KovoPageCacheHost, AClientDateInTheHourTheLocalClockSkipsIsCompared)
{
    const QTimeZone ny("America/New_York");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QTimeZone::OffsetData next = nextChange(ny, now, false);
    const QTimeZone::OffsetData previous = nextChange(ny, now.addDays(-366), false);
    ASSERT_TRUE(next.atUtc.isValid()) << "the system's time zone data is needed";
    ASSERT_TRUE(previous.atUtc.isValid() && previous.atUtc < now);
    // The wall-clock time half an hour into the skipped hour, written as a UTC date.
    auto inSkippedHour = [&ny](const QTimeZone::OffsetData& change) {
        return httpDate(change.atUtc.toSecsSinceEpoch() + ny.offsetFromUtc(change.atUtc.addSecs(-1)) + 30 * 60);
    };
    const HostRun stored = runIn("America/New_York", {get("/page?skipped", {echo("stored body")})});
    ASSERT_TRUE(disabled(stored).isEmpty()) << HostScript::dump(stored).toStdString();
    const HostRun r = runIn("America/New_York",
                            {get("/page?skipped", {echo("script ran")}, pairs("If-Modified-Since", inSkippedHour(next))),
                             get("/page?skipped", {echo("script ran")},
                                 pairs("If-Unmodified-Since", inSkippedHour(previous)))});
    EXPECT_EQ(r.requestResponse(0).value("status").toInt(), 304) << inSkippedHour(next).toStdString();
    EXPECT_EQ(r.requestResponse(1).value("status").toInt(), 412) << inSkippedHour(previous).toStdString();
    EXPECT_FALSE(log().contains("Invalid reference time in modified-since header")) << log().toStdString();
}

TEST_F(KovoPageCacheHost, SessionDependentRulesDecideAfterSessionStart)
{
    const QJsonArray cookie = pairs("Cookie", "PHPSESSID=abc123");
    const QJsonObject start{{"session_start", true}};
    const QJsonArray requests{
        get("/sess", {echo("pre1 "), start, QJsonObject{{"set", "_SESSION"}, {"key", "user"}, {"value", "alice"}},
                      echo("one")},
            cookie),
        get("/sess", {echo("pre2 "), start, echo("two")}, cookie),
        get("/sess", {echo("pre3 "), start, echo("three")}, cookie),
    };
    const HostRun r = run(requests, options());
    ASSERT_TRUE(disabled(r).isEmpty()) << HostScript::dump(r).toStdString();
    EXPECT_EQ(bodyOf(r, 0), QByteArray("pre1 one"));
    EXPECT_EQ(bodyOf(r, 1), QByteArray("pre2 two"));
    // Alice's page part after the session start comes from the cache.
    EXPECT_EQ(bodyOf(r, 2), QByteArray("pre3 two")) << HostScript::dump(r).toStdString();
    EXPECT_TRUE(log().contains("waiting for session data before deciding whether to use cached data"));
}

TEST_F(KovoPageCacheHost, RemovalFunctionsClearPagesAndQueueClusterTasks)
{
    QString error;
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(_install->path("var/db/nca.db"),
                                               _install->path("share/nca_sqlite_create_schema.sql"), &error));
    setGlobalDirective("kovo.node_id", "3");
    const QJsonArray requests{
        get("/page", {echo("first")}),
        get("/other", {call("page_cache_remove_cached_contents_by_uri", {"pages", "/page"}),
                       call("page_cache_remove_cached_contents_by_rule", {"big"}),
                       call("page_cache_remove_cached_contents", {"http://shop/(a|b)\n"}),
                       call("page_cache_remove_cached_contents_by_rules_ids", arrayArgument({12, "14"})),
                       call("page_cache_remove_cached_contents_by_rules_ids", arrayArgument({12, "x", 14})),
                       call("page_cache_remove_all_cached_contents", {false}),
                       call("page_cache_remove_cached_contents_by_rules_ids", arrayArgument({1.5}))}),
        get("/page", {echo("second")}),
    };
    const HostRun r = run(requests, options());
    ASSERT_TRUE(disabled(r).isEmpty()) << HostScript::dump(r).toStdString();
    EXPECT_EQ(r.returnsOf("page_cache_remove_cached_contents_by_uri", 1), (QJsonArray{true}));
    EXPECT_EQ(r.returnsOf("page_cache_remove_cached_contents_by_rule", 1), (QJsonArray{true}));
    EXPECT_EQ(r.returnsOf("page_cache_remove_cached_contents", 1), (QJsonArray{true}));
    EXPECT_EQ(r.returnsOf("page_cache_remove_cached_contents_by_rules_ids", 1), (QJsonArray{true, false, false}));
    EXPECT_EQ(r.returnsOf("page_cache_remove_all_cached_contents", 1), (QJsonArray{true}));
    EXPECT_EQ(bodyOf(r, 2), QByteArray("second")) << "the removed page is made anew";

    const QList<QStringList> tasks = rows("var/db/nca.db", "SELECT NODE_ID, TASK_ID, EXTRA_DATA FROM NCA_TASKS "
                                                           "ORDER BY NCA_TASKS_SEQUENCE");
    EXPECT_EQ(tasks, (QList<QStringList>{
                         {"-1", "77", "[\"page_cache_remove_cached_contents_by_uri\",\"pages\",\"/page\"]"},
                         {"-1", "79", "[\"page_cache_remove_cached_contents_by_rule\",\"big\"]"},
                         {"-1", "81", "[\"page_cache_remove_cached_contents\",\"http://shop/(a|b)\\n\"]"},
                         {"-1", "80", "[\"page_cache_remove_cached_contents_by_rules_ids\",12,14]"},
                     }));
    bool unknown = false;
    for (const QJsonValue& e : r.events("error", 1))
        unknown |= e.toObject().value("message").toString().startsWith(
            "Unkonwn parameter format in page_cache_remove_cached_contents_by_rules_ids");
    EXPECT_TRUE(unknown);
}

TEST_F(KovoPageCacheHost, PurgeRulesAreWrittenAndKeepOldPagesFromBeingServed)
{
    const QJsonArray requests{
        get("/page", {echo("old")}),
        get("/other", {call("page_cache_purge", {QJsonObject{{"url", "http://shop:80/page"}, {"application", "shop"}}}),
                       call("page_cache_purge", {QJsonObject{{"url", "http://shop/page"}}}),
                       call("page_cache_purge", {QJsonObject{{"created_ago", -1}}}),
                       call("page_cache_purge", {QJsonObject{{"url", 5}}}),
                       call("page_cache_purge", {QJsonObject{{"bogus", 1}}}),
                       call("page_cache_purge", {QJsonObject{
                           {"response_headers", QJsonArray{QJsonObject{{"name", "X"}, {"op", "eq"}, {"value", "1"}},
                                                           "skipped"}}}}),
                       call("page_cache_purge", {"not an array"})}),
        get("/page", {echo("new")}),
    };
    const HostRun r = run(requests, options());
    ASSERT_TRUE(disabled(r).isEmpty()) << HostScript::dump(r).toStdString();
    EXPECT_EQ(r.returnsOf("page_cache_purge", 1), (QJsonArray{true, true, false, false, false, true, false}));
    EXPECT_EQ(bodyOf(r, 2), QByteArray("new")) << "a page stored before the purge is not served";
    EXPECT_TRUE(log().contains("Invalid element key 'bogus' in page_cache_purge"));
    EXPECT_TRUE(log().contains("Invalid element value for 'created_ago' in page_cache_purge"));
    EXPECT_EQ(rows("var/db/pagecache_purge.db", "SELECT application_name FROM pagecache_purge_rules ORDER BY id"),
              (QList<QStringList>{{"shop"}, {""}, {""}}));
    EXPECT_EQ(rows("var/db/pagecache_purge.db", "SELECT url FROM pagecache_purge_urls ORDER BY rule_id"),
              (QList<QStringList>{{"http://shop/page"}, {"http://shop/page"}}));
    EXPECT_EQ(rows("var/db/pagecache_purge.db", "SELECT name, op, value FROM pagecache_purge_response_headers"),
              (QList<QStringList>{{"X", "eq", "1"}}));
}

// A purge by age compares with the time the page was stored, whatever zone
// stored it: a page newer than the purge's cut is served, an older one not.
TEST_F(KovoPageCacheHost, PurgeByAgeComparesWithTheTimeThePageWasStoredInAnyZone)
{
    const struct
    {
        const char* storedIn;
        int createdAgo;
        qint64 laterMs; // how much later the purge is made
        QByteArray body;
    } rows[] = {
        {"America/Los_Angeles", 3600, 0, "stored body"},
        {"Asia/Kolkata", 1, 10000, "script ran"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.storedIn);
        const QString uri = QStringLiteral("/page?%1").arg(QString::fromLatin1(row.storedIn));
        const HostRun stored = runIn(row.storedIn, {get(uri, {echo("stored body")})});
        ASSERT_TRUE(disabled(stored).isEmpty()) << HostScript::dump(stored).toStdString();
        QJsonObject purge = get("/other", {call("page_cache_purge", {QJsonObject{{"created_ago", row.createdAgo}}})});
        purge.insert("before", clockMovedBy(row.laterMs));
        const HostRun r = runIn("UTC", {purge, get(uri, {echo("script ran")})});
        EXPECT_EQ(r.returnsOf("page_cache_purge"), (QJsonArray{true}));
        EXPECT_EQ(bodyOf(r, 1), row.body);
    }
}

TEST_F(KovoPageCacheHost, AHitSendsOneFrameOfMatchAndHit)
{
    TestStatsdDaemon daemon(_install->path("tmp/statsd.sock"));
    setGlobalDirective("kovo.statsd_connection_string", "unix://KOVO_PREFIX/tmp/statsd.sock");
    setGlobalDirective("kovo.internal_ports", "10081,10082");
    setGlobalDirective("kovo_statistics.enable", "1");
    setGlobalDirective("kovo_statistics.pagecache.enable", "1");
    QJsonObject internal = get("/big", {echo("internal")});
    internal["server"] = QJsonObject{{"SERVER_PORT", "10081"}};
    const HostRun r = run({get("/big", {echo("page")}), get("/big", {echo("script ran")}), internal}, options());
    ASSERT_TRUE(disabled(r).isEmpty()) << HostScript::dump(r).toStdString();
    ASSERT_TRUE(daemon.waitForFrames(2));
    const QList<QList<TestStatsdDaemon::Entry>> frames = daemon.frames();
    auto types = [](const QList<TestStatsdDaemon::Entry>& frame) {
        QList<qint64> out;
        for (const TestStatsdDaemon::Entry& e : frame) {
            KPageCacheStatsMessage m;
            m.unserialize(e.body);
            EXPECT_EQ(e.type, 1);
            EXPECT_EQ(m.getRuleId(), 12);
            EXPECT_EQ(m.getRuleName(), QByteArray("big"));
            out << m.getCounterType();
        }
        return out;
    };
    ASSERT_EQ(frames.size(), 2) << "an internal request sends nothing";
    EXPECT_EQ(types(frames[0]), (QList<qint64>{0, 2, 3}));
    EXPECT_EQ(types(frames[1]), (QList<qint64>{0, 1}));

    // The general statistics: a miss record (16), then a hit record (15).
    auto records = [&r](int request) {
        QList<int> out;
        for (const QJsonValue& e : r.events("statistics", request))
            out << e.toObject().value("record").toObject().value("record_type").toInt();
        return out;
    };
    EXPECT_EQ(records(0), QList<int>{16}) << HostScript::dump(r, 3000).toStdString();
    EXPECT_EQ(records(1), QList<int>{15});
    EXPECT_TRUE(records(2).isEmpty());
}
