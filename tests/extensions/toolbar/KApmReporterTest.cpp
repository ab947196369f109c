// The per-URL statistics of a worker process over the engine layer in this
// process: requests filed in slots, the dump files apd reads, the top lists,
// and the mark files that ration full profiles between workers.

#include "ForkedChild.h"
#include "KApmAggregatedRecordsList.h"
#include "KApmOxlenDumper.h"
#include "KApmReporter.h"
#include "KReqbar.h"
#include "KReqbarConfigHelper.h"
#include "StatisticsGlobals.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "kovo_engine.h"
#include "kovo_internal.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <cstring>
#include <sys/stat.h>
#include <utime.h>

namespace {

// Plays requests at invented times and reads back what they leave on disk. This map stands in for
// the server's variables and the fixture's _now for the clock; serve() sets both around
// requestStarted() and requestEnded(), and the reporter files the request under the slot of that
// time. The dumper tests leave the reporter out and call the same start, key and end steps on
// KApmOxlenDumper themselves. Directory, log and clock are new for each test, while the engine and
// the KReqbar singleton are shared.
QMap<QByteArray, QByteArray> g_env;

// The pointer leads into the map's own array, so it holds only until that entry changes. A missing
// variable gives null, which differs from one set to an empty value.
char* testGetenv(char* name, size_t length)
{
    auto it = g_env.find(QByteArray(name, int(length)));
    return it == g_env.end() ? nullptr : it->data();
}

// Writes straight into the configuration hash, replacing an earlier value, so a test can point
// data_dir elsewhere after SetUp() has set it.
void setDirective(const char* name, const QByteArray& value)
{
    kval v;
    KVAL_STR(&v, kovo_string_init(value.constData(), size_t(value.size()), 1));
    kovo_hash_str_update(php_ini_get_configuration_hash(), name, strlen(name), &v);
}

// 2026-12-19 12:00:00 UTC, a slot start for 60 s and for 1800 s slots.
const qint64 Noon = 1797681600;

class ApmFixture : public ::testing::Test
{
protected:
    // Runs once for each suite name, so twice in a full run, because both typedefs below name this
    // class.
    static void SetUpTestSuite()
    {
        kovo_engine_startup();
        kovo_engine_register_core_ini();
        kovo_request_activate();
        sapi_module.getenv = testGetenv;
    }
    void SetUp() override
    {
        ASSERT_TRUE(_data.isValid());
        // The dumper finds its mark files through this directive, whereas the reporter takes its
        // directory from the Config. Both have to name the same folder for the tests that look at
        // all its files.
        setDirective("kovo_url_scope.data_dir", QFile::encodeName(_data.path()));
        APM_LOG = _log.id();
        g_env.clear();
        _now = Noon;
        // The singleton outlives a test, so collection left on by an earlier one is switched off
        // here.
        KReqbar::instance()->_isCollectionEnabled = false;
        KReqbarConfigHelper::setEnabledOnlyForApm(false);
    }
    // The captured log goes away with the fixture, so the global must not keep its id.
    void TearDown() override { APM_LOG = KDebug::STDERR; }

