// Text forms of the engine layer checked on their own: the unserializer
// (against serialize() of the PHP command line, run as an outside program
// when it is installed) and the option parser.

#include "kovo_getopt.h"
#include "EngineSerialized.h"
#include "kovo_internal.h"

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <string.h>

#include <string>
#include <vector>

namespace {

class EngineTextForms : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        kovo_engine_startup();
        kovo_engine_register_core_ini();
    }
    void SetUp() override
    {
        kovo_request_activate();
    }
    void TearDown() override
    {
        kovo_clear_exception();
        kovo_request_deactivate_executor();
        kovo_free_request_resources();
        KovoRecord::take();
    }
};

// Output of the PHP command line for a piece of code, or a null array when
// it is not installed.
QByteArray phpOutput(const QByteArray& code)
{
    QString php = QStandardPaths::findExecutable(QStringLiteral("php"));
    if (php.isEmpty()) {
        return QByteArray();
    }
    QProcess p;
    p.start(php, {"-n", "-r", QString::fromUtf8(code)});
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        return QByteArray();
    }
    return p.readAllStandardOutput();
}

// Unserializes a whole text; false when it fails or leaves bytes over.
bool unserialize(const std::string& text, kval *out, bool refuseObjects = false)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *max = p + text.size();
    php_unserialize_data_t state;
    PHP_VAR_UNSERIALIZE_INIT(state);
    php_var_unserialize_refuse_objects(state, refuseObjects);
    int ok = php_var_unserialize(out, &p, max, &state);
    PHP_VAR_UNSERIALIZE_DESTROY(state);
    if (ok && p != max) {
        kovo_val_release(out);
        KVAL_UNDEF(out);
        return false;
    }
    return ok == 1;
}

} // namespace

TEST_F(EngineTextForms, UnserializeReadsWhatThePhpCommandLineSerializes)
{
    // The value kinds the stored request data and cached values hold.
    const char *values[] = {
        "null", "true", "false", "0", "-42", "PHP_INT_MAX", "PHP_INT_MIN", "0.1", "-1.5", "INF", "-INF",
        "''", "\"a\\\"b\\0c;}\"", "\"caf\\xc3\\xa9\"", "str_repeat('x', 300)",
        "[]", "[1, 2, 3]", "['a' => 1, 'b' => [true, null, 'x' => 2.5]]", "['5' => 'five', '05' => 'zero five', -3 => 'm']",
        "['_SERVER' => ['REQUEST_URI' => '/x?y=1', 'argv' => ['a', 'b']], 'n' => PHP_INT_MIN]",
        "(object)['a' => 1, 'inner' => (object)['b' => [1]]]",
    };
    int checked = 0;
    for (const char *expr : values) {
        QByteArray reference = phpOutput(QByteArray("echo serialize(") + expr + ");");
        if (reference.isNull()) {
            GTEST_SKIP() << "the PHP command line is not installed";
        }
        std::string text(reference.constData(), size_t(reference.size()));
        kval v;
        ASSERT_TRUE(unserialize(text, &v)) << expr << " -> " << text;
        EXPECT_EQ(serialized(&v), text) << expr;
        kovo_val_release(&v);
        checked++;
    }
    EXPECT_GT(checked, 0);
}

TEST_F(EngineTextForms, UnserializeKeepsSharedObjectsAndReferences)
{
    // What serialize() writes for an object seen twice and for references.
    QByteArray reference = phpOutput("$o = new stdClass; $o->a = 1; $x = 's'; $self = new stdClass; $self->me = $self;"
                                     "echo serialize([$o, $o, &$x, &$x, $self]);");
    std::string text = reference.isNull()
        ? "a:5:{i:0;O:8:\"stdClass\":1:{s:1:\"a\";i:1;}i:1;r:2;i:2;s:1:\"s\";i:3;R:5;i:4;O:8:\"stdClass\":1:{s:2:\"me\";r:7;}}"
        : std::string(reference.constData(), size_t(reference.size()));
    kval v;
    ASSERT_TRUE(unserialize(text, &v)) << text;
    kovo_hash_table *ht = KV_ARR(&v);
    kval *first = kovo_hash_index_find(ht, 0);
    kval *second = kovo_hash_index_find(ht, 1);
    ASSERT_TRUE(KV_IS_OBJECT(first));
    ASSERT_TRUE(KV_IS_OBJECT(second));
    EXPECT_EQ(KV_OBJ(first), KV_OBJ(second));
    kval *r1 = kovo_hash_index_find(ht, 2);
    kval *r2 = kovo_hash_index_find(ht, 3);
    ASSERT_TRUE(KV_IS_REFERENCE(r1));
    ASSERT_TRUE(KV_IS_REFERENCE(r2));
    EXPECT_EQ(KV_REF(r1), KV_REF(r2));
    EXPECT_STREQ(KV_STRVAL(KV_REFVAL(r1)), "s");
    kval *self = kovo_hash_index_find(ht, 4);
    kval rv;
    kval *me = kovo_read_property(nullptr, self, "me", 2, 1, &rv);
    ASSERT_TRUE(KV_IS_OBJECT(me));
    EXPECT_EQ(KV_OBJ(me), KV_OBJ(self));
    kovo_val_release(&v);

    // A class nobody registered comes back as an incomplete object naming it.
    kval o;
    ASSERT_TRUE(unserialize("O:7:\"Missing\":1:{s:1:\"p\";i:2;}", &o));
    EXPECT_STREQ(KV_OBJCE(&o)->name->val, "__PHP_Incomplete_Class");
    kval *name = kovo_read_property(nullptr, &o, "__PHP_Incomplete_Class_Name", 27, 1, &rv);
    EXPECT_STREQ(KV_STRVAL(name), "Missing");
    kovo_val_release(&o);
}

