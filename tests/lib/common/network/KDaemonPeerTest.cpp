// Who may answer at a daemon's socket: a user of that daemon's set (root,
// the installation's owner, the user declared for the daemon), whatever
// program it runs; another user listening at the name is refused with one
// warning naming the path and its uid, however often it is asked, and a
// descriptor the system cannot tell about is refused too.
#include "KDaemonPeer.h"
#include "KDaemonUsers.h"
#include "KDaemonUsersTesting.h"

#include "DaemonStandin.h"
#include "OutsiderListener.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TransportTestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(KDaemonPeerTest, RootIsADaemonAndSaysNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    KDaemonUsers::take(QString());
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
    KDaemonUsers::take(QString());
    OutsiderListener outsider({path});
    ASSERT_TRUE(outsider.ready());

    TestLogCapture log;
    // A client that reconnects at every check (as the node agent does) says
    // so once while the same listener answers.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = TransportTest::connectUnix(path);
        ASSERT_GE(fd, 0);
        uid_t uid = 0;
        EXPECT_FALSE(KDaemonPeer::isDaemon(fd, KDaemonPeer::Apd, &uid));
        EXPECT_EQ(uid, OutsiderListener::Uid);
        EXPECT_FALSE(KDaemonPeer::check(fd, path, KDaemonPeer::Apd, log.id()));
        ::close(fd);
    }
    const QStringList lines = log.linesWith(path);
    ASSERT_EQ(lines.size(), 1) << log.text().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("WARNING]"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("user 65534"))) << lines.first().toStdString();
    EXPECT_EQ(log.text().count(QLatin1Char('\n')), 1) << log.text().toStdString();
    ASSERT_TRUE(outsider.stop());
    EXPECT_EQ(outsider.connections(), 3);
    EXPECT_EQ(outsider.received(), 0);

    // Another listener (another process) at the name is said again.
    QFile::remove(path);
    OutsiderListener second({path});
    ASSERT_TRUE(second.ready());
    const int fd = TransportTest::connectUnix(path);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(KDaemonPeer::check(fd, path, KDaemonPeer::Apd, log.id()));
    ::close(fd);
    EXPECT_EQ(log.linesWith(path).size(), 2) << log.text().toStdString();
    ASSERT_TRUE(second.stop());
}


namespace
{
/// An installation whose root, bin/ and tmp/ let another user run the
/// programs and listen in tmp/, with `declaration` as its
/// etc/kovo_daemon_users.conf (none when null) and etc/ of user `owner`.
void prepare(const TestInstallation& install, const char* declaration, uid_t owner = 0)
{
    ASSERT_TRUE(install.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("tmp"))).constData(), 01777), 0);
    if (declaration) {
        install.writeFile(QStringLiteral("etc/kovo_daemon_users.conf"), declaration);
        ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("etc/kovo_daemon_users.conf"))).constData(),
                          0644),
                  0);
    }
    ASSERT_EQ(::chown(QFile::encodeName(install.path(QStringLiteral("etc"))).constData(), owner, gid_t(-1)), 0);
    ASSERT_TRUE(DaemonStandin::install(install.path(QStringLiteral("bin/taskd"))));
    ASSERT_TRUE(DaemonStandin::install(install.path(QStringLiteral("tmp/helper"))));
}
} // namespace

