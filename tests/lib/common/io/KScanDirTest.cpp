// Reading ini files and scan directories: line grammar, file precedence and
// typed lookups.
#include "KScanDir.h"
#include "TestFiles.h"
#include "TestLogCapture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{
class ScanDirTest : public ::testing::Test
{
protected:
    QString write(const QString& name, const QByteArray& content) const
    {
        return TestFiles::write(_dir.filePath(name), content);
    }
    // A reader over one file holding `content`.
    KScanDir readOne(const QByteArray& content) const
    {
        KScanDir reader(KDebug::DEVNULL);
        reader.addFile(write(QStringLiteral("one.ini"), content));
        reader.scan();
        return reader;
    }

    QTemporaryDir _dir;
};

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}
} // namespace

TEST_F(ScanDirTest, LineGrammar)
{
    const struct
    {
        const char* name;
        QByteArray line;
        bool defined;
        QString key;
        QString raw;
    } cases[] = {
        {"blanks and comment", "memory_limit = 128M ; the limit", true, QStringLiteral("memory_limit"),
         QStringLiteral("128M")},
        {"quoted with semicolon", "include_path=\"/a;/b\" ; comment", true, QStringLiteral("include_path"),
         QStringLiteral("\"/a;/b\"")},
        {"quoted with blanks around", "include_path = \"/a;/b\"", true, QStringLiteral("include_path"),
         QStringLiteral("\"/a;/b\"")},
        {"unclosed quote", "path=\"/never/closed", false, QStringLiteral("path"), QString()},
        {"hash is no comment", "#old=1", true, QStringLiteral("#old"), QStringLiteral("1")},
        {"semicolon right after equals", "x=;kept", true, QStringLiteral("x"), QStringLiteral(";kept")},
        {"semicolon after a blank", "y= ;cut", true, QStringLiteral("y"), QString()},
        {"comment line", "; a=1", false, QStringLiteral("a"), QString()},
        {"no equals", "just text", false, QStringLiteral("just text"), QString()},
        {"empty key", "=v", true, QString(), QStringLiteral("v")},
        {"CRLF and tabs", "\tk\t=\tv\t\r", true, QStringLiteral("k"), QStringLiteral("v")},
        {"second equals belongs to the value", "opts=a=b", true, QStringLiteral("opts"), QStringLiteral("a=b")},
        {"UTF-8", "name=caf\xC3\xA9", true, QStringLiteral("name"), QString::fromUtf8("caf\xC3\xA9")},
    };
    for (const auto& c : cases) {
        KScanDir reader = readOne(c.line + "\n");
        QString value = QStringLiteral("unchanged");
        EXPECT_EQ(reader.getStringValue(c.key, value), c.defined) << c.name;
        EXPECT_EQ(value, c.defined ? c.raw : QStringLiteral("unchanged")) << c.name;
    }
}

TEST_F(ScanDirTest, TypedLookupsStripQuotes)
{
    KScanDir reader = readOne("memory_limit = 128M\n"
                              "path = \"/a;/b\"\n"
                              "n = \" -42 \"\n"
                              "big = 99999999999\n"
                              "hex = 0x10\n"
                              "on = \"On\"\n"
                              "off = Off\n"
                              "two = 2\n"
                              "half = \"open\n"
                              "yes = YES\n");
    QString value;
    EXPECT_TRUE(reader.getStringValueTrimmed(QStringLiteral("path"), value));
    EXPECT_EQ(value, QStringLiteral("/a;/b"));
    EXPECT_EQ(reader.getInt(QStringLiteral("memory_limit"), 7), 7);
    EXPECT_EQ(reader.getInt(QStringLiteral("n"), 7), -42);
    EXPECT_EQ(reader.getInt(QStringLiteral("big"), 7), 7);
    EXPECT_EQ(reader.getInt(QStringLiteral("hex"), 7), 7);
    EXPECT_EQ(reader.getInt(QStringLiteral("missing"), 7), 7);
    EXPECT_TRUE(reader.getBool(QStringLiteral("on"), false));
    EXPECT_TRUE(reader.getBool(QStringLiteral("yes"), false));
    EXPECT_FALSE(reader.getBool(QStringLiteral("off"), true));
    EXPECT_TRUE(reader.getBool(QStringLiteral("two"), true));
    EXPECT_FALSE(reader.getBool(QStringLiteral("two"), false));
    EXPECT_TRUE(reader.getBool(QStringLiteral("missing"), true));
    EXPECT_TRUE(reader.contains(QStringLiteral("two")));
    EXPECT_FALSE(reader.contains(QStringLiteral("half")));
    EXPECT_EQ(KScanDir::trimString(QStringLiteral("  \"open")), QStringLiteral("open"));
    EXPECT_EQ(KScanDir::trimString(QStringLiteral("x\" ")), QStringLiteral("x"));
}

