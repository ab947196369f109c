// Root's hand-over of a daemon's names in a shared folder: what an earlier
// user of the daemon left at each is given to the daemon's user, removed or
// left, by the same rules as ever, and the rotated logs' pattern takes names
// byte for byte.
#include "HandOver.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using DaemonFiles::DaemonUser;
using DaemonFiles::HandOver;
using DaemonFiles::OwnName;

/// The daemon's user, one of its set, the user a restart stopped, and
/// another.
const uid_t User = 4242;
const gid_t Group = 4243;
const uid_t Stopped = 4343;
const uid_t Stranger = 5555;

struct stat statusOf(const QString& path)
{
    struct stat info = {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        info.st_mode = 0;
    return info;
}

class HandOverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make files of other users";
        ASSERT_TRUE(_root.isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(_root.path()).constData(), 0755), 0);
        // A shared folder as tmp/ is: sticky, the web server's group's.
        ASSERT_TRUE(QDir().mkdir(shared()));
        ASSERT_EQ(::chmod(QFile::encodeName(shared()).constData(), 01777), 0);
        _outside = TestFiles::write(_root.filePath(QStringLiteral("precious")), "keep me");
        ASSERT_EQ(::chmod(QFile::encodeName(_outside).constData(), 0755), 0);
        _user.uid = User;
        _user.gid = Group;
        _user.name = "daemon";
        _user.set = {0, User};
        _user.stopped = true;
        _user.stoppedUid = Stopped;
    }

    QString shared() const { return _root.filePath(QStringLiteral("shared")); }
    QString at(const char* name) const { return shared() + QLatin1Char('/') + QLatin1String(name); }
    QList<QByteArray> run(const std::vector<OwnName>& names) const
    {
        QList<QByteArray> said;
        HandOver(_user).run(names, &said);
        return said;
    }
    OwnName own(const char* name, bool keep = true) const
    {
        return {QFile::encodeName(shared()), name, QByteArray(), false, keep};
    }

    QTemporaryDir _root;
    QString _outside;
    DaemonUser _user;
};

void file(const QString& path, uid_t uid, mode_t mode)
{
    TestFiles::write(path, "x");
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), uid, 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Each kind of leftover at a name to keep, and at one only ever removed (a
// key file): given (its user and group the daemon's, its mode but others'
// access and the execute and set-id bits), removed, or left as it is.
TEST_F(HandOverTest, EachLeftoverIsGivenRemovedOrLeft)
{
    enum Outcome { Given, Removed, Left };
    const struct
    {
        const char* name;
        bool keep;
        std::function<void(const QString& path, const QString& outside)> make;
        Outcome outcome;
    } cases[] = {
        {"root's file", true, [](const QString& p, const QString&) { file(p, 0, 04755); }, Given},
        {"the stopped user's file", true, [](const QString& p, const QString&) { file(p, Stopped, 0666); }, Given},
        {"a stranger's file", true, [](const QString& p, const QString&) { file(p, Stranger, 0600); }, Removed},
        {"a file with two names", true,
         [](const QString& p, const QString&) {
             file(p, 0, 0644);
             ASSERT_TRUE(::link(QFile::encodeName(p).constData(), QFile::encodeName(p + ".other").constData()) == 0);
         },
         Removed},
        {"the user's link to a root file", true,
         [](const QString& p, const QString& outside) {
             ASSERT_TRUE(QFile::link(outside, p));
             ASSERT_EQ(::lchown(QFile::encodeName(p).constData(), User, Group), 0);
         },
         Removed},
        {"root's FIFO", true, [](const QString& p, const QString&) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0666), 0); },
         Removed},
        {"a stranger's folder", true,
         [](const QString& p, const QString&) {
             ASSERT_TRUE(QDir().mkpath(p + "/inside"));
             ASSERT_EQ(::chown(QFile::encodeName(p).constData(), Stranger, 0), 0);
         },
         Removed},
        {"the user's folder", true,
         [](const QString& p, const QString&) {
             ASSERT_TRUE(QDir().mkdir(p));
             ASSERT_EQ(::chown(QFile::encodeName(p).constData(), User, 0), 0);
         },
         Left},
        {"the user's file", true, [](const QString& p, const QString&) { file(p, User, 0777); }, Left},
        {"root's key file", false, [](const QString& p, const QString&) { file(p, 0, 0600); }, Removed},
        {"the user's key file", false, [](const QString& p, const QString&) { file(p, User, 0600); }, Left},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray name = "name" + QByteArray::number(++number);
        const QString path = at(name.constData());
        c.make(path, _outside);
        const struct stat before = statusOf(path);
        EXPECT_EQ(run({own(name.constData(), c.keep)}), QList<QByteArray>());
        const struct stat after = statusOf(path);
        switch (c.outcome) {
        case Given:
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_uid, User);
            EXPECT_EQ(after.st_gid, Group);
            EXPECT_EQ(after.st_mode & 07777, before.st_mode & 0660);
            break;
        case Removed:
            EXPECT_EQ(after.st_mode, 0u);
            break;
        case Left:
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            break;
        }
    }
    // Nothing reached through a name, nothing left behind but what was left.
    const struct stat precious = statusOf(_outside);
    EXPECT_EQ(precious.st_mode & 07777, 0755u);
    EXPECT_EQ(precious.st_uid, 0u);
    EXPECT_EQ(TestFiles::read(_outside), QByteArray("keep me"));
    EXPECT_TRUE(QDir(shared()).entryList({QStringLiteral(".daemonfiles-*")}, QDir::AllEntries | QDir::Hidden).isEmpty());
}

