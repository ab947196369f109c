// The engine layer on its own: fixed numbers, strings, hash tables, values,
// serializing, url decoding and the ini machinery.

#include "EngineSerialized.h"
#include "kovo_internal.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// Calls the engine's C functions directly and compares what they give back with literal numbers
// and texts. The engine is started once for the suite, so the tests share its ini entries,
// interned strings, classes and resource types; those that register ini entries or a resource type
// do it under a module number and remove them by that number. Tests that need a running request
// open it with kovo_request_activate and close it with kovo_request_deactivate_executor followed
// by kovo_free_request_resources. Ini handlers, a displayer and a resource destructor report into
// file-level globals, which the test then reads.
class EngineLayer : public ::testing::Test
{
protected:
    // GoogleTest runs this once before the suite's first test, not before each one, so whatever a
    // test leaves in the engine is still there for the next.
    static void SetUpTestSuite()
    {
        kovo_engine_startup();
        kovo_engine_register_core_ini();
    }
    void TearDown() override
    {
        // Taking the record also empties it, so a warning raised in one test does not turn up in
        // the record of a later one.
        KovoRecord::take();
    }
};

// Joins the keys in the table's iteration order, which lets a test check order and key type in one
// comparison. An integer key gets a "#", so integer 7 gives "#7" and the string key "7" would give
// "7".
std::string keysOf(kovo_hash_table *ht)
{
    std::string out;
    kovo_ulong h;
    kovo_string *key;
    kval *val;
    KOVO_HASH_FOREACH_KEY_VAL(ht, h, key, val) {
        (void)val;
        if (!out.empty()) {
            out += ",";
        }
        // A null key pointer marks an integer key, whose number is then in h. A string key is
        // copied by its length, so a NUL inside it is kept.
        out += key ? std::string(key->val, key->len) : "#" + std::to_string(h);
    } KOVO_HASH_FOREACH_END();
    return out;
}

} // namespace

TEST_F(EngineLayer, NumbersThatExtensionsAndDumpsRelyOn)
{
    // Literal numbers stand on the right so that a renumbered constant fails here, even if the
    // engine's own code still agrees with itself. Both sides are long long to hold enums, flags
    // and negative results in one table. In the row for 0x13E, KOVO_RETURN is 62, or 0x3E, and the
    // dispatch flag adds 0x100.
    const std::vector<std::pair<long long, long long>> cases = {
        {KOVO_IS_UNDEF, 0}, {KOVO_IS_NULL, 1}, {KOVO_IS_FALSE, 2}, {KOVO_IS_TRUE, 3}, {KOVO_IS_LONG, 4},
        {KOVO_IS_DOUBLE, 5}, {KOVO_IS_STRING, 6}, {KOVO_IS_ARRAY, 7}, {KOVO_IS_OBJECT, 8}, {KOVO_IS_RESOURCE, 9},
        {KOVO_IS_REFERENCE, 10}, {KOVO_IS_CALLABLE, 14}, {KOVO_INTERNAL_FUNCTION, 1}, {KOVO_USER_FUNCTION, 2},
        {KOVO_OVERLOADED_FUNCTION, 3}, {KOVO_OVERLOADED_FUNCTION_TEMPORARY, 5}, {KOVO_INTERNAL_CLASS, 1},
        {KOVO_USER_CLASS, 2}, {KOVO_ACC_CTOR, 0x2000}, {KOVO_ACC_DTOR, 0x4000}, {KOVO_ACC_CLOSURE, 0x100000},
        {KOVO_ACC_CALL_VIA_TRAMPOLINE, 0x200000}, {KOVO_ACC_GENERATOR, 0x800000}, {KOVO_NOP, 0},
        {KOVO_BEGIN_SILENCE, 57}, {KOVO_END_SILENCE, 58}, {KOVO_RETURN, 62}, {KOVO_RECV, 63}, {KOVO_RECV_INIT, 64},
        {KOVO_INCLUDE_OR_EVAL, 73}, {KOVO_EXT_STMT, 101}, {KOVO_EXT_NOP, 104}, {KOVO_TICKS, 105}, {KOVO_EVAL, 1},
        {KOVO_INCLUDE, 2}, {KOVO_INCLUDE_ONCE, 4}, {KOVO_REQUIRE, 8}, {KOVO_REQUIRE_ONCE, 16},
        {KOVO_USER_OPCODE_DISPATCH, 2}, {KOVO_USER_OPCODE_DISPATCH_TO | KOVO_RETURN, 0x13E}, {E_ERROR, 1},
        {E_WARNING, 2}, {E_PARSE, 4}, {E_NOTICE, 8}, {E_CORE_ERROR, 16}, {E_CORE_WARNING, 32},
        {E_COMPILE_ERROR, 64}, {E_COMPILE_WARNING, 128}, {E_USER_ERROR, 256}, {E_USER_WARNING, 512},
        {E_USER_NOTICE, 1024}, {E_STRICT, 2048}, {E_RECOVERABLE_ERROR, 4096}, {E_DEPRECATED, 8192},
        {E_USER_DEPRECATED, 16384}, {PHP_INI_STAGE_STARTUP, 1}, {PHP_INI_STAGE_ACTIVATE, 4},
        {PHP_INI_STAGE_RUNTIME, 16}, {PHP_INI_USER, 1}, {PHP_INI_SYSTEM, 4}, {KOVO_INI_PARSER_ENTRY, 1},
        {SAPI_HEADER_REPLACE, 0}, {SAPI_HEADER_ADD, 1}, {SAPI_HEADER_DELETE, 2}, {SAPI_HEADER_DELETE_ALL, 3},
        {SAPI_HEADER_SET_STATUS, 4}, {SAPI_HEADER_ADD_FLAG, 1}, {SAPI_HEADER_DO_SEND, 2},
        {STREAM_OPEN_FOR_INCLUDE, 0x80}, {php_session_active, 2}, {KOVO_MODULE_API_NO_71, 20160303},
        {KOVO_MODULE_API_NO_72, 20170718}, {KOVO_EXTENSION_API_NO_71, 320160303},
        {KOVO_EXTENSION_API_NO_72, 320170718}, {KOVO_SUCCESS, 0}, {KOVO_FAILURE, -1}};
    for (size_t i = 0; i < cases.size(); i++) {
        // The pairs carry no names, so the message gives the row, counted from 0: row 0 is
        // KOVO_IS_UNDEF.
        EXPECT_EQ(cases[i].first, cases[i].second) << "row " << i;
    }
    // Unnumbered stages and levels fit between the numbered ones.
    EXPECT_EQ(PHP_INI_STAGE_SHUTDOWN, 2);
    EXPECT_EQ(PHP_INI_STAGE_DEACTIVATE, 8);
    EXPECT_EQ(PHP_INI_PERDIR, 2);
    // The three levels are single bits, so all of them together are 1 | 2 | 4 = 7.
    EXPECT_EQ(PHP_INI_ALL, 7);
    // The wrap marker bit is left free by every flag the engine defines.
    EXPECT_EQ((KOVO_ACC_CTOR | KOVO_ACC_DTOR | KOVO_ACC_CLOSURE | KOVO_ACC_CALL_VIA_TRAMPOLINE | KOVO_ACC_GENERATOR
               | KOVO_ACC_STATIC | KOVO_ACC_PUBLIC | KOVO_ACC_PROTECTED | KOVO_ACC_PRIVATE) & 0x2000000, 0);
    // The date in the text has to match the module API number in the table above, 20160303.
    EXPECT_STREQ(KOVO_MODULE_BUILD_ID_71, "API20160303,NTS");
    EXPECT_STREQ(KOVO_EXTENSION_BUILD_ID_72, "API320170718,NTS");
    EXPECT_EQ(sizeof(kovo_bool), 1u);
    // An extension built elsewhere finds these fields by offset. Three pointer widths from
    // reserved5 to reserved8 leave room for reserved5 itself and two more slots, with no padding
    // or added field between.
    EXPECT_EQ(offsetof(kovo_extension, reserved8) - offsetof(kovo_extension, reserved5), 3 * sizeof(void *));
}

