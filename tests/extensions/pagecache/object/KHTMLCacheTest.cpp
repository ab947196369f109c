// The cache object on a real rules file and disk store: the matching order
// and its match cache, pages stored in both copies, the response rules'
// defaults, removal by rule, and the forked cleaner.

#include "ForkedChild.h"
#include "KCacheCleaner.h"
#include "KDebug.h"
#include "KDiskStorage.h"
#include "KHTMLCache.h"
#include "KMD5.h"
#include "PageCacheCompression.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QThread>

#include <csignal>
#include <sys/wait.h>
#include <utime.h>

// Drives the page cache singleton against a rules file and a disk store inside a test
// installation. The fixture writes the rules and their schema and opens a log. init() then starts
// the cache on them, and the tests match URLs, store and fetch pages, remove them, or fork the
// cleaner. TearDown() shuts the singleton down and frees it, so that no state passes from one test
// to the next. Several tests read the log to learn which way an answer was reached, so message
// texts are part of what is checked. PrintTo() makes GoogleTest show a QString as text when a
// comparison fails.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << text.toStdString();
}

namespace {

// The tests tell the rules apart by name, since matched() returns the name, so a renamed rule must
// be renamed in the expectations too. The three app rules stand in the exact reverse of their
// expected order, which a list left in file order would not satisfy. The escaped host reads as
// <default-server>.
const char* const Rules =
    "<?xml version=\"1.0\"?><cache_settings><dont_cache><url path=\"http://shop:8080/cart/blocked\"/>"
    "<url path=\"/cart\"/></dont_cache><cache>"
    "<url schema=\"http\" host=\"shop:8080\" path=\"cart\" match_type=\"exact\" id=\"1\"><name>exact-port</name></url>"
    "<url schema=\"http\" host=\"store\" path=\"cart\" match_type=\"exact\" id=\"2\"><name>any-port</name></url>"
    "<url schema=\"http\" host=\"root.test\" path=\"\" match_type=\"exact\" id=\"3\"><name>root</name></url>"
    "<url schema=\"http\" host=\"&lt;default-server&gt;\" path=\"dflt\" match_type=\"exact\" id=\"4\">"
    "<name>default</name></url>"
    "<url schema=\"http\" host=\"shop\" path=\"cart/.*\" match_type=\"regex_match\" id=\"5\"><name>regex</name></url>"
    "<url schema=\"http\" host=\"off\" path=\"x\" match_type=\"exact\" id=\"6\" enable=\"false\"><name>off</name></url>"
    "<url schema=\"http\" host=\"any\" path=\"a\" match_type=\"exact\" id=\"7\" app_id=\"3\" priority=\"2\">"
    "<name>app3-low</name></url>"
    "<url schema=\"http\" host=\"any\" path=\"b\" match_type=\"exact\" id=\"8\" app_id=\"3\" priority=\"10\">"
    "<name>app3-high</name></url>"
    "<url schema=\"http\" host=\"any\" path=\"c\" match_type=\"exact\" id=\"9\" app_id=\"5\"><name>app5</name></url>"
    "</cache></cache_settings>";

class KHTMLCacheTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_install.isValid());
        _install.writeFile("etc/pagecache_rules.xml", Rules);
        // init() looks for the schema in the directory of the rules file. Without this copy it
        // would fail with "Unable to find the schema file", as one test below provokes on purpose.
        _install.writeFile("etc/pagecache_rules_schema.xsd",
                           TestFiles::read(TestInstallation::sourceDir() + "/dist/share/pagecache_rules_schema.xsd"));
        _log = KDebug::registerStream("Page-Cache", _install.path("var/log/pagecache.log").toLocal8Bit());
        // Tests search this log for texts such as "checking url" and "rule disable", so the stream
        // and its level are set before any init().
        KDebug::setDebugLevel(_log, 5);
        setPageCacheLogStream(_log);
    }
    // The order matters: the cache is shut down while its object and log stream still exist, then
    // freed, and the log is pointed back at STDERR before the stream id is given up.
    void TearDown() override
    {
        if (KHTMLCache* cache = KHTMLCache::instance())
            cache->shutdown();
        KHTMLCache::free();
        setPageCacheLogStream(KDebug::STDERR);
        KDebug::unregisterStream(_log);
    }

    // By default no cleaner is forked, so pages go away only when a test asks for it. A failed
    // start is recorded with the cache's own error text, but the pointer is returned all the same
    // and the test goes on.
    KHTMLCache* init(int maxCachedRules = 100, bool startCleaner = false, int frequency = 300)
    {
        KHTMLCache* cache = KHTMLCache::instance();
        // The byte arrays are named variables because init() gets bare pointers into them, which
        // must stay valid during the call.
        const QByteArray save = _install.path("tmp/pagecache").toLocal8Bit();
        const QByteArray rules = _install.path("etc/pagecache_rules.xml").toLocal8Bit();
        EXPECT_TRUE(cache->init(save.constData(), 2, rules.constData(), frequency, false, maxCachedRules, startCleaner))
            << cache->getLastError().toStdString();
        return cache;
    }

    // A null rule becomes "-", which is no rule's name, so a table of cases can list misses beside
    // hits.
    QString matched(KHTMLCache* cache, const char* url)
    {
        const KCacheRule* rule = cache->getOrderedMatchingRuleForUrl(url);
        return rule ? rule->getName() : QStringLiteral("-");
    }

    // Reads the file anew on each call, so counts taken before and after a step can be compared.
    QString log() const { return QString::fromUtf8(_install.readFile("var/log/pagecache.log")); }

    TestInstallation _install;
    // TearDown() runs even when SetUp() stops at its assertion, so the id needs a defined value
    // before registerStream() supplies one.
    KDebug::StreamId _log = KDebug::STDERR;
};

} // namespace

