// Every daemon against what another user of the web server's group puts at
// the names the daemon uses in the installation's shared folders (tmp/,
// tmp/stats, var/log, var/url_scope, 1770 root and that group, as the
// install step leaves them), before its first start and between a stop and
// a start: it starts through its control script with its lock, pid file and
// sockets, status and stop answer within seconds, and nothing planted is
// followed, waited on or left in its way.
#include "DaemonBinaries.h"
#include "KFileUtils.h"
#include "KSingleInstanceChecker.h"
#include "PlantedNames.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <csignal>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
const int StartWaitMs = 60000;
/// What "answers within seconds" allows a status on a loaded machine.
const int AnswerWaitMs = 10000;
const int StopWaitMs = 45000;

struct Daemon
{
    const char* program;
    /// The name its pid file takes in tmp/ (the control script's).
    const char* pidName;
    /// What it opens, creates, binds or reads at its start in the shared
    /// folders, relative to the installation; the first is its pid file.
    QStringList names;
    /// Those of them it listens on.
    QStringList sockets;
};

QStringList rotationKeys(std::initializer_list<const char*> logs)
{
    QStringList keys;
    for (const char* log : logs) {
        keys << QStringLiteral("tmp/ksemfile_%1_rotationSem").arg(QLatin1String(log));
        keys << QStringLiteral("tmp/ksemfile_%1_rotationSem_semid").arg(QLatin1String(log));
    }
    return keys;
}

const QList<Daemon>& daemons()
{
    static const QList<Daemon> all{
        {"taskd", "taskd",
         QStringList{"tmp/taskd.pid", "tmp/jobqueue.sock", "tmp/jobqueue_cli_status", "tmp/nca_taskd.sock",
                     "var/log/taskd.log"} +
             rotationKeys({"taskd"}),
         {"tmp/jobqueue.sock", "tmp/jobqueue_cli_status", "tmp/nca_taskd.sock"}},
        {"eventd", "Eventd",
         QStringList{"tmp/Eventd.pid", "tmp/single_eventd.sem", "tmp/monitor_events.sock",
                     "tmp/monitor_commands.sock", "tmp/nca_eventd.sock", "tmp/kshm_CollectorUptimeSHM",
                     "var/log/eventd.log"} +
             rotationKeys({"eventd"}),
         {"tmp/monitor_events.sock", "tmp/monitor_commands.sock", "tmp/nca_eventd.sock"}},
        {"apd", "apd",
         QStringList{"tmp/apd.pid", "tmp/apd", "tmp/nca_apd.sock", "var/log/apd.log", "var/log/statistics.log",
                     "var/log/url_scope_daemon.log", "tmp/stats/.taken", "var/url_scope/.taken"} +
             rotationKeys({"apd", "statistics", "url_scope_daemon"}),
         {"tmp/nca_apd.sock"}},
        // The node agent has no control script: it is started as the
        // README shows.
        {"nca", "nca", QStringList{"tmp/nca.pid", "var/log/nca.log"} + rotationKeys({"nca"}), {}},
    };
    return all;
}

using TestWait::waitUntil;

/// The pid of the process listening on the Unix socket at `path`, 0 when
/// none answers. Never waits for a listener that does not accept.
pid_t listenerOf(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    pid_t pid = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        ucred peer;
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
            pid = peer.pid;
    }
    ::close(fd);
    return pid;
}

struct Case
{
    int daemon;
    PlantedNames::Kind kind;
    /// Planted after a first start and stop, at the names then free.
    bool betweenStopAndStart;
};