TEST_F(ScanDirTest, CompareStrings)
{
    const struct
    {
        QString a;
        QString b;
        bool equal;
    } cases[] = {
        {QStringLiteral("1"), QStringLiteral("on"), true},      {QStringLiteral(" On "), QStringLiteral("1"), true},
        {QStringLiteral("OFF"), QStringLiteral("0"), true},     {QStringLiteral("\"x\""), QStringLiteral("x"), true},
        {QStringLiteral("Yes"), QStringLiteral("yes"), false},  {QStringLiteral("true"), QStringLiteral("1"), false},
        {QStringLiteral("on"), QStringLiteral("off"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KScanDir::compareStrings(c.a, c.b), c.equal) << c.a.toStdString() << " vs " << c.b.toStdString();

    KScanDir reader = readOne("extension=a.so\nextension=b.so\nflag=On\n");
    EXPECT_TRUE(reader.contains(QStringLiteral("extension"), QStringLiteral("b.so")));
    EXPECT_TRUE(reader.contains(QStringLiteral("flag"), QStringLiteral("1")));
    EXPECT_FALSE(reader.contains(QStringLiteral("extension"), QStringLiteral("c.so")));
}

TEST_F(ScanDirTest, RepeatedKeysKeepFileOrderAndFirstWins)
{
    KScanDir reader = readOne("extension=first.so\nextension=second.so\nextension=third.so\n");
    QString value;
    reader.getStringValue(QStringLiteral("extension"), value);
    EXPECT_EQ(value, QStringLiteral("first.so"));
    const KScanDir::Multimap_t& file = reader.directives().first();
    QStringList values;
    for (auto it = file.lower_bound(QStringLiteral("extension")); it != file.upper_bound(QStringLiteral("extension"));
         ++it)
        values << it->second.value;
    EXPECT_EQ(values, (QStringList{QStringLiteral("first.so"), QStringLiteral("second.so"), QStringLiteral("third.so")}));
}

TEST_F(ScanDirTest, ScanDirectoryPrecedenceFollowsPathOrder)
{
    write(QStringLiteral("conf.d/20-b.ini"), "shared=from-b\nonly_b=1\n");
    write(QStringLiteral("conf.d/10-a.ini"), "shared=from-a\n");
    write(QStringLiteral("conf.d/Z.ini"), "upper=Z\n");
    write(QStringLiteral("conf.d/a.ini"), "upper=a\n");
    write(QStringLiteral("conf.d/notes.txt"), "shared=txt\n");
    write(QStringLiteral("conf.d/.hidden.ini"), "shared=hidden\n");
    QFile::link(_dir.filePath(QStringLiteral("conf.d/10-a.ini")), _dir.filePath(QStringLiteral("conf.d/link.ini")));
    QFile::link(_dir.filePath(QStringLiteral("nowhere.ini")), _dir.filePath(QStringLiteral("conf.d/broken.ini")));

    KScanDir reader(KDebug::DEVNULL);
    reader.addDirectories({_dir.filePath(QStringLiteral("conf.d")), _dir.filePath(QStringLiteral("missing"))});
    reader.scan();
    const QString confd = _dir.filePath(QStringLiteral("conf.d/"));
    EXPECT_EQ(sorted(reader.getIniFiles()),
              sorted({confd + QStringLiteral("10-a.ini"), confd + QStringLiteral("20-b.ini"),
                      confd + QStringLiteral("Z.ini"), confd + QStringLiteral("a.ini"),
                      confd + QStringLiteral("link.ini")}));
    QString value;
    reader.getStringValue(QStringLiteral("shared"), value);
    EXPECT_EQ(value, QStringLiteral("from-a"));
    reader.getStringValue(QStringLiteral("upper"), value);
    EXPECT_EQ(value, QStringLiteral("Z")) << "upper-case names sort first";
    EXPECT_EQ(reader.getInt(QStringLiteral("only_b"), 0), 1);
    EXPECT_EQ(reader.directives().size(), 5);
}

TEST_F(ScanDirTest, SectionsAndFileAddressedLookups)
{
    const QString path = write(QStringLiteral("s.ini"), "top=1\n"
                                                        "[ first ]\n"
                                                        "a=1\n"
                                                        "b=\"two\"\n"
                                                        "a=again\n"
                                                        "[second] ; comment\n"
                                                        "c=3\n"
                                                        "[empty]\n"
                                                        "[third]\n"
                                                        "a=3rd\n");
    KScanDir reader(KDebug::DEVNULL);
    reader.addFile(path);
    reader.scan();

    EXPECT_EQ(sorted(reader.getListOfSections(path)),
              (QStringList{QString(), QStringLiteral(" first "), QStringLiteral("third")}));
    QStringList keys{QStringLiteral("kept")};
    reader.getKeysOfSection(QStringLiteral(" first "), path, keys);
    EXPECT_EQ(keys, (QStringList{QStringLiteral("kept"), QStringLiteral("a"), QStringLiteral("a"),
                                 QStringLiteral("b"), QStringLiteral("c")}))
        << "a header followed by a comment is no header";

    QString value;
    EXPECT_TRUE(reader.getStringValue(QStringLiteral("third"), QStringLiteral("a"), path, value));
    EXPECT_EQ(value, QStringLiteral("3rd"));
    EXPECT_TRUE(reader.getStringValueTrimmed(QStringLiteral(" first "), QStringLiteral("b"), path, value));
    EXPECT_EQ(value, QStringLiteral("two"));
    EXPECT_TRUE(reader.getStringValue(QString(), QStringLiteral("top"), _dir.path() + QStringLiteral("/./s.ini"),
                                      value))
        << "the file name is normalised";
    EXPECT_FALSE(reader.getStringValue(QStringLiteral("first"), QStringLiteral("a"), path, value));
    EXPECT_FALSE(reader.getStringValue(QString(), QStringLiteral("top"), _dir.filePath(QStringLiteral("x.ini")), value));
    EXPECT_TRUE(reader.getListOfSections(_dir.filePath(QStringLiteral("x.ini"))).isEmpty());
}

TEST_F(ScanDirTest, RegistrationAndIgnoreList)
{
    const QString a = write(QStringLiteral("a.ini"), "k=a\n");
    const QString skip = write(QStringLiteral("skip.ini"), "k=skip\n");

    KScanDir reader(KDebug::DEVNULL);
    reader.addFile(a);
    reader.addFile(a);
    reader.addIgnoreFilename(QStringLiteral("skip.ini"));
    reader.addFile(skip);
    EXPECT_EQ(reader.getIniFiles(), (QStringList{a, skip})) << "addFile does not apply the ignore set";
    reader.addFiles({});
    EXPECT_EQ(reader.getIniFiles(), QStringList{a});

    // One file under a relative and an absolute name: read twice, one entry.
    const QString saved = QDir::currentPath();
    QDir::setCurrent(_dir.path());
    reader.addFile(QStringLiteral("a.ini"));
    reader.scan();
    QDir::setCurrent(saved);
    EXPECT_EQ(reader.getIniFiles().size(), 2);
    EXPECT_EQ(reader.directives().size(), 1);

    reader.removeFile(a);
    reader.removeFile(QStringLiteral("a.ini"));
    QString value;
    EXPECT_TRUE(reader.getStringValue(QStringLiteral("k"), value)) << "the model stays until the next scan";
    reader.scan();
    EXPECT_FALSE(reader.getStringValue(QStringLiteral("k"), value));

    reader.addFile(a);
    reader.scan();
    reader.clear();
    EXPECT_TRUE(reader.getIniFiles().isEmpty());
    EXPECT_TRUE(reader.contains(QStringLiteral("k")));
}

TEST_F(ScanDirTest, EmptyAndUnreadableFiles)
{
    TestLogCapture log;
    const QString empty = write(QStringLiteral("empty.ini"), "; only a comment\n\n");
    const QString missing = _dir.filePath(QStringLiteral("missing.ini"));
    QDir().mkpath(_dir.filePath(QStringLiteral("dir.ini")));

    KScanDir reader(log.id());
    reader.addFiles({empty, missing, _dir.filePath(QStringLiteral("dir.ini"))});
    reader.scan();
    EXPECT_EQ(reader.directives().size(), 1);
    EXPECT_TRUE(reader.directives().value(empty).empty());
    EXPECT_EQ(reader.getIniFiles().size(), 3) << "unreadable files stay registered";
    EXPECT_EQ(log.linesWith(QStringLiteral("DBG3] Failed to read file ' %1 ' content. ").arg(missing)).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("Failed to read file ' %1/dir.ini ' content.").arg(_dir.path())).size(), 1);
}