TEST_F(EngineLayer, StringsCountReferencesAndLowerCaseAsciiOnly)
{
    // Five bytes: three ASCII letters and the two UTF-8 bytes of one accented capital.
    kovo_string *s = kovo_string_init("AbC\xC3\x84", 5, 0);
    EXPECT_EQ(KSTR_REFCOUNT(s), 1u);
    EXPECT_EQ(KSTR_H(s), 0u);
    kovo_string *lower = kovo_string_tolower(s);
    // The bytes 0xC3 and 0x84 must come through unchanged. Lowering by a Latin-1 locale would turn
    // 0xC3 into 0xE3 and break the UTF-8 sequence.
    EXPECT_EQ(std::string(lower->val, lower->len), "abc\xC3\x84");
    kovo_string *again = kovo_string_tolower(lower);
    EXPECT_EQ(again, lower) << "an all-lower string is handed back with a reference";
    EXPECT_EQ(KSTR_REFCOUNT(lower), 2u);
    // again and lower are the same block with a count of 2, so it takes both releases to let go of
    // it.
    kovo_string_release(again);
    kovo_string_release(lower);
    kovo_string_release(s);

    kovo_string *a = kovo_string_init_interned("kovo", 4, 1);
    // The same text gives the same pointer, so interned strings can be compared by address.
    EXPECT_EQ(kovo_string_init_interned("kovo", 4, 1), a);
    EXPECT_TRUE(KSTR_IS_INTERNED(a));
    kovo_string_release(a);
    // Reads the string after its release on purpose: releasing an interned string has no effect.
    EXPECT_EQ(std::string(a->val), "kovo") << "interned strings are never freed";
    // Duplicating an interned string hands back the string itself, not a new block.
    EXPECT_EQ(kovo_string_dup(a, 1), a);

    // The length is stored beside the bytes, so the NUL counts as a character: len is 3 while
    // strlen stops after 1.
    kovo_string *nul = kovo_string_init("a\0b", 3, 0);
    EXPECT_EQ(nul->len, 3u);
    EXPECT_EQ(strlen(nul->val), 1u);
    kovo_string_release(nul);
}

TEST_F(EngineLayer, HashTablesKeepInsertionOrderAcrossDeletesAndGrowth)
{
    kovo_hash_table ht;
    // Asked for 10 places and then given 50 entries, the table has to grow while it keeps its
    // order.
    kovo_hash_init(&ht, 10, nullptr, 1);
    for (int i = 0; i < 50; i++) {
        std::string k = "k" + std::to_string(i);
        // The values are small integers dressed as pointers and must never be dereferenced. Adding
        // 1 keeps k0 from holding a null pointer, which could not be told from a missing key.
        kovo_hash_str_add_ptr(&ht, k.data(), k.size(), reinterpret_cast<void *>(intptr_t(i + 1)));
    }
    // Deletes the 25 even keys, which leaves a hole between every two remaining ones.
    for (int i = 0; i < 50; i += 2) {
        std::string k = "k" + std::to_string(i);
        ASSERT_EQ(kovo_hash_str_del(&ht, k.data(), k.size()), KOVO_SUCCESS);
    }
    EXPECT_EQ(kovo_hash_num_elements(&ht), 25u);
    // Adding under a key that exists returns null and leaves the old value; updating, on the next
    // line, replaces it.
    EXPECT_EQ(kovo_hash_str_add_ptr(&ht, "k1", 2, reinterpret_cast<void *>(99)), nullptr) << "the first one wins";
    kovo_hash_str_update_ptr(&ht, "k1", 2, reinterpret_cast<void *>(77));
    // k0 was deleted above, so this is a new entry. It goes to the end and does not return to its
    // first place, which the check for "k49,k0" shows.
    kovo_hash_str_add_ptr(&ht, "k0", 2, reinterpret_cast<void *>(5));
    std::string keys = keysOf(&ht);
    EXPECT_EQ(keys.substr(0, 9), "k1,k3,k5,") << "an update keeps the key's place";
    EXPECT_EQ(keys.substr(keys.size() - 6), "k49,k0");
    EXPECT_EQ(kovo_hash_str_find_ptr(&ht, "k1", 2), reinterpret_cast<void *>(77));
    EXPECT_FALSE(kovo_hash_str_exists(&ht, "k2", 2));
    EXPECT_EQ(kovo_hash_str_find(&ht, "nope", 4), nullptr);

    // Positional iteration skips the holes.
    kovo_hash_position pos;
    int n = 0;
    // The walk ends when there is no current element, which is reported as a null pointer.
    for (kovo_hash_internal_pointer_reset_ex(&ht, &pos); kovo_hash_get_current_data_ex(&ht, &pos);
         kovo_hash_move_forward_ex(&ht, &pos)) {
        kovo_string *key = nullptr;
        ASSERT_EQ(kovo_hash_get_current_key_ex(&ht, &key, nullptr, &pos), KOVO_HASH_KEY_IS_STRING);
        n++;
    }
    // 25 odd keys are left from the deletes, and k0 was added again.
    EXPECT_EQ(n, 26);
    kovo_hash_destroy(&ht);
}