TEST_F(KHTMLCacheTest, UrlsMatchTheRulesInOrder)
{
    KHTMLCache* cache = init();
    // A rule host with a port takes that port alone, while "store" without one takes 81 as well as
    // the https default. The <default-server> rule is reached by a host that no other rule names:
    // anything.example:99 matches it by the path "dflt".
    const struct
    {
        const char* url;
        const char* rule;
    } cases[] = {
        {"http://shop:8080/cart", "exact-port"},
        {"https://shop:8080/cart", "exact-port"}, // the scheme is not compared
        {"http://shop/cart", "-"},                // port 80 is not 8080
        {"http://shop:8080/cart/", "regex"},      // not the exact rule; the pattern takes it
        {"http://store:81/cart", "any-port"},
        {"https://store/cart", "any-port"},
        {"http://root.test/", "root"},
        {"http://anything.example:99/dflt", "default"},
        {"http://shop/cart/1", "regex"},
        {"http://shopping:81/cart/x", "regex"}, // the host pattern matches at the start, port included
        {"http://myshop/cart/1", "-"},
        {"http://shop/cart", "-"}, // the path must match whole
        {"http://off/x", "-"},
        {"http://shop:8080/cart/blocked", "-"}, // blacklisted, though the regex rule would match
    };
    for (const auto& c : cases)
        EXPECT_EQ(matched(cache, c.url), QString::fromLatin1(c.rule)) << c.url;
    EXPECT_TRUE(log().contains("rule disable"));
    // A blacklist entry that is a bare path never equals a full URL.
    EXPECT_EQ(matched(cache, "http://store/cart"), QStringLiteral("any-port"));

    // Application rules first, the highest id first; then priority.
    QStringList order;
    // Other rules are left out here because the list holds them too; the last check covers where
    // they stand.
    for (const KCacheRule& rule : cache->rulesList())
        if (rule.getName().startsWith("app"))
            order << rule.getName();
    // app5 leads by its id although it states no priority. Within app 3, priority 10 comes before
    // 2, so the values are compared as numbers: as text, "2" would be the higher one.
    EXPECT_EQ(order, (QStringList{"app5", "app3-high", "app3-low"}));
    // A rule without app_id gets -1, which falls behind the application ids in descending order.
    EXPECT_EQ(cache->rulesList().last().getAppId(), -1);
}