TEST_F(EngineTextForms, BackReferencesKeepEveryKeyOfTheirTableFindable)
{
    // A key that shares its index slot with "self" is chained behind it.
    const kovo_ulong slot = kovo_hash_func("self", 4) & 7;
    std::string other;
    for (int i = 0; other.empty(); i++) {
        const std::string key = "k" + std::to_string(i);
        if ((kovo_hash_func(key.data(), key.size()) & 7) == slot)
            other = key;
    }
    // The object itself (value 2), and a reference to the other property (value 3).
    for (const char *back : {"r:2;", "R:3;"}) {
        SCOPED_TRACE(back);
        const std::string text = "a:1:{i:0;O:8:\"stdClass\":2:{s:" + std::to_string(other.size()) + ":\"" + other
                                 + "\";i:7;s:4:\"self\";" + back + "}}";
        kval v;
        ASSERT_TRUE(unserialize(text, &v)) << text;
        kval *object = kovo_hash_index_find(KV_ARR(&v), 0);
        ASSERT_TRUE(object && KV_IS_OBJECT(object));
        const kval *found = kovo_hash_str_find(KV_OBJ(object)->properties, other.data(), other.size());
        ASSERT_NE(found, nullptr) << other;
        EXPECT_EQ(KV_LVAL(kovo_val_deref(const_cast<kval *>(found))), 7);
        EXPECT_NE(kovo_hash_str_find(KV_OBJ(object)->properties, "self", 4), nullptr);
        kovo_val_release(&v);
    }
}

TEST_F(EngineTextForms, UnserializeRefusesObjectsWhenAskedAndBadTextAlways)
{
    kval v;
    // Refusing objects: any object, however deep, fails the whole value.
    EXPECT_FALSE(unserialize("O:8:\"stdClass\":0:{}", &v, true));
    EXPECT_TRUE(KV_IS_UNDEF(&v));
    EXPECT_FALSE(unserialize("a:2:{i:0;i:1;i:1;a:1:{s:1:\"x\";O:8:\"stdClass\":0:{}}}", &v, true));
    EXPECT_FALSE(unserialize("C:11:\"ArrayObject\":21:{x:i:0;a:0:{};m:a:0:{}}", &v, true));
    ASSERT_TRUE(unserialize("a:1:{s:3:\"get\";a:1:{s:1:\"q\";s:2:\"ok\";}}", &v, true));
    kovo_val_release(&v);

    std::string deep;
    for (int i = 0; i < 2000; i++) {
        deep += "a:1:{i:0;";
    }
    deep += "N;" + std::string(2000, '}');
    struct Case {
        std::string text;
        const char *why;
    } bad[] = {
        {"", "empty"},
        {"x", "one byte"},
        {"i:12", "no terminator"},
        {"i:;", "no digits"},
        {"i:99999999999999999999;", "integer overflow"},
        {"b:2;", "boolean other than 0 or 1"},
        {"d:0x10;", "hexadecimal float"},
        {"d: 1;", "blank in a float"},
        {"s:5:\"abc\";", "string length beyond the input"},
        {"s:4294967296:\"abc\";", "huge string length"},
        {"s:3:\"abcd\";", "string longer than its length"},
        {"a:1000000000:{i:0;i:1;}", "count beyond the input"},
        {"a:2:{i:0;i:1;}", "fewer elements than counted"},
        {"a:1:{i:0;i:1;", "array not closed"},
        {"a:2:{i:0;i:1;i:0;i:2;}", "duplicate key"},
        {"a:2:{s:1:\"1\";i:1;i:1;i:2;}", "duplicate key after the numeric-string rule"},
        {"a:1:{d:1.5;i:1;}", "float key"},
        {"a:1:{i:0;R:1;}", "reference to the array being filled"},
        {"a:1:{i:0;r:1;}", "copy of the array being filled"},
        {"a:1:{i:0;R:5;}", "reference to a value that does not exist"},
        {"R:0;", "reference number 0"},
        {"O:3:\"a b\":0:{}", "class name with a blank"},
        {"C:11:\"ArrayObject\":0:{}", "a class's own format"},
        {"E:7:\"Foo:Bar\";", "enumeration"},
        {deep, "nesting deeper than the limit"},
    };
    for (const Case& c : bad) {
        KVAL_LONG(&v, 1);
        EXPECT_FALSE(unserialize(c.text, &v)) << c.why;
        EXPECT_TRUE(KV_IS_UNDEF(&v)) << c.why;
    }

    // What follows the value is left to the caller.
    std::string two = "i:1;i:2;";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(two.data());
    php_unserialize_data_t state;
    PHP_VAR_UNSERIALIZE_INIT(state);
    ASSERT_EQ(php_var_unserialize(&v, &p, p + two.size(), &state), 1);
    PHP_VAR_UNSERIALIZE_DESTROY(state);
    EXPECT_EQ(KV_LVAL(&v), 1);
    EXPECT_EQ(reinterpret_cast<const char *>(p), two.data() + 4);

    // Numeric string keys become integer keys; escaped strings decode.
    ASSERT_TRUE(unserialize("a:2:{s:1:\"7\";S:3:\"a\\00b\";s:2:\"07\";i:1;}", &v));
    kval *seven = kovo_hash_index_find(KV_ARR(&v), 7);
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(std::string(KV_STRVAL(seven), KV_STRLEN(seven)), std::string("a\0b", 3));
    EXPECT_NE(kovo_hash_str_find(KV_ARR(&v), "07", 2), nullptr);
    kovo_val_release(&v);
}