TEST_F(EngineLayer, SymbolTableKeysTurnCanonicalDecimalsIntoIntegers)
{
    struct Case {
        const char *key;
        bool numeric;
        long long value;
    };
    // A text becomes an integer key when it is exactly how that integer would be printed. A
    // leading zero, "-0", a plus sign, a blank or trailing letters keep it a string, and so does
    // 9223372036854775808, one more than a signed 64-bit integer holds.
    const Case cases[] = {{"123", true, 123},   {"-5", true, -5},   {"0", true, 0},     {"01", false, 0},
                          {"-0", false, 0},     {"+1", false, 0},   {"1a", false, 0},   {"", false, 0},
                          {" 1", false, 0},     {"9223372036854775807", true, 9223372036854775807LL},
                          {"9223372036854775808", false, 0}};
    for (const Case& c : cases) {
        kovo_ulong idx = 0;
        EXPECT_EQ(kovo_handle_numeric_str(c.key, strlen(c.key), &idx) != 0, c.numeric) << c.key;
        if (c.numeric) {
            // The index comes back unsigned, so -5 has to be cast to signed before it is compared.
            EXPECT_EQ(static_cast<long long>(idx), c.value) << c.key;
        }
    }
    kval arr;
    kovo_array_init(&arr);
    // The text "7" is stored as the integer key 7, so the append below gets 8. The string key "x"
    // between them does not count.
    kovo_add_assoc_long(&arr, "7", 1);
    kovo_add_assoc_long(&arr, "x", 2);
    kovo_add_next_index_long(&arr, 3);
    EXPECT_NE(kovo_hash_index_find(KV_ARR(&arr), 7), nullptr);
    EXPECT_NE(kovo_hash_index_find(KV_ARR(&arr), 8), nullptr) << "appends follow the largest integer key";
    EXPECT_EQ(keysOf(KV_ARR(&arr)), "#7,x,#8");
    kovo_val_release(&arr);
}

TEST_F(EngineLayer, SeparateCopiesChangeNestedArraysInTheCopyOnly)
{
    kval outer, inner;
    kovo_array_init(&outer);
    kovo_array_init(&inner);
    kovo_add_next_index_string(&inner, "secret");
    kovo_add_assoc_kval(&outer, "nested", &inner);
    kovo_hash_table *copy = kovo_array_dup(KV_ARR(&outer));
    kval *nested = kovo_hash_str_find(copy, "nested", 6);
    ASSERT_TRUE(nested && KV_IS_ARRAY(nested));
    // Overwrites element 0 of the nested array as reached through the copy. If the copy still
    // shared that inner table with outer, the original text would be masked as well.
    kovo_add_index_string(nested, 0, "******");
    // Looked up again from outer after the write, so the check sees what the original holds now.
    kval *orig = kovo_hash_index_find(KV_ARR(kovo_hash_str_find(KV_ARR(&outer), "nested", 6)), 0);
    EXPECT_STREQ(KV_STRVAL(orig), "secret");
    // copy is a bare table and not a value, so it is freed as an array; outer is a value and is
    // released as one.
    kovo_array_free(copy);
    kovo_val_release(&outer);
}

TEST_F(EngineLayer, ValuesSerializeInTheEngineFormat)
{
    kovo_request_activate();
    kval v;
    KVAL_NULL(&v);
    EXPECT_EQ(serialized(&v), "N;");
    KVAL_TRUE(&v);
    EXPECT_EQ(serialized(&v), "b:1;");
    KVAL_LONG(&v, -42);
    EXPECT_EQ(serialized(&v), "i:-42;");
    KVAL_DOUBLE(&v, 0.1);
    EXPECT_EQ(serialized(&v), "d:0.1;");
    kovo_val_stringl(&v, "a\"\0b", 4);
    // The format gives the byte length first and escapes nothing, so the quote and the NUL stand
    // as they are. The explicit 11 is needed because a plain C string would end at the NUL.
    EXPECT_EQ(serialized(&v), std::string("s:4:\"a\"\0b\";", 11));
    kovo_val_release(&v);

    kovo_array_init(&v);
    kovo_add_assoc_long(&v, "a", 1);
    kval list;
    kovo_array_init(&list);
    kovo_add_next_index_bool(&list, 0);
    kovo_add_next_index_double(&list, 1.5);
    kovo_add_assoc_kval(&v, "b", &list);
    // The count after "a:" is the number of elements, and a list's positions are written as
    // integer keys: 0 holds false, 1 holds 1.5.
    EXPECT_EQ(serialized(&v), "a:2:{s:1:\"a\";i:1;s:1:\"b\";a:2:{i:0;b:0;i:1;d:1.5;}}");
    kovo_val_release(&v);

    kovo_object_init(&v);
    kovo_update_property_long(nullptr, &v, "x", 1, 5);
    EXPECT_EQ(serialized(&v), "O:8:\"stdClass\":1:{s:1:\"x\";i:5;}");
    kovo_val_release(&v);

    // A class whose serialization is denied leaves an exception pending.
    kovo_object_init_ex(&v, kovo_ce_closure);
    // The returned text is ignored here; the result under test is the pending exception.
    serialized(&v);
    ASSERT_NE(EG(exception), nullptr);
    kval rv;
    kval ex;
    KVAL_OBJ(&ex, EG(exception));
    kval *msg = kovo_read_property(nullptr, &ex, "message", 7, 1, &rv);
    EXPECT_STREQ(KV_STRVAL(msg), "Serialization of 'Closure' is not allowed");
    // msg was read from the exception object, so the exception is cleared after the message has
    // been compared.
    kovo_clear_exception();
    kovo_val_release(&v);
    kovo_request_deactivate_executor();
    kovo_free_request_resources();
}

