// The toolbar on a fresh installation, from a browser's request to the
// stores: the installed request host's forked workers load the statistics
// extension beside the monitor and the tracer, each through the
// installation's own ini file. The page gets the toolbar; the toolbar store
// holds the request's errors, queries (bound secrets masked), function
// statistics, backtraces, exceptions, extension rows and I/O times; the
// monitor's events still reach the event daemon and the tracer still traces;
// the workers' per-URL dump reaches urlscope.db through the deployment
// daemon, run as the installed program; and a request whose toolbar access
// is refused gets no toolbar and leaves nothing in the store.
//
// Built twice: with KOVO_TEST_MARIADB the script also runs mysqli and
// PDO-MySQL queries against the MariaDB server of tests/support.

#include "KApmAggregatedRecordsList.h"
#include "MonitorNode.h"
#include "TestFiles.h"
#include "TestSqlScript.h"
#include "TransportTestSupport.h"
#ifdef KOVO_TEST_MARIADB
#include "TestMariaDb.h"
#endif

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int LongWaitMs = MonitorNode::LongWaitMs;
const char* const Token = "shop-dev_1";
const char* const Secret = "hunter2";
const char* const Page =
    "<html><head><meta charset=\"utf-8\"><title>Shop</title></head><body><p>Cart</p></body></html>";
const char* const Footer = "<div id=\"reqbar\"";

QJsonObject var(const char* name)
{
    return QJsonObject{{"$var", name}};
}

QJsonObject on(const char* object, const char* method, const QJsonArray& args = QJsonArray(),
               const char* as = nullptr)
{
    QJsonObject step{{"call", method}, {"on", object}, {"args", args}, {"use_result", true}};
    if (as)
        step.insert("as", as);
    return step;
}

/// Rows as one text, one line each, so that a failure shows them.
std::string lines(const QStringList& rows)
{
    return rows.join(QLatin1Char('\n')).toStdString();
}

QString headerValue(const QJsonObject& response, const QString& name)
{
    for (const QJsonValue& h : response.value("headers").toArray())
        if (h.toString().startsWith(name + QStringLiteral(": ")))
            return h.toString().mid(name.size() + 2);
    return QString();
}

/// When the latest per-URL slot of the dumps in `dir` ends (seconds since
/// the epoch, slots of one second); 0 when the dumps hold none.
qint64 latestSlotEnd(const QString& dir)
{
    qint64 end = 0;
    for (const QString& name : QDir(dir).entryList({QStringLiteral("*.kurlscp")}, QDir::Files)) {
        KApmAggregatedRecordsList records;
        records.fromByteArray(TestFiles::read(dir + QLatin1Char('/') + name));
        for (qint64 from : records.getFromTimes())
            end = qMax(end, from + 1);
    }
    return end;
}

/// The rows of a query on an SQLite file, each as "a|b|c"; empty when the
/// file or the table is missing.
QStringList sqliteRows(const QString& file, const QString& select)
{
    QStringList found;
    if (!QFileInfo::exists(file))
        return found;
    static int connections = 0;
    const QString name = QStringLiteral("toolbar-road-") + QString::number(++connections);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(select))
                while (query.next()) {
                    QStringList columns;
                    for (int i = 0; i < query.record().count(); ++i)
                        columns << query.value(i).toString();
                    found << columns.join(QLatin1Char('|'));
                }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return found;
}

class ToolbarRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_node.isValid()) << _node.error().toStdString();
#ifdef KOVO_TEST_MARIADB
        ASSERT_TRUE(_maria.isAvailable()) << "the MariaDb fixture did not start";
