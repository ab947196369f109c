// The replacement hosts list in the daemon's text form.
#include "ReplacementsHostsList.h"

#include <gtest/gtest.h>

namespace {

// Writes tokens and lists as text and reads them back. A token is four unsigned 32-bit decimals
// joined by semicolons: two addresses, the start and the expiration. A list item is the host, a
// colon and its token, and commas separate the items. The list also remembers the token a host was
// removed with and refuses that same token when it is inserted again.
QDateTime at(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

} // namespace

TEST(HostReplacementToken, TextForm)
{
    // A default token has zero addresses, while its unset times print as 4294967295, the unsigned
    // 32-bit form of -1.
    EXPECT_EQ(HostReplacementToken().toString(), QStringLiteral("0;0;4294967295;4294967295"));
    const HostReplacementToken token(0x0A000002, 0x0A000003, at(1700000000), at(1700000600));
    EXPECT_EQ(token.toString(), QStringLiteral("167772162;167772163;1700000000;1700000600"));
    const HostReplacementToken back = HostReplacementToken::fromString(token.toString());
    EXPECT_EQ(back.getPrimaryReplacementIp(), 0x0A000002U);
    EXPECT_EQ(back.getSecondaryReplacementIp(), 0x0A000003U);
    EXPECT_EQ(back.getStartTime(), at(1700000000));
    EXPECT_EQ(back.getExpirationTime(), at(1700000600));

    // The largest 32-bit values survive.
    const QString largest = QStringLiteral("4294967295;4294967295;4294967295;4294967295");
    EXPECT_EQ(HostReplacementToken::fromString(largest).toString(), largest);
}

TEST(HostReplacementToken, MalformedTextsReadAsDefaultsOrZeros)
{
    // Any number of parts other than four gives the default token. The closing semicolon in the
    // last text counts as a fifth, empty part.
    for (const char* text : {"1;2;3", "1;2;3;4;5", "", "1;2;3;4;"})
        EXPECT_EQ(HostReplacementToken::fromString(QLatin1String(text)).toString(),
                  HostReplacementToken().toString())
            << text;
    // With four parts the token is accepted and each part is read by itself: what is no number
    // becomes 0, while -1 wraps to 4294967295.
    EXPECT_EQ(HostReplacementToken::fromString(QStringLiteral("x;;abc;-1")).toString(),
              QStringLiteral("0;0;0;4294967295"));
}

TEST(ReplacementsHostsList, TextRoundTrips)
{
    ReplacementsHostsList list;
    EXPECT_EQ(list.toString(), QString());
    EXPECT_TRUE(list.insert(0xFFFFFFFFU, HostReplacementToken(1, 2, at(100), at(200))));
    // The constructor with one address leaves the secondary one 0, as the text below shows.
    EXPECT_TRUE(list.insert(7, HostReplacementToken(3, at(300), at(400))));
    const ReplacementsHostsList back = ReplacementsHostsList::fromString(list.toString());
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back.value(0xFFFFFFFFU).toString(), QStringLiteral("1;2;100;200"));
    EXPECT_EQ(back.value(7).toString(), QStringLiteral("3;0;300;400"));
    EXPECT_EQ(back.toString(), list.toString());
}

TEST(ReplacementsHostsList, ParsingSkipsEmptyAndMalformedItems)
{
    // Only hosts 5 and 8 survive: host 6 has three numbers, one item has no colon, and the text
    // behind a second colon is ignored.
    const ReplacementsHostsList list =
        ReplacementsHostsList::fromString(QStringLiteral(",5:1;2;3;4,,6:1;2;3,nocolon,8:9;9;9;9:extra,"));
    EXPECT_EQ(list.size(), 2);
    EXPECT_EQ(list.value(5).toString(), QStringLiteral("1;2;3;4"));
    EXPECT_FALSE(list.contains(6)); // its token is malformed
    EXPECT_EQ(list.value(8).toString(), QStringLiteral("9;9;9;9"));
    EXPECT_EQ(list.value(6).toString(), HostReplacementToken().toString());
}

TEST(ReplacementsHostsList, RemovedTokenIsNotBroughtBack)
{
    ReplacementsHostsList list;
    const HostReplacementToken token(1, 2, at(10), at(20));
    ASSERT_TRUE(list.insert(4, token));
    list.remove(4);
    EXPECT_FALSE(list.contains(4));
    // Tokens are compared by content, so the same four values are refused, while a later
    // expiration makes a new token.
    EXPECT_FALSE(list.insert(4, token));
    EXPECT_FALSE(list.contains(4));
    EXPECT_TRUE(list.insert(4, HostReplacementToken(1, 2, at(10), at(30))));

    // Removing an absent host remembers a default token, which is then refused.
    list.remove(9);
    EXPECT_FALSE(list.insert(9, HostReplacementToken()));
    EXPECT_TRUE(list.insert(9, token));
}
