// A process of the web server's user that passes for a stopped daemon: it
// bears the daemon's name (its own name, argv[0], a link named as the daemon,
// a copy of the program anyone can write) and holds a locked pid file of its
// own at the daemon's name, which the installation's users would take for
// that daemon's. It runs no program of the installation, so it is a leftover
// to root's control script: root's status says the daemon is not running,
// root's stop signals nothing, root's start and restart start root's daemon
// over the file, and nothing is carried out as that user.
#include "DaemonBinaries.h"
#include "DaemonStandin.h"
#include "KFileUtils.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int StartWaitMs = 60000;
const int StopWaitMs = 45000;

struct Daemon
{
    const char* program;
    /// The name its pid file takes in tmp/ (the control script's).
    const char* pidName;
};

const Daemon kDaemons[] = {{"taskd", "taskd"}, {"eventd", "Eventd"}, {"apd", "apd"}};

enum Plant { OwnName, Argv0, LinkNamedAsTheDaemon, CopyAnyoneCanWrite };

struct Case
{
    int daemon;
    Plant plant;
};

class DaemonLeftoversTest : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        _web = ::getpwnam("www-data");
        if (::geteuid() != 0 || !_web)
            GTEST_SKIP() << "needs root and the web server's user www-data";
        ASSERT_TRUE(_install.isValid());
        // As the install step leaves a node: the folders the workers write
        // are sticky and the web server's group's.
        ASSERT_EQ(::chmod(QFile::encodeName(_install.root()).constData(), 0755), 0);
        for (const char* dir : {"tmp", "tmp/stats", "var/log", "var/calltrace", "var/url_scope"}) {
            const QByteArray path = QFile::encodeName(_install.path(QLatin1String(dir)));
            ASSERT_EQ(::chown(path.constData(), 0, _web->pw_gid), 0) << dir;
            ASSERT_EQ(::chmod(path.constData(), 01770), 0) << dir;
        }
        _install.setGlobalDirective("kovo.httpd_uid", QByteArray::number(_web->pw_uid));
        _install.setGlobalDirective("kovo.httpd_gid", QByteArray::number(_web->pw_gid));
        ASSERT_TRUE(QFile::link(daemonBinary(daemon().program), program()));
    }
    void TearDown() override
    {
        // Whatever the case left running goes with it.
        const qint64 pid = pidFileText().toLongLong();
        if (pid > 0 && !TestFiles::processHasEnded(pid) && pid != _plantPid)
            ::kill(pid_t(pid), SIGKILL);
    }

    const Daemon& daemon() const { return kDaemons[GetParam().daemon]; }
    QString program() const { return _install.path(QStringLiteral("bin/") + QLatin1String(daemon().program)); }
    QString pidFile() const { return _install.path(QStringLiteral("tmp/%1.pid").arg(QLatin1String(daemon().pidName))); }
    QByteArray pidFileText() const
    {
        QByteArray text;
        KFileUtils::readRegularFile(pidFile(), false, 64, text);
        return text.trimmed();
    }
    uid_t ownerOf(const QString& path) const
    {
        struct stat info;
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : uid_t(-1);
    }

    /// Root's control command: its exit code (-1 when it did not end in time)
    /// and what it said.
    int script(const char* command, QByteArray* said)
    {
        QProcess control;
        control.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DAEMON_START_WAIT"), QStringLiteral("55"));
        control.setProcessEnvironment(env);
        control.start(QStringLiteral("setsid"),
                      {_install.path(QStringLiteral("bin/%1.sh").arg(QLatin1String(daemon().program))),
                       QLatin1String(command)});
        if (!control.waitForFinished(StartWaitMs + StopWaitMs)) {
            ::kill(-pid_t(control.processId()), SIGKILL);
            control.waitForFinished(10000);
            return -1;
        }
        *said = control.readAll();
        return control.exitCode();
    }

    /// The plant, as the case makes it: a program of the user's own in the
    /// shared tmp/, run so that it bears the daemon's name.
    DaemonStandin::Options plant()
    {
        const QString tmp = _install.path(QStringLiteral("tmp"));
        const QByteArray name(daemon().program);
        DaemonStandin::Options options;
        options.uid = _web->pw_uid;
        options.gid = _web->pw_gid;
        options.pidFile = pidFile();
        const QString copy = tmp + QStringLiteral("/helper");
        switch (GetParam().plant) {
        case OwnName:
            options.file = copy;
            options.comm = name;
            break;
        case Argv0:
            options.file = copy;
            options.argv0 = name;
            break;
        case LinkNamedAsTheDaemon:
            QDir().mkpath(tmp + QStringLiteral("/links"));
            options.file = tmp + QStringLiteral("/links/") + QLatin1String(name);
            QFile::link(copy, options.file);
            break;
        case CopyAnyoneCanWrite:
            options.file = tmp + QLatin1Char('/') + QLatin1String(name);
            DaemonStandin::install(options.file, 0777);
            ::chown(QFile::encodeName(options.file).constData(), _web->pw_uid, _web->pw_gid);
            break;
        }
        return options;
    }

    TestInstallation _install;
    const passwd* _web = nullptr;
    qint64 _plantPid = 0;
};

