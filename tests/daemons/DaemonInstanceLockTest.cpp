// The one-daemon lock of each daemon program, against what another local
// user can do in the installation's shared tmp/; and the start by hand that
// the READMEs show, as the control script sees it and beside a daemon of a
// declared user.
#include "DaemonBinaries.h"
#include "DaemonStandin.h"
#include "DaemonStoreNode.h"
#include "OtherUserLocks.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QThread>

#include <csignal>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <vector>

namespace
{
const int LongWaitMs = 60000;

/// A refused start says why in one line; the event daemon then ends with the
/// line that says its start failed, and nothing else.
void expectOneRefusal(const QByteArray& said, const char* program)
{
    const QList<QByteArray> lines = said.trimmed().split('\n');
    if (QByteArray(program) == "eventd") {
        EXPECT_EQ(lines.size(), 2) << said.constData();
        EXPECT_TRUE(lines.last().trimmed().endsWith("ERROR] Failed to start EventdService")) << said.constData();
    } else {
        EXPECT_EQ(lines.size(), 1) << said.constData();
    }
    EXPECT_TRUE(said.endsWith('\n')) << said.constData();
}

struct Daemon
{
    const char* program;
    /// The arguments of a foreground start, given the installation.
    std::function<QStringList(const TestInstallation&)> arguments;
    /// The files in tmp/ whose lock keeps a second daemon out; the first is
    /// its pid file.
    QStringList lockFiles;
};

QString ini(const TestInstallation& install, const char* name)
{
    return install.path(QStringLiteral("etc/") + QLatin1String(name));
}

const QList<Daemon>& daemons()
{
    static const QList<Daemon> all{
        {"taskd",
         [](const TestInstallation& i) { return QStringList{"-e", "-f", ini(i, "taskd.ini")}; },
         {QStringLiteral("taskd.pid")}},
        {"eventd",
         [](const TestInstallation& i) { return QStringList{"-e", ini(i, "eventd.ini")}; },
         {QStringLiteral("eventd.pid"), QStringLiteral("single_eventd.sem")}},
        {"apd",
         [](const TestInstallation& i) { return QStringList{"-e", ini(i, "apd.ini")}; }, {QStringLiteral("apd.pid")}},
        {"nca",
         [](const TestInstallation& i) { return QStringList{ini(i, "nca.ini"), "-e"}; }, {QStringLiteral("nca.pid")}},
    };
    return all;
}

bool waitUntil(const std::function<bool()>& condition, int ms = LongWaitMs)
{
    return TestWait::waitUntil(condition, ms);
}

QProcessEnvironment environmentOf(const TestInstallation& install)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KOVO_TMPDIR"), install.path(QStringLiteral("tmp")));
    env.remove(QStringLiteral("KOVO_LOG_STDERR"));
    return env;
}

/// A process that ended, whose id a file left behind may still hold.
QByteArray endedPid()
{
    QProcess process;
    process.start(QStringLiteral("true"), QStringList());
    process.waitForFinished(LongWaitMs);
    return QByteArray::number(process.processId());
}

class Running
{
public:
    ~Running()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    QProcess process;
};
} // namespace

