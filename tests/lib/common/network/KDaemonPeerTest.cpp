// Who may answer at a daemon's socket: root, this process's user and the
// users the installation names (the owner of its etc/, the web server's user
// of that owner's global directives file); another user listening at the name
// is refused with one warning naming the path and its uid, and a descriptor
// the system cannot tell about is refused too.
#include "KDaemonPeer.h"

#include "DaemonStandin.h"
#include "OutsiderListener.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TransportTestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(KDaemonPeerTest, ThisProcesssOwnUserIsADaemonAndSaysNothing)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    TestLogCapture log;
    uid_t uid = 12345;
    EXPECT_TRUE(KDaemonPeer::isDaemon(pair[0], KDaemonPeer::Taskd, &uid));
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_TRUE(KDaemonPeer::check(pair[0], QStringLiteral("/pair"), KDaemonPeer::Taskd, log.id()));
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
        EXPECT_FALSE(KDaemonPeer::isDaemon(fd, KDaemonPeer::Taskd, &uid)) << fd;
        EXPECT_EQ(uid, uid_t(-1)) << fd;
    }
    EXPECT_FALSE(KDaemonPeer::check(pipeEnds[0], QStringLiteral("/tmp/x.sock"), KDaemonPeer::Taskd, log.id()));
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
    EXPECT_FALSE(KDaemonPeer::isDaemon(fd, KDaemonPeer::Apd, &uid));
    EXPECT_EQ(uid, OutsiderListener::Uid);
    EXPECT_FALSE(KDaemonPeer::check(fd, path, KDaemonPeer::Apd, log.id()));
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
        {"the last of two values counts, as the daemons read the file",
         [&](const TestInstallation& i) {
             i.setGlobalDirective("kovo.httpd_uid", "33");
             i.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                         i.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini")) + "\nkovo.httpd_uid=\"" +
                             otherText + "\" ; the web server\n");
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
        {"a last value that is no user names no one, whatever came before",
         [&](const TestInstallation& i) {
             i.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                         "kovo.httpd_uid=" + otherText + "\nkovo.httpd_uid=www-data\n; kovo.httpd_uid=33\n");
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
        if (!install.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini")).contains("kovo.httpd_uid"))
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
        // A user the installation names is a daemon's user; the listener,
        // which runs no program of the installation, is no daemon all the same.
        EXPECT_EQ(KDaemonPeer::isDaemonUser(other), c.answers);
        uid_t uid = 0;
        EXPECT_FALSE(KDaemonPeer::isDaemon(fd, KDaemonPeer::Taskd, &uid));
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
    EXPECT_FALSE(KDaemonPeer::isDaemon(fd, KDaemonPeer::Taskd));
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

namespace
{
/// The control script's copy of the rule, run over the installation by root
/// or, when given, as `user`: whether process `pid` of user `uid` is its taskd.
bool controlScriptTakes(const TestInstallation& install, pid_t pid, uid_t uid, const QString& user = QString())
{
    QStringList command{QStringLiteral("bash"), QStringLiteral("-c"),
                        QStringLiteral("DAEMON_PROGRAM=taskd; . \"$1\" && daemon_runs_program \"$2\" \"$3\""),
                        QStringLiteral("bash"), install.path(QStringLiteral("share/daemon_control.sh")),
                        QString::number(pid), QString::number(uid)};
    if (!user.isEmpty())
        command = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), user, QStringLiteral("--")} + command;
    QProcess bash;
    bash.start(command.first(), command.mid(1));
    return bash.waitForFinished(60000) && bash.exitStatus() == QProcess::NormalExit && bash.exitCode() == 0;
}
} // namespace

// Another user's process is the daemon only while it runs the installation's
// own program: bin/taskd itself, a file only root or the owner can write in a
// bin/ only they can write. A name, an argv[0], a link or a copy of the
// program is not it, whoever runs it. The rule, the peer check on a socket
// and the control script's copy of the rule say the same for each.
TEST(KDaemonPeerTest, AnotherUsersProcessIsTheDaemonOnlyWhileItRunsTheInstallationsOwnProgram)
{
    const passwd* web = ::getpwnam("www-data");
    if (!OutsiderListener::isPossible() || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    install.setGlobalDirective("kovo.httpd_uid", QByteArray::number(web->pw_uid));
    ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
    const QString tmp = install.path(QStringLiteral("tmp"));
    ASSERT_EQ(::chmod(QFile::encodeName(tmp).constData(), 01777), 0);
    const QString program = install.path(QStringLiteral("bin/taskd"));
    ASSERT_TRUE(DaemonStandin::install(program));
    // What the web server's user can make of its own in the shared folder: a
    // copy of any program, one anyone can write named as the daemon, a link to
    // it.
    const QString copy = tmp + QStringLiteral("/helper");
    const QString open = tmp + QStringLiteral("/taskd");
    const QString link = tmp + QStringLiteral("/links/taskd");
    ASSERT_TRUE(DaemonStandin::install(copy) && DaemonStandin::install(open, 0777));
    ASSERT_TRUE(QDir().mkpath(tmp + QStringLiteral("/links")) && QFile::link(copy, link));
    for (const QString& path : {copy, open})
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), web->pw_uid, web->pw_gid), 0);

    const uid_t www = web->pw_uid;
    const uid_t other = OutsiderListener::Uid;
    const struct
    {
        const char* what;
        QString file;
        QByteArray argv0;
        QByteArray comm;
        uid_t uid;
        gid_t gid;
        const char* writable; // made writable by the group for the case
        bool daemon;
    } cases[] = {
        {"the installation's program run by the web server's user", program, {}, {}, www, web->pw_gid, nullptr, true},
        {"the installation's program run by root", program, {}, {}, 0, 0, nullptr, true},
        {"a process of the web server's user that names itself taskd", copy, {}, "taskd", www, web->pw_gid, nullptr,
         false},
        {"argv[0] set to the daemon's name", copy, "taskd", {}, www, web->pw_gid, nullptr, false},
        {"a link named taskd to another program", link, "taskd", {}, www, web->pw_gid, nullptr, false},
        {"a copy of the program that anyone can write (0777) named taskd", open, "taskd", {}, www, web->pw_gid, nullptr, false},
        {"the installation's program run by a user the installation does not name", program, {}, {}, other, other,
         nullptr, false},
        {"the installation's program while the group may write it", program, {}, {}, www, web->pw_gid, "bin/taskd",
         false},
        {"the installation's program while the group may write bin/", program, {}, {}, www, web->pw_gid, "bin",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString socket = tmp + QStringLiteral("/nca_taskd.sock");
        QFile::remove(socket);
        if (c.writable) {
            ASSERT_EQ(::chmod(QFile::encodeName(install.path(QLatin1String(c.writable))).constData(), 0775), 0);
        }
        const auto restore = qScopeGuard([&] {
            if (c.writable)
                ::chmod(QFile::encodeName(install.path(QLatin1String(c.writable))).constData(), 0755);
            KDaemonPeer::trustInstallation(QString());
        });
        ASSERT_EQ(KDaemonPeer::trustInstallation(install.path(QStringLiteral("etc"))), QString());
        DaemonStandin standin({c.file, c.argv0, c.uid, c.gid, c.comm, QString(), {socket}});
        ASSERT_TRUE(standin.ready());
        EXPECT_EQ(KDaemonPeer::processUser(standin.pid()), c.uid);
        EXPECT_EQ(KDaemonPeer::isDaemonProcess(standin.pid(), c.uid, KDaemonPeer::Taskd), c.daemon);
        // Of another daemon's program it is not, whoever runs it.
        EXPECT_EQ(KDaemonPeer::isDaemonProcess(standin.pid(), c.uid, KDaemonPeer::Apd), c.uid == 0);
        EXPECT_EQ(controlScriptTakes(install, standin.pid(), c.uid), c.daemon);
        const int fd = TransportTest::connectUnix(socket);
        ASSERT_GE(fd, 0);
        uid_t uid = 12345;
        EXPECT_EQ(KDaemonPeer::isDaemon(fd, KDaemonPeer::Taskd, &uid), c.daemon);
        EXPECT_EQ(uid, c.uid);
        ::close(fd);
        ASSERT_TRUE(standin.stop());
        EXPECT_EQ(standin.received(), 0);
    }
}

