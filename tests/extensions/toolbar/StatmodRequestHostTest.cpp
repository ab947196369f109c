// The statistics extension's request road through the request host: which
// requests the toolbar collects and injects into (with the logged reasons),
// the page id and response headers, the access token, the injection of the
// templates into the page, request end and the module's PHP functions.

#include "TestInstallation.h"
#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

namespace {

typedef TestKovoHost::Result HostRun;

const char* const Page =
    "<html><head><meta charset=\"utf-8\"><title>Shop</title></head><body><p>Cart</p></body></html>";
const char* const Browser = "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0";
const char* const Footer = "<div id=\"reqbar\"";

QJsonObject echo(const QString& text)
{
    return QJsonObject{{"echo", text}};
}

/// An argument list of one value (a brace list of one array would copy it).
QJsonArray one(const QJsonValue& value)
{
    QJsonArray args;
    args.append(value);
    return args;
}

QJsonObject call(const char* name, const QJsonArray& args = QJsonArray())
{
    return QJsonObject{{"call", name}, {"args", args}, {"use_result", true}};
}

/// What one stored request row holds.
struct Stored {
    QString pageId;
    QString url;
    int status = 0;
    QString method;
    bool primary = false;
    qint64 peakMemory = 0;
    QByteArray rawOutput;
};

class StatmodRequestHost : public ::testing::Test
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
        setOxlenIni("oxlen.enable=1\n");
        _install.writeFile("etc/conf.d/url_scope.ini", "kovo_url_scope.enable=0\n");
        // The scan directory's values win over the host's -d ones.
        setStatisticsIni(true);
        QFile::remove(_install.path("etc/oxlen_selective_access.json"));
        clearRun();
    }

    void setOxlenIni(const QByteArray& content) { _install.writeFile("etc/conf.d/oxlen.ini", content); }
    void setStatisticsIni(bool statisticsEnabled)
    {
        _install.writeFile("etc/conf.d/statistics.ini",
                           QByteArray("kovo_statistics.log_verbosity_level=5\nkovo_statistics.enable=")
                               + (statisticsEnabled ? "1" : "0") + "\n");
    }

    /// Forgets the last run's log and stored requests.
    void clearRun()
    {
        QFile::remove(_install.path("var/log/oxlen.log"));
        QFile::remove(_install.path("var/log/url_scope.log"));
        QFile::remove(_install.path("var/db/reqbar.db"));
    }

    QStringList options(const QString& sapi = QStringLiteral("apache2handler"),
                        const QStringList& defines = QStringList()) const
    {
        QStringList o{"-z", KOVO_STATMOD_EXT, "--engine-version", "7.2", "--sapi", sapi,
                      "-d", "kovo.conf_dir=" + _install.path("etc"), "-d", "kovo.ini_scandir=conf.d",
                      "-d", "kovo.log_dir=" + _install.path("var/log"), "-d", "kovo.install_dir=" + _install.root(),
                      "-d", "kovo_statistics.log_verbosity_level=5"};
        for (const QString& d : defines)
            o << "-d" << d;
        return o;
    }

    /// A browser's page request with the given script.
    static QJsonObject browserRequest(const QJsonArray& script = QJsonArray{echo(Page)})
    {
        return QJsonObject{{"uri", "/shop/cart.php"},
                           {"headers", QJsonObject{{"Host", "shop.example"}, {"User-Agent", Browser},
                                                   {"Accept", "text/html,application/xhtml+xml,*/*"}}},
                           {"script", script}};
    }

    HostRun run(const QJsonArray& requests, const QStringList& opts)
    {
        HostRun r = TestKovoHost::run(requests, opts);
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }
    HostRun run(const QJsonObject& request, const QStringList& opts) { return run(QJsonArray{request}, opts); }

    QByteArray log() const
    {
        QFile f(_install.path("var/log/oxlen.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QByteArray apmLog() const
    {
        QFile f(_install.path("var/log/url_scope.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    /// The reasons logged for switching collection and the bar off.
    QStringList reasons(const char* what) const
    {
        QStringList found;
        const QRegularExpression line(QStringLiteral("Reqbar: %1 set disabled. Reason: (.*) $")
                                          .arg(QLatin1String(what)),
                                      QRegularExpression::MultilineOption);
        auto it = line.globalMatch(QString::fromUtf8(log()));
        while (it.hasNext())
            found << it.next().captured(1);
        return found;
    }

    QList<Stored> stored() const
    {
        QList<Stored> rows;
        const QString path = _install.path("var/db/reqbar.db");
        if (!QFile::exists(path))
            return rows;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "statmod-test");
            db.setDatabaseName(path);
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec("select r.page_id, u.url, r.status_code, r.method, r.is_primary_page, "
                               "r.peak_memory_usage, r.raw_output from reqbar_requests r join reqbar_requests_urls u "
                               "on u.id = r.url_id order by r.id"));
            while (q.next()) {
                Stored s;
                s.pageId = q.value(0).toString();
                s.url = q.value(1).toString();
                s.status = q.value(2).toInt();
                s.method = q.value(3).toString();
                s.primary = q.value(4).toInt() != 0;
                s.peakMemory = q.value(5).toLongLong();
                s.rawOutput = q.value(6).toByteArray();
                rows << s;
            }
        }
        QSqlDatabase::removeDatabase("statmod-test");
        return rows;
    }

    static QString header(const QJsonObject& response, const QString& name)
    {
        for (const QJsonValue& h : response.value("headers").toArray()) {
            const QString line = h.toString();
            if (line.startsWith(name + ":", Qt::CaseInsensitive))
                return line.mid(name.size() + 1).trimmed();
        }
        return QString();
    }
    static int headerCount(const QJsonObject& response, const QString& name)
    {
        int n = 0;
        for (const QJsonValue& h : response.value("headers").toArray())
            n += h.toString().startsWith(name + ":", Qt::CaseInsensitive) ? 1 : 0;
        return n;
    }

    static TestInstallation* s_install;
    TestInstallation& _install = *s_install;
};

TestInstallation* StatmodRequestHost::s_install = nullptr;

QJsonObject withHeaders(QJsonObject request, const QJsonObject& extra)
{
    QJsonObject headers = request.value("headers").toObject();
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (it.value().isNull())
            headers.remove(it.key());
        else
            headers.insert(it.key(), it.value());
    }
    request.insert("headers", headers);
    return request;
}

// The decision table: each request's collection (a stored request), bar
// (the footer in the page), Oxlen-ID header and the reasons logged.
TEST_F(StatmodRequestHost, EachRequestGetsTheToolbarDecisionOfItsTests)
{
    const QJsonObject plain = browserRequest();
    auto with = [&plain](const char* key, const QJsonValue& value) {
        QJsonObject r = plain;
        r.insert(key, value);
        return r;
    };
    const struct {
        const char* name;
        QJsonObject request;
        const char* oxlenIni;
        const char* sapi;
        bool collected;
        bool bar;
        bool pageIdHeader;
        const char* collectionReason; // or null: none logged
        const char* barReason;
    } rows[] = {
        {"plain", plain, "oxlen.enable=1\n", "apache2handler", true, true, true, nullptr, nullptr},
        {"internal port", with("server", QJsonObject{{"SERVER_PORT", "10081"}}), "oxlen.enable=1\n",
         "apache2handler", false, false, false,
         "Oxlen is disabled (internal request) See: kovo.internal_ports directive",
         "Oxlen is disabled (internal request) See: kovo.internal_ports directive"},
        {"debug session", with("uri", "/shop/cart.php?start_debug=1"), "oxlen.enable=1\n", "apache2handler", false,
         true, true, "During debug session, injection is still enabled", nullptr},
        {"OxlenDisable=1 in the query", with("uri", "/shop/cart.php?OxlenDisable=1"), "oxlen.enable=1\n",
         "apache2handler", false, false, false, "OxlenDisable on GET/COOKIE var", "OxlenDisable on GET/COOKIE var"},
        {"OxlenDisable=1 in a cookie", with("cookies", QJsonObject{{"OxlenDisable", "1"}}), "oxlen.enable=1\n",
         "apache2handler", false, false, false, "OxlenDisable on GET/COOKIE var", "OxlenDisable on GET/COOKIE var"},
        // Any other value ends the start all the same, with collection and
        // the bar left on: the request end stores what little there is.
        {"OxlenDisable=0 in the query", with("uri", "/shop/cart.php?OxlenDisable=0"), "oxlen.enable=1\n",
         "apache2handler", true, false, false, nullptr, nullptr},
        {"OxlenDisable=yes in a cookie", with("cookies", QJsonObject{{"OxlenDisable", "yes"}}), "oxlen.enable=1\n",
         "apache2handler", true, false, false, nullptr, nullptr},
        {"Oxlen-Disable header 1", withHeaders(plain, {{"Oxlen-Disable", "1"}}), "oxlen.enable=1\n",
         "apache2handler", false, false, false, "HTTP_OXLEN_DISABLE header", "HTTP_OXLEN_DISABLE header"},
        {"Oxlen-Disable header other", withHeaders(plain, {{"Oxlen-Disable", "yes"}}), "oxlen.enable=1\n",
         "apache2handler", true, false, false, nullptr, nullptr},
        {"HEAD", with("method", "HEAD"), "oxlen.enable=1\n", "apache2handler", true, false, false, nullptr,
         "request method is OPTIONS or HEAD"},
        {"OPTIONS", with("method", "OPTIONS"), "oxlen.enable=1\n", "apache2handler", true, false, false, nullptr,
         "request method is OPTIONS or HEAD"},
        {"no user agent", withHeaders(plain, {{"User-Agent", QJsonValue::Null}}), "oxlen.enable=1\n",
         "apache2handler", true, false, true, nullptr, "empty user agent"},
        {"unknown user agent", withHeaders(plain, {{"User-Agent", "curl/8.4.0"}}), "oxlen.enable=1\n",
         "apache2handler", true, false, true, nullptr, "unknown user agent"},
        {"ajax", withHeaders(plain, {{"X-Requested-With", "xmlhttprequest"}}), "oxlen.enable=1\n", "apache2handler",
         true, false, true, nullptr, "X-REQUESTED-WITH header"},
        {"Accept JSON", withHeaders(plain, {{"Accept", "application/json"}}), "oxlen.enable=1\n", "apache2handler",
         true, false, true, nullptr, "Accept: application/json"},
        {"page id header", withHeaders(plain, {{"Oxlen-Id", "7@100@200@3"}}), "oxlen.enable=1\n", "apache2handler",
         true, false, true, nullptr, "OXLEN header"},
        {"client takes no HTML", withHeaders(plain, {{"Accept", "image/png"}}), "oxlen.enable=1\n",
         "apache2handler", true, false, true, nullptr, "Client does not accept text/html"},
        {"blacklisted suffix in other case", with("uri", "/img/LOGO.PNG"), "oxlen.enable=1\n", "apache2handler",
         false, false, false, "Noncollectable URLs detected", "Noncollectable URLs detected"},
        {"enable 0", plain, "oxlen.enable=0\n", "apache2handler", false, false, false, "'reqbar.enable' directive",
         "'reqbar.enable' directive"},
        {"disable_injection", plain, "oxlen.enable=1\noxlen.disable_injection=1\n", "apache2handler", true, false,
         true, nullptr, "Injection is disabled due to directive 'oxlen.disable_injection'"},
        {"selective access without a token", plain, "oxlen.enable=2\n", "apache2handler", false, false, false,
         "Selective access failed", "Selective access failed"},
        {"command line without enable_cli", plain, "oxlen.enable=1\n", "cli", false, false, false,
         "Oxlen is disabled for CLI request (directive)", "Oxlen is disabled for CLI request (directive)"},
        {"command line with enable_cli", plain, "oxlen.enable=0\noxlen.enable_cli=1\n", "cli", true, false, true,
         nullptr, "Oxlen is enabled. Injection is disabled for CLI request"},
        {"built-in server skips the agent and Accept tests",
         withHeaders(plain, {{"User-Agent", QJsonValue::Null}, {"Accept", "image/png"}}), "oxlen.enable=1\n",
         "cli-server", true, true, true, nullptr, nullptr},
        {"built-in server ajax through the request headers",
         withHeaders(plain, {{"X-Requested-With", "XMLHttpRequest"}}), "oxlen.enable=1\n", "cli-server", true,
         false, true, nullptr, "X-REQUESTED-WITH header"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clearRun();
        setOxlenIni(row.oxlenIni);
        const HostRun r = run(row.request, options(QString::fromLatin1(row.sapi)));
        const QString body = r.response.value("body").toString();
        const QList<Stored> rows = stored();
        EXPECT_EQ(rows.size(), row.collected ? 1 : 0) << log().constData();
        // The stored request carries the page id the response announced (none when the start ended before it).
        if (!rows.isEmpty()) {
            EXPECT_EQ(rows[0].pageId, header(r.response, "Oxlen-ID"));
        }
        EXPECT_EQ(body.contains(Footer), row.bar) << body.toUtf8().constData();
        EXPECT_EQ(!header(r.response, "Oxlen-ID").isEmpty(), row.pageIdHeader);
        EXPECT_EQ(reasons("data collection"),
                  row.collectionReason ? QStringList{row.collectionReason} : QStringList());
        const QStringList barReasons = reasons("bar");
        if (row.barReason) {
            EXPECT_TRUE(barReasons.contains(row.barReason)) << barReasons.join('|').toUtf8().constData();
        } else {
            EXPECT_TRUE(barReasons.isEmpty()) << barReasons.join('|').toUtf8().constData();
        }
        // The application's page reaches the client whole in every case.
        EXPECT_TRUE(body.contains("<p>Cart</p>")) << body.toUtf8().constData();
        // X-UA-Compatible goes with the bar; a start that ended early sends nothing.
        if (row.bar) {
            EXPECT_EQ(header(r.response, "X-UA-Compatible"), "\"IE=edge\"");
        }
        if (!row.pageIdHeader) {
            EXPECT_EQ(headerCount(r.response, "X-UA-Compatible"), 0);
        }
    }
}

TEST_F(StatmodRequestHost, PageIdsCountRequestsAndAHeaderPageIsNoPrimaryPage)
{
    const QJsonObject second = withHeaders(browserRequest(), {{"Oxlen-Id", "41@7@9@2"}});
    const HostRun r = run(QJsonArray{browserRequest(), browserRequest(), second}, options());
    const QRegularExpression form(QStringLiteral("^(\\d+)@(\\d+)@(-?\\d+)@(\\d+)$"));
    const QString first = header(r.requestResponse(0), "Oxlen-ID");
    const QString next = header(r.requestResponse(1), "Oxlen-ID");
    const QRegularExpressionMatch a = form.match(first);
    const QRegularExpressionMatch b = form.match(next);
    ASSERT_TRUE(a.hasMatch()) << first.toUtf8().constData();
    ASSERT_TRUE(b.hasMatch()) << next.toUtf8().constData();
    EXPECT_EQ(a.captured(1), "0");
    EXPECT_EQ(b.captured(1), "1");
    EXPECT_EQ(a.captured(2), b.captured(2));
    EXPECT_EQ(a.captured(3), b.captured(3));
    EXPECT_EQ(header(r.requestResponse(2), "Oxlen-ID"), "41@7@9@2");
    // The page carries its own id in both templates.
    EXPECT_TRUE(r.requestResponse(0).value("body").toString().contains("data-page-id=\"" + first + "\""));

    const QList<Stored> rows = stored();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].pageId, first);
    EXPECT_TRUE(rows[0].primary);
    EXPECT_EQ(rows[2].pageId, "41@7@9@2");
    EXPECT_FALSE(rows[2].primary);
    EXPECT_EQ(rows[0].url, "http://shop.example:80/shop/cart.php");
    EXPECT_EQ(rows[0].method, "GET");
    EXPECT_EQ(rows[0].status, 200);
    EXPECT_GT(rows[0].peakMemory, 0);
    // The raw output is the application's page, without the templates.
    EXPECT_EQ(rows[0].rawOutput, Page);
}

