// All seven extensions of the installation loaded together by the installed
// request host's forked workers, each through the installation's own ini
// file: the monitor's events reach the node's event daemon, the tracer
// traces what a monitor rule asks for, the toolbar collects the page, the
// page cache serves a stored page, the data cache hands a value to another
// worker, sessions live in the session daemon's stand-in, and the issues
// module lists the monitor's issues.

#include "MonitorNode.h"
#include "TestSessionDaemon.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int LongWaitMs = MonitorNode::LongWaitMs;
const QByteArray kBrowserId = "0a0b0c0d-00002756-00000000-00000000-00000001-5e55104e0c1b0e4d9f2a4e51a0c3d7b8";
const char* const Page =
    "<html><head><meta charset=\"utf-8\"><title>Shop</title></head><body><p>Cart</p></body></html>";

/// A browser's request of the shop in the given worker.
QJsonObject browserRequest(int worker, const QString& uri, const QJsonArray& script)
{
    return QJsonObject{{"worker", worker},
                       {"uri", uri},
                       {"file", "/var/www/html/shop/cart.php"},
                       {"headers", QJsonObject{{"Host", "shop"},
                                               {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"},
                                               {"Accept", "text/html,application/xhtml+xml,*/*"}}},
                       {"cookies", QJsonObject{{"PHPSESSID", QString::fromLatin1(kBrowserId)}}},
                       {"returns", QJsonObject{{"curl_exec", QJsonObject{{"return", "accepted"}, {"$duration_ms", 1500}}}}},
                       {"script", script}};
}

/// The shop's catalogue, which the page cache's rule names, without the toolbar.
QJsonObject cachedPage(int worker, const QJsonArray& script)
{
    QJsonObject request = browserRequest(worker, "/catalogue", script);
    request.insert("cookies", QJsonObject{{"OxlenDisable", "1"}});
    return request;
}

/// A slow call the installed rules report, and that the operator's rule traces.
QJsonObject slowPayment()
{
    return QJsonObject{{"call", "pay"},
                       {"file", "/var/www/html/shop/payment.php"},
                       {"def_line", 10},
                       {"body", QJsonArray{hostCall("curl_init", {"https://pay.example/charge"}), hostCall("curl_exec", {1})}}};
}

bool shareWithWorkers(const MonitorNode& node, const char* relative, mode_t mode)
{
    const QByteArray file = QFile::encodeName(node.path(QLatin1String(relative)));
    return ::chown(file.constData(), uid_t(-1), gid_t(node.worker().gid)) == 0 && ::chmod(file.constData(), mode) == 0;
}

/// The rows of a query on an SQLite file of the node.
int countRows(const QString& file, const QString& select)
{
    int count = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("together"));
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(select) && query.next())
                count = query.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("together"));
    return count;
}

QString headerValue(const QJsonObject& response, const QString& name)
{
    for (const QJsonValue& h : response.value("headers").toArray())
        if (h.toString().startsWith(name + QStringLiteral(": ")))
            return h.toString().mid(name.size() + 2);
    return QString();
}

} // namespace

