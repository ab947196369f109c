#include "KPhpIniParser.h"
#include "KPhpIniParserHandler.h"

#include <FdCapture.h>
#include <KDebug.h>
#include <KException.h>
#include <TestInstallation.h>
#include <ThrownText.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QTextStream>

#include <gtest/gtest.h>

namespace
{

KPhpIniParser* parse(KPhpIniParser& parser, QString text, const QString& filter = QString())
{
    QTextStream stream(&text);
    parser.read(stream, filter);
    return &parser;
}

QStringList everyKey()
{
    return QStringList(QString());
}

} // namespace

TEST(KPhpIniParser, ValuesFollowThePhpIniLineRules)
{
    struct Case
    {
        const char* line;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"a=1", "a", "1"},
        {"  spaced.key   =   some value  ", "spaced.key", "some value"},
        {"empty =", "empty", ""},
        {"quoted.empty = \"\"", "quoted.empty", ""},
        {"eq = a = b", "eq", "a = b"},
        {"note = value   ; a note", "note", "value"},
        {"qsemi = \"a;b\" ; a note", "qsemi", "a;b"},
        {"qeq = \"x=y\"", "qeq", "x=y"},
        {"inner = \"say \"hi\"\"", "inner", "say \"hi\""},
        {"lead = ;starts with semicolon", "lead", ";starts with semicolon"},
        {"k;x = v", "k;x", "v"},
        {"#hash = yes", "#hash", "yes"},
        {"word = On", "word", "On"},
    };
    for (const Case& c : cases) {
        KPhpIniParser parser(everyKey());
        parse(parser, QString::fromUtf8(c.line));
        EXPECT_EQ(parser.values(QString::fromUtf8(c.key)), QStringList(QString::fromUtf8(c.value))) << c.line;
        EXPECT_EQ(parser.entriesByDeclarationOrder().size(), 1) << c.line;
    }
}

TEST(KPhpIniParser, BadLinesAreReportedAndSkipped)
{
    KDebug::setDebugLevel(KDebug::STDERR, KDebug::KNOTICE);
    struct Case
    {
        const char* line;
        const char* report;
    };
    const Case cases[] = {
        {"no equals sign", "KPhpIniParser: couldn't parse ' no equals sign ' "},
        {"=value", "KPhpIniParser: couldn't parse ' =value ' "},
        {"[section] ; note", "KPhpIniParser: couldn't parse ' [section] ; note ' "},
        {"open = \"unterminated", "KPhpIniParser: couldn't parse ' open = \"unterminated '. missing closing quote. "},
        {"after = \"quoted\" word",
         "KPhpIniParser: couldn't parse ' after = \"quoted\" word '. missing closing quote. "},
    };
    for (const Case& c : cases) {
        KPhpIniParser parser(everyKey());
        FdCapture capture(2);
        parse(parser, QStringLiteral("before=1\n%1\nafter.ok=2\n").arg(QString::fromUtf8(c.line)));
        const QByteArray logged = capture.text();
        EXPECT_TRUE(logged.contains("NOTICE] ")) << logged.constData();
        EXPECT_TRUE(logged.contains(c.report)) << logged.constData();
        EXPECT_EQ(parser.entriesByDeclarationOrder().size(), 2) << c.line;
        EXPECT_EQ(parser.value(QStringLiteral("after.ok")), QStringLiteral("2"));
    }
    KDebug::setDebugLevel(KDebug::STDERR, KDebug::KWARNING);
}

TEST(KPhpIniParser, CommentsSectionsAndBlankLinesStoreNothingAndReportNothing)
{
    KDebug::setDebugLevel(KDebug::STDERR, KDebug::KDBG3);
    KPhpIniParser parser(everyKey());
    FdCapture capture(2);
    parse(parser, QStringLiteral("; comment\r\n\r\n[Section]\r\n   \r\n  ; indented comment\r\n[other]"));
    EXPECT_TRUE(capture.text().isEmpty());
    EXPECT_TRUE(parser.entriesByDeclarationOrder().isEmpty());
    KDebug::setDebugLevel(KDebug::STDERR, KDebug::KWARNING);
}