TEST_F(StatmodRequestHost, SelectiveAccessTakesAWellFormedTokenOnly)
{
    _install.writeFile("etc/oxlen_selective_access.json",
                       R"([{"name":"dev","token":"tok-1_A","inject":1,"run_actions":0},
                           {"name":"ci","token":"noinject","inject":0,"run_actions":0}])");
    setOxlenIni("oxlen.enable=2\n");
    const QJsonObject base = browserRequest();
    QJsonObject fromQuery = base;
    fromQuery.insert("uri", "/shop/cart.php?ncabt=tok-1_A");
    QJsonObject fromCookie = base;
    fromCookie.insert("cookies", QJsonObject{{"ncabt", "tok-1_A"}});
    QJsonObject noInject = base;
    noInject.insert("uri", "/shop/cart.php?ncabt=noinject");
    QJsonObject hostile = base;
    hostile.insert("uri", "/shop/cart.php?ncabt=tok%22%3E%3Cscript%3E%0D%0ASet-Cookie:%20x=1");
    QJsonObject https = fromQuery;
    https.insert("server", QJsonObject{{"HTTPS", "on"}});
    QJsonObject between = base;
    between.insert("uri", "/shop/cart.php?a=1&ncabt=tok-1_A&b=2");

    const struct {
        const char* name;
        QJsonObject request;
        bool collected;
        bool bar;
        const char* cookie; // the Set-Cookie header, or null for none
        const char* url;    // how the stored URL ends
    } rows[] = {
        {"token in the query", fromQuery, true, true, "ncabt=tok-1_A; Max-Age=86400; HttpOnly; SameSite=Strict",
         "/shop/cart.php"},
        {"token in the cookie", fromCookie, true, true, nullptr, "/shop/cart.php"},
        {"token without injection", noInject, true, false,
         "ncabt=noinject; Max-Age=86400; HttpOnly; SameSite=Strict", "/shop/cart.php"},
        {"token outside the alphabet", hostile, false, false, nullptr, ""},
        {"token over HTTPS", https, true, true, "ncabt=tok-1_A; Max-Age=86400; HttpOnly; SameSite=Strict; Secure",
         "/shop/cart.php"},
        {"token between other parameters", between, true, true,
         "ncabt=tok-1_A; Max-Age=86400; HttpOnly; SameSite=Strict", "/shop/cart.php?a=1&b=2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clearRun();
        const HostRun r = run(row.request, options());
        const QString body = r.response.value("body").toString();
        const QList<Stored> rowsStored = stored();
        EXPECT_EQ(rowsStored.size(), row.collected ? 1 : 0);
        // The token is the visitor's key: never in the stored URL, nor in the log.
        for (const Stored& one : rowsStored)
            EXPECT_TRUE(one.url.endsWith(row.url) && !one.url.contains("ncabt")) << one.url.toUtf8().constData();
        EXPECT_FALSE(log().contains("ncabt=tok-1_A"));
        EXPECT_EQ(body.contains(Footer), row.bar) << body.toUtf8().constData();
        if (row.cookie) {
            EXPECT_EQ(header(r.response, "Set-Cookie"), row.cookie);
            EXPECT_EQ(headerCount(r.response, "Set-Cookie"), 1);
        } else {
            EXPECT_EQ(headerCount(r.response, "Set-Cookie"), 0);
        }
        if (row.bar) {
            EXPECT_TRUE(body.contains("data-token=\"tok-1_A\"")) << body.toUtf8().constData();
        }
        EXPECT_FALSE(body.contains("<script>\r\n")) << body.toUtf8().constData();
    }
}