TEST(DaemonInstanceLockTest, NoLockOfAnotherUserOnItsFilesStopsAStart)
{
    if (!OtherUserLocks::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    for (const Daemon& daemon : daemons()) {
        for (const OtherUserLocks::Hold hold : {OtherUserLocks::ReadOnly, OtherUserLocks::OwnFile}) {
            SCOPED_TRACE(std::string(daemon.program) + (hold == OtherUserLocks::ReadOnly ? ", files left readable"
                                                                                          : ", files of the other user"));
            TestInstallation install;
            ASSERT_TRUE(install.isValid());
            // tmp/ is shared with the web server's group; the other user stands for it.
            ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("tmp"))).constData(), 01777), 0);

            std::vector<std::unique_ptr<OtherUserLocks>> held;
            for (const QString& name : daemon.lockFiles) {
                const QString path = install.path(QStringLiteral("tmp/") + name);
                if (hold == OtherUserLocks::ReadOnly) {
                    // What a daemon that stopped left, readable by others as it was made.
                    TestFiles::write(path, endedPid());
                    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
                }
                held.push_back(std::make_unique<OtherUserLocks>(path, hold));
                ASSERT_TRUE(held.back()->held()) << name.toStdString();
            }

            Running daemonProcess;
            QProcess& process = daemonProcess.process;
            process.setProcessEnvironment(environmentOf(install));
            process.start(daemonBinary(daemon.program), daemon.arguments(install));
            ASSERT_TRUE(process.waitForStarted(LongWaitMs));
            const QString pidFile = install.path(QStringLiteral("tmp/") + daemon.lockFiles.first());
            const QByteArray pid = QByteArray::number(process.processId());
            // Its pid file is written once its start-up came through the locks.
            EXPECT_TRUE(waitUntil([&] {
                return process.state() == QProcess::NotRunning || TestFiles::read(pidFile) == pid;
            })) << "no pid file";
            ASSERT_EQ(process.state(), QProcess::Running)
                << process.readAllStandardError().constData() << process.readAllStandardOutput().constData();
            EXPECT_EQ(TestFiles::read(pidFile), pid);

            // Its files are its own now, and the other user cannot open them.
            for (const QString& name : daemon.lockFiles) {
                const QString path = install.path(QStringLiteral("tmp/") + name);
                struct stat info;
                ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << name.toStdString();
                EXPECT_EQ(info.st_uid, ::geteuid()) << name.toStdString();
                EXPECT_EQ(info.st_mode & 07777, mode_t(0600)) << name.toStdString();
                EXPECT_FALSE(OtherUserLocks::canOpen(path, O_RDONLY)) << name.toStdString();
            }

            // The lock still keeps a second daemon out, naming the first.
            QProcess second;
            second.setProcessEnvironment(environmentOf(install));
            second.start(daemonBinary(daemon.program), daemon.arguments(install));
            ASSERT_TRUE(second.waitForFinished(LongWaitMs));
            EXPECT_EQ(second.exitCode(), 1);
            const QByteArray refusal = second.readAllStandardError() + second.readAllStandardOutput();
            EXPECT_TRUE(refusal.contains(QByteArray(daemon.program) + " is already running (pid " + pid + ")"))
                << refusal.constData();
            expectOneRefusal(refusal, daemon.program);

            ::kill(pid_t(process.processId()), SIGTERM);
            ASSERT_TRUE(process.waitForFinished(LongWaitMs));
            EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
            for (auto& holder : held)
                EXPECT_EQ(holder->release(), 0);
        }
    }
}

// A daemon of this node may run as the user declared for it (the web
// server's user, say): root's start of the same program is refused as a
// second start of its own would be, and leaves that daemon's file alone,
// whatever that user's process runs. Where nothing is declared for it, the
// web server's user's lock stops no start, nor does a user not declared
// running the program.
TEST(DaemonInstanceLockTest, ARunningDaemonOfTheWebServersUserKeepsRootsStartOut)
{
    const passwd* web = ::getpwnam("www-data");
    if (!OtherUserLocks::isPossible() || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const struct
    {
        uid_t uid;
        gid_t gid;
        bool program;  // runs the installation's program of the daemon
        bool declared; // the daemon is declared for the web server's user
        bool refused;
    } holders[] = {{web->pw_uid, web->pw_gid, true, true, true},
                   {web->pw_uid, web->pw_gid, false, true, true},
                   {web->pw_uid, web->pw_gid, true, false, false},
                   {OtherUserLocks::Uid, OtherUserLocks::Uid, true, true, false}};
    for (const Daemon& daemon : daemons()) {
        for (const auto& holder : holders) {
            SCOPED_TRACE(std::string(daemon.program) + ", user " + std::to_string(holder.uid) +
                         (holder.program ? ", the program" : ", another process") +
                         (holder.declared ? ", declared for the web server's user" : ", nothing declared"));
            TestInstallation install;
            ASSERT_TRUE(install.isValid());
            install.setGlobalDirective("kovo.httpd_uid", QByteArray::number(web->pw_uid));
            if (holder.declared) {
                install.writeFile(QStringLiteral("etc/kovo_daemon_users.conf"),
                                  QByteArray(daemon.program) + "=www-data\n");
                ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("etc/kovo_daemon_users.conf")))
                                      .constData(),
                                  0644),
                          0);
            }
            ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("tmp"))).constData(), 01777), 0);
            const QString pidFile = install.path(QStringLiteral("tmp/") + daemon.lockFiles.first());
            const QString program = install.path(QStringLiteral("bin/") + QLatin1String(daemon.program));
            ASSERT_TRUE(DaemonStandin::install(program));
            std::unique_ptr<DaemonStandin> standin;
            std::unique_ptr<DaemonFileHolder> other;
            if (holder.program)
                standin.reset(new DaemonStandin({program, {}, holder.uid, holder.gid, {}, pidFile, {}}));
            else
                other.reset(new DaemonFileHolder(pidFile, holder.uid, holder.gid));
            ASSERT_TRUE(standin ? standin->ready() : other->ready());
            const QByteArray heldPid = QByteArray::number(standin ? standin->pid() : other->pid());

            Running daemonProcess;
            QProcess& process = daemonProcess.process;
            process.setProcessEnvironment(environmentOf(install));
            process.start(daemonBinary(daemon.program), daemon.arguments(install));
            ASSERT_TRUE(process.waitForStarted(LongWaitMs));
            struct stat info;
            if (holder.refused) {
                ASSERT_TRUE(process.waitForFinished(LongWaitMs));
                EXPECT_EQ(process.exitCode(), 1);
                const QByteArray refusal = process.readAllStandardError();
                EXPECT_TRUE(refusal.contains(QByteArray(daemon.program) + " is already running (pid " + heldPid + ")"))
                    << refusal.constData();
                ASSERT_EQ(::lstat(QFile::encodeName(pidFile).constData(), &info), 0);
                EXPECT_EQ(info.st_uid, holder.uid);
                EXPECT_EQ(TestFiles::read(pidFile), heldPid);
            } else {
                const QByteArray pid = QByteArray::number(process.processId());
                EXPECT_TRUE(waitUntil([&] {
                    return process.state() == QProcess::NotRunning || TestFiles::read(pidFile) == pid;
                })) << "no pid file";
                ASSERT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().constData();
                ASSERT_EQ(::lstat(QFile::encodeName(pidFile).constData(), &info), 0);
                EXPECT_EQ(info.st_uid, ::geteuid());
                ::kill(pid_t(process.processId()), SIGTERM);
                ASSERT_TRUE(process.waitForFinished(LongWaitMs));
                EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
            }
            EXPECT_TRUE(standin ? standin->stop() : other->release() == 0);
        }
    }
}

