// The job daemon's end of the node agent's channel, with the node agent's own
// client on the other end.
#include "JqConfig.h"
#include "JqDb.h"
#include "NCANetwork.h"
#include "TASKD_NCAStatusReporter.h"
#include "TestChannelDirectory.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <atomic>
#include <memory>
#include <mutex>

namespace
{
class TaskdChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        JqConfig::_DD = install.readFile(QStringLiteral("share/descriptors/taskd.xml"));
        JqConfig::_globalsDD = install.readFile(QStringLiteral("share/descriptors/KovoGlobalDirectives.xml"));
        appendIni("kovo_jobqueue.max_http_jobs=7\n"
                  "kovo_jobqueue.database.password=s3cret\n");
        config = JqConfig::instance();
        config->setLogToStderr(true);
        config->init(iniPath());
        reporter.reset(new TASKD_NCAStatusReporter(log.id(), iniPath()));
        reporter->setServiceReload([this] { ++serviceReloads; });
        reporter->startServer("nca_taskd");
        // The server thread opens its socket after startServer returns.
        TestWait::waitUntil([&] { return reporter->isListening(); }, 20000, 10);
        ASSERT_TRUE(reporter->isListening());
    }
    void TearDown() override
    {
        network.closeAllConnections();
        reporter.reset();
        JqDb::close();
        JqConfig::destroyInstance();
    }

    QString iniPath() const { return install.path(QStringLiteral("etc/taskd.ini")); }
    void appendIni(const QByteArray& lines) const
    {
        install.writeFile(QStringLiteral("etc/taskd.ini"), install.readFile(QStringLiteral("etc/taskd.ini")) + lines);
    }
    QString directive(const QString& name)
    {
        QString value = QStringLiteral("unset");
        EXPECT_TRUE(network.getDirectiveValue(NCANetwork::TASKD, name, value)) << name.toStdString();
        return value;
    }
    NCADaemonStatus reload()
    {
        if (!network.sendCommand(NCANetwork::TASKD, nca::CMD_RELOAD_CONFIG))
            return NCADaemonStatus(-100, 0, QString());
        return network.readResponse(NCANetwork::TASKD, 5);
    }

    TestChannelDirectory directory;
    TestInstallation install;
    TestLogCapture log;
    JqConfig* config = nullptr;
    std::unique_ptr<TASKD_NCAStatusReporter> reporter;
    std::atomic<int> serviceReloads{0};
    NCANetwork& network = NCANetwork::get();
};
} // namespace

TEST_F(TaskdChannelTest, StatusReloadAndDirectivesAnswerTheNodeAgent)
{
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    const NCADaemonStatus status = network.getDaemonStatus(NCANetwork::TASKD, 0);
    EXPECT_EQ(status.statusCode, 0);
    EXPECT_EQ(status.customStatusCode, 0);
    EXPECT_TRUE(status.customStatusString.isEmpty());

    // The reply comes after every reload step has run.
    appendIni("kovo_jobqueue.max_http_jobs=9\n");
    const NCADaemonStatus reloaded = reload();
    EXPECT_EQ(reloaded.statusCode, 13);
    EXPECT_EQ(reloaded.customStatusCode, 0);
    EXPECT_TRUE(reloaded.customStatusString.isEmpty());
    EXPECT_EQ(serviceReloads, 1);
    EXPECT_EQ(config->getNumValue("max_http_jobs"), 9);
    // Logged once the reply is out: the client may read it first.
    TestWait::waitUntil([&] { return !log.linesWith(QStringLiteral("Sent OK reply to NCA")).isEmpty(); }, 10000, 10);
    EXPECT_EQ(log.linesWith(QStringLiteral("Sent OK reply to NCA")).size(), 1);

    // Directive values are those of the file at start; unknown names are empty.
    EXPECT_EQ(directive(QStringLiteral("kovo_jobqueue.max_http_jobs")), QStringLiteral("7"));
    EXPECT_EQ(directive(QStringLiteral("kovo_jobqueue.no_such_directive")), QString());
    // The database password never leaves the daemon.
    EXPECT_EQ(directive(QStringLiteral("kovo_jobqueue.database.password")), QStringLiteral("******"));

    // Commands the job daemon does not serve get no reply.
    ASSERT_TRUE(network.sendCommand(NCANetwork::TASKD, nca::CMD_GRACEFUL_SHUTDOWN));
    EXPECT_EQ(network.readResponse(NCANetwork::TASKD, 1).statusCode, NCADaemonStatus::DAEMON_OFFLINE);
    EXPECT_EQ(serviceReloads, 1);
}
