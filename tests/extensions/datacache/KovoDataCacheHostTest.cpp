// The data cache extension loaded by the request host into a fresh
// installation: values shared between forked workers through both stores,
// the info array, the answers of a switched-off cache and the reasons it
// gives, the information page, the statistics frames and summary records,
// and the cluster tasks it queues for the node daemon.

#include "HostScript.h"
#include "KDataCacheStatsMessage.h"
#include "NCADataCacheEntryDeletedPayload.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"
#include "TestSqlScript.h"
#include "TestStatsdDaemon.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtSql/QSqlDatabase>

#include <unistd.h>

#include <functional>
#include <memory>

// Readable failures: JSON values and row lists as text.
void PrintTo(const QJsonValue& v, std::ostream* os)
{
    *os << QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).constData();
}
void PrintTo(const QJsonArray& v, std::ostream* os)
{
    *os << QJsonDocument(v).toJson(QJsonDocument::Compact).constData();
}
void PrintTo(const QJsonObject& v, std::ostream* os)
{
    *os << QJsonDocument(v).toJson(QJsonDocument::Compact).constData();
}
void PrintTo(const QList<QStringList>& rows, std::ostream* os)
{
    for (const QStringList& row : rows)
        *os << "[" << row.join('|').toStdString() << "] ";
}

namespace {

using HostScript::call;
typedef TestKovoHost::Result HostRun;

// The arguments of a call whose one argument is an array (a braced list of
// one array would copy it instead).
QJsonArray arrayArgument(const QJsonArray& array, const QJsonArray& more = QJsonArray())
{
    QJsonArray args;
    args.append(QJsonValue(array));
    for (const QJsonValue& v : more)
        args.append(v);
    return args;
}

QJsonObject request(const QJsonArray& script, int worker = 1)
{
    return QJsonObject{{"worker", worker}, {"script", script}};
}

class KovoDataCacheHost : public ::testing::Test
{
public:
    void SetUp() override
    {
        _install.reset(new TestInstallation());
        ASSERT_TRUE(_install->isValid());
        qputenv("KOVO_TMPDIR", QFile::encodeName(_install->path("tmp")));
    }
    void TearDown() override
    {
        TestFiles::removeSemaphoresKeyedIn(_install->path("tmp"));
        qunsetenv("KOVO_TMPDIR");
    }

    // Replaces a line of the global directives (or appends one).
    void setGlobalDirective(const QByteArray& name, const QByteArray& value)
    {
        _install->setGlobalDirective(name, value);
    }

