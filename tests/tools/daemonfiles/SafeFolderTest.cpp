// The walk to a folder by descriptors, which follows no link another user
// could have put on its way and goes through no folder another user could
// change, and the removal of what is moved into root's room.
#include "SafeFolder.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using DaemonFiles::Folder;
using DaemonFiles::Room;
using DaemonFiles::Trusted;
using DaemonFiles::UniqueFd;

/// A user that is neither root nor this process's.
const uid_t Other = 65534;

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

/// A tree base/a/b/c/d of folders of this process's user, mode 0755.
class FolderWalkTest : public ::testing::Test
{
protected:
    void SetUp() override { fresh(); }

    /// The tree made anew.
    void fresh()
    {
        _base.reset(new QTemporaryDir);
        ASSERT_TRUE(_base->isValid());
        ASSERT_EQ(::chmod(native(_base->path()).constData(), 0755), 0);
        ASSERT_TRUE(QDir().mkpath(level(4)));
        for (int i = 1; i <= 4; ++i)
            ASSERT_EQ(::chmod(native(level(i)).constData(), 0755), 0);
        _trusted.owner = ::geteuid();
    }

    /// The folder at level `i` (1: a, ... 4: d).
    QString level(int i) const
    {
        QString path = _base->path();
        for (int n = 1; n <= i; ++n)
            path += QStringLiteral("/") + QLatin1Char(char('a' + n - 1));
        return path;
    }
    /// Moves level `i` to "<name>.real" and puts a link to it at its name,
    /// of user `uid`; its folder made sticky and open to everyone when
    /// `sticky` (it keeps its names: the link is what counts).
    void linkAt(int i, uid_t uid, bool sticky)
    {
        const QString at = level(i);
        ASSERT_TRUE(QDir().rename(at, at + QStringLiteral(".real")));
        ASSERT_TRUE(QFile::link(QFileInfo(at).fileName() + QStringLiteral(".real"), at));
        ASSERT_EQ(::lchown(native(at).constData(), uid, gid_t(-1)), 0);
        if (sticky) {
            ASSERT_EQ(::chmod(native(QFileInfo(at).absolutePath()).constData(), 01777), 0);
        }
    }

    Folder::Outcome open(QByteArray* problem, Folder* folder = nullptr) const
    {
        Folder opened;
        const Folder::Outcome outcome = Folder::open(native(level(4)), _trusted, folder ? folder : &opened, problem);
        return outcome;
    }

    std::unique_ptr<QTemporaryDir> _base;
    Trusted _trusted;
};

TEST_F(FolderWalkTest, OpensTheFolderAndKnowsItsPath)
{
    QByteArray problem;
    Folder folder;
    ASSERT_EQ(open(&problem, &folder), Folder::Opened) << problem.constData();
    EXPECT_EQ(folder.path(), native(level(4)));
    struct stat info;
    ASSERT_EQ(::stat(native(level(4)).constData(), &info), 0);
    EXPECT_TRUE(DaemonFiles::sameFile(info, folder.status()));
    // "." and ".." are walked as what they are.
    Folder again;
    ASSERT_EQ(Folder::open(native(level(2) + QStringLiteral("/./c/../c/d")), _trusted, &again, &problem), Folder::Opened)
        << problem.constData();
    EXPECT_TRUE(DaemonFiles::sameFile(again.status(), folder.status()));
}

// A link that another user could have put on the way (its own, in a folder
// that keeps its names) is refused at every level, the last too; the same
// link of a trusted user is followed.
TEST_F(FolderWalkTest, ALinkOfAnotherUserIsRefusedAtEachLevel)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make another user's link";
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        fresh();
        linkAt(i, Other, true);
        QByteArray problem;
        EXPECT_EQ(open(&problem), Folder::Refused);
        EXPECT_EQ(problem, native(level(i)) + " is a symbolic link of uid 65534");
        // That user trusted (the installation's owner), the link is walked.
        _trusted.owner = Other;
        Folder folder;
        EXPECT_EQ(open(&problem, &folder), Folder::Opened) << problem.constData();
        EXPECT_TRUE(folder.path().contains(".real")) << folder.path().constData();
    }
}

TEST_F(FolderWalkTest, ATrustedLinkInAFolderThatKeepsItsNamesIsFollowed)
{
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        fresh();
        linkAt(i, ::geteuid(), false);
        QByteArray problem;
        Folder folder;
        ASSERT_EQ(open(&problem, &folder), Folder::Opened) << problem.constData();
        struct stat info;
        ASSERT_EQ(::stat(native(level(4)).constData(), &info), 0);
        EXPECT_TRUE(DaemonFiles::sameFile(info, folder.status()));
        EXPECT_FALSE(folder.path().contains(native(level(i)) + '/')) << "walked through the link's name";
    }
}

