// Engine rules that extensions observe directly: the text forms of doubles,
// the order of exception handling and the compiler's tables.

#include "KovoStandins.h"
#include "kovo_internal.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>

#include <malloc.h>
#include <math.h>

#include <string>
#include <vector>

namespace {

class EngineRules : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        kovo_engine_startup();
        kovo_engine_register_core_ini();
    }
    void TearDown() override
    {
        KovoRecord::take();
    }
};

std::string serialized(double d)
{
    kval v;
    KVAL_DOUBLE(&v, d);
    smart_str buf = {nullptr, 0};
    php_serialize_data_t state;
    PHP_VAR_SERIALIZE_INIT(state);
    php_var_serialize(&buf, &v, &state);
    PHP_VAR_SERIALIZE_DESTROY(state);
    kovo_string *s = smart_str_extract(&buf);
    std::string r(s->val, s->len);
    kovo_string_release(s);
    return r;
}

std::string converted(double d)
{
    kval v;
    KVAL_DOUBLE(&v, d);
    kovo_string *s = kovo_val_get_string(&v);
    std::string r(s->val, s->len);
    kovo_string_release(s);
    return r;
}

std::string printed(const char *format, int precision, double d)
{
    char buf[128];
    ap_php_snprintf(buf, sizeof buf, format, precision, d);
    return buf;
}

std::string jsonEncoded(double d)
{
    kval v;
    KVAL_DOUBLE(&v, d);
    QByteArray out;
    if (!kovo_standin_json_encode(&v, 0, &out)) {
        return "(false)";
    }
    return out.toStdString();
}

} // namespace

// Every expected text is what php8.2-cli printed for the value, with
// precision 14 and serialize_precision -1: serialize(), (string), json_encode(),
// and sprintf("%.14G"), sprintf("%.8G"), sprintf("%.17G").
TEST_F(EngineRules, DoublesHaveTheEnginesTextEverywhere)
{
    struct Case {
        double value;
        const char *serialized, *string, *json, *g14, *g8, *g17;
    };
    const std::vector<Case> cases = {
        {1.00000000000000000e+2, "d:100;", "100", "100", "100", "100", "100"},
        {1.00000000000000000e+15, "d:1000000000000000;", "1.0E+15", "1000000000000000", "1.0E+15", "1.0E+15", "1000000000000000"},
        {1.00000000000000000e+20, "d:1.0E+20;", "1.0E+20", "1.0e+20", "1.0E+20", "1.0E+20", "1.0E+20"},
        {1.00000000000000008e-5, "d:1.0E-5;", "1.0E-5", "1.0e-5", "1.0E-5", "1.0E-5", "1.0000000000000001E-5"},
        {1.00000000000000006e-1, "d:0.1;", "0.1", "0.1", "0.1", "0.1", "0.10000000000000001"},
        {3.00000000000000044e-1, "d:0.30000000000000004;", "0.3", "0.30000000000000004", "0.3", "0.3", "0.30000000000000004"},
        {-0.0, "d:-0;", "-0", "-0", "-0", "-0", "-0"},
        {0.00000000000000000e+0, "d:0;", "0", "0", "0", "0", "0"},
        {1.50000000000000000e+0, "d:1.5;", "1.5", "1.5", "1.5", "1.5", "1.5"},
        {1.23456789012345680e+17, "d:1.2345678901234568E+17;", "1.2345678901235E+17", "1.2345678901234568e+17", "1.2345678901235E+17", "1.2345679E+17", "1.2345678901234568E+17"},
        {1.00000000000000000e+14, "d:100000000000000;", "1.0E+14", "100000000000000", "1.0E+14", "1.0E+14", "100000000000000"},
        {1.00000000000000000e+16, "d:10000000000000000;", "1.0E+16", "10000000000000000", "1.0E+16", "1.0E+16", "10000000000000000"},
        {1.00000000000000000e+17, "d:1.0E+17;", "1.0E+17", "1.0e+17", "1.0E+17", "1.0E+17", "1.0E+17"},
        {1.00000000000000005e-4, "d:0.0001;", "0.0001", "0.0001", "0.0001", "0.0001", "0.0001"},
        {1.00000000000000008e-5, "d:1.0E-5;", "1.0E-5", "1.0e-5", "1.0E-5", "1.0E-5", "1.0000000000000001E-5"},
        {3.33333333333333315e-1, "d:0.3333333333333333;", "0.33333333333333", "0.3333333333333333", "0.33333333333333", "0.33333333", "0.33333333333333331"},
        {-1.00000000000000004e-10, "d:-1.0E-10;", "-1.0E-10", "-1.0e-10", "-1.0E-10", "-1.0E-10", "-1.0E-10"},
        {2.50000000000000012e-5, "d:2.5E-5;", "2.5E-5", "2.5e-5", "2.5E-5", "2.5E-5", "2.5000000000000001E-5"},
        {1.79769313486231571e+308, "d:1.7976931348623157E+308;", "1.7976931348623E+308", "1.7976931348623157e+308", "1.7976931348623E+308", "1.7976931E+308", "1.7976931348623157E+308"},
        {4.94065645841246544e-324, "d:5.0E-324;", "4.9406564584125E-324", "5.0e-324", "4.9406564584125E-324", "4.9406565E-324", "4.9406564584124654E-324"},
        {1.00000000000000002e+100, "d:1.0E+100;", "1.0E+100", "1.0e+100", "1.0E+100", "1.0E+100", "1.0E+100"},
        {-3.00000000000000000e+0, "d:-3;", "-3", "-3", "-3", "-3", "-3"},
        {1.23456789100000006e+6, "d:1234567.891;", "1234567.891", "1234567.891", "1234567.891", "1234567.9", "1234567.8910000001"},
        {1.23456789012345000e+14, "d:123456789012345;", "1.2345678901234E+14", "123456789012345", "1.2345678901234E+14", "1.2345679E+14", "123456789012345"},
        {1.23456789012340000e+13, "d:12345678901234;", "12345678901234", "12345678901234", "12345678901234", "1.2345679E+13", "12345678901234"},
        {-1.49999999999999993e-7, "d:-1.5E-7;", "-1.5E-7", "-1.5e-7", "-1.5E-7", "-1.5E-7", "-1.4999999999999999E-7"},
        {1.00000000000000000e+13, "d:10000000000000;", "10000000000000", "10000000000000", "10000000000000", "1.0E+13", "10000000000000"},
        {9.99999999999999844e+13, "d:99999999999999.98;", "1.0E+14", "99999999999999.98", "1.0E+14", "1.0E+14", "99999999999999.984"},
        {5.00000000000000000e-1, "d:0.5;", "0.5", "0.5", "0.5", "0.5", "0.5"},
        {1.00000000000000003e-300, "d:1.0E-300;", "1.0E-300", "1.0e-300", "1.0E-300", "1.0E-300", "1.0E-300"},
        {NAN, "d:NAN;", "NAN", "(false)", "NAN", "NAN", "NAN"},
        {INFINITY, "d:INF;", "INF", "(false)", "INF", "INF", "INF"},
        {-INFINITY, "d:-INF;", "-INF", "(false)", "-INF", "-INF", "-INF"},
    };
    kovo_alter_ini_entry_chars(kovo_string_init_interned("precision", 9, 1), "14", 2, PHP_INI_SYSTEM,
                               PHP_INI_STAGE_RUNTIME);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serialized);
        EXPECT_EQ(serialized(c.value), c.serialized);
        EXPECT_EQ(converted(c.value), c.string);
        EXPECT_EQ(jsonEncoded(c.value), c.json);
        EXPECT_EQ(printed("%.*G", 14, c.value), c.g14);
        EXPECT_EQ(printed("%.*G", 8, c.value), c.g8);
        EXPECT_EQ(printed("%.*G", 17, c.value), c.g17);
    }
}