    QStringList options(const QStringList& defines = QStringList(), const QString& sapi = "apache2handler") const
    {
        QStringList o{"--fork", "--info", "-z", KOVO_DATACACHE_EXT, "-d", "kovo.conf_dir=" + _install->path("etc"),
                      "-d", QStringLiteral("kovo.httpd_uid=%1").arg(getuid()),
                      "-d", QStringLiteral("kovo.httpd_gid=%1").arg(getgid()),
                      "-d", "kovo_datacache.log_verbosity_level=5"};
        if (!sapi.isEmpty())
            o << "--sapi" << sapi;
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

    static QJsonArray disabled(const HostRun& r) { return r.disabledReasons(); }

    QString log() const { return QString::fromUtf8(_install->readFile("var/log/datacache.log")); }

    std::unique_ptr<TestInstallation> _install;
};

} // namespace

TEST_F(KovoDataCacheHost, WorkersShareValuesThroughBothStores)
{
    const QJsonArray requests{
        request({call("kovo_shm_cache_store", {"ns::a", QJsonArray{1, "two"}}),
                 call("kovo_disk_cache_store", {"d/e::k", "disk value", 100}),
                 call("kovo_shm_cache_store", {"plain", false}),
                 call("kovo_shm_cache_add", {"ns::a", "other"}),
                 call("kovo_shm_cache_store", {"short::t", "soon gone", 1})},
                1),
        request({call("kovo_shm_cache_fetch", {"ns::a"}), call("kovo_disk_cache_fetch", {"d\\e::k"}),
                 call("kovo_disk_cache_exists", {"d_e::k"}), call("kovo_shm_cache_fetch", arrayArgument({"plain", "none", "ns::a"})),
                 call("kovo_shm_cache_delete", {"ns::a"}), call("kovo_disk_cache_clear", {"d/e"})},
                2),
        request({call("kovo_shm_cache_fetch", {"ns::a"}), call("kovo_disk_cache_fetch", {"d_e::k"}),
                 call("kovo_shm_cache_exists", {"plain"}), QJsonObject{{"elapse_ms", 2500}},
                 call("kovo_shm_cache_fetch", {"short::t"})},
                3),
        request({call("kovo_shm_cache_clear"), call("kovo_shm_cache_exists", {"plain"})}, 1),
    };
    const HostRun r = run(requests, options());
    ASSERT_TRUE(disabled(r).isEmpty()) << HostScript::dump(r).toStdString();
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_store", 0), (QJsonArray{true, true, true}));
    EXPECT_EQ(r.returnsOf("kovo_disk_cache_store", 0), (QJsonArray{true}));
    // A live entry refuses add, with the engine's nameless refusal.
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_add", 0), (QJsonArray{false}));
    EXPECT_TRUE(log().contains("WARNING] Unknown error"));

    EXPECT_EQ(r.returnsOf("kovo_shm_cache_fetch", 1),
              (QJsonArray{QJsonArray{1, "two"}, QJsonObject{{"plain", false}, {"ns::a", QJsonArray{1, "two"}}}}));
    EXPECT_EQ(r.returnsOf("kovo_disk_cache_fetch", 1), (QJsonArray{"disk value"}));
    EXPECT_EQ(r.returnsOf("kovo_disk_cache_exists", 1), (QJsonArray{true}));
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_delete", 1), (QJsonArray{true}));
    EXPECT_EQ(r.returnsOf("kovo_disk_cache_clear", 1), (QJsonArray{true}));

    // Deleted and cleared in one worker, gone for another; the short TTL ran out.
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_fetch", 2), (QJsonArray{false, false}));
    EXPECT_EQ(r.returnsOf("kovo_disk_cache_fetch", 2), (QJsonArray{false}));
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_exists", 2), (QJsonArray{true}));
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_clear", 3), (QJsonArray{true}));
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_exists", 3), (QJsonArray{false}));

    const QJsonArray results = r.output.value("requests").toArray();
    ASSERT_EQ(results.size(), 4);
    EXPECT_NE(results[0].toObject().value("pid"), results[1].toObject().value("pid"));
}

// Strings are kept in the serializer's form whatever their length: at each
// change of digit count and on both sides of the short strings written
// without the serializer, another worker reads back every byte from both
// stores, quotes and separators of the form inside the value included.
TEST_F(KovoDataCacheHost, StringsOfEveryLengthReadBackInAnotherWorker)
{
    const int lengths[] = {0, 1, 9, 10, 99, 100, 479, 480, 481, 999, 1000, 5000};
    QJsonArray stores;
    QJsonArray fetches;
    QJsonArray expected;
    for (const int length : lengths) {
        static const char pattern[] = "ab\":;s0{";
        QString value;
        for (int i = 0; i < length; ++i)
            value.append(QLatin1Char(pattern[i % (sizeof(pattern) - 1)]));
        const QString key = QStringLiteral("len::%1").arg(length);
        stores.append(call("kovo_shm_cache_store", {key, value}));
        stores.append(call("kovo_disk_cache_store", {key, value}));
        fetches.append(call("kovo_shm_cache_fetch", {key}));
        fetches.append(call("kovo_disk_cache_fetch", {key}));
        expected.append(value);
    }
    const HostRun r = run({request(stores, 1), request(fetches, 2)}, options());
    for (const char* store : {"kovo_shm_cache_store", "kovo_disk_cache_store"})
        for (const QJsonValue& stored : r.returnsOf(store, 0))
            EXPECT_EQ(stored, QJsonValue(true)) << store;
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_fetch", 1), expected) << HostScript::dump(r, 2000).toStdString();
    EXPECT_EQ(r.returnsOf("kovo_disk_cache_fetch", 1), expected);
}

TEST_F(KovoDataCacheHost, ArgumentsKeysAndCallbacks)
{
    const QJsonObject callback{{"function", "make"}, {"params", QJsonArray{"a", "b"}},
                               {"body", QJsonArray{QJsonObject{{"return", "made"}}}}};
    const QJsonArray script{
        callback,
        call("kovo_shm_cache_store", {"ns::", 1}),
        call("kovo_shm_cache_store", {"", 1}),
        call("kovo_shm_cache_store", {"only key"}),
        call("kovo_shm_cache_fetch", {"cb::k", "make", QJsonArray{1, 2}}),
        call("kovo_shm_cache_fetch", {"cb::k"}),
        call("kovo_shm_cache_fetch", {"x", "no_such_function"}),
        call("kovo_disk_cache_fetch", {"x", "make", 5}),
        call("kovo_shm_cache_fetch", arrayArgument({"a", "b", 3})),
        call("kovo_shm_cache_fetch", arrayArgument({"none1", "none2"})),
        call("kovo_disk_cache_delete", arrayArgument({})),
        call("kovo_shm_cache_clear", {"a", true, 3}),
        call("kovo_shm_cache_dump_ns", {"cb"}),
        call("kovo_shm_cache_dump_key_info", {"cb::k"}),
        call("kovo_shm_cache_dump_ns"),
    };
    const HostRun r = run({request(script)}, options());
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_store"), (QJsonArray{false, false, QJsonValue()}));
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_fetch"),
              (QJsonArray{"made", "made", false, false, QJsonArray()}));
    EXPECT_EQ(r.returnsOf("kovo_disk_cache_fetch"), (QJsonArray{false}));
    EXPECT_EQ(r.returnsOf("kovo_disk_cache_delete"), (QJsonArray{true}));
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_clear"), (QJsonArray{QJsonValue()}));
    const QJsonArray dumps = r.returnsOf("kovo_shm_cache_dump_ns");
    ASSERT_EQ(dumps.size(), 2);
    EXPECT_TRUE(dumps[0].isString() && !dumps[0].toString().isEmpty()) << HostScript::dump(r, 2000).toStdString();
    EXPECT_EQ(dumps[1], QJsonValue());
    EXPECT_TRUE(r.returnsOf("kovo_shm_cache_dump_key_info").at(0).toString().contains("k"));
    const QString text = log();
    EXPECT_EQ(text.count("WARNING] Key length cannot be zero"), 2) << text.toStdString();
    EXPECT_TRUE(text.contains("Wrong parameters passed to kovo_shm_cache_fetch() function: invalid create callback"));
    EXPECT_TRUE(text.contains("Wrong parameters passed to kovo_disk_cache_fetch() function (3rd argument): expected array"));
    EXPECT_TRUE(text.contains("Function expects key to be a string or an array of strings"));
}

