// The daemons' users through their control scripts: one table of set-ups (an
// installation of root's, one of another user's, taskd and eventd declared
// for the web server's user, apd declared for it) crossed with what an
// operator and a hosted script do, among them each change of the declaration
// while the daemons run, followed by each of root's commands. In every row,
// afterwards: one process of each daemon, of the user the file declares,
// which root's status names and root's stop stops; every refusal one line
// that says why.
#include "SessionShell.h"
#include "DaemonBinaries.h"
#include "DaemonStandin.h"
#include "ForkedChild.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int ScriptWaitMs = 120000;
const int WaitMs = 60000;

enum SetUp
{
    RootsInstallation,
    AnotherUsersInstallation,
    DeclaredForTheWebServersUser
};
enum Action
{
    ReadmeRecipe,
    RootsCommands,
    UpgradeByRename,
    LinkedBinAndEtc,
    GroupWritableEtcAndBin,
    HostedScriptRunsTheProgram,
    ProcessNamedAsTheDaemon,
    PidFileOfAnotherUser,
    LoopRemakingLockFolders,
    FifoAtTheOutputsName,
    HttpdUidMissingOrRepeated,
    LockHeldByTheDaemonsUser,
    OwnStartThenTheLineRemoved,
    DeclarationChanged,
};

/// What the operator does to the declaration while the daemons run.
enum Change
{
    NoChange,
    LineRemoved,
    ChangedToAnotherUser,
    LineAdded,
    FileRemoved,
    MadeInvalid
};

/// The command root gives after it.
enum Command
{
    Status,
    Stop,
    Start,
    Restart
};

struct Case
{
    SetUp setUp;
    Action action;
    Change change = NoChange;
    Command command = Status;
};

struct Daemon
{
    const char* program;
    const char* pidName;
};
const Daemon kDaemons[] = {{"taskd", "taskd"}, {"eventd", "Eventd"}, {"apd", "apd"}};

/// The owner of AnotherUsersInstallation.
const char* const kOwnerName = "daemon";


struct Ids
{
    qint64 real = -1, effective = -1, saved = -1;
};

Ids idsOf(qint64 pid)
{
    const QByteArray status = TestFiles::read(QStringLiteral("/proc/%1/status").arg(pid));
    const int at = status.indexOf("\nUid:");
    if (at < 0)
        return Ids();
    const QList<QByteArray> ids = status.mid(at + 5, status.indexOf('\n', at + 1) - at - 5).simplified().split(' ');
    return Ids{ids.value(0).toLongLong(), ids.value(1).toLongLong(), ids.value(2).toLongLong()};
}