#endif
        // The toolbar in the workers' scan directory beside the tracer and
        // the monitor (read in name order, as PHP reads it).
        ASSERT_TRUE(QFile::link(_node.path("etc/conf.d/statistics.ini"),
                                QDir::cleanPath(_node.path("../php/worker.d/statistics.ini"))));
        // What the GUI and the agent would have written: selective access
        // with the developer's token, an inspection extension, per-URL slots
        // of one second (so that a slot is over soon after the workers end)
        // and the slow call's rule tracing.
        _node.setDirectives("etc/conf.d/oxlen.ini",
                            {{"oxlen.enable", "2"}, {"oxlen.extensions_dir", QFile::encodeName(_node.path("ext"))}});
        _node.writeFile("etc/oxlen_selective_access.json",
                        QByteArray("[{\"name\":\"dev\",\"token\":\"") + Token + "\",\"inject\":1,\"run_actions\":0}]");
        _node.setDirectives("etc/conf.d/url_scope.ini",
                            {{"kovo_url_scope.daily_interval", "1"}, {"kovo_url_scope.log_verbosity_level", "5"}});
        _node.setRuleTracing(QStringLiteral("Slow Function Execution"));
        // The shop's inspection extension watches its stock reservation and
        // keeps a row per reservation.
        _node.writeFile("ext/shop/oxlen.php", R"([
          {"new": "OxlenExtension", "args": ["shop", true], "as": "ext"},
          {"call": "traceFunction", "on": "ext", "args": ["reserveStock",
            {"$closure": [], "params": ["ctx", "storage"]},
            {"$closure": [{"set": "storage", "key": "reservations", "value": {"r1": {"item": "book"}}}],
             "params": ["ctx", "storage"]}]}
        ])");
        // What the installer leaves: the databases in the web server's
        // group. The shop's own data is the application's.
        for (const char* dir : {"var/db", "var/shop"}) {
            ASSERT_TRUE(QDir().mkpath(_node.path(QLatin1String(dir))));
            share(dir, 02775);
        }
        QString error;
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
            shopDb(), QStringLiteral("CREATE TABLE customers (name TEXT, password TEXT)"), &error))
            << error.toStdString();
        share("var/shop/shop.db", 0660);
        _node.writeFile("var/shop/stock.txt", QByteArray(4096, 's'));
        ASSERT_TRUE(_node.startEventd()) << _node.eventdLog().toStdString();
    }

    void TearDown() override
    {
        if (_apd && _apd->state() != QProcess::NotRunning) {
            _apd->kill();
            _apd->waitForFinished(LongWaitMs);
        }
    }

    void share(const char* relative, mode_t mode) const
    {
        const QByteArray file = QFile::encodeName(_node.path(QLatin1String(relative)));
        ASSERT_EQ(::chown(file.constData(), uid_t(-1), gid_t(_node.worker().gid)), 0) << relative;
        ASSERT_EQ(::chmod(file.constData(), mode), 0) << relative;
    }

    QString shopDb() const { return _node.path("var/shop/shop.db"); }
    QString reqbarDb() const { return _node.path("var/db/reqbar.db"); }
    QStringList store(const QString& select) const { return sqliteRows(reqbarDb(), select); }

    /// The queries the application runs: PDO over its SQLite file, and
    /// with the MariaDB server mysqli and PDO-MySQL too. Every statement
    /// binds a secret the toolbar must not keep.
    QJsonArray queries() const
    {
        QJsonArray steps{
            QJsonObject{{"new", "PDO"}, {"args", QJsonArray{"sqlite:" + shopDb()}}, {"as", "lite"}},
            on("lite", "prepare", {"insert into customers (name, password) values (:name, :password)"}, "add"),
            on("add", "bindValue", {":name", "ann"}),
            on("add", "bindValue", {":password", Secret}),
            on("add", "execute"),
            on("lite", "query", {"select name from customers"}, "all"),
            on("all", "fetchAll", {2}),
        };
#ifdef KOVO_TEST_MARIADB
        const QJsonArray steps2{
            QJsonObject{{"new", "mysqli"},
                        {"args", QJsonArray{_maria.host(), _maria.user(), _maria.password(), _maria.database(),
                                            _maria.port(), _maria.socket()}},
                        {"as", "link"}},
            on("link", "query", {"create table if not exists orders (id int, note varchar(80))"}),
            on("link", "prepare", {"insert into orders (id, note) values (?, ?)"}, "ins"),
            on("ins", "bind_param", {"is", 17, QStringLiteral("token=") + Secret}),
            on("ins", "execute"),
            QJsonObject{{"new", "PDO"},
                        {"args", QJsonArray{QStringLiteral("mysql:host=%1;port=%2;dbname=%3")
                                                .arg(_maria.host())
                                                .arg(_maria.port())
                                                .arg(_maria.database()),
                                            _maria.user(), _maria.password()}},
                        {"as", "maria"}},
            on("maria", "prepare", {"select count(*) from orders where note <> :api_token"}, "count"),
            on("count", "bindValue", {":api_token", Secret}),
            on("count", "execute"),
        };
        for (const QJsonValue& step : steps2)
            steps.append(step);
#endif
        return steps;
    }

    /// The shop's cart as a browser asks for it in the given worker, with
    /// the cookie of the developer's toolbar token (or of the one given).
    QJsonObject cartRequest(int worker, const QString& uri, const QString& token = QLatin1String(Token)) const
    {
        QJsonArray script = queries();
        const QJsonArray rest{
            // A warning inside a helper: its backtrace names the helper.
            QJsonObject{{"call", "checkStock"},
                        {"file", "/var/www/html/shop/stock.php"},
                        {"def_line", 4},
                        {"body", QJsonArray{QJsonObject{{"error", "E_WARNING"}, {"message", "stock running low"}}}}},
            QJsonObject{{"try", QJsonArray{QJsonObject{{"throw", "RuntimeException"}, {"message", "out of stock"},
                                                      {"code", 7}}}},
                        {"catch", "RuntimeException"},
                        {"handler", QJsonArray{}}},
            // A local file read.
            QJsonObject{{"call", "fopen"}, {"args", QJsonArray{_node.path("var/shop/stock.txt"), "r"}}, {"as", "f"}},
            QJsonObject{{"call", "fread"}, {"args", QJsonArray{var("f"), 64}}},
            QJsonObject{{"call", "fclose"}, {"args", QJsonArray{var("f")}}},
            // The function the inspection extension watches.
            QJsonObject{{"call", "reserveStock"},
                        {"args", QJsonArray{"book"}},
                        {"file", "/var/www/html/shop/stock.php"},
                        {"def_line", 20},
                        {"body", QJsonArray{QJsonObject{{"elapse_us", 200}}, QJsonObject{{"return", true}}}}},
            // The slow payment the monitor reports and its rule traces.
            QJsonObject{{"call", "pay"},
                        {"file", "/var/www/html/shop/payment.php"},
                        {"def_line", 10},
                        {"body", QJsonArray{hostCall("curl_init", {"https://pay.example/charge"}),
                                            hostCall("curl_exec", {1})}}},
            QJsonObject{{"echo", Page}},
        };
        for (const QJsonValue& step : rest)
            script.append(step);
        return QJsonObject{
            {"worker", worker},
            {"uri", uri},
            {"cookies", QJsonObject{{"ncabt", token}}},
            {"file", "/var/www/html/shop/cart.php"},
            {"headers", QJsonObject{{"Host", "shop.example"},
                                    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"},
                                    {"Accept", "text/html,application/xhtml+xml,*/*"}}},
            {"returns", QJsonObject{{"curl_exec", QJsonObject{{"return", "accepted"}, {"$duration_ms", 1500}}}}},
            {"script", script},
        };
    }

    /// The installed deployment daemon, in the foreground, as the node agent starts it.
    bool startApd()
    {
        _apd.reset(new QProcess);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), _node.tmp());
        _apd->setProcessEnvironment(env);
        _apd->setProcessChannelMode(QProcess::ForwardedChannels);
        _node.startProgram(*_apd, _node.path("bin/apd"), {QStringLiteral("-e"), _node.path("etc/apd.ini")});
        return _apd->waitForStarted(LongWaitMs);
    }
    int stopApd()
    {
        ::kill(pid_t(_apd->processId()), SIGTERM);
        if (!_apd->waitForFinished(LongWaitMs) || _apd->exitStatus() != QProcess::NormalExit)
            return -1;
        return _apd->exitCode();
    }
    bool apdRunning() const { return _apd && _apd->state() != QProcess::NotRunning; }
    QString apdLogs() const
    {
        return QString::fromUtf8(_node.readFile("var/log/apd.log").right(3000) +
                                 _node.readFile("var/log/url_scope_daemon.log").right(5000));
    }

    MonitorNode _node;
