/*
 * Writes small list files and checks what KBlackListFile::load takes from them: one trimmed entry
 * per line, without blank lines and comments. Entries gather in the object over several loads, and
 * a failed load reports an error text and leaves them alone.
 */
#include "KBlackListFile.h"
#include "TestFiles.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class KBlackListFileTest : public ::testing::Test
{
protected:
    // Each call replaces the same list.txt, so a list has to be loaded before the next one is
    // written.
    QString write(const QByteArray& content)
    {
        return TestFiles::write(_dir.filePath(QStringLiteral("list.txt")), content);
    }

    QTemporaryDir _dir;
};

TEST_F(KBlackListFileTest, ReadsEntriesAndSkipsCommentsAndBlankLines)
{
    // "#" and ";" start a comment only as the first character after any blanks; "a;b # not a
    // comment" is kept whole.
    KBlackListFile list(write("# functions to hide\n"
                              "password\n"
                              "  \t# indented comment\n"
                              "\t; another comment\n"
                              "\n"
                              "   \n"
                              "  secret_key  \n"
                              "a;b # not a comment\n"
                              "caf\xc3\xa9\n"
                              "last without newline"));
    // A successful load has to clear an error left from before.
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(list.load(error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(list.getLines(), (QStringList{QStringLiteral("password"), QStringLiteral("secret_key"),
                                            QStringLiteral("a;b # not a comment"), QString::fromUtf8("caf\xc3\xa9"),
                                            QStringLiteral("last without newline")}));
}

TEST_F(KBlackListFileTest, CrlfAndNulBytes)
{
    KBlackListFile crlf(write("one\r\ntwo\r\n#c\r\n"));
    QString error;
    ASSERT_TRUE(crlf.load(error));
    EXPECT_EQ(crlf.getLines(), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));

    // The 13 bytes are 8 up to the first newline and 5 for "next\n". The zero byte cuts off its
    // own line only.
    KBlackListFile nul(write(QByteArray("abc\0def\nnext\n", 13)));
    ASSERT_TRUE(nul.load(error));
    EXPECT_EQ(nul.getLines(), (QStringList{QStringLiteral("abc"), QStringLiteral("next")}));
}

TEST_F(KBlackListFileTest, LoadingAppendsAndFailureKeepsEntries)
{
    KBlackListFile list(write("x\ny\n"));
    QString error;
    ASSERT_TRUE(list.load(error));
    // Neither cleared nor freed of duplicates, the list holds both rounds in order.
    ASSERT_TRUE(list.load(error));
    EXPECT_EQ(list.getLines(), (QStringList{QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("x"), QStringLiteral("y")}));

    KBlackListFile missing(_dir.filePath(QStringLiteral("missing.txt")));
    missing.setLines({QStringLiteral("kept")});
    EXPECT_FALSE(missing.load(error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(missing.getLines(), QStringList{QStringLiteral("kept")});
    EXPECT_EQ(missing.getFilename(), _dir.filePath(QStringLiteral("missing.txt")));

    // An empty file is a success with no entries, unlike a missing one.
    KBlackListFile empty(write(""));
    EXPECT_TRUE(empty.load(error));
    EXPECT_TRUE(empty.getLines().isEmpty());
}

} // namespace
