// Who holds a file open, from /proc: a process with a descriptor of it (but
// one ignored), found once whatever name the file has now; and how a refusal
// names a holder: a daemon of the installation with the command that stops
// it, any other process by pid, name and user.
#include "ForkedChild.h"
#include "Holders.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace DaemonFiles;

FileId idOf(const QByteArray& path)
{
    struct stat status = {};
    ::stat(path.constData(), &status);
    return FileId{status.st_dev, status.st_ino};
}

TEST(HoldersTest, AProcessHoldingTheFileIsFoundButOneIgnored)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray held = QFile::encodeName(TestFiles::write(dir.filePath(QStringLiteral("held.db")), "x"));
    const QByteArray free = QFile::encodeName(TestFiles::write(dir.filePath(QStringLiteral("free.db")), "y"));
    ForkedChild::Gate open;
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ForkedChild::start([&]() {
        open.closeReadEnd();
        ::close(release[1]);
        const int fd = ::open(held.constData(), O_RDONLY);
        open.open();
        char byte;
        const bool released = ::read(release[0], &byte, 1) >= 0;
        return fd >= 0 && released ? 0 : 1;
    });
    open.closeWriteEnd();
    ::close(release[0]);
    ASSERT_TRUE(open.waitOpen(30000));
    // Its name has changed since: the file is what counts.
    const QByteArray moved = held + ".moved";
    ASSERT_EQ(::rename(held.constData(), moved.constData()), 0);

    std::vector<std::vector<Holder>> found = holdersOf({idOf(moved), idOf(free)}, {});
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(found[0].size(), 1u);
    EXPECT_EQ(found[0][0].pid, holder);
    EXPECT_EQ(found[0][0].uid, ::geteuid());
    EXPECT_TRUE(found[1].empty());
    found = holdersOf({idOf(moved)}, {holder});
    EXPECT_TRUE(found[0].empty());

    ::close(release[1]);
    EXPECT_EQ(ForkedChild::wait(holder, 30000), 0);
    EXPECT_TRUE(holdersOf({idOf(moved)}, {})[0].empty());
}

TEST(HoldersTest, ADaemonOfTheInstallationIsNamedWithTheCommandThatStopsIt)
{
    QTemporaryDir install;
    ASSERT_TRUE(install.isValid());
    const QByteArray root = QFile::encodeName(install.path());
    Holder holder;
    holder.pid = 4242;
    holder.uid = 0;
    holder.name = "taskd";
    holder.program = root + "/bin/taskd";
    EXPECT_EQ(describe(holder, root), "taskd (pid 4242, user root): stop it with " + root + "/bin/taskd.sh stop");
    holder.program = root + "/bin/eventd (deleted)";
    holder.name = "Eventd";
    EXPECT_EQ(describe(holder, root), "eventd (pid 4242, user root): stop it with " + root + "/bin/eventd.sh stop");
    holder.program = root + "/bin/nca";
    holder.name = "nca";
    EXPECT_EQ(describe(holder, root), "nca (pid 4242, user root): stop it with kill -TERM 4242");
    // A program of the same name elsewhere is no daemon of the installation.
    holder.program = "/usr/bin/taskd";
    holder.name = "taskd";
    holder.uid = 4040404;
    EXPECT_EQ(describe(holder, root), "pid 4242 (taskd, user uid 4040404): end it");
    holder.name = "a b\n";
    EXPECT_EQ(describe(holder, root), "pid 4242 ($'a b\\n', user uid 4040404): end it");
}
} // namespace
