/*
 * Pins down which texts a wildcard pattern matches: the whole text must fit and case is ignored. A
 * table of expected answers comes first, then patterns that cannot be read, then a comparison with
 * Qt's own wildcard conversion. Each text of the table is matched both as bytes and as a QString,
 * and the two must agree.
 */
#include "KWildcardPattern.h"

#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>

namespace {

struct Case {
    const char* pattern;
    const char* text; // UTF-8
    bool matches;
};

} // namespace

TEST(KWildcardPattern, MatchesWholeTextsWithoutRegardToCase)
{
    // In a set, "!" and "^" both negate, a "]" right after the opening is a member, and a "-"
    // before the closing stands for itself. A "]" without an opening, a dot, a plus and a
    // backslash are plain characters.
    const Case cases[] = {
        {"password*", "password", true},
        {"password*", "PASSWORD_HASH", true},
        {"password*", "my_password", false},
        {"*password", "my_Password", true},
        {"*password", "passwords", false},
        {"*password*", "x-PassWord-y", true},
        {"*password*", "passwor", false},
        {"ssn", "SSN", true},
        {"ssn", "ssn2", false},
        {"ssn", "", false},
        {"*", "", true},
        {"**", "anything", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "a\xc3\xa9" "c", true}, // one character of two bytes
        {"[ab]x", "Bx", true},
        {"[ab]x", "cx", false},
        {"[!ab]x", "cx", true},
        {"[^ab]x", "ax", false},
        {"[a-c]x", "Bx", true},
        {"[A-C]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[]]x", "]x", true},
        {"[a-]x", "-x", true},
        {"a]", "a]", true},
        {"a.b", "a.b", true},
        {"a.b", "axb", false},
        {"a+b", "a+b", true},
        {"a\\b", "a\\b", true},
        // "*" and "?" take "/" like any other character.
        {"*password", "user/password", true},
        {"a?b", "a/b", true},
        // Case folding beyond ASCII.
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", true},
        {"stra\xc3\x9f" "e", "STRA\xc3\x9f" "E", true},
        // Bytes that begin no character are each one character.
        {"a?b", "a\xff" "b", true},
        {"a??b", "a\xc3" "b", false},
    };
    for (const Case& c : cases) {
        const KWildcardPattern pattern(QString::fromUtf8(c.pattern));
        ASSERT_TRUE(pattern.isValid()) << c.pattern;
        EXPECT_EQ(pattern.matches(QByteArray(c.text)), c.matches) << c.pattern << " against " << c.text;
        EXPECT_EQ(pattern.matches(QString::fromUtf8(c.text)), c.matches) << c.pattern << " against " << c.text
                                                                         << " as text";
    }
}

TEST(KWildcardPattern, AnOpenSetMakesThePatternInvalidAndItMatchesNothing)
{
    // In "[]" and "[!]x" the bracket counts as the first member, so those sets are still open at
    // the end.
    for (const char* text : {"[", "a[", "[abc", "[]", "[!]x", "x[a-"}) {
        const KWildcardPattern pattern{QString::fromLatin1(text)};
        EXPECT_FALSE(pattern.isValid()) << text;
        // An invalid pattern does not fall back to comparing literally: it refuses even its own
        // text.
        EXPECT_FALSE(pattern.matches(QByteArray(text))) << text;
        EXPECT_FALSE(pattern.matches(QByteArray())) << text;
    }
    // A default-made pattern differs from "*", which does match the empty text.
    EXPECT_FALSE(KWildcardPattern().matches(QByteArray()));
}

// Where "*" and "?" meet no "/", the answers are those of the regular
// expression the wildcard pattern used to be turned into.
TEST(KWildcardPattern, AgreesWithTheWildcardExpressionOnTextsWithoutSlash)
{
    const char* patterns[] = {"password*", "*password", "*credit_card", "ccv", "*pass?word*", "[p-r]in*", "[!x]*z"};
    const char* texts[] = {"password", "PASSWORD", "old_password", "credit_card", "my_CREDIT_CARD", "ccv", "CCV",
                           "ccv1", "pass-word", "passXword_hash", "pincode", "Rinse", "xyz", "ayz", "\xc3\xa9z", ""};
    for (const char* p : patterns) {
        const KWildcardPattern pattern{QString::fromLatin1(p)};
        // The converted expression is anchored at both ends, so hasMatch() also speaks of the
        // whole text.
        const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(QString::fromLatin1(p)),
                                    QRegularExpression::CaseInsensitiveOption);
        for (const char* t : texts) {
            const QString text = QString::fromUtf8(t);
            EXPECT_EQ(pattern.matches(text), re.match(text).hasMatch()) << p << " against " << t;
        }
    }
}