    KApmReporter::Config config() const
    {
        KApmReporter::Config c;
        c.dataDir = _data.path();
        c.dailyInterval = 60;
        c.oxlenAlwaysOn = true;
        c.oxlenDumpInterval = 1800;
        c.oxlenDumpProbability = 1000;
        c.oxlenEnabled = true;
        return c;
    }
    void configure(KApmReporter& reporter, const KApmReporter::Config& c)
    {
        reporter.setConfig(c, KovoServerInfo());
        // The clock reads _now at every call, so a test moves time for a configured reporter by
        // assigning the member. The lambda holds this, so the reporter must not outlive the
        // fixture.
        reporter.setClock([this] { return _now; });
    }
    // Clears the map first, so a null argument means that the variable is absent, not left over
    // from the request before.
    static void setRequest(const char* host, const char* uri, const char* port = nullptr, const char* https = nullptr)
    {
        g_env.clear();
        if (host)
            g_env["HTTP_HOST"] = host;
        if (uri)
            g_env["REQUEST_URI"] = uri;
        if (port)
            g_env["SERVER_PORT"] = port;
        if (https)
            g_env["HTTPS"] = https;
    }
    void serve(KApmReporter& reporter, const char* uri, qint64 at)
    {
        _now = at;
        setRequest("shop", uri);
        reporter.requestStarted();
        reporter.requestEnded();
    }
    QStringList dumpFiles() const
    {
        return QDir(_data.path()).entryList({QStringLiteral("*.kurlscp")}, QDir::Files, QDir::Name);
    }
    /// Everything but the mark files.
    QStringList otherFiles() const
    {
        QStringList files = QDir(_data.path()).entryList(QDir::Files);
        // Mark files lie in the same folder as the dumps. With them taken out, anything beside a
        // dump is a leftover temporary file.
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [](const QString& f) { return f.endsWith(QLatin1String(".apm.mark")); }),
                    files.end());
        return files;
    }
    KApmAggregatedRecordsList readDump(const QString& name) const
    {
        QFile file(_data.filePath(name));
        // ASSERT_TRUE would need a function returning void, so a failed open is only recorded here
        // and parsing goes on with empty data.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        KApmAggregatedRecordsList list;
        list.fromByteArray(file.readAll());
        return list;
    }

    QTemporaryDir _data;
    TestLogCapture _log;
    qint64 _now = Noon;
};

typedef ApmFixture KApmReporterTest;
typedef ApmFixture KApmOxlenDumperTest;

TEST_F(KApmReporterTest, FinishedSlotIsWrittenAtTheFirstRequestAfterItsEnd)
{
    KApmReporter reporter;
    configure(reporter, config());
    // Only the query differs between the two requests, so they become two samples of one key. Both
    // times lie in the slot from Noon to Noon + 60; the third request, at Noon + 65, finds that
    // slot finished.
    serve(reporter, "/cart?id=1", Noon + 10);
    serve(reporter, "/cart?id=2", Noon + 50);
    EXPECT_TRUE(otherFiles().isEmpty());
    serve(reporter, "/other", Noon + 65);

    const QStringList files = dumpFiles();
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(otherFiles(), files) << "no temporary file stays behind";
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9]{9}\\.kurlscp$")).match(files[0]).hasMatch());
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(_data.filePath(files[0])).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    const KApmAggregatedRecordsList dumped = readDump(files[0]);
    ASSERT_EQ(dumped.getFromTimes(), QList<qint64>{Noon});
    const KApmAggregatedUrlRecord::List_t records = dumped.getByFromTime(Noon);
    ASSERT_EQ(records.size(), 1);
    // Keys are serialized PHP strings, and the number is the length in bytes: "shop/cart" has 9.
    EXPECT_EQ(records[0].getRequestKey().key, QByteArray("s:9:\"shop/cart\";"));
    EXPECT_FALSE(records[0].getRequestKey().isRoute);
    // The record keeps the full URL of the first request, query included, although the key drops
    // the query.
    EXPECT_EQ(records[0].getRequestUrl(), QByteArray("http://shop/cart?id=1"));
    EXPECT_EQ(records[0].getSamples(), 2);
    EXPECT_EQ(records[0].getUntilTime(), Noon + 60);
    EXPECT_EQ(records[0].getAppId(), -1);

    // The request's own slot stays in memory until the next boundary.
    EXPECT_EQ(reporter.aggregated().getFromTimes(), QList<qint64>{Noon + 60});
    serve(reporter, "/other", Noon + 70);
    EXPECT_EQ(dumpFiles().size(), 1);

    reporter.dumpAggregatedApmData(true);
    EXPECT_EQ(dumpFiles().size(), 2) << "a forced dump writes the unfinished slot";
    EXPECT_TRUE(reporter.aggregated().isEmpty());
}