TEST_F(EngineLayer, ScriptedNumbersAreIntegersOnlyWhenWholeAndWithinRange)
{
    // The change from integer to double lies between 8.9e15 and 9.1e15. 2^53, about 9.007e15,
    // falls there: up to it a double holds every whole number exactly. 9.3e18 and -9.3e18 lie just
    // outside the signed 64-bit range, where a cast to an integer would be undefined.
    const struct {
        double number;
        int type;
    } rows[] = {{42, KOVO_IS_LONG},       {-7, KOVO_IS_LONG},         {0.5, KOVO_IS_DOUBLE},
                {8.9e15, KOVO_IS_LONG},   {9.1e15, KOVO_IS_DOUBLE},   {9.3e18, KOVO_IS_DOUBLE},
                {-9.3e18, KOVO_IS_DOUBLE}, {1e300, KOVO_IS_DOUBLE},   {-1e300, KOVO_IS_DOUBLE}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.number);
        kval v;
        kovo_json_to_kval(QJsonValue(row.number), &v);
        EXPECT_EQ(int(KV_TYPE(&v)), row.type);
        // The value is read from the field that matches its type. The comparison can be exact,
        // since every row expected as an integer is a whole number.
        if (row.type == KOVO_IS_LONG)
            EXPECT_EQ(double(KV_LVAL(&v)), row.number);
        else
            EXPECT_EQ(KV_DVAL(&v), row.number);
    }
}

TEST_F(EngineLayer, UrlDecodingAndSuffixNumbers)
{
    // A writable array and not a pointer to a literal, because the text is decoded in place and
    // the new length is returned.
    char text[] = "a+b%20c%2%zz%41";
    size_t n = php_url_decode(text, strlen(text));
    // "+" and "%20" become blanks and "%41" becomes "A". "%2%" and "%zz" lack two hex digits after
    // the percent sign, so they stay as written.
    EXPECT_EQ(std::string(text, n), "a b c%2%zzA");
    char raw[] = "a+b%2B";
    n = php_raw_url_decode(raw, strlen(raw));
    // The raw form leaves "+" alone, so the plus at the end of the result comes from "%2B".
    EXPECT_EQ(std::string(raw, n), "a+b+");
    EXPECT_EQ(kovo_atol("128M", 4), 128 * 1024 * 1024);
    EXPECT_EQ(kovo_atol("1k", 2), 1024);
    // 2LL makes the product 64 bits wide; 2147483648 does not fit a 32-bit int.
    EXPECT_EQ(kovo_atol("2G", 2), 2LL * 1024 * 1024 * 1024);
    EXPECT_EQ(kovo_atol("10", 2), 10);
    char buf[KOVO_MAXPATHLEN];
    // "." is dropped, "b/.." cancels out and the double slash counts as one. This is done on the
    // text alone.
    EXPECT_STREQ(expand_filepath("/a/./b/../c//d", buf), "/a/c/d");
}

namespace {
// One call of the parser's callback, copied as text so that it can be read after parsing has
// ended.
struct ParsedLine {
    int type;
    std::string a1, a2, a3;
};
void collect(kval *a1, kval *a2, kval *a3, int type, void *arg)
{
    auto *out = static_cast<std::vector<ParsedLine> *>(arg);
    auto text = [](kval *v) { return v && KV_IS_STRING(v) ? std::string(KV_STRVAL(v), KV_STRLEN(v)) : std::string(v ? "<typed>" : "<none>"); };
    out->push_back(ParsedLine{type, text(a1), text(a2), text(a3)});
}
} // namespace

TEST_F(EngineLayer, IniParserReadsTheIniSyntax)
{
    setenv("KOVO_ENGINE_TEST_VAR", "from-env", 1);
    const char *text =
        "; comment\n"
        "[section one]\n"
        "plain = some value ; trailing comment\n"
        "quoted = \"a;b \\\"c\\\"\"\n"
        "single = 'x ${KOVO_ENGINE_TEST_VAR}'\n"
        "flag = On\n"
        "switched = no\n"
        "level = E_ALL & ~E_NOTICE\n"
        "env = ${KOVO_ENGINE_TEST_VAR}/dir\n"
        "list[] = one\n"
        "map[key] = two\n"
        "empty =\n";
    std::vector<ParsedLine> lines;
    ASSERT_EQ(kovo_parse_ini_string(text, 1, KOVO_INI_SCANNER_NORMAL, collect, &lines), KOVO_SUCCESS);
    // Twelve lines give eleven calls, as the comment line gives none. This is an ASSERT because
    // the checks below index up to 10.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0].type, KOVO_INI_PARSER_SECTION);
    EXPECT_EQ(lines[0].a1, "section one");
    EXPECT_EQ(lines[1].type, KOVO_INI_PARSER_ENTRY);
    EXPECT_EQ(lines[1].a2, "some value");
    // Inside double quotes ";" does not start a comment, and a backslash before a quote gives the
    // quote itself.
    EXPECT_EQ(lines[2].a2, "a;b \"c\"");
    // Single quotes keep ${...} as text; the unquoted env line below is expanded.
    EXPECT_EQ(lines[3].a2, "x ${KOVO_ENGINE_TEST_VAR}");
    // In normal mode the boolean words turn into strings: On gives "1", and no gives the empty
    // string.
    EXPECT_EQ(lines[4].a2, "1");
    EXPECT_EQ(lines[5].a2, "");
    // The expression is worked out by the parser and delivered as decimal text.
    EXPECT_EQ(lines[6].a2, std::to_string(E_ALL & ~E_NOTICE));
    EXPECT_EQ(lines[7].a2, "from-env/dir");
    EXPECT_EQ(lines[8].type, KOVO_INI_PARSER_POP_ENTRY);
    EXPECT_EQ(lines[8].a3, "") << "no offset is an empty one";
    EXPECT_EQ(lines[9].a3, "key");
    EXPECT_EQ(lines[10].a2, "");

    std::vector<ParsedLine> bad;
    EXPECT_EQ(kovo_parse_ini_string("ok = 1\nnot=)entry\nlater = 2\n", 1, KOVO_INI_SCANNER_NORMAL, collect, &bad),
              KOVO_FAILURE);
    // The one call is for "ok = 1". The entry before the fault has already been delivered, so a
    // caller that sees a failure may hold part of the input.
    EXPECT_EQ(bad.size(), 1u) << "parsing stops at the faulty line";
    std::vector<ParsedLine> raw;
    kovo_parse_ini_string("flag = On\n", 1, KOVO_INI_SCANNER_RAW, collect, &raw);
    // Raw mode passes the word on, where normal mode gave "1" for the same line.
    EXPECT_EQ(raw[0].a2, "On");
}