TEST(KPhpIniParser, RepeatedKeysKeepEveryValueUntilSetString)
{
    KPhpIniParser parser(everyKey());
    parse(parser, QStringLiteral("[one]\nk=first\nother=x\n[two]\nk=second\n"));
    EXPECT_EQ(parser.values(QStringLiteral("k")), QStringList({QStringLiteral("first"), QStringLiteral("second")}));
    EXPECT_EQ(parser.value(QStringLiteral("k")), QStringLiteral("second"));
    typedef KPhpIniParser::Entry E;
    EXPECT_EQ(parser.entriesByDeclarationOrder(), QList<E>({E(QStringLiteral("k"), QStringLiteral("first")),
                                                            E(QStringLiteral("other"), QStringLiteral("x")),
                                                            E(QStringLiteral("k"), QStringLiteral("second"))}));

    parser.setString(QStringLiteral("k"), QStringLiteral("only"));
    EXPECT_EQ(parser.values(QStringLiteral("k")), QStringList(QStringLiteral("only")));
    EXPECT_EQ(parser.entriesByDeclarationOrder(), QList<E>({E(QStringLiteral("k"), QStringLiteral("only")),
                                                            E(QStringLiteral("other"), QStringLiteral("x"))}));

    parser.addLong(QStringLiteral("k"), -5);
    parser.setLong(QStringLiteral("fresh"), 7);
    EXPECT_EQ(parser.values(QStringLiteral("k")), QStringList({QStringLiteral("only"), QStringLiteral("-5")}));
    EXPECT_EQ(parser.entriesByDeclarationOrder().last(), E(QStringLiteral("fresh"), QStringLiteral("7")));
    EXPECT_TRUE(parser.values(QStringLiteral("absent")).isEmpty());
    EXPECT_TRUE(parser.value(QStringLiteral("absent")).isEmpty());
}

TEST(KPhpIniParser, PrefixesAndFilterDecideWhatIsStored)
{
    const QString text = QStringLiteral("kovo.x=1\nkovo_x.y=2\nother=3\nkovo.x=4\n");
    {
        KPhpIniParser none{QStringList()};
        parse(none, text);
        EXPECT_TRUE(none.entriesByDeclarationOrder().isEmpty());
    }
    {
        KPhpIniParser kovo(QStringList(QStringLiteral("kovo.")));
        parse(kovo, text);
        EXPECT_EQ(kovo.values(QStringLiteral("kovo.x")), QStringList({QStringLiteral("1"), QStringLiteral("4")}));
        EXPECT_FALSE(kovo.contains(QStringLiteral("kovo_x.y")));
        EXPECT_FALSE(kovo.contains(QStringLiteral("other")));
    }
    {
        KPhpIniParser filtered(everyKey());
        parse(filtered, text, QStringLiteral("  other  "));
        EXPECT_EQ(filtered.entriesByDeclarationOrder().size(), 1);
        EXPECT_EQ(filtered.value(QStringLiteral("other")), QStringLiteral("3"));
    }
}

TEST(KPhpIniParser, HandlerCanDropEntries)
{
    struct DropSecrets : KPhpIniParserHandler
    {
        bool newDirectiveHandler(const QString& key, const QString&) override
        {
            return !key.contains(QLatin1String("secret"));
        }
    } handler;
    KPhpIniParser parser(everyKey(), &handler);
    parse(parser, QStringLiteral("a.secret=x\na.open=y\n"));
    EXPECT_FALSE(parser.contains(QStringLiteral("a.secret")));
    EXPECT_EQ(parser.value(QStringLiteral("a.open")), QStringLiteral("y"));
}