TEST(DaemonInstanceLockTest, TheStartByHandTheReadmeShowsIsSeenByTheControlScript)
{
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    ASSERT_TRUE(QFile::link(daemonBinary("eventd"), install.path(QStringLiteral("bin/eventd"))));
    const auto script = [&](const QString& command, QByteArray* out = nullptr) {
        QProcess control;
        control.start(install.path(QStringLiteral("bin/eventd.sh")), {command});
        if (!control.waitForFinished(LongWaitMs))
            return -1;
        if (out)
            *out = control.readAllStandardOutput();
        return control.exitCode();
    };

    // As the READMEs show it, with <install> filled in.
    Running byHand;
    QProcess& shell = byHand.process;
    shell.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    const QString root = install.root();
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"), QStringLiteral("(export KOVO_TMPDIR=%1/tmp; exec -a Eventd %1/bin/eventd -e "
                                                      "%1/etc/eventd.ini)")
                                           .arg(root)});
    ASSERT_TRUE(shell.waitForStarted(LongWaitMs));
    const QString pidFile = install.path(QStringLiteral("tmp/Eventd.pid"));
    ASSERT_TRUE(waitUntil([&] { return shell.state() == QProcess::NotRunning || !TestFiles::read(pidFile).isEmpty(); }));
    ASSERT_EQ(shell.state(), QProcess::Running) << shell.readAllStandardError().constData();
    const QByteArray pid = TestFiles::read(pidFile);

    QByteArray said;
    EXPECT_EQ(script(QStringLiteral("status"), &said), 0);
    EXPECT_EQ(said, "eventd is running (pid " + pid + ")\n");

    // The lock that makes starts and stops take turns is the daemon user's
    // alone too: another user's directory and lock file at its place hold
    // neither (the script would otherwise wait for them, then give up).
    // The lock file an older script left readable by everyone is held too.
    std::vector<std::unique_ptr<OtherUserLocks>> other;
    if (OtherUserLocks::isPossible()) {
        ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("tmp"))).constData(), 01777), 0);
        const QString left = install.path(QStringLiteral("tmp/.Eventd.lock"));
        TestFiles::write(left, QByteArray());
        ASSERT_EQ(::chmod(QFile::encodeName(left).constData(), 0644), 0);
        other.push_back(std::make_unique<OtherUserLocks>(left, OtherUserLocks::ReadOnly));
        other.push_back(std::make_unique<OtherUserLocks>(install.path(QStringLiteral("tmp/.control.%1/Eventd.lock").arg(::geteuid())),
                                                         OtherUserLocks::OwnDirectoryAndFile));
        for (const auto& holder : other)
            ASSERT_TRUE(holder->held());
        qputenv("DAEMON_STOP_WAIT", "1");
        qputenv("DAEMON_START_WAIT", "1");
    }
    EXPECT_EQ(script(QStringLiteral("start"), &said), 0);
    EXPECT_EQ(said, "eventd is already running (pid " + pid + ")\n");
    qunsetenv("DAEMON_STOP_WAIT");
    qunsetenv("DAEMON_START_WAIT");
    for (const auto& holder : other) {
        EXPECT_EQ(holder->release(), 0);
    }
    EXPECT_EQ(script(QStringLiteral("stop"), &said), 0);
    EXPECT_EQ(said, "eventd stopped\n");
    EXPECT_TRUE(shell.waitForFinished(LongWaitMs));
    EXPECT_EQ(shell.exitCode(), 0);
    EXPECT_EQ(script(QStringLiteral("status")), 3);
}