TEST_F(KApmReporterTest, UrlKeyIsHostPortAndDecodedPath)
{
    struct Case {
        const char* host;
        const char* uri;
        const char* port;
        const char* https;
        QByteArray key;
    };
    // The default port is left out, 80 for plain requests and 443 only with HTTPS on, and a port
    // in the Host header wins over SERVER_PORT. Lengths count decoded bytes: "shop/caf", two bytes
    // for the accented letter, a space and an x make 12. Without a host the key is empty.
    const Case cases[] = {
        {"shop", "/a/b?x=1#f", nullptr, nullptr, "s:8:\"shop/a/b\";"},
        {"shop", "/a", "80", nullptr, "s:6:\"shop/a\";"},
        {"shop", "/a", "8080", nullptr, "s:11:\"shop:8080/a\";"},
        {"shop:8080", "/a", "80", nullptr, "s:11:\"shop:8080/a\";"},
        {"shop", "/a", "443", "on", "s:6:\"shop/a\";"},
        {"shop", "/a", "443", nullptr, "s:10:\"shop:443/a\";"},
        {"shop", "/caf%C3%A9%20x", nullptr, nullptr, "s:12:\"shop/caf\xC3\xA9 x\";"},
        // A client's Host may carry an address zone that reads as a marker.
        {"[fe80::1%252]:8080", "/a", nullptr, nullptr, "s:16:\"fe80::1%2:8080/a\";"},
        {nullptr, "/a", "80", nullptr, QByteArray()},
    };
    KApmReporter reporter;
    configure(reporter, config());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host ? c.host : "<no host>") + c.uri + (c.port ? c.port : ""));
        setRequest(c.host, c.uri, c.port, c.https);
        const KApmUrlRecord::RequestKey key = reporter.getCurrentRequestKey();
        EXPECT_EQ(key.key, c.key);
        EXPECT_FALSE(key.isRoute);
    }
}

TEST_F(KApmReporterTest, RequestWithoutHostIsNotCounted)
{
    KApmReporter reporter;
    configure(reporter, config());
    _now = Noon + 5;
    setRequest(nullptr, "/a");
    reporter.requestStarted();
    reporter.requestEnded();
    // Two slots later, so a first request that had been counted would have been written out by
    // now.
    _now = Noon + 125;
    reporter.requestStarted();
    reporter.requestEnded();
    EXPECT_TRUE(reporter.aggregated().isEmpty());
    EXPECT_TRUE(otherFiles().isEmpty());
}

TEST_F(KApmReporterTest, RouteReplacesTheUrlKeyAndEndsStatisticsOnlyCollection)
{
    KApmReporter reporter;
    configure(reporter, config());
    KReqbar* store = KReqbar::instance();
    // The singleton is brought into the state of a request that collects for the statistics alone;
    // a change of key can end collection only in that mode.
    store->reset();
    store->_isCollectionEnabled = true;
    store->_barEnabled = true;
    KReqbarConfigHelper::setEnabledOnlyForApm(true);

    _now = Noon + 1;
    setRequest("shop", "/index.php?r=cart");
    reporter.requestStarted();
    // The key changes while the request is running, so the request is filed under the route alone
    // and the URL key gets no record.
    reporter.updateCurrentRequestKey("a:1:{s:4:\"name\";s:4:\"cart\";}", true);
    // A new key the dumper keeps no profile for: collecting for the statistics alone is over.
    EXPECT_FALSE(store->_isCollectionEnabled);
    EXPECT_FALSE(store->_barEnabled);
    EXPECT_EQ(_log.linesWith(QStringLiteral("data collection set disabled. Reason: Disabled apm only mode because of "
                                            "request context change"))
                  .size(),
              1);
    reporter.requestEnded();

    reporter.dumpAggregatedApmData(true);
    ASSERT_EQ(dumpFiles().size(), 1);
    const KApmAggregatedUrlRecord::List_t records = readDump(dumpFiles()[0]).getByFromTime(Noon);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].getRequestKey().key, QByteArray("a:1:{s:4:\"name\";s:4:\"cart\";}"));
    EXPECT_TRUE(records[0].getRequestKey().isRoute);
}