// Widths, flags and the other conversions pass through the layer's printf
// as the C library formats them; the php8.2-cli texts are from its sprintf.
TEST_F(EngineRules, PrintfKeepsTheOtherConversionsAndPadsDoubles)
{
    char buf[256];
    ap_php_snprintf(buf, sizeof buf, "%s|%5d|%-4s|%lld|%x|%.2f|%c|%%|%G|%g", "a", 42, "b", -7LL, 255u, 2.5, 'z',
                    1234567.0, 1e20);
    EXPECT_STREQ(buf, "a|   42|b   |-7|ff|2.50|z|%|1.23457E+6|1.0e+20");
    ap_php_snprintf(buf, sizeof buf, "%10.3G|%-10.3G|%+.3G|%010.3G|%.0G", 3.14159, 3.14159, 3.14159, 3.14159,
                    1234567.0);
    EXPECT_STREQ(buf, "      3.14|3.14      |+3.14|0000003.14|1.0E+6");
    // Truncation keeps the C library's contract: the length written, always terminated.
    EXPECT_EQ(ap_php_snprintf(buf, 6, "%s", "abcdefgh"), 5);
    EXPECT_STREQ(buf, "abcde");
    char *p = nullptr;
    kovo_spprintf(&p, 0, "%s=%.*G", "x", 14, 1e15);
    EXPECT_STREQ(p, "x=1.0E+15");
    efree(p);
}

namespace {

struct HookCall {
    kovo_object *argument;
    kovo_object *pending;
};
std::vector<HookCall> g_hookCalls;

void recordingThrowHook(kval *ex)
{
    g_hookCalls.push_back({KV_OBJ(ex), EG(exception)});
}

std::string messageOf(kval *object)
{
    kval rv;
    kval *m = kovo_read_property(nullptr, object, "message", 7, 1, &rv);
    return KV_IS_STRING(m) ? std::string(KV_STRVAL(m), KV_STRLEN(m)) : std::string("?");
}

} // namespace

