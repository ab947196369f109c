// The purge rules store on a real pagecache_purge.db made by the
// installation's script: normalised URLs, what a rule purges (and when it
// stops), the rows it writes, and rules shared between two stores as between
// two worker processes.

#include "PageCachePurgeRules.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtSql/QSqlDatabase>

#include <utime.h>

// Exercises the purge rule store against a fresh SQLite file for each test. The fixture builds the
// database from the installation's SQL script. The tests then add rules through one store and
// query it, count the rows on disk, or let a second store load what the first one wrote. Loading
// again depends on the file's time, so tests set that time themselves instead of waiting for the
// clock. PrintTo makes gtest show a QString as text in failure messages.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << text.toStdString();
}

namespace {

class PageCachePurgeRulesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps gtest from running the test body, so no test works on a
        // half-made installation.
        ASSERT_TRUE(_install.isValid());
        QString error;
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(
            dbFile(), TestInstallation::sourceDir() + "/dist/share/pagecache_purge_sqlite_create_database.sql", &error))
            << error.toStdString();
        _info = KovoServerInfo(_install.root(), QString());
    }

    QString dbFile() const { return _install.path("var/db/pagecache_purge.db"); }

    // Opens its own connection, so it counts what is really in the file and not what a store holds
    // in memory. The result is -1 when the file cannot be opened, which keeps that failure apart
    // from an empty table (0).
    int rows(const char* table)
    {
        const QString name = QStringLiteral("rows");
        int n = -1;
        {
            // The inner block destroys this handle before removeDatabase() runs. Qt warns that the
            // connection is still in use if a QSqlDatabase for it is alive at that point.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(dbFile());
            if (db.open())
                n = TestSqlScript::rows(db, QStringLiteral("select * from %1").arg(table)).size();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return n;
    }

    // Sets the file's time to a moment after the test's start, as a later
    // write by another process would: counted from one start, so two calls
    // with the same offset give the same time however slow the machine is.
    void touchLater(int seconds)
    {
        // utime() takes whole seconds, and access and modification time get the same value.
        const time_t when = time_t(_start + seconds);
        const struct utimbuf times = {when, when};
        ASSERT_EQ(::utime(QFile::encodeName(dbFile()).constData(), &times), 0);
    }

    // Leaving out the application name makes a global rule, filed under the null QString.
    static PageCachePurgeRules::PurgeRule urlRule(const QString& url, const QDateTime& made,
                                                  const QString& app = QString())
    {
        PageCachePurgeRules::PurgeRule rule;
        rule.setUrl(QUrl(url, QUrl::TolerantMode));
        rule.setRuleCreationTime(made);
        rule.setApplicationName(app);
        return rule;
    }

    TestInstallation _install;
    KovoServerInfo _info;
    // Taken once when the fixture is built, and gtest builds a new fixture for each test.
    const qint64 _start = QDateTime::currentSecsSinceEpoch();
};

} // namespace

