#include "FdCapture.h"
#include "KSingleInstanceChecker.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <memory>
#include <sys/stat.h>

class KSingleInstanceCheckerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qputenv("KOVO_TMPDIR", QFile::encodeName(_dir.path()));
        qunsetenv("INSTALLATION_UID");
    }
    void TearDown() override
    {
        qunsetenv("KOVO_TMPDIR");
        qunsetenv("INSTALLATION_UID");
    }
    static mode_t modeOf(const QString& path)
    {
        struct stat info;
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
    QTemporaryDir _dir;
};

TEST_F(KSingleInstanceCheckerTest, OnlyOneHolderPerNameAndInstallation)
{
    FdCapture err(2);
    auto first = std::make_unique<KSingleInstanceChecker>(QStringLiteral("single_eventd.sem"));
    EXPECT_EQ(first->filePath(), _dir.filePath(QStringLiteral("single_eventd.sem")));
    EXPECT_TRUE(first->markAsRunning());
    KSingleInstanceChecker second(QStringLiteral("single_eventd.sem"));
    EXPECT_FALSE(second.markAsRunning());

    // Another installation locks a file of its own.
    qputenv("INSTALLATION_UID", "42");
    KSingleInstanceChecker other(QStringLiteral("single_eventd.sem"));
    EXPECT_EQ(other.filePath(), _dir.filePath(QStringLiteral("single_eventd.sem42")));
    EXPECT_TRUE(other.markAsRunning());
    qunsetenv("INSTALLATION_UID");

    // Once the holder is gone the file left behind is reused.
    first.reset();
    KSingleInstanceChecker third(QStringLiteral("single_eventd.sem"));
    EXPECT_TRUE(third.markAsRunning());
    EXPECT_EQ(err.text(), QByteArray()); // "already running" is no error
}

TEST_F(KSingleInstanceCheckerTest, TheModeIsSetOnTheFileItselfAndLinksAreNotFollowed)
{
    const QString lock = _dir.filePath(QStringLiteral("lock.sem"));
    TestFiles::write(lock, "");
    ::chmod(QFile::encodeName(lock).constData(), 0600);
    {
        KSingleInstanceChecker checker(QStringLiteral("lock.sem"));
        EXPECT_TRUE(checker.markAsRunning());
    }
    EXPECT_EQ(modeOf(lock), mode_t(0660));

    // A link planted at the path is not followed: the file it names keeps its mode.
    const QString target = _dir.filePath(QStringLiteral("precious"));
    TestFiles::write(target, "data");
    ::chmod(QFile::encodeName(target).constData(), 0600);
    ASSERT_TRUE(QFile::link(target, _dir.filePath(QStringLiteral("planted.sem"))));
    FdCapture err(2);
    KSingleInstanceChecker checker(QStringLiteral("planted.sem"));
    EXPECT_TRUE(checker.markAsRunning());
    EXPECT_EQ(modeOf(target), mode_t(0600));
    const QByteArray logged = err.text();
    EXPECT_TRUE(logged.contains("ERROR")) << logged.constData();
    EXPECT_TRUE(logged.contains("KSingleInstanceChecker:: Failed to open lock file:")) << logged.constData();
    EXPECT_TRUE(logged.contains("returning success")) << logged.constData();
}

TEST_F(KSingleInstanceCheckerTest, AMissingDirectoryIsLoggedAtErrorAndTheDaemonRuns)
{
    qputenv("KOVO_TMPDIR", QFile::encodeName(_dir.filePath(QStringLiteral("missing"))));
    FdCapture err(2);
    KSingleInstanceChecker checker(QStringLiteral("single_eventd.sem"));
    EXPECT_TRUE(checker.markAsRunning());
    const QByteArray logged = err.text();
    EXPECT_TRUE(logged.contains("No such file or directory")) << logged.constData();
    EXPECT_TRUE(logged.contains("invalid file descriptor (-1) for file")) << logged.constData();
    EXPECT_EQ(logged.count("ERROR"), 2) << logged.constData();
}

TEST_F(KSingleInstanceCheckerTest, APidFileNamesItsHolderToTheStartItRefuses)
{
    const QString path = _dir.filePath(QStringLiteral("daemon.pid"));
    // A pid left by a daemon that died names no one to its successor.
    TestFiles::write(path, "999999");
    auto first = KSingleInstanceChecker::pidFile(path);
    ASSERT_TRUE(first->markAsRunning());
    EXPECT_EQ(TestFiles::read(path), QByteArray());

    // Still starting up: refused, with no id to name yet.
    auto early = KSingleInstanceChecker::pidFile(path);
    EXPECT_FALSE(early->markAsRunning());
    EXPECT_EQ(early->holderPid(), 0);

    ASSERT_TRUE(first->writePid(4242));
    EXPECT_EQ(TestFiles::read(path), QByteArray("4242"));
    auto second = KSingleInstanceChecker::pidFile(path);
    EXPECT_FALSE(second->markAsRunning());
    EXPECT_EQ(second->holderPid(), 4242);
    EXPECT_FALSE(second->writePid(1));
    EXPECT_EQ(TestFiles::read(path), QByteArray("4242"));

    // The holder gone, the next start takes the same file over.
    first.reset();
    auto third = KSingleInstanceChecker::pidFile(path);
    EXPECT_TRUE(third->markAsRunning());
    third->removePidFile();
    EXPECT_FALSE(QFile::exists(path));
}
