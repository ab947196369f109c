/*
 * Checks the command-line parser through one small option table, then the text wrapping used for
 * help output. Parser tests mostly go through parse(), which builds a fresh table per call and
 * returns the plain words, option values and error together, so no state passes from one call to
 * the next. Tests that add options or parse twice keep a config of their own.
 */
#include "KDToolConfig.h"
#include "KDToolText.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
/// The tool's own option table, as far as parsing goes.
KDToolConfig toolTable()
{
    KDToolConfig config;
    config.expectArg(QStringLiteral("src-dir"), KDToolConfig::String, QString(), QStringLiteral("directory"), KDToolConfig::HasDefault);
    config.expectArg(QStringLiteral("output-dir"), KDToolConfig::String, QStringLiteral("."), QStringLiteral("directory"), KDToolConfig::HasDefault);
    // The default is the int 0, and the tests compare the stored variant with QVariant(0) and
    // QVariant(1), so a bool here would change what they see.
    config.expectArg(QStringLiteral("lint"), KDToolConfig::Boolean, 0, QString(), KDToolConfig::HasDefault);
    config.expectArg(QStringLiteral("help"), KDToolConfig::Boolean, 0, QString(), KDToolConfig::HelpOption);
    return config;
}

// What one parse leaves behind: words holds the arguments that are neither options nor option
// values, and error is 0 on success.
struct Parsed
{
    QStringList words;
    QVariantMap values;
    int error = 0;
    QString errorString;
};

Parsed parse(std::vector<const char*> args)
{
    // The parser takes argv as main() gets it, so a program name has to fill the first slot;
    // without it the first real argument would be taken for the name.
    args.insert(args.begin(), "pkgtool");
    KDToolConfig config = toolTable();
    Parsed parsed;
    parsed.words = config.cmdLineParse(parsed.values, int(args.size()), args.data());
    parsed.error = config.errorCode();
    parsed.errorString = config.errorString();
    return parsed;
}
}

TEST(KDToolConfigTest, BooleanOptionsReadTheirTextOrStandAlone)
{
    struct Case
    {
        const char* word;
        bool expected;
    };
    // The text after the equals sign decides: empty, 0 and false in either case switch the option
    // off, while yes switches it on.
    for (const Case& c : {Case{"--lint", true}, Case{"--lint=0", false}, Case{"--lint=false", false},
                          Case{"--lint=FALSE", false}, Case{"--lint=", false}, Case{"--lint=yes", true}}) {
        const Parsed parsed = parse({c.word, "pack"});
        EXPECT_EQ(parsed.error, 0) << c.word;
        EXPECT_EQ(parsed.values.value(QStringLiteral("lint")).toBool(), c.expected) << c.word;
        // A Boolean never takes the next word, so pack stays a plain word even after a bare
        // --lint.
        EXPECT_EQ(parsed.words, QStringList{QStringLiteral("pack")}) << c.word;
    }
    EXPECT_EQ(parse({"--lint"}).values.value(QStringLiteral("lint")), QVariant(1));
}

TEST(KDToolConfigTest, StringOptionsTakeTheNextWordOrTheTextAfterTheFirstEquals)
{
    Parsed parsed = parse({"--src-dir", "x", "pack"});
    EXPECT_EQ(parsed.values.value(QStringLiteral("src-dir")).toString(), QStringLiteral("x"));
    EXPECT_EQ(parsed.words, QStringList{QStringLiteral("pack")});

    // The next word is taken as the value even when it looks like an option, so --lint is used up
    // here and lint keeps its default.
    parsed = parse({"--src-dir", "--lint"});
    EXPECT_EQ(parsed.values.value(QStringLiteral("src-dir")).toString(), QStringLiteral("--lint"));
    EXPECT_EQ(parsed.values.value(QStringLiteral("lint")), QVariant(0)); // the default

    // Only the first equals sign splits, leaving a=b as the value. A single dash does not make an
    // option, so -h comes back as a plain word.
    parsed = parse({"--output-dir=a=b", "-h"});
    EXPECT_EQ(parsed.values.value(QStringLiteral("output-dir")).toString(), QStringLiteral("a=b"));
    EXPECT_EQ(parsed.words, QStringList{QStringLiteral("-h")});

    // With no word left to take, the option reads as empty and the parse still succeeds.
    parsed = parse({"--src-dir"});
    EXPECT_EQ(parsed.error, 0);
    EXPECT_EQ(parsed.values.value(QStringLiteral("src-dir")).toString(), QString());
}

