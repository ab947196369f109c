// Patterns written for QRegExp keep their meaning through KPattern: QRegExp
// itself is the reference, over a table of patterns and texts (line ends,
// anchors, alternatives, classes, cases), found or not, anywhere or whole.
#include "KPattern.h"

#include <QtCore/QRegExp>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace {

// Line ends matter here because PCRE's defaults differ from QRegExp: there "a$" also matches
// before the final line end of "a\n", and a dot does not match the line end in "x\ny".
const QStringList kTexts = {
    "",        "a",        "a\n",           "x\na",          "abc",         "ABC",           "password=1",
    "x\ny",    "insert\ninto users", "/var/www/app/index.php", "index.php", "indexXphp",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 12_0 like Mac OS X)", "MSIE 10.0; Windows NT 6.1", "caf\u00e9", "CAF\u00c9",
    "a\\b",    "$",        "tab\there",     "100 px",        "ab\r\n",
};

TEST(KPattern, RegularExpressionsFindWhatQRegExpFinds)
{
    // The last two have unbalanced brackets, so the validity checks below also see malformed
    // input.
    const QStringList patterns = {
        "",          "a",          "^a$",        "^a",          "a$",          "^$",          "x.y",
        "^abc$|^b",  "pass|password", "insert.*users", "\\.php$",  "index.php",   "[a-c]+",      "[^a]",
        "(iPhone|iPad)", "MSIE [0-9]+", "Windows NT 6\\.1", "\\bpx\\b", "\\d+\\s*px",  "caf\u00e9", "a\\\\b",
        "\\$",       "\\t",        "(a)(b)c",    "a{2}",        "a{1,}",       "(?:ab)+",     "x(?!y)",
        "\\s$",      "^[A-Z]+$",   "\\w+=\\d",   "[",           "a)",
    };
    for (const Qt::CaseSensitivity cs : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
        for (const QString& pattern : patterns) {
            const QRegExp reference(pattern, cs, QRegExp::RegExp);
            const QRegularExpression search = KPattern::regularExpression(pattern, cs);
            const QRegularExpression whole = KPattern::wholeText(pattern, cs);
            EXPECT_EQ(search.isValid(), reference.isValid()) << pattern.toStdString() << ": " << search.errorString().toStdString();
            EXPECT_EQ(whole.isValid(), reference.isValid()) << pattern.toStdString();
            // For a pattern that QRegExp rejects, agreement on validity is the whole test; there
            // is no match result to compare.
            if (!reference.isValid())
                continue;
            for (const QString& text : kTexts) {
                // Matching changes the captures stored in a QRegExp, even through const calls, so
                // each text gets a fresh copy and the reference stays as built.
                QRegExp copy(reference);
                // indexIn gives a position or -1, so 0 counts as found: "a" is at 0 in "abc".
                EXPECT_EQ(search.match(text).hasMatch(), copy.indexIn(text) >= 0)
                    << "search " << pattern.toStdString() << " in '" << text.toStdString() << "' cs " << int(cs);
                // The same "a" must fail on "abc" here, since the whole text has to be used up.
                EXPECT_EQ(whole.match(text).hasMatch(), copy.exactMatch(text))
                    << "whole " << pattern.toStdString() << " on '" << text.toStdString() << "' cs " << int(cs);
            }
        }
    }
}

TEST(KPattern, WildcardsAreFoundWhereQRegExpFoundThem)
{
    // A dot is literal in a wildcard: "a.b" is found in the name "a.b" but not in "axb".
    const QStringList wildcards = {"*.conf", "kovo_managed_vhost_*.conf", "a?c", "[ab]*", "*", "?", "a.b", "*.php",
                                   "index.php", "[0-9]px"};
    // No name contains a slash, because a star that stops at slashes would no longer agree with
    // QRegExp's star there.
    const QStringList names = {"site.conf", "site.conf.bak", "kovo_managed_vhost_12.conf", "old-kovo_managed_vhost_1.conf~",
                               "abc", "xbc", "bq", "a.b", "axb", "index.php", "indexXphp", "", "10px", "px"};
    for (const Qt::CaseSensitivity cs : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
        for (const QString& wildcard : wildcards) {
            const QRegExp reference(wildcard, cs, QRegExp::Wildcard);
            // This is a search, not a whole match: "*.conf" is also found in "site.conf.bak", as
            // indexIn finds it.
            const QRegularExpression search = KPattern::wildcardSearch(wildcard, cs);
            ASSERT_TRUE(search.isValid()) << wildcard.toStdString();
            for (const QString& name : names) {
                QRegExp copy(reference);
                EXPECT_EQ(search.match(name).hasMatch(), copy.indexIn(name) >= 0)
                    << wildcard.toStdString() << " in '" << name.toStdString() << "' cs " << int(cs);
            }
        }
    }
    // The shell's rules where QRegExp had its own: a set's "!" complements
    // it, and a star stays within one path component.
    EXPECT_TRUE(KPattern::wildcardSearch("x[!a]").match("xb").hasMatch());
    EXPECT_FALSE(KPattern::wildcardSearch("x[!a]").match("xa").hasMatch());
    // The match may start after the last slash, so the star only has to cover "d".
    EXPECT_TRUE(KPattern::wildcardSearch("*.ini").match("/etc/sub/d.ini").hasMatch());
    // After "etc" the star would have to cover "/sub/d", which crosses slashes, so no starting
    // point works.
    EXPECT_FALSE(KPattern::wildcardSearch("etc*.ini").match("/etc/sub/d.ini").hasMatch());
}

} // namespace
