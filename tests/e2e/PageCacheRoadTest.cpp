// The page cache from the GUI's rules to a page served by another worker, on
// a fresh installation: the GUI's rules rows and its task make the node
// agent write pagecache_rules.xml; the installed request host's forked
// workers load the installed page cache through the installation's
// pagecache.ini; a page one worker stored is served by another with its
// headers; a purge rule keeps exactly the pages it names from being served;
// the GUI's removal task reaches the node's internal web server; the cache
// cleaner the host forks removes a page once its lifetime is over; the
// workers read the global directives file as a daemon does, and load the
// installed extensions also through links in another folder.

#include "GuiDatabase.h"
#include "MonitorNode.h"
#include "NodeAgent.h"
#include "SessionProtocol.h"
#include "TestFiles.h"
#include "TestSessionDaemon.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
using TransportTest::waitUntil;

QJsonObject echo(const QString& text)
{
    return QJsonObject{{"echo", text}};
}

/// A GET of the shop's site in the given worker.
QJsonObject get(int worker, const QString& uri, const QJsonArray& script)
{
    QJsonArray headers;
    headers.append(QJsonValue(QJsonArray{"Host", "shop"}));
    return QJsonObject{{"worker", worker}, {"uri", uri}, {"headers", headers}, {"script", script}};
}

QString headerValue(const TestKovoHost::Result& r, int request, const QString& name)
{
    for (const QJsonValue& h : r.requestResponse(request).value("headers").toArray())
        if (h.toString().startsWith(name + QStringLiteral(": ")))
            return h.toString().mid(name.size() + 2);
    return QString();
}

QString bodyOf(const TestKovoHost::Result& r, int request)
{
    return r.requestResponse(request).value("body").toString();
}

class PageCacheRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(node.isValid()) << node.error().toStdString();
        ASSERT_TRUE(NodeAgent::installPhp(node));
        // What the install step leaves for the page cache: the rules schema
        // beside the rules file and the purge database.
        ASSERT_TRUE(QFile::exists(node.path("etc/pagecache_rules_schema.xsd")));
        ASSERT_TRUE(QFile::exists(node.path("var/db/pagecache_purge.db")));
        // What the installer leaves: the purge database (and its directory,
        // for SQLite's journal) shared with the workers' group.
        for (const char* shared : {"var/db", "var/db/pagecache_purge.db"}) {
            const QByteArray file = QFile::encodeName(node.path(QLatin1String(shared)));
            ASSERT_EQ(::chown(file.constData(), uid_t(-1), gid_t(node.worker().gid)), 0) << shared;
        }
        ASSERT_EQ(::chmod(QFile::encodeName(node.path("var/db")).constData(), 0775), 0);
        const QString scanDir = QDir::cleanPath(node.path("../php/worker.d"));
        ASSERT_TRUE(QFile::link(node.path("etc/conf.d/pagecache.ini"), scanDir + "/pagecache.ini"));
        node.setDirectives("etc/conf.d/pagecache.ini", {{"kovo_pagecache.log_verbosity_level", "5"}});
    }

    /// Starts the agent and hands it the GUI's rules: two pages of the shop,
    /// each split by its URI.
    void bringUpWithRules(NodeAgent& agent, const GuiDatabase& gui)
    {
        ASSERT_TRUE(agent.start());
        ASSERT_TRUE(agent.waitUntilUp()) << agent.log().toStdString();
        for (const char* path : {"page", "other"})
            ASSERT_TRUE(gui.exec(QStringLiteral("INSERT INTO NCA_PAGECACHE_RULES (APP_ID, NAME, ENABLED, META_XML) "
                                                "VALUES (-1, '%1', 1, '<url schema=\"http\" host=\"shop\" "
                                                "path=\"%1\" match_type=\"exact\" lifetime=\"600\"><name>%1</name>"
                                                "<split_by><split_condition global=\"_SERVER[REQUEST_URI]\" "
                                                "value=\"\"/></split_by></url>')")
                                     .arg(QLatin1String(path))))
                << gui.error().toStdString();
        ASSERT_TRUE(gui.exec("INSERT INTO NCA_PAGECACHE_RESPONSE_CODES (APP_ID, CODES) VALUES (-1, '200')"))
            << gui.error().toStdString();
        const qint64 task = gui.insertTask(0, 26);
        ASSERT_GT(task, 0) << gui.error().toStdString();
        ASSERT_TRUE(waitForTaskDone(gui, task)) << agent.log().toStdString();
        const QString rules = QString::fromUtf8(node.readFile("etc/pagecache_rules.xml"));
        ASSERT_TRUE(rules.contains("path=\"page\"") && rules.contains("path=\"other\""))
            << rules.toStdString() << agent.log().toStdString();
    }

    static bool waitForTaskDone(const GuiDatabase& gui, qint64 sequence)
    {
        return waitUntil(
            [&] {
                return gui.value(QStringLiteral("SELECT count(*) FROM NCA_TASKS WHERE NCA_TASKS_SEQUENCE = %1")
                                     .arg(sequence)) == QLatin1String("0");
            },
            LongWaitMs);
    }

    QString log() const { return QString::fromUtf8(node.readFile("var/log/pagecache.log")); }

    MonitorNode node;
};

} // namespace

