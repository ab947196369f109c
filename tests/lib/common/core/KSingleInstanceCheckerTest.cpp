#include "DaemonStandin.h"
#include "FdCapture.h"
#include "KDaemonPidFile.h"
#include "KSingleInstanceChecker.h"
#include "OtherUserLocks.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <pwd.h>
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
    // Whoever else could open the file could hold a lock on it: the owner's alone.
    const QString lock = _dir.filePath(QStringLiteral("lock.sem"));
    TestFiles::write(lock, "");
    ::chmod(QFile::encodeName(lock).constData(), 0664);
    {
        KSingleInstanceChecker checker(QStringLiteral("lock.sem"));
        EXPECT_TRUE(checker.markAsRunning());
    }
    EXPECT_EQ(modeOf(lock), mode_t(0600));

    // A link planted at the path is not followed: the file it names keeps its
    // mode, and the name gets a lock file of our own.
    const QString target = _dir.filePath(QStringLiteral("precious"));
    TestFiles::write(target, "data");
    ::chmod(QFile::encodeName(target).constData(), 0600);
    const QString planted = _dir.filePath(QStringLiteral("planted.sem"));
    ASSERT_TRUE(QFile::link(target, planted));
    FdCapture err(2);
    KSingleInstanceChecker checker(QStringLiteral("planted.sem"));
    EXPECT_TRUE(checker.markAsRunning());
    EXPECT_EQ(modeOf(target), mode_t(0600));
    EXPECT_EQ(TestFiles::read(target), QByteArray("data"));
    EXPECT_FALSE(QFileInfo(planted).isSymLink());
    EXPECT_EQ(modeOf(planted), mode_t(0600));
    EXPECT_EQ(err.text(), QByteArray());
    KSingleInstanceChecker second(QStringLiteral("planted.sem"));
    EXPECT_FALSE(second.markAsRunning());
}

TEST_F(KSingleInstanceCheckerTest, AMissingDirectoryIsLoggedAsAWarningAndTheDaemonRuns)
{
    qputenv("KOVO_TMPDIR", QFile::encodeName(_dir.filePath(QStringLiteral("missing"))));
    FdCapture err(2);
    KSingleInstanceChecker checker(QStringLiteral("single_eventd.sem"));
    EXPECT_TRUE(checker.markAsRunning());
    const QByteArray logged = err.text();
    EXPECT_TRUE(logged.contains("KSingleInstanceChecker:: Failed to open lock file: " +
                                QFile::encodeName(_dir.filePath(QStringLiteral("missing/single_eventd.sem"))) +
                                " ( No such file or directory )"))
        << logged.constData();
    EXPECT_TRUE(logged.contains("invalid file descriptor (-1) for file")) << logged.constData();
    EXPECT_EQ(logged.count("WARNING]"), 2) << logged.constData();
    EXPECT_FALSE(logged.contains("ERROR")) << logged.constData();

    // A pid file, the one lock no daemon runs without, refuses instead.
    auto pidFile = KSingleInstanceChecker::pidFile(_dir.filePath(QStringLiteral("missing/daemon.pid")));
    EXPECT_FALSE(pidFile->markAsRunning());
    EXPECT_EQ(pidFile->holderPid(), 0);
    EXPECT_EQ(pidFile->problem(),
              QStringLiteral("cannot open the pid file %1 (No such file or directory)")
                  .arg(_dir.filePath(QStringLiteral("missing/daemon.pid"))));
}

TEST_F(KSingleInstanceCheckerTest, APidFileNamesItsHolderToTheStartItRefusesWhileItRuns)
{
    const QString path = _dir.filePath(QStringLiteral("daemon.pid"));
    // A pid left by a daemon that died names no one to its successor.
    TestFiles::write(path, "999999");
    ::chmod(QFile::encodeName(path).constData(), 0644);
    auto first = KSingleInstanceChecker::pidFile(path);
    ASSERT_TRUE(first->markAsRunning());
    EXPECT_EQ(TestFiles::read(path), QByteArray());
    EXPECT_EQ(modeOf(path), mode_t(0600));

    // Still starting up: refused, with no id to name yet.
    auto early = KSingleInstanceChecker::pidFile(path);
    EXPECT_FALSE(early->markAsRunning());
    EXPECT_EQ(early->holderPid(), 0);

    const qint64 self = qint64(::getpid());
    ASSERT_TRUE(first->writePid(self));
    EXPECT_EQ(TestFiles::read(path), QByteArray::number(self));
    auto second = KSingleInstanceChecker::pidFile(path);
    EXPECT_FALSE(second->markAsRunning());
    EXPECT_EQ(second->holderPid(), self);
    EXPECT_FALSE(second->writePid(1));
    EXPECT_EQ(TestFiles::read(path), QByteArray::number(self));

    // The holder's file naming a process that has ended: refused, naming no one.
    const pid_t ended = ForkedChild::start([] { return 0; });
    ASSERT_EQ(ForkedChild::wait(ended), 0);
    ASSERT_TRUE(first->writePid(ended));
    auto third = KSingleInstanceChecker::pidFile(path);
    EXPECT_FALSE(third->markAsRunning());
    EXPECT_EQ(third->holderPid(), 0);

    // The holder gone, the next start takes the same file over.
    first.reset();
    auto fourth = KSingleInstanceChecker::pidFile(path);
    EXPECT_TRUE(fourth->markAsRunning());
    fourth->removePidFile();
    EXPECT_FALSE(QFile::exists(path));
}