TEST_F(PageCachePurgeRulesTest, UrlsAreComparedWithoutTheDefaultPort)
{
    // A port is dropped only when it is the default of the URL's own scheme: 80 for http, 443 for
    // https. So http with 443 keeps its port, and so does ftp with 21.
    const struct
    {
        const char* url;
        const char* normalized;
    } cases[] = {
        {"http://a.test:80/p?q=1", "http://a.test/p?q=1"},
        {"https://a.test:443/p", "https://a.test/p"},
        {"http://a.test:443/p", "http://a.test:443/p"},
        {"https://a.test:8443/p", "https://a.test:8443/p"},
        {"ftp://a.test:21/p", "ftp://a.test:21/p"},
        {"http://a.test/p", "http://a.test/p"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PageCachePurgeRules::PurgeRule::normalizeUrl(c.url), QString::fromLatin1(c.normalized)) << c.url;
}

TEST_F(PageCachePurgeRulesTest, ARulePurgesThePagesStoredBeforeIt)
{
    PageCachePurgeRules store(_info, KDebug::STDERR);
    const QDateTime made = QDateTime::fromSecsSinceEpoch(1700000000);
    // Added with port 80 but looked up below without it, so a match needs the rule's URL to be
    // normalised as well.
    store.addRule(urlRule("http://a.test:80/p", made));
    PageCachePurgeRules::PurgeRule pattern;
    pattern.setRegex(QRegularExpression("http://b\\.test/x/.*"));
    pattern.setRuleCreationTime(made);
    store.addRule(pattern);
    PageCachePurgeRules::PurgeRule hostOnly;
    hostOnly.setRegex(QRegularExpression("c\\.test/.*"));
    hostOnly.setRuleCreationTime(made);
    store.addRule(hostOnly);
    store.addRule(urlRule("http://app.test/p", made, "shop"));

    const QDateTime before = made.addSecs(-60), after = made.addSecs(60);
    const struct
    {
        const char* url;
        // The time the page was stored, compared with the rule's time in whole seconds. A page at
        // 1700000000.4 still counts as 1700000000 and is purged, one at 1700000060 is kept, and a
        // page without a valid time is purged.
        QDateTime page;
        bool purged;
    } cases[] = {
        {"http://a.test/p", before, true},
        {"http://a.test/p", made, true},
        {"http://a.test/p", made.addMSecs(400), true}, // the same second
        {"http://a.test/p", after, false}, // stored again after the purge: served
        {"http://a.test/p", QDateTime(), true},
        {"http://b.test/x/1", before, true},
        {"http://b.test/x", before, false}, // the pattern matches whole
        {"http://c.test/1", before, false}, // the scheme is part of the text
        {"http://app.test/p", before, false}, // another application's rule
    };
    for (const auto& c : cases)
        EXPECT_EQ(store.isUrlPurged(c.url, 0, c.page), c.purged) << c.url << " " << c.page.toString().toStdString();
    // Without an application only the global rules are returned; with "shop" its own rules are
    // added to them.
    EXPECT_EQ(store.getUrls(QString()), (QSet<QString>{"http://a.test/p"}));
    EXPECT_EQ(store.getUrls("shop"), (QSet<QString>{"http://a.test/p", "http://app.test/p"}));
    // Both pattern rules are global, so "shop" sees them although it has none of its own.
    EXPECT_EQ(store.getUrlsRegexes("shop").size(), 2);
}

TEST_F(PageCachePurgeRulesTest, RewritesReplaceTheRowsOfARule)
{
    PageCachePurgeRules store(_info, KDebug::STDERR);
    PageCachePurgeRules::PurgeRule first = urlRule("http://a.test/p", QDateTime::currentDateTime());
    first.addReponseHeaderRule(PageCachePurgeRules::ReponseHeaderRule("X-A", "eq", "1"));
    store.addRule(first);
    PageCachePurgeRules::PurgeRule cutOff;
    cutOff.setCreationTimeToPurge(QDateTime::fromSecsSinceEpoch(1600000000));
    store.addRule(cutOff);

    // Each rule has one row in the main table, and the other tables get rows only for the parts a
    // rule has. The first rule brings a URL and a header row, the second a creation time row, and
    // neither has a pattern.
    EXPECT_EQ(rows("pagecache_purge_rules"), 2);
    EXPECT_EQ(rows("pagecache_purge_urls"), 1);
    EXPECT_EQ(rows("pagecache_purge_urls_regexes"), 0);
    EXPECT_EQ(rows("pagecache_purge_creation_time"), 1);
    EXPECT_EQ(rows("pagecache_purge_response_headers"), 1);
    const QList<PageCachePurgeRules::PurgeRule> global = store.rules().value(QString());
    ASSERT_EQ(global.size(), 2);
    EXPECT_TRUE(global[0].inDb());
    EXPECT_NE(global[0].getIdInDb(), global[1].getIdInDb());

    // The limit is inclusive: a page made at 1600000000 is purged, one made a second later is not.
    EXPECT_TRUE(store.isCreationTimePurged(QDateTime::fromSecsSinceEpoch(1600000000), 0));
    EXPECT_TRUE(store.isCreationTimePurged(QDateTime::fromSecsSinceEpoch(1500000000), 0));
    EXPECT_FALSE(store.isCreationTimePurged(QDateTime::fromSecsSinceEpoch(1600000001), 0));
}

TEST_F(PageCachePurgeRulesTest, RulesOfOneProcessReachAnotherWhenTheFileChanges)
{
    PageCachePurgeRules reader(_info, KDebug::STDERR);
    // Loads the still empty table first, so the later refresh has to notice a change and is not
    // simply the first load.
    reader.refresh();
    EXPECT_TRUE(reader.rules().isEmpty());

    PageCachePurgeRules writer(_info, KDebug::STDERR);
    // The rule sets each optional part, so loading it has to bring together the rows of all the
    // tables.
    PageCachePurgeRules::PurgeRule rule = urlRule("http://a.test/p", QDateTime::fromSecsSinceEpoch(1700000000), "shop");
    rule.setName("r1");
    rule.setRegex(QRegularExpression("http://a\\.test/q.*"));
    rule.setCreationTimeToPurge(QDateTime::fromSecsSinceEpoch(1650000000));
    rule.addReponseHeaderRule(PageCachePurgeRules::ReponseHeaderRule("X-A", "eq", "1"));
    writer.addRule(rule);
    // File times may be equal when two writes fall close together; moving the time a minute ahead
    // makes the change visible for certain.
    touchLater(60);

    reader.refresh();
    const QList<PageCachePurgeRules::PurgeRule> loaded = reader.rules().value("shop");
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded[0].getName(), QStringLiteral("r1"));
    EXPECT_EQ(loaded[0].getUrl(), QStringLiteral("http://a.test/p"));
    EXPECT_EQ(loaded[0].getRegex().pattern(), QStringLiteral("http://a\\.test/q.*"));
    EXPECT_EQ(loaded[0].getRuleCreationTime().toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(loaded[0].getCreationTimeToPurge().toSecsSinceEpoch(), 1650000000);
    ASSERT_EQ(loaded[0].getResponseHeadersRules().size(), 1);
    EXPECT_EQ(loaded[0].getResponseHeadersRules()[0].getOp(), QStringLiteral("eq"));
    EXPECT_GT(loaded[0].getIdInDb(), 0);

    // Unchanged file: nothing is read, so what was dropped from the file
    // stays in memory until the file changes again.
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(dbFile(), "delete from pagecache_purge_rules"));
    // The delete gave the file a new time. This puts back exactly the time the reader saw at its
    // last refresh.
    touchLater(60);
    reader.refresh();
    EXPECT_EQ(reader.rules().value("shop").size(), 1);
    touchLater(120);
    reader.refresh();
    EXPECT_TRUE(reader.rules().value("shop").isEmpty());
}

TEST_F(PageCachePurgeRulesTest, AMissingDatabaseIsLoggedAndLeavesTheRules)
{
    // Removed before the store is built, so the store never had a database to read.
    QFile::remove(dbFile());
    PageCachePurgeRules store(_info, KDebug::STDERR);
    store.refresh();
    EXPECT_TRUE(store.rules().isEmpty());
    EXPECT_FALSE(store.isUrlPurged("http://a.test/p", 0));
}