#ifdef KOVO_TEST_MARIADB
    TestMariaDb _maria;
#endif
    std::unique_ptr<QProcess> _apd;
};

TEST_F(ToolbarRoad, ARequestCarriesTheToolbarFillsTheStoresAndTheOthersStillWork)
{
    const QJsonArray requests{
        cartRequest(1, QStringLiteral("/shop/cart.php")),
        // The same in another worker: the rule traces the slow call's second occurrence.
        cartRequest(2, QStringLiteral("/shop/cart.php")),
        // A token the node does not know: the toolbar is refused.
        cartRequest(1, QStringLiteral("/shop/refused.php"), QStringLiteral("stolen")),
    };
    const TestKovoHost::Result r = _node.runWorkers(requests, true);
    ASSERT_EQ(r.exitCode, 0) << hostDump(r);
    // The three extensions loaded together: none was turned off.
    EXPECT_TRUE(r.disabledReasons().isEmpty()) << hostDump(r);
    ASSERT_EQ(r.output.value("requests").toArray().size(), requests.size()) << hostDump(r);

    // The page: its id header, the toolbar's header and footer with that id.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject response = r.requestResponse(i);
        const QString pageId = headerValue(response, "Oxlen-ID");
        ASSERT_FALSE(pageId.isEmpty()) << hostDump(r);
        const QString body = response.value("body").toString();
        EXPECT_TRUE(body.contains("<p>Cart</p>")) << body.toStdString();
        const int header = body.indexOf("<script>");
        const int footer = body.indexOf(Footer);
        EXPECT_GT(header, body.indexOf("<head>")) << body.toStdString();
        EXPECT_LT(header, body.indexOf("</head>")) << body.toStdString();
        EXPECT_GT(footer, body.indexOf("<p>Cart</p>")) << body.toStdString();
        EXPECT_LT(footer, body.indexOf("</body>")) << body.toStdString();
        EXPECT_TRUE(body.contains("data-page-id=\"" + pageId + "\"")) << body.toStdString();
    }
    // Refused: the application's page as it made it, no toolbar, no page id.
    const QString refused = r.requestResponse(2).value("body").toString();
    EXPECT_TRUE(refused.endsWith(QLatin1String(Page))) << refused.toStdString();
    EXPECT_FALSE(refused.contains(QLatin1String(Footer))) << refused.toStdString();
    EXPECT_FALSE(refused.contains(QLatin1String("<script>"))) << refused.toStdString();
    EXPECT_TRUE(headerValue(r.requestResponse(2), "Oxlen-ID").isEmpty()) << hostDump(r);

    // The store: the two requests the toolbar took, and nothing of the refused one.
    const QString log = QString::fromUtf8(_node.readFile("var/log/oxlen.log").right(6000));
    const QStringList urls = store("select u.url from reqbar_requests r join reqbar_requests_urls u on u.id = r.url_id");
    EXPECT_EQ(lines(urls), lines({"http://shop.example:80/shop/cart.php", "http://shop.example:80/shop/cart.php"}))
        << log.toStdString();
    EXPECT_TRUE(store("select url from reqbar_requests_urls where url like '%refused%'").isEmpty());

    // Errors with their backtraces, exceptions with theirs.
    const QStringList errors = store("select l.message || '|' || l.type || '|' || b.backtrace from reqbar_log_entries l "
                                     "join reqbar_backtrace b on b.id = l.backtrace_id");
    ASSERT_EQ(errors.size(), 2) << lines(store("select message from reqbar_log_entries")) << log.toStdString();
    for (const QString& e : errors) {
        EXPECT_TRUE(e.startsWith("stock running low|E_WARNING|")) << e.toStdString();
        EXPECT_TRUE(e.contains("checkStock")) << e.toStdString();
    }
    EXPECT_EQ(lines(store("select e.class_type || '|' || e.exception_text || '|' || e.exception_code from "
                          "reqbar_exceptions e join reqbar_backtrace b on b.id = e.backtrace_id")),
              lines({"RuntimeException|out of stock|7", "RuntimeException|out of stock|7"}));

    // Queries with their values written in, the secrets masked.
    const QStringList sql = store("select resolved_statement || '|' || status from reqbar_sql_queries q "
                                  "join reqbar_requests r on r.id = q.request_id where r.id = (select min(id) from "
                                  "reqbar_requests) order by q.id");
    QStringList expected{"insert into customers (name, password) values ('ann', '****')|1",
                         "select name from customers|1"};