TEST_F(KovoDataCacheHost, KeysAndTtlsOfOtherTypesAreConvertedOrRefused)
{
    // Stores and fetches take a string key and a whole-number ttl as they
    // are; other forms are converted as parameters are, or refused.
    const QJsonArray script{
        call("kovo_shm_cache_store", {123, "number key"}),
        call("kovo_shm_cache_store", {"t::s", "string ttl", "100"}),
        call("kovo_shm_cache_store", {"t::d", "float ttl", 100.5}),
        call("kovo_shm_cache_store", {"t::a", "array ttl", QJsonArray{1}}),
        call("kovo_shm_cache_store", {QJsonArray{"k"}, "array key"}),
        call("kovo_shm_cache_fetch", {"123"}),
        call("kovo_shm_cache_fetch", {123}),
        call("kovo_shm_cache_fetch", {"t::s"}),
        call("kovo_shm_cache_fetch", {"t::d"}),
        call("kovo_shm_cache_fetch", {"t::a"}),
        call("kovo_shm_cache_fetch", {"t::s", QJsonValue(), QJsonValue(), 4}),
    };
    const HostRun r = run({request(script)}, options());
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_store"), (QJsonArray{true, true, true, false, false}));
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_fetch"),
              (QJsonArray{"number key", "number key", "string ttl", "float ttl", false, false}))
        << HostScript::dump(r, 2000).toStdString();
    EXPECT_EQ(log().count("Wrong parameters passed to kovo_shm_cache_store() function"), 2) << log().toStdString();
    EXPECT_EQ(log().count("Wrong parameters passed to kovo_shm_cache_fetch() function"), 1) << log().toStdString();
}

TEST_F(KovoDataCacheHost, InfoListsTheNamespacesOfEveryWorker)
{
    const QJsonArray requests{
        request({call("kovo_shm_cache_info")}, 1),
        request({call("kovo_shm_cache_store", {"b::x", "1"}), call("kovo_shm_cache_store", {"b::y", "2"})}, 1),
        request({call("kovo_shm_cache_store", {"a::x", "1"}), call("kovo_shm_cache_store", {"top", "1"})}, 2),
        request({call("kovo_shm_cache_info")}, 1),
    };
    const HostRun r = run(requests, options());
    const QJsonObject empty = r.returnsOf("kovo_shm_cache_info", 0).at(0).toObject();
    EXPECT_EQ(empty.value("cache_enabled"), true);
    EXPECT_EQ(empty.value("cache_full"), false);
    EXPECT_EQ(empty.value("namespaces"), QJsonArray());

    const QJsonObject info = r.returnsOf("kovo_shm_cache_info", 3).at(0).toObject();
    QStringList names;
    qint64 items = 0;
    qint64 used = 0;
    for (const QJsonValue& ns : info.value("namespaces").toArray()) {
        names << ns.toObject().value("name").toString();
        items += ns.toObject().value("items").toInt();
        used += ns.toObject().value("memory").toInt();
    }
    EXPECT_EQ(names, (QStringList{"__GLOBAL_NS__", "a", "b"})) << HostScript::dump(r).toStdString();
    EXPECT_EQ(info.value("items_total").toInt(), 4);
    EXPECT_EQ(items, 4);
    EXPECT_EQ(info.value("memory_used").toInt(), used);
    EXPECT_GT(info.value("memory_total").toDouble(), double(used));
}

