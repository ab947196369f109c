// The zip archive over the real zip library: creating and writing archives
// (read back by the library and by the unzip program), extraction with and
// without a name filter, entries that would land outside the target, damaged
// and non-zip input, short writes, and packing trees with links and pipes.
#include "DeploymentLogTest.h"
#include "KDCommon.h"
#include "TestFiles.h"
#include "ZipArchive.h"
#include "ZipFixture.h"

#include <QtCore/QDirIterator>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
class ZipArchiveTest : public DeploymentLogTest
{
protected:
    /// Every file and directory below the path, relative, "/" after directories.
    QSet<QString> tree(const QString& root) const
    {
        QSet<QString> found;
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString entry = it.next();
            found << QDir(root).relativeFilePath(entry) + (QFileInfo(entry).isDir() ? QStringLiteral("/") : QString());
        }
        return found;
    }
};

QSet<QString> set(std::initializer_list<const char*> items)
{
    QSet<QString> result;
    for (const char* item : items)
        result << QString::fromUtf8(item);
    return result;
}
} // namespace

TEST_F(ZipArchiveTest, AMissingFileOpensEmptyAndHasNothingToExtract)
{
    ZipArchive archive(path(QStringLiteral("none.zip")));
    EXPECT_EQ(archive.getError(), 0);
    EXPECT_EQ(archive.extract(path(QStringLiteral("out")), QString()), 0);
    EXPECT_EQ(archive.close(), 0);
    EXPECT_EQ(archive.errorString(), QStringLiteral("No files found in the archive"));
    EXPECT_EQ(archive.getError(), -1);
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("none.zip")))) << "an empty archive is never written";
    EXPECT_EQ(log.linesWith(QStringLiteral("No files found in the archive")).size(), 1);
}

TEST_F(ZipArchiveTest, AnEmptyFileTakesBuffersAndFilesThatOtherToolsRead)
{
    const QString zipPath = TestFiles::write(path(QStringLiteral("empty.zip")), QByteArray());
    const QString source = TestFiles::write(path(QStringLiteral("source.txt")), "from a file\n");
    const QByteArray buffer = "from a buffer\n";
    {
        ZipArchive archive(zipPath);
        ASSERT_EQ(archive.getError(), 0);
        EXPECT_EQ(archive.packFileContents(buffer, QStringLiteral("conf/buffer.txt")), 0);
        EXPECT_EQ(archive.packFile(source, QStringLiteral("file.txt")), 0);
        archive.addDir(QStringLiteral("empty"));
        EXPECT_EQ(archive.close(), 0);
        // Closed: adding does nothing.
        EXPECT_EQ(archive.packFileContents(buffer, QStringLiteral("late.txt")), -1);
        EXPECT_EQ(archive.packFile(source, QStringLiteral("late.txt")), -1);
    }
    EXPECT_EQ(ZipFixture::names(zipPath),
              QStringList({QStringLiteral("conf/buffer.txt"), QStringLiteral("file.txt"), QStringLiteral("empty/")}));
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), zipPath, QStringLiteral("conf/buffer.txt")});
    ASSERT_TRUE(unzip.waitForFinished(60000));
    EXPECT_EQ(unzip.exitCode(), 0);
    EXPECT_EQ(unzip.readAllStandardOutput(), buffer);
}

TEST_F(ZipArchiveTest, ExtractsAnArchiveOfTheZipProgramIntoMissingDirectoriesAndReplacesFiles)
{
    TestFiles::write(path(QStringLiteral("src/a/b/c.txt")), "deep\n");
    TestFiles::write(path(QStringLiteral("src/top.txt")), QByteArray(5000, 'x'));
    QProcess zip;
    zip.setWorkingDirectory(path(QStringLiteral("src")));
    // -D: no directory entries, so a/ and a/b/ must be made for a/b/c.txt.
    zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-D"),
                                      path(QStringLiteral("made.zip")), QStringLiteral(".")});
    ASSERT_TRUE(zip.waitForFinished(60000));
    ASSERT_EQ(zip.exitCode(), 0) << zip.readAllStandardError().constData();

    const QString out = path(QStringLiteral("out"));
    TestFiles::write(out + QStringLiteral("/top.txt"), "stale content that is longer than nothing");
    ZipArchive archive(path(QStringLiteral("made.zip")));
    EXPECT_EQ(archive.extract(out, QString()), 2);
    EXPECT_EQ(TestFiles::read(out + QStringLiteral("/a/b/c.txt")), QByteArray("deep\n"));
    EXPECT_EQ(TestFiles::read(out + QStringLiteral("/top.txt")), QByteArray(5000, 'x'));
}

