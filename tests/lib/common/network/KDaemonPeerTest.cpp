// Who may answer at a daemon's socket: root, this process's user and the
// users the installation names (the owner of its etc/, the web server's user
// of that owner's global directives file); another user listening at the name
// is refused with one warning naming the path and its uid, and a descriptor
// the system cannot tell about is refused too.
#include "KDaemonPeer.h"

#include "OutsiderListener.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TransportTestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <functional>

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

namespace
{
/// The users the installation's control script takes for its daemons besides
/// root, as "<owner> <web server's user>" ("-" for none).
QString usersOfTheControlScript(const TestInstallation& install)
{
    QProcess bash;
    bash.start(QStringLiteral("bash"),
               {QStringLiteral("-c"), QStringLiteral(". \"$1\" && daemon_installation_users"), QStringLiteral("bash"),
                install.path(QStringLiteral("share/daemon_control.sh"))});
    if (!bash.waitForFinished(60000) || bash.exitCode() != 0)
        return QStringLiteral("failed: ") + QString::fromLocal8Bit(bash.readAllStandardError());
    return QString::fromLatin1(bash.readAllStandardOutput().trimmed());
}

QString userText(uid_t uid)
{
    return uid == uid_t(-1) ? QStringLiteral("-") : QString::number(uid);
}

/// chown and chmod of a path of the installation; false when either failed.
bool give(const TestInstallation& install, const char* relative, uid_t uid, mode_t mode)
{
    const QByteArray path = QFile::encodeName(install.path(QLatin1String(relative)));
    return ::chown(path.constData(), uid, gid_t(-1)) == 0 && ::chmod(path.constData(), mode) == 0;
}
} // namespace