TEST_F(KovoDataCacheHost, ASwitchedOffCacheAnswersInactiveAndShowsIt)
{
    const QJsonArray script{
        call("kovo_shm_cache_store", {"k", 1}), call("kovo_shm_cache_add", {"k", 1}),
        call("kovo_shm_cache_fetch", {"k"}),    call("kovo_shm_cache_exists", {"k"}),
        call("kovo_shm_cache_delete", {"k"}),   call("kovo_shm_cache_clear"),
        call("kovo_disk_cache_clear"),          call("kovo_disk_cache_store", {"k", 1}),
        call("kovo_shm_cache_dump_ns", {"n"}),  call("kovo_shm_cache_info"),
        // No argument check while inactive.
        call("kovo_disk_cache_exists"),
    };
    const HostRun r = run({request(script)}, options({"kovo_datacache.enable=0"}));
    EXPECT_EQ(disabled(r), (QJsonArray{""}));
    QJsonArray results;
    for (const char* f : {"kovo_shm_cache_store", "kovo_shm_cache_add", "kovo_shm_cache_fetch", "kovo_shm_cache_exists",
                          "kovo_shm_cache_delete", "kovo_shm_cache_clear", "kovo_disk_cache_clear",
                          "kovo_disk_cache_store", "kovo_shm_cache_dump_ns", "kovo_disk_cache_exists"})
        results.append(r.returnsOf(f).at(0));
    EXPECT_EQ(results, (QJsonArray{false, false, false, false, true, false, true, false, false, false}));
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_info").at(0),
              (QJsonObject{{"cache_enabled", false}, {"cache_full", false}, {"memory_total", 0}, {"memory_used", 0},
                           {"items_total", 0}, {"namespaces", QJsonArray()}}));
    const QString info = r.output.value("info").toString();
    EXPECT_TRUE(info.contains("Enabled => No\nShared Memory Storage Enabled => No\nDisk Storage Enabled => No\n"))
        << info.toStdString();
}

TEST_F(KovoDataCacheHost, InformationPageRows)
{
    const HostRun r = run({request({})}, options({"kovo_datacache.disk.dir_level=1",
                                                  "kovo_datacache.shm.memory_cache_size=4"}));
    const QString info = r.output.value("info").toString();
    const QString expected = "\nKovo Data Cache\n\nVersion => 9.2.0\nEnabled => Yes\nShared Memory Storage Enabled => Yes\n"
                             "Disk Storage Enabled => Yes\nDisk storage save path => datacache\n"
                             "Disk storage directory depth => 1\nShared memory storage cache size => 4\n";
    EXPECT_TRUE(info.contains(expected)) << info.toStdString();
}

TEST_F(KovoDataCacheHost, StartUpSwitchesOffWithTheExactReason)
{
    const struct {
        const char* what;
        QStringList defines;
        std::function<void(KovoDataCacheHost*)> prepare;
        QString sapi;
        QString reason;
    } cases[] = {
        {"relative save path without a temp dir", {}, [](KovoDataCacheHost* t) { t->setGlobalDirective("kovo.temp_dir", QByteArray()); },
         "apache2handler",
         "Could not find the kovo.temp_dir directive in the INI file. Kovo Data Cache will not be started"},
        {"memory size 0 even with the size in KB",
         {"kovo_datacache.shm.memory_cache_size=0", "kovo_datacache.shm.memory_cache_size_kb=64"}, nullptr,
         "apache2handler",
         "Could not find the kovo.temp_dir directive in the INI file. The ini settings for memory_cache_size is invalid"},
        {"dir level 3", {"kovo_datacache.disk.dir_level=3"}, nullptr, "apache2handler",
         "Could not find the kovo.temp_dir directive in the INI file. The ini setting for dir_level should be 0/1/2"},
        {"dir level -1", {"kovo_datacache.disk.dir_level=-1"}, nullptr, "apache2handler",
         "Could not find the kovo.temp_dir directive in the INI file. The ini setting for dir_level should be 0/1/2"},
        {"the command line", {}, nullptr, "cli", ""},
    };
    for (const auto& c : cases) {
        // A fresh installation per case.
        TearDown();
        SetUp();
        if (c.prepare)
            c.prepare(this);
        const HostRun r = run({request({call("kovo_shm_cache_store", {"k", 1})})}, options(c.defines, c.sapi));
        EXPECT_EQ(disabled(r), (QJsonArray{c.reason})) << c.what << HostScript::dump(r, 3000).toStdString();
        EXPECT_EQ(r.returnsOf("kovo_shm_cache_store").at(0), false) << c.what;
        if (!c.reason.isEmpty()) {
            EXPECT_TRUE(log().contains("ERROR] " + c.reason)) << c.what;
        }
    }
}