namespace {
// Target of the stock update handlers: the ini table below names the field of g_rec that each
// entry writes.
struct TestRecord {
    kovo_long number;
    kovo_bool flag;
    char *text;
} g_rec;
std::vector<int> g_stages;

// Records the stage of each change it accepts. The refusal comes before the push, so a refused
// value leaves no trace in g_stages. new_value may be null and is tested before it is read.
KOVO_INI_MH(OnRecordStage)
{
    (void)entry, (void)mh_arg1, (void)mh_arg2, (void)mh_arg3;
    if (new_value && strcmp(new_value->val, "refuse") == 0) {
        return KOVO_FAILURE;
    }
    g_stages.push_back(stage);
    return KOVO_SUCCESS;
}

KOVO_INI_BEGIN(layer_ini)
    KOVO_STD_INI_ENTRY("layertest.number", "5", PHP_INI_ALL, OnUpdateLong, number, TestRecord, g_rec)
    KOVO_STD_INI_ENTRY("layertest.flag", "off", PHP_INI_ALL, OnUpdateBool, flag, TestRecord, g_rec)
    KOVO_STD_INI_ENTRY("layertest.text", "default", PHP_INI_SYSTEM, OnUpdateString, text, TestRecord, g_rec)
    KOVO_INI_ENTRY("layertest.staged", "a", PHP_INI_ALL, OnRecordStage)
KOVO_INI_END()
} // namespace

TEST_F(EngineLayer, IniEntriesTakeConfiguredValuesAndRestoreChanges)
{
    kval configured;
    KVAL_STR(&configured, kovo_string_init("42", 2, 1));
    // The configured value has to be in the hash before the entries are registered, because
    // registration is when it is picked up in place of the default "5".
    kovo_hash_str_update(php_ini_get_configuration_hash(), "layertest.number", 16, &configured);
    ASSERT_EQ(kovo_register_ini_entries(layer_ini, 9001), KOVO_SUCCESS);
    EXPECT_EQ(g_rec.number, 42) << "a value from the ini files wins over the default";
    EXPECT_EQ(g_rec.flag, 0);
    EXPECT_STREQ(g_rec.text, "default");
    // layertest.staged is the one entry with the recording handler, so registering the whole table
    // adds a single stage.
    EXPECT_EQ(g_stages, std::vector<int>({PHP_INI_STAGE_STARTUP}));

    kovo_string *number = kovo_string_init("layertest.number", 16, 0);
    kovo_string *text = kovo_string_init("layertest.text", 14, 0);
    kovo_string *staged = kovo_string_init("layertest.staged", 16, 0);
    kovo_string *unknown = kovo_string_init("layertest.none", 14, 0);
    EXPECT_EQ(kovo_alter_ini_entry_chars(number, "2k", 2, PHP_INI_USER, PHP_INI_STAGE_RUNTIME), KOVO_SUCCESS);
    EXPECT_EQ(g_rec.number, 2048);
    // The handler understood the suffix and stored 2048, while this call reads the digits of the
    // text "2k" and stops at the letter.
    EXPECT_EQ(kovo_ini_long("layertest.number", 16, 0), 2) << "the text in force, read as a number";
    // The last argument asks for the original value, the one in force before the change.
    EXPECT_STREQ(kovo_ini_string("layertest.number", 16, 1), "42");
    EXPECT_EQ(kovo_alter_ini_entry_chars(text, "x", 1, PHP_INI_USER, PHP_INI_STAGE_RUNTIME), KOVO_FAILURE)
        << "a system entry refuses run-time changes";
    EXPECT_EQ(kovo_alter_ini_entry_chars(unknown, "x", 1, PHP_INI_USER, PHP_INI_STAGE_RUNTIME), KOVO_FAILURE);
    EXPECT_EQ(kovo_alter_ini_entry_chars(staged, "refuse", 6, PHP_INI_USER, PHP_INI_STAGE_RUNTIME), KOVO_FAILURE);
    EXPECT_STREQ(kovo_ini_string("layertest.staged", 16, 0), "a") << "a refused value leaves the old one";
    // Two accepted changes follow each other, first for the directory at activation and then for
    // the user at run time, to see what one restore does with both.
    EXPECT_EQ(kovo_alter_ini_entry_chars(staged, "b", 1, PHP_INI_PERDIR, PHP_INI_STAGE_ACTIVATE), KOVO_SUCCESS);
    EXPECT_EQ(kovo_alter_ini_entry_chars(staged, "c", 1, PHP_INI_USER, PHP_INI_STAGE_RUNTIME), KOVO_SUCCESS);
    kovo_ini_deactivate();
    EXPECT_EQ(g_rec.number, 42);
    EXPECT_STREQ(kovo_ini_string("layertest.staged", 16, 0), "a");
    // Two changes are undone by one handler call at deactivation, straight back to "a". The
    // refused value has no stage here.
    EXPECT_EQ(g_stages, std::vector<int>({PHP_INI_STAGE_STARTUP, PHP_INI_STAGE_ACTIVATE, PHP_INI_STAGE_RUNTIME,
                                          PHP_INI_STAGE_DEACTIVATE}));
    // Removes by module number what was registered with 9001, after which the entries can no
    // longer be found.
    kovo_unregister_ini_entries(9001);
    EXPECT_EQ(kovo_ini_find_entry("layertest.number", 16), nullptr);
    for (kovo_string *s : {number, text, staged, unknown}) {
        kovo_string_release(s);
    }
}

