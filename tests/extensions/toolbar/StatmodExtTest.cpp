// The statistics module's parts that run without a request host: the
// directive-file readers and the log-level directive, the value renderers
// and the engine call helper, and what the toolbar's request end leaves in
// the store, over the engine layer in this process.

#include "ForkedChild.h"
#include "KException.h"
#include "KReqbar.h"
#include "KScanDir.h"
#include "PHPFunction.h"
#include "PrivacyHandler.h"
#include "ReqbarValueHelpers.h"
#include "StatisticsGlobals.h"
#include "StatmodDirectives.h"
#include "StatmodRequest.h"
#include "StatmodState.h"
#include "kovo_config.h"
#include "kovo_engine.h"
#include "kovo_internal.h"
#include "stringfy.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <unistd.h>

namespace {

QString thrownBy(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KException& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<nothing thrown>");
}

class StatmodEngine : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        kovo_engine_startup();
        kovo_engine_register_core_ini();
    }
    void SetUp() override { statistics_globals = statistics_globals_t(); }

    QString writeIni(const char* name, const QByteArray& content)
    {
        const QString path = _dir.path() + QLatin1Char('/') + QLatin1String(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
    void readOxlen(const QByteArray& content, OxlenIniMode mode = OxlenIniMode::Regular)
    {
        KScanDir scan(KDebug::STDERR);
        readOxlenIni(scan, writeIni("oxlen.ini", content), mode, QStringLiteral("/opt/kovo"),
                     QStringLiteral("/opt/kovo/data"));
    }

    QTemporaryDir _dir;
};

TEST_F(StatmodEngine, OxlenIniDefaultsWhenKeysAreMissing)
{
    readOxlen("");
    const reqbar_globals_t& g = statistics_globals.reqbar_globals;
    EXPECT_EQ(g.enable, 1);
    EXPECT_EQ(g.collect_options, 255);
    EXPECT_EQ(g.attribute_masking_list,
              "password*,*password,*credit_card,credit_card*,*creditcard,creditcard*,ccv,ssn,pincode");
    EXPECT_EQ(g.collect_blacklist, ".png,.css,.js,.jpg,.jpeg");
    EXPECT_EQ(g.extensions_dir, "/opt/kovo/data/oxlen/extensions");
    EXPECT_EQ(g.max_backtrace_frames, 100);
    EXPECT_EQ(g.max_number_log_entries, 100);
    EXPECT_EQ(g.reload_oxlen_access_file_interval, 10);
    EXPECT_EQ(g.max_bound_value_size, 1);
    EXPECT_EQ(g.support_broken_html, 1);
    EXPECT_EQ(g.verify_accept_text_html, 1);
    EXPECT_EQ(g.disable_database_writing, 0);
    EXPECT_TRUE(g.enable_attribute_masking);
    EXPECT_TRUE(g.enable_extensibility);
    EXPECT_TRUE(g.collect_backtrace_for_errors_and_warnings);
    EXPECT_TRUE(g.collect_backtrace_for_sql_queries);
    EXPECT_FALSE(g.disable_injection);
    EXPECT_FALSE(g.allow_on_encoded_scripts);
}

TEST_F(StatmodEngine, OxlenIniValuesLandInTheToolbarSettings)
{
    readOxlen("oxlen.enable=2\n"
              "oxlen.collect_sql=0\n"
              "oxlen.collect_errors=0\n"
              "oxlen.collect_breakdown=abc\n"
              "oxlen.attribute_masking_list=\n"
              "oxlen.collect_blacklist=\" .gif \"\n"
              "oxlen.allowed_hosts=  10.0.0.0/8  \n"
              "oxlen.disable_database_writing=1\n"
              "oxlen.max_backtrace_frames=7\n"
              "oxlen.extensions_dir=/srv/ext\n"
              "oxlen.log_verbosity_level=5\n");
    const reqbar_globals_t& g = statistics_globals.reqbar_globals;
    EXPECT_EQ(g.enable, 2);
    // Off: SQL and errors; a non-number gives the default (on).
    EXPECT_EQ(g.collect_options, 255 & ~(COLLECT_SQL | COLLECT_LOG_ENTRIES));
    EXPECT_EQ(g.attribute_masking_list, "");
    EXPECT_EQ(g.allowed_hosts, "10.0.0.0/8");
    EXPECT_EQ(g.disable_database_writing, 1);
    EXPECT_EQ(g.max_backtrace_frames, 7);
    EXPECT_EQ(g.extensions_dir, "/srv/ext");
    // Read only in standalone or cloud-host mode.
    EXPECT_EQ(statistics_globals.log_verbosity_level, 0);
}

TEST_F(StatmodEngine, StandaloneModeFixesTheExtensionsFolderAndReadsTheLogLevel)
{
    readOxlen("oxlen.extensions_dir=/srv/ext\noxlen.log_verbosity_level=4\n", OxlenIniMode::Standalone);
    EXPECT_EQ(statistics_globals.reqbar_globals.extensions_dir, "/opt/kovo/var/plugins");
    EXPECT_EQ(statistics_globals.log_verbosity_level, 4);
    readOxlen("", OxlenIniMode::CloudHost);
    EXPECT_EQ(statistics_globals.reqbar_globals.extensions_dir, "/opt/kovo/data/plugins");
    EXPECT_EQ(statistics_globals.log_verbosity_level, 2);
}

TEST_F(StatmodEngine, UrlScopeIniOverridesTheIniDirectives)
{
    statistics_globals.apm_globals.daily_interval = 5; // from php.ini
    KScanDir scan(KDebug::STDERR);
    readUrlScopeIni(scan, writeIni("url_scope.ini", "kovo_url_scope.daily_interval=30\n"
                                                    "kovo_url_scope.data_dir=  /var/stats  \n"
                                                    "kovo_url_scope.oxlen_enable=256\n"));
    const apm_globals_t& apm = statistics_globals.apm_globals;
    EXPECT_EQ(apm.daily_interval, 30);
    EXPECT_EQ(apm.data_dir, "/var/stats");
    // Stored as a bool from its low byte.
    EXPECT_FALSE(apm.oxlen_enable);
    EXPECT_EQ(apm.enable, 1);
    EXPECT_EQ(apm.weekly_interval, 3600);
    EXPECT_EQ(apm.monthly_interval, 86400);
    EXPECT_EQ(apm.oxlen_dumps_interval, 1800);
    EXPECT_EQ(apm.oxlen_dumps_probabilty, 1000);
    EXPECT_EQ(apm.log_verbosity_level, 2);
}

TEST_F(StatmodEngine, LogLevelDirectiveStoresTheNumber)
{
    kovo_string* value = kovo_string_init("4", 1, 0);
    const int result = OnUpdateStatisticsLogLevel(
        nullptr, value, reinterpret_cast<void*>(offsetof(statistics_globals_t, log_verbosity_level)),
        &statistics_globals, nullptr, PHP_INI_STAGE_STARTUP);
    kovo_string_release(value);
    EXPECT_EQ(result, KOVO_SUCCESS);
    EXPECT_EQ(statistics_globals.log_verbosity_level, 4);
}

// --- value rendering -------------------------------------------------------------

struct Value {
    kval v;
    Value() { KVAL_NULL(&v); }
    ~Value() { kovo_val_release(&v); }
};

TEST_F(StatmodEngine, ScalarsRenderByTheExpectedType)
{
    Value l, d, s;
    KVAL_LONG(&l.v, -7);
    KVAL_DOUBLE(&d.v, 12345.678);
    KVAL_STRING(&s.v, "it's");
    EXPECT_EQ(stringfy::stringfyKval(&l.v, KOVO_IS_LONG), "-7");
    EXPECT_EQ(stringfy::stringfyKval(&d.v, KOVO_IS_DOUBLE), "12345.7");
    // Nothing inside is escaped.
    EXPECT_EQ(stringfy::stringfyKval(&s.v, KOVO_IS_STRING), "'it's'");
    KVAL_DOUBLE(&d.v, 1000000);
    EXPECT_EQ(stringfy::stringfyKval(&d.v, KOVO_IS_DOUBLE), "1e+06");
    KVAL_DOUBLE(&d.v, 0.5);
    EXPECT_EQ(stringfy::stringfyKval(&d.v, KOVO_IS_DOUBLE), "0.5");

    EXPECT_EQ(thrownBy([&] { stringfy::stringfyKval(&d.v, KOVO_IS_LONG); }), "Got 5' type but expecting long.");
    EXPECT_EQ(thrownBy([&] { stringfy::stringfyKval(&l.v, KOVO_IS_STRING); }), "Got 4' type but expecting string.");
    EXPECT_EQ(thrownBy([&] { stringfy::stringfyKval(&l.v, KOVO_IS_ARRAY); }), "Unsupported type '7'");
    EXPECT_EQ(thrownBy([&] { stringfy::stringfyKval(nullptr, KOVO_IS_LONG); }), "NULL pointer");
    EXPECT_NE(thrownBy([&] { stringfy::stringfyKval(&l.v, KOVO_IS_DOUBLE); }), "<nothing thrown>");
}

TEST_F(StatmodEngine, CallablesRender)
{
    kovo_class_entry* runner = kovo_lookup_class_str("stdClass", 8);
    ASSERT_NE(runner, nullptr);
    Value byName, byObject, three, keyed, closure, plain, number;
    kovo_array_init(&byName.v);
    kovo_add_next_index_string(&byName.v, "MyClass");
    kovo_add_next_index_string(&byName.v, "run");
    EXPECT_EQ(stringfy::stringfyKval(&byName.v, KOVO_IS_CALLABLE), "'MyClass'::'run'");

    kovo_array_init(&byObject.v);
    kval object;
    kovo_object_init(&object);
    kovo_add_next_index_kval(&byObject.v, &object);
    kovo_add_next_index_string(&byObject.v, "run");
    EXPECT_EQ(stringfy::stringfyKval(&byObject.v, KOVO_IS_CALLABLE), "$stdClass::'run'");

    kovo_array_init(&three.v);
    for (const char* part : {"A", "b", "c"})
        kovo_add_next_index_string(&three.v, part);
    EXPECT_EQ(thrownBy([&] { stringfy::stringfyKval(&three.v, KOVO_IS_CALLABLE); }),
              "Invalid object while expecting callable array");

    // Two elements, but not at 0 and 1.
    kovo_array_init(&keyed.v);
    kovo_add_index_string(&keyed.v, 5, "A");
    kovo_add_index_string(&keyed.v, 6, "b");
    EXPECT_EQ(thrownBy([&] { stringfy::stringfyKval(&keyed.v, KOVO_IS_CALLABLE); }),
              "Invalid object while expecting callable array");

    KVAL_STRING(&plain.v, "strlen");
    EXPECT_EQ(stringfy::stringfyKval(&plain.v, KOVO_IS_CALLABLE), "'strlen'");
    KVAL_LONG(&number.v, 3);
    EXPECT_EQ(thrownBy([&] { stringfy::stringfyKval(&number.v, KOVO_IS_CALLABLE); }), "Invalid type '4'");

    Value lambda;
    ASSERT_EQ(kovo_object_init_ex(&lambda.v, kovo_ce_closure), KOVO_SUCCESS);
    EXPECT_EQ(stringfy::stringfyKval(&lambda.v, KOVO_IS_CALLABLE), "Anonymous function");

    kovo_object_init(&closure.v);
    EXPECT_FALSE(stringfy::isLambdaFunc(&closure.v));
    EXPECT_EQ(thrownBy([&] { stringfy::stringfyKval(&closure.v, KOVO_IS_CALLABLE); }),
              "Invalid object while expecting Lambda expression");
    EXPECT_EQ(thrownBy([&] { stringfy::isLambdaFunc(&number.v); }), "Invalid object while expecting object");
}

TEST_F(StatmodEngine, FunctionNamesRender)
{
    PHPFunction plain;
    plain._name = kovo_string_init("strlen", 6, 0);
    EXPECT_EQ(stringfy::stringfyPhpFuncName(&plain), "strlen");
    PHPFunction method;
    method._name = kovo_string_init("query", 5, 0);
    method._className = kovo_string_init("PDO", 3, 0);
    EXPECT_EQ(stringfy::stringfyPhpFuncName(&method), "PDO::query");
    EXPECT_EQ(thrownBy([] { stringfy::stringfyPhpFuncName(nullptr); }), "NULL pointer");
    // The function records release their names themselves.
}

TEST_F(StatmodEngine, StringAndPropertyReaders)
{
    Value s, l, object, array;
    KVAL_STRING(&s.v, "caf\xC3\xA9");
    KVAL_LONG(&l.v, 3);
    EXPECT_EQ(KVAL_TO_QSTRING(&s.v), QString::fromUtf8("caf\xC3\xA9"));
    EXPECT_EQ(KVAL_TO_QSTRING(s.v), QString::fromUtf8("caf\xC3\xA9"));
    EXPECT_EQ(KVAL_TO_QSTRING(&l.v), "");
    EXPECT_EQ(KVAL_TO_QSTRING(nullptr), "");

    kovo_object_init(&object.v);
    EXPECT_EQ(AFFECTED_ROWS_FROM_STMT(&object.v), -1);
    kovo_update_property_long(nullptr, &object.v, "affected_rows", 13, -1);
    EXPECT_EQ(AFFECTED_ROWS_FROM_STMT(&object.v), 0);
    kovo_update_property_long(nullptr, &object.v, "affected_rows", 13, 12);
    EXPECT_EQ(AFFECTED_ROWS_FROM_STMT(&object.v), 12);
    kovo_update_property_string(nullptr, &object.v, "affected_rows", 13, "12");
    EXPECT_EQ(AFFECTED_ROWS_FROM_STMT(&object.v), -1);
    kovo_array_init(&array.v);
    EXPECT_EQ(AFFECTED_ROWS_FROM_STMT(&array.v), -1);
    EXPECT_EQ(AFFECTED_ROWS_FROM_STMT(nullptr), -1);

    kval* copy = reqbarDupKval(&s.v);
    EXPECT_EQ(kovo_val_refcount(copy), kovo_val_refcount(&s.v));
    EXPECT_EQ(KVAL_TO_QSTRING(copy), QString::fromUtf8("caf\xC3\xA9"));
    kovo_val_release(copy);
    efree(copy);
}

TEST_F(StatmodEngine, SerializeGivesTheEngineForm)
{
    Value array;
    kovo_array_init(&array.v);
    kovo_add_next_index_long(&array.v, 1);
    QByteArray out = "untouched";
    ASSERT_TRUE(reqbarSerializeKval(&array.v, out, true));
    EXPECT_EQ(out, "a:1:{i:0;i:1;}");
}

TEST_F(StatmodEngine, SerializeMasksSensitiveKeysWhenAsked)
{
    ASSERT_TRUE(QFile(writeIni("kovo_privacy_keys.txt", "pass*\n")).exists());
    PrivacyHandler::instance()->init(_dir.path(), true, KDebug::STDERR);
    Value form;
    kovo_array_init(&form.v);
    kovo_add_assoc_string(&form.v, "user", "bob");
    kovo_add_assoc_string(&form.v, "password", "hunter2");
    QByteArray masked, plain;
    ASSERT_TRUE(reqbarSerializeKval(&form.v, masked, true));
    ASSERT_TRUE(reqbarSerializeKval(&form.v, plain, false));
    PrivacyHandler::release();
    EXPECT_TRUE(masked.contains("bob"));
    EXPECT_FALSE(masked.contains("hunter2")) << masked.constData();
    EXPECT_TRUE(plain.contains("hunter2"));
}

// --- calling PHP functions ---------------------------------------------------------

kovo_long s_seenErrorReporting = -1;
bool s_seenCollection = true;

KIF_FUNCTION(statmodtest_answer)
{
    s_seenErrorReporting = EG(error_reporting);
    s_seenCollection = KReqbar::instance()->isCollectionEnabled();
    RETVAL_LONG(42);
}

const kovo_function_entry test_functions[] = {KOVO_FE(statmodtest_answer, nullptr) KOVO_FE_END};

TEST_F(StatmodEngine, PhpFunctionsAreCalledUnrecordedAndKeepTheCollectionState)
{
    static bool registered = kovo_register_functions(nullptr, test_functions, nullptr, 1) == KOVO_SUCCESS;
    ASSERT_TRUE(registered);
    KReqbar* store = KReqbar::instance();
    const kovo_long reporting = EG(error_reporting);

    for (const bool collecting : {true, false}) {
        store->setCollectionEnabled(collecting, false);
        kval result;
        ASSERT_TRUE(reqbarCallPhpFunction("statmodtest_answer", 0, nullptr, KOVO_IS_LONG, &result));
        EXPECT_EQ(KV_LVAL(&result), 42);
        EXPECT_EQ(s_seenErrorReporting, 0);
        EXPECT_FALSE(s_seenCollection);
        EXPECT_EQ(EG(error_reporting), reporting);
        // A request left uncollected stays uncollected.
        EXPECT_EQ(store->isCollectionEnabled(), collecting);
    }

    kval result;
    EXPECT_FALSE(reqbarCallPhpFunction("statmodtest_answer", 0, nullptr, KOVO_IS_STRING, &result));
    EXPECT_TRUE(KV_IS_NULL(&result));
    EXPECT_TRUE(reqbarCallPhpFunction("statmodtest_answer", 0, nullptr, -1, &result));
    EXPECT_TRUE(KV_IS_LONG(&result));
}

TEST_F(StatmodEngine, PageIdsAreCounterProcessUptimeAndNode)
{
    const time_t kept = processUptime;
    const struct {
        quint64 counter;
        time_t uptime;
    } rows[] = {
        {0, 1700000000},
        {42, 0},
        {Q_UINT64_C(18446744073709551615), time_t(0x80000001)}, // the uptime's low 32 bits read as negative
    };
    for (const auto& row : rows) {
        processUptime = row.uptime;
        const QString expected = QStringLiteral("%1@%2@%3@%4")
                                     .arg(row.counter)
                                     .arg(qint64(getpid()))
                                     .arg(qint32(quint32(quint64(row.uptime) & 0xffffffffu)))
                                     .arg(qint64(kovo_get_node_id()));
        EXPECT_EQ(StatmodRequest::makePageId(row.counter), expected);
    }
    processUptime = kept;

    // The process id is kept per worker: a worker forked after the parent
    // made page ids puts its own in them, and so does a worker it forks.
    const auto ownPid = [] {
        return StatmodRequest::makePageId(7).section(QLatin1Char('@'), 1, 1) == QString::number(qint64(getpid()))
            ? 0
            : 1;
    };
    ASSERT_EQ(ownPid(), 0);
    const pid_t child = ForkedChild::start([ownPid] {
        if (ownPid() != 0)
            return 1;
        const pid_t grandChild = ForkedChild::start(ownPid);
        return ForkedChild::wait(grandChild, 30000) == 0 && ownPid() == 0 ? 0 : 2;
    });
    EXPECT_EQ(ForkedChild::wait(child, 60000), 0);
    EXPECT_EQ(ownPid(), 0);
}

TEST_F(StatmodEngine, RequestEndEmptiesTheErrorsOfACollectedRequestOnly)
{
    const struct {
        const char* name;
        bool collecting;
        const char* url;
        bool emptied;
    } cases[] = {
        {"collected and stored", true, "/shop/cart.php", true},
        {"collected without a URL, so not stored", true, "", true},
        {"not collected", false, "/shop/cart.php", false},
    };
    KReqbar* store = KReqbar::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->reset();
        store->setRequest(QString::fromLatin1(c.url));
        store->addPhpError(2, QStringLiteral("/app/cart.php"), 7, QStringLiteral("careful"), -1);
        store->setCollectionEnabled(c.collecting, false);
        statmod_request.isHtmlOutput = false;
        statmod_request.reqbarInited = true;
        StatmodRequest::reqbarRshutdown();
        EXPECT_FALSE(statmod_request.reqbarInited);
        EXPECT_EQ(store->phpErrors().isEmpty(), c.emptied);
        // Nothing else of the store goes before the next request start.
        EXPECT_EQ(store->getRequest()._url, QString::fromLatin1(c.url));
    }
    KReqbar::release();
}

} // namespace