TEST_F(ZipArchiveTest, ExtractOpensArchivesOnADescriptor)
{
    ASSERT_TRUE(ZipFixture::write(path(QStringLiteral("fd.zip")), {{QStringLiteral("f.txt"), "on a descriptor"}}));
    const int fd = ::open(QFile::encodeName(path(QStringLiteral("fd.zip"))).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ZipArchive archive(fd);
    ASSERT_EQ(archive.getError(), 0);
    EXPECT_EQ(archive.extract(path(QStringLiteral("out")), QString()), 1);
    EXPECT_EQ(TestFiles::read(path(QStringLiteral("out/f.txt"))), QByteArray("on a descriptor"));
}

TEST_F(ZipArchiveTest, TheFilterPicksTheDescriptorEntriesOfTheRoot)
{
    ASSERT_TRUE(ZipFixture::write(path(QStringLiteral("p.zip")), {
                                                                      {QStringLiteral("deployment.xml"), "<package/>"},
                                                                      {QStringLiteral("DEPLOYMENT.JSON"), "{}"},
                                                                      {QStringLiteral("deployment.d/"), ""},
                                                                      {QStringLiteral("deployment.d/hooks/a.sh"), "a"},
                                                                      {QStringLiteral("sub/deployment.xml"), "no"},
                                                                      {QStringLiteral("other.txt"), "no"},
                                                                  }));
    ZipArchive archive(path(QStringLiteral("p.zip")));
    // Entries passed over count in the result.
    EXPECT_EQ(archive.extract(path(QStringLiteral("out")), QStringLiteral("deployment.*")), 6);
    EXPECT_EQ(tree(path(QStringLiteral("out"))),
              set({"deployment.xml", "DEPLOYMENT.JSON", "deployment.d/", "deployment.d/hooks/", "deployment.d/hooks/a.sh"}));
}

TEST(ZipArchiveNames, WildcardFiltersSplitAtSemicolonsElseAtBlanks)
{
    struct Case {
        const char* filter;
        const char* name;
        bool matches;
    } cases[] = {
        {"deployment.*", "deployment.xml", true},
        {"deployment.*", "DEPLOYMENT.JSON", true},
        {"deployment.*", "sub/deployment.xml", false},
        {"*logo.png", "images/logo.png", true}, // "*" spans "/"
        {"*logo.png", "images/logo.png.bak", false},
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"[ab].txt", "B.txt", true},
        {"[!ab].txt", "c.txt", true},
        {"[!ab].txt", "a.txt", false},
        {"[a-c]x", "bx", true},
        {"[a", "[a", true}, // an open list is literal
        {"a.txt;b c.txt", "b c.txt", true},
        {"a.txt;b c.txt", "c.txt", false},
        {" a.txt ; b.txt ", "b.txt", true},
        {"a.txt b.txt", "b.txt", true},
        {"a.txt b.txt", "a.txt b.txt", false},
        {"*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZipArchive::nameMatches(QString::fromUtf8(c.name), QString::fromUtf8(c.filter)), c.matches)
            << c.filter << " / " << c.name;
}

TEST_F(ZipArchiveTest, EntriesThatWouldLeaveTheTargetAreRefusedAndTheRestExtracted)
{
    const QString out = path(QStringLiteral("deep/out"));
    const QString absolute = path(QStringLiteral("abs/x"));
    ASSERT_TRUE(ZipFixture::write(path(QStringLiteral("evil.zip")), {
                                                                         {QStringLiteral("../x"), "escaped"},
                                                                         {absolute, "absolute"},
                                                                         {QStringLiteral("a/../../y"), "escaped"},
                                                                         {QStringLiteral("../out2/z"), "sibling"},
                                                                         {QStringLiteral("a/../fine.txt"), "inside"},
                                                                         {QStringLiteral("good.txt"), "good"},
                                                                     }));
    ZipArchive archive(path(QStringLiteral("evil.zip")));
    EXPECT_EQ(archive.extract(out, QString()), 0);
    EXPECT_EQ(tree(path(QStringLiteral("deep"))), set({"out/", "out/fine.txt", "out/good.txt"}));
    EXPECT_FALSE(QFile::exists(absolute));
    EXPECT_EQ(log.linesWith(QStringLiteral("refusing entry")).size(), 4);
    archive.close();
    EXPECT_EQ(archive.errorString(), QStringLiteral("Entry ../out2/z lies outside the target directory"));
}

TEST_F(ZipArchiveTest, ADirectoryWhereAFileGoesStopsTheExtraction)
{
    ASSERT_TRUE(ZipFixture::write(path(QStringLiteral("p.zip")),
                                  {{QStringLiteral("first.txt"), "1"}, {QStringLiteral("taken"), "2"}, {QStringLiteral("last.txt"), "3"}}));
    QDir().mkpath(path(QStringLiteral("out/taken")));
    ZipArchive archive(path(QStringLiteral("p.zip")));
    EXPECT_EQ(archive.extract(path(QStringLiteral("out")), QString()), 0);
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("out/first.txt"))));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("out/last.txt"))));
    EXPECT_EQ(log.linesWith(QStringLiteral("ZipArchive: Unable to open")).size(), 1);
}