TEST_F(KHTMLCacheTest, TheMatchCacheAnswersRepeatsAndDropsTheLeastRecentlyUsed)
{
    KHTMLCache* cache = init(2);
    EXPECT_EQ(cache->matchCacheCapacity(), 2);
    const QByteArray first = "http://store/cart", second = "http://nothing/here", third = "http://shop/cart/3";
    EXPECT_EQ(matched(cache, first), QStringLiteral("any-port"));
    EXPECT_EQ(matched(cache, second), QStringLiteral("-"));
    // This repeat makes the first URL the most recently used. The cache holds two, so the third
    // URL then pushes out the second; without the repeat it would push out the first.
    EXPECT_EQ(matched(cache, first), QStringLiteral("any-port"));
    EXPECT_EQ(matched(cache, third), QStringLiteral("regex"));
    EXPECT_TRUE(cache->matchCacheHolds(first));
    EXPECT_TRUE(cache->matchCacheHolds(third));
    EXPECT_FALSE(cache->matchCacheHolds(second));
    EXPECT_TRUE(log().contains("rule from rules cache found for: http://store/cart"));

    // A don't-cache answer is cached too and answered without a walk.
    KHTMLCache::free();
    cache = init(0); // below 1 counts as 1
    EXPECT_EQ(cache->matchCacheCapacity(), 1);
    EXPECT_EQ(matched(cache, "http://off/x"), QStringLiteral("-"));
    // Counted after the first lookup, so an equal count later means that the repeat added no walk
    // of its own.
    const int walks = log().count("checking url http://off/x");
    EXPECT_EQ(matched(cache, "http://off/x"), QStringLiteral("-"));
    EXPECT_EQ(log().count("checking url http://off/x"), walks);
}

TEST_F(KHTMLCacheTest, InitReportsWhatIsWrongWithTheRulesFile)
{
    // The tests' init() helper expects success, so the object is called directly here.
    KHTMLCache* cache = KHTMLCache::instance();
    const QByteArray save = _install.path("tmp/pagecache").toLocal8Bit();
    // Well-formed XML, but the schema knows no <rule> element, so the failure comes from
    // validation.
    _install.writeFile("etc/bad.xml", "<cache_settings><cache><rule/></cache></cache_settings>");
    EXPECT_FALSE(cache->init(save, 2, _install.path("etc/bad.xml").toLocal8Bit(), 300, false, 100, false));
    // The comparison stops before the column number and the validator's own wording, which are not
    // what is tested.
    EXPECT_TRUE(cache->getLastError().startsWith("Dependencies file validation error on line 1 column"))
        << cache->getLastError().toStdString();
    EXPECT_TRUE(cache->getLastError().contains(" during Kovo Page Cache startup. "));
    // A failed start leaves no rules behind, not even part of the file.
    EXPECT_TRUE(cache->rulesList().isEmpty());

    // The rules are the valid ones, but no schema lies beside them, so its absence is the one
    // thing left to report.
    _install.writeFile("other/pagecache_rules.xml", Rules);
    EXPECT_FALSE(cache->init(save, 2, _install.path("other/pagecache_rules.xml").toLocal8Bit(), 300, false, 100, false));
    EXPECT_EQ(cache->getLastError(), "Dependencies file error: Unable to find the schema file at "
                                         + _install.path("other/pagecache_rules_schema.xsd"));
}