TEST_F(StatmodRequestHost, PerUrlStatisticsAreOffInADebugSession)
{
    _install.writeFile("etc/conf.d/url_scope.ini", "kovo_url_scope.enable=1\nkovo_url_scope.log_verbosity_level=5\n");
    QJsonObject debug = browserRequest();
    debug.insert("uri", "/shop/cart.php?XDEBUG_SESSION_START=1");
    run(debug, options());
    EXPECT_TRUE(apmLog().contains("Url scope disabled during debug session")) << apmLog().constData();
}

// A counted request is filed under its URL, one that names its route under
// the route, and the slot is written when the worker shuts down.
TEST_F(StatmodRequestHost, PerUrlStatisticsFileEachRequestAndDumpTheSlot)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    _install.writeFile("etc/conf.d/url_scope.ini",
                       "kovo_url_scope.enable=1\nkovo_url_scope.log_verbosity_level=5\nkovo_url_scope.data_dir="
                           + data.path().toUtf8() + "\n");
    QJsonObject routed = browserRequest({call("kovo_set_request_mvc", one(QJsonObject{{"controller", "checkout"}})),
                                         echo(Page)});
    routed.insert("uri", "/shop/pay.php");
    run(QJsonArray{browserRequest(), routed}, options());

    const QStringList files = QDir(data.path()).entryList({QStringLiteral("*.kurlscp")}, QDir::Files);
    ASSERT_EQ(files.size(), 1) << apmLog().constData();
    QFile dump(data.filePath(files[0]));
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    const QByteArray bytes = dump.readAll();
    EXPECT_TRUE(bytes.contains("shop.example/shop/cart.php")) << bytes.constData();
    EXPECT_TRUE(bytes.contains("checkout")) << bytes.constData();
    EXPECT_FALSE(bytes.contains("shop.example/shop/pay.php")) << bytes.constData();
    EXPECT_TRUE(apmLog().contains("Setting request context:")) << apmLog().constData();
}