namespace
{
/// One kind of lock file, as a daemon takes it.
struct LockKind
{
    const char* name;
    const char* file;
    /// The mode an older installation left the file with.
    mode_t leftMode;
    /// The daemon's program, whose lock it is.
    KDaemonPeer::Program program;
    std::function<std::unique_ptr<KSingleInstanceChecker>(const QString& path)> make;
};

const LockKind kinds[] = {
    {"PidFile", "daemon.pid", 0644, KDaemonPeer::Taskd,
     [](const QString& path) { return KSingleInstanceChecker::pidFile(path, KDaemonPeer::Taskd); }},
    {"LockFile", "single_eventd.sem", 0660, KDaemonPeer::Eventd,
     [](const QString&) {
         return std::make_unique<KSingleInstanceChecker>(QStringLiteral("single_eventd.sem"), KDaemonPeer::Eventd);
     }},
};
} // namespace

TEST_F(KSingleInstanceCheckerTest, NoLockOfAnotherUserStopsAStart)
{
    if (!OtherUserLocks::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    // The directory is shared with that user, as an installation's tmp/ is
    // with the web server's group.
    ASSERT_EQ(::chmod(QFile::encodeName(_dir.path()).constData(), 01777), 0);
    for (const LockKind& kind : kinds) {
        for (const OtherUserLocks::Hold hold : {OtherUserLocks::ReadOnly, OtherUserLocks::OwnFile}) {
            SCOPED_TRACE(std::string(kind.name) + (hold == OtherUserLocks::ReadOnly ? " read-only" : " own file"));
            const QString path = _dir.filePath(QLatin1String(kind.file));
            QFile::remove(path);
            if (hold == OtherUserLocks::ReadOnly) {
                // Left by an earlier daemon, readable by everyone.
                TestFiles::write(path, "999999");
                ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), kind.leftMode | 0004), 0);
            }
            OtherUserLocks other(path, hold);
            ASSERT_TRUE(other.held());

            FdCapture err(2);
            auto checker = kind.make(path);
            EXPECT_TRUE(checker->markAsRunning()) << err.text().constData();
            // The name is a file of ours now, which that user cannot even open.
            struct stat info;
            ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
            EXPECT_EQ(info.st_uid, ::geteuid());
            EXPECT_EQ(info.st_mode & 07777, mode_t(0600));
            EXPECT_FALSE(OtherUserLocks::canOpen(path, O_RDONLY));
            // And the lock still keeps a second daemon out.
            auto second = kind.make(path);
            EXPECT_FALSE(second->markAsRunning());
            EXPECT_EQ(other.release(), 0);
        }
    }
}

