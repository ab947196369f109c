#include "KDOLog.h"
#include "KEventdConfig.h"
#include "KEventdMgr.h"
#include "KMDbInitData.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "MonitorLog.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <QtCore/QScopeGuard>

#include <memory>

namespace
{
/// Points the configuration at an installation's files and descriptors.
void useInstallation(const TestInstallation& install)
{
    KEventdConfig::_configurationFile = QFile::encodeName(install.path(QStringLiteral("etc/eventd.ini")));
    KEventdConfig::_DD = install.readFile(QStringLiteral("share/descriptors/eventd.xml"));
    KEventdConfig::_globalsDD = install.readFile(QStringLiteral("share/descriptors/KovoGlobalDirectives.xml"));
}
} // namespace

// One process registers the daemon's log streams once, so the whole story of
// one installation is told in one test.
TEST(KEventdConfig, ReadsTheInstallationsFilesDerivesEndpointsAndGuardsItsValues)
{
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    useInstallation(install);
    // The log streams' rotation semaphores are keyed in the installation's
    // temporary directory, and removed with it.
    qputenv("KOVO_TMPDIR", install.path(QStringLiteral("tmp")).toUtf8());
    const auto semaphores = qScopeGuard([&install] {
        TestFiles::removeSemaphoresKeyedIn(install.path(QStringLiteral("tmp")));
        qunsetenv("KOVO_TMPDIR");
    });
    // DBG1, so that the configuration dump is written.
    const QByteArray eventdIni =
        install.readFile(QStringLiteral("etc/eventd.ini")) + "kovo_monitor.daemon.log_verbosity=3\n";
    install.writeFile(QStringLiteral("etc/eventd.ini"), eventdIni);
    // The installer writes the web server's group; the descriptor has no default for it.
    const QByteArray globalsIni = install.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini")) + "kovo.httpd_gid=33\n";
    install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), globalsIni);
    install.writeFile(QStringLiteral("etc/kovo_database.ini"), "kovo.database.password=s3cret\n");

    {
        const KEventdConfig config;
        EXPECT_EQ(config._eventsTransport, QFile::encodeName(install.path(QStringLiteral("tmp/monitor_events.sock"))));
        EXPECT_EQ(config._commandsTransport,
                  QFile::encodeName(install.path(QStringLiteral("tmp/monitor_commands.sock"))));
        EXPECT_EQ(config._maxEventsQueueSize, 5242880u);
        EXPECT_EQ(config._queueFlushInterval, 1u);
        EXPECT_EQ(config._functionArgumentMaxSize, 4096);
        EXPECT_EQ(config._aggregationTtl, 300);
        EXPECT_EQ(config._maxReportingInterval, 300);
        EXPECT_EQ(config._maxCommitRetry, 3);
        EXPECT_EQ(config._nodeId, QByteArray("0"));
        EXPECT_EQ(config._singleInstanceSem, QStringLiteral("single_eventd.sem"));
        EXPECT_EQ(config._dbDir, install.path(QStringLiteral("var/db")));
        EXPECT_EQ(config._dbType, QStringLiteral("SQLITE"));
        EXPECT_EQ(config._sqliteJournalMode, QStringLiteral("DELETE"));
        EXPECT_EQ(config._dbPassword, QStringLiteral("s3cret"));
        EXPECT_FALSE(config._disableEventBuffering);
    }
    // Both streams write to the installation's eventd.log; the dump hides the password.
    const QByteArray log = install.readFile(QStringLiteral("var/log/eventd.log"));
    EXPECT_TRUE(log.contains("Eventd Verbosity Level: 3")) << log.left(3000).constData();
    EXPECT_TRUE(log.contains("DB Password: ******"));
    EXPECT_FALSE(log.contains("s3cret"));
    EXPECT_TRUE(log.contains("Conf Dir: " + QFile::encodeName(install.path(QStringLiteral("etc")))));
    EXPECT_TRUE(log.contains("Function Argument max size: 4 KB"));
    EXPECT_NE(MON_LOG, KDebug::STDERR);
    EXPECT_NE(KDO, KDebug::STDOUT);

    struct Case
    {
        const char* name;
        QByteArray eventd;
        QByteArray globals;
        std::function<void(const KEventdConfig&)> check;
    };
    const QList<Case> cases{
        {"a transport URI is used unchanged", "kovo_monitor.daemon.events_transport_parameter=tcp://127.0.0.1:7001\n", "",
         [](const KEventdConfig& c) { EXPECT_EQ(c._eventsTransport, QByteArray("tcp://127.0.0.1:7001")); }},
        {"queue budget 0", "kovo_monitor.max_events_queue_size=0\n", "",
         [](const KEventdConfig& c) { EXPECT_EQ(c._maxEventsQueueSize, 0u); }},
        {"argument size beyond its declared range", "kovo_monitor.function_argument_max_size=100\n", "",
         [](const KEventdConfig& c) { EXPECT_EQ(c._functionArgumentMaxSize, 102400); }},
        {"a ttl that is no number", "kovo_monitor.daemon.aggregation.ttl=abc\n", "",
         [](const KEventdConfig& c) { EXPECT_EQ(c._aggregationTtl, 0); }},
        {"flush interval 0", "kovo_monitor.queue_flush_interval=0\n", "",
         [](const KEventdConfig& c) { EXPECT_EQ(c._queueFlushInterval, 1u); }},
        {"negative flush interval", "kovo_monitor.queue_flush_interval=-5\n", "",
         [](const KEventdConfig& c) { EXPECT_EQ(c._queueFlushInterval, 1u); }},
        {"huge flush interval", "kovo_monitor.queue_flush_interval=5000000\n", "",
         [](const KEventdConfig& c) { EXPECT_EQ(c._queueFlushInterval, KEventdConfig::MaxQueueFlushInterval); }},
        {"flush interval 3", "kovo_monitor.queue_flush_interval=3\n", "",
         [](const KEventdConfig& c) { EXPECT_EQ(c._queueFlushInterval, 3u); }},
        {"commit retries stay 3", "kovo_monitor.database.max_commit_retry=10\n", "",
         [](const KEventdConfig& c) { EXPECT_EQ(c._maxCommitRetry, 3); }},
        {"buffering switch written ON", "", "kovo.monitor_disable_event_buffering=ON\nkovo.node_id=7\nkovo.httpd_gid=44\n",
         [](const KEventdConfig& c) {
             EXPECT_TRUE(c._disableEventBuffering);
             // The chain gets the switch at start and with every reload.
             std::unique_ptr<KMProcessorReloadConfigurationContext> context(KEventdMgr::reloadContext(c));
             qint64 ttl = 0;
             qint32 interval = 0;
             bool seed = true;
             bool disabled = false;
             bool route = true;
             context->getAggConfiguration(ttl, interval, seed, disabled, route);
             EXPECT_TRUE(disabled);
             EXPECT_FALSE(seed);
             EXPECT_FALSE(route);
             KMDbInitData* monitor = nullptr;
             KMDbInitData* deployment = nullptr;
             qint32 retries = 0;
             context->getDatabaseConfiguration(monitor, retries);
             context->getDeploymentDatabaseConfiguration(deployment, retries);
             delete monitor;
             delete deployment;
             EXPECT_EQ(c._nodeId, QByteArray("7"));
             EXPECT_EQ(c._httpdGid, 44u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install.writeFile(QStringLiteral("etc/eventd.ini"), eventdIni + c.eventd);
        install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), globalsIni + c.globals);
        std::unique_ptr<KEventdConfig> config;
        ASSERT_NO_THROW(config.reset(new KEventdConfig));
        c.check(*config);
    }

    // A flag of the global directives that is no boolean word reads as its
    // default (the check names its line).
    install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                      globalsIni + "kovo.monitor_disable_event_buffering=maybe\n");
    {
        std::unique_ptr<KEventdConfig> config;
        ASSERT_NO_THROW(config.reset(new KEventdConfig));
        EXPECT_FALSE(config->_disableEventBuffering);
    }
    install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), globalsIni);
    QFile::remove(install.path(QStringLiteral("etc/kovo_database.ini")));
    EXPECT_TRUE(thrownText([] { KEventdConfig config; }).contains(QStringLiteral("Error to access the")));
    QFile::remove(install.path(QStringLiteral("etc/eventd.ini")));
    EXPECT_TRUE(thrownText([] { KEventdConfig config; }).contains(QStringLiteral("Error to access the")));
}