// Read through the SAPI's lookup, or from $_SERVER when the SAPI has none
// (the built-in web server's requests get the bar without a user agent).
TEST_F(StatmodRequestHost, ServerSeesNoCompressionWhileTheBarIsOn)
{
    const struct {
        const char* accept;
        const char* reaches;
        bool bar;
    } rows[] = {
        {"gzip, deflate, br", " br", true},
        {"gzip, deflate", "", true},
        {"br", "br", true},
        {"gzip, deflate, br", "gzip, deflate, br", false},
    };
    for (const bool lookup : {true, false})
    for (const auto& row : rows) {
        SCOPED_TRACE(row.accept);
        SCOPED_TRACE(lookup ? "the SAPI's lookup" : "no lookup");
        QJsonObject request =
            withHeaders(browserRequest(QJsonArray{QJsonObject{{"read", "_SERVER"}, {"key", "HTTP_ACCEPT_ENCODING"}},
                                                  echo(Page)}),
                        {{"Accept-Encoding", row.accept}});
        if (!row.bar)
            request = withHeaders(request, {{"X-Requested-With", "XMLHttpRequest"}});
        QStringList opts = options(lookup ? QStringLiteral("apache2handler") : QStringLiteral("cli-server"));
        if (!lookup)
            opts << "--no-sapi-getenv";
        const HostRun r = run(request, opts);
        const QJsonArray reads = r.events("read");
        ASSERT_EQ(reads.size(), 1);
        EXPECT_EQ(reads[0].toObject().value("value").toString(), row.reaches);
    }
}

/// The templates of a page id as the stand-in store renders them.
struct Templates {
    QString header;
    QString footer;
};

Templates templatesIn(const QString& body)
{
    Templates t;
    const int h = body.indexOf("<script>");
    const int he = body.indexOf("</script>\n", h);
    if (h >= 0 && he > h)
        t.header = body.mid(h, he + 10 - h);
    const int f = body.indexOf(Footer);
    const int fe = body.indexOf("</div>\n", f);
    if (f >= 0 && fe > f)
        t.footer = body.mid(f, fe + 7 - f);
    return t;
}