TEST_P(DaemonLeftoversTest, APlantOfTheWebServersUserIsALeftoverToRootsControlScript)
{
    const QByteArray program(daemon().program);
    ASSERT_TRUE(DaemonStandin::install(_install.path(QStringLiteral("tmp/helper"))));
    DaemonStandin planted(plant());
    ASSERT_TRUE(planted.ready());
    _plantPid = planted.pid();
    const QByteArray plantPid = QByteArray::number(planted.pid());
    ASSERT_EQ(pidFileText(), plantPid);
    ASSERT_EQ(ownerOf(pidFile()), _web->pw_uid);

    QByteArray said;
    EXPECT_EQ(script("status", &said), 3) << said.constData();
    EXPECT_EQ(said, program + " is not running\n");
    EXPECT_EQ(script("stop", &said), 0) << said.constData();
    EXPECT_EQ(said, program + " is not running\n");
    EXPECT_FALSE(TestFiles::processHasEnded(planted.pid())) << "root's stop signalled the plant";

    // Root's start is root's daemon, over the plant's file.
    ASSERT_EQ(script("start", &said), 0) << said.constData();
    EXPECT_TRUE(said.startsWith(program + " started (pid ")) << said.constData();
    EXPECT_NE(pidFileText(), plantPid);
    EXPECT_EQ(ownerOf(pidFile()), 0u);
    const qint64 first = pidFileText().toLongLong();
    ASSERT_GT(first, 0);
    EXPECT_EQ(ownerOf(QStringLiteral("/proc/%1").arg(first)), 0u);

    // Its restart stays root's.
    EXPECT_EQ(script("restart", &said), 0) << said.constData();
    const qint64 second = pidFileText().toLongLong();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(ownerOf(QStringLiteral("/proc/%1").arg(second)), 0u);
    EXPECT_EQ(script("status", &said), 0) << said.constData();
    EXPECT_EQ(said, program + " is running (pid " + QByteArray::number(second) + ")\n");
    EXPECT_EQ(script("stop", &said), 0) << said.constData();
    EXPECT_TRUE(TestWait::waitUntil([&] { return TestFiles::processHasEnded(second); }, StopWaitMs));

    // The plant was never signalled.
    EXPECT_TRUE(planted.stop());
}

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    static const char* const plants[] = {"OwnName", "Argv0", "LinkNamedAsTheDaemon", "CopyAnyoneCanWrite"};
    return std::string(kDaemons[info.param.daemon].program) + "_" + plants[info.param.plant];
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (int daemon = 0; daemon < int(sizeof kDaemons / sizeof kDaemons[0]); ++daemon)
        for (Plant plant : {OwnName, Argv0, LinkNamedAsTheDaemon, CopyAnyoneCanWrite})
            cases.push_back({daemon, plant});
    return cases;
}
} // namespace

INSTANTIATE_TEST_SUITE_P(EachDaemonAndPlant, DaemonLeftoversTest, ::testing::ValuesIn(allCases()), caseName);