// A daemon may run as the user the installation beside the temporary
// directory declares for it: its lock on a file of its own keeps root's start
// out, and the file stays that user's, whatever program the holder runs. Only
// on a plain file with one link that no one else can write, and only while a
// process of a user of the daemon's set holds it: the same lock of the web
// server's user where the daemon is not declared for it, or of any user not
// declared, is a leftover, which is replaced as ever.
TEST_F(KSingleInstanceCheckerTest, ALockedFileOfAnotherDaemonUserOfTheNodeKeepsTheStartOut)
{
    const passwd* web = ::getpwnam("www-data");
    if (!OtherUserLocks::isPossible() || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const QString tmp = _dir.filePath(QStringLiteral("tmp"));
    const QString etc = _dir.filePath(QStringLiteral("etc"));
    const QString bin = _dir.filePath(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(tmp) && QDir().mkpath(etc) && QDir().mkpath(bin));
    // kovo.httpd_uid names no daemon's user.
    TestFiles::write(etc + QStringLiteral("/KovoGlobalDirectives.ini"),
                     "kovo.httpd_uid=" + QByteArray::number(web->pw_uid) + "\n");
    const QString declaration = etc + QStringLiteral("/kovo_daemon_users.conf");
    for (const QString& dir : {_dir.path(), etc, bin})
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(tmp).constData(), 01777), 0);
    qputenv("KOVO_TMPDIR", QFile::encodeName(tmp));
    const QString copy = tmp + QStringLiteral("/helper");
    ASSERT_TRUE(DaemonStandin::install(copy));
    enum Program { Installed, Copy };
    enum Change { None, OpenToAll, SecondLink };
    const struct
    {
        const char* who;
        Program run;
        bool daemonsName; // named as the daemon: its comm and argv[0]
        uid_t uid;
        gid_t gid;
        Change change;
        bool declared; // the daemon declared for the web server's user
        bool recorded; // root's control script started it (its record names it)
        bool keepsOut;
    } holders[] = {
        {"the web server's user's daemon", Installed, false, web->pw_uid, web->pw_gid, None, true, false, true},
        {"a process of the web server's user named as the daemon", Copy, true, web->pw_uid, web->pw_gid, None, true,
         false, true},
        {"any process of the web server's user", Copy, false, web->pw_uid, web->pw_gid, None, true, false, true},
        {"the web server's user's daemon, not declared", Installed, false, web->pw_uid, web->pw_gid, None, false,
         false, false},
        {"the daemon root's control script started as the web server's user, no longer declared", Installed, false,
         web->pw_uid, web->pw_gid, None, false, true, true},
        {"the daemon's program run by a user the installation does not declare", Installed, false,
         OtherUserLocks::Uid, OtherUserLocks::Uid, None, true, false, false},
        {"the web server's user's daemon with a file anyone can write", Installed, false, web->pw_uid, web->pw_gid,
         OpenToAll, true, false, false},
        {"the web server's user's daemon with a file of two links", Installed, false, web->pw_uid, web->pw_gid,
         SecondLink, true, false, false},
    };
    for (const LockKind& kind : kinds) {
        const QString program = bin + QLatin1Char('/') + QLatin1String(KDaemonPeer::programName(kind.program));
        ASSERT_TRUE(DaemonStandin::install(program));
        for (const auto& holder : holders) {
            SCOPED_TRACE(std::string(kind.name) + ", " + holder.who);
            const QString path = tmp + QLatin1Char('/') + QLatin1String(kind.file);
            const QString link = tmp + QStringLiteral("/second-link");
            QFile::remove(path);
            QFile::remove(link);
            const QByteArray name(KDaemonPeer::programName(kind.program));
            TestFiles::write(declaration, holder.declared ? name + "=www-data\n" : QByteArray());
            ASSERT_EQ(::chmod(QFile::encodeName(declaration).constData(), 0644), 0);
            DaemonStandin held({holder.run == Installed ? program : copy, holder.daemonsName ? name : QByteArray(),
                                holder.uid, holder.gid, holder.daemonsName ? name : QByteArray(), path, {}});
            ASSERT_TRUE(held.ready());
            const QString control = _dir.filePath(QStringLiteral("var/control/0"));
            const QString record = control + QLatin1Char('/') + QLatin1String(KDaemonPidFile::pidName(kind.program)) +
                                   QStringLiteral(".started");
            QFile::remove(record);
            if (holder.recorded) {
                ASSERT_TRUE(QDir().mkpath(control));
                ASSERT_EQ(::chmod(QFile::encodeName(control).constData(), 0700), 0);
                TestFiles::write(record, QByteArray::number(held.pid()) + ' ' +
                                             QByteArray::number(KDaemonPidFile::startTime(held.pid())) + ' ' +
                                             QByteArray::number(holder.uid) + '\n');
                ASSERT_EQ(::chmod(QFile::encodeName(record).constData(), 0600), 0);
            }
            if (holder.change == OpenToAll) {
                ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);
            } else if (holder.change == SecondLink) {
                ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()), 0);
            }
            const QByteArray content = TestFiles::read(path);
            FdCapture err(2);
            auto checker = kind.make(path);
            EXPECT_EQ(checker->markAsRunning(), !holder.keepsOut) << err.text().constData();
            struct stat info;
            ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
            if (holder.keepsOut) {
                EXPECT_EQ(info.st_uid, holder.uid);
                EXPECT_EQ(TestFiles::read(path), content);
                if (QLatin1String(kind.name) == QLatin1String("PidFile")) {
                    EXPECT_EQ(checker->holderPid(), qint64(held.pid()));
                }
            } else {
                EXPECT_EQ(info.st_uid, ::geteuid());
            }
            checker.reset();
            EXPECT_TRUE(held.stop());
        }
    }
}