TEST_F(EngineLayer, RequestMemoryGoesAtRequestEndWhileStartupMemoryStays)
{
    char *keep = static_cast<char *>(emalloc(16));
    strcpy(keep, "startup");
    // Measured after keep was allocated, so base already includes its 16 bytes.
    size_t base = kovo_memory_usage(0);
    kovo_request_activate();
    emalloc(1000); // never freed by its owner: request end takes it
    keep = static_cast<char *>(erealloc(keep, 64));
    // 1000 bytes are new, and growing keep from 16 to 64 adds 48. The check is a lower bound, so
    // rounding up does not break it.
    EXPECT_GE(kovo_memory_usage(0), base + 1000 + 48);
    kovo_alloc_scripted(5000);
    // 1048 and the scripted 5000 make at least 6048. Giving the 5000 back drops the usage below
    // the mark, while the peak stays above it.
    EXPECT_GE(kovo_memory_usage(0), base + 6000);
    kovo_alloc_scripted(-5000);
    EXPECT_LT(kovo_memory_usage(0), base + 6000);
    EXPECT_GE(kovo_memory_peak_usage(0), base + 6000);
    kovo_request_deactivate_executor();
    kovo_free_request_resources();
    EXPECT_STREQ(keep, "startup") << "a block from outside the request keeps living after a resize in it";
    // Exact this time: the request's 1000 bytes are gone and the 48 bytes added to keep remain,
    // although they were added during the request.
    EXPECT_EQ(kovo_memory_usage(0), base + 48);
    efree(keep);
}

namespace {
std::vector<std::string> g_closed;

// Logs the resource's name and clears its pointer. The pointers are string literals, so there is
// nothing to free, and the name must be read before the pointer is cleared.
void closeResource(kovo_resource *res)
{
    g_closed.push_back(static_cast<const char *>(res->ptr));
    res->ptr = nullptr;
}
} // namespace

TEST_F(EngineLayer, ResourcesRunTheirTypesDestructorOnceAtReleaseOrRequestEnd)
{
    g_closed.clear();
    // A valid type id is greater than 0, since 0 is the answer for a name that nobody registered.
    int type = kovo_register_list_destructors_ex(closeResource, nullptr, "layertest handle", 9002);
    ASSERT_GT(type, 0);
    EXPECT_EQ(kovo_fetch_list_dtor_id("layertest handle"), type);
    EXPECT_EQ(kovo_fetch_list_dtor_id("layertest none"), 0);

    kovo_request_activate();
    kval released, left;
    // The resource holds a plain void pointer, so the const of the literal is cast away;
    // closeResource reads the text and does not write it.
    KVAL_RES(&released, kovo_register_resource(const_cast<char *>("released"), type));
    KVAL_RES(&left, kovo_register_resource(const_cast<char *>("left"), type));
    EXPECT_NE(KV_RES_HANDLE(&released), KV_RES_HANDLE(&left));
    EXPECT_STREQ(kovo_rsrc_list_get_rsrc_type(KV_RES(&left)), "layertest handle");
    EXPECT_STREQ(static_cast<const char *>(kovo_fetch_resource(KV_RES(&left), "layertest handle", type)), "left");
    // This drops the last reference, so the destructor runs at once and does not wait for the
    // request's end.
    kovo_val_release(&released);
    EXPECT_EQ(g_closed, std::vector<std::string>({"released"}));

    // The request's remaining resources close at its end, each once.
    kovo_request_deactivate_executor();
    EXPECT_EQ(g_closed, std::vector<std::string>({"released", "left"}));
    // Asked between the two closing steps: the destructor has run, but the request's memory, which
    // holds the resource, has not been released yet.
    EXPECT_EQ(kovo_rsrc_list_get_rsrc_type(KV_RES(&left)), nullptr) << "a closed resource has no type left";
    kovo_free_request_resources();
    // Releasing the memory must not run the destructors a second time.
    EXPECT_EQ(g_closed.size(), 2u);
    kovo_resource_types_shutdown(9002);
}

TEST_F(EngineLayer, ClassesAreFoundWhateverTheCaseAndLeadingBackslash)
{
    EXPECT_EQ(kovo_lookup_class_str("\\STDclass", 9), kovo_standard_class_def);
    EXPECT_EQ(kovo_lookup_class_str("exception", 9), kovo_ce_exception);
    EXPECT_EQ(kovo_lookup_class_str("stdClas", 7), nullptr);
    // Names beyond the usual length take the long path.
    std::string longName = "Layer" + std::string(300, 'X');
    // 305 characters long. The last argument is the line on which the class is declared.
    kovo_class_entry *ce = kovo_user_class(longName.data(), longName.size(), nullptr, 7);
    std::string lower = longName;
    kovo_str_tolower(&lower[0], lower.size());
    EXPECT_EQ(kovo_lookup_class_str(lower.data(), lower.size()), ce);
    EXPECT_EQ(kovo_user_class(lower.data(), lower.size(), nullptr, 9), ce) << "a known class is not made twice";
    EXPECT_EQ(ce->info.line_start, 7u);
}