// A process is daemon P when its user is in P's set, whatever it runs: the
// installation's program run by a user outside the set is no daemon, and a
// process of the declared user is one whatever file it runs or name it gives
// itself. The declaration of one program says nothing of the others.
TEST(KDaemonPeerTest, AProcessIsTheDaemonWhenItsUserIsInTheDaemonsSet)
{
    const passwd* web = ::getpwnam("www-data");
    if (!OutsiderListener::isPossible() || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const uid_t www = web->pw_uid;
    const uid_t other = OutsiderListener::Uid;
    const struct
    {
        const char* what;
        const char* declaration;
        uid_t owner;
        std::vector<uid_t> taskd;  // the users taken for taskd besides root
        std::vector<uid_t> eventd; // and for eventd
    } setups[] = {
        {"an installation of root's, nothing declared", nullptr, 0, {}, {}},
        {"an installation of root's, taskd declared for the web server's user", "taskd=www-data\n", 0, {www}, {}},
        {"an installation of another user's, nothing declared", nullptr, other, {other}, {other}},
        {"an installation of another user's, eventd declared for the web server's user", "eventd=www-data\n", other,
         {other}, {other, www}},
        {"an invalid declaration takes root and the owner alone", "taskd=www-data\neventd=www-data \n", 0, {}, {}},
    };
    const struct
    {
        const char* what;
        const char* file;
        QByteArray comm;
        uid_t uid;
        gid_t gid;
    } peers[] = {
        {"root running the helper", "tmp/helper", {}, 0, 0},
        {"the web server's user running the installation's taskd", "bin/taskd", {}, www, web->pw_gid},
        {"the web server's user running a helper named taskd", "tmp/helper", "taskd", www, web->pw_gid},
        {"another user running the installation's taskd", "bin/taskd", {}, other, other},
    };
    const auto forget = qScopeGuard([] { KDaemonUsers::take(QString()); });
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.what);
        TestInstallation install;
        prepare(install, setup.declaration, setup.owner);
        if (HasFatalFailure())
            return;
        const QString problem = KDaemonUsers::take(install.path(QStringLiteral("etc")));
        EXPECT_EQ(problem.isEmpty(), QByteArray(setup.what).startsWith("an invalid") == false)
            << problem.toStdString();
        for (const auto& peer : peers) {
            SCOPED_TRACE(peer.what);
            const QString socket = install.path(QStringLiteral("tmp/nca_taskd.sock"));
            QFile::remove(socket);
            DaemonStandin standin({install.path(QLatin1String(peer.file)), {}, peer.uid, peer.gid, peer.comm,
                                   QString(), {socket}});
            ASSERT_TRUE(standin.ready());
            const auto taken = [&](const std::vector<uid_t>& users) {
                return peer.uid == 0 || std::find(users.begin(), users.end(), peer.uid) != users.end();
            };
            EXPECT_EQ(KDaemonPeer::processUser(standin.pid()), peer.uid);
            EXPECT_EQ(KDaemonPeer::isDaemonUser(peer.uid, KDaemonPeer::Taskd), taken(setup.taskd));
            EXPECT_EQ(KDaemonPeer::isDaemonUser(peer.uid, KDaemonPeer::Eventd), taken(setup.eventd));
            const int fd = TransportTest::connectUnix(socket);
            ASSERT_GE(fd, 0);
            uid_t uid = 12345;
            EXPECT_EQ(KDaemonPeer::isDaemon(fd, KDaemonPeer::Taskd, &uid), taken(setup.taskd));
            EXPECT_EQ(uid, peer.uid);
            EXPECT_EQ(KDaemonPeer::isDaemon(fd, KDaemonPeer::Eventd), taken(setup.eventd));
            ::close(fd);
            ASSERT_TRUE(standin.stop());
            EXPECT_EQ(standin.received(), 0);
        }
    }
}

// What the program file is, where bin/ lies or who may write it says nothing
// of who is the daemon: an upgrade in place (a new file at bin/taskd), a
// linked bin/ and a bin/ the group can write leave the declared user's taskd
// taken, and a process of the web server's user refused where it is not
// declared.
TEST(KDaemonPeerTest, TheProgramsFilesChangeNothing)
{
    const passwd* web = ::getpwnam("www-data");
    if (!OutsiderListener::isPossible() || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const auto forget = qScopeGuard([] { KDaemonUsers::take(QString()); });
    using Change = std::function<bool(const TestInstallation&)>;
    const struct
    {
        const char* what;
        Change change;
    } changes[] = {
        {"nothing changed", [](const TestInstallation&) { return true; }},
        {"an upgrade in place: a new file at bin/taskd",
         [](const TestInstallation& i) {
             const QString program = i.path(QStringLiteral("bin/taskd"));
             return DaemonStandin::install(program + QStringLiteral(".new")) &&
                    ::rename(QFile::encodeName(program + QStringLiteral(".new")).constData(),
                             QFile::encodeName(program).constData()) == 0;
         }},
        {"a linked bin/",
         [](const TestInstallation& i) {
             return QDir().rename(i.path(QStringLiteral("bin")), i.path(QStringLiteral("bin.real"))) &&
                    QFile::link(i.path(QStringLiteral("bin.real")), i.path(QStringLiteral("bin")));
         }},
        {"a bin/ the group can write",
         [](const TestInstallation& i) {
             return ::chmod(QFile::encodeName(i.path(QStringLiteral("bin"))).constData(), 0775) == 0;
         }},
    };
    for (const bool declared : {true, false}) {
        for (const auto& c : changes) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(declared ? "taskd declared for the web server's user" : "nothing declared");
            TestInstallation install;
            prepare(install, declared ? "taskd=www-data\n" : nullptr);
            if (HasFatalFailure())
                return;
            ASSERT_EQ(KDaemonUsers::take(install.path(QStringLiteral("etc"))), QString());
            const QString socket = install.path(QStringLiteral("tmp/nca_taskd.sock"));
            DaemonStandin taskd({install.path(QStringLiteral("bin/taskd")), {}, web->pw_uid, web->pw_gid, {},
                                 QString(), {socket}});
            ASSERT_TRUE(taskd.ready());
            ASSERT_TRUE(c.change(install));
            const int fd = TransportTest::connectUnix(socket);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(KDaemonPeer::isDaemon(fd, KDaemonPeer::Taskd), declared);
            ::close(fd);
            ASSERT_TRUE(taskd.stop());
        }
    }
}