QByteArray commOf(qint64 pid)
{
    return TestFiles::read(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed();
}

bool run(const QStringList& command)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(command.first(), command.mid(1));
    return process.waitForFinished(WaitMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

class DaemonUsersTableTest : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        // getpwnam's answers share one buffer: each is copied at once.
        const passwd* web = ::getpwnam("www-data");
        if (web) {
            _webUid = web->pw_uid;
            _webGid = web->pw_gid;
        }
        const passwd* owner = web ? ::getpwnam(kOwnerName) : nullptr;
        if (::geteuid() != 0 || !owner)
            GTEST_SKIP() << "needs root, the web server's user www-data and the user " << kOwnerName;
        const uid_t ownerUid = owner->pw_uid;
        const gid_t ownerGid = owner->pw_gid;
        ASSERT_TRUE(_install.isValid());
        const Case c = GetParam();
        _owner = c.setUp == AnotherUsersInstallation ? ownerUid : 0;
        for (const Daemon& d : kDaemons) {
            const QString program = path("bin/") + QLatin1String(d.program);
            ASSERT_TRUE(QFile::copy(daemonBinary(d.program), program));
            ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), 0755), 0);
        }
        if (c.action == LinkedBinAndEtc) {
            // Made so before the daemons ever ran: bin/ a link to the real
            // folder beside it, etc/ one to a configuration folder elsewhere.
            ASSERT_TRUE(QDir().rename(path("bin"), path("bin.real")));
            ASSERT_TRUE(QFile::link(path("bin.real"), path("bin")));
            ASSERT_TRUE(QDir().rename(path("etc"), path("var/conf")));
            ASSERT_TRUE(QFile::link(path("var/conf"), path("etc")));
        }
        ASSERT_EQ(::chmod(QFile::encodeName(_install.root()).constData(), 0755), 0);
        if (_owner != 0) {
            ASSERT_TRUE(run({QStringLiteral("chown"), QStringLiteral("-R"),
                             QStringLiteral("%1:%2").arg(QString::number(ownerUid), QString::number(ownerGid)),
                             _install.root()}));
        }
        // As the install step leaves a node for the web server's user.
        for (const char* dir : {"tmp", "tmp/stats", "var/log", "var/calltrace", "var/url_scope"}) {
            const QByteArray native = QFile::encodeName(path(dir));
            ASSERT_EQ(::chown(native.constData(), uid_t(_owner), _webGid), 0) << dir;
            ASSERT_EQ(::chmod(native.constData(), 01770), 0) << dir;
        }
        _install.setGlobalDirective("kovo.httpd_uid", QByteArray::number(_webUid));
        _install.setGlobalDirective("kovo.httpd_gid", QByteArray::number(_webGid));
        // A single server ready for daemons of the web server's user, as
        // the README has it: taskd's store settings its own, the database
        // settings (no credentials here) of that user's group for eventd
        // and apd.
        ASSERT_TRUE(run({QStringLiteral("bash"), QStringLiteral("-c"),
                         QStringLiteral("echo kovo_jobqueue.database.type=SQLITE >> \"$0\"/etc/taskd.ini && "
                                        "chgrp www-data \"$0\"/etc/kovo_database.ini"),
                         _install.root()}));
        // The declaration, but the daemons' restarts: root's start gives a
        // daemon declared for a user of its own the store it writes.
        if (c.setUp == DeclaredForTheWebServersUser)
            declare("taskd=www-data\neventd=www-data\n");
        for (const Daemon& d : kDaemons) {
            const ScriptRun started = script(false, d.program, "start");
            ASSERT_EQ(started.code, 0) << d.program << ": " << started.said.constData();
            ASSERT_TRUE(started.said.startsWith(QByteArray(d.program) + " started (pid ")) << started.said.constData();
            EXPECT_EQ(started.said.count('\n'), 1) << started.said.constData();
        }
    }

    void TearDown() override
    {
        for (const Daemon& d : kDaemons)
            for (const qint64 pid : processesOf(d))
                ::kill(pid_t(pid), SIGKILL);
    }

    QString path(const char* relative) const { return _install.path(QLatin1String(relative)); }
    QString pidFile(const Daemon& d) const { return path("tmp/") + QLatin1String(d.pidName) + QStringLiteral(".pid"); }

    QString declarationFile() const { return path("etc/kovo_daemon_users.conf"); }

    /// Writes the declaration as root does (mode 0644); a null text removes
    /// the file. Its lines name whom each daemon runs as from then on.
    void declare(const QByteArray& text)
    {
        if (text.isNull()) {
            ::unlink(QFile::encodeName(declarationFile()).constData());
        } else {
            const QString conf = TestFiles::write(declarationFile(), text);
            ASSERT_EQ(::chmod(QFile::encodeName(conf).constData(), 0644), 0);
        }
        noteDeclaration();
    }
    /// The declaration as the file holds it now (or none).
    QByteArray declaration() const
    {
        return QFile::exists(declarationFile()) ? TestFiles::read(declarationFile()) : QByteArray();
    }
    /// Takes whom the file declares each daemon for.
    void noteDeclaration()
    {
        _declared.clear();
        for (const QByteArray& line : declaration().split('\n')) {
            const int equals = line.indexOf('=');
            const passwd* user = equals > 0 ? ::getpwnam(line.mid(equals + 1).constData()) : nullptr;
            if (user)
                _declared.insert(line.left(equals), user->pw_uid);
        }
    }

    /// The user a daemon runs as under the declaration written last.
    qint64 userOf(const Daemon& d) const { return _declared.value(QByteArray(d.program), _owner); }
    /// Whether the set-up declares a daemon for the web server's user.
    bool declaresTheWebServersUser() const { return GetParam().setUp == DeclaredForTheWebServersUser; }
    /// A user none of the daemons' sets holds: the web server's, unless a
    /// daemon is declared for it; then another of its group.
    uid_t outsider() const { return declaresTheWebServersUser() ? 65534 : _webUid; }

    /// `bin/<program>.sh <command>`, as root or as the web server's user;
    /// what it said on standard output and error, in one.
    ScriptRun script(bool asWeb, const char* program, const char* command) const
    {
        QStringList line{path("bin/") + QLatin1String(program) + QStringLiteral(".sh"), QLatin1String(command)};
        if (asWeb)
            line = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("www-data"),
                               QStringLiteral("--")} +
                   line;
        return shell(line);
    }
    /// A command in its own session, its output read to the end (so that
    /// anything it leaves holding its pipe holds the run), killed with it
    /// when it does not end in time.
    static ScriptRun shell(const QStringList& line) { return runInSession(line, ScriptWaitMs); }

    /// The pid root's status names, 0 when it says the daemon is not running.
    /// A daemon of a user it no longer runs as gets the start's line after
    /// (changeTheDeclarationAndGive holds it to its words).
    qint64 rootsStatus(const Daemon& d) const
    {
        const ScriptRun status = script(false, d.program, "status");
        const QByteArray running = QByteArray(d.program) + " is running (pid ";
        const int end = status.said.indexOf(")\n");
        const QByteArray rest = status.said.mid(end + 2);
        if (status.code == 0 && status.said.startsWith(running) && end > 0 &&
            (rest.isEmpty() || (rest.startsWith(QByteArray(d.program) + " is already running as ") &&
                                rest.count('\n') == 1 && rest.endsWith('\n'))))
            return status.said.mid(running.size(), end - running.size()).toLongLong();
        EXPECT_EQ(status.code, 3) << status.said.constData();
        EXPECT_EQ(status.said, QByteArray(d.program) + " is not running\n");
        return 0;
    }

    /// The processes named as the daemon that run this installation's
    /// configuration.
    QList<qint64> processesOf(const Daemon& d) const
    {
        QList<qint64> found;
        const QByteArray ini = QFile::encodeName(_install.root()) + "/etc/" + d.program + ".ini";
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (number && commOf(pid) == d.program && !TestFiles::processHasEnded(pid) &&
                TestFiles::read(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0').contains(ini))
                found << pid;
        }
        return found;
    }

    /// Every row's end: one process of each daemon, of its user, named by
    /// root's status and stopped by root's stop.
    void expectOneOfEachDaemonStoppedByRoot()
    {
        for (const Daemon& d : kDaemons) {
            SCOPED_TRACE(d.program);
            const qint64 pid = rootsStatus(d);
            ASSERT_GT(pid, 0);
            EXPECT_EQ(processesOf(d), QList<qint64>{pid});
            const Ids ids = idsOf(pid);
            EXPECT_EQ(ids.real, userOf(d));
            EXPECT_EQ(ids.effective, userOf(d));
            EXPECT_EQ(ids.saved, userOf(d));
            const ScriptRun stop = script(false, d.program, "stop");
            EXPECT_EQ(stop.code, 0) << stop.said.constData();
            EXPECT_EQ(stop.said, QByteArray(d.program) + " stopped\n");
            EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(pid); }, WaitMs));
            EXPECT_EQ(rootsStatus(d), 0);
            EXPECT_TRUE(processesOf(d).isEmpty());
        }
    }

    /// What root's command said but the line of the databases its start
    /// took back as new files of root's (DaemonStoreTest's matter): the
    /// store of a daemon whose line went, and the statistics.db that root's
    /// taskd made for the web server's user once a line gave taskd to that
    /// user.
    static QByteArray besidesTheTakeBack(const QByteArray& said)
    {
        QByteArray rest;
        for (const QByteArray& line : said.split('\n'))
            if (!line.isEmpty() && !line.startsWith("took back "))
                rest += line + '\n';
        return rest;
    }

    /// Root's start of a daemon not running: one line, its pid.
    void expectRootStarts(const Daemon& d)
    {
        const ScriptRun start = script(false, d.program, "start");
        const QByteArray said = besidesTheTakeBack(start.said);
        EXPECT_EQ(start.code, 0) << start.said.constData();
        EXPECT_TRUE(said.startsWith(QByteArray(d.program) + " started (pid ")) << start.said.constData();
        EXPECT_EQ(said.count('\n'), 1) << start.said.constData();
    }

    /// The refusal of a command of the web server's user, for a daemon not
    /// declared for it: one line naming the user the daemon runs as and the
    /// declaration file.
    void expectWebIsRefused(const Daemon& d, const char* command)
    {
        const ScriptRun refused = script(true, d.program, command);
        EXPECT_EQ(refused.code, 1);
        const QByteArray owner = _owner == 0 ? QByteArray("root") : QByteArray(kOwnerName);
        const QByteArray who = _owner == 0 ? QByteArray("root") : "root or " + owner;
        EXPECT_EQ(refused.said, QByteArray(d.program) + " runs as " + owner +
                                    ", the installation's owner (no user is declared for it in " +
                                    QFile::encodeName(path("etc/kovo_daemon_users.conf")) + "): only " + who + " may " +
                                    command + " it\n");
    }

    /// The declaration after `change` of the one written now; null for no
    /// file.
    QByteArray changed(Change change) const
    {
        const QByteArray now = declaration();
        switch (change) {
        case LineRemoved: return now.mid(now.indexOf('\n') + 1);
        case ChangedToAnotherUser: return QByteArray(now).replace("=www-data", "=root");
        case LineAdded:
            // Where taskd is declared already, a line for a daemon this node
            // does not run.
            return now + (userOf(kDaemons[0]) == _webUid ? QByteArray("statsd=www-data\n") : QByteArray("taskd=www-data\n"));
        case FileRemoved: return QByteArray();
        case MadeInvalid: return now + "statsd=nosuchuser\n";
        case NoChange: break;
        }
        return now;
    }

    /// The operator changes the declaration while the daemons run, then
    /// gives one of root's commands for each daemon. A valid declaration:
    /// root's status and stop still reach the daemon root started, a start
    /// that finds it of a user it no longer runs as says so in one line
    /// (then a restart), and a restart ends with one daemon of the user the
    /// file declares now. An invalid one: each command says the file's
    /// reason in one line and ends with 1, the daemons running on; the
    /// operator then puts the old file back.
    void changeTheDeclarationAndGive(Change change, Command command)
    {
        QMap<QByteArray, qint64> pids;
        QMap<QByteArray, qint64> users;
        for (const Daemon& d : kDaemons) {
            pids[d.program] = rootsStatus(d);
            ASSERT_GT(pids[d.program], 0) << d.program;
            users[d.program] = userOf(d);
        }
        const QByteArray before = declaration();
        const bool hadFile = QFile::exists(declarationFile());
        const QByteArray after = changed(change);
        declare(after);
        static const char* const commands[] = {"status", "stop", "start", "restart"};
        for (const Daemon& d : kDaemons) {
            SCOPED_TRACE(d.program);
            const qint64 old = pids[d.program];
            const ScriptRun run = script(false, d.program, commands[command]);
            if (change == MadeInvalid) {
                const int line = before.count('\n') + 1;
                EXPECT_EQ(run.code, 1);
                EXPECT_EQ(run.said.toStdString(),
                          (QFile::encodeName(declarationFile()) + ": line " + QByteArray::number(line) +
                           ": no user \"nosuchuser\" is known\n")
                              .toStdString());
                EXPECT_FALSE(TestFiles::processHasEnded(old)) << "the daemon was stopped";
                continue;
            }
            const bool sameUser = users[d.program] == userOf(d);
            const QByteArray program(d.program);
            switch (command) {
            case Status: {
                EXPECT_EQ(run.code, 0) << run.said.constData();
                QByteArray said = program + " is running (pid " + QByteArray::number(old) + ")\n";
                if (!sameUser) {
                    // The start's line: the declaration is not in effect
                    // until the restart.
                    const passwd* was = ::getpwuid(uid_t(users[d.program]));
                    ASSERT_TRUE(was);
                    const QByteArray wasName(was->pw_name);
                    const passwd* now = ::getpwuid(uid_t(userOf(d)));
                    ASSERT_TRUE(now);
                    const QByteArray control = QFile::encodeName(path("bin/")) + program + ".sh";
                    said += program + " is already running as " + wasName + " (pid " + QByteArray::number(old) +
                            "), not as " + QByteArray(now->pw_name) + ": stop it with " + control +
                            " stop, or run " + control + " restart\n";
                }
                EXPECT_EQ(run.said, said);
                // Then the restart that puts the declaration in effect.
                const ScriptRun restart = script(false, d.program, "restart");
                EXPECT_EQ(restart.code, 0) << restart.said.constData();
                break;
            }
            case Stop:
                EXPECT_EQ(run.code, 0) << run.said.constData();
                EXPECT_EQ(run.said, program + " stopped\n");
                EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(old); }, WaitMs));
                expectRootStarts(d);
                break;
            case Start:
                if (sameUser) {
                    EXPECT_EQ(run.code, 0);
                    EXPECT_EQ(run.said, program + " is already running (pid " + QByteArray::number(old) + ")\n");
                } else {
                    EXPECT_EQ(run.code, 1);
                    const passwd* was = ::getpwuid(uid_t(users[d.program]));
                    ASSERT_TRUE(was);
                    EXPECT_TRUE(run.said.startsWith(program + " is already running as " + QByteArray(was->pw_name) + " (pid " +
                                                    QByteArray::number(old) + "), not as "))
                        << run.said.constData();
                    EXPECT_TRUE(run.said.contains(QFile::encodeName(path("bin/")) + program + ".sh stop"))
                        << run.said.constData();
                    EXPECT_EQ(run.said.count('\n'), 1) << run.said.constData();
                    EXPECT_FALSE(TestFiles::processHasEnded(old));
                    const ScriptRun restart = script(false, d.program, "restart");
                    EXPECT_EQ(restart.code, 0) << restart.said.constData();
                }
                break;
            case Restart:
                EXPECT_EQ(run.code, 0) << run.said.constData();
                EXPECT_TRUE(besidesTheTakeBack(run.said).startsWith(program + " stopped\n" + program + " started (pid "))
                    << run.said.constData();
                EXPECT_EQ(besidesTheTakeBack(run.said).count('\n'), 2) << run.said.constData();
                EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(old); }, WaitMs));
                break;
            }
        }
        if (change == MadeInvalid)
            declare(hadFile ? before : QByteArray());
    }

    TestInstallation _install;
    uid_t _webUid = 0;
    gid_t _webGid = 0;
    qint64 _owner = 0;
    /// The uid each program is declared for.
    QMap<QByteArray, qint64> _declared;
};