TEST(KDaemonPeerTest, TheInstallationsOwnerAndItsWebServerUserAnswerOnlyWhenNoOneElseCouldHaveNamedThem)
{
    if (!OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
    const QString path = dir.filePath(QStringLiteral("nca_taskd.sock"));
    OutsiderListener listener({path});
    ASSERT_TRUE(listener.ready());
    const uid_t other = OutsiderListener::Uid;
    const QByteArray otherText = QByteArray::number(other);

    const struct
    {
        const char* what;
        std::function<bool(const TestInstallation&)> prepare;
        bool answers;
        uid_t owner;
        uid_t webServer;
        const char* problem; // a part of the text handed back, or null for none
    } cases[] = {
        {"a fresh installation of root's names another web server's user", [](const TestInstallation&) { return true; },
         false, 0, 33, nullptr},
        {"root's global directives name the user as the web server's",
         [&](const TestInstallation& i) {
             i.setGlobalDirective("kovo.httpd_uid", otherText);
             return true;
         },
         true, 0, other, nullptr},
        {"the first of two values counts, as the daemons read the file",
         [&](const TestInstallation& i) {
             i.setGlobalDirective("kovo.httpd_uid", "\"" + otherText + "\" ; the web server");
             i.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                         i.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini")) + "\nkovo.httpd_uid=33\n");
             return true;
         },
         true, 0, other, nullptr},
        {"a quoted value with blanks and a comment",
         [&](const TestInstallation& i) {
             i.setGlobalDirective("kovo.httpd_uid", " \"" + otherText + "\" ; the web server");
             return true;
         },
         true, 0, other, nullptr},
        {"a line whose quote is not closed is left out",
         [&](const TestInstallation& i) {
             i.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                         "kovo.node_id=0\n  kovo.httpd_uid = \"33\n\tkovo.httpd_uid = " + otherText + "\r\n");
             return true;
         },
         true, 0, other, nullptr},
        {"a first value that is no user names no one, whatever follows",
         [&](const TestInstallation& i) {
             i.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                         "; kovo.httpd_uid=33\nkovo.httpd_uid=www-data\nkovo.httpd_uid=" + otherText + "\n");
             return true;
         },
         false, 0, uid_t(-1), nullptr},
        {"root's uid, or the largest, names no one",
         [&](const TestInstallation& i) {
             i.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), "kovo.httpd_uid=4294967295\n");
             return true;
         },
         false, 0, uid_t(-1), nullptr},
        {"a global directives file the group can write names no one",
         [&](const TestInstallation& i) {
             i.setGlobalDirective("kovo.httpd_uid", otherText);
             return give(i, "etc/KovoGlobalDirectives.ini", 0, 0664);
         },
         false, 0, uid_t(-1), "KovoGlobalDirectives.ini is not a plain file that only root or the owner"},
        {"a global directives file of the user's own names no one",
         [&](const TestInstallation& i) {
             i.setGlobalDirective("kovo.httpd_uid", otherText);
             return give(i, "etc/KovoGlobalDirectives.ini", other, 0644);
         },
         false, 0, uid_t(-1), "KovoGlobalDirectives.ini is not a plain file that only root or the owner"},
        {"a link at the global directives file's name names no one",
         [&](const TestInstallation& i) {
             const QString real = i.path(QStringLiteral("share/globals.ini"));
             i.writeFile(QStringLiteral("share/globals.ini"), "kovo.httpd_uid=" + otherText + "\n");
             return QFile::remove(i.path(QStringLiteral("etc/KovoGlobalDirectives.ini"))) &&
                    QFile::link(real, i.path(QStringLiteral("etc/KovoGlobalDirectives.ini")));
         },
         false, 0, uid_t(-1), "KovoGlobalDirectives.ini is not a plain file"},
        {"the user owns etc/ (the installation is the user's)",
         [&](const TestInstallation& i) { return give(i, "etc", other, 0755); }, true, other, 33, nullptr},
        {"an etc/ of the user's that the group can write is nobody's",
         [&](const TestInstallation& i) { return give(i, "etc", other, 0775); }, false, uid_t(-1), uid_t(-1),
         "/etc can be written by others than its owner"},
        {"a root's etc/ that everyone can write is nobody's, nor are the users its files name",
         [&](const TestInstallation& i) {
             i.setGlobalDirective("kovo.httpd_uid", otherText);
             return give(i, "etc", 0, 0757);
         },
         false, uid_t(-1), uid_t(-1), "/etc can be written by others than its owner"},
        {"an installation root the group can write is nobody's: etc/ could be swapped",
         [&](const TestInstallation& i) {
             i.setGlobalDirective("kovo.httpd_uid", otherText);
             return ::chmod(QFile::encodeName(i.root()).constData(), 0770) == 0;
         },
         false, uid_t(-1), uid_t(-1), "can be written by others than its owner"},
        {"an installation root of the user's holding root's etc/ is nobody's",
         [&](const TestInstallation& i) {
             i.setGlobalDirective("kovo.httpd_uid", otherText);
             return ::chown(QFile::encodeName(i.root()).constData(), other, gid_t(-1)) == 0;
         },
         false, uid_t(-1), uid_t(-1), "neither root nor the owner of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestInstallation install;
        ASSERT_TRUE(c.prepare(install));
        // The user the install step would name is the web server's (33 on
        // Debian); the cases above name the outsider instead, or not.
        if (!install.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini")).contains("kovo.httpd_uid="))
            install.setGlobalDirective("kovo.httpd_uid", "33");
        const QString problem = KDaemonPeer::trustInstallation(install.path(QStringLiteral("etc")));
        if (c.problem)
            EXPECT_TRUE(problem.contains(QLatin1String(c.problem))) << problem.toStdString();
        else
            EXPECT_EQ(problem, QString());
        EXPECT_EQ(KDaemonPeer::installationOwner(), c.owner);
        EXPECT_EQ(KDaemonPeer::webServerUser(), c.webServer);
        // The control scripts, which act as a running daemon's user, take the same users.
        EXPECT_EQ(usersOfTheControlScript(install), userText(c.owner) + QLatin1Char(' ') + userText(c.webServer));
        const int fd = TransportTest::connectUnix(path);
        ASSERT_GE(fd, 0);
        uid_t uid = 0;
        EXPECT_EQ(KDaemonPeer::isDaemon(fd, &uid), c.answers);
        EXPECT_EQ(uid, other);
        ::close(fd);
        // Whatever came before, an installation of root's own is root's and
        // this process's alone.
        ::chown(QFile::encodeName(install.root()).constData(), 0, gid_t(-1));
        ::chmod(QFile::encodeName(install.root()).constData(), 0700);
    }

    // Forgotten: the outsider is nobody again.
    EXPECT_EQ(KDaemonPeer::trustInstallation(QString()), QString());
    EXPECT_EQ(KDaemonPeer::installationOwner(), uid_t(-1));
    EXPECT_EQ(KDaemonPeer::webServerUser(), uid_t(-1));
    const int fd = TransportTest::connectUnix(path);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(KDaemonPeer::isDaemon(fd));
    ::close(fd);
    ASSERT_TRUE(listener.stop());
    EXPECT_EQ(listener.received(), 0);
}

TEST(KDaemonPeerTest, AMissingInstallationNamesNoOneAndSaysNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_EQ(KDaemonPeer::trustInstallation(dir.filePath(QStringLiteral("etc"))), QString());
    EXPECT_EQ(KDaemonPeer::installationOwner(), uid_t(-1));
    // An etc/ without the global directives file: its owner only.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("etc")));
    ASSERT_EQ(::chmod(QFile::encodeName(dir.filePath(QStringLiteral("etc"))).constData(), 0755), 0);
    EXPECT_EQ(KDaemonPeer::trustInstallation(dir.filePath(QStringLiteral("etc"))), QString());
    EXPECT_EQ(KDaemonPeer::installationOwner(), ::geteuid());
    EXPECT_EQ(KDaemonPeer::webServerUser(), uid_t(-1));
    KDaemonPeer::trustInstallation(QString());
}