TEST_F(KHTMLCacheTest, StoresKeepAPlainAndACompressedCopy)
{
    KHTMLCache* cache = init();
    // The namespace of a page is the MD5 of its URL, and the store uses it as a directory name. A
    // run of 2000 equal bytes is certain to shrink under gzip.
    const QByteArray ns = KMD5::hash("http://store/cart"), body(2000, 'a');
    const std::list<QByteArray> headers{"Content-Type: text/html", "X-A: 1"};
    // With the flags (true, false) the cache does the compressing: the body goes in as sent under
    // "k1" and as gzip under "k1.z".
    ASSERT_TRUE(cache->storeEntry(ns, "k1", "http://store/cart", body.constData(), unsigned(body.size()), 200, headers,
                                  60, true, false));
    EXPECT_TRUE(QFile::exists(QString::fromLocal8Bit(cache->storage()->entryPath(ns, "k1"))));
    EXPECT_TRUE(QFile::exists(QString::fromLocal8Bit(cache->storage()->entryPath(ns, "k1.z"))));
    EXPECT_EQ(cache->storage()->entryPath(ns, "k1"),
              _install.path("tmp/pagecache/KovoDiskStorageDir/").toLocal8Bit() + ns + "/k/k1/k1");

    PageCacheStoredItem plain, zipped;
    cache->fetchEntry(ns, "k1", &plain);
    cache->fetchCompressedEntry(ns, "k1", &zipped);
    // The format version tells a hit from a miss: a fetch that finds nothing leaves it at 0, as
    // "k3" shows further down.
    EXPECT_EQ(plain.getFormatVersion(), PAGECACHE_FILE_FORMAT_VERSION);
    EXPECT_EQ(zipped.getFormatVersion(), PAGECACHE_FILE_FORMAT_VERSION);
    EXPECT_EQ(plain.getBody(), body);
    EXPECT_EQ(plain.getResponseHeaders(), headers);
    EXPECT_EQ(plain.getStatusCode(), 200u);
    EXPECT_EQ(gzDecompress(zipped.getBody().constData(), unsigned(zipped.getBody().size())), body);
    // The two compression headers come after the script's own. A std::list compares in order, so
    // their position is checked too.
    EXPECT_EQ(zipped.getResponseHeaders(),
              (std::list<QByteArray>{"Content-Type: text/html", "X-A: 1", "Content-Encoding: gzip",
                                     "Vary: Accept-Encoding"}));
    // The file time holds the moment of expiry, not of writing. Stored for 60 seconds, the entry
    // lies about a minute ahead of now. The cleaner test relies on the same meaning.
    EXPECT_GT(cache->lastModifiedTime(ns, "k1"), unsigned(QDateTime::currentSecsSinceEpoch()));

    // Output the script compressed itself: kept as sent on the ".z" copy, the
    // plain copy without the compression headers.
    const QByteArray gz = gzCompress(body.constData(), unsigned(body.size()));
    const std::list<QByteArray> gzHeaders{"Content-Encoding: gzip", "Vary: Accept-Encoding", "X-B: 2"};
    ASSERT_TRUE(cache->storeEntry(ns, "k2", "u", gz.constData(), unsigned(gz.size()), 200, gzHeaders, 60, false, true));
    PageCacheStoredItem plain2, zipped2;
    cache->fetchEntry(ns, "k2", &plain2);
    cache->fetchCompressedEntry(ns, "k2", &zipped2);
    EXPECT_EQ(plain2.getBody(), body);
    EXPECT_EQ(plain2.getResponseHeaders(), (std::list<QByteArray>{"X-B: 2"}));
    EXPECT_EQ(zipped2.getBody(), gz);
    EXPECT_EQ(zipped2.getResponseHeaders(), gzHeaders);

    // Marked compressed but not gzip: only the ".z" copy, and success.
    ASSERT_TRUE(cache->storeEntry(ns, "k3", "u", "plain", 5, 200, {}, 60, false, true));
    PageCacheStoredItem none;
    cache->fetchEntry(ns, "k3", &none);
    EXPECT_EQ(none.getFormatVersion(), 0u);
    EXPECT_TRUE(cache->contains(ns, "k3.z", true));

    // Removal: one key, then by rule id (an unknown id removes nothing).
    EXPECT_TRUE(cache->clearSpecificKey(ns, "k1"));
    EXPECT_FALSE(cache->contains(ns, "k1", false));
    EXPECT_TRUE(cache->contains(ns, "k1.z", false));
    EXPECT_TRUE(cache->clearByRuleId(999));
    EXPECT_TRUE(cache->contains(ns, "k2", true));
}

