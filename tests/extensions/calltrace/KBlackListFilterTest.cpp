/*
 * Checks how the blacklist answers for function names and which byte ranges of a text or trace
 * value it reports for masking. Apart from the wildcard test, the tests write list files to a
 * temporary directory, fork a child, load the lists there and run a callback that returns its
 * failures as texts. The child turns them into an exit code and stderr output, which the parent
 * asserts on and shows. Two tests also reload the lists inside one child, since a new load
 * replaces the earlier entries.
 */
#include "ForkedChild.h"
#include "KBlackListFilter.h"
#include "TestFiles.h"
#include "kovo_calltrace_blacklist_api.h"

#include <QtCore/QFile>
#include <QtCore/QRegExp>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<int, int>>;

/// The ranges of a match list, which is freed.
Ranges ranges(KMaskingPairList_t* list)
{
    Ranges result;
    // The pairs are copied out before the list is released, because its nodes can't be read
    // afterwards. A null list, the answer for no match, gives an empty vector.
    for (KMaskingPairList_t* element = list; element; element = element->nextElement)
        result.emplace_back(element->offset, element->length);
    kovo_calltrace_masking_pair_free(&list);
    return result;
}

Ranges simple(const QByteArray& text)
{
    // The full size is passed, so a text with a zero byte in the middle arrives whole and the
    // function under test has to stop there by itself.
    return ranges(kovo_calltrace_is_blacklist_regex_matches_simple(text.constData(), text.size()));
}