TEST_F(PageCacheRoad, TheGuisRulesLetOneWorkerStoreAPageAnotherServesAndAPurgeNamesExactlyItsPage)
{
    NodeAgent agent(node);
    GuiDatabase gui(node);
    bringUpWithRules(agent, gui);

    const QJsonArray requests{
        get(1, "/page", {QJsonObject{{"header", "X-Shop: 7"}}, echo("the page")}),
        get(2, "/page", {echo("script ran")}),
        get(1, "/other", {echo("the other page")}),
        get(2, "/other", {echo("script ran")}),
        // A purge rule for one page, made in one worker...
        get(1, "/admin", {QJsonObject{{"call", "page_cache_purge"},
                                      {"args", QJsonArray{QJsonObject{{"url", "http://shop/page"}}}}}}),
        // ...is read by the other: the page it names runs again, the other is still served.
        get(2, "/page", {echo("the page anew")}),
        get(2, "/other", {echo("script ran")}),
    };
    const TestKovoHost::Result r = node.runWorkers(requests, true);
    ASSERT_EQ(r.exitCode, 0) << hostDump(r);
    ASSERT_TRUE(r.disabledReasons().isEmpty()) << hostDump(r);
    const QJsonArray results = r.output.value("requests").toArray();
    ASSERT_EQ(results.size(), requests.size()) << hostDump(r);
    EXPECT_NE(results[0].toObject().value("pid"), results[1].toObject().value("pid"));

    EXPECT_EQ(bodyOf(r, 1), QStringLiteral("the page")) << hostDump(r) << log().toStdString();
    EXPECT_EQ(headerValue(r, 1, "X-Shop"), QStringLiteral("7")) << "the stored headers come with the page";
    EXPECT_EQ(headerValue(r, 1, "Last-Modified"), headerValue(r, 0, "Last-Modified"));
    EXPECT_EQ(bodyOf(r, 3), QStringLiteral("the other page"));

    EXPECT_EQ(r.returnsOf("page_cache_purge", 4), QJsonArray{true}) << hostDump(r);
    EXPECT_EQ(bodyOf(r, 5), QStringLiteral("the page anew")) << log().toStdString();
    EXPECT_EQ(bodyOf(r, 6), QStringLiteral("the other page")) << "the purge names one page only";
}