TEST_F(KHTMLCacheTest, RemovalByRuleNameAndUri)
{
    KHTMLCache* cache = init();
    const QByteArray ns = KMD5::hash("http://store/cart");
    // Page keys hash the variable's name joined to its value. clear() has to build the same text
    // from the URI it is given; if either side changed, the entry would not be found.
    const QByteArray key = KMD5::hash("_SERVER[REQUEST_URI]/cart?x=1");
    ASSERT_TRUE(cache->storeEntry(ns, key, "u", "body", 4, 200, {}, 60, false, false));
    ASSERT_TRUE(cache->storeEntry(ns, "other", "u", "body", 4, 200, {}, 60, false, false));
    // Both entries share the rule's namespace, so this shows that the URI narrows the removal to
    // one key.
    EXPECT_TRUE(cache->clear(QByteArray("any-port"), QByteArray("/cart?x=1")));
    EXPECT_FALSE(cache->contains(ns, key, false));
    EXPECT_TRUE(cache->contains(ns, "other", false));

    EXPECT_TRUE(cache->clearByRuleName("any-port"));
    // The removal by name may end after the call has returned, so the test polls up to a limit.
    // The check after it is what fails if the entry stays.
    TestWait::waitUntil([&] { return !cache->contains(ns, "other", false); }, 30000);
    EXPECT_FALSE(cache->contains(ns, "other", false));
}