class SharedFolderNamesTest : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        if (!PlantedNames::isPossible())
            GTEST_SKIP() << "needs root to act as another user";
        ASSERT_TRUE(_install.isValid());
        ASSERT_TRUE(_outside.isValid());
        // As the install step leaves a node: the folders the workers write
        // are sticky and the web server's group's, which is the other user's.
        ASSERT_EQ(::chmod(QFile::encodeName(_install.root()).constData(), 0755), 0);
        for (const char* dir : {"tmp", "tmp/stats", "var/log", "var/calltrace", "var/url_scope"}) {
            const QByteArray path = QFile::encodeName(_install.path(QLatin1String(dir)));
            ASSERT_EQ(::chown(path.constData(), 0, PlantedNames::Uid), 0) << dir;
            ASSERT_EQ(::chmod(path.constData(), 01770), 0) << dir;
        }
        _install.setGlobalDirective("kovo.httpd_uid", "65534");
        _install.setGlobalDirective("kovo.httpd_gid", "65534");
        const Daemon& daemon = daemons().at(GetParam().daemon);
        ASSERT_TRUE(QFile::link(daemonBinary(daemon.program),
                                _install.path(QStringLiteral("bin/") + QLatin1String(daemon.program))));

        // A file of root's the planted links point at, outside the tree.
        ASSERT_EQ(::chmod(QFile::encodeName(_outside.path()).constData(), 0755), 0);
        _outsideFile = TestFiles::write(_outside.filePath(QStringLiteral("precious")), "keep me");
        ASSERT_EQ(::chmod(QFile::encodeName(_outsideFile).constData(), 0644), 0);
    }
    void TearDown() override
    {
        if (_byHand.state() != QProcess::NotRunning) {
            _byHand.kill();
            _byHand.waitForFinished(10000);
        }
        if (_pid > 0 && !TestFiles::processHasEnded(_pid))
            ::kill(pid_t(_pid), SIGKILL);
    }

    const Daemon& daemon() const { return daemons().at(GetParam().daemon); }
    /// The pid file's text, read as the control script does: only a plain
    /// file of ours (a planted FIFO would hold the reader).
    QByteArray pidFileText() const
    {
        QByteArray text;
        KFileUtils::readRegularFile(pidFile(), true, 64, text);
        return text;
    }
    bool hasScript() const { return QByteArray(daemon().program) != "nca"; }
    QString pidFile() const { return _install.path(QStringLiteral("tmp/%1.pid").arg(QLatin1String(daemon().pidName))); }

    /// The control script's command: its exit code (-1 when it did not end
    /// within `ms`) and what it said.
    int script(const char* command, int ms, QByteArray* said = nullptr)
    {
        // In a process group of its own, so that a script that hangs goes
        // with whatever it waits in (the daemon detaches into its own).
        QProcess control;
        control.start(QStringLiteral("setsid"),
                      {_install.path(QStringLiteral("bin/%1.sh").arg(QLatin1String(daemon().program))),
                       QLatin1String(command)});
        if (!control.waitForFinished(ms)) {
            ::kill(-pid_t(control.processId()), SIGKILL);
            control.waitForFinished(10000);
            return -1;
        }
        if (said)
            *said = control.readAllStandardOutput() + control.readAllStandardError();
        return control.exitCode();
    }

    /// Starts the daemon; its pid once its pid file names it.
    qint64 start()
    {
        if (hasScript()) {
            QByteArray said;
            EXPECT_EQ(script("start", StartWaitMs, &said), 0) << said.constData() << log().constData();
            const QByteArray prefix = QByteArray(daemon().program) + " started (pid ";
            if (!said.startsWith(prefix))
                return 0;
            return said.mid(prefix.size(), said.indexOf(')') - prefix.size()).toLongLong();
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), _install.path(QStringLiteral("tmp")));
        env.remove(QStringLiteral("KOVO_LOG_STDERR"));
        _byHand.setProcessEnvironment(env);
        _byHand.start(_install.path(QStringLiteral("bin/nca")), {_install.path(QStringLiteral("etc/nca.ini")), "-e"});
        if (!_byHand.waitForStarted(StartWaitMs))
            return 0;
        const QByteArray pid = QByteArray::number(_byHand.processId());
        const bool written = waitUntil(
            [&] { return _byHand.state() == QProcess::NotRunning || pidFileText() == pid; }, StartWaitMs);
        EXPECT_TRUE(written && _byHand.state() == QProcess::Running)
            << _byHand.readAllStandardError().constData() << log().constData();
        return _byHand.state() == QProcess::Running ? _byHand.processId() : 0;
    }

    /// Status, then stop, each within its bound; then nothing runs.
    void statusAndStop(qint64 pid)
    {
        if (hasScript()) {
            QElapsedTimer timer;
            timer.start();
            QByteArray said;
            EXPECT_EQ(script("status", AnswerWaitMs, &said), 0) << said.constData();
            EXPECT_EQ(said, QByteArray(daemon().program) + " is running (pid " + QByteArray::number(pid) + ")\n");
            EXPECT_EQ(script("stop", StopWaitMs, &said), 0) << said.constData();
            EXPECT_EQ(said, QByteArray(daemon().program) + " stopped\n");
            EXPECT_EQ(script("status", AnswerWaitMs), 3);
        } else {
            ::kill(pid_t(pid), SIGTERM);
            EXPECT_TRUE(_byHand.waitForFinished(StopWaitMs));
            EXPECT_EQ(_byHand.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(_byHand.exitCode(), 0) << _byHand.readAllStandardError().constData();
        }
        EXPECT_TRUE(waitUntil([&] { return TestFiles::processHasEnded(pid); }, StopWaitMs));
    }

    /// Its lock, its pid file, its sockets, and only its own objects at its names.
    void holdsItsNames(qint64 pid)
    {
        const QString path = pidFile();
        struct stat info;
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 07777, mode_t(0600));
        EXPECT_EQ(pidFileText(), QByteArray::number(pid));
        // The lock keeps a second daemon out, naming the first.
        auto second = KSingleInstanceChecker::pidFile(path);
        EXPECT_FALSE(second->markAsRunning()) << second->problem().toStdString();
        EXPECT_EQ(second->holderPid(), pid);

        for (const QString& name : daemon().sockets) {
            const QString socket = _install.path(name);
            EXPECT_TRUE(waitUntil([&] { return listenerOf(socket) == pid_t(pid); }, StartWaitMs))
                << name.toStdString() << " holds " << whatIsAt(socket);
        }
        // What the other user put there is gone: each name the daemon uses
        // holds nothing or an object of its own, never a link.
        for (const QString& name : daemon().names) {
            const QString at = _install.path(name);
            const bool own = waitUntil(
                [&] {
                    struct stat now;
                    if (::lstat(QFile::encodeName(at).constData(), &now) != 0)
                        return true;
                    return !S_ISLNK(now.st_mode) && now.st_uid == ::geteuid() &&
                           (!S_ISDIR(now.st_mode) || (now.st_mode & 0022) == 0);
                },
                StartWaitMs);
            EXPECT_TRUE(own) << name.toStdString() << " holds " << whatIsAt(at);
        }
    }

    /// The links were never followed: what lies outside is as it was.
    void outsideIsUnchanged()
    {
        EXPECT_EQ(TestFiles::read(_outsideFile), QByteArray("keep me"));
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(_outsideFile).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode_t(0644));
        EXPECT_EQ(info.st_uid, uid_t(0));
        EXPECT_EQ(QDir(_outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("precious")});
    }

    static std::string whatIsAt(const QString& path)
    {
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            return "nothing";
        return "mode " + std::to_string(info.st_mode) + " of user " + std::to_string(info.st_uid);
    }
    QByteArray log() const
    {
        QByteArray text;
        KFileUtils::readRegularFile(_install.path(QStringLiteral("var/log/%1.log").arg(QLatin1String(daemon().program))),
                                    false, 1 << 20, text);
        return text;
    }

    TestInstallation _install;
    QTemporaryDir _outside;
    QString _outsideFile;
    QProcess _byHand;
    qint64 _pid = 0;
};