// The workers' extensions and a daemon read one global directives file
// alike: lines without "=" before kovo.log_dir (a word line, and one with a
// double quote that the engine's own parser refuses) cost those lines only,
// both write their logs into the log directory, and both say the same.
TEST_F(PageCacheRoad, TheWorkersAndADaemonReadTheGlobalFileAlikePastLinesWithoutEquals)
{
    QList<QByteArray> lines = node.readFile("etc/KovoGlobalDirectives.ini").split('\n');
    ASSERT_GT(lines.size(), 6);
    lines.insert(4, "kovo.log_dir /var/log/elsewhere");
    lines.insert(5, "kovo.log_dir \"/var/log/elsewhere\"");
    int logDirLine = 0;
    while (logDirLine < lines.size() && !lines[logDirLine].startsWith("kovo.log_dir="))
        ++logDirLine;
    ASSERT_GT(logDirLine, 5) << "kovo.log_dir comes after the lines without \"=\"";
    node.writeFile("etc/KovoGlobalDirectives.ini", lines.join('\n'));
    node.writeFile("etc/pagecache_rules.xml", "<?xml version=\"1.0\"?><cache_settings><dont_cache/><cache/></cache_settings>");
    const QString file = node.installedPath("etc/KovoGlobalDirectives.ini");
    const QStringList said{
        QStringLiteral("%1:5: \"kovo.log_dir /var/log/elsewhere\" is no name=value line; it is not used").arg(file),
        QStringLiteral("%1:6: \"kovo.log_dir \"/var/log/elsewhere\"\" is no name=value line; it is not used").arg(file)};

    const TestKovoHost::Result r = node.runWorkers({get(1, "/page", {echo("the page")})});
    ASSERT_EQ(r.exitCode, 0) << hostDump(r);
    ASSERT_TRUE(r.disabledReasons().isEmpty()) << hostDump(r);
    ASSERT_TRUE(node.startEventd()) << node.eventdLog().toStdString();
    EXPECT_EQ(node.stopEventd(), 0) << node.eventdLog().toStdString();

    // Every extension of the workers says it in its own log, as the daemon does.
    const struct
    {
        const char* program;
        QString log;
    } logs[] = {
        {"the page cache", log()},
        {"the monitor", QString::fromUtf8(node.readFile("var/log/monitor.log"))},
        {"eventd", node.eventdLog()},
    };
    for (const auto& l : logs) {
        for (const QString& warning : said)
            EXPECT_EQ(l.log.count(QStringLiteral("WARNING] ") + warning), 1)
                << l.program << ": " << warning.toStdString() << "\nin:\n" << l.log.toStdString();
    }
}

// PHP may load the extensions through links in a folder of its own (its
// extension folder): the installed extensions, loaded so, still find the
// library the extensions of a process share beside their real files, and
// the page cache serves the page it stored.
TEST_F(PageCacheRoad, TheWorkersLoadTheExtensionsThroughLinksInAnotherFolder)
{
    const QString extensions = QDir::cleanPath(node.path("../php/extensions"));
    ASSERT_TRUE(QDir().mkpath(extensions));
    const QString scanDir = QDir::cleanPath(node.path("../php/worker.d"));
    const QStringList inis = QDir(scanDir).entryList({"*.ini"});
    ASSERT_TRUE(inis.contains("pagecache.ini") && inis.contains("monitor.ini")) << inis.join(' ').toStdString();
    for (const QString& name : inis) {
        const QString ini = scanDir + '/' + name;
        QByteArray text = node.readFile("etc/conf.d/" + name);
        const int from = text.indexOf("kovo_extension=");
        ASSERT_GE(from, 0) << name.toStdString();
        const int to = text.indexOf('\n', from);
        const QString library = QFileInfo(QString::fromUtf8(text.mid(from, to - from))).fileName();
        ASSERT_TRUE(QFile::link(node.path("lib/" + library), extensions + '/' + library)) << library.toStdString();
        text.replace(from, to - from, "kovo_extension=" + QFile::encodeName(extensions + '/' + library));
        ASSERT_TRUE(QFile::remove(ini));
        TestFiles::write(ini, text);
    }
    node.writeFile("etc/pagecache_rules.xml",
                   "<?xml version=\"1.0\"?><cache_settings><dont_cache/><cache>"
                   "<url schema=\"http\" host=\"shop\" path=\"page\" match_type=\"exact\" id=\"1\" "
                   "lifetime=\"600\"><name>page</name></url>"
                   "<response_rule app_id=\"-1\" response_codes=\"200\"/></cache></cache_settings>");

    const TestKovoHost::Result r =
        node.runWorkers({get(1, "/page", {echo("the page")}), get(1, "/page", {echo("script ran")})});
    ASSERT_EQ(r.exitCode, 0) << hostDump(r);
    ASSERT_TRUE(r.disabledReasons().isEmpty()) << hostDump(r);
    EXPECT_EQ(bodyOf(r, 1), QStringLiteral("the page")) << hostDump(r) << log().toStdString();
}