// The engine makes a thrown exception pending before its hook runs; a throw
// while one is pending chains the older one as "previous" and runs no hook.
TEST_F(EngineRules, ThrowHookSeesThePendingExceptionOncePerChain)
{
    kovo_request_activate();
    kovo_throw_exception_hook = recordingThrowHook;
    g_hookCalls.clear();
    kovo_object *first = kovo_throw_exception(nullptr, "first", 1);
    kovo_object *second = kovo_throw_exception(nullptr, "second", 2);
    kovo_throw_exception_hook = nullptr;

    ASSERT_EQ(g_hookCalls.size(), 1u);
    EXPECT_EQ(g_hookCalls[0].argument, first);
    EXPECT_EQ(g_hookCalls[0].pending, first) << "pending when the hook runs";
    ASSERT_EQ(EG(exception), second);
    kval pending, rv;
    KVAL_OBJ(&pending, EG(exception));
    EXPECT_EQ(messageOf(&pending), "second");
    kval *previous = kovo_read_property(nullptr, &pending, "previous", 8, 1, &rv);
    ASSERT_TRUE(KV_IS_OBJECT(previous));
    EXPECT_EQ(KV_OBJ(previous), first);

    kovo_clear_exception();
    kovo_request_deactivate_executor();
    kovo_free_request_resources();
}

// Extensions walk the compiler's tables at start-up: they are the executor's.
TEST_F(EngineRules, CompilerGlobalsCarryTheFunctionAndClassTables)
{
    ASSERT_NE(CG(function_table), nullptr);
    EXPECT_EQ(CG(function_table), EG(function_table));
    EXPECT_EQ(CG(class_table), EG(class_table));
    EXPECT_NE(kovo_hash_str_find_ptr(CG(class_table), "exception", 9), nullptr);
}

namespace {
void collectValues(kval *arg1, kval *arg2, kval *, int, void *arg)
{
    auto *out = static_cast<std::vector<std::string> *>(arg);
    out->push_back(std::string(KV_STRVAL(arg1)) + "=" + (arg2 && KV_IS_STRING(arg2) ? KV_STRVAL(arg2) : ""));
}
} // namespace

// Parentheses nest by recursion: a value nested past the bound is a syntax
// error, however deep the text goes, and the process survives it.
TEST_F(EngineRules, IniExpressionsNestOnlySoDeep)
{
    std::vector<std::string> values;
    std::string shallow = "a = " + std::string(60, '(') + "1|2" + std::string(60, ')') + "\n";
    ASSERT_EQ(kovo_parse_ini_string(shallow.c_str(), 1, KOVO_INI_SCANNER_NORMAL, collectValues, &values),
              KOVO_SUCCESS);
    EXPECT_EQ(values, std::vector<std::string>{"a=3"});
    KovoRecord::take();

    for (const std::string& deep : {"a = " + std::string(60000, '(') + "\n", "a = " + std::string(60000, '~') + "1\n",
                                     "a = " + std::string(65, '(') + "1" + std::string(65, ')') + "\n"}) {
        values.clear();
        EXPECT_EQ(kovo_parse_ini_string(deep.c_str(), 1, KOVO_INI_SCANNER_NORMAL, collectValues, &values),
                  KOVO_FAILURE);
        EXPECT_TRUE(values.empty());
        QJsonArray record = KovoRecord::take();
        ASSERT_FALSE(record.isEmpty());
        EXPECT_TRUE(record.last().toObject().value("message").toString().contains("nested deeper than 64 levels"))
            << QJsonDocument(record).toJson().constData();
    }
}

// Interned strings and the core classes' tables go with the engine: a start
// and shutdown cycle leaves the heap as it found it.
TEST_F(EngineRules, EngineShutdownFreesInternedStringsAndCoreClasses)
{
    kovo_string *empty = kovo_empty_string();
    kovo_engine_shutdown();
    size_t before = mallinfo2().uordblks;
    for (int cycle = 0; cycle < 3; cycle++) {
        kovo_engine_startup();
        kovo_engine_register_core_ini();
        for (int i = 0; i < 2000; i++) {
            std::string name = "interned name number " + std::to_string(i) + std::string(64, 'x');
            kovo_string_init_interned(name.data(), name.size(), 1);
        }
        kovo_engine_shutdown();
    }
    KovoRecord::take();
    size_t after = mallinfo2().uordblks;
    // Each cycle interns some 200 KB; what stays is the allocator's own slack.
    EXPECT_LT(after, before + 64 * 1024) << "bytes still held after three cycles: " << after - before;
    EXPECT_EQ(kovo_empty_string(), empty) << "the empty string outlives every cycle";
    EXPECT_EQ(kovo_empty_string()->len, 0u);
    kovo_engine_startup();
    kovo_engine_register_core_ini();
}