/// The filter's state lives once per process and is loaded once, at module
/// start-up: each scenario loads it in a child of its own. `checks` returns
/// the failures it found.
class Scenario
{
public:
    // Leaving out this call or expressions() leaves that file absent, which is how the
    // missing-file cases are set up. An empty argument still creates the file.
    Scenario& functions(const QByteArray& content)
    {
        TestFiles::write(_etc.filePath(QStringLiteral("kovo_privacy_functions.txt")), content);
        return *this;
    }
    Scenario& expressions(const QByteArray& content)
    {
        TestFiles::write(_etc.filePath(QStringLiteral("kovo_privacy_regex.txt")), content);
        return *this;
    }
    void run(bool enabled, int expectedLoad, const std::function<QStringList()>& checks)
    {
        // A gtest assertion that fails in the child wouldn't be counted in the parent, so failures
        // travel back as an exit code and as stderr text.
        const ForkedChild::Result result = ForkedChild::run([&] {
            const int loaded = KBlackListFilter::initialize(_etc.path(), enabled);
            // The checks run even when the load result is unexpected, so one run reports both
            // kinds of failure.
            QStringList failures = checks();
            if (loaded != expectedLoad)
                failures << QStringLiteral("initialize gave %1").arg(loaded);
            for (const QString& failure : failures)
                std::fprintf(stderr, "%s\n", failure.toLocal8Bit().constData());
            return failures.isEmpty() ? 0 : 1;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err.constData();
    }
    QString etc() const { return _etc.path(); }

private:
    // Removed together with the scenario, by which time run() has already collected the child's
    // result.
    QTemporaryDir _etc;
};

// Needs a local QStringList named failures, and carries on after a failed condition. Commas in the
// condition must stand inside parentheses, as in Ranges({{0, 9}, {14, 7}}); in bare braces they
// would split it into several macro arguments.
#define CHECK(condition)                                                                                     \
    if (!(condition))                                                                                      \
    failures << QStringLiteral("line %1: %2").arg(__LINE__).arg(QLatin1String(#condition))

TEST(KBlackListFilterTest, WildcardPatterns)
{
    // A single trailing star also matches nothing, so "a*" takes "a", but "a**" wants at least one
    // character after the "a". Letter case is ignored, and the pattern has to cover the whole
    // name: "a*b*c" refuses "aXbYbZ" for lack of a final "c".
    const struct
    {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"get?", "getx", true},   {"get?", "get", false},   {"get?", "getxy", false},
        {"a*", "a", true},        {"a**", "a", false},      {"a**", "ab", true},
        {"bar::*", "BAR::Foo", true}, {"*::run", "a::b::run", true}, {"*", "", true},
        {"", "", true},           {"", "x", false},         {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KBlackListFilter::wildcardMatch(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

TEST(KBlackListFilterTest, FunctionListAnswersByNameScopeAndPattern)
{
    Scenario scenario;
    // The list mixes a scoped name, a name with blanks around it, two wildcard lines, lines
    // starting with # and ; and an empty line.
    scenario.functions("# privacy\nBar::Foo\n; old\n  strtoupper  \nbaz::*\nmd?\n\n")
        .expressions("");
    scenario.run(true, 0, [] {
        QStringList failures;
        CHECK(kovo_calltrace_is_blacklist_function("foo", "bar") == 1);
        CHECK(kovo_calltrace_is_blacklist_function("FOO", "BaR") == 1);
        // The entry Bar::Foo doesn't cover a plain function foo, and below, the plain entry
        // strtoupper doesn't cover a method of that name.
        CHECK(kovo_calltrace_is_blacklist_function("foo", nullptr) == 0);
        CHECK(kovo_calltrace_is_blacklist_function("StrToUpper", nullptr) == 1);
        CHECK(kovo_calltrace_is_blacklist_function("strtoupper", "Other") == 0);
        CHECK(kovo_calltrace_is_blacklist_function("anything", "Baz") == 1);
        // A line with ? but no * is a pattern, not an exact entry.
        CHECK(kovo_calltrace_is_blacklist_function("md5", nullptr) == 1);
        // The name "md?" matches because the pattern's question mark stands for any one character,
        // a question mark included.
        CHECK(kovo_calltrace_is_blacklist_function("md?", nullptr) == 1);
        CHECK(kovo_calltrace_is_blacklist_function("md55", nullptr) == 0);
        // A null name gives 0 even though the scope appears in the list.
        CHECK(kovo_calltrace_is_blacklist_function(nullptr, "bar") == 0);
        return failures;
    });
}

TEST(KBlackListFilterTest, OffMeansNothingIsBlacklisted)
{
    Scenario scenario;
    // The lone star and ".*" would match any name or text, so the negative answers below can come
    // only from the disabled state.
    scenario.functions("foo\n*\n").expressions("secret\n.*\n");
    scenario.run(false, 0, [] {
        QStringList failures;
        CHECK(kovo_calltrace_is_blacklist_function("foo", nullptr) == 0);
        CHECK(simple("a secret").empty());
        // Type 6, the length 8 in little-endian order, then the eight bytes "secret!!".
        const char value[] = {6, 8, 0, 0, 0, 's', 'e', 'c', 'r', 'e', 't', '!', '!'};
        CHECK(kovo_calltrace_is_blacklist_regex_matches(value) == nullptr);
        int offset = 7;
        int length = 7;
        CHECK(!KBlackListFilter::isBlacklistRegexMatches("a secret", offset, length));
        // While the filter is off the output arguments keep their values; a search without a match
        // sets both to -1 when it is on.
        CHECK(offset == 7 && length == 7);
        return failures;
    });
}

TEST(KBlackListFilterTest, ExpressionsGiveEveryRangeToMask)
{
    Scenario scenario;
    // The order of these lines fixes the order of the reported ranges: the matches of card= come
    // before those of pass, wherever they stand in the text.
    scenario.functions("").expressions("card=[0-9]+\n[unclosed\npass\\w*\nSECRET\n");
    scenario.run(true, 0, [] {
        QStringList failures;
        // Two matches of one expression, in order of position.
        CHECK(simple("card=1234&x=1&card=99") == Ranges({{0, 9}, {14, 7}}));
        // The earlier expression of the file is reported first, even when the
        // other one matches earlier in the text.
        CHECK(simple("password=1&card=5") == Ranges({{11, 6}, {0, 8}}));
        // Case-sensitive; the invalid expression was dropped.
        CHECK(simple("secret [unclosed").empty());
        // Byte ranges cover exactly the bytes of the matched characters.
        CHECK(simple("\xc3\xa9t\xc3\xa9 SECRET") == Ranges({{6, 6}}));
        // Neither leading byte is valid UTF-8. Decoding may widen such bytes to a replacement
        // character, yet the offset must count the input: two bytes and a blank put SECRET at 3.
        CHECK(simple("\xff\xfe SECRET") == Ranges({{3, 6}}));
        // Nothing behind the first zero byte.
        CHECK(simple(QByteArray("ok\0SECRET", 9)).empty());
        int offset = 0;
        int length = 0;
        CHECK(!KBlackListFilter::isBlacklistRegexMatches("nothing here", offset, length));
        CHECK(offset == -1 && length == -1);
        // This call reports just the first match, at 2, although a second one stands at 9.
        CHECK(KBlackListFilter::isBlacklistRegexMatches("x SECRET SECRET", offset, length));
        CHECK(offset == 2 && length == 6);

        // A string value as the trace buffer holds it: type 6, length, bytes;
        // a shortened one carries the negated full length and the stored count.
        QByteArray value(1, char(6));
        const qint32 length8 = 8;
        value += QByteArray(reinterpret_cast<const char*>(&length8), 4) + "SECRET!!";
        // The offset counts from the start of the string's bytes, not from the type byte, so the
        // five header bytes don't show in it.
        CHECK(ranges(kovo_calltrace_is_blacklist_regex_matches(value.constData())) == Ranges({{0, 6}}));
        QByteArray shortened(1, char(6));
        const qint32 full = -5000;
        const qint32 stored = 9;
        // The negative length announces a second count, so the text starts after nine header
        // bytes. Nine bytes are stored, and SECRET begins at 2 of them.
        shortened += QByteArray(reinterpret_cast<const char*>(&full), 4) +
                     QByteArray(reinterpret_cast<const char*>(&stored), 4) + "a SECRET!";
        CHECK(ranges(kovo_calltrace_is_blacklist_regex_matches(shortened.constData())) == Ranges({{2, 6}}));
        // The bytes still contain SECRET; the changed type byte alone has to stop the search.
        QByteArray integer = value;
        integer[0] = char(4);
        CHECK(kovo_calltrace_is_blacklist_regex_matches(integer.constData()) == nullptr);
        return failures;
    });
}

TEST(KBlackListFilterTest, AnExpressionMatchingTheEmptyTextGivesAtMost99Ranges)
{
    Scenario scenario;
    scenario.functions("").expressions("x*\n");
    scenario.run(true, 0, [] {
        QStringList failures;
        // "x*" matches zero characters at position 0. Masking nothing leaves the text as it was,
        // so the same match returns until the limit ends the loop.
        const Ranges found = simple("abc");
        CHECK(found.size() == 99);
        CHECK(found.front() == std::make_pair(0, 0) && found.back() == std::make_pair(0, 0));
        return failures;
    });
}

TEST(KBlackListFilterTest, AMissingListFileIsReported)
{
    Scenario noFunctions;
    noFunctions.expressions("SECRET\n");
    noFunctions.run(true, -1, [] {
        QStringList failures;
        // The expression file was never read.
        CHECK(simple("SECRET").empty());
        // The message is allocated for the caller, who releases it with free, also when it is
        // empty.
        char* message = nullptr;
        kovo_calltrace_blacklist_errmsg(&message);
        CHECK(message && std::strlen(message) > 0);
        std::free(message);
        return failures;
    });

    Scenario noExpressions;
    noExpressions.functions("foo\n");
    noExpressions.run(true, -1, [] {
        QStringList failures;
        // The names read before the failure stay in force although the load gave -1.
        CHECK(kovo_calltrace_is_blacklist_function("foo", nullptr) == 1);
        return failures;
    });

    Scenario both;
    both.functions("foo\n").expressions("SECRET\n");
    both.run(true, 0, [] {
        QStringList failures;
        char* message = nullptr;
        kovo_calltrace_blacklist_errmsg(&message);
        CHECK(message && message[0] == '\0');
        std::free(message);
        return failures;
    });
}

TEST(KBlackListFilterTest, ASecondStartUpInTheProcessReadsTheListsAnew)
{
    Scenario scenario;
    scenario.functions("foo\nbar*\n").expressions("SECRET\n");
    const QString etc = scenario.etc();
    // The path is captured by value, and the files are rewritten by the child itself between two
    // loads in the same process.
    scenario.run(true, 0, [etc] {
        QStringList failures;
        CHECK(kovo_calltrace_is_blacklist_function("foo", nullptr) == 1);
        TestFiles::write(etc + QStringLiteral("/kovo_privacy_functions.txt"), "baz\n");
        TestFiles::write(etc + QStringLiteral("/kovo_privacy_regex.txt"), "TOKEN\n");
        CHECK(KBlackListFilter::initialize(etc, true) == 0);
        // Entries dropped from the files are gone; the new ones apply once.
        CHECK(kovo_calltrace_is_blacklist_function("foo", nullptr) == 0);
        CHECK(kovo_calltrace_is_blacklist_function("barx", nullptr) == 0);
        CHECK(kovo_calltrace_is_blacklist_function("baz", nullptr) == 1);
        CHECK(simple("SECRET TOKEN") == Ranges({{7, 5}}));
        // A start-up that finds no files keeps nothing of the earlier ones.
        QFile::remove(etc + QStringLiteral("/kovo_privacy_functions.txt"));
        // The expression file still exists here with TOKEN in it. The missing function list ends
        // the load before that file is read, so TOKEN no longer matches either.
        CHECK(KBlackListFilter::initialize(etc, true) == -1);
        CHECK(kovo_calltrace_is_blacklist_function("baz", nullptr) == 0);
        CHECK(simple("TOKEN").empty());
        return failures;
    });
}

/// The ranges to mask as a plain search with each expression gives them.
Ranges referenceRanges(const QString& pattern, const QByteArray& text)
{
    QRegExp expression(pattern, Qt::CaseSensitive, QRegExp::RegExp);
    QByteArray working = text;
    Ranges result;
    for (int pass = 0; pass < KBlackListFilter::MaxMatches; ++pass) {
        // Each pass searches the masked text from its start. "a|secret" on "secret secret" gives
        // {0, 6}, then finds {7, 6} in "****** secret".
        const int position = expression.indexIn(QString::fromUtf8(working));
        if (position < 0)
            break;
        const int length = expression.matchedLength();
        // The replacement has the length of the match, so later positions still hold for the
        // original text. An empty match replaces nothing and repeats up to the limit.
        working.replace(position, length, QByteArray(length, '*'));
        result.emplace_back(position, length);
    }
    return result;
}

TEST(KBlackListFilterTest, TextsSkippedForLackOfAnExpressionsLiteralCouldNotHaveMatched)
{
    // Expressions with and without a text every match must contain, and
    // texts with and without it, ASCII only (byte and character offsets agree).
    const QStringList patterns = {
        "secret[0-9]+", "a|secret", "x*secret", "se(cr)et", "s?ecret", "\\.secret", "sec{2}ret",
        "(?:ab)+cd", "ab+c", "[a-z]+=[0-9]+", "^tok", "end$", "pa.s", "[]x]y", "\\d+px",
        "token=(secret|pass)\\w*", "ke(?!y)", "[^s]ecret", "q[\\]]z", "sec\\w?ret",
        // Counted repetitions: their counts are not text of a match.
        "(Bearer|Basic) [A-Za-z0-9]{8,}", "\\d{3}-\\d{2}-\\d{4}", "ab{0,3}cd", "[a-z]{12}",
    };
    // Several texts would be skipped wrongly if a repetition count were taken for a literal:
    // "124-56-7890" has no 3 although its pattern contains {3}, and "privacypolicy" matches
    // [a-z]{12} without containing "12".
    const QList<QByteArray> texts = {
        "token=secret1234&page=2", "seccret", "sxcret", "a .secret", "abababcd", "abbbc", "x=12 y=3", "tok",
        "the end", "pass pa5s", "]y xy", "12px", "token=password1", "", "cret", "kex key", "q]z", "secret",
        "secxret sec_ret", "secret secret", "Bearer abcdefghijk", "124-56-7890", "acd abbbcd",
        "privacypolicy",
    };
    Scenario scenario;
    scenario.functions("").expressions("");
    const QString etc = scenario.etc();
    scenario.run(true, 0, [etc, patterns, texts] {
        QStringList failures;
        for (const QString& pattern : patterns) {
            // The file holds one expression at a time, so a difference can be traced to a single
            // pattern.
            TestFiles::write(etc + QStringLiteral("/kovo_privacy_regex.txt"), pattern.toUtf8() + "\n");
            KBlackListFilter::initialize(etc, true);
            for (const QByteArray& text : texts) {
                // Comparing whole vectors catches a missed match as well as an extra, shifted or
                // reordered one.
                if (simple(text) != referenceRanges(pattern, text))
                    failures << QStringLiteral("%1 on '%2'").arg(pattern, QString::fromLatin1(text));
            }
        }
        return failures;
    });
}

} // namespace