TEST(ExtensionsTogetherRoad, EachOfTheSevenStillDoesItsJob)
{
    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();

    // Every extension of the installation in the workers' scan directory
    // (monitor.ini and calltrace.ini are there already), read in name order
    // as PHP reads it: the tracer before the monitor, as it demands.
    const QString scanDir = QDir::cleanPath(node.path("../php/worker.d"));
    for (const char* ini : {"pagecache.ini", "datacache.ini", "sc.ini", "statistics.ini", "monitor_ui.ini"})
        ASSERT_TRUE(QFile::link(node.path(QStringLiteral("etc/conf.d/") + QLatin1String(ini)),
                                scanDir + QLatin1Char('/') + QLatin1String(ini)))
            << ini;
    // What the GUI and the agent would have done: the page cache's rules,
    // the toolbar's collection switched on, the slow call's rule tracing.
    node.writeFile("etc/pagecache_rules.xml",
                   "<?xml version=\"1.0\"?><cache_settings><dont_cache/><cache>"
                   "<url schema=\"http\" host=\"shop\" path=\"catalogue\" match_type=\"exact\" id=\"1\" "
                   "lifetime=\"600\"><name>catalogue</name></url>"
                   "<response_rule app_id=\"-1\" response_codes=\"200\"/></cache></cache_settings>");
    node.setDirectives("etc/conf.d/statistics.ini", {{"kovo_statistics.enable", "1"}});
    node.setRuleTracing(QStringLiteral("Slow Function Execution"));
    // What the installer leaves: the databases the workers write to and the
    // session secret in the web server's group.
    ASSERT_TRUE(shareWithWorkers(node, "var/db", 0775));
    ASSERT_TRUE(shareWithWorkers(node, "var/db/pagecache_purge.db", 0660));
    ASSERT_TRUE(shareWithWorkers(node, "etc/sessd.secret", 0640));

    TestSessionDaemon sessions;
    sessions.setCredential(node.readFile("etc/sessd.secret").trimmed());
    const QString socket = node.tmp() + "/sessd.sock";
    ASSERT_TRUE(sessions.listenUnix(socket));
    ASSERT_TRUE(shareWithWorkers(node, "tmp/sessd.sock", 0770));
    ASSERT_TRUE(sessions.start());
    ASSERT_TRUE(node.startEventd()) << node.eventdLog().toStdString();

    const QJsonArray requests{
        // The cart: a session, a slow payment, a value for the next worker, the page.
        browserRequest(1, "/shop/cart.php",
                       {QJsonObject{{"session_start", true}},
                        QJsonObject{{"set", "_SESSION"}, {"key", "user"}, {"value", "ann"}}, slowPayment(),
                        hostCall("kovo_shm_cache_store", {"shop::cart", "2 books"}), QJsonObject{{"echo", Page}}}),
        // The same in another worker: the rule traces its second occurrence.
        browserRequest(2, "/shop/cart.php",
                       {QJsonObject{{"session_start", true}}, QJsonObject{{"read", "_SESSION"}, {"key", "user"}},
                        slowPayment(), hostCall("kovo_shm_cache_fetch", {"shop::cart"}), QJsonObject{{"echo", Page}}}),
        // A cached page stored by one worker, served by the other; the
        // toolbar, which holds a page back until its own request end, is
        // asked off for it.
        cachedPage(1, {QJsonObject{{"echo", "the catalogue"}}}),
        cachedPage(2, {QJsonObject{{"echo", "script ran"}}}),
    };
    const TestKovoHost::Result r = node.runWorkers(requests, true);
    ASSERT_EQ(r.exitCode, 0) << hostDump(r);
    EXPECT_TRUE(r.disabledReasons().isEmpty()) << hostDump(r);
    const QJsonArray results = r.output.value("requests").toArray();
    ASSERT_EQ(results.size(), requests.size()) << hostDump(r);

    // Sessions: the user set in one worker is read in the other, through the daemon.
    EXPECT_EQ(r.events("read", 1).at(0).toObject().value("value"), QJsonValue("ann")) << hostDump(r);
    EXPECT_EQ(sessions.sessionData(kBrowserId), QByteArray("user|s:3:\"ann\";"));
    // The data cache.
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_fetch", 1), QJsonArray{"2 books"}) << hostDump(r);
    // The page cache.
    EXPECT_EQ(r.requestResponse(3).value("body").toString(), QStringLiteral("the catalogue"))
        << node.readFile("var/log/pagecache.log").constData();
    // The toolbar: the page's id header, and the page collected in its store.
    EXPECT_FALSE(headerValue(r.requestResponse(0), "Oxlen-ID").isEmpty()) << hostDump(r);
    EXPECT_TRUE(TransportTest::waitUntil(
        [&] {
            return countRows(node.path("var/db/reqbar.db"), QStringLiteral("SELECT COUNT(*) FROM reqbar_requests")) >= 2;
        },
        LongWaitMs))
        << node.readFile("var/log/oxlen.log").constData();
    // The tracer: the second occurrence of the slow call is traced and dumped.
    const QJsonArray traced = r.returnsOf(QStringLiteral("kovo_calltrace_event"), 1);
    ASSERT_EQ(traced.size(), 1) << hostDump(r);
    const QString dump = traced.at(0).toArray().at(2).toString();
    EXPECT_TRUE(QFile::exists(node.path("var/calltrace/") + QFileInfo(dump).fileName())) << dump.toStdString();
    // The monitor: the slow calls reach the event daemon as an issue...
    ASSERT_TRUE(TransportTest::waitUntil(
        [&] { return !node.sqliteColumn(QStringLiteral("SELECT id FROM issues")).isEmpty(); }, LongWaitMs))
        << node.eventdLog().toStdString();
    // ...that the issues module, loaded beside the others, counts.
    const TestKovoHost::Result listing =
        node.runWorkers({QJsonObject{{"worker", 1}, {"script", QJsonArray{hostCall("kovo_monitor_get_issues_count")}}}},
                        true);
    ASSERT_EQ(listing.exitCode, 0) << hostDump(listing);
    EXPECT_GE(listing.returnsOf("kovo_monitor_get_issues_count").at(0).toInt(), 1) << hostDump(listing);
    EXPECT_EQ(node.stopEventd(), 0) << node.eventdLog().toStdString();
}