TEST_F(ZipArchiveTest, InputThatIsNoWholeArchiveExtractsNothing)
{
    ASSERT_TRUE(ZipFixture::write(path(QStringLiteral("good.zip")),
                                  {{QStringLiteral("a.txt"), QByteArray(4000, 'a')}, {QStringLiteral("b.txt"), "b"}}));
    const QByteArray good = TestFiles::read(path(QStringLiteral("good.zip")));
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"no zip", QByteArray("this is not an archive at all, only some text").repeated(10)},
        {"truncated", good.left(good.size() / 2)},
        {"end record only", good.right(22)},
    };
    for (const Case& c : cases) {
        const QString file = TestFiles::write(path(QStringLiteral("bad.zip")), c.bytes);
        ZipArchive archive(file);
        EXPECT_EQ(archive.getError(), -1) << c.name;
        EXPECT_FALSE(archive.errorString().isEmpty()) << c.name;
        EXPECT_EQ(archive.extract(path(QStringLiteral("out")), QString()), 0) << c.name;
        EXPECT_EQ(archive.close(), 0) << c.name;
    }
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("out"))));
    EXPECT_EQ(log.linesWith(QStringLiteral("ZipArchive::open:error")).size(), 3);
}

TEST_F(ZipArchiveTest, ADamagedEntryFailsTheExtractionButNotTheOthers)
{
    const QByteArray marker("0123456789abcdef-unique-content");
    ASSERT_TRUE(ZipFixture::write(path(QStringLiteral("p.zip")),
                                  {{QStringLiteral("damaged.txt"), marker}, {QStringLiteral("after.txt"), "after"}}, true));
    QByteArray bytes = TestFiles::read(path(QStringLiteral("p.zip")));
    const int at = bytes.indexOf(marker);
    ASSERT_GE(at, 0);
    bytes[at + 3] = 'X'; // the stored data no longer matches its checksum
    TestFiles::write(path(QStringLiteral("p.zip")), bytes);

    ZipArchive archive(path(QStringLiteral("p.zip")));
    EXPECT_EQ(archive.extract(path(QStringLiteral("out")), QString()), 0);
    EXPECT_EQ(TestFiles::read(path(QStringLiteral("out/after.txt"))), QByteArray("after"));
    archive.close();
    EXPECT_TRUE(archive.errorString().startsWith(QStringLiteral("Unable to read entry damaged.txt"))) << archive.errorString().toStdString();
}

