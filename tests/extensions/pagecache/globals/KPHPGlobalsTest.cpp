// Superglobal accessors and the conditions of the rules on them, against the
// engine's global symbol table filled as a request would have it.
#include "KCacheRule.h"
#include "KConditionFactory.h"
#include "KConditionParser.h"
#include "KPHPEvaluatorsManager.h"
#include "KPHPGlobalElement.h"
#include "KPHPGlobalsEvaluator.h"

#include "kovo_execute.h"
#include "kovo_hash.h"
#include "kovo_value.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
// The symbol table's destructor for its entries: it releases a value that is overwritten and, in
// TearDown(), those that are left.
void releaseValue(kval* v)
{
    kovo_val_release(v);
}
} // namespace

// Each test starts with an empty symbol table, so a superglobal exists only after global() has
// made it.
class KPHPGlobalsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kovo_hash_init(&EG(symbol_table), 16, releaseValue, 0);
        EG(precision) = 14;
        // Counts on the GlobalType values running from 0 to 4, with one evaluator for each.
        for (int type = 0; type <= 4; ++type)
            KPHPEvaluatorsManager::instance()->registerEvaluator(KPHPGlobal::GlobalType(type),
                                                                 KPHPGlobalsEvaluator::create(type));
    }
    void TearDown() override
    {
        KPHPEvaluatorsManager::free();
        kovo_hash_destroy(&EG(symbol_table));
    }
    // A superglobal array in the symbol table; returned for filling.
    kval* global(const char* name)
    {
        kval arr;
        kovo_array_init(&arr);
        // Returns the entry inside the table, not the local `arr`, which is gone after the return;
        // elements added through the pointer become part of the superglobal. The table takes over
        // the array, so it is not released here.
        return kovo_hash_str_update(&EG(symbol_table), name, strlen(name), &arr);
    }
    static QByteArray valueOf(KPHPGlobal::GlobalType type, const char* key)
    {
        return KPHPGlobalElement(type, key).value();
    }
    static bool existsOf(KPHPGlobal::GlobalType type, const char* key)
    {
        return KPHPGlobalElement(type, key).exists();
    }
    KCondition* condition(const char* kind, KPHPGlobal::GlobalType type, const char* key, const char* value)
    {
        // The caller hands the result to a set, a rule or a unique_ptr. A null result is recorded
        // as a failure but still returned.
        KCondition* c = factory.create(QString::fromLatin1(kind), KPHPGlobal::create(type, key), QString::fromUtf8(value));
        EXPECT_NE(c, nullptr) << kind;
        return c;
    }

    KConditionFactory factory;
};

TEST_F(KPHPGlobalsTest, ElementsReadAsTextByTheirType)
{
    kval* get = global("_GET");
    kovo_add_assoc_string_ex(get, "page", 4, "3");
    kval zero;
    kovo_val_string(&zero, "a");
    kovo_hash_index_update(KV_ARR(get), 0, &zero);
    kval* session = global("_SESSION");
    kval cart;
    kovo_array_init(&cart);
    kovo_add_assoc_long_ex(&cart, "count", 5, 4);
    kovo_add_assoc_double_ex(&cart, "price", 5, 2.5);
    kovo_add_assoc_kval_ex(session, "cart", 4, &cart);
    kovo_add_assoc_bool_ex(session, "yes", 3, 1);
    kovo_add_assoc_bool_ex(session, "no", 2, 0);
    kovo_add_assoc_null_ex(session, "nothing", 7);

    struct Case { KPHPGlobal::GlobalType type; const char* key; bool exists; const char* value; };
    // Each bracketed part is looked up as a text key, so [0] misses the integer key and ['page']
    // looks for a key with the quotes in it. [cart][count][deeper] fails because the count is 4,
    // not an array. False and null count as existing, and null reads as its serialized form. A
    // missing element reads as empty text.
    const Case cases[] = {
        {KPHPGlobal::GET, "[page]", true, "3"},
        {KPHPGlobal::GET, "[missing]", false, ""},
        {KPHPGlobal::GET, "[0]", false, ""},  // kept under the integer key 0
        {KPHPGlobal::GET, "['page']", false, ""},
        {KPHPGlobal::SESSION, "[cart][count]", true, "4"},
        {KPHPGlobal::SESSION, "[cart][price]", true, "2.5"},
        {KPHPGlobal::SESSION, "[yes]", true, "true"},
        {KPHPGlobal::SESSION, "[no]", true, "false"},
        {KPHPGlobal::SESSION, "[nothing]", true, "N;"},
        {KPHPGlobal::SESSION, "[cart][count][deeper]", false, ""},
        {KPHPGlobal::SESSION, "[yes", true, "true"},  // unclosed: the rest is the last element
        {KPHPGlobal::COOKIE, "[theme]", false, ""},  // no _COOKIE at all
    };
    for (const Case& c : cases) {
        EXPECT_EQ(existsOf(c.type, c.key), c.exists) << c.key;
        EXPECT_EQ(valueOf(c.type, c.key), QByteArray(c.value)) << c.key;
    }
    EXPECT_EQ(KPHPGlobalElement(KPHPGlobal::SESSION, "[cart][count]").toString(), QByteArray("_SESSION[cart][count]"));
}