namespace {

struct Stage2Settings {
    kovo_long buffer_size;
    char *dump_file;
    char *perdir;
} g_stage2;

std::string g_shown;

// Called once for the active and once for the original value. With "start" changed to "dir" it
// writes "active modified dir;orig modified start;". An unmodified entry shows its current value
// in both calls, since that still is the original.
void showModified(kovo_ini_entry *entry, int type)
{
    // What an extension's displayer reads: the modified flag and the value the entry started with.
    kovo_string *v = type == PHP_INI_DISPLAY_ORIG && entry->modified ? entry->orig_value : entry->value;
    g_shown += std::string(type == PHP_INI_DISPLAY_ORIG ? "orig" : "active") + (entry->modified ? " modified " : " ")
               + (v ? v->val : "(none)") + ";";
}

KOVO_INI_BEGIN(stage2_ini)
    KOVO_STD_INI_ENTRY("stage2.buffer_size", "10M", PHP_INI_SYSTEM, OnUpdateLong, buffer_size, Stage2Settings, g_stage2)
    KOVO_STD_INI_ENTRY("stage2.dump_file", "/tmp/x", PHP_INI_ALL, OnUpdateStringUnempty, dump_file, Stage2Settings, g_stage2)
    KOVO_STD_INI_ENTRY_EX("stage2.perdir", "start", PHP_INI_PERDIR | PHP_INI_SYSTEM, OnUpdateString, perdir,
                          Stage2Settings, g_stage2, showModified)
KOVO_INI_END()

int alter(const char *name, const char *value, int level, int stage)
{
    // The call needs the name as an engine string, so a temporary one is made and released again
    // whether the change is accepted or refused.
    kovo_string *n = kovo_string_init(name, strlen(name), 0);
    int r = kovo_alter_ini_entry_chars(n, value, strlen(value), level, stage);
    kovo_string_release(n);
    return r;
}

} // namespace

TEST_F(EngineLayer, IniLevelsSuffixesUnemptyStringsAndDisplayers)
{
    ASSERT_EQ(kovo_register_ini_entries(stage2_ini, 77), KOVO_SUCCESS);
    EXPECT_EQ(g_stage2.buffer_size, 10 * 1024 * 1024);
    kovo_request_activate();
    // Suffixes K, M and G, either case.
    for (const auto& c : std::vector<std::pair<const char *, kovo_long>>{
             {"512", 512}, {"2k", 2048}, {"3M", 3 * 1024 * 1024}, {"1G", 1024LL * 1024 * 1024}, {"-1", -1}}) {
        // The entry is a system entry, so it is changed at system level. The last row leaves -1 in
        // force, which the info page below shows beside the default.
        EXPECT_EQ(alter("stage2.buffer_size", c.first, PHP_INI_SYSTEM, PHP_INI_STAGE_STARTUP), KOVO_SUCCESS);
        EXPECT_EQ(g_stage2.buffer_size, c.second) << c.first;
    }
    // The non-empty handler refuses an empty text and keeps the old value.
    EXPECT_EQ(alter("stage2.dump_file", "", PHP_INI_USER, PHP_INI_STAGE_RUNTIME), KOVO_FAILURE);
    EXPECT_STREQ(g_stage2.dump_file, "/tmp/x");
    EXPECT_EQ(alter("stage2.dump_file", "/tmp/y", PHP_INI_USER, PHP_INI_STAGE_RUNTIME), KOVO_SUCCESS);
    EXPECT_STREQ(g_stage2.dump_file, "/tmp/y");
    // A per-directory entry: changed at request start, never at run time.
    EXPECT_EQ(alter("stage2.perdir", "dir", PHP_INI_USER, PHP_INI_STAGE_RUNTIME), KOVO_FAILURE);
    EXPECT_EQ(alter("stage2.perdir", "dir", PHP_INI_PERDIR, PHP_INI_STAGE_ACTIVATE), KOVO_SUCCESS);
    // The same value was refused at run time and taken at activation, so level and stage decided,
    // not the text.
    EXPECT_STREQ(g_stage2.perdir, "dir");

    kovo_info_begin();
    display_ini_entries("stage2", 77);
    std::string page = kovo_info_take().toStdString();
    EXPECT_EQ(g_shown, "active modified dir;orig modified start;");
    // The page puts the active value before the original one, both as the texts that were set and
    // not as the numbers made from them.
    EXPECT_NE(page.find("stage2.buffer_size => -1 => 10M"), std::string::npos) << page;
    EXPECT_NE(page.find("stage2.dump_file => /tmp/y => /tmp/x"), std::string::npos) << page;

    kovo_ini_deactivate();
    EXPECT_STREQ(g_stage2.perdir, "start");
    EXPECT_STREQ(g_stage2.dump_file, "/tmp/x");
    g_shown.clear();
    kovo_info_begin();
    display_ini_entries("stage2", 77);
    // The page is thrown away, but it has to be taken to end the collecting that kovo_info_begin
    // started; the check is on g_shown.
    kovo_info_take();
    EXPECT_EQ(g_shown, "active start;orig start;");

    // precision is the engine's setting that "%.*G" is given.
    EXPECT_EQ(alter("precision", "5", PHP_INI_USER, PHP_INI_STAGE_RUNTIME), KOVO_SUCCESS);
    EXPECT_EQ(EG(precision), 5);
    kovo_ini_deactivate();
    // precision belongs to the engine and not to this test's table, yet the same deactivation puts
    // it back, here to 14.
    EXPECT_EQ(EG(precision), 14);
    kovo_unregister_ini_entries(77);
    kovo_request_deactivate_executor();
    kovo_free_request_resources();
}