TEST_P(SharedFolderNamesTest, TheDaemonStartsWithItsOwnNamesAndFollowsNothingPlanted)
{
    const Case& c = GetParam();
    QStringList names;
    for (const QString& name : daemon().names)
        names << _install.path(name);

    if (c.betweenStopAndStart) {
        _pid = start();
        ASSERT_GT(_pid, 0);
        statusAndStop(_pid);
        _pid = 0;
    }
    PlantedNames planted(names, c.kind, _outsideFile);
    ASSERT_TRUE(planted.ready());
    // The control script removes the pid file at a stop: its name is always
    // free then (the node agent, stopped by a signal, leaves its own).
    if (hasScript()) {
        ASSERT_TRUE(planted.planted().contains(pidFile())) << planted.planted().join(QLatin1Char(' ')).toStdString();
    }

    _pid = start();
    ASSERT_GT(_pid, 0);
    holdsItsNames(_pid);
    statusAndStop(_pid);
    // Whoever holds a lock or listens on a name of its own is neither
    // waited for nor stuck itself.
    EXPECT_EQ(planted.release(), 0);
    outsideIsUnchanged();
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (int daemon = 0; daemon < daemons().size(); ++daemon)
        for (const PlantedNames::Kind kind :
             {PlantedNames::LinkToOutside, PlantedNames::DanglingLink, PlantedNames::Fifo, PlantedNames::Directory,
              PlantedNames::NestedDirectory, PlantedNames::HeldOwnFile, PlantedNames::ListeningSocket})
            for (const bool between : {false, true})
                cases.push_back({daemon, kind, between});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Names, SharedFolderNamesTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(daemons().at(info.param.daemon).program) + "_" +
                                    PlantedNames::name(info.param.kind) +
                                    (info.param.betweenStopAndStart ? "_BetweenAStopAndAStart" : "_BeforeTheFirstStart");
                         });
} // namespace