// The installation's owner can replace its programs anyway: a process of the
// owner is taken at its user by a caller that may not examine it (one of a
// third user, the web server's, say), and told by its program by one that
// may (root). The control script's copy of the rule does the same.
TEST(KDaemonPeerTest, AProcessOfTheOwnerIsTakenAtItsUserByACallerThatMayNotExamineIt)
{
    const passwd* web = ::getpwnam("www-data");
    if (!OutsiderListener::isPossible() || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    install.setGlobalDirective("kovo.httpd_uid", QByteArray::number(web->pw_uid));
    const uid_t owner = OutsiderListener::Uid;
    ASSERT_TRUE(give(install, "etc", owner, 0755));
    ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
    const QString tmp = install.path(QStringLiteral("tmp"));
    ASSERT_EQ(::chmod(QFile::encodeName(tmp).constData(), 01777), 0);
    ASSERT_TRUE(DaemonStandin::install(install.path(QStringLiteral("bin/taskd"))));
    ASSERT_TRUE(DaemonStandin::install(tmp + QStringLiteral("/helper")));
    DaemonStandin daemon({install.path(QStringLiteral("bin/taskd")), {}, owner, owner, {}, QString(), {}});
    DaemonStandin named({tmp + QStringLiteral("/helper"), {}, owner, owner, "taskd", QString(), {}});
    ASSERT_TRUE(daemon.ready() && named.ready());

    // Root looks.
    ASSERT_EQ(KDaemonPeer::trustInstallation(install.path(QStringLiteral("etc"))), QString());
    const auto forget = qScopeGuard([] { KDaemonPeer::trustInstallation(QString()); });
    ASSERT_EQ(KDaemonPeer::installationOwner(), owner);
    EXPECT_TRUE(KDaemonPeer::isDaemonProcess(daemon.pid(), owner, KDaemonPeer::Taskd));
    EXPECT_FALSE(KDaemonPeer::isDaemonProcess(named.pid(), owner, KDaemonPeer::Taskd));
    EXPECT_TRUE(controlScriptTakes(install, daemon.pid(), owner));
    EXPECT_FALSE(controlScriptTakes(install, named.pid(), owner));

    // The web server's user may not.
    const QString etc = install.path(QStringLiteral("etc"));
    const pid_t caller = ForkedChild::start([&]() {
        if (::setgroups(0, nullptr) != 0 || ::setgid(web->pw_gid) != 0 || ::setuid(web->pw_uid) != 0)
            return 99;
        if (!KDaemonPeer::trustInstallation(etc).isEmpty() || KDaemonPeer::installationOwner() != owner)
            return 98;
        return (KDaemonPeer::isDaemonProcess(daemon.pid(), owner, KDaemonPeer::Taskd) ? 1 : 0) |
               (KDaemonPeer::isDaemonProcess(named.pid(), owner, KDaemonPeer::Taskd) ? 2 : 0);
    });
    EXPECT_EQ(ForkedChild::wait(caller, 60000), 3);
    for (const DaemonStandin* process : {&daemon, &named})
        EXPECT_TRUE(controlScriptTakes(install, process->pid(), owner, QStringLiteral("www-data")));
    EXPECT_TRUE(daemon.stop());
    EXPECT_TRUE(named.stop());
}
