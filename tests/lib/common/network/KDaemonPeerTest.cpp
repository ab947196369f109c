// Who may answer at a daemon's socket: root and this process's user; another
// user listening at the name is refused with one warning naming the path and
// its uid, and a descriptor the system cannot tell about is refused too.
#include "KDaemonPeer.h"

#include "OutsiderListener.h"
#include "TestLogCapture.h"
#include "TransportTestSupport.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(KDaemonPeerTest, ThisProcesssOwnUserIsADaemonAndSaysNothing)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    TestLogCapture log;
    uid_t uid = 12345;
    EXPECT_TRUE(KDaemonPeer::isDaemon(pair[0], &uid));
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_TRUE(KDaemonPeer::check(pair[0], QStringLiteral("/pair"), log.id()));
    EXPECT_TRUE(log.text().isEmpty());
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(KDaemonPeerTest, WhatIsNoConnectedSocketIsRefused)
{
    TestLogCapture log;
    // A socket never connected has no peer; a pipe is no socket at all.
    const int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    for (int fd : {unconnected, pipeEnds[0], -1}) {
        uid_t uid = 0;
        EXPECT_FALSE(KDaemonPeer::isDaemon(fd, &uid)) << fd;
        EXPECT_EQ(uid, uid_t(-1)) << fd;
    }
    EXPECT_FALSE(KDaemonPeer::check(pipeEnds[0], QStringLiteral("/tmp/x.sock"), log.id()));
    const QStringList lines = log.linesWith(QStringLiteral("/tmp/x.sock"));
    ASSERT_EQ(lines.size(), 1) << log.text().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("WARNING]"))) << lines.first().toStdString();
    ::close(unconnected);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(KDaemonPeerTest, AnotherUserListeningAtTheNameIsRefusedWithOneWarning)
{
    if (!OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
    const QString path = dir.filePath(QStringLiteral("nca_apd.sock"));
    OutsiderListener outsider({path});
    ASSERT_TRUE(outsider.ready());

    TestLogCapture log;
    const int fd = TransportTest::connectUnix(path);
    ASSERT_GE(fd, 0);
    uid_t uid = 0;
    EXPECT_FALSE(KDaemonPeer::isDaemon(fd, &uid));
    EXPECT_EQ(uid, OutsiderListener::Uid);
    EXPECT_FALSE(KDaemonPeer::check(fd, path, log.id()));
    ::close(fd);
    const QStringList lines = log.linesWith(path);
    ASSERT_EQ(lines.size(), 1) << log.text().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("WARNING]"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("user 65534"))) << lines.first().toStdString();
    EXPECT_EQ(log.text().count(QLatin1Char('\n')), 1) << log.text().toStdString();

    ASSERT_TRUE(outsider.stop());
    EXPECT_EQ(outsider.connections(), 1);
    EXPECT_EQ(outsider.received(), 0);
}
