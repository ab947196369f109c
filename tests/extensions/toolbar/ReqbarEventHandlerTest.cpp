// The event collector's size rules and names, and what the samples never
// keep in the clear, over the engine layer in this process.

#include "ReqbarEventHandler.h"
#include "ReqbarSecretMask.h"
#include "ReqbarValueHelpers.h"
#include "StatisticsGlobals.h"
#include "kovo_engine.h"
#include "kovo_hash.h"
#include "kovo_internal.h"
#include "kovo_value.h"

#include <gtest/gtest.h>

namespace {

const int MiB = 1024 * 1024;

TEST(ReqbarEventHandler, SessionElementsAreAdmittedSmallestFirstUpToTheLimit)
{
    const struct {
        const char* name;
        QVector<int> sizes;
        QVector<bool> admitted;
    } cases[] = {
        {"10, 6 and 1 MiB", {10 * MiB, 6 * MiB, 1 * MiB}, {false, true, true}},
        {"exactly the limit", {8 * MiB, 8 * MiB}, {true, true}},
        {"one byte over", {8 * MiB, 8 * MiB + 1}, {true, false}},
        {"a later small one still fits", {17 * MiB, 3, 5}, {false, true, true}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReqbarEventHandler::admitSessionEntries(c.sizes), c.admitted);
    }
}

TEST(ReqbarEventHandler, ABodyIsCutOnlyPastTheLimit)
{
    const QByteArray exact(ReqbarEventHandler::MaxRawBody, 'a');
    EXPECT_EQ(ReqbarEventHandler::cutRawBody(exact), exact);
    const QByteArray cut = ReqbarEventHandler::cutRawBody(exact + "b");
    EXPECT_EQ(cut.size(), ReqbarEventHandler::MaxRawBody);
    EXPECT_TRUE(cut.endsWith("a...cut..."));
    EXPECT_EQ(cut.left(16777207), exact.left(16777207));
}

TEST(ReqbarEventHandler, ServerKeysBecomeHeaderNames)
{
    const struct {
        const char* key;
        const char* name;
    } cases[] = {
        {"HTTP_ACCEPT_LANGUAGE", "Accept-Language"},
        {"HTTP_X_FORWARDED_FOR", "X-Forwarded-For"},
        {"HTTP_HOST", "Host"},
        {"HTTP_DNT", "Dnt"},
        {"HTTP__LEADING", "-Leading"},
        // Blanks at either end go, inner ones become "-"; a form feed is no word break.
        {"HTTP_ X_Y\t", "X-Y"},
        {"HTTP_A B", "A-B"},
        {"HTTP_A\fB", "A\fb"},
        // Latin-1 capitals are lowered, never raised.
        {"HTTP_\xC9T\xC9", "\xE9t\xE9"},
        {"HTTP", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReqbarEventHandler::headerNameFromServerKey(c.key), QByteArray(c.name)) << c.key;
}

class ReqbarSecretMaskTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { kovo_engine_startup(); }
};

TEST_F(ReqbarSecretMaskTest, CredentialsAndTheSessionIdAreAlwaysSecret)
{
    const ReqbarSecretMask off(QStringLiteral("password*"), false, "SID");
    const ReqbarSecretMask on(QStringLiteral("password*, *credit_card ,ssn"), true, "SID");
    const struct {
        const char* superGlobal;
        const char* key;
        bool secretOff;
        bool secretOn;
    } cases[] = {
        {"_SERVER", "HTTP_AUTHORIZATION", true, true},
        {"_SERVER", "HTTP_COOKIE", true, true},
        {"_SERVER", "PHP_AUTH_PW", true, true},
        {"_SERVER", "HTTP_HOST", false, false},
        {"_COOKIE", "SID", true, true},
        {"_COOKIE", "PHPSESSID", false, false},
        {"_GET", "SID", false, false},
        {"_POST", "Password_Confirm", false, true},
        {"_POST", "visa_credit_card", false, true},
        {"_POST", "ssn2", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((QByteArray(c.superGlobal) + "/" + c.key).constData());
        EXPECT_EQ(off.isSecretKey(c.superGlobal, c.key), c.secretOff);
        EXPECT_EQ(on.isSecretKey(c.superGlobal, c.key), c.secretOn);
    }
    for (const char* header : {"Authorization", "proxy-authorization", "COOKIE", "Set-Cookie"})
        EXPECT_TRUE(ReqbarSecretMask::isSecretHeader(header)) << header;
    EXPECT_FALSE(ReqbarSecretMask::isSecretHeader("Accept"));
}

// The mask of the request follows the toolbar's settings as a reload leaves
// them, though its patterns are kept between samples.
TEST_F(ReqbarSecretMaskTest, TheRequestsMaskFollowsTheAttributeListAndItsSwitch)
{
    reqbar_globals_t& g = statistics_globals.reqbar_globals;
    const reqbar_globals_t saved = g;
    g.attribute_masking_list = QStringLiteral("password*,ccv");
    g.enable_attribute_masking = true;
    for (int sample = 0; sample < 2; ++sample) {
        const ReqbarSecretMask mask = ReqbarSecretMask::forCurrentRequest();
        EXPECT_TRUE(mask.isSecretKey("_POST", "password2"));
        EXPECT_TRUE(mask.isSecretKey("_POST", "CCV"));
        EXPECT_FALSE(mask.isSecretKey("_POST", "pin"));
    }
    g.attribute_masking_list = QStringLiteral("pin");
    EXPECT_TRUE(ReqbarSecretMask::forCurrentRequest().isSecretKey("_POST", "pin"));
    EXPECT_FALSE(ReqbarSecretMask::forCurrentRequest().isSecretKey("_POST", "password2"));
    g.enable_attribute_masking = false;
    EXPECT_FALSE(ReqbarSecretMask::forCurrentRequest().isSecretKey("_POST", "pin"));
    EXPECT_TRUE(ReqbarSecretMask::forCurrentRequest().isSecretKey("_COOKIE", "PHPSESSID"))
        << "the session id stays secret";
    g = saved;
}

TEST_F(ReqbarSecretMaskTest, FormBodiesAndNestedArraysAreMaskedByKey)
{
    const ReqbarSecretMask mask(QStringLiteral("password*,ccv"), true, "SID");
    EXPECT_EQ(mask.maskFormBody("user=bob&password=hunter2&pass%77ord2=x&ccv=123&note"),
              QByteArray("user=bob&password=****&pass%77ord2=****&ccv=****&note"));
    EXPECT_EQ(mask.maskFormBody("{\"password\":\"x\"}"), QByteArray("{\"password\":\"x\"}"));

    kval post;
    kovo_array_init(&post);
    kval v;
    KVAL_STRING(&v, "bob");
    kovo_hash_str_update(KV_ARR(&post), "user", 4, &v);
    kval nested;
    kovo_array_init(&nested);
    KVAL_STRING(&v, "hunter2");
    kovo_hash_str_update(KV_ARR(&nested), "password", 8, &v);
    kovo_hash_str_update(KV_ARR(&post), "account", 7, &nested);

    kval masked;
    kovo_array_init(&masked);
    ASSERT_TRUE(mask.maskArray("_POST", &post, &masked));
    QByteArray original, copy;
    ASSERT_TRUE(reqbarSerializeKval(&post, original, false));
    ASSERT_TRUE(reqbarSerializeKval(&masked, copy, false));
    EXPECT_TRUE(original.contains("hunter2")) << "the request's own array stays unchanged";
    EXPECT_EQ(copy, QByteArray("a:2:{s:4:\"user\";s:3:\"bob\";s:7:\"account\";a:1:{s:8:\"password\";s:4:\"****\";}}"));

    kval get, untouched;
    kovo_array_init(&get);
    KVAL_STRING(&v, "7");
    kovo_hash_str_update(KV_ARR(&get), "item", 4, &v);
    kovo_array_init(&untouched);
    EXPECT_FALSE(mask.maskArray("_GET", &get, &untouched)) << "nothing to mask: the caller serializes the original";
    kovo_val_release(&untouched);
    // An undefined target becomes an array only when something is masked.
    kval lazy;
    KVAL_UNDEF(&lazy);
    EXPECT_FALSE(mask.maskArray("_GET", &get, &lazy));
    EXPECT_TRUE(KV_IS_UNDEF(&lazy));
    ASSERT_TRUE(mask.maskArray("_POST", &post, &lazy));
    QByteArray lazyCopy;
    ASSERT_TRUE(reqbarSerializeKval(&lazy, lazyCopy, false));
    EXPECT_EQ(lazyCopy, copy);
    kovo_val_release(&lazy);
    kovo_val_release(&get);
    kovo_val_release(&masked);
    kovo_val_release(&post);
}

} // namespace
