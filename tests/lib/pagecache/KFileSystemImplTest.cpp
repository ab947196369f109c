#include "KFileSystemImpl.h"
#include "ForkedChild.h"
#include "KFileTimeStamp.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}
} // namespace

TEST(KFileTimeStampTest, SetThenGetGivesTheTimeWithAccessTimeZero)
{
    QTemporaryDir dir;
    const QByteArray path = encoded(dir.filePath("entry"));
    writeFile(dir.filePath("entry"), "x");
    ASSERT_TRUE(KFileTimeStamp::setFileTimeStamp(path.constData(), 2000000000));
    EXPECT_EQ(KFileTimeStamp::getFileTimeStamp(path.constData()), 2000000000);
    struct stat info;
    ASSERT_EQ(::stat(path.constData(), &info), 0);
    EXPECT_EQ(info.st_atime, 0);
    EXPECT_EQ(KFileTimeStamp::getFileTimeStamp(&info), 2000000000);

    EXPECT_EQ(KFileTimeStamp::getFileTimeStamp(static_cast<const struct stat*>(nullptr)), -1);
    EXPECT_EQ(KFileTimeStamp::getFileTimeStamp(static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(KFileTimeStamp::getFileTimeStamp(encoded(dir.filePath("missing")).constData()), -1);
    EXPECT_FALSE(KFileTimeStamp::setFileTimeStamp(nullptr, 1));
    EXPECT_FALSE(KFileTimeStamp::setFileTimeStamp(encoded(dir.filePath("missing")).constData(), 1));
}

TEST(KFileSystemImplTest, MakePathCreatesMissingComponentsWithMode0774)
{
    QTemporaryDir dir;
    KFileSystemImpl fs;
    const QByteArray base = encoded(dir.path());
    const mode_t previous = ::umask(0);

    EXPECT_TRUE(fs.makePath(base + "/none", "/a/b").isNull());
    EXPECT_FALSE(QFile::exists(dir.filePath("none")));

    EXPECT_EQ(fs.makePath(base, "/a/b"), base + "/a/b");
    // Existing paths come back as the plain concatenation; empty components are skipped.
    EXPECT_EQ(fs.makePath(base, "/a/b"), base + "/a/b");
    EXPECT_EQ(fs.makePath(base, "/a//c/"), base + "/a/c");
    ::umask(previous);
    for (const char* sub : {"/a", "/a/b", "/a/c"}) {
        struct stat info;
        ASSERT_EQ(::stat((base + sub).constData(), &info), 0) << sub;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0774u) << sub;
    }
    // A component that is a file cannot become a directory.
    writeFile(dir.filePath("file"), "x");
    EXPECT_TRUE(fs.makePath(base, "/file/d").isNull());
}

TEST(KFileSystemImplTest, ReadFromFileGivesTheWholeFileOrNothing)
{
    QTemporaryDir dir;
    KFileSystemImpl fs;
    const QByteArray content(70000, 'q');
    writeFile(dir.filePath("full"), content);
    writeFile(dir.filePath("empty"), QByteArray());

    size_t size = 99;
    char* buffer = fs.readFromFile(encoded(dir.filePath("full")).constData(), &size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(QByteArray(buffer, int(size)), content);
    std::free(buffer);

    for (const char* name : {"empty", "missing"}) {
        size = 99;
        EXPECT_EQ(fs.readFromFile(encoded(dir.filePath(name)).constData(), &size), nullptr) << name;
        EXPECT_EQ(size, 0u) << name;
    }
    size = 99;
    EXPECT_EQ(fs.readFromFile(nullptr, &size), nullptr);
    EXPECT_EQ(size, 99u);
}

TEST(KFileSystemImplTest, FullReadAndWriteTransferEverythingOrNothing)
{
    KFileSystemImpl fs;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(fs.fullWrite(fds[1], "abc", 0), 0u);
    EXPECT_EQ(fs.fullWrite(fds[1], "abcdef", 6), 6u);
    char buffer[8] = {};
    EXPECT_EQ(fs.fullRead(fds[0], buffer, 0), 0u);
    EXPECT_EQ(fs.fullRead(fds[0], buffer, 4), 4u);
    EXPECT_EQ(QByteArray(buffer, 4), "abcd");
    ::close(fds[1]);
    // Two bytes left, then end of file: not the whole length.
    EXPECT_EQ(fs.fullRead(fds[0], buffer, 4), 0u);
    ::close(fds[0]);

    QTemporaryDir dir;
    writeFile(dir.filePath("f"), "x");
    EXPECT_TRUE(fs.checkAccess(encoded(dir.filePath("f")).constData()));
    EXPECT_FALSE(fs.checkAccess(encoded(dir.filePath("missing")).constData()));
}

namespace
{
void ignoreSignal(int) {}
} // namespace

TEST(KFileSystemImplTest, AWriteInterruptedAHundredTimesInARowGivesUp)
{
    // In a child: a timer interrupts a write into a full pipe again and again.
    const pid_t child = ::fork();
    if (child == 0) {
        int fds[2];
        if (::pipe(fds) != 0)
            ::_exit(2);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        char chunk[4096] = {};
        while (::write(fds[1], chunk, sizeof chunk) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
        struct sigaction action {};
        action.sa_handler = ignoreSignal; // no SA_RESTART: the write fails with EINTR
        ::sigaction(SIGALRM, &action, nullptr);
        itimerval every{{0, 1000}, {0, 1000}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
        KFileSystemImpl fs;
        const size_t written = fs.fullWrite(fds[1], chunk, 10);
        const int error = errno;
        ::_exit(written == 0 && error == EINTR ? 0 : 1);
    }
    const int code = ForkedChild::wait(child, 30000);
    ASSERT_NE(code, ForkedChild::TimedOut) << "the write did not give up";
    EXPECT_EQ(code, 0);
}