TEST_F(StatmodRequestHost, ChunkedPageGetsTheTemplatesAndAContentLengthThatFitsTheBody)
{
    const QString page = QString::fromLatin1(Page);
    const QJsonObject headersSent = QJsonObject{{"call", "headers_sent"}, {"use_result", true}};
    const QJsonObject flush = QJsonObject{{"call", "ob_flush"}};
    // The closing head tag comes only in the third chunk.
    const QJsonArray script{QJsonObject{{"header", QStringLiteral("Content-Length: %1").arg(page.size())}},
                            echo(page.left(10)), flush, headersSent,
                            echo(page.mid(10, 30)), flush, headersSent,
                            echo(page.mid(40, 30)), flush, headersSent,
                            echo(page.mid(70))};
    const HostRun r = run(browserRequest(script), options());
    // Nothing of the page goes out before the insertion point is there.
    EXPECT_EQ(r.returnsOf("headers_sent"), (QJsonArray{false, false, true}));
    const QString body = r.response.value("body").toString();
    const Templates t = templatesIn(body);
    ASSERT_FALSE(t.header.isEmpty()) << body.toUtf8().constData();
    ASSERT_FALSE(t.footer.isEmpty()) << body.toUtf8().constData();
    // The header follows the meta charset element, the footer precedes </body>.
    EXPECT_EQ(body, QString(page).insert(page.indexOf("</body>"), t.footer)
                        .insert(page.indexOf("<title>"), t.header));
    EXPECT_EQ(header(r.response, "Content-Length").toInt(), body.toUtf8().size());
    EXPECT_EQ(headerCount(r.response, "Content-Length"), 1);
}

TEST_F(StatmodRequestHost, ResponsesTheToolbarMustNotTouchPassUnchanged)
{
    const QString page = QString::fromLatin1(Page);
    const struct {
        const char* name;
        const char* header;
        const char* sapi;
        bool injected;
        bool collected;
        const char* barReason;
    } rows[] = {
        {"JSON", "Content-Type: application/json", "apache2handler", false, true, "Content-Type is application/json"},
        {"JSON on the built-in server", "Content-Type: application/json", "cli-server", true, true, nullptr},
        {"HTML with a charset", "Content-Type: text/html; charset=utf-8", "apache2handler", true, true, nullptr},
        {"gzip", "Content-Encoding: gzip", "apache2handler", false, true, "Does not support gzip encoding"},
        {"encoding none", "Content-Encoding: NONE", "apache2handler", true, true, nullptr},
        {"opt-out", "Kovo-Reqbar-Disable: 1", "apache2handler", false, false, "'Kovo-Reqbar-Disable: 1' header"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clearRun();
        const HostRun r = run(browserRequest(QJsonArray{QJsonObject{{"header", row.header}}, echo(page)}),
                              options(QString::fromLatin1(row.sapi)));
        const QString body = r.response.value("body").toString();
        if (row.injected)
            EXPECT_TRUE(body.contains(Footer)) << body.toUtf8().constData();
        else
            EXPECT_EQ(body, page);
        EXPECT_EQ(stored().size(), row.collected ? 1 : 0);
        const QStringList barReasons = reasons("bar");
        if (row.barReason) {
            EXPECT_TRUE(barReasons.contains(row.barReason)) << barReasons.join('|').toUtf8().constData();
        } else {
            EXPECT_TRUE(barReasons.isEmpty()) << barReasons.join('|').toUtf8().constData();
        }
    }
}

TEST_F(StatmodRequestHost, PageBytesAreNeverReencoded)
{
    // Neither UTF-8 text under another charset nor bytes the charset cannot
    // decode are changed: only the templates are added.
    const QString page = QStringLiteral("<html><head></head><body>caf\u00e9 \u65e5\u672c</body></html>");
    for (const char* charset : {"ISO-8859-1", "Shift_JIS", "ISO-2022-JP", "no-such-charset"}) {
        SCOPED_TRACE(charset);
        const HostRun r = run(browserRequest(QJsonArray{
                                  QJsonObject{{"header", QStringLiteral("Content-Type: text/html; charset=%1")
                                                             .arg(QLatin1String(charset))}},
                                  echo(page)}),
                              options());
        const QString body = r.response.value("body").toString();
        const Templates t = templatesIn(body);
        ASSERT_FALSE(t.footer.isEmpty()) << body.toUtf8().constData();
        EXPECT_EQ(body, QString(page).insert(page.indexOf("</body>"), t.footer).insert(12, t.header));
    }
}

TEST_F(StatmodRequestHost, HeldBackOutputGoesOutAtRequestEnd)
{
    const struct {
        const char* name;
        const char* page;
        const char* oxlenIni;
        bool footerInside; // right after <body>, not after the page
    } rows[] = {
        {"no tags", "plain text", "oxlen.enable=1\n", false},
        {"broken body, support on", "<html><body>text", "oxlen.enable=1\noxlen.support_broken_html=1\n", true},
        {"broken body, support off", "<html><body>text", "oxlen.enable=1\noxlen.support_broken_html=0\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setOxlenIni(row.oxlenIni);
        const HostRun r = run(browserRequest(QJsonArray{echo(row.page)}), options());
        const QString body = r.response.value("body").toString();
        const Templates t = templatesIn(body);
        ASSERT_FALSE(t.header.isEmpty()) << body.toUtf8().constData();
        ASSERT_FALSE(t.footer.isEmpty()) << body.toUtf8().constData();
        QString expected = QString::fromLatin1(row.page);
        if (row.footerInside)
            expected.insert(expected.indexOf("<body>") + 6, t.footer);
        else
            expected += t.footer;
        EXPECT_EQ(body, t.header + expected);
        EXPECT_EQ(body.count(Footer), 1);
        EXPECT_EQ(header(r.response, "Content-Length").toInt(), body.toUtf8().size());
    }
}

TEST_F(StatmodRequestHost, APageTooLargeToHoldBackIsSentWithoutTheToolbar)
{
    const QString page = QString(3 * 1024 * 1024, QLatin1Char('x'));
    const HostRun r = run(browserRequest(QJsonArray{echo(page.left(1024 * 1024)), QJsonObject{{"call", "ob_flush"}},
                                                    echo(page.mid(1024 * 1024))}),
                          options());
    EXPECT_EQ(r.response.value("body").toString(), page);
    EXPECT_TRUE(reasons("bar").contains("No insertion point in the first 2097152 bytes"));
    EXPECT_EQ(stored().size(), 1);
}

TEST_F(StatmodRequestHost, TheBarSwitchedOffMidPageStillEndsThePageItPromised)
{
    // The header went out with a Content-Length that counts the footer; the
    // script then turns the bar off: the footer still comes, the length holds.
    const QString head = QStringLiteral("<html><head><title>t</title></head><body>");
    const QJsonArray script{QJsonObject{{"header", QStringLiteral("Content-Length: %1").arg(head.size() + 20)}},
                            echo(head), QJsonObject{{"call", "ob_flush"}},
                            QJsonObject{{"call", "oxlen_disable"}}, echo("0123456789abcdefghij")};
    const HostRun r = run(browserRequest(script), options());
    const QString body = r.response.value("body").toString();
    EXPECT_EQ(body.count(Footer), 1) << body.toUtf8().constData();
    EXPECT_EQ(header(r.response, "Content-Length").toInt(), body.toUtf8().size());
}

TEST_F(StatmodRequestHost, RequestEndHandsOnTheIoRecordsAndWritesOnce)
{
    const struct {
        const char* name;
        const char* sapi;
        bool statisticsEnabled;
        bool records;
    } rows[] = {
        {"web request", "apache2handler", true, true},
        {"statistics off", "apache2handler", false, false},
        {"command line", "cli", true, false},
    };
    setOxlenIni("oxlen.enable=1\noxlen.enable_cli=1\n");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clearRun();
        setStatisticsIni(row.statisticsEnabled);
        const HostRun r = run(QJsonArray{browserRequest(), browserRequest()}, options(QString::fromLatin1(row.sapi)));
        for (int request = 0; request < 2; ++request) {
            const QJsonArray records = r.events("statistics", request);
            if (!row.records) {
                EXPECT_TRUE(records.isEmpty());
                continue;
            }
            ASSERT_EQ(records.size(), 2);
            for (int i = 0; i < 2; ++i) {
                const QJsonObject record = records[i].toObject().value("record").toObject();
                EXPECT_EQ(record.value("record_type").toInt(), 41 + i);
                EXPECT_EQ(record.value("record_sub_type").toInt(), -1);
                EXPECT_EQ(record.value("counter_value").toDouble(), 0.0);
                EXPECT_EQ(record.value("app_id").toInt(), -1);
                EXPECT_EQ(record.value("extra_data").toString(), Browser);
            }
        }
        // Each request is stored once.
        EXPECT_EQ(stored().size(), 2);
    }
}

// In the store's read-only mode the page still gets the bar, and the
// database file is left as it was: no request, no sample, no log written.
TEST_F(StatmodRequestHost, AReadOnlyStoreLeavesTheDatabaseAsItWas)
{
    setOxlenIni("oxlen.enable=1\n");
    clearRun();
    run(browserRequest(), options());
    ASSERT_EQ(stored().size(), 1);
    const QString db = _install.path("var/db/reqbar.db");
    // Back in the rollback journal: a store that only reads must not switch
    // the file to its log either.
    {
        QSqlDatabase conn = QSqlDatabase::addDatabase("QSQLITE", "statmod-read-only-test");
        conn.setDatabaseName(db);
        ASSERT_TRUE(conn.open());
        QSqlQuery mode(conn);
        ASSERT_TRUE(mode.exec("pragma journal_mode = delete") && mode.next());
        ASSERT_EQ(mode.value(0).toString(), "delete");
    }
    QSqlDatabase::removeDatabase("statmod-read-only-test");
    const QFileInfo before(db);
    const QByteArray bytes = [&db] {
        QFile f(db);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    setOxlenIni("oxlen.enable=1\noxlen.disable_database_writing=1\n");
    const HostRun r = run(QJsonArray{withHeaders(browserRequest(), {{"Cookie", "a=1"}}), browserRequest()}, options());
    EXPECT_TRUE(r.response.value("body").toString().contains(Footer)) << "the bar is still injected";
    EXPECT_EQ(stored().size(), 1);
    QFile f(db);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), bytes);
    EXPECT_EQ(QFileInfo(db).lastModified(), before.lastModified());
    EXPECT_FALSE(QFileInfo::exists(db + "-wal") && QFileInfo(db + "-wal").size() > 0) << "nothing in the log";
}

