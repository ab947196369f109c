// Whether a response's status code and headers let it be cached.
#include "PageCacheResponseRule.h"

#include <gtest/gtest.h>

// An entry has to fit the whole code, digit for digit, so "200" turns down 2000. An x, an X or a
// dot stands for a digit. Blanks around an entry and empty entries between commas do no harm,
// while an empty list or the unclosed bracket in "20[" allows nothing.
TEST(PageCacheResponseRuleTest, CodeListsAllowWholeCodesWithXForADigit)
{
    struct Case { const char* codes; int code; bool allowed; };
    const Case cases[] = {
        {"2xx,304", 200, true}, {"2xx,304", 299, true}, {"2xx,304", 304, true}, {"2xx,304", 301, false},
        {"2XX,304", 250, true}, {"2..", 204, true},     {" 200 , 3xx", 399, true}, {"200", 2000, false},
        {"", 200, false},       {"20[", 200, false},     {",,404,", 404, true},
    };
    for (const Case& c : cases) {
        PageCacheResponseRule rule;
        rule.setResponseCodes(QString::fromLatin1(c.codes));
        EXPECT_EQ(rule.responseCodeShouldCache(c.code), c.allowed) << c.codes << " " << c.code;
    }
}

// A condition that holds turns caching off, so "exists" with the header present gives false. Names
// compare by case, values are compared without the blanks around them, and a regex has to cover
// the whole value: "no-.*" does not hold for "private, no-store". A match type that is not known,
// such as "equal", never holds here. A line without a colon serves as both name and value.
TEST(PageCacheResponseRuleTest, HeaderConditionsForbidCachingWhenTheyHold)
{
    using HC = PageCacheResponseRule::HeaderCondition;
    struct Case { HC condition; QList<QByteArray> headers; bool cache; };
    const QList<QByteArray> cookie2{"Content-Type: text/html", "Set-Cookie2: a=b"};
    const QList<QByteArray> plain{"Content-Type: text/html"};
    const Case cases[] = {
        {HC("Set-Cookie", "exists", ""), cookie2, false},
        {HC("Set-Cookie", "exists", ""), plain, true},
        {HC("Set-Cookie", "not_exists", ""), plain, false},
        {HC("Set-Cookie", "not_exists", ""), cookie2, true},
        {HC("Cache-Control", "equals", "  private "), {"Cache-Control:  private"}, false},
        {HC("Cache-Control", "equals", "private"), {"cache-control: private"}, true},
        {HC("Cache-Control", "not_equals", "private"), {"Cache-Control: public"}, false},
        {HC("Cache-Control", "regex_match", "no-.*"), {"Cache-Control: no-store"}, false},
        {HC("Cache-Control", "regex_match", "no-.*"), {"Cache-Control: private, no-store"}, true},
        {HC("Cache-Control", "regex_not_match", "no-.*"), {"Cache-Control: private"}, false},
        {HC("Cache-Control", "equal", "private"), {"Cache-Control: private"}, true},
        {HC("Vary", "equals", "Vary"), {"Vary"}, false},
    };
    for (const Case& c : cases) {
        PageCacheResponseRule rule;
        rule.addHeaderCondition(c.condition);
        EXPECT_EQ(rule.responseHeadersShouldCache(c.headers, KDebug::DEVNULL), c.cache)
            << c.condition.getName().constData() << " " << c.condition.getMatchTypeStr().toStdString();
    }
}

// The two comparisons differ by one added condition: before it the response_headers element is
// left out altogether, not written empty. The condition's texts carry an ampersand, angle brackets
// and a quote, which would break the attributes if written raw.
TEST(PageCacheResponseRuleTest, TheElementEscapesItsTextsAndHasNoHeadersWithoutConditions)
{
    PageCacheResponseRule rule;
    rule.setAppId(7);
    rule.setResponseCodes(QStringLiteral("200"));
    EXPECT_EQ(rule.toXml(), QStringLiteral("<response_rule app_id=\"7\" response_codes=\"200\"></response_rule>"));
    rule.addHeaderCondition(PageCacheResponseRule::HeaderCondition(QStringLiteral("A&B"), QStringLiteral("exists"),
                                                                   QStringLiteral("<x>\"")));
    EXPECT_EQ(rule.toXml(), QStringLiteral("<response_rule app_id=\"7\" response_codes=\"200\"><response_headers>"
                                           "<header name=\"A&amp;B\" match_type=\"exists\" value=\"&lt;x&gt;&quot;\" />"
                                           "</response_headers></response_rule>"));
}
