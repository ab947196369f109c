// The response header lines the toolbar reads: the cookies a response sets
// and whether their expiry lies in the past.

#include "ReqbarOutput.h"

#include <gtest/gtest.h>

namespace {

TEST(ReqbarOutput, SetCookieLinesGiveNameValueAndExpiry)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1797000000);
    const struct {
        const char* line;
        bool cookie;
        const char* name;
        const char* value;
        bool expired;
    } rows[] = {
        {"Set-Cookie: cart=42", true, "cart", "42", false},
        {"Set-Cookie: cart = 42 ; path=/", true, "cart", "42", false},
        {"Set-Cookie: cart=42; path=/; expires=Thu, 01-Jan-1970 00:00:01 GMT", true, "cart", "42", true},
        {"Set-Cookie: cart=42; expires=Thu, 31-Dec-2099 23:59:59 GMT; path=/", true, "cart", "42", false},
        // The attribute is looked for in lower case only.
        {"Set-Cookie: cart=42; Expires=Thu, 01-Jan-1970 00:00:01 GMT", true, "cart", "42", false},
        // Not a date: seconds since the epoch, 0 when not a number.
        {"Set-Cookie: cart=42; expires=1796999999", true, "cart", "42", true},
        {"Set-Cookie: cart=42; expires=4102444800", true, "cart", "42", false},
        {"Set-Cookie: cart=42; expires=soon", true, "cart", "42", true},
        {"Set-Cookie: cart", false, "", "", false},
        {"Set-Cookie: =1", true, "", "1", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        QString name, value;
        bool expired = false;
        ASSERT_EQ(reqbarParseSetCookie(QString::fromLatin1(row.line), now, name, value, expired), row.cookie);
        if (!row.cookie)
            continue;
        EXPECT_EQ(name, row.name);
        EXPECT_EQ(value, row.value);
        EXPECT_EQ(expired, row.expired);
    }
}

} // namespace