// The whole road of a query: the module's hook layer and SQL monitor record
// it, and request end stores it in the toolbar's table with its request.
TEST_F(StatmodRequestHost, PdoQueriesOfACollectedRequestAreStoredWithIt)
{
    const QString dsn = "sqlite:" + _install.path("var/shop.db");
    const QJsonArray script{
        QJsonObject{{"new", "PDO"}, {"args", QJsonArray{dsn}}, {"as", "db"}},
        QJsonObject{{"call", "beginTransaction"}, {"on", "db"}},
        QJsonObject{{"call", "exec"}, {"on", "db"}, {"args", QJsonArray{"create table t (id integer primary key)"}}},
        QJsonObject{{"call", "commit"}, {"on", "db"}},
        QJsonObject{{"call", "query"}, {"on", "db"}, {"args", QJsonArray{"select * from nowhere"}}},
        echo(Page)};
    const HostRun r = run(QJsonArray{browserRequest(script), browserRequest(script)}, options());
    QStringList rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "statmod-sql-test");
        db.setDatabaseName(_install.path("var/db/reqbar.db"));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("select request_id, resolved_statement, status, transaction_id, error_message "
                           "from reqbar_sql_queries order by id"));
        while (q.next())
            rows << QStringLiteral("%1|%2|%3|%4|%5")
                        .arg(q.value(0).toInt())
                        .arg(q.value(1).toString())
                        .arg(q.value(2).toInt())
                        .arg(q.value(3).toInt())
                        .arg(q.value(4).toString());
    }
    QSqlDatabase::removeDatabase("statmod-sql-test");
    // The second request's "create table" fails: the table is there already.
    const QStringList expected{"1|Begin Transaction|1|1|",
                               "1|create table t (id integer primary key)|1|1|",
                               "1|Commit|1|1|",
                               "1|select * from nowhere|0|-1|no such table: nowhere",
                               "2|Begin Transaction|1|1|",
                               "2|create table t (id integer primary key)|0|1|table t already exists",
                               "2|Commit|1|1|",
                               "2|select * from nowhere|0|-1|no such table: nowhere"};
    EXPECT_EQ(rows.join('\n').toStdString(), expected.join('\n').toStdString()) << log().right(3000).constData();
}