TEST_P(DaemonUsersTableTest, OneProcessOfEachDaemonOfItsUserThatRootsStopStops)
{
    const Daemon& taskd = kDaemons[0];
    const Case c = GetParam();
    switch (c.action) {
    case ReadmeRecipe: {
        const QStringList lines = TestInstallation::readmeLines(QStringLiteral("kovo_daemon_users.conf"), QDir::cleanPath(_install.root()));
        ASSERT_FALSE(lines.isEmpty()) << "the README shows no such lines";
        for (const QString& line : lines) {
            const ScriptRun done = shell({QStringLiteral("bash"), QStringLiteral("-c"), line});
            EXPECT_EQ(done.code, 0) << line.toStdString() << ": " << done.said.constData();
        }
        noteDeclaration();
        EXPECT_EQ(userOf(taskd), _webUid);
        // The web server's user may now give taskd's commands itself.
        const ScriptRun again = script(true, "taskd", "start");
        EXPECT_EQ(again.code, 0);
        EXPECT_TRUE(again.said.startsWith("taskd is already running (pid ")) << again.said.constData();
        break;
    }
    case RootsCommands:
        for (const Daemon& d : kDaemons) {
            SCOPED_TRACE(d.program);
            const qint64 first = rootsStatus(d);
            ASSERT_GT(first, 0);
            const ScriptRun again = script(false, d.program, "start");
            EXPECT_EQ(again.said,
                      QByteArray(d.program) + " is already running (pid " + QByteArray::number(first) + ")\n");
            const ScriptRun restart = script(false, d.program, "restart");
            EXPECT_EQ(restart.code, 0) << restart.said.constData();
            EXPECT_TRUE(restart.said.startsWith(QByteArray(d.program) + " stopped\n" + d.program + " started (pid "))
                << restart.said.constData();
            const qint64 second = rootsStatus(d);
            EXPECT_NE(second, first);
            EXPECT_EQ(idsOf(second).real, userOf(d));
            // A stop, then a start: the same user again.
            EXPECT_EQ(script(false, d.program, "stop").said, QByteArray(d.program) + " stopped\n");
            expectRootStarts(d);
        }
        break;
    case UpgradeByRename:
        // A new inode at bin/<program>, as an install gives it.
        for (const Daemon& d : kDaemons) {
            const QString program = path("bin/") + QLatin1String(d.program);
            ASSERT_TRUE(QFile::copy(daemonBinary(d.program), program + QStringLiteral(".new")));
            ASSERT_EQ(::chmod(QFile::encodeName(program + QStringLiteral(".new")).constData(), 0755), 0);
            ASSERT_EQ(::rename(QFile::encodeName(program + QStringLiteral(".new")).constData(),
                               QFile::encodeName(program).constData()),
                      0);
            const qint64 before = TestFiles::read(pidFile(d)).trimmed().toLongLong();
            EXPECT_EQ(rootsStatus(d), before);
            const ScriptRun restart = script(false, d.program, "restart");
            EXPECT_EQ(restart.code, 0) << restart.said.constData();
            EXPECT_NE(rootsStatus(d), before);
        }
        break;
    case LinkedBinAndEtc:
        for (const Daemon& d : kDaemons) {
            const ScriptRun restart = script(false, d.program, "restart");
            EXPECT_EQ(restart.code, 0) << restart.said.constData();
            EXPECT_EQ(restart.said.count('\n'), 2) << restart.said.constData();
        }
        break;
    case GroupWritableEtcAndBin:
        for (const char* dir : {"etc", "bin"}) {
            const QByteArray native = QFile::encodeName(path(dir));
            ASSERT_EQ(::chown(native.constData(), uid_t(-1), _webGid), 0);
            ASSERT_EQ(::chmod(native.constData(), 0775), 0);
        }
        for (const Daemon& d : kDaemons) {
            ASSERT_GT(rootsStatus(d), 0);
            const ScriptRun restart = script(false, d.program, "restart");
            EXPECT_EQ(restart.code, 0) << restart.said.constData();
        }
        break;
    case HostedScriptRunsTheProgram: {
        // With taskd stopped, a hosted script runs the installed program
        // itself, on a configuration of its own and the installation's tmp/.
        ASSERT_EQ(script(false, "taskd", "stop").code, 0);
        const QString own = path("tmp/hosted/etc");
        ASSERT_TRUE(QDir().mkpath(path("tmp/hosted")));
        ASSERT_TRUE(run({QStringLiteral("cp"), QStringLiteral("-r"), path("etc"), own}));
        ASSERT_TRUE(
            run({QStringLiteral("chown"), QStringLiteral("-R"), QStringLiteral("www-data:"), path("tmp/hosted")}));
        QProcess copy;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KOVO_TMPDIR"), path("tmp"));
        copy.setProcessEnvironment(environment);
        copy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        copy.start(QStringLiteral("setsid"),
                   {QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("www-data"), QStringLiteral("--"),
                    QStringLiteral("bash"), QStringLiteral("-c"), QStringLiteral("exec -a taskd \"$0\" -e -f \"$1\""),
                    path("bin/taskd"), own + QStringLiteral("/taskd.ini")});
        ASSERT_TRUE(copy.waitForStarted(WaitMs));
        // Its session, while it has one (a pid of 0 would be ours).
        const pid_t session = pid_t(copy.processId());
        ASSERT_GT(session, 0);
        const auto stopCopy = [&] {
            ::kill(-session, SIGKILL);
            copy.waitForFinished(WaitMs);
        };
        // It runs once it wrote its pid file, unless its own check refused it.
        struct stat info;
        const QByteArray pidPath = QFile::encodeName(pidFile(taskd));
        EXPECT_TRUE(TestWait::waitUntil(
            [&] {
                return copy.state() == QProcess::NotRunning || copy.waitForFinished(1) ||
                       (::lstat(pidPath.constData(), &info) == 0 && info.st_uid == _webUid);
            },
            WaitMs));
        const qint64 named = rootsStatus(taskd);
        if (userOf(taskd) == _webUid) {
            // Of the user taskd is declared for, it acts as taskd: root's
            // stop stops it.
            if (named > 0) {
                EXPECT_EQ(script(false, "taskd", "stop").said, QByteArray("taskd stopped\n"));
                EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(named); }, WaitMs));
            }
        } else {
            EXPECT_EQ(named, 0) << "the hosted script's copy passed for taskd";
            expectWebIsRefused(taskd, "start");
            expectWebIsRefused(taskd, "stop");
        }
        expectRootStarts(taskd);
        expectOneOfEachDaemonStoppedByRoot();
        stopCopy();
        return;
    }
    case ProcessNamedAsTheDaemon:
    case PidFileOfAnotherUser: {
        // A process of a user none of taskd's set holds, named as taskd with
        // a locked pid file at its name; or a pid file of that user naming
        // a process of root's named as taskd.
        ASSERT_EQ(script(false, "taskd", "stop").code, 0);
        ASSERT_TRUE(DaemonStandin::install(path("tmp/helper")));
        DaemonStandin::Options options;
        options.file = path("tmp/helper");
        options.comm = "taskd";
        if (c.action == ProcessNamedAsTheDaemon) {
            options.uid = outsider();
            options.gid = _webGid;
            options.pidFile = pidFile(taskd);
        }
        DaemonStandin planted(options);
        ASSERT_TRUE(planted.ready());
        if (c.action == PidFileOfAnotherUser) {
            const QString file = TestFiles::write(pidFile(taskd), QByteArray::number(planted.pid()) + '\n');
            ASSERT_EQ(::chown(QFile::encodeName(file).constData(), outsider(), _webGid), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
        }
        EXPECT_EQ(rootsStatus(taskd), 0);
        EXPECT_EQ(script(false, "taskd", "stop").said, QByteArray("taskd is not running\n"));
        expectRootStarts(taskd);
        expectOneOfEachDaemonStoppedByRoot();
        EXPECT_TRUE(planted.stop()) << "the plant was signalled";
        return;
    }
    case LoopRemakingLockFolders: {
        // The outsider re-makes, in a loop, every lock folder a user could
        // take in the shared tmp/ and tries the control folder.
        ForkedChild::Gate done;
        const QByteArray tmp = QFile::encodeName(path("tmp"));
        const QByteArray control = QFile::encodeName(path("var/control"));
        const uid_t user = outsider();
        const gid_t group = _webGid;
        const pid_t loop = ForkedChild::start([&]() {
            done.closeWriteEnd();
            if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)
                return 1;
            QElapsedTimer spent;
            spent.start();
            while (!done.waitOpen(2) && spent.elapsed() < ScriptWaitMs)
                for (const QByteArray& uid : {QByteArray("0"), QByteArray::number(qint64(_webUid))}) {
                    ::mkdir((tmp + "/.control." + uid).constData(), 0777);
                    ::mkdir((control + "/" + uid).constData(), 0777);
                }
            return 0;
        });
        done.closeReadEnd();
        for (const Daemon& d : kDaemons) {
            const ScriptRun restart = script(false, d.program, "restart");
            EXPECT_EQ(restart.code, 0) << restart.said.constData();
            EXPECT_EQ(script(false, d.program, "stop").code, 0);
            expectRootStarts(d);
        }
        done.open();
        EXPECT_EQ(ForkedChild::wait(loop, WaitMs), 0);
        break;
    }
    case FifoAtTheOutputsName:
        // At the output's name in each folder the output goes to: root's,
        // and that of the user the daemon runs as.
        for (const Daemon& d : kDaemons) {
            for (const qint64 uid : {qint64(0), userOf(d)}) {
                const QString folder = path("var/control/") + QString::number(uid);
                const QByteArray fifo =
                    QFile::encodeName(folder + QLatin1Char('/') + QLatin1String(d.pidName) + QStringLiteral(".output"));
                ::unlink(fifo.constData());
                if (QDir(folder).exists()) {
                    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
                    ASSERT_EQ(::chown(fifo.constData(), uid_t(uid), gid_t(-1)), 0);
                }
            }
            const ScriptRun restart = script(false, d.program, "restart");
            EXPECT_EQ(restart.code, 0) << restart.said.constData();
            if (userOf(d) == _webUid) {
                const ScriptRun stop = script(true, d.program, "stop");
                EXPECT_EQ(stop.code, 0) << stop.said.constData();
                const ScriptRun start = script(true, d.program, "start");
                EXPECT_EQ(start.code, 0) << start.said.constData();
                EXPECT_EQ(start.said.count('\n'), 1) << start.said.constData();
            }
        }
        break;
    case HttpdUidMissingOrRepeated: {
        // The web server's user's line gone, then given twice (the second
        // naming another user of its group): who is a daemon stays as it was.
        const QByteArray directives = _install.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini"));
        ASSERT_TRUE(directives.contains("\nkovo.httpd_uid=" + QByteArray::number(_webUid)));
        for (const QByteArray& changed :
             {QByteArray(directives).replace("\nkovo.httpd_uid=", "\n;kovo.httpd_uid="),
              directives + "\nkovo.httpd_uid=" + QByteArray::number(outsider()) + "\n"}) {
            SCOPED_TRACE(changed.constData());
            _install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), changed);
            for (const Daemon& d : kDaemons) {
                SCOPED_TRACE(d.program);
                const qint64 before = rootsStatus(d);
                EXPECT_GT(before, 0);
                const ScriptRun restart = script(false, d.program, "restart");
                EXPECT_EQ(restart.code, 0) << restart.said.constData();
                EXPECT_TRUE(restart.said.startsWith(QByteArray(d.program) + " stopped\n" + d.program + " started (pid "))
                    << restart.said.constData();
                EXPECT_EQ(restart.said.count('\n'), 2) << restart.said.constData();
                const qint64 after = rootsStatus(d);
                EXPECT_NE(after, before);
                EXPECT_EQ(idsOf(after).real, userOf(d));
                if (userOf(d) != _webUid)
                    expectWebIsRefused(d, "stop");
                EXPECT_EQ(processesOf(d), QList<qint64>{after});
            }
        }
        break;
    }
    case LockHeldByTheDaemonsUser: {
        // A process of the user the daemons run as takes each one's lock in
        // that user's control folder and keeps it: root's stop still stops
        // the daemon root started, and root's start starts it again.
        ForkedChild::Gate taken;
        ForkedChild::Gate done;
        const uid_t user = uid_t(userOf(kDaemons[0]));
        const gid_t group = _webGid;
        QList<QByteArray> locks;
        QList<const Daemon*> held;
        for (const Daemon& d : kDaemons) {
            if (userOf(d) != qint64(user))
                continue;
            held << &d;
            locks << QFile::encodeName(path("var/control/") + QString::number(user) + QLatin1Char('/') +
                                       QLatin1String(d.pidName) + QStringLiteral(".lock"));
        }
        const pid_t holder = ForkedChild::start([&]() {
            taken.closeReadEnd();
            done.closeWriteEnd();
            if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)
                return 1;
            for (const QByteArray& lock : locks) {
                ::mkdir(lock.constData(), 0755);
                const int fd = ::open((lock + "/.").constData(), O_RDONLY | O_DIRECTORY);
                if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                    return 2;
            }
            taken.open();
            done.waitOpen(ScriptWaitMs);
            return 0;
        });
        taken.closeWriteEnd();
        done.closeReadEnd();
        ASSERT_TRUE(taken.waitOpen(WaitMs)) << "the locks were not taken";
        for (const Daemon* daemon : held) {
            const Daemon& d = *daemon;
            SCOPED_TRACE(d.program);
            const qint64 before = rootsStatus(d);
            ASSERT_GT(before, 0);
            const ScriptRun stop = script(false, d.program, "stop");
            EXPECT_EQ(stop.code, 0) << stop.said.constData();
            EXPECT_EQ(stop.said, QByteArray(d.program) + " stopped\n");
            EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(before); }, WaitMs));
            expectRootStarts(d);
        }
        done.open();
        EXPECT_EQ(ForkedChild::wait(holder, WaitMs), 0);
        break;
    }
    case OwnStartThenTheLineRemoved: {
        // The web server's user restarts taskd itself; then root removes its
        // line. Root's status and stop still reach that taskd; a process
        // that user starts afterwards, with a record of its own, is no taskd.
        ASSERT_EQ(script(true, "taskd", "stop").code, 0);
        const ScriptRun own = script(true, "taskd", "start");
        ASSERT_EQ(own.code, 0) << own.said.constData();
        const qint64 started = rootsStatus(taskd);
        ASSERT_GT(started, 0);
        // The boot time is known to the second and start times to the
        // tick: the change comes a second and a few ticks later.
        QThread::msleep(1100);
        declare("eventd=www-data\n");
        EXPECT_EQ(rootsStatus(taskd), started);
        const ScriptRun stop = script(false, "taskd", "stop");
        EXPECT_EQ(stop.said, QByteArray("taskd stopped\n"));
        EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(started); }, WaitMs));
        ASSERT_TRUE(DaemonStandin::install(path("tmp/helper")));
        DaemonStandin::Options options;
        options.file = path("tmp/helper");
        options.comm = "taskd";
        options.uid = _webUid;
        options.gid = _webGid;
        DaemonStandin planted(options);
        ASSERT_TRUE(planted.ready());
        const QString record = path("var/control/") + QString::number(_webUid) + QStringLiteral("/taskd.started");
        const QByteArray stat = TestFiles::read(QStringLiteral("/proc/%1/stat").arg(planted.pid()));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(") ") + 2).split(' ');
        ::unlink(QFile::encodeName(record).constData());
        TestFiles::write(record, QByteArray::number(planted.pid()) + ' ' + fields.value(19) + ' ' +
                                     QByteArray::number(_webUid) + '\n');
        ASSERT_EQ(::chown(QFile::encodeName(record).constData(), _webUid, _webGid), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(record).constData(), 0600), 0);
        EXPECT_EQ(rootsStatus(taskd), 0) << "the plant passed for taskd";
        expectRootStarts(taskd);
        expectOneOfEachDaemonStoppedByRoot();
        EXPECT_TRUE(planted.stop()) << "the plant was signalled";
        return;
    }
    case DeclarationChanged:
        changeTheDeclarationAndGive(c.change, c.command);
        break;
    }
    expectOneOfEachDaemonStoppedByRoot();
}

