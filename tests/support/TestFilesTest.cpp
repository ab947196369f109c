#include "TestFiles.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

TEST(TestFiles, WriteMakesTheDirectoryAndReplacesTheContent)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a/b/c.txt"));
    EXPECT_EQ(TestFiles::write(file, "first version"), file);
    EXPECT_EQ(TestFiles::write(file, "second"), file);
    EXPECT_EQ(TestFiles::read(file), QByteArray("second"));
    EXPECT_TRUE(TestFiles::read(dir.filePath(QStringLiteral("missing"))).isEmpty());
}

TEST(TestFiles, AFileThatCannotBeWrittenFailsTheTest)
{
    QTemporaryDir dir;
    const QString blocker = TestFiles::write(dir.filePath(QStringLiteral("plain")), "x");
    // A regular file where the directory should be.
    EXPECT_NONFATAL_FAILURE(TestFiles::write(blocker + QStringLiteral("/inside"), "y"), "cannot write");
}