TEST_F(StatmodRequestHost, CommandLineStoresTheScriptAndItsExitStatus)
{
    setOxlenIni("oxlen.enable=1\noxlen.enable_cli=1\n");
    QJsonObject request = browserRequest(QJsonArray{echo("done"), QJsonObject{{"exit", 3}}});
    request.insert("file", "/opt/jobs/nightly.php");
    const HostRun r = run(request, options("cli"));
    EXPECT_EQ(r.response.value("body").toString(), "done");
    const QList<Stored> rows = stored();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].url, "/opt/jobs/nightly.php");
    EXPECT_EQ(rows[0].status, 3);
    // The write hook keeps what the script wrote.
    EXPECT_EQ(rows[0].rawOutput, "done");
}

TEST_F(StatmodRequestHost, ARequestWithoutAUrlIsNotStored)
{
    const HostRun r = run(withHeaders(browserRequest(), {{"Host", QJsonValue::Null}}), options());
    EXPECT_TRUE(r.response.value("body").toString().contains("<p>Cart</p>"));
    EXPECT_TRUE(stored().isEmpty());
}

TEST_F(StatmodRequestHost, PhpFunctionsSwitchTheToolbarAndReportTheirResults)
{
    const struct {
        const char* name;
        QJsonArray script;
        bool collected;
        bool bar;
        int warnings;
    } rows[] = {
        {"oxlen_disable() keeps collecting", {call("oxlen_disable")}, true, false, 0},
        {"oxlen_disable(true) stops both", {call("oxlen_disable", {true})}, false, false, 0},
        {"oxlen_disable with an array", {call("oxlen_disable", one(QJsonArray{1}))}, true, true, 1},
        {"kovo_urlscope_disable", {call("kovo_urlscope_disable", {1, 2})}, true, true, 0},
        {"kovo_set_request_mvc", {call("kovo_set_request_mvc", {QJsonObject{{"controller", "cart"}}, "ignored"})},
         true, true, 0},
        {"kovo_set_request_route without an array", {call("kovo_set_request_route", {"cart"})}, true, true, 1},
        {"oxlen_get_loaded_extensions", {call("oxlen_get_loaded_extensions")}, true, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clearRun();
        QJsonArray script = row.script;
        script.append(echo(Page));
        const HostRun r = run(browserRequest(script), options());
        EXPECT_EQ(stored().size(), row.collected ? 1 : 0);
        EXPECT_EQ(r.response.value("body").toString().contains(Footer), row.bar);
        EXPECT_EQ(r.events("error").size(), row.warnings);
    }

    clearRun();
    const HostRun r = run(browserRequest({call("oxlen_disable", one(QJsonArray{1})),
                                          call("kovo_set_request_mvc", one(QJsonObject{{"a", "b"}})),
                                          call("kovo_set_request_mvc", {"cart"}), call("oxlen_get_loaded_extensions")}),
                          options());
    EXPECT_EQ(r.returnsOf("oxlen_disable"), (QJsonArray{QJsonValue::Null}));
    EXPECT_EQ(r.returnsOf("kovo_set_request_mvc"), (QJsonArray{QJsonValue::Null, false}));
    EXPECT_EQ(r.returnsOf("oxlen_get_loaded_extensions"), (QJsonArray{QJsonArray{}}));
    EXPECT_FALSE(log().contains("oxlen_disable() api function called"));
}

TEST_F(StatmodRequestHost, RemovingEntriesChecksTheIdsFirst)
{
    // Two stored requests, ids 1 and 2.
    run(QJsonArray{browserRequest(), browserRequest()}, options());
    ASSERT_EQ(stored().size(), 2);
    QJsonArray tooMany;
    for (int i = 0; i < 1001; ++i)
        tooMany.append(i + 10);
    QJsonArray thousand;
    for (int i = 0; i < 1000; ++i)
        thousand.append(i + 10);
    const struct {
        const char* name;
        QJsonArray args;
        bool result;
        int left; // stored requests after the call, its own request included
    } rows[] = {
        {"a numeric string among integers", one(QJsonArray{1, 2, "2"}), false, 3},
        {"no elements", one(QJsonArray{}), false, 4},
        {"1001 ids", one(tooMany), false, 5},
        {"1000 ids, none stored", one(thousand), true, 6},
        {"one id", one(QJsonArray{1}), true, 6},
        {"not an array", one("1"), false, 7},
        {"no argument: every request", QJsonArray(), true, 1},
    };
    // The cases run one after the other on what the one before left.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const HostRun r = run(browserRequest({call("oxlen_remove_entries", row.args), echo(Page)}), options());
        EXPECT_EQ(r.returnsOf("oxlen_remove_entries"), (QJsonArray{row.result}));
        EXPECT_EQ(stored().size(), row.left) << log().constData();
    }
    const QList<Stored> left = stored();
    ASSERT_EQ(left.size(), 1);
}