TEST_F(KHTMLCacheTest, ResponseRulesDefaultsAndDateHeaders)
{
    KHTMLCache* cache = init();
    // The rules file has no response rule, so application 4 gets the defaults: 200 is cached, 404
    // is not, and a Set-Cookie header does not stand in the way.
    EXPECT_TRUE(cache->responseCodeShouldCache(200, 4));
    EXPECT_FALSE(cache->responseCodeShouldCache(404, 4));
    EXPECT_TRUE(cache->responseHeadersShouldCache({"Set-Cookie: a=b"}, 4));

    // HTTP dates are UTC.
    const QDateTime expected(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC);
    EXPECT_EQ(KHTMLCache::resolveTimeFromHeader("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
    // QDateTime compares moments, so a local time for the same instant would pass the check above.
    // The time spec is therefore tested separately.
    EXPECT_EQ(KHTMLCache::resolveTimeFromHeader("Sun, 06 Nov 1994 08:49:37 GMT").timeSpec(), Qt::UTC);
    // The older HTTP form has a full weekday and a two-digit year, where 94 means 1994.
    EXPECT_EQ(KHTMLCache::resolveTimeFromHeader("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
    EXPECT_EQ(KHTMLCache::resolveTimeFromHeader("Sun Nov 6 08:49:37 1994"), expected);
    // The asctime form pads a one-digit day with a blank, so one blank or two may stand before the
    // 6.
    EXPECT_EQ(KHTMLCache::resolveTimeFromHeader("Sun Nov  6 08:49:37 1994"), expected);
    EXPECT_EQ(KHTMLCache::resolveTimeFromHeader("Sun, 6 Nov 1994 08:49:37 GMT"), expected);
    // Near misses, mostly one slip from an accepted form: a wrong zone, a trailing blank, a day
    // February lacks, hour 24, minute 60, or the weekday of one form with the date of another. A
    // two-digit day takes no padding, so "Nov  16" fails where "Nov  6" passes.
    for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994", "Sun, 06 Nov 1994 08:49:37 CET",
                            "Sun, 06 Nov 1994 08:49:37 UTC", "Sun Nov 6 08:49:37 1994 GMT",
                            "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 31 Feb 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:60:37 GMT",
                            "Sun, 06 Nov 94 08:49:37 GMT", "Sun, 006 Nov 1994 08:49:37 GMT",
                            "Sunday, 06-Nov-1994 08:49:37 GMT", "Sun, 06-Nov-94 08:49:37 GMT",
                            "Sun Nov   6 08:49:37 1994", "Sun Nov  16 08:49:37 1994", "Sunny, 06 Nov 1994 08:49:37 GMT"})
        EXPECT_FALSE(KHTMLCache::resolveTimeFromHeader(bad).isValid()) << bad;
    EXPECT_FALSE(KHTMLCache::resolveTimeFromHeader(nullptr).isValid());
}

TEST_F(KHTMLCacheTest, TheForkedCleanerRemovesExpiredPagesAndEndsOnSigterm)
{
    // No cleaner runs yet, so the files can be given their times before anything looks at them.
    KHTMLCache* cache = init(100, false);
    KDiskStorage* storage = cache->storage();
    bool cleared = false;
    ASSERT_TRUE(storage->insert("ns", "expired", QByteArray("x"), cleared, 60, false));
    ASSERT_TRUE(storage->insert("ns", "alive", QByteArray("x"), cleared, 600, false));
    const QByteArray expired = storage->entryPath("ns", "expired");
    // A "_T_" name in the entry's own directory. It gets the same past time as the expired page,
    // yet the cleaner has to leave it alone.
    const QByteArray temp = expired.left(expired.lastIndexOf('/') + 1) + "_T_123abcdef";
    // writeFile() takes a path relative to the installation, so the root and the slash after it
    // are cut off.
    _install.writeFile(QString::fromLocal8Bit(temp).mid(_install.root().size() + 1), "partial");
    // The first field is the access time, the second the modification time, which is the expiry.
    // Ten seconds ago makes a page stored for 60 seconds expired at once.
    const struct utimbuf past = {0, time_t(QDateTime::currentSecsSinceEpoch() - 10)};
    ASSERT_EQ(::utime(expired.constData(), &past), 0);
    ASSERT_EQ(::utime(temp.constData(), &past), 0);

    // A frequency below 1 would clean without pause.
    EXPECT_EQ(KCacheCleaner(0, storage, _install.root()).frequency(), 1);
    EXPECT_EQ(KCacheCleaner(-5, storage, _install.root()).frequency(), 1);
    cache->startCacheCleaner(1, false, _install.root());
    const pid_t cleaner = KHTMLCache::cacheCleanerPid;
    ASSERT_GT(cleaner, 0);
    EXPECT_EQ(KHTMLCache::apacheParentPid, ::getpid());
    // The cleaner works in its own process, so the test has to wait for the result to appear on
    // disk.
    TestWait::waitUntil([&] { return !QFile::exists(QString::fromLocal8Bit(expired)); }, 30000, 50);
    EXPECT_FALSE(QFile::exists(QString::fromLocal8Bit(expired)));
    EXPECT_TRUE(QFile::exists(QString::fromLocal8Bit(temp)));
    EXPECT_TRUE(storage->contains("ns", "alive", true));
    const QString pidFile = _install.path("tmp/pagecache_cleaner.pid");
    EXPECT_EQ(_install.readFile("tmp/pagecache_cleaner.pid"), QByteArray::number(cleaner) + "\n");

    ASSERT_EQ(::kill(cleaner, SIGTERM), 0);
    // Waiting collects the child and gives its exit status, 0 for an orderly end on the signal.
    // The log is read after this, when the child has written its last message.
    EXPECT_EQ(ForkedChild::wait(cleaner, 30000), 0);
    // The child is gone and its number may be given to another process, so the ids are cleared
    // before TearDown() calls shutdown().
    KHTMLCache::cacheCleanerPid = 0;
    KHTMLCache::apacheParentPid = 0;
    // The pid file outlives the cleaner that wrote it.
    EXPECT_TRUE(QFile::exists(pidFile));
    EXPECT_TRUE(log().contains("Cache Cleaner exiting..."));
    EXPECT_TRUE(log().contains("Cache cleaner is cleaning expired cache entries"));
}
