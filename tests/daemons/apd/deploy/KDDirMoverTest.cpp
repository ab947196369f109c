// Directory moves and copies of the staging steps on real trees.
#include "../../../lib/deployment/DeploymentLogTest.h"
#include "../ProgramsOnPath.h"
#include "KDDirMover.h"
#include "TestFiles.h"

#include <QtCore/QDirIterator>

namespace
{
// Runs KDDirMover::moveDir and copyDir on real directories and compares the whole resulting tree,
// so a missing, extra or misplaced entry shows up as a difference. The tests lay out a source, add
// links, old files or a fake program where the case needs them, make the call and read the result
// back. The inherited log tells which route a move took, since the rename and its copy fallback
// leave the same tree.
class KDDirMoverTest : public DeploymentLogTest
{
protected:
    /// Relative paths of every entry under `root`, sorted, links marked "->".
    static QStringList tree(const QString& root)
    {
        QStringList entries;
        // Without FollowSymlinks a linked directory is listed but not entered, so a link back to a
        // parent cannot trap the walk. Hidden brings in .htaccess, System a link whose target is
        // gone.
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString entry = it.next();
            const QFileInfo info(entry);
            entries << QDir(root).relativeFilePath(entry) + (info.isSymLink() ? QStringLiteral("->") : QString());
        }
        // The iterator promises no order. Sorting by character code puts lib-link before
        // lib/run.sh, because '-' comes before '/'.
        entries.sort();
        return entries;
    }
    void makePackage(const QString& root) const
    {
        TestFiles::write(root + QStringLiteral("/index.php"), "<?php echo 1;");
        TestFiles::write(root + QStringLiteral("/.htaccess"), "Options -Indexes");
        TestFiles::write(root + QStringLiteral("/lib/run.sh"), "#!/bin/sh");
        // Owner execute is not what a newly written file gets, so a copy that dropped the mode
        // would be noticed.
        QFile::setPermissions(root + QStringLiteral("/lib/run.sh"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};
} // namespace

TEST_F(KDDirMoverTest, AMoveReplacesTheDestinationTree)
{
    makePackage(path(QStringLiteral("extract/app")));
    TestFiles::write(path(QStringLiteral("apps/1.0_7/old-version.php")), "old");
    ASSERT_TRUE(KDDirMover::moveDir(path(QStringLiteral("extract/app")), path(QStringLiteral("apps/1.0_7"))));
    EXPECT_EQ(tree(path(QStringLiteral("apps/1.0_7"))), (QStringList{".htaccess", "index.php", "lib", "lib/run.sh"}));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("extract/app"))));
    // No copy line in the log: the rename did the work, not the fallback.
    EXPECT_EQ(log.linesWith(QStringLiteral("Attempting to copy")).size(), 0);
}

TEST_F(KDDirMoverTest, WhenTheMoveCommandFailsTheCopyTakesOverAndTheSourceGoes)
{
    makePackage(path(QStringLiteral("extract/app")));
    TestFiles::write(path(QStringLiteral("apps/1.0_7/old.php")), "old");
    const ProgramsOnPath fake(path(QStringLiteral("bin")), {{"mv", "exit 1"}});
    ASSERT_TRUE(KDDirMover::moveDir(path(QStringLiteral("extract/app")), path(QStringLiteral("apps/1.0_7"))));
    EXPECT_EQ(tree(path(QStringLiteral("apps/1.0_7"))), (QStringList{".htaccess", "index.php", "lib", "lib/run.sh"}));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("extract/app"))));
    EXPECT_EQ(log.linesWith(QStringLiteral("Unable to rename")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("Copied successfully")).size(), 1);
}

TEST_F(KDDirMoverTest, ADestinationThatCannotBeClearedFailsTheMoveInsteadOfNestingTheSource)
{
    makePackage(path(QStringLiteral("extract/app")));
    TestFiles::write(path(QStringLiteral("dest/keep.txt")), "x");
    // "rm" that removes nothing: "mv" would put the source inside the destination.
    const ProgramsOnPath fake(path(QStringLiteral("bin")), {{"rm", "exit 0"}});
    // The fake rm reports success, so its exit code cannot justify going on; the move has to
    // notice that the destination still stands. Had mv run, dest/app would appear in the tree
    // below.
    EXPECT_FALSE(KDDirMover::moveDir(path(QStringLiteral("extract/app")), path(QStringLiteral("dest"))));
    EXPECT_EQ(tree(path(QStringLiteral("dest"))), QStringList{"keep.txt"});
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("extract/app/index.php"))));
}

TEST_F(KDDirMoverTest, ACopyTakesHiddenFilesAndPermissionsAndKeepsLinksAsLinks)
{
    makePackage(path(QStringLiteral("src")));
    ASSERT_TRUE(QFile::link(QStringLiteral("lib"), path(QStringLiteral("src/lib-link"))));
    // Seen from src/lib, ".." is src itself: a copy that followed this link would descend into
    // src/lib/loop/lib/loop and so on.
    ASSERT_TRUE(QFile::link(QStringLiteral(".."), path(QStringLiteral("src/lib/loop"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("index.php"), path(QStringLiteral("src/start.php"))));
    ASSERT_TRUE(KDDirMover::copyDir(path(QStringLiteral("src")), path(QStringLiteral("dst"))));
    EXPECT_EQ(tree(path(QStringLiteral("dst"))),
              (QStringList{".htaccess", "index.php", "lib", "lib-link->", "lib/loop->", "lib/run.sh", "start.php"}));
    // The mask keeps the three owner bits, 0x4000, 0x2000 and 0x1000; the user, group and other
    // bits that Qt also reports are left out of the comparison.
    EXPECT_EQ(QFile::permissions(path(QStringLiteral("dst/lib/run.sh"))) & 0x7000,
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A relative link stays relative; a link to a file is copied as the file.
    EXPECT_EQ(QFileInfo(path(QStringLiteral("dst/lib-link"))).symLinkTarget(), path(QStringLiteral("dst/lib")));
    EXPECT_EQ(TestFiles::read(path(QStringLiteral("dst/start.php"))), QByteArray("<?php echo 1;"));
}

TEST_F(KDDirMoverTest, ACopyNeverOverwritesAndStopsAtTheFirstFailure)
{
    makePackage(path(QStringLiteral("src")));
    TestFiles::write(path(QStringLiteral("dst/index.php")), "mine");
    EXPECT_FALSE(KDDirMover::copyDir(path(QStringLiteral("src")), path(QStringLiteral("dst"))));
    EXPECT_EQ(TestFiles::read(path(QStringLiteral("dst/index.php"))), QByteArray("mine"));

    // A sub-directory that cannot be copied (a file stands at its place) fails
    // the whole copy; what was copied before stays.
    TestFiles::write(path(QStringLiteral("src2/a.txt")), "a");
    TestFiles::write(path(QStringLiteral("src2/z/b.txt")), "b");
    TestFiles::write(path(QStringLiteral("dst2/z")), "a file");
    EXPECT_FALSE(KDDirMover::copyDir(path(QStringLiteral("src2")), path(QStringLiteral("dst2"))));
    EXPECT_EQ(TestFiles::read(path(QStringLiteral("dst2/a.txt"))), QByteArray("a"));
}