TEST_F(KovoDataCacheHost, MappingFilesShortenedUnderRunningWorkersTurnTheStoreOffWithoutACrash)
{
    // The writer lock, the namespace registry and one namespace: every file
    // a store or fetch touches, emptied as a careless clean-up would.
    const QStringList files{_install->path("tmp/kshm_kovo_cache_shmwritestorage"),
                            _install->path("tmp/kshm_KShmStorage_KovoNSHashes"),
                            _install->path("tmp/kshm_KShmStorage_ns")};
    QJsonArray truncate;
    for (const QString& f : files)
        truncate.append(call("file_put_contents", {f, ""}));
    QJsonArray afterwards{call("kovo_shm_cache_fetch", {"ns::a"}), call("kovo_shm_cache_store", {"ns::b", 2}),
                          call("kovo_shm_cache_fetch", {"ns::a"}), call("kovo_shm_cache_exists", {"ns::a"}),
                          call("kovo_disk_cache_store", {"d::k", 3}), call("kovo_disk_cache_fetch", {"d::k"})};
    QJsonArray inFirst = truncate;
    for (const QJsonValue& step : afterwards)
        inFirst.append(step);
    const QJsonArray requests{
        request({call("kovo_shm_cache_store", {"ns::a", 1}), call("kovo_shm_cache_fetch", {"ns::a"})}, 1),
        request({call("kovo_shm_cache_fetch", {"ns::a"})}, 2),
        request(inFirst, 1),
        // A worker that had the files open, and one forked after they were emptied.
        request(afterwards, 2),
        request(afterwards, 3),
        request({call("kovo_shm_cache_fetch", {"ns::a"})}, 1),
    };
    const HostRun r = run(requests, options());
    const QJsonArray results = r.output.value("requests").toArray();
    ASSERT_EQ(results.size(), 6) << HostScript::dump(r).toStdString();
    for (const QJsonValue& result : results)
        EXPECT_FALSE(result.toObject().contains("died")) << HostScript::dump(r, 4000).toStdString();
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_fetch", 0), (QJsonArray{1}));
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_fetch", 1), (QJsonArray{1}));
    for (int i : {2, 3, 4}) {
        EXPECT_EQ(r.returnsOf("kovo_shm_cache_fetch", i), (QJsonArray{false, false})) << i;
        EXPECT_EQ(r.returnsOf("kovo_shm_cache_store", i), (QJsonArray{false})) << i;
        EXPECT_EQ(r.returnsOf("kovo_shm_cache_exists", i), (QJsonArray{false})) << i;
        // The disk store goes on.
        EXPECT_EQ(r.returnsOf("kovo_disk_cache_fetch", i), (QJsonArray{3})) << i;
    }
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_fetch", 5), (QJsonArray{false}));
    // One warning per process that met the shortened files, none per call.
    const QString text = log();
    EXPECT_EQ(text.count("The shared-memory cache is off in this process"), 3) << text.toStdString();
    EXPECT_EQ(text.count("WARNING]"), 3) << text.toStdString();

    // A process started over the damaged files names every one to delete,
    // in one message.
    const HostRun again = run({request({call("kovo_shm_cache_store", {"k", 1})})}, options());
    ASSERT_EQ(disabled(again).size(), 1) << HostScript::dump(again, 3000).toStdString();
    const QString reason = disabled(again).at(0).toString();
    EXPECT_TRUE(reason.contains("delete " + files[0] + ", " + files[1] + " and " + files[2])) << reason.toStdString();
    EXPECT_EQ(again.returnsOf("kovo_shm_cache_store").at(0), false);
}

TEST_F(KovoDataCacheHost, WithoutTheWebServerUserTheCacheStaysOff)
{
    for (const char* which : {"uid", "gid"}) {
        QStringList o = options();
        const int at = o.indexOf(QRegularExpression(QStringLiteral("kovo\\.httpd_%1=.*").arg(which)));
        ASSERT_GT(at, 0);
        o.removeAt(at);
        o.removeAt(at - 1);
        if (QByteArray(which) == "gid") {
            // Without a group the user's id stands in: no switch-off then.
            const HostRun r = run({request({})}, o);
            EXPECT_EQ(disabled(r), QJsonArray()) << HostScript::dump(r, 3000).toStdString();
            continue;
        }
        const HostRun r = run({request({})}, o);
        EXPECT_EQ(disabled(r), (QJsonArray{"The kovo.httpd_uid directive in the INI file cannot be empty. Kovo Data "
                                           "Cache will not be started"}));
    }
}