TEST_F(PageCacheRoad, TheGuisRemovalTaskReachesTheNodesInternalWebServer)
{
    NodeAgent agent(node);
    GuiDatabase gui(node);
    bringUpWithRules(agent, gui);

    // The whole cache, then one rule's pages, as the GUI asks for them.
    const struct
    {
        QByteArray extraData;
        QByteArray query;
    } cases[] = {
        {QByteArray(), "cache=pagecache"},
        {R"({"rule": "page"})", "cache=pagecache_by_rule&rule=page"},
    };
    for (const auto& c : cases) {
        const qint64 task = gui.insertTask(0, 24, c.extraData);
        ASSERT_GT(task, 0) << gui.error().toStdString();
        ASSERT_TRUE(waitForTaskDone(gui, task)) << agent.log().toStdString();
        EXPECT_TRUE(agent.helperQueries("nca_clean_cache").contains(c.query))
            << c.query.constData() << "\n" << agent.log().toStdString();
    }
    EXPECT_FALSE(agent.log().contains("Could not clear cache")) << agent.log().toStdString();
}

TEST_F(PageCacheRoad, TheCleanerRemovesAPageWhoseLifetimeIsOver)
{
    // A page that lives one second, and a cleaner that looks every second.
    node.writeFile("etc/pagecache_rules.xml",
                   "<?xml version=\"1.0\"?><cache_settings><dont_cache/><cache>"
                   "<url schema=\"http\" host=\"shop\" path=\"news\" match_type=\"exact\" id=\"1\" "
                   "lifetime=\"1\"><name>news</name></url>"
                   "<response_rule app_id=\"-1\" response_codes=\"200\"/></cache></cache_settings>");
    node.setDirectives("etc/conf.d/pagecache.ini", {{"kovo_pagecache.clean_frequency", "1"}});
    // The cleaner lives as long as the host that forked it: a request that
    // waits for a session another client holds (four refused takes, a second
    // apart) keeps the host up for four seconds of real time.
    const QByteArray secret = QFile::encodeName(node.path("etc/sessd.secret"));
    ASSERT_EQ(::chown(secret.constData(), uid_t(-1), gid_t(node.worker().gid)), 0);
    ASSERT_TRUE(QFile::link(node.path("etc/conf.d/sc.ini"), QDir::cleanPath(node.path("../php/worker.d/sc.ini"))));
    TestSessionDaemon sessions;
    sessions.setCredential(node.readFile("etc/sessd.secret").trimmed());
    const QString socket = node.tmp() + "/sessd.sock";
    ASSERT_TRUE(sessions.listenUnix(socket));
    const QByteArray socketPath = QFile::encodeName(socket);
    ASSERT_EQ(::chown(socketPath.constData(), uid_t(-1), gid_t(node.worker().gid)), 0);
    ASSERT_EQ(::chmod(socketPath.constData(), 0770), 0);
    ASSERT_TRUE(sessions.start());
    const QByteArray held = "0a0b0c0d-00002756-00000000-00000000-00000001-5e55104e0c1b0e4d9f2a4e51a0c3d7b8";
    sessions.storeSession(held, "user|s:3:\"ann\";");
    sessions.lockByOtherClient(held, 4);

    QJsonObject waiting = get(2, "/account", {QJsonObject{{"session_start", true}}});
    waiting.insert("cookies", QJsonObject{{"PHPSESSID", QString::fromLatin1(held)}});
    const QJsonArray requests{get(1, "/news", {echo("today's news")}), waiting};
    const TestKovoHost::Result r = node.runWorkers(requests, true);
    ASSERT_EQ(r.exitCode, 0) << hostDump(r);
    // A second's lifetime is too short to prove by serving the page on a loaded machine: its log says.
    EXPECT_TRUE(log().contains("Stored entry today's news")) << log().toStdString();
    EXPECT_GE(sessions.frameIds().count(ID_TAKE_SESSION), 5) << "the host stayed up while the session was held";

    QStringList left;
    for (QDirIterator it(node.path("tmp/pagecache/KovoDiskStorageDir"), QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();)
        left << it.next();
    EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString() << "\n" << log().toStdString();
    EXPECT_TRUE(log().contains("Cache cleaner is cleaning expired cache entries")) << log().toStdString();
    EXPECT_TRUE(log().contains("Cache Cleaner exiting...")) << "stopped with the host";
}
