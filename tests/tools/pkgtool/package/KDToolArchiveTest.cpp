/*
 * Packs small directory trees into archives and compares the entry names with what the external
 * unzip tool reads back. Each test gets a fresh temporary tree, and the archives are written
 * beside the packed directory a, so they never become part of their own input. An archive has to
 * be closed before its names are listed, which is why those tests keep it in an inner scope.
 */
#include "KDToolArchive.h"
#include "TestFiles.h"
#include "ZipArchive.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
/// The entry names of an archive, in archive order, as `unzip -l` lists them.
QStringList entries(const QString& archive)
{
    QProcess unzip;
    // In this mode unzip prints bare names, one per line, with no header or totals to strip. The
    // tool must be on the PATH.
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive});
    EXPECT_TRUE(unzip.waitForFinished(60000));
    EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAllStandardError().toStdString();
    return QString::fromLocal8Bit(unzip.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

class KDToolArchiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes the framework skip the test body, so nothing is written
        // without a valid directory.
        ASSERT_TRUE(_dir.isValid());
        TestFiles::write(path("a/b/c.txt"), "c");
        TestFiles::write(path("a/d.txt"), "d");
    }
    QString path(const char* relative) const { return _dir.filePath(QString::fromUtf8(relative)); }

    QTemporaryDir _dir;
};
}

TEST_F(KDToolArchiveTest, WritesSubdirectoriesBeforeFilesUnderThePrefix)
{
    TestFiles::write(path("a/.htaccess"), "deny");
    {
        KDToolArchive archive(path("p.kpk"));
        EXPECT_EQ(archive.packDir(path("a"), QStringLiteral("data")), 0);
        ASSERT_TRUE(archive.close());
    }
    QStringList names = entries(path("p.kpk"));
    // The five are data/, data/b/, data/b/c.txt, data/d.txt and data/.htaccess; hidden files are
    // packed as well.
    ASSERT_EQ(names.size(), 5) << names.join(QLatin1Char(' ')).toStdString();
    // Only the subdirectory part has a fixed order. The two files directly under data/ may follow
    // in either order, so they are looked up by name.
    EXPECT_EQ(names.mid(0, 3), (QStringList{QStringLiteral("data/"), QStringLiteral("data/b/"), QStringLiteral("data/b/c.txt")}));
    names.sort();
    EXPECT_TRUE(names.contains(QStringLiteral("data/.htaccess")));
    EXPECT_TRUE(names.contains(QStringLiteral("data/d.txt")));
}

TEST_F(KDToolArchiveTest, AnEmptyPrefixAddsNoTopEntryAndCleansNames)
{
    {
        KDToolArchive archive(path("p.kpk"));
        EXPECT_EQ(archive.packDir(path("a"), QString()), 0);
        // The second tree joins the first in the same archive. The prefix is reduced to x/y, and
        // only x/y/ gets a directory entry, not x/ on its own.
        EXPECT_EQ(archive.packDir(path("a/b"), QStringLiteral("./x//y/")), 0);
        archive.close();
    }
    QStringList names = entries(path("p.kpk"));
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("b/"), QStringLiteral("b/c.txt"), QStringLiteral("d.txt"),
                                  QStringLiteral("x/y/"), QStringLiteral("x/y/c.txt")}));
}

TEST_F(KDToolArchiveTest, PackingATreeTwiceStopsAtTheFirstDuplicate)
{
    KDToolArchive archive(path("p.kpk"));
    EXPECT_EQ(archive.packDir(path("a"), QStringLiteral("data")), 0);
    // The names from the first call are already in the archive, so the second call reports failure
    // instead of adding them twice.
    EXPECT_NE(archive.packDir(path("a"), QStringLiteral("data")), 0);
}

TEST_F(KDToolArchiveTest, AMissingSourceGivesItsDirectoryEntryOnly)
{
    {
        KDToolArchive archive(path("p.kpk"));
        // A source that does not exist counts as an empty one: the call succeeds and scripts/ is
        // still written.
        EXPECT_EQ(archive.packDir(path("nothing"), QStringLiteral("scripts")), 0);
        archive.close();
    }
    EXPECT_EQ(entries(path("p.kpk")), QStringList{QStringLiteral("scripts/")});
}

TEST_F(KDToolArchiveTest, RefusesPrefixesThatLeaveTheArchive)
{
    // The prefix is judged after it is resolved: in a/../../up the first .. cancels a, and the
    // second climbs out of the archive.
    for (const char* prefix : {"../up", "/abs", "a/../../up"}) {
        KDToolArchive archive(path("p.kpk"));
        EXPECT_EQ(archive.packDir(path("a"), QString::fromUtf8(prefix)), -1) << prefix;
    }
    // A .. that stays inside is fine: data/../x becomes x. A colon in a file name is kept as it
    // is.
    EXPECT_EQ(KDToolArchive::entryName(QStringLiteral("data/../x"), QStringLiteral("f")), QStringLiteral("x/f"));
    EXPECT_EQ(KDToolArchive::entryName(QStringLiteral("data"), QStringLiteral("a:b.txt")), QStringLiteral("data/a:b.txt"));
}

TEST_F(KDToolArchiveTest, FollowsLinksOnlyInsideTheTreeAndEndsOnLoops)
{
    QTemporaryDir outside;
    TestFiles::write(outside.filePath(QStringLiteral("secret")), "s");
    // The links out and secret point outside the tree and must leave no entry, whether the target
    // is a directory or a file.
    ASSERT_TRUE(QFile::link(outside.path(), path("a/out")));
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("secret")), path("a/secret")));
    // This link leads back to a directory that contains it. Following it would never end, so it is
    // left out, also when b is reached again through inner.
    ASSERT_TRUE(QFile::link(path("a"), path("a/b/loop")));
    // Links that stay inside are packed as what they point to, under the link's own name: inner
    // repeats the contents of b, and d-link becomes a file.
    ASSERT_TRUE(QFile::link(path("a/b"), path("a/inner")));
    ASSERT_TRUE(QFile::link(path("a/d.txt"), path("a/b/d-link")));
    {
        KDToolArchive archive(path("p.kpk"));
        EXPECT_EQ(archive.packDir(path("a"), QStringLiteral("data")), 0);
        archive.close();
    }
    QStringList names = entries(path("p.kpk"));
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("data/"), QStringLiteral("data/b/"), QStringLiteral("data/b/c.txt"),
                                  QStringLiteral("data/b/d-link"), QStringLiteral("data/d.txt"), QStringLiteral("data/inner/"),
                                  QStringLiteral("data/inner/c.txt"), QStringLiteral("data/inner/d-link")}));
}