// apd writes three logs: root's start as the user declared for it hands each
// over, as it does a daemon's one log.
TEST(DaemonUsersHandOver, EachOfApdsLogsGoesToItsDeclaredUser)
{
    const passwd* web = ::getpwnam("www-data");
    if (::geteuid() != 0 || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const uid_t webUid = web->pw_uid;
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    const QString program = install.path(QStringLiteral("bin/apd"));
    ASSERT_TRUE(QFile::copy(daemonBinary("apd"), program));
    ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), 0755), 0);
    const QStringList logs{QStringLiteral("var/log/apd.log"), QStringLiteral("var/log/statistics.log"),
                           QStringLiteral("var/log/url_scope_daemon.log")};
    for (const QString& log : logs)
        install.writeFile(log, "left by root's apd\n");
    install.writeFile(QStringLiteral("etc/kovo_daemon_users.conf"), "apd=www-data\n");
    ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("etc/kovo_daemon_users.conf"))).constData(), 0644),
              0);
    QProcess start;
    start.setProcessChannelMode(QProcess::MergedChannels);
    start.start(install.path(QStringLiteral("bin/apd.sh")), {QStringLiteral("start")});
    ASSERT_TRUE(start.waitForFinished(ScriptWaitMs));
    const QByteArray said = start.readAll();
    EXPECT_FALSE(said.contains("runs without its log file")) << said.constData();
    for (const QString& log : logs) {
        struct stat info;
        ASSERT_EQ(::lstat(QFile::encodeName(install.path(log)).constData(), &info), 0) << log.toStdString();
        EXPECT_EQ(info.st_uid, webUid) << log.toStdString();
    }
    QProcess stop;
    stop.start(install.path(QStringLiteral("bin/apd.sh")), {QStringLiteral("stop")});
    EXPECT_TRUE(stop.waitForFinished(ScriptWaitMs));
}

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    static const char* const setUps[] = {"RootsInstallation", "AnotherUsersInstallation",
                                         "DeclaredForTheWebServersUser"};
    static const char* const actions[] = {"ReadmeRecipe",
                                          "RootsCommands",
                                          "UpgradeByRename",
                                          "LinkedBinAndEtc",
                                          "GroupWritableEtcAndBin",
                                          "HostedScriptRunsTheProgram",
                                          "ProcessNamedAsTheDaemon",
                                          "PidFileOfAnotherUser",
                                          "LoopRemakingLockFolders",
                                          "FifoAtTheOutputsName",
                                          "HttpdUidMissingOrRepeated",
                                          "LockHeldByTheDaemonsUser",
                                          "OwnStartThenTheLineRemoved",
                                          "Declaration"};
    static const char* const changes[] = {"", "LineRemoved", "ChangedToAnotherUser", "LineAdded", "FileRemoved",
                                          "MadeInvalid"};
    static const char* const commands[] = {"Status", "Stop", "Start", "Restart"};
    std::string name = std::string(setUps[info.param.setUp]) + "_" + actions[info.param.action];
    if (info.param.action == DeclarationChanged)
        name += std::string(changes[info.param.change]) + "_" + commands[info.param.command];
    return name;
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (SetUp s : {RootsInstallation, AnotherUsersInstallation, DeclaredForTheWebServersUser}) {
        const bool declares = s == DeclaredForTheWebServersUser;
        for (int a = ReadmeRecipe; a <= HttpdUidMissingOrRepeated; ++a)
            cases.push_back({s, Action(a)});
        // Root holds no lock of another user's.
        if (s == AnotherUsersInstallation || s == DeclaredForTheWebServersUser)
            cases.push_back({s, LockHeldByTheDaemonsUser});
        if (s == DeclaredForTheWebServersUser)
            cases.push_back({s, OwnStartThenTheLineRemoved});
        for (int change = LineRemoved; change <= MadeInvalid; ++change) {
            // Only a file that declares someone has a line to remove or change.
            if (!declares && (change == LineRemoved || change == ChangedToAnotherUser || change == FileRemoved))
                continue;
            for (int command = Status; command <= Restart; ++command)
                cases.push_back({s, DeclarationChanged, Change(change), Command(command)});
        }
    }
    return cases;
}
} // namespace

INSTANTIATE_TEST_SUITE_P(SetUpsAndActions, DaemonUsersTableTest, ::testing::ValuesIn(allCases()), caseName);