TEST_F(KApmReporterTest, SlotsKeepTheirTopKeysAndBucketTheRest)
{
    for (int keys : {30, 100}) {
        SCOPED_TRACE(keys);
        // A folder of its own for each round, so that exactly one dump file can be expected in it.
        QTemporaryDir dir;
        KApmReporter::Config c = config();
        c.dataDir = dir.path();
        KApmReporter reporter;
        configure(reporter, c);
        for (int i = 0; i < keys; ++i)
            serve(reporter, QStringLiteral("/page%1").arg(i).toUtf8().constData(), Noon + 1);
        reporter.dumpAggregatedApmData(true);

        const QStringList files = QDir(dir.path()).entryList({QStringLiteral("*.kurlscp")}, QDir::Files);
        ASSERT_EQ(files.size(), 1);
        QFile file(dir.filePath(files[0]));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        KApmAggregatedRecordsList dumped;
        dumped.fromByteArray(file.readAll());
        int samples = 0;
        int bucketSamples = 0;
        int named = 0;
        for (const KApmAggregatedUrlRecord& r : dumped.getByFromTime(Noon)) {
            samples += r.getSamples();
            if (r.getRequestKey().key == KApmReporter::OtherRequestsKey)
                bucketSamples = r.getSamples();
            else
                ++named;
        }
        // Each key was served once, so the samples add up to the number of keys whether they
        // stayed named or went into the bucket.
        EXPECT_EQ(samples, keys);
        if (keys <= KApmReporter::TopListSize) {
            EXPECT_EQ(named, keys);
            EXPECT_EQ(bucketSamples, 0);
        } else {
            // How many keys keep their names is checked only as a range. With 100 keys and 40
            // named, the bucket has to hold the other 60 samples.
            EXPECT_GE(named, 30);
            EXPECT_LE(named, 90);
            EXPECT_EQ(bucketSamples, keys - named);
        }
    }
}