TEST_F(EngineTextForms, UnserializeTakesIntegersToTheirLimitsAndALoneStringAsItIs)
{
    kval v;
    const struct {
        const char *text;
        bool ok;
        kovo_long value;
    } integers[] = {
        {"i:9223372036854775807;", true, INT64_MAX},
        {"i:9223372036854775808;", false, 0},
        {"i:-9223372036854775808;", true, INT64_MIN},
        {"i:-9223372036854775809;", false, 0},
        {"i:922337203685477580;", true, 922337203685477580LL},
        {"i:+7;", true, 7},
        {"i:00;", true, 0},
    };
    for (const auto& c : integers) {
        EXPECT_EQ(unserialize(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(KV_LVAL(&v), c.value) << c.text;
        }
    }
    // A string's length follows the same rule, and a string alone as well
    // as inside an array leaves what follows it to the caller.
    EXPECT_FALSE(unserialize("s:18446744073709551616:\"\";", &v));
    EXPECT_FALSE(unserialize("s:-1:\"\";", &v));
    ASSERT_TRUE(unserialize("s:0:\"\";", &v));
    EXPECT_EQ(KV_STRLEN(&v), 0u);
    kovo_val_release(&v);
    std::string two = "s:2:\"ab\";i:2;";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(two.data());
    php_unserialize_data_t state;
    PHP_VAR_UNSERIALIZE_INIT(state);
    ASSERT_EQ(php_var_unserialize(&v, &p, p + two.size(), &state), 1);
    PHP_VAR_UNSERIALIZE_DESTROY(state);
    EXPECT_EQ(std::string(KV_STRVAL(&v), KV_STRLEN(&v)), "ab");
    EXPECT_EQ(reinterpret_cast<const char *>(p), two.data() + 9);
    kovo_val_release(&v);
    // Lengths of any number of digits, leading zeros and all.
    for (int digits = 1; digits <= 20; digits++) {
        const std::string text = "s:" + std::string(size_t(digits - 1), '0') + "2:\"ab\";";
        ASSERT_TRUE(unserialize(text, &v)) << text;
        EXPECT_EQ(std::string(KV_STRVAL(&v), KV_STRLEN(&v)), "ab") << text;
        kovo_val_release(&v);
    }
    for (const char *cut : {"s", "s:", "s:2", "s:2:", "s:2:\"ab", "s:2:\"ab\"", "s:2:\"abc;", "s:2;\"ab\";",
                            "s:2:ab\";", "s:2:\"ab;;", "s:3:\"ab\";", "s:00000000000000000", "s::\"\";"}) {
        KVAL_LONG(&v, 1);
        EXPECT_FALSE(unserialize(cut, &v)) << cut;
        EXPECT_TRUE(KV_IS_UNDEF(&v)) << cut;
    }
}

namespace {

struct GetoptRun {
    std::vector<std::string> seen; // "c" or "c=value", "?" for an error
    int optind;
};

GetoptRun getopt(std::vector<const char *> args)
{
    static const opt_struct options[] = {
        {'o', 1, "output"}, {'l', 0, "locations"}, {'O', 0, "origins"}, {'i', 0, "info"},
        {'h', 0, "help"},   {'d', 1, "depth"},     {'-', 0, nullptr},
    };
    args.insert(args.begin(), "trx");
    GetoptRun run;
    run.optind = 1;
    char *optarg = nullptr;
    int c;
    while ((c = php_getopt(int(args.size()), const_cast<char *const *>(args.data()), options, &optarg, &run.optind, 0, 1)) != -1) {
        std::string s(1, char(c));
        if (c != '?' && optarg) {
            s += "=" + std::string(optarg);
        }
        optarg = nullptr;
        run.seen.push_back(s);
        if (run.seen.size() > 20) {
            break;
        }
    }
    return run;
}

} // namespace

TEST_F(EngineTextForms, OptionParserTakesShortLongAndGroupedOptions)
{
    struct Case {
        std::vector<const char *> args;
        std::vector<std::string> seen;
        int optind; // index of the first argument left
    } cases[] = {
        {{"dump"}, {}, 1},
        {{"-l", "-O", "dump"}, {"l", "O"}, 3},
        {{"-lOi", "dump"}, {"l", "O", "i"}, 2},
        {{"-o", "out.txt", "dump"}, {"o=out.txt"}, 3},
        {{"-oout.txt", "dump"}, {"o=out.txt"}, 2},
        {{"-lo", "out.txt", "dump"}, {"l", "o=out.txt"}, 3},
        {{"--output=a.txt", "--depth", "3", "dump"}, {"o=a.txt", "d=3"}, 4},
        {{"--locations", "--", "-l"}, {"l"}, 3},
        {{"-l", "-", "x"}, {"l"}, 2},
        {{"-l", "dump", "-O"}, {"l"}, 2},
        {{"-x", "dump"}, {"?"}, 2},
        {{"-lx", "dump"}, {"l", "?"}, 2},
        {{"--nope", "dump"}, {"?"}, 2},
        {{"--info=1", "dump"}, {"?"}, 2},
        {{"-o"}, {"?"}, 2},
        {{"--output"}, {"?"}, 2},
        {{"--out=x", "dump"}, {"?"}, 2},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const char *a : c.args) {
            line += std::string(a) + " ";
        }
        GetoptRun run = getopt(c.args);
        EXPECT_EQ(run.seen, c.seen) << line;
        EXPECT_EQ(run.optind, c.optind) << line;
    }
}