#ifdef KOVO_TEST_MARIADB
    expected << "create table if not exists orders (id int, note varchar(80))|1"
             // A value masked by its pattern stands bare, one masked by its name as the literal it was.
             << "insert into orders (id, note) values (17, ****)|1"
             << "select count(*) from orders where note <> '****'|1";
#endif
    EXPECT_EQ(lines(sql), lines(expected)) << log.toStdString();
    const QString everything =
        store("select group_concat(resolved_statement, ' ') from reqbar_sql_queries").join(' ') +
        store("select group_concat(prepared_statement, ' ') from reqbar_sql_statements").join(' ') +
        store("select group_concat(data, ' ') from reqbar_superglobals_data").join(' ');
    EXPECT_FALSE(everything.contains(QLatin1String(Secret))) << everything.toStdString();
#ifdef KOVO_TEST_MARIADB
    EXPECT_FALSE(everything.contains(_maria.password())) << everything.toStdString();
#endif

    // Function statistics, the inspection extension's rows, and the times.
    EXPECT_EQ(lines(store("select times_called || '|' || filename from reqbar_functions_stats where "
                          "function_name = 'reserveStock'")),
              lines({"1|/var/www/html/shop/stock.php", "1|/var/www/html/shop/stock.php"}));
    EXPECT_EQ(lines(store("select namespace || '|' || data_type || '|' || row_index from reqbar_user_data")),
              lines({"shop|reservations|r1", "shop|reservations|r1"}));
    const QStringList times = store("select b.local_time, b.database_time from reqbar_processing_breakdown b");
    ASSERT_EQ(times.size(), 2) << lines(times);
    for (const QString& t : times) {
        EXPECT_GT(t.section('|', 0, 0).toLongLong(), 0) << t.toStdString();
        EXPECT_GT(t.section('|', 1, 1).toLongLong(), 0) << t.toStdString();
    }

    // The tracer: the slow call's second occurrence is traced and dumped.
    const QJsonArray traced = r.returnsOf(QStringLiteral("kovo_calltrace_event"), 1);
    ASSERT_EQ(traced.size(), 1) << hostDump(r);
    const QString dump = traced.at(0).toArray().at(2).toString();
    EXPECT_TRUE(QFile::exists(_node.path("var/calltrace/") + QFileInfo(dump).fileName())) << dump.toStdString();
    // The monitor: the slow calls reach the event daemon as an issue.
    EXPECT_TRUE(TransportTest::waitUntil(
        [&] {
            return !_node.sqliteColumn(QStringLiteral("SELECT id FROM issues")).isEmpty() || !_node.eventdRunning();
        },
        LongWaitMs))
        << _node.eventdLog().toStdString();
    EXPECT_FALSE(_node.sqliteColumn(QStringLiteral("SELECT id FROM issues")).isEmpty()) << _node.eventdLog().toStdString();

    // The per-URL statistics: the workers wrote their slot as they ended;
    // the deployment daemon moves it into urlscope.db, which the node agent
    // creates from the installation's script.
    const QString urlScope = _node.path("var/url_scope");
    const QStringList dumps = QDir(urlScope).entryList({QStringLiteral("*.kurlscp")}, QDir::Files);
    ASSERT_FALSE(dumps.isEmpty()) << _node.readFile("var/log/url_scope.log").right(4000).constData();
    const QString urlScopeDb = _node.path("var/db/urlscope.db");
    QString error;
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(urlScopeDb, _node.path("share/urlscope_sqlite_create_database.sql"),
                                               &error))
        << error.toStdString();
    // The daemon writes a slot once it is over by its clock, and looks again
    // ten seconds later; the workers' clocks ran ahead of it by the scripted
    // durations. The daemon starts once the real clock has passed their
    // slots, so that its first pass writes them all.
    const qint64 slotsEnd = latestSlotEnd(urlScope);
    ASSERT_GT(slotsEnd, 0);
    ASSERT_TRUE(
        TransportTest::waitUntil([slotsEnd] { return QDateTime::currentSecsSinceEpoch() >= slotsEnd; }, LongWaitMs));
    ASSERT_TRUE(startApd());
    const QString select = QStringLiteral(
        "select r.samples from urlscope_requests_daily r join urlscope_resources_dictionary d on d.id = "
        "r.resource_id where d.resource_string like '%\"shop.example/shop/cart.php\"%'");
    // The two requests may fall into two slots.
    int total = 0;
    EXPECT_TRUE(TransportTest::waitUntil(
        [&] {
            total = 0;
            for (const QString& samples : sqliteRows(urlScopeDb, select))
                total += samples.toInt();
            return total >= 2 || !apdRunning();
        },
        LongWaitMs))
        << apdLogs().toStdString();
    ASSERT_TRUE(apdRunning()) << apdLogs().toStdString();
    EXPECT_EQ(total, 2) << apdLogs().toStdString();
    // Once written, the dump files are gone.
    EXPECT_TRUE(TransportTest::waitUntil(
        [&] {
            return QDir(urlScope).entryList({QStringLiteral("*.kurlscp")}, QDir::Files).isEmpty() &&
                   QDir(urlScope + QStringLiteral("/.taken")).entryList(QDir::Files).isEmpty();
        },
        LongWaitMs))
        << apdLogs().toStdString();
    EXPECT_EQ(stopApd(), 0) << apdLogs().toStdString();
    EXPECT_EQ(_node.stopEventd(), 0) << _node.eventdLog().toStdString();
}

} // namespace