TEST_F(KPHPGlobalsTest, AWholeSuperglobalIsItsSerializedForm)
{
    kval* cookie = global("_COOKIE");
    kovo_add_assoc_string_ex(cookie, "a", 1, "x");
    EXPECT_TRUE(KPHPGlobal(KPHPGlobal::COOKIE).exists());
    // In the serialized form a:1 counts the entries and s:1 gives the length of the key and of the
    // value. A superglobal that was never made gives empty text, not the a:0:{} of an empty array.
    EXPECT_EQ(KPHPGlobal(KPHPGlobal::COOKIE).value(), QByteArray("a:1:{s:1:\"a\";s:1:\"x\";}"));
    EXPECT_FALSE(KPHPGlobal(KPHPGlobal::POST).exists());
    EXPECT_EQ(KPHPGlobal(KPHPGlobal::POST).value(), QByteArray());
}

TEST_F(KPHPGlobalsTest, TheSplitByTextJoinsNamesAndValues)
{
    kovo_add_assoc_string_ex(global("_GET"), "lang", 4, "en");
    kval* cookie = global("_COOKIE");
    KConditionSet set;
    set.addCondition(condition("exists", KPHPGlobal::GET, "[lang]", ""));
    set.addCondition(condition("exists", KPHPGlobal::COOKIE, "[theme]", ""));
    // The cookie element is absent, so it adds its name but no value. Once it is set below, the
    // same set yields "dark" too, as values are read at each call.
    EXPECT_EQ(set.valueString(), QByteArray("_GET[lang]en_COOKIE[theme]"));
    kovo_add_assoc_string_ex(cookie, "theme", 5, "dark");
    EXPECT_EQ(set.valueString(), QByteArray("_GET[lang]en_COOKIE[theme]dark"));
}

TEST_F(KPHPGlobalsTest, ConditionKindsCompareTheWholeValue)
{
    kval* get = global("_GET");
    // Seven bytes with a zero byte after "10". Equality with "10" still holds, so the comparison
    // sees only the text before the zero byte.
    kovo_add_assoc_stringl_ex(get, "z", 1, "10\0tail", 7);
    kovo_add_assoc_string_ex(get, "s", 1, "xabcx");
    kovo_add_assoc_string_ex(get, "l", 1, "abc");
    struct Case { const char* kind; const char* key; const char* pattern; bool pass; };
    // A pattern must cover the whole value: "abc" fails on "xabcx" and ".*abc.*" passes. The
    // malformed pattern "(" matches nothing, so both match kinds are false and both negated kinds
    // true. A missing element equals the empty text although it does not exist.
    const Case cases[] = {
        {"equals", "[z]", "10", true},          {"not_equals", "[z]", "10", false},
        {"equals", "[none]", "", true},          {"exists", "[none]", "", false},
        {"not_exists", "[none]", "", true},      {"exists", "[s]", "", true},
        {"regex_match", "[s]", "abc", false},    {"regex_match", "[s]", ".*abc.*", true},
        {"regex_not_match", "[s]", "abc", true}, {"regex_match_i", "[l]", "ABC", true},
        {"regex_match", "[l]", "ABC", false},    {"regex_not_match_i", "[l]", "ABC", false},
        {"regex_match", "[l]", "(", false},      {"regex_not_match", "[l]", "(", true},
        {"regex_match_i", "[l]", "(", false},    {"regex_not_match_i", "[l]", "(", true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<KCondition> cond(condition(c.kind, KPHPGlobal::GET, c.key, c.pattern));
        EXPECT_EQ(cond->pass(), c.pass) << c.kind << " " << c.key << " " << c.pattern;
    }
    EXPECT_EQ(factory.create(QStringLiteral("equal"), nullptr, QString()), nullptr);
}

TEST_F(KPHPGlobalsTest, SessionSetsWaitForTheSession)
{
    kovo_add_assoc_string_ex(global("_GET"), "a", 1, "1");
    KCacheRule open;
    EXPECT_TRUE(open.passPreSession());
    EXPECT_TRUE(open.passPostSession());

    KCacheRule rule;
    rule.addConditionSet(KConditionSet());
    rule.addConditionToLastSet(condition("equals", KPHPGlobal::SESSION, "[user]", "bob"));
    EXPECT_TRUE(rule.sessionDependentCaching());
    EXPECT_FALSE(rule.passPreSession());
    EXPECT_FALSE(rule.passPostSession());
    kovo_add_assoc_string_ex(global("_SESSION"), "user", 4, "bob");
    // Still false with the matching value in place: a set that depends on _SESSION is left to
    // passPostSession().
    EXPECT_FALSE(rule.passPreSession());
    EXPECT_TRUE(rule.passPostSession());

    // A copy shares the conditions until it changes; each keeps what it had.
    KCacheRule copy = rule;
    copy.addConditionSet(KConditionSet());
    copy.addConditionToLastSet(condition("equals", KPHPGlobal::GET, "[a]", "1"));
    EXPECT_EQ(rule.getCachingConditions().size(), 1);
    EXPECT_EQ(copy.getCachingConditions().size(), 2);
    // Sets are alternatives. The new one needs only _GET[a], which is 1, so the copy passes before
    // the session although its first set still waits.
    EXPECT_TRUE(copy.passPreSession());
}

TEST_F(KPHPGlobalsTest, AFailingConditionEndsItsSet)
{
    KConditionSet set;
    set.addCondition(condition("exists", KPHPGlobal::GET, "[none]", ""));
    // This condition would hold on its own, as a missing element equals the empty text; the set
    // fails because the first one does. A set with no conditions passes.
    set.addCondition(condition("equals", KPHPGlobal::SERVER, "[none]", ""));
    EXPECT_FALSE(set.pass());
    EXPECT_TRUE(KConditionSet().pass());
}