TEST_F(KApmReporterTest, DueSlotsAreDroppedWhenTheDumpCannotBeWritten)
{
    struct Case {
        const char* name;
        QString dataDir;
        const char* logged;
    };
    const Case cases[] = {
        {"no data directory", QString(), "KApmReporter::writeKapmRecords not initialized"},
        {"missing data directory", _data.filePath(QStringLiteral("gone")),
         "Failed to send statistics report (open error):"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KApmReporter::Config conf = config();
        conf.dataDir = c.dataDir;
        KApmReporter reporter;
        configure(reporter, conf);
        serve(reporter, "/a", Noon + 1);
        // This request makes the slot of Noon due. The write fails and is logged once, and the
        // slot is dropped rather than kept for another try, so a broken folder cannot pile up
        // slots in memory.
        serve(reporter, "/a", Noon + 61);
        EXPECT_EQ(_log.linesWith(QString::fromLatin1(c.logged)).size(), 1);
        EXPECT_EQ(reporter.aggregated().getFromTimes(), QList<qint64>{Noon + 60});
    }
    EXPECT_TRUE(otherFiles().isEmpty());
}

TEST_F(KApmReporterTest, KeptProfileIsLinkedIntoTheStatistics)
{
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    KReqbar* store = KReqbar::instance();
    // The store needs an installation to write the profile into, so the test gives it a temporary
    // one.
    ASSERT_TRUE(store->initialize(KovoServerInfo(install.root(), QString()), KDebug::STDERR, false, true));

    KApmReporter reporter;
    configure(reporter, config());
    // The first request of a key only starts its interval; one after it keeps the profile.
    serve(reporter, "/cart", Noon + 1);
    // Noon + 1900 is past the 1800 s interval begun at Noon, so a profile is due. The statistics
    // file the same request under the 60 s slot at Noon + 1860.
    _now = Noon + 1900;
    setRequest("shop", "/cart");
    store->reset();
    store->setRequest(QStringLiteral("http://shop/cart"));
    store->_theRequest._startTime = QDateTime::fromSecsSinceEpoch(Noon + 1899);
    store->_theRequest._requestTime = 1234;
    store->_theRequest._peakMemUsage = 4096;
    reporter.requestStarted();
    ASSERT_TRUE(reporter.requiresOxlenCollection());
    // The profile has to be written before requestEnded(), so that the record filed there can
    // refer to it by id.
    ASSERT_GT(store->write(), 0);
    reporter.requestEnded();
    EXPECT_FALSE(reporter.requiresOxlenCollection());
    store->_isCollectionEnabled = false;

    reporter.dumpAggregatedApmData(true);
    const QStringList files = dumpFiles();
    // One file holds the slot of Noon, which was due by the second request, the other the forced
    // slot. Sorting by name says nothing about their times, so both are merged before the lookup.
    ASSERT_EQ(files.size(), 2);
    KApmAggregatedRecordsList all;
    for (const QString& f : files)
        all.aggregateAnotherList(readDump(f));
    // value(0) gives a default record when the list is empty, so a missing slot shows up as failed
    // checks and not as a bad access.
    const KApmAggregatedUrlRecord kept = all.getByFromTime(Noon + 1860).value(0);
    EXPECT_EQ(kept.getRequestAvgTime(), 1234);
    EXPECT_EQ(kept.getMemoryMaxUsage(), 4096);
    ASSERT_EQ(kept.getOxlenReferences().size(), 1);
    EXPECT_EQ(kept.getOxlenReferences()[0].id, store->getRequestId());
    // The reference carries the start of the profiled request, while its time tag is the start of
    // the 1800 s interval.
    EXPECT_EQ(kept.getOxlenReferences()[0].startTime, Noon + 1899);
    EXPECT_EQ(kept.getOxlenReferences()[0].timeTag, Noon + 1800);
    EXPECT_TRUE(all.getByFromTime(Noon).value(0).getOxlenReferences().isEmpty());
    // The singleton was set up on the temporary installation, which disappears when this test
    // returns.
    KReqbar::release();
}

TEST_F(KApmOxlenDumperTest, MarkFilesRationProfilesBetweenWorkers)
{
    KApmOxlenDumper first;
    KApmOxlenDumper second;
    for (KApmOxlenDumper* d : {&first, &second}) {
        d->setEnabled(true);
        d->setClock([this] { return _now; });
    }
    // Plays one whole request. The verdict is read before requestEnded(), because that call clears
    // it.
    auto evaluate = [](KApmOxlenDumper& d, const QByteArray& key) {
        d.requestStarted();
        d.updateRequestKey(key);
        const bool kept = d.requiresCollection();
        d.requestEnded();
        return kept;
    };
    const QString mark = KApmOxlenDumper::markFilePath("k");
    EXPECT_TRUE(mark.startsWith(_data.path() + QLatin1Char('/')));
    EXPECT_TRUE(mark.endsWith(QStringLiteral("/8CE4B16B22B58894AA86C421E8759DF3.apm.mark")));

    EXPECT_FALSE(evaluate(first, "k")) << "a new key only starts its interval";
    EXPECT_TRUE(QFile::exists(mark));
    _now += 10;
    EXPECT_FALSE(evaluate(first, "k"));
    // The second dumper has never seen the key, yet it finds the stamp the first one left on the
    // file 10 s ago and waits as well.
    EXPECT_FALSE(evaluate(second, "k"));

    _now = Noon + 1801;
    EXPECT_EQ(_log.linesWith(QStringLiteral("(cached mtime)")).size(), 0);
    // The first worker to ask after the boundary at Noon + 1800 wins the profile and renews the
    // stamp, which makes the others wait.
    EXPECT_TRUE(evaluate(second, "k"));
    EXPECT_EQ(second.getDumpTimeTag(), Noon + 1800);
    // The other worker's cache ran out too: it reads the fresh stamp and keeps nothing.
    EXPECT_FALSE(evaluate(first, "k"));
    EXPECT_EQ(first.getDumpTimeTag(), 0);
    // The winner already knows the new stamp, so it answers from its cache; that is the one cached
    // line in the log.
    EXPECT_FALSE(evaluate(second, "k"));
    EXPECT_EQ(_log.linesWith(QStringLiteral("(cached mtime)")).size(), 1);
}

TEST_F(KApmOxlenDumperTest, GateAndSwitches)
{
    _now = Noon;
    const QByteArray old = QFile::encodeName(KApmOxlenDumper::markFilePath("old"));
    // An hour is two intervals of 1800 s, so the mark is overdue and only the switches under test
    // decide the verdict.
    const struct utimbuf hourAgo = {time_t(Noon - 3600), time_t(Noon - 3600)};
    // The temporary object creates the empty file and closes it at the end of the statement.
    QFile(QFile::decodeName(old)).open(QIODevice::WriteOnly);

    struct Case {
        const char* name;
        bool enabled;
        bool economy;
        qint64 probability;
        bool kept;
    };
    // Outside economy mode the probability is not consulted, so 0 passes there but blocks inside
    // it.
    const Case cases[] = {
        {"every request passes outside economy mode", true, false, 0, true},
        {"probability 1 lets every request pass", true, true, 1, true},
        {"probability 0 lets none pass", true, true, 0, false},
        {"negative probability lets none pass", true, true, -5, false},
        {"a disabled dumper's verdict is never seen", false, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that keeps a profile renews the stamp, so the file is aged again before each one.
        ASSERT_EQ(::utime(old.constData(), &hourAgo), 0);
        KApmOxlenDumper d;
        d.setClock([this] { return _now; });
        d.setEnabled(true);
        d.setEconomyMode(c.economy);
        d.setDumpsProbability(c.probability);
        d.requestStarted();
        // Switched in the middle of the request, between its start and its key, to show that the
        // verdict follows the current setting.
        d.setEnabled(c.enabled);
        d.updateRequestKey("old");
        EXPECT_EQ(d.requiresCollection(), c.kept);
        // Enabled again so that the last check cannot pass merely because the dumper is off.
        d.setEnabled(true);
        d.requestEnded();
        EXPECT_FALSE(d.requiresCollection());
    }
}

TEST_F(KApmOxlenDumperTest, AMarkFileNameHoldingALinkOrAFifoIsNeitherFollowedNorWaitedOn)
{
    // The folder is shared with every user of the web server's group: what
    // one of them put at a mark file's name is no mark file.
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath(QStringLiteral("precious"));
    QFile precious(outside);
    ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
    precious.write("keep me");
    precious.close();
    const QString missing = elsewhere.filePath(QStringLiteral("created"));
    ASSERT_TRUE(QFile::link(outside, KApmOxlenDumper::markFilePath("link")));
    // Opening this name with creation allowed would follow the link and create its target, which
    // the last check looks for.
    ASSERT_TRUE(QFile::link(missing, KApmOxlenDumper::markFilePath("dangling")));
    const QByteArray fifo = QFile::encodeName(KApmOxlenDumper::markFilePath("fifo"));
    // A blocking open of a FIFO waits until its other end is opened, and nobody opens it here.
    ASSERT_EQ(::mkfifo(fifo.constData(), 0666), 0);
    // Stamped long ago, so that the marks are due.
    const struct utimbuf hourAgo = {time_t(Noon - 3600), time_t(Noon - 3600)};
    // utime() follows links, so stamping the target makes the link look old too. The dangling link
    // has no target to stamp.
    ASSERT_EQ(::utime(QFile::encodeName(outside).constData(), &hourAgo), 0);
    ASSERT_EQ(::utime(fifo.constData(), &hourAgo), 0);

    // In a child: a wait on the FIFO ends the child, not the test.
    const ForkedChild::Result result = ForkedChild::run(
        [this] {
            KApmOxlenDumper d;
            d.setClock([this] { return _now; });
            d.setEnabled(true);
            // The verdicts do not matter here; the test looks only at whether the child finishes
            // and what it leaves outside the folder.
            for (const char* key : {"link", "dangling", "fifo"}) {
                d.requestStarted();
                d.updateRequestKey(key);
                d.requestEnded();
            }
            return 0;
        },
        10000);
    EXPECT_EQ(result.exitCode, 0) << result.err.constData();
    QFile read(outside);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), QByteArray("keep me"));
    EXPECT_FALSE(QFileInfo::exists(missing));
}

TEST_F(KApmOxlenDumperTest, UnwritableMarkFileIsRetriedOncePerInterval)
{
    // Replaces the directory from SetUp() with one that does not exist, so no mark file can be
    // created.
    setDirective("kovo_url_scope.data_dir", QFile::encodeName(_data.filePath(QStringLiteral("missing"))));
    KApmOxlenDumper d;
    d.setClock([this] { return _now; });
    d.setEnabled(true);
    // The first two times share an interval and the third lies in the next one, so three requests
    // make two attempts and two log lines.
    for (qint64 at : {Noon, Noon + 100, Noon + 1801}) {
        _now = at;
        d.requestStarted();
        d.updateRequestKey("k");
        EXPECT_FALSE(d.requiresCollection());
        d.requestEnded();
    }
    EXPECT_EQ(_log.linesWith(QStringLiteral("Cannot open mark file")).size(), 2);
}

} // namespace