// Every folder walked through must keep its names: one that others may
// write (not sticky), or one of another user, is refused at every level
// but the last, which may be anyone's.
TEST_F(FolderWalkTest, AFolderOthersMayChangeIsRefusedOnTheWayButNotAtTheEnd)
{
    struct Case
    {
        const char* name;
        bool needsRoot;
        void (*make)(const QByteArray& path);
    };
    const Case cases[] = {
        {"open to everyone", false, [](const QByteArray& path) { ASSERT_EQ(::chmod(path.constData(), 0777), 0); }},
        {"another user's", true, [](const QByteArray& path) { ASSERT_EQ(::chown(path.constData(), Other, gid_t(-1)), 0); }},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        for (int i = 1; i <= 4; ++i) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(i));
            fresh();
            c.make(native(level(i)));
            QByteArray problem;
            if (i < 4) {
                EXPECT_EQ(open(&problem), Folder::Refused);
                EXPECT_EQ(problem, native(level(i)) +
                                       " may be changed by users other than root and the installation's owner");
            } else {
                EXPECT_EQ(open(&problem), Folder::Opened) << problem.constData();
            }
        }
    }
    // Sticky, it keeps what is not others' own.
    ASSERT_EQ(::chmod(native(level(2)).constData(), 01777), 0);
    QByteArray problem;
    EXPECT_EQ(open(&problem), Folder::Opened) << problem.constData();
}

TEST_F(FolderWalkTest, AMissingNameAndAFileOnTheWayAreSaid)
{
    QByteArray problem;
    Folder folder;
    EXPECT_EQ(Folder::open(native(level(2) + QStringLiteral("/nothing/d")), _trusted, &folder, &problem),
              Folder::Missing);
    EXPECT_EQ(problem, native(level(2)) + "/nothing does not exist");
    TestFiles::write(level(2) + QStringLiteral("/file"), "x");
    EXPECT_EQ(Folder::open(native(level(2) + QStringLiteral("/file/d")), _trusted, &folder, &problem),
              Folder::Refused);
    EXPECT_EQ(problem, native(level(2)) + "/file is not a directory");
    EXPECT_EQ(Folder::open("relative/path", _trusted, &folder, &problem), Folder::Refused);
}

// What is opened to be changed is the very file that was looked at, and
// only a plain file or a folder is opened at all (never a FIFO or a device).
TEST_F(FolderWalkTest, ReopensOnlyTheFileItPinned)
{
    QByteArray problem;
    Folder folder;
    ASSERT_EQ(open(&problem, &folder), Folder::Opened) << problem.constData();
    TestFiles::write(level(4) + QStringLiteral("/file"), "x");
    ASSERT_EQ(::mkfifo(native(level(4) + QStringLiteral("/fifo")).constData(), 0600), 0);
    struct stat seen;
    const UniqueFd file = folder.pin("file", &seen);
    ASSERT_TRUE(file.valid());
    const UniqueFd opened = DaemonFiles::reopen(file.get(), seen);
    ASSERT_TRUE(opened.valid());
    struct stat now;
    ASSERT_EQ(::fstat(opened.get(), &now), 0);
    EXPECT_TRUE(DaemonFiles::sameFile(now, seen));
    EXPECT_EQ(::fcntl(opened.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    const UniqueFd fifo = folder.pin("fifo", &seen);
    ASSERT_TRUE(fifo.valid());
    EXPECT_FALSE(DaemonFiles::reopen(fifo.get(), seen).valid());
    EXPECT_EQ(errno, EINVAL);
}

// What is moved into the room is removed there whole, however deep, never
// through a link; the room goes with it.
TEST_F(FolderWalkTest, TheRoomRemovesADeepTreeAndFollowsNoLink)
{
    QByteArray problem;
    Folder folder;
    ASSERT_EQ(open(&problem, &folder), Folder::Opened) << problem.constData();
    const QString outside = TestFiles::write(level(1) + QStringLiteral("/outside"), "keep me");
    QString deep = level(4) + QStringLiteral("/tree");
    for (int depth = 0; depth < 100; ++depth, deep += QStringLiteral("/d")) {
        ASSERT_TRUE(QDir().mkdir(deep));
        TestFiles::write(deep + QStringLiteral("/file"), "x");
        ASSERT_TRUE(QFile::link(outside, deep + QStringLiteral("/link")));
    }
    ASSERT_TRUE(QFile::link(level(1), level(4) + QStringLiteral("/tree/up")));
    {
        Room room(folder);
        QByteArray inRoom;
        ASSERT_TRUE(room.take("tree", &inRoom));
        EXPECT_FALSE(QFileInfo::exists(level(4) + QStringLiteral("/tree")));
        EXPECT_TRUE(room.remove(inRoom));
        const struct stat& made = room.folder().status();
        EXPECT_EQ(made.st_uid, ::geteuid());
        EXPECT_EQ(made.st_mode & 07777, 0700u);
    }
    EXPECT_EQ(TestFiles::read(outside), QByteArray("keep me"));
    EXPECT_TRUE(QFileInfo(level(1)).isDir());
    EXPECT_EQ(QDir(level(4)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}
} // namespace