TEST_F(EngineTextForms, DatesFormatLikeThePhpCommandLine)
{
    const char *format = "d D j l N S w z W F m M n t L o Y y a A B g G h H i s u v I O P T Z c U \\Y\\\\ !,";
    const long times[] = {0, 951782400, 1230767999, 1609459200, 1719835200, 1735603200, 1767225599, 2147483647};
    QByteArray list;
    for (long t : times) {
        list += (list.isEmpty() ? "" : ",") + QByteArray::number(qlonglong(t));
    }
    QByteArray saved = qgetenv("TZ");
    for (const char *zone : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"}) {
        // The command line reads its zone from date.timezone; this engine formats in the process zone.
        QByteArray code = QByteArray("date_default_timezone_set('") + zone + "'); foreach ([" + list
                          + "] as $t) { echo date('r', $t), '|', date('" + QByteArray(format).replace("\\", "\\\\")
                          + "', $t), \"\\n\"; }";
        QByteArray reference = phpOutput(code);
        if (reference.isNull()) {
            GTEST_SKIP() << "the PHP command line is not installed";
        }
        qputenv("TZ", zone);
        QList<QByteArray> lines = reference.split('\n');
        for (size_t i = 0; i < sizeof times / sizeof times[0]; i++) {
            kovo_string *r = php_format_date("r", 1, time_t(times[i]), 1);
            kovo_string *all = php_format_date(format, strlen(format), time_t(times[i]), 1);
            QByteArray ours = QByteArray(r->val, int(r->len)) + "|" + QByteArray(all->val, int(all->len));
            EXPECT_EQ(ours, lines.value(int(i))) << zone << " " << times[i];
            kovo_string_release(r);
            kovo_string_release(all);
        }
    }
    // UTC whatever the process zone.
    kovo_string *utc = php_format_date("r T", 3, 0, 0);
    EXPECT_STREQ(utc->val, "Thu, 01 Jan 1970 00:00:00 +0000 UTC");
    kovo_string_release(utc);
    if (saved.isNull()) {
        qunsetenv("TZ");
    } else {
        qputenv("TZ", saved);
    }
    tzset();
}