TEST_F(KovoDataCacheHost, StatisticsFramesAndSummaryRecords)
{
    TestStatsdDaemon daemon(_install->path("tmp/statsd.sock"));
    setGlobalDirective("kovo.statsd_connection_string", "unix://KOVO_PREFIX/tmp/statsd.sock");
    setGlobalDirective("kovo_statistics.enable", "1");
    setGlobalDirective("kovo_statistics.datacache.enable", "1");
    const QJsonArray requests{
        request({call("kovo_shm_cache_fetch", {"n::k"}), call("kovo_shm_cache_store", {"n::k", "v"}),
                 call("kovo_shm_cache_fetch", {"n::k"})}),
        request({call("kovo_disk_cache_store", {"k", "v"})}),
        request({call("kovo_disk_cache_exists", {"k"})}),
    };
    const HostRun r = run(requests, options());
    ASSERT_TRUE(daemon.waitForFrames(2, 30000)) << HostScript::dump(r, 3000).toStdString();
    const QList<QList<TestStatsdDaemon::Entry>> frames = daemon.frames();
    // The exists-only request sends nothing.
    ASSERT_EQ(frames.size(), 2);

    typedef KDataCacheStatsMessage M;
    auto decode = [](const QList<TestStatsdDaemon::Entry>& frame) {
        QList<QList<qint64>> out;
        for (const TestStatsdDaemon::Entry& e : frame) {
            M m;
            m.unserialize(e.body);
            out.append({m.getCacheType(), m.getCounterType(), m.getKey().isNull() ? 0 : 1});
        }
        return out;
    };
    EXPECT_EQ(decode(frames[0]), (QList<QList<qint64>>{{M::kCacheTypeShm, M::kMiss, 1},
                                                      {M::kCacheTypeShm, M::kStore, 1},
                                                      {M::kCacheTypeShm, M::kMissCost, 1},
                                                      {M::kCacheTypeShm, M::kHit, 1},
                                                      {M::kCacheTypeShm, M::kRequestTimeWithCache, 0},
                                                      {M::kCacheTypeShm, M::kRequestCount, 0},
                                                      {M::kCacheTypeNA, M::kUniqueRequestCount, 0},
                                                      {M::kCacheTypeNA, M::kUniqueRequestTimeWithCache, 0}}));
    EXPECT_EQ(decode(frames[1]), (QList<QList<qint64>>{{M::kCacheTypeDisk, M::kStore, 1},
                                                      {M::kCacheTypeDisk, M::kMissCost, 1},
                                                      {M::kCacheTypeDisk, M::kRequestTimeWithCache, 0},
                                                      {M::kCacheTypeDisk, M::kRequestCount, 0},
                                                      {M::kCacheTypeNA, M::kUniqueRequestCount, 0},
                                                      {M::kCacheTypeNA, M::kUniqueRequestTimeWithCache, 0}}));
    // Each message carries its own event's key, whatever an earlier request's
    // messages carried.
    auto keys = [](const QList<TestStatsdDaemon::Entry>& frame) {
        QStringList out;
        for (const TestStatsdDaemon::Entry& e : frame) {
            M m;
            m.unserialize(e.body);
            out << (m.getKey().isNull() ? QStringLiteral("(null)") : QString::fromLatin1(m.getKey()));
        }
        return out;
    };
    EXPECT_EQ(keys(frames[0]), (QStringList{"n::k", "n::k", "n::k", "n::k", "(null)", "(null)", "(null)", "(null)"}));
    EXPECT_EQ(keys(frames[1]), (QStringList{"k", "k", "(null)", "(null)", "(null)", "(null)"}));

    // Summary records 6, 9, 10, 7, 8 at the end of each request that used the
    // cache; the empty namespace's counters count twice; none after exists.
    auto summary = [&r](int request) {
        QList<QPair<int, double>> out;
        for (const QJsonValue& e : r.events("statistics", request)) {
            const QJsonObject rec = e.toObject().value("record").toObject();
            out.append({rec.value("record_type").toInt(), rec.value("counter_value").toDouble()});
        }
        return out;
    };
    const QList<QPair<int, double>> first = summary(0);
    ASSERT_EQ(first.size(), 5) << HostScript::dump(r, 3000).toStdString();
    EXPECT_EQ(first[0].first, 6);
    EXPECT_GT(first[0].second, 0.0);
    EXPECT_EQ(first.mid(1), (QList<QPair<int, double>>{{9, 0}, {10, 0}, {7, 1}, {8, 1}}));
    const QList<QPair<int, double>> second = summary(1);
    ASSERT_EQ(second.size(), 5);
    EXPECT_EQ(second.mid(1), (QList<QPair<int, double>>{{9, 0}, {10, 0}, {7, 1}, {8, 1}}));
    EXPECT_TRUE(summary(2).isEmpty());
}

TEST_F(KovoDataCacheHost, AManyCallRequestSendsEveryMessageAndTheNextItsOwn)
{
    // More messages than the module keeps objects for between requests.
    TestStatsdDaemon daemon(_install->path("tmp/statsd.sock"));
    setGlobalDirective("kovo.statsd_connection_string", "unix://KOVO_PREFIX/tmp/statsd.sock");
    QJsonArray many;
    for (int i = 0; i < 700; ++i)
        many.append(call("kovo_shm_cache_store", {QStringLiteral("n::key%1").arg(i), "v"}));
    const HostRun r = run({request(many), request({call("kovo_shm_cache_fetch", {"n::key699"})})}, options());
    ASSERT_TRUE(daemon.waitForFrames(2, 30000)) << HostScript::dump(r, 3000).toStdString();
    const QList<QList<TestStatsdDaemon::Entry>> frames = daemon.frames();
    ASSERT_EQ(frames.size(), 2);
    typedef KDataCacheStatsMessage M;
    auto decoded = [](const TestStatsdDaemon::Entry& e) {
        M m;
        m.unserialize(e.body);
        return QPair<qint64, QByteArray>(m.getCounterType(), m.getKey());
    };
    // A store and its miss cost per call, then the four request-time messages.
    ASSERT_EQ(frames[0].size(), 2 * 700 + 4);
    for (int i : {0, 511, 512, 699}) {
        const QByteArray key = QStringLiteral("n::key%1").arg(i).toLatin1();
        EXPECT_EQ(decoded(frames[0][2 * i]), qMakePair(qint64(M::kStore), key)) << i;
        EXPECT_EQ(decoded(frames[0][2 * i + 1]), qMakePair(qint64(M::kMissCost), key)) << i;
    }
    EXPECT_TRUE(decoded(frames[0].last()).second.isNull());
    ASSERT_EQ(frames[1].size(), 1 + 4);
    EXPECT_EQ(decoded(frames[1][0]), qMakePair(qint64(M::kHit), QByteArray("n::key699")));
    for (int i = 1; i < 5; ++i)
        EXPECT_TRUE(decoded(frames[1][i]).second.isNull()) << i;
}