TEST_F(EngineLayer, IntegerKeysAndTheRecursionGuard)
{
    kovo_request_activate();
    // Integer keys: negative and huge ones, appends after the largest, updates in place.
    kval a;
    kovo_array_init(&a);
    kovo_hash_table *ht = KV_ARR(&a);
    kval v;
    KVAL_LONG(&v, 1);
    // Keys are stored unsigned, so -5 goes in as a very large number and has to be cast back when
    // it is read.
    kovo_hash_index_update(ht, kovo_ulong(-5), &v);
    KVAL_LONG(&v, 2);
    kovo_hash_next_index_insert(ht, &v);
    KVAL_LONG(&v, 3);
    kovo_hash_index_update(ht, 40, &v);
    KVAL_LONG(&v, 4);
    // Follows the key 40, so this value lands at 41.
    kovo_hash_next_index_insert(ht, &v);
    KVAL_LONG(&v, 5);
    kovo_hash_index_update(ht, kovo_ulong(-5), &v);
    for (kovo_ulong i = 100; i < 200; i++) {
        KVAL_LONG(&v, kovo_long(i));
        // The factor spreads the hundred keys far apart, so the table cannot hold them as a dense
        // run from 0 and has to grow while lookups keep working.
        kovo_hash_index_update(ht, i * 1000003, &v);
    }
    kovo_hash_position pos;
    kovo_hash_internal_pointer_reset_ex(ht, &pos);
    kovo_string *skey = nullptr;
    kovo_ulong first = 0;
    EXPECT_EQ(kovo_hash_get_current_key_ex(ht, &skey, &first, &pos), KOVO_HASH_KEY_IS_LONG);
    EXPECT_EQ(kovo_long(first), -5) << "the first key keeps its place";
    EXPECT_EQ(KV_LVAL(kovo_hash_index_find(ht, kovo_ulong(-5))), 5) << "updated where it stood";
    EXPECT_EQ(KV_LVAL(kovo_hash_index_find(ht, 0)), 2) << "a negative key leaves appends at 0";
    EXPECT_EQ(KV_LVAL(kovo_hash_index_find(ht, 41)), 4);
    EXPECT_EQ(KV_LVAL(kovo_hash_index_find(ht, 199 * 1000003)), 199);
    EXPECT_EQ(kovo_hash_index_find(ht, 1), nullptr);
    // The four keys -5, 0, 40 and 41, and the hundred from the loop. The second write to -5 added
    // none.
    EXPECT_EQ(kovo_array_count(ht), 104u);
    kovo_val_release(&a);

    // The guard: a table marked while a walk is inside it, as the serializer does.
    kval outer;
    kovo_array_init(&outer);
    kovo_add_next_index_long(&outer, 1);
    EXPECT_FALSE(KOVO_HASH_IS_PROTECTED(KV_ARR(&outer)));
    KOVO_HASH_PROTECT(KV_ARR(&outer));
    EXPECT_TRUE(KOVO_HASH_IS_PROTECTED(KV_ARR(&outer)));
    EXPECT_EQ(KV_TYPE(&outer), KOVO_IS_ARRAY) << "the mark leaves the type alone";
    KOVO_HASH_UNPROTECT(KV_ARR(&outer));
    EXPECT_FALSE(KOVO_HASH_IS_PROTECTED(KV_ARR(&outer)));
    // An array holding a reference to itself: the walk meets the marked table and stops there.
    kovo_val_make_ref(&outer);
    kval self;
    kovo_val_copy(&self, &outer);
    // Appends to the array behind the reference. self shares that reference, so element 1 now
    // leads back to the array that holds it.
    kovo_add_next_index_kval(KV_REFVAL(&outer), &self);
    // Element 0 is the number 1. Element 1 is the array itself, met again while it is marked, so N
    // is written in its place and the walk ends.
    EXPECT_EQ(serialized(&outer), "a:2:{i:0;i:1;i:1;N;}");
    EXPECT_FALSE(KOVO_HASH_IS_PROTECTED(KV_ARR(KV_REFVAL(&outer)))) << "unmarked after the walk";
    // Break the cycle before releasing.
    kovo_hash_index_del(KV_ARR(KV_REFVAL(&outer)), 1);
    kovo_val_release(&outer);
    kovo_request_deactivate_executor();
    kovo_free_request_resources();
}

namespace {

void kif_layer_base_count(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    RETURN_LONG(1);
}

void kif_layer_child_count(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    RETURN_LONG(2);
}

// The table has no length, so KOVO_FE_END has to close it. The child's table uses the same method
// name with another function, which makes it an override: 1 means the base ran, 2 the child.
const kovo_function_entry layer_base_methods[] = {{"rowCount", kif_layer_base_count, nullptr, 0, 0}, KOVO_FE_END};
const kovo_function_entry layer_child_methods[] = {{"rowCount", kif_layer_child_count, nullptr, 0, 0}, KOVO_FE_END};

} // namespace

TEST_F(EngineLayer, MethodsByNameInTheObjectsClassOrTheRootClassAndTheParentWalk)
{
    kovo_request_activate();
    kovo_class_entry base, child, grandchild;
    kovo_init_class_entry(&base, "LayerBaseStmt", 13, layer_base_methods);
    kovo_class_entry *b = kovo_register_internal_class(&base);
    kovo_init_class_entry(&child, "LayerChildStmt", 14, layer_child_methods);
    // Takes the pointer that registering the base returned, not the address of the local entry.
    kovo_class_entry *c = kovo_register_internal_class_ex(&child, b);
    // The grandchild has no methods of its own, so a call on it has to be answered from further
    // up.
    kovo_init_class_entry(&grandchild, "LayerGrandchildStmt", 19, nullptr);
    kovo_class_entry *g = kovo_register_internal_class_ex(&grandchild, c);
    EXPECT_EQ(kovo_root_class(g), b);
    EXPECT_EQ(kovo_root_class(b), b);

    kval object, rv;
    kovo_object_init_ex(&object, g);
    // Called as "rowcount" though declared as "rowCount": method names match in any case. The
    // search goes from the grandchild to its parent and stops at the child's method.
    ASSERT_EQ(kovo_call_method(&object, nullptr, "rowcount", 8, &rv, 0, nullptr), KOVO_SUCCESS);
    EXPECT_EQ(KV_LVAL(&rv), 2) << "the override, found up the parents";
    ASSERT_EQ(kovo_call_method(&object, kovo_root_class(g), "rowCount", 8, &rv, 0, nullptr), KOVO_SUCCESS);
    EXPECT_EQ(KV_LVAL(&rv), 1) << "the root class's own, bypassing the override";
    EXPECT_EQ(kovo_call_method(&object, nullptr, "missing", 7, &rv, 0, nullptr), KOVO_FAILURE);
    // A failed call leaves the result undefined, so there is nothing to release.
    EXPECT_TRUE(KV_IS_UNDEF(&rv));
    // Identity and refcount of a held object.
    kval copy;
    kovo_val_copy(&copy, &object);
    EXPECT_EQ(KV_OBJ(&copy), KV_OBJ(&object));
    // Copying an object value copies the handle and adds a reference; both values lead to one
    // object, and each is released once.
    EXPECT_EQ(KV_OBJ(&object)->gc.refcount, 2u);
    kovo_val_release(&copy);
    EXPECT_EQ(KV_OBJ(&object)->gc.refcount, 1u);
    kovo_val_release(&object);
    kovo_request_deactivate_executor();
    kovo_free_request_resources();
}
