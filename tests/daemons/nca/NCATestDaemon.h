#ifndef NCATESTDAEMON_H
#define NCATESTDAEMON_H

#include "NCA.h"
#include "NCAConfig.h"
#include "NCALogScope.h"
#include "NCANeighbourServices.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestSqliteCatalogue.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <memory>

/// The daemon object with an empty main routine: these tests drive its
/// operations one by one.
class TestNCA : public NCA
{
public:
    TestNCA(QCoreApplication* app) : NCA(app, 0, nullptr) {}
    int serviceMain(int, char**) override { return 0; }
};

/// Records what the daemon asks of the subsystems built apart from it.
class RecordingServices : public NCANeighbourServices
{
public:
    void pauseScheduler() override { calls << QStringLiteral("pauseScheduler"); }
    void startScheduler(const NCAConfig&) override { calls << QStringLiteral("startScheduler"); }
    void setSchedulerNodeId(int nodeId) override
    {
        NCANeighbourServices::setSchedulerNodeId(nodeId);
        calls << QStringLiteral("schedulerNodeId %1").arg(nodeId);
    }
    void restartServer(KDbConnectionPtr, const NCAConfig&, int kind, const NCAContext&) override
    {
        calls << QStringLiteral("restartServer kind %1").arg(kind);
    }

    QStringList calls;
};

/// A fresh installation, the daemon object and its loaded configuration.
class NCADaemonFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        // The database files' catalogue is process-wide: bound to this test's installation.
        TestSqliteCatalogue::bind(install.root());
        NCANeighbourServices::install(&services);
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/nca.ini")),
                                    {{"kovo_server_daemon.log_verbosity_level", "5"}});
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")),
                                    {{"kovo.webserver_type", "nginx"}});
    }
    void TearDown() override
    {
        nca.reset();
        delete NCA::_config;
        NCA::_config = nullptr;
        NCANeighbourServices::install(nullptr);
    }

    /// Loads the configuration into NCA::_config (replacing an earlier one).
    void loadConfig()
    {
        delete NCA::_config;
        NCA::_config = new NCAConfig(install.path(QStringLiteral("etc/nca.ini")));
        ASSERT_TRUE(NCA::_config->loadINISettings());
        services.calls.clear();
    }
    QString log() const { return QString::fromUtf8(install.readFile(QStringLiteral("var/log/nca.log"))); }
    QByteArray ini(const char* relative) const { return install.readFile(QString::fromLatin1(relative)); }

    NCALogScope logScope;
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestInstallation install;
    // Key files in the installation, never the shared /tmp: the installation
    // removes the semaphores keyed there (log rotation's among them) when it goes.
    TestEnvironmentVariable tmpDir{"KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp")))};
    RecordingServices services;
    std::unique_ptr<TestNCA> nca{new TestNCA(&app)};
};

#endif // NCATESTDAEMON_H