TEST_F(KovoDataCacheHost, ClusterDeletesAndClearsQueueNodeTasks)
{
    QString error;
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(_install->path("var/db/nca.db"),
                                               _install->path("share/nca_sqlite_create_schema.sql"), &error))
        << qPrintable(error);
    setGlobalDirective("kovo.node_id", "3");
    const QJsonArray script{
        call("kovo_shm_cache_store", {"a::x", 1}),
        call("kovo_shm_cache_delete", {"a::x"}),
        call("kovo_disk_cache_store", {"p/q::1", 1}),
        call("kovo_disk_cache_store", {"2", 1}),
        call("kovo_disk_cache_delete", arrayArgument({"p/q::1", "2"})),
        // A key that is not there: the delete fails and queues nothing.
        call("kovo_disk_cache_delete", {"p/q::1"}),
        call("kovo_shm_cache_store", {"a::y", 1}),
        call("kovo_shm_cache_delete", {"a::y", false}),
        call("kovo_disk_cache_delete", arrayArgument({})),
        call("kovo_shm_cache_clear"),
        call("kovo_disk_cache_clear", {"p/q"}),
        call("kovo_disk_cache_clear", {"p", false}),
    };
    const HostRun r = run({request(script)}, options());
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_delete"), (QJsonArray{true, true}));
    EXPECT_EQ(r.returnsOf("kovo_disk_cache_delete"), (QJsonArray{true, false, true}));
    QList<QStringList> rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("dc_rows"));
        db.setDatabaseName(_install->path("var/db/nca.db"));
        ASSERT_TRUE(db.open());
        rows = TestSqlScript::rows(db, "SELECT NODE_ID, TASK_ID, EXTRA_DATA FROM NCA_TASKS ORDER BY NCA_TASKS_SEQUENCE");
    }
    QSqlDatabase::removeDatabase(QStringLiteral("dc_rows"));
    EXPECT_EQ(rows, (QList<QStringList>{{"3", "66", R"({"cache":"shm","keys":["a::x"]})"},
                                        {"3", "66", R"({"cache":"disk","keys":["p/q::1","2"]})"},
                                        {"3", "66", R"({"cache":"disk","keys":[]})"},
                                        {"3", "69", R"({"cache":"shm","keys":[]})"},
                                        {"3", "69", R"({"cache":"disk","keys":["p/q"]})"}}))
        << HostScript::dump(r, 3000).toStdString();
    // The node agent reads the payloads as they were queued.
    const QList<QStringList> expected{{"shm", "a::x"}, {"disk", "p/q::1", "2"}, {"disk"}, {"shm"}, {"disk", "p/q"}};
    for (int i = 0; i < rows.size() && i < expected.size(); ++i) {
        const NCADataCacheEntryDeletedPayload payload = NCADataCacheEntryDeletedPayload::fromString(rows[i].value(2));
        EXPECT_EQ(QStringList{payload._cache} + payload._keys, expected[i]) << i;
    }
}

TEST_F(KovoDataCacheHost, ASingleServerQueuesNoTask)
{
    QString error;
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(_install->path("var/db/nca.db"),
                                               _install->path("share/nca_sqlite_create_schema.sql"), &error));
    const HostRun r = run({request({call("kovo_shm_cache_delete", {"a::x"}), call("kovo_shm_cache_clear")})}, options());
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_clear"), (QJsonArray{true}));
    QList<QStringList> rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("dc_rows"));
        db.setDatabaseName(_install->path("var/db/nca.db"));
        ASSERT_TRUE(db.open());
        rows = TestSqlScript::rows(db, "SELECT TASK_ID FROM NCA_TASKS");
    }
    QSqlDatabase::removeDatabase(QStringLiteral("dc_rows"));
    EXPECT_TRUE(rows.isEmpty());
}