namespace
{
/// Starts `program` of `install` with `arguments` as user `uid` (group
/// `gid`, no other groups), in `environment`; its exit code, -1 when it
/// still runs after the wait (it is then killed), with what it said on its
/// standard output and error.
int runAs(uid_t uid, gid_t gid, const QString& program, const QStringList& arguments,
          const QProcessEnvironment& environment, QByteArray& error, int waitMs = LongWaitMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("setpriv"),
                  QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
                              QStringLiteral("--clear-groups"), QStringLiteral("--"), program} +
                      arguments);
    if (!process.waitForFinished(waitMs)) {
        process.kill();
        process.waitForFinished(10000);
        error = process.readAllStandardOutput();
        return -1;
    }
    error = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}
} // namespace

// A daemon runs only as a user of its set: a start by the web server's user
// of a program not declared for it, the installation's program run by a
// hosted script with an etc/ and ini files of its own, and any start under an
// invalid declaration are refused at once with one line that says why (the
// event daemon then says that its start failed), and touch nothing in tmp/.
TEST(DaemonInstanceLockTest, ADaemonStartsOnlyAsAUserOfItsSet)
{
    const passwd* web = ::getpwnam("www-data");
    if (!OtherUserLocks::isPossible() || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const QString www = QString::number(web->pw_uid);
    for (const Daemon& daemon : daemons()) {
        SCOPED_TRACE(daemon.program);
        TestInstallation install;
        ASSERT_TRUE(install.isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("tmp"))).constData(), 01777), 0);
        const QString declaration = install.path(QStringLiteral("etc/kovo_daemon_users.conf"));
        const QString pidFile = install.path(QStringLiteral("tmp/") + daemon.lockFiles.first());
        const QString program = QLatin1String(daemon.program);
        QByteArray error;

        // Nothing declared: the daemon is root's (the owner's).
        EXPECT_EQ(runAs(web->pw_uid, web->pw_gid, daemonBinary(daemon.program), daemon.arguments(install),
                        environmentOf(install), error),
                  1);
        EXPECT_TRUE(error.contains(QStringLiteral("%1 runs as root (the owner of %2; no other user is declared for "
                                                  "it in %3); this process runs as uid %4")
                                       .arg(program, install.path(QStringLiteral("etc")), declaration, www)
                                       .toUtf8()))
            << error.constData();
        expectOneRefusal(error, daemon.program);
        EXPECT_FALSE(QFile::exists(pidFile));

        // Declared for another program only: the same.
        const QByteArray other = program == QLatin1String("taskd") ? "eventd" : "taskd";
        install.writeFile(QStringLiteral("etc/kovo_daemon_users.conf"), other + "=www-data\n");
        ASSERT_EQ(::chmod(QFile::encodeName(declaration).constData(), 0644), 0);
        EXPECT_EQ(runAs(web->pw_uid, web->pw_gid, daemonBinary(daemon.program), daemon.arguments(install),
                        environmentOf(install), error),
                  1);
        EXPECT_TRUE(error.contains(QStringLiteral("%1 runs as root").arg(program).toUtf8())) << error.constData();
        expectOneRefusal(error, daemon.program);

        // Declared for another user: named with the file.
        install.writeFile(QStringLiteral("etc/kovo_daemon_users.conf"), program.toLatin1() + "=root\n");
        EXPECT_EQ(runAs(web->pw_uid, web->pw_gid, daemonBinary(daemon.program), daemon.arguments(install),
                        environmentOf(install), error),
                  1);
        const QString line = QStringLiteral("%1 runs as root (declared in %2); this process runs as uid %3")
                                 .arg(program, declaration, www);
        EXPECT_TRUE(error.contains(line.toUtf8())) << error.constData();
        expectOneRefusal(error, daemon.program);

        // An invalid declaration keeps root's start out too.
        install.writeFile(QStringLiteral("etc/kovo_daemon_users.conf"), program.toLatin1() + "=www-data \n");
        EXPECT_EQ(runAs(0, 0, daemonBinary(daemon.program), daemon.arguments(install), environmentOf(install),
                        error),
                  1);
        EXPECT_TRUE(error.contains((declaration + QStringLiteral(": line 1: no spaces are allowed")).toUtf8()))
            << error.constData();
        expectOneRefusal(error, daemon.program);
        EXPECT_FALSE(QFile::exists(pidFile));
        ASSERT_TRUE(QFile::remove(declaration));
    }

    // The installation's own program run by a hosted script with an etc/ of
    // its own (its ini files) and a temporary directory of its own: the
    // program's installation refuses it all the same.
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
    const QString installed = install.path(QStringLiteral("bin/taskd"));
    ASSERT_TRUE(QFile::copy(daemonBinary("taskd"), installed));
    ASSERT_EQ(::chmod(QFile::encodeName(installed).constData(), 0755), 0);
    TestInstallation script;
    ASSERT_TRUE(script.isValid());
    ASSERT_EQ(::chown(QFile::encodeName(script.root()).constData(), web->pw_uid, web->pw_gid), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(script.path(QStringLiteral("tmp"))).constData(), 01777), 0);
    QByteArray error;
    EXPECT_EQ(runAs(web->pw_uid, web->pw_gid, installed, daemons().first().arguments(script), environmentOf(script),
                    error),
              1);
    EXPECT_TRUE(error.contains(QStringLiteral("taskd runs as root (the owner of %1;").arg(install.path(QStringLiteral("etc"))).toUtf8()))
        << error.constData();
    EXPECT_EQ(error.count('\n'), 1) << error.constData();
    EXPECT_FALSE(QFile::exists(script.path(QStringLiteral("tmp/taskd.pid"))));
}