TEST_F(ZipArchiveTest, AShortWriteFailsThatEntryAndTheLaterOnesAreStillExtracted)
{
    ASSERT_TRUE(ZipFixture::write(path(QStringLiteral("p.zip")), {{QStringLiteral("big.bin"), QByteArray(256 * 1024, 'b')},
                                                                   {QStringLiteral("small.txt"), "small"}}));
    ZipArchive archive(path(QStringLiteral("p.zip")));
    // A file size limit makes the disk refuse bytes, as a full disk would.
    struct rlimit previous;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit limited = previous;
    limited.rlim_cur = 64 * 1024;
    void (*previousHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const int result = archive.extract(path(QStringLiteral("out")), QString());
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(result, 0);
    EXPECT_LT(QFileInfo(path(QStringLiteral("out/big.bin"))).size(), 256 * 1024);
    EXPECT_EQ(TestFiles::read(path(QStringLiteral("out/small.txt"))), QByteArray("small"));
    EXPECT_EQ(log.linesWith(QStringLiteral("ZipArchive: Unable to write")).size(), 1);
}

TEST_F(ZipArchiveTest, AnEntryThatHoldsMoreThanItDeclaresFailsAtTheDeclaredSize)
{
    // The library reads a deflated entry on past the size the directory
    // gives: the size is what the free space was checked against.
    ASSERT_TRUE(ZipFixture::write(path(QStringLiteral("p.zip")), {{QStringLiteral("big.bin"), QByteArray(1 << 20, 'z')}}));
    QByteArray bytes = TestFiles::read(path(QStringLiteral("p.zip")));
    const quint32 declared = 1000;
    for (const QByteArray& signature : {QByteArray("PK\x03\x04"), QByteArray("PK\x01\x02")}) {
        const int at = bytes.indexOf(signature);
        ASSERT_GE(at, 0);
        // The uncompressed size: offset 22 in the local header, 24 in the central one.
        std::memcpy(bytes.data() + at + (signature == "PK\x03\x04" ? 22 : 24), &declared, sizeof declared);
    }
    TestFiles::write(path(QStringLiteral("p.zip")), bytes);

    ZipArchive archive(path(QStringLiteral("p.zip")));
    EXPECT_EQ(archive.extract(path(QStringLiteral("out")), QString()), 0);
    EXPECT_LE(QFileInfo(path(QStringLiteral("out/big.bin"))).size(), 1000);
    archive.close();
    EXPECT_EQ(archive.errorString(), QStringLiteral("Entry big.bin holds more than the 1000 bytes it declares"));
}

TEST_F(ZipArchiveTest, AnArchiveThatDoesNotFitInTheFreeSpaceWritesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const QString target = path(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(target));
    if (::mount("tmpfs", QFile::encodeName(target).constData(), "tmpfs", 0, "size=4m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    struct Unmount
    {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(target)};
    // 16 MB of entries in an archive of a few kilobytes; they fit apart, not together.
    ASSERT_TRUE(ZipFixture::write(path(QStringLiteral("p.zip")),
                                  {{QStringLiteral("a/"), QByteArray()},
                                   {QStringLiteral("a/one.bin"), QByteArray(3 << 20, 'a')},
                                   {QStringLiteral("a/two.bin"), QByteArray(13 << 20, 'b')}}));
    ASSERT_LT(QFileInfo(path(QStringLiteral("p.zip"))).size(), 100 * 1024);

    {
        ZipArchive archive(path(QStringLiteral("p.zip")));
        EXPECT_EQ(archive.extract(target + QStringLiteral("/out"), QString()), 0);
        archive.close();
        EXPECT_EQ(archive.errorString(),
                  QStringLiteral("Not enough free space to unpack the archive: its entries need 17 MB, 4 MB are free in %1/out")
                      .arg(target));
    }
    EXPECT_TRUE(tree(target).isEmpty()) << "nothing is written";
    // The filter counts only what it picks.
    ZipArchive archive(path(QStringLiteral("p.zip")));
    EXPECT_EQ(archive.extract(target + QStringLiteral("/out"), QStringLiteral("a/one.bin")), 3);
    EXPECT_EQ(QFileInfo(target + QStringLiteral("/out/a/one.bin")).size(), 3 << 20);
}

TEST_F(ZipArchiveTest, PackDirAddsTheTreeBreadthFirstWithoutWalkingIntoLinksOrPipes)
{
    const QString root = path(QStringLiteral("d"));
    TestFiles::write(root + QStringLiteral("/f"), "f");
    TestFiles::write(root + QStringLiteral("/s/g"), "g");
    TestFiles::write(root + QStringLiteral("/.hidden"), "h");
    ASSERT_EQ(::symlink("..", QFile::encodeName(root + QStringLiteral("/s/loop")).constData()), 0);
    ASSERT_EQ(::symlink("f", QFile::encodeName(root + QStringLiteral("/link-to-f")).constData()), 0);
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(root + QStringLiteral("/dangling")).constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + QStringLiteral("/pipe")).constData(), 0600), 0);

    {
        ZipArchive archive(path(QStringLiteral("tree.zip")));
        EXPECT_EQ(archive.packDir(root), 0);
        EXPECT_EQ(archive.close(), 0);
    }
    const QStringList names = ZipFixture::names(path(QStringLiteral("tree.zip")));
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()), set({"f", ".hidden", "link-to-f", "s/", "s/g"}));
    EXPECT_LT(names.indexOf(QStringLiteral("s/")), names.indexOf(QStringLiteral("s/g")));
    ZipArchive archive(path(QStringLiteral("tree.zip")));
    EXPECT_EQ(archive.extract(path(QStringLiteral("out")), QString()), 5);
    EXPECT_EQ(TestFiles::read(path(QStringLiteral("out/link-to-f"))), QByteArray("f"));
}

TEST_F(ZipArchiveTest, AFailedCloseKeepsTheLibrarysText)
{
    const QString source = TestFiles::write(path(QStringLiteral("source.txt")), "gone before close");
    ZipArchive archive(path(QStringLiteral("p.zip")));
    ASSERT_EQ(archive.packFile(source, QStringLiteral("source.txt")), 0);
    ASSERT_TRUE(QFile::remove(source));
    EXPECT_EQ(archive.close(), -1);
    EXPECT_FALSE(archive.errorString().isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("Error closing archive: ") + archive.errorString()).size(), 1);
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("p.zip"))));
}