TEST_F(KovoDataCacheHost, MissCostsFollowTheFirstMissOrTheRequestAge)
{
    TestStatsdDaemon daemon(_install->path("tmp/statsd.sock"));
    setGlobalDirective("kovo.statsd_connection_string", "unix://KOVO_PREFIX/tmp/statsd.sock");
    const QJsonObject make{{"function", "make"}, {"params", 0},
                           {"body", QJsonArray{QJsonObject{{"elapse_ms", 30}}, QJsonObject{{"return", "made"}}}}};
    const QJsonArray requests{
        // Two misses keep the first one's time; the store 250 ms after it
        // costs 250 and forgets it, the next store the directive's 100.
        request({call("kovo_shm_cache_fetch", {"n::k"}), QJsonObject{{"elapse_ms", 100}},
                 call("kovo_shm_cache_fetch", {"n::k"}), QJsonObject{{"elapse_ms", 150}},
                 call("kovo_shm_cache_store", {"n::k", 1}), call("kovo_shm_cache_store", {"n::k", 1})}),
        // No miss: the request's age while it is below the directive.
        request({QJsonObject{{"elapse_ms", 40}}, call("kovo_disk_cache_store", {"j", 1})}),
        request({QJsonObject{{"elapse_ms", 400}}, call("kovo_disk_cache_store", {"j", 1})}),
        // A fill through the callback: miss, store, the callback's own cost, no hit.
        request({make, call("kovo_shm_cache_fetch", {"c", "make"})}),
    };
    const HostRun r = run(requests, options());
    ASSERT_TRUE(daemon.waitForFrames(4, 30000)) << HostScript::dump(r, 3000).toStdString();
    const QList<QList<TestStatsdDaemon::Entry>> frames = daemon.frames();
    typedef KDataCacheStatsMessage M;
    auto counters = [&frames](int frame, bool withValues) {
        QList<QList<qint64>> out;
        for (const TestStatsdDaemon::Entry& e : frames.value(frame)) {
            M m;
            m.unserialize(e.body);
            if (m.getCounterType() >= M::kRequestTimeWithCache)
                continue;
            out.append(withValues ? QList<qint64>{m.getCounterType(), m.getCounterValue()}
                                  : QList<qint64>{m.getCounterType()});
        }
        return out;
    };
    // The scripted clock runs on real time: the cost is measured from the
    // first miss (250 ms and a little), not from the second (150).
    QList<QList<qint64>> first = counters(0, true);
    ASSERT_EQ(first.size(), 6);
    EXPECT_GE(first[3].value(1), 250);
    EXPECT_LT(first[3].value(1), 1000);
    first[3][1] = 250;
    EXPECT_EQ(first, (QList<QList<qint64>>{{M::kMiss, 1}, {M::kMiss, 1}, {M::kStore, 1},
                                          {M::kMissCost, 250}, {M::kStore, 1}, {M::kMissCost, 100}}));
    const QList<QList<qint64>> young = counters(1, true);
    ASSERT_EQ(young.size(), 2);
    EXPECT_EQ(young[1][0], M::kMissCost);
    EXPECT_GE(young[1][1], 40);
    EXPECT_LE(young[1][1], 100);
    EXPECT_EQ(counters(2, true), (QList<QList<qint64>>{{M::kStore, 1}, {M::kMissCost, 100}}));
    // The callback's store reports no miss cost of its own; the fetch reports the callback's time.
    const QList<QList<qint64>> filled = counters(3, true);
    ASSERT_EQ(filled.size(), 3);
    EXPECT_EQ(filled[0][0], M::kMiss);
    EXPECT_EQ(filled[1][0], M::kStore);
    EXPECT_EQ(filled[2][0], M::kMissCost);
    EXPECT_GE(filled[2][1], 30);
}

TEST_F(KovoDataCacheHost, AnInternalRequestSendsNoStatistics)
{
    TestStatsdDaemon daemon(_install->path("tmp/statsd.sock"));
    setGlobalDirective("kovo.statsd_connection_string", "unix://KOVO_PREFIX/tmp/statsd.sock");
    QJsonObject internal = request({call("kovo_shm_cache_store", {"internal", 1})});
    internal.insert("server", QJsonObject{{"SERVER_PORT", "10081"}});
    QJsonObject user = request({call("kovo_shm_cache_store", {"user", 1})});
    user.insert("server", QJsonObject{{"SERVER_PORT", "8080"}});
    const HostRun r = run({internal, user}, options());
    ASSERT_TRUE(daemon.waitForFrames(1, 30000)) << HostScript::dump(r, 3000).toStdString();
    const QList<QList<TestStatsdDaemon::Entry>> frames = daemon.frames();
    ASSERT_EQ(frames.size(), 1);
    KDataCacheStatsMessage first;
    first.unserialize(frames[0].value(0).body);
    EXPECT_EQ(first.getKey(), QByteArray("user"));
    EXPECT_TRUE(log().contains("DataCache Pulse is disabled for internal Kovo Server requests"));
}

// A disk store that cannot be done answers false and says why in the log:
// here a plain file stands where the namespace's directory goes.
TEST_F(KovoDataCacheHost, ADiskStoreThatCannotBeDoneSaysWhyInTheLog)
{
    const QString savePath = _install->path("tmp/dc");
    ASSERT_TRUE(QDir().mkpath(savePath + "/KovoDiskStorageDir"));
    QFile blocker(savePath + "/KovoDiskStorageDir/blocked");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const HostRun r = run({request({call("kovo_disk_cache_store", {"blocked::k", QString(500, 'v')}),
                                    call("kovo_disk_cache_store", {"open::k", "kept"}),
                                    call("kovo_disk_cache_fetch", {"open::k"})})},
                          options({"kovo_datacache.disk.save_path=" + savePath}));
    EXPECT_EQ(r.returnsOf("kovo_disk_cache_store", 0), (QJsonArray{false, true})) << HostScript::dump(r).toStdString();
    EXPECT_EQ(r.returnsOf("kovo_disk_cache_fetch", 0), (QJsonArray{"kept"}));
    EXPECT_TRUE(log().contains(QRegularExpression("WARNING\\] Could not create path to the key\\. Key=\\[k\\]\\. "
                                                  "Hash=\\[[0-9A-F]{32}\\]\\. NS=\\[blocked\\]")))
        << log().toStdString();
}