// Declared for the web server's user, a daemon starts as that user: its pid
// file is written, and it ends on SIGTERM as ever.
TEST(DaemonInstanceLockTest, ADaemonDeclaredForTheWebServersUserStartsAsThatUser)
{
    const passwd* web = ::getpwnam("www-data");
    if (!OtherUserLocks::isPossible() || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
    for (const char* writable : {"tmp", "var/log", "var/db"})
        ASSERT_EQ(::chmod(QFile::encodeName(install.path(QLatin1String(writable))).constData(), 01777), 0);
    // As the README gives it the database settings.
    ASSERT_EQ(::chown(QFile::encodeName(install.path(QStringLiteral("etc/kovo_database.ini"))).constData(), 0,
                      web->pw_gid),
              0);
    install.writeFile(QStringLiteral("etc/kovo_daemon_users.conf"), "eventd=www-data\n");
    ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("etc/kovo_daemon_users.conf"))).constData(), 0644),
              0);
    const Daemon& eventd = daemons().at(1);
    Running daemonProcess;
    QProcess& process = daemonProcess.process;
    process.setProcessEnvironment(environmentOf(install));
    process.start(QStringLiteral("setpriv"),
                  QStringList{QStringLiteral("--reuid=%1").arg(web->pw_uid),
                              QStringLiteral("--regid=%1").arg(web->pw_gid), QStringLiteral("--clear-groups"),
                              QStringLiteral("--"), daemonBinary("eventd")} +
                      eventd.arguments(install));
    ASSERT_TRUE(process.waitForStarted(LongWaitMs));
    const QString pidFile = install.path(QStringLiteral("tmp/eventd.pid"));
    EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning || !TestFiles::read(pidFile).isEmpty(); }));
    ASSERT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().constData();
    struct stat info;
    ASSERT_EQ(::lstat(QFile::encodeName(pidFile).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, web->pw_uid);
    ::kill(pid_t(TestFiles::read(pidFile).trimmed().toLongLong()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(LongWaitMs));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
}

namespace
{
/// What is at each of the names and under them, by identity, a line a name
/// ("<path>: inode N, uid U, type T"), in order: a file rewritten in place
/// keeps its line; one replaced, removed or made anew does not.
std::string identities(const QString& root, const QStringList& folders)
{
    QStringList found;
    const auto add = [&](const QString& path) {
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0)
            found << QStringLiteral("%1: inode %2, uid %3, type %4")
                         .arg(path.mid(root.size() + 1), QString::number(info.st_ino), QString::number(info.st_uid),
                              QString::number(info.st_mode & S_IFMT, 8));
    };
    for (const QString& folder : folders) {
        add(root + QLatin1Char('/') + folder);
        QDirIterator it(root + QLatin1Char('/') + folder,
                        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            add(it.next());
    }
    found.sort();
    return found.join(QLatin1Char('\n')).toStdString();
}
} // namespace

// Root's start by hand, as the README shows it, beside a daemon root's
// control script started as the user declared for it: refused on standard
// error, and without a change to any file of the running daemon (its log,
// which it goes on writing, its pid file, sockets, lock and shared-memory
// key files).
TEST(DaemonInstanceLockTest, ARefusedStartByHandLeavesTheRunningDaemonsFilesAlone)
{
    if (!DaemonStore::StoreNode::possible())
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const struct
    {
        const char* program;
        const char* pidName;
        std::function<QStringList(const DaemonStore::StoreNode&)> arguments;
        const char* refusal; // on standard error; <pid> stands for the running daemon's
    } cases[] = {
        {"eventd", "Eventd",
         [](const DaemonStore::StoreNode& n) { return QStringList{"-e", n.path("etc/eventd.ini")}; },
         "ERROR] An instance of Eventd is already runing. Exiting"},
        {"taskd", "taskd",
         [](const DaemonStore::StoreNode& n) { return QStringList{"-e", "-f", n.path("etc/taskd.ini")}; },
         "ERROR] taskd is already running (pid <pid>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        DaemonStore::StoreNode node;
        ASSERT_TRUE(node.ready());
        node.declare(QByteArray(c.program) + "=www-data\n");
        // Its settings readable by that user, as the README gives them.
        ASSERT_EQ(::chown(QFile::encodeName(node.path("etc/kovo_database.ini")).constData(), uid_t(-1),
                          node.webGid()),
                  0);
        const ScriptRun started = node.script(c.program, "start");
        ASSERT_EQ(started.code, 0) << started.said.constData();
        const qint64 daemon = node.daemonPid(c.pidName);
        ASSERT_GT(daemon, 0);
        ASSERT_EQ(DaemonStore::uidOf(daemon), qint64(node.webUid()));
        const QString logName = QStringLiteral("var/log/%1.log").arg(QLatin1String(c.program));
        const QString log = node.path(logName);
        const QStringList folders{QStringLiteral("tmp"), QStringLiteral("var/log")};
        const std::string before = identities(node.root(), folders);
        const std::string logBefore = identities(node.root(), {logName});
        ASSERT_FALSE(logBefore.empty());
        const qint64 sizeBefore = QFileInfo(log).size();

        QProcess byHand;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), node.path("tmp"));
        env.remove(QStringLiteral("KOVO_LOG_STDERR"));
        byHand.setProcessEnvironment(env);
        byHand.start(node.path(QStringLiteral("bin/") + QLatin1String(c.program)), c.arguments(node));
        if (!byHand.waitForFinished(LongWaitMs)) {
            byHand.kill();
            byHand.waitForFinished(10000);
            FAIL() << "the start by hand did not end";
        }
        EXPECT_EQ(byHand.exitCode(), 1);
        const QByteArray said = byHand.readAllStandardError();
        EXPECT_TRUE(said.contains(QByteArray(c.refusal).replace("<pid>", QByteArray::number(daemon)))) << said.constData();
        EXPECT_EQ(identities(node.root(), folders), before);

        // The daemon still writes the log at its name (its stop says so
        // there), and the refused run wrote nothing in it.
        ASSERT_EQ(node.script(c.program, "stop").code, 0);
        EXPECT_GT(QFileInfo(log).size(), sizeBefore);
        EXPECT_EQ(identities(node.root(), {logName}), logBefore);
        // Neither a line of its own (apd's lines name their pid) nor its refusal.
        const QByteArray written = TestFiles::read(log);
        EXPECT_FALSE(written.contains(" p" + QByteArray::number(byHand.processId()) + "/")) << written.constData();
        EXPECT_FALSE(written.contains(QByteArray(c.refusal).replace("<pid>", QByteArray::number(daemon))))
            << written.constData();
    }
}