// The rotated logs "<log>_*": every name that begins so, whatever its other
// bytes, and no other.
TEST_F(HandOverTest, ThePatternTakesEveryNameThatBeginsWithItAndNoOther)
{
    const QList<QByteArray> taken = {"taskd_", "taskd_1", "taskd_\n*", "taskd_ a"};
    const QList<QByteArray> others = {"taskd", "taskd.log", "xtaskd_1", "Taskd_1", "taskd-1"};
    for (const QByteArray& name : taken + others) {
        const QByteArray path = QFile::encodeName(shared()) + '/' + name;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << name.constData();
        ::close(fd);
        ASSERT_EQ(::chown(path.constData(), Stranger, 0), 0);
    }
    EXPECT_EQ(run({{QFile::encodeName(shared()), "taskd_", QByteArray(), true, true}}), QList<QByteArray>());
    for (const QByteArray& name : taken)
        EXPECT_EQ(statusOf(QFile::decodeName(QFile::encodeName(shared()) + '/' + name)).st_mode, 0u) << name.constData();
    for (const QByteArray& name : others)
        EXPECT_NE(statusOf(QFile::decodeName(QFile::encodeName(shared()) + '/' + name)).st_mode, 0u) << name.constData();
}

// An id file names a semaphore only as the daemons write it.
TEST(SemaphoreIdTest, OnlyDigitsAndOneLineFeedNameASemaphore)
{
    const struct
    {
        QByteArray content;
        int id;
    } cases[] = {{"12", 12},           {"12\n", 12},       {"0", 0},    {"2147483647", 2147483647},
                 {"2147483648", -1},   {"12345678901", -1}, {"", -1},    {"\n", -1},
                 {"12\n\n", -1},       {"1 2", -1},         {"-1", -1},  {"+1", -1},
                 {QByteArray("12\0", 3), -1}};
    for (const auto& c : cases)
        EXPECT_EQ(DaemonFiles::semaphoreIdOf(c.content), c.id) << c.content.toHex().constData();
}

// A folder the walk refuses is said in one line, and nothing in it is done.
TEST_F(HandOverTest, AFolderReachedThroughAnotherUsersLinkIsSaidAndLeftAlone)
{
    file(at("taskd.log"), 0, 0644);
    const QString link = _root.filePath(QStringLiteral("logs"));
    ASSERT_TRUE(QFile::link(shared(), link));
    ASSERT_EQ(::lchown(QFile::encodeName(link).constData(), Stranger, 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(_root.path()).constData(), 01777), 0);
    const QList<QByteArray> said = run({{QFile::encodeName(link), "taskd.log", QByteArray(), false, true}});
    EXPECT_EQ(said, QList<QByteArray>{"cannot hand over the names in " + QFile::encodeName(link) +
                                      " to daemon: " + QFile::encodeName(link) + " is a symbolic link of uid 5555"});
    EXPECT_EQ(statusOf(at("taskd.log")).st_uid, 0u);
    // A folder that is not there holds nothing to hand over.
    EXPECT_EQ(run({{QFile::encodeName(_root.filePath(QStringLiteral("none"))), "x", QByteArray(), false, true}}),
              QList<QByteArray>());
}
} // namespace