// Being this process's own user counts for nothing: a worker of the web
// server's user takes a listener of its own user for the event daemon only
// when the event daemon is declared for that user.
TEST(KDaemonPeerTest, TheCallersOwnUserIsADaemonOnlyWhenDeclared)
{
    const passwd* web = ::getpwnam("www-data");
    if (!OutsiderListener::isPossible() || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    for (const char* declaration : {static_cast<const char*>(nullptr), "taskd=www-data\n", "eventd=www-data\n"}) {
        SCOPED_TRACE(declaration ? declaration : "nothing declared");
        TestInstallation install;
        prepare(install, declaration);
        if (HasFatalFailure())
            return;
        const QString etc = install.path(QStringLiteral("etc"));
        const pid_t caller = ForkedChild::start([&]() {
            if (::setgroups(0, nullptr) != 0 || ::setgid(web->pw_gid) != 0 || ::setuid(web->pw_uid) != 0)
                return 99;
            if (!KDaemonUsers::take(etc).isEmpty() || KDaemonUsers::taken().owner != 0)
                return 98;
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                return 97;
            return (KDaemonPeer::isDaemon(pair[0], KDaemonPeer::Eventd) ? 1 : 0) |
                   (KDaemonPeer::isDaemon(pair[0], KDaemonPeer::Taskd) ? 2 : 0);
        });
        const int expected = !declaration ? 0 : QByteArray(declaration).startsWith("eventd") ? 1 : 2;
        EXPECT_EQ(ForkedChild::wait(caller, 60000), expected);
    }
}

namespace
{
std::atomic<qint64> s_now{1000000000000};
qint64 testClock()
{
    return s_now.load();
}
} // namespace

// A check asks the declaration as the file is now: a listener of the web
// server's user taken for taskd while the file declares it is refused, with
// one warning, once the file no longer does and the next look (a second
// after the last one) found it out; and taken again once it does again.
TEST(KDaemonPeerTest, ACheckTakesTheDeclarationAsTheFileIsNow)
{
    const passwd* web = ::getpwnam("www-data");
    if (!OutsiderListener::isPossible() || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const auto restore = qScopeGuard([] {
        KDaemonUsersTesting::setClock(nullptr);
        KDaemonUsers::take(QString());
    });
    KDaemonUsersTesting::setClock(testClock);
    TestInstallation install;
    prepare(install, "taskd=www-data\n");
    if (HasFatalFailure())
        return;
    ASSERT_EQ(KDaemonUsers::take(install.path(QStringLiteral("etc"))), QString());
    const QString socket = install.path(QStringLiteral("tmp/nca_taskd.sock"));
    DaemonStandin taskd({install.path(QStringLiteral("bin/taskd")), {}, web->pw_uid, web->pw_gid, {}, QString(),
                         {socket}});
    ASSERT_TRUE(taskd.ready());
    TestLogCapture log;
    const auto checked = [&]() {
        const int fd = TransportTest::connectUnix(socket);
        EXPECT_GE(fd, 0);
        const bool taken = KDaemonPeer::check(fd, socket, KDaemonPeer::Taskd, log.id());
        ::close(fd);
        return taken;
    };
    const auto declare = [&](const QByteArray& content) {
        const QString file = install.path(QStringLiteral("etc/kovo_daemon_users.conf"));
        install.writeFile(QStringLiteral("etc/kovo_daemon_users.conf.new"), content);
        ASSERT_EQ(::rename(QFile::encodeName(file + QStringLiteral(".new")).constData(),
                           QFile::encodeName(file).constData()),
                  0);
    };
    EXPECT_TRUE(checked());

    declare("eventd=www-data\n");
    s_now += 999999999;
    EXPECT_TRUE(checked());
    s_now += 1;
    EXPECT_FALSE(checked());
    EXPECT_FALSE(checked());
    const QStringList lines = log.linesWith(socket);
    ASSERT_EQ(lines.size(), 1) << log.text().toStdString();
    EXPECT_TRUE(lines.first().contains(
        QStringLiteral("it is answered by user %1, not by the taskd daemon of this node").arg(web->pw_uid)))
        << lines.first().toStdString();

    declare("taskd=www-data\n");
    s_now += 1000000000;
    EXPECT_TRUE(checked());
    ASSERT_TRUE(taskd.stop());
    EXPECT_EQ(taskd.received(), 0);
}