TEST_F(StatmodRequestHost, OxlenIniIsReadAgainOnlyWhenItChanges)
{
    const QString ini = _install.path("etc/conf.d/oxlen.ini");
    // Whole seconds of modification time: the rewritten file is dated later.
    QJsonObject changed = browserRequest();
    changed.insert("before", QJsonArray{QJsonObject{{"elapse_ms", 2000}},
                                        QJsonObject{{"write", ini}, {"content", "oxlen.enable=0\n"}},
                                        QJsonObject{{"touch", ini}}});
    const HostRun r = run(QJsonArray{browserRequest(), browserRequest(), changed}, options());
    EXPECT_EQ(log().count("is modified. Reloading configuration"), 2) << log().constData();
    // The reloadable directives of the same file take the change in the same request start.
    EXPECT_EQ(log().count("Reloadable directives: updated oxlen.enable_extensibility"), 1) << log().constData();
    // The change takes effect from the request that found it.
    EXPECT_TRUE(r.requestResponse(1).value("body").toString().contains(Footer));
    EXPECT_FALSE(r.requestResponse(2).value("body").toString().contains(Footer));
    EXPECT_EQ(stored().size(), 2);
}

TEST_F(StatmodRequestHost, TheToolbarLinksToTheManagementAddress)
{
    const QJsonObject plain = browserRequest();
    QJsonObject secure = plain;
    secure.insert("server", QJsonObject{{"HTTPS", "on"}});
    QJsonObject notSecure = plain;
    notSecure.insert("server", QJsonObject{{"HTTPS", "OFF"}});
    const struct {
        const char* name;
        QJsonObject request;
        const char* sapi;
        const char* oxlenIni;
        const char* pattern;
    } rows[] = {
        {"http", withHeaders(plain, {{"Host", "shop.example:8080"}}), "apache2handler", "oxlen.enable=1\n",
         "^http://shop\\.example:\\d+/KovoServer$"},
        {"https", secure, "apache2handler", "oxlen.enable=1\n", "^https://shop\\.example:\\d+/KovoServer$"},
        {"HTTPS off", notSecure, "apache2handler", "oxlen.enable=1\n", "^http://shop\\.example:\\d+/KovoServer$"},
        {"built-in server", withHeaders(plain, {{"Host", "dev.example:8000"}}), "cli-server", "oxlen.enable=1\n",
         "^http://dev\\.example:\\d+/KovoServer$"},
        {"configured", plain, "apache2handler", "oxlen.enable=1\noxlen.kovoserver_ui_url=https://admin.example/ks\n",
         "^https://admin\\.example/ks$"},
        // The host is the visitor's text: a "%1" in it stays where it is.
        {"percent host", withHeaders(plain, {{"Host", "shop%1.example:8080"}}), "apache2handler", "oxlen.enable=1\n",
         "^http://shop%1\\.example:\\d+/KovoServer$"},
        {"percent host, built-in server", withHeaders(plain, {{"Host", "dev%1.example:8000"}}), "cli-server",
         "oxlen.enable=1\n", "^http://dev%1\\.example:\\d+/KovoServer$"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setOxlenIni(row.oxlenIni);
        const HostRun r = run(row.request, options(QString::fromLatin1(row.sapi)));
        const QString body = r.response.value("body").toString();
        const QRegularExpressionMatch m = QRegularExpression("data-ui=\"([^\"]*)\"").match(body);
        ASSERT_TRUE(m.hasMatch()) << body.toUtf8().constData();
        EXPECT_TRUE(QRegularExpression(row.pattern).match(m.captured(1)).hasMatch()) << m.captured(1).toUtf8().constData();
    }
}

// One worker serves hosts and schemes in turn: each page links to its own
// request's address, escaped as HTML, never to the one before it.
TEST_F(StatmodRequestHost, EachRequestOfAWorkerLinksToItsOwnManagementAddress)
{
    const QJsonObject plain = browserRequest();
    QJsonObject secure = withHeaders(plain, {{"Host", "shop.example"}});
    secure.insert("server", QJsonObject{{"HTTPS", "on"}});
    const struct {
        QJsonObject request;
        const char* pattern;
    } rows[] = {
        {withHeaders(plain, {{"Host", "shop.example"}}), "^http://shop\\.example:\\d+/KovoServer$"},
        {withHeaders(plain, {{"Host", "dev.example:8080"}}), "^http://dev\\.example:\\d+/KovoServer$"},
        {secure, "^https://shop\\.example:\\d+/KovoServer$"},
        {withHeaders(plain, {{"Host", "a&b.example"}}), "^http://a&amp;b\\.example:\\d+/KovoServer$"},
        {withHeaders(plain, {{"Host", "shop.example"}}), "^http://shop\\.example:\\d+/KovoServer$"},
    };
    QJsonArray requests;
    for (const auto& row : rows)
        requests.append(row.request);
    setOxlenIni("oxlen.enable=1\n");
    const HostRun r = run(requests, options());
    for (int i = 0; i < int(sizeof rows / sizeof rows[0]); ++i) {
        SCOPED_TRACE(i);
        const QString body = r.requestResponse(i).value("body").toString();
        const QRegularExpressionMatch m = QRegularExpression("data-ui=\"([^\"]*)\"").match(body);
        ASSERT_TRUE(m.hasMatch()) << body.toUtf8().constData();
        EXPECT_TRUE(QRegularExpression(rows[i].pattern).match(m.captured(1)).hasMatch())
            << m.captured(1).toUtf8().constData();
    }
}

TEST_F(StatmodRequestHost, AnActionRequestAnswersWithTheActionOnly)
{
    QJsonObject action = browserRequest();
    action.insert("method", "POST");
    action.insert("body", "OxlenAction=refresh");
    const struct {
        const char* oxlenIni;
        bool action;
    } rows[] = {
        {"oxlen.enable=1\n", true},
        {"oxlen.enable=1\noxlen.disable_actions=1\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.oxlenIni);
        clearRun();
        setOxlenIni(row.oxlenIni);
        const HostRun r = run(action, options());
        const QString body = r.response.value("body").toString();
        // No action has output here: the page is not sent, nor the toolbar.
        if (row.action) {
            EXPECT_TRUE(body.isEmpty()) << body.toUtf8().constData();
        } else {
            EXPECT_TRUE(body.contains("<p>Cart</p>") && body.contains(Footer)) << body.toUtf8().constData();
        }
        EXPECT_TRUE(log().contains("Found OxlenAction in POST parameters") == row.action);
        EXPECT_EQ(stored().size(), 1);
    }
}

} // namespace