TEST(KDToolConfigTest, UnknownOptionsFailAndSwallowTheirValueWord)
{
    // In both spellings pack is missing from the words, and no defaults are filled in after the
    // error. The message names the option without its =1.
    for (const auto& args : {std::vector<const char*>{"--foo=1", "pack"}, std::vector<const char*>{"--foo", "pack"}}) {
        const Parsed parsed = parse(args);
        EXPECT_EQ(parsed.error, KDToolConfig::UnexpectedParam);
        EXPECT_EQ(parsed.errorString, QStringLiteral("Unexpected param --foo"));
        EXPECT_TRUE(parsed.words.isEmpty());
        EXPECT_TRUE(parsed.values.isEmpty());
    }
}

TEST(KDToolConfigTest, HelpStopsBeforeDefaultsAndRequiredOptions)
{
    KDToolConfig config = toolTable();
    // A required option that is absent from the first command line: the parse can only succeed if
    // help ends it before that check.
    config.expectArg(QStringLiteral("must"), KDToolConfig::String, QString(), QStringLiteral("x"), KDToolConfig::Required);
    std::vector<const char*> args = {"pkgtool", "--help", "pack"};
    QVariantMap values;
    EXPECT_EQ(config.cmdLineParse(values, int(args.size()), args.data()), QStringList{QStringLiteral("pack")});
    EXPECT_EQ(config.errorCode(), 0);
    // Only help is present: src-dir, output-dir and lint would appear too if defaults had been
    // filled in.
    EXPECT_EQ(values.keys(), QStringList{QStringLiteral("help")});

    // The same config parses again, now without help, so the missing option is reported this time.
    args = {"pkgtool", "pack"};
    values.clear();
    config.cmdLineParse(values, int(args.size()), args.data());
    EXPECT_EQ(config.errorCode(), KDToolConfig::MissingParam);
    EXPECT_EQ(config.errorString(), QStringLiteral("Missing param --must"));
}

TEST(KDToolConfigTest, UsageTextsShowHelpFirstAndValueNames)
{
    KDToolConfig config = toolTable();
    config.setDescription(QStringLiteral("src-dir"), QStringLiteral("\tsources"));
    config.setDescription(QStringLiteral("lint"), QStringLiteral("\tcheck"));
    // A description needs no declared option; usage() still prints it, with an equals sign and no
    // value name.
    config.setDescription(QStringLiteral("undeclared"), QStringLiteral("\tx"));
    // The declaration order, whatever the hash of the names: the help reads
    // the same on every run.
    EXPECT_EQ(config.shortUsage(),
              QStringLiteral("--help | [--src-dir=<directory>] [--output-dir=<directory>] [--lint]"));
    // Required options come before optional ones without brackets. Declaring zeta before alpha
    // shows that neither group is sorted by name.
    KDToolConfig required = toolTable();
    required.expectArg(QStringLiteral("zeta"), KDToolConfig::String, QString(), QStringLiteral("z"), KDToolConfig::Required);
    required.expectArg(QStringLiteral("alpha"), KDToolConfig::String, QString(), QStringLiteral("a"), KDToolConfig::Required);
    EXPECT_EQ(required.shortUsage(), QStringLiteral("--help | --zeta=<z> --alpha=<a> [--src-dir=<directory>] "
                                                    "[--output-dir=<directory>] [--lint]"));
    // Options without a description, here output-dir and help, are left out, and a Boolean gets no
    // equals sign.
    EXPECT_EQ(config.usage(), QStringLiteral("--src-dir=directory\n\tsources\n--lint\n\tcheck\n--undeclared=\n\tx"));
}

TEST(KDToolTextTest, WrapsAtTheLastBlankWithinTheWidth)
{
    // Exactly 72 characters without a blank: a line as long as the width is not broken.
    const QString line72 = QString(71, QLatin1Char('a')) + QLatin1Char('b');
    EXPECT_EQ(KDToolText::wordWrap(line72, 72), QStringList{line72});

    // 60 + 1 + 10 = 71 characters, and the blank and zzzz make 76. The last blank within 72 is the
    // one before zzzz, so the break falls there and the blank itself is dropped.
    const QString first = QString(60, QLatin1Char('x')) + QStringLiteral(" yyyyyyyyyy");   // 71 characters
    const QString line = first + QStringLiteral(" zzzz");                                 // 76
    EXPECT_EQ(KDToolText::wordWrap(line, 72), (QStringList{first, QStringLiteral("zzzz")}));

    // The empty line between the two paragraphs disappears, and each remaining line gets the
    // indent.
    EXPECT_EQ(KDToolText::multiLine(QStringLiteral("one two\n\nthree"), 80, QStringLiteral("  ")),
              QStringLiteral("  one two\n  three"));
}