TEST(KPhpIniParser, LongValuesConvertDecimalTextOnly)
{
    KPhpIniParser parser(everyKey());
    parse(parser, QStringLiteral("n=12\nneg=-3\nsize=12M\nempty=\nbig=9223372036854775807\nmany=1\nmany=2\n"));
    EXPECT_EQ(parser.longValue(QStringLiteral("absent")), 0);
    EXPECT_EQ(parser.longValue(QStringLiteral("empty")), 0);
    EXPECT_EQ(parser.longValue(QStringLiteral("n")), 12);
    EXPECT_EQ(parser.longValue(QStringLiteral("neg")), -3);
    EXPECT_EQ(parser.longValue(QStringLiteral("big")), Q_INT64_C(9223372036854775807));
    EXPECT_EQ(parser.longValues(QStringLiteral("many")), QList<qint64>({1, 2}));
    EXPECT_TRUE(throwsEndingWith([&] { parser.longValue(QStringLiteral("size")); },
                                 QStringLiteral("can't convert value 12M to long (the key is size)")));
    EXPECT_TRUE(
        throwsEndingWith([&] { parser.longValues(QStringLiteral("size")); }, QStringLiteral("(the key is size)")));
    EXPECT_TRUE(throwsEndingWith([] { KPhpIniParser::toLongValue(QStringLiteral("0x10"), QStringLiteral("h")); },
                                 QStringLiteral("can't convert value 0x10 to long (the key is h)")));
}

TEST(KPhpIniParser, FilesAndDirectoriesAreReadAndRemembered)
{
    TestInstallation install;
    install.writeFile(QStringLiteral("ini/a.ini"), "top=1\n");
    install.writeFile(QStringLiteral("ini/sub/b.ini"), "nested=2\n");
    install.writeFile(QStringLiteral("ini/sub/deeper/c.ini"), "deep=3\n");
    install.writeFile(QStringLiteral("ini/x.conf"), "conf=no\n");
    install.writeFile(QStringLiteral("ini/x.INI"), "upper=no\n");
    install.writeFile(QStringLiteral("single.ini"), "single=\"yes\"\r\n");

    KPhpIniParser parser(everyKey());
    parser.addFile(install.path(QStringLiteral("single.ini")));
    parser.addDirectory(install.path(QStringLiteral("ini")));
    EXPECT_EQ(parser.value(QStringLiteral("single")), QStringLiteral("yes"));
    EXPECT_EQ(parser.value(QStringLiteral("top")), QStringLiteral("1"));
    EXPECT_EQ(parser.value(QStringLiteral("nested")), QStringLiteral("2"));
    EXPECT_EQ(parser.value(QStringLiteral("deep")), QStringLiteral("3"));
    EXPECT_FALSE(parser.contains(QStringLiteral("conf")));
    EXPECT_FALSE(parser.contains(QStringLiteral("upper")));
    EXPECT_EQ(parser.path(),
              QStringList({install.path(QStringLiteral("single.ini")), install.path(QStringLiteral("ini"))}));
}

TEST(KPhpIniParser, UnreadablePathsThrowAndLeaveThePathListAlone)
{
    TestInstallation install;
    install.writeFile(QStringLiteral("a.ini"), "a=1\n");
    KPhpIniParser parser(everyKey());
    const QString missing = install.path(QStringLiteral("missing.ini"));
    const QString dir = install.path(QStringLiteral("etc"));

    EXPECT_TRUE(throwsEndingWith([&] { parser.addFile(missing); },
                                 QStringLiteral("Error: \"%1\" is not a regular file").arg(missing)));
    EXPECT_TRUE(
        throwsEndingWith([&] { parser.addFile(dir); }, QStringLiteral("Error: \"%1\" is not a regular file").arg(dir)));
    EXPECT_TRUE(throwsEndingWith(
        [&] { parser.addDirectory(install.path(QStringLiteral("a.ini"))); },
        QStringLiteral("Error: \"%1\" is not a directory").arg(install.path(QStringLiteral("a.ini")))));
    EXPECT_TRUE(throwsEndingWith([&] { parser.read(missing, QString()); },
                                 QStringLiteral("Error: can't open \"%1\" for parsing").arg(missing)));
    EXPECT_TRUE(parser.path().isEmpty());
}
