// The node daemon's configuration over a fresh installation tree: the
// directives with their defaults and set values, the log stream and its
// fallback, the Apache version probe, the summary and the cluster node id.
#include "NCAConfig.h"

#include "KDCommon.h"
#include "KException.h"
#include "NCADatabaseConfig.h"
#include "NCALog.h"
#include "NCALogScope.h"
#include "NCANginxConfParser.h"
#include "NCANodeStatus.h"
#include "NCARestartManager.h"
#include "NCAVhost.h"
#include "TestFiles.h"
#include "TestInstallation.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
class NCAConfigTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        // The installed global directives name the web server in capitals;
        // these tests use the daemon's own spelling.
        setGlobals({{"kovo.webserver_type", "apache"}});
        setDaemon({{"kovo_server_daemon.log_verbosity_level", "3"}});
    }
    // The loader sets the process-wide ports of the product's own hosts: the built-in set goes back.
    void TearDown() override { NCAVhost::setKovoServerPorts({}); }

    void setDaemon(const QMap<QByteArray, QByteArray>& values)
    {
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/nca.ini")), values);
    }
    void setGlobals(const QMap<QByteArray, QByteArray>& values)
    {
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")), values);
    }
    QString iniFile() const { return install.path(QStringLiteral("etc/nca.ini")); }
    QString log() const { return QString::fromUtf8(install.readFile(QStringLiteral("var/log/nca.log"))); }

    NCAConfig loaded()
    {
        NCAConfig config(iniFile());
        EXPECT_TRUE(config.loadINISettings());
        return config;
    }

    // A stand-in control program printing the given output.
    QString fakeApacheCtl(const QString& relative, const QByteArray& output)
    {
        const QString path = install.path(relative);
        TestFiles::write(path, "#!/bin/sh\n[ \"$1\" = -v ] || exit 3\nprintf '%s\\n' '" + output + "'\n");
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    NCALogScope logScope;
    TestInstallation install;
};

TEST_F(NCAConfigTest, ConstructionTakesTheInstallationAboveTheIniDirectory)
{
    NCAConfig config(iniFile());
    EXPECT_EQ(config._serverInfo.getRoot(), install.root());
    EXPECT_EQ(NCAConfig::s_iniFile, iniFile()); // the first configuration of the process
    EXPECT_EQ(config._obtainClusterLockRetries, 20);
    EXPECT_EQ(config._scGracefulShutdownTimeout, 300);
    EXPECT_EQ(config._apacheVersion, 2020);
    EXPECT_EQ(config._apacheServiceName, QStringLiteral("Apache2.2-Kovo"));
    EXPECT_EQ(config._dbConfig, nullptr);

    // A relative path is taken against the current directory.
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(install.path(QStringLiteral("etc"))));
    NCAConfig relative(QStringLiteral("nca.ini"));
    QDir::setCurrent(cwd);
    EXPECT_EQ(relative._serverInfo.getRoot(), install.root());
}

TEST_F(NCAConfigTest, EveryDirectiveTakesItsDefaultWhenNoFileSetsIt)
{
    install.writeFile(QStringLiteral("etc/nca.ini"), "");
    install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), "");
    NCAConfig config(iniFile());
    ASSERT_TRUE(config.loadINISettings());

    const struct
    {
        const char* name;
        QString actual;
        QString expected;
    } cases[] = {
        {"log_dir", config._logDir, "KOVO_PREFIX/var/log"},
        {"temp_dir", config._tempDir, "KOVO_PREFIX/tmp"},
        {"install_dir", config._installDir, "KOVO_PREFIX"},
        {"data_dir", config._dataDir, "KOVO_PREFIX/var"},
        {"conf_dir", config._confDir, "KOVO_PREFIX/etc"},
        {"node_id", QString::number(config._nodeId), "0"},
        {"ini_scandir", config._iniScanDir, "conf.d"},
        {"webapi_key", config._webApiKey, "kovo-nca"},
        {"apache_service_name", config._apacheServiceName, "Apache2.2-Kovo"},
        {"route_suggest_interval", QString::number(double(config._routeSuggestInterval)), "30"},
        {"httpd_uid (a capital default reads as 0)", QString::number(config._httpdUid), "0"},
        {"httpd_gid", QString::number(config._httpdGid), "0"},
        {"log_verbosity_level", QString::number(config._logVerbosityLevel), "2"},
        {"log_rotation_size", QString::number(config._logRotationSize), "10"},
        {"cluster_node_id", config._clusterNodeId, ""},
        {"restart_strategy", QString::number(config._restartStrategy), "1"},
        {"restart_strategy_value", QString::number(config._restartStrategyValue), "33"},
        {"obtain_cluster_lock_retries", QString::number(config._obtainClusterLockRetries), "20"},
        {"scan_dirs", config._scanDirs.join(QLatin1Char('|')), "KOVO_PREFIX/etc/conf.d"},
        {"exclude_directives", config._ignoredDirectives.join(QLatin1Char('|')), ""},
        {"node_ip", config._nodeIp, ""},
        {"blueprint_check_interval", QString::number(config._blueprintCheckInterval), "30"},
        {"tasks_check_interval", QString::number(config._tasksCheckInterval), "1"},
        {"user_webserver_ip", config._userWebServerIp, "127.0.0.1"},
        {"user_webserver_port", QString::number(config._userWebServerPort), "10083"},
        {"graceful shutdown", QString::number(config._scGracefulShutdownTimeout), "300"},
        {"keep_alive_interval", QString::number(config._keepAliveInterval), "1"},
        {"webserver_config_file", config._webServerConfigFile, "WEBSEVER_CONFIG_FILE"},
        {"webserver.apache.ctl", config._apacheCtl, "APACHE_CTL_PATH"},
        {"error_reporting_level", config._webServerErrorReportingLevel, "errors"},
        {"webserver_type", config._webServerType, "apache"},
        {"apps_dir (data_dir/apps)", config._appsDir, "KOVO_PREFIX/var/apps"},
        {"gui port", QString::number(config._guiPort), "10081"},
        {"gui host name", config._guiHostName, "127.0.0.1"},
        {"oxlen cleanup", QString::number(config._oxlenCleanupFrequency), "10"},
        {"php fpm (sapi mod)", QString::number(config._phpFpm), "0"},
        {"apache version (no probe result)", QString::number(config._apacheVersion), "2020"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;
    EXPECT_EQ(NCARestartManager::_webserverType, 0);
    EXPECT_EQ(NCARestartManager::_allowedTimeBetweenFpmRestarts, 5);
}

TEST_F(NCAConfigTest, SetDirectivesReachTheirMembersAndTheGlobalFileWinsOverNcaIni)
{
    setDaemon({{"kovo_server_daemon.log_rotation_size", "7"},
               {"kovo_server_daemon.cluster_node_id", "3@db1@s1@17"},
               {"kovo_server_daemon.restart_strategy", "0"},
               {"kovo_server_daemon.restart_strategy_value", "5"},
               {"kovo_server_daemon.scan_dirs", "a,,b , c"},
               {"kovo_server_daemon.exclude_directives", " x.a , y.b,   ,z"},
               {"kovo_server_daemon.node_ip", "10.1.2.3"},
               {"kovo_server_daemon.tasks_check_interval", "4"},
               {"kovo_server_daemon.seconds_to_wait_for_sc_graceful_shutdown", "-5"},
               {"kovo_server_daemon.webserver.fpm_restart_interval", "9"},
               {"kovo_server_daemon.webserver.error_reporting_level", "all"},
               {"kovo.node_id", "8"},
               {"kovo.httpd_uid", "33"}});
    setGlobals({{"kovo.node_id", "4"}, {"kovo.php_sapi", "fpm"}, {"kovo.route_suggest_interval", "2.5"}});
    install.writeFile(QStringLiteral("etc/apd.ini"), "kovo_deployment.apps_dir=/srv/apps\n");
    // The GUI-side files, each setting its own directives.
    install.writeFile(QStringLiteral("gui/config/ks_ui.ini"), "kovo_gui.defaultPort=11081\nkovo_gui.securedPort=11082\n");
    install.writeFile(QStringLiteral("etc/eventd.ini"), "kovo_monitor.gui_host_name=gui.local\n");
    install.writeFile(QStringLiteral("etc/conf.d/oxlen.ini"), "oxlen.cleanup_frequency=nope\n");
    install.writeFile(QStringLiteral("php/7.2/etc/conf.d/x.ini"), "");

    const NCAConfig config = loaded();
    EXPECT_EQ(config._logRotationSize, 7);
    EXPECT_EQ(config._clusterNodeId, QStringLiteral("3@db1@s1@17"));
    EXPECT_EQ(config._nodeId, 4);
    EXPECT_EQ(config._httpdUid, 33);
    EXPECT_EQ(config._restartStrategy, 0);
    EXPECT_EQ(config._tasksCheckInterval, 4u);
    EXPECT_EQ(config._scGracefulShutdownTimeout, 300);
    EXPECT_EQ(config.getWebserverErrorReportingLevel(), 0);
    EXPECT_TRUE(config._phpFpm);
    EXPECT_FLOAT_EQ(config._routeSuggestInterval, 2.5f);
    EXPECT_EQ(config._appsDir, QStringLiteral("/srv/apps"));
    EXPECT_EQ(config._guiPort, 11081);
    EXPECT_EQ(config._guiHostName, QStringLiteral("gui.local"));
    EXPECT_EQ(config._oxlenCleanupFrequency, 10);
    EXPECT_EQ(NCARestartManager::_allowedTimeBetweenFpmRestarts, 9);
    // Blanks stay part of a scan directory; the PHP versions' conf.d follow.
    EXPECT_EQ(config._scanDirs, (QStringList{QStringLiteral("a"), QStringLiteral("b "), QStringLiteral(" c"),
                                             install.path(QStringLiteral("php/7.2/etc/conf.d"))}));
    EXPECT_EQ(config._ignoredDirectives,
              (QStringList{QStringLiteral("x.a"), QStringLiteral("y.b"), QString(), QStringLiteral("z")}));

    const NCANodeInfo node = config.getNodeInfo();
    EXPECT_EQ(node.nodeId, 4);
    EXPECT_EQ(node.nodeIp, QStringLiteral("10.1.2.3"));
    EXPECT_EQ(node.joinTime, QStringLiteral("17"));
}

TEST_F(NCAConfigTest, TheGuiPortsNameTheVirtualHostsTheParsersTakeForTheProductsOwn)
{
    const QString conf = install.path(QStringLiteral("tmp/nginx.conf"));
    TestFiles::write(conf, "server { listen 11081; server_name gui; }\n"
                           "server { listen 11082; server_name gui-ssl; }\n"
                           "server { listen 10083; server_name engine; }\n"
                           "server { listen 10081; server_name old-gui; }\n"
                           "server { listen 10091; server_name old-ssl; }\n"
                           "server { listen 80; server_name shop; }\n");
    const auto parsed = [&](unsigned long flags) {
        NCANginxConfParser parser(conf, install.root(), install.path(QStringLiteral("etc/sites.d")), KDebug::DEVNULL);
        parser.setBaseDir(QFileInfo(conf).absolutePath());
        parser.parse(flags);
        QStringList names;
        for (const QSharedPointer<NCAVhost>& host : parser.vhosts)
            names << host->NAME;
        return names;
    };

    // Before any configuration the built-in six ports stand for the product.
    NCAVhost::setKovoServerPorts({});
    EXPECT_EQ(parsed(0), (QStringList{QStringLiteral("gui"), QStringLiteral("gui-ssl"), QStringLiteral("shop")}));

    install.writeFile(QStringLiteral("gui/config/ks_ui.ini"),
                      "kovo_gui.defaultPort=11081\nkovo_gui.securedPort=11082\n");
    loaded();
    EXPECT_EQ(parsed(0), (QStringList{QStringLiteral("old-gui"), QStringLiteral("old-ssl"), QStringLiteral("shop")}));
    EXPECT_EQ(parsed(NCAWebServerParser::INCLUDE_INTERNAL_VHOSTS).size(), 6);

    // One port named three times is the product's only one.
    install.writeFile(QStringLiteral("gui/config/ks_ui.ini"),
                      "kovo_gui.defaultPort=10083\nkovo_gui.securedPort=10083\n");
    loaded();
    EXPECT_EQ(parsed(0), (QStringList{QStringLiteral("gui"), QStringLiteral("gui-ssl"), QStringLiteral("old-gui"),
                                      QStringLiteral("old-ssl"), QStringLiteral("shop")}));
    // Without the GUI's file, its default ports.
    QFile::remove(install.path(QStringLiteral("gui/config/ks_ui.ini")));
    loaded();
    EXPECT_EQ(parsed(0), (QStringList{QStringLiteral("gui"), QStringLiteral("gui-ssl"), QStringLiteral("old-ssl"),
                                      QStringLiteral("shop")}));
}

TEST_F(NCAConfigTest, WebServerTypeIsComparedExactly)
{
    const struct
    {
        const char* type;
        int expected;
    } cases[] = {{"nginx", 2}, {"iis", 1}, {"Apache", 1 /* unknown: the previous type stays */}};
    for (const auto& c : cases) {
        setGlobals({{"kovo.webserver_type", c.type}});
        loaded();
        EXPECT_EQ(NCARestartManager::_webserverType, c.expected) << c.type;
    }
    EXPECT_TRUE(log().contains(QStringLiteral("Unknown webserver type Apache")));
}

TEST_F(NCAConfigTest, TheWebServerTypeSetsTheRestartManagersPhpIntegration)
{
    setGlobals({{"kovo.webserver_type", "nginx"}});
    loaded();
    EXPECT_EQ(NCARestartManager::get()->phpIntegration(), 2u);
    setGlobals({{"kovo.webserver_type", "apache"}});
    loaded();
    EXPECT_EQ(NCARestartManager::get()->phpIntegration(), 0u);
    NCARestartManager::release();
}

TEST_F(NCAConfigTest, ACheckIntervalBelowOneIsRefusedForTheDefault)
{
    loaded(); // the first load registers the log
    for (const char* value : {"0", "-5"}) {
        setDaemon({{"kovo_server_daemon.blueprint_check_interval", value}});
        EXPECT_EQ(loaded()._blueprintCheckInterval, 30) << value;
        EXPECT_TRUE(log().contains(
            QStringLiteral("kovo_server_daemon.blueprint_check_interval must be at least 1, not %1 . Using 30")
                .arg(QLatin1String(value))))
            << log().toStdString();
    }
    setDaemon({{"kovo_server_daemon.blueprint_check_interval", "1"}});
    EXPECT_EQ(loaded()._blueprintCheckInterval, 1);
}

// A global directive that does not convert reads as its declared default,
// and one warning names its line and that value: the internal web server
// is called on its default port, never on port 0.
TEST_F(NCAConfigTest, AGlobalPortThatIsNoNumberCallsTheDefaultPort)
{
    loaded(); // the first load registers the log
    const QString globals = install.path(QStringLiteral("etc/KovoGlobalDirectives.ini"));
    const struct
    {
        const char* value;
        int port;
        const char* said; // null: nothing is said
    } cases[] = {
        {"80x", 10083, "kovo.user_webserver_port=80x is not a whole number; the default 10083 is used"},
        {"", 10083, "kovo.user_webserver_port= is not a whole number; the default 10083 is used"},
        {"10090", 10090, nullptr},
    };
    for (const auto& c : cases) {
        setGlobals({{"kovo.user_webserver_port", c.value}});
        const QList<QByteArray> lines = install.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini")).split('\n');
        int line = 0;
        while (line < lines.size() && !lines[line].startsWith("kovo.user_webserver_port="))
            ++line;
        const NCAConfig config = loaded();
        EXPECT_EQ(config.getUserWebServerAddress(), QStringLiteral("http://127.0.0.1:%1/DuduVizaza").arg(c.port))
            << c.value;
        const QString at = QStringLiteral("%1:%2: ").arg(globals, QString::number(line + 1));
        if (c.said)
            EXPECT_EQ(log().count(at + QLatin1String(c.said)), 1) << log().toStdString();
        else
            EXPECT_FALSE(log().contains(at + QStringLiteral("kovo.user_webserver_port=10090"))) << log().toStdString();
    }
}

TEST_F(NCAConfigTest, ARegistryErrorReachesTheCaller)
{
    setGlobals({{"kovo.node_id", "4"}});
    NCAConfig missing(install.path(QStringLiteral("etc/absent.ini")));
    EXPECT_THROW(missing.loadINISettings(), KException);
}

TEST_F(NCAConfigTest, TheLogStreamIsRegisteredOnceAndTheSummaryMasksThePassword)
{
    install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                      "kovo.database.type=MYSQL\nkovo.database.host_name=db1\nkovo.database.port=3307\n"
                      "kovo.database.name=s1\nkovo.database.user=u\nkovo.database.password=\"Secr3t!\"\n");
    setDaemon({{"kovo_server_daemon.exclude_directives", "a, b"}});
    loaded();
    const KDebug::StreamId first = NCA_LOG;
    EXPECT_NE(first.getId(), 1);
    EXPECT_EQ(KD_LOG, first);
    EXPECT_EQ(NCANodeStatus::_LOG, first);

    // A second load reads everything again but keeps the stream; it still
    // applies the level.
    setDaemon({{"kovo_server_daemon.log_verbosity_level", "1"}});
    loaded();
    EXPECT_EQ(NCA_LOG, first);
    EXPECT_EQ(KDebug::getDebugLevel(NCA_LOG), KDebug::KWARNING);

    const QString text = log();
    EXPECT_EQ(text.count(QStringLiteral("Registered NCA_LOG. Stream ID:")), 1);
    EXPECT_FALSE(text.contains(QStringLiteral("Secr3t")));
    for (const char* line : {"Database password            : ******", "Database type:               : MYSQL",
                             "Database host                : db1", "Database port                : 3307",
                             "Cluster Node ID              :", "User webserver is at         : http://127.0.0.1:10083/DuduVizaza",
                             "GUI URL                      : 127.0.0.1:10081", "Web API Key                  : kovo-nca",
                             "Ignore directives            : (a, b)", "Apache Version          : 2040"})
        EXPECT_TRUE(text.contains(QLatin1String(line))) << line;
}

TEST_F(NCAConfigTest, ApacheVersionIsProbedFromTheControlProgram)
{
    // The installed Apache (Debian's apache2ctl): 2.4.x reads as 2040.
    setDaemon({{"kovo_server_daemon.webserver.apache.ctl", "/usr/sbin/apache2ctl"}});
    EXPECT_EQ(loaded()._apacheVersion, 2040);
    EXPECT_TRUE(log().contains(QStringLiteral("Running ' /usr/sbin/apache2ctl -v ' to get apache version")));

    const struct
    {
        const char* output;
        int expected;
    } cases[] = {{"SERVER VERSION: apache/3.1.7 (Unix)", 3010},
                 {"Server version: Apache/2.2.31", 2020},
                 {"Apache is installed", 2020},
                 {"Server version: Apache/2.x", 2020}};
    for (const auto& c : cases) {
        // A path with a blank is run in double quotes.
        const QString ctl = fakeApacheCtl(QStringLiteral("apache bin/apachectl"), c.output);
        setDaemon({{"kovo_server_daemon.webserver.apache.ctl", ctl.toUtf8()}});
        const NCAConfig config = loaded();
        EXPECT_EQ(config._apacheVersion, c.expected) << c.output;
        EXPECT_EQ(config._serverInfo.getApacheVersion(), c.expected);
    }

    // Not probed for another web server.
    const QString ctl = fakeApacheCtl(QStringLiteral("bin/apachectl"), "Server version: Apache/2.4.1");
    setDaemon({{"kovo_server_daemon.webserver.apache.ctl", ctl.toUtf8()}});
    setGlobals({{"kovo.webserver_type", "nginx"}});
    EXPECT_EQ(loaded()._apacheVersion, 2020);
}

TEST_F(NCAConfigTest, WebServerConfigurationFileProblemsAreLoggedOnly)
{
    setDaemon({{"kovo_server_daemon.webserver_config_file", "/nonexistent/httpd.conf"}});
    loaded();
    setDaemon({{"kovo_server_daemon.webserver_config_file", ""}});
    loaded();
    const QString text = log();
    EXPECT_TRUE(text.contains(QStringLiteral("kovo_server_daemon.webserver_config_file file /nonexistent/httpd.conf No such file")));
    EXPECT_TRUE(text.contains(QStringLiteral("kovo_server_daemon.webserver_config_file is empty!")));
}

TEST_F(NCAConfigTest, AnUnusableLogDirectoryMovesTheLogToTheInstallationTemporaryDirectory)
{
    // A file where the directory should be: no log file can be made below it.
    const QString locked = install.path(QStringLiteral("not-a-dir"));
    TestFiles::write(locked, "");
    setGlobals({{"kovo.log_dir", locked.toUtf8()}});
    loaded();

    const QString fallback = QString::fromUtf8(install.readFile(QStringLiteral("tmp/nca.log")));
    EXPECT_TRUE(fallback.contains(QStringLiteral("Could not open log file: %1/nca.log .").arg(locked)));
    EXPECT_TRUE(fallback.contains(QStringLiteral("Registered NCA_LOG. Stream ID:")));
}

TEST_F(NCAConfigTest, TheLogNeverFallsBackIntoAWorldWritableDirectoryOrThroughALink)
{
    const QString victim = install.path(QStringLiteral("victim.txt"));
    // A log directory that cannot hold files (it is a file) forces the fallback.
    setGlobals({{"kovo.log_dir", victim.toUtf8()}});
    const struct
    {
        const char* tempDir;
        mode_t mode;
    } cases[] = {{"shared-tmp", 01777}, {"private-tmp", 0700}};
    for (const auto& c : cases) {
        TestFiles::write(victim, "untouched\n");
        const QString dir = install.path(QString::fromUtf8(c.tempDir));
        QDir().mkpath(dir);
        ::chmod(QFile::encodeName(dir).constData(), c.mode);
        ASSERT_TRUE(QFile::link(victim, dir + QStringLiteral("/nca.log")));
        setGlobals({{"kovo.temp_dir", dir.toUtf8()}});

        NCAConfig::_logRegistered = false;
        NCA_LOG = KDebug::STDERR;
        loaded();
        EXPECT_EQ(NCA_LOG, KDebug::STDERR) << c.tempDir;
        EXPECT_EQ(install.readFile(QStringLiteral("victim.txt")), QByteArray("untouched\n")) << c.tempDir;
    }
}

TEST_F(NCAConfigTest, ClusterNodeIdIsBuiltAndParsed)
{
    install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                      "kovo.database.type=MYSQL\nkovo.database.host_name=db1\nkovo.database.name=s1\n");
    NCAConfig config = loaded();
    EXPECT_EQ(config.generateClusterNodeId(3, QStringLiteral("17")), QStringLiteral("3@db1@s1@17"));

    const struct
    {
        const char* id;
        int nodeId;
        const char* host;
        const char* schema;
        const char* joinTime;
    } cases[] = {
        {"3@db1@s1@17", 3, "db1", "s1", "17"},
        {"2@@s@t", 2, "", "s", "t"},
        {"3@db1@s1", 0, "", "", ""},
        {"3@db1@s1@17@x", 0, "", "", ""},
        {"x@db1@s1@17", 0, "db1", "s1", "17"},
        {"", -1, "", "", ""},
    };
    for (const auto& c : cases) {
        config._clusterNodeId = QString::fromUtf8(c.id);
        EXPECT_EQ(config.getNodeIdFromClusterNodeId(), c.nodeId) << c.id;
        EXPECT_EQ(config.getDbHostFromClusterNodeId(), QString::fromUtf8(c.host)) << c.id;
        EXPECT_EQ(config.getSchemaNameFromClusterNodeId(), QString::fromUtf8(c.schema)) << c.id;
        EXPECT_EQ(config.getJoinTimeFromClusterNodeId(), QString::fromUtf8(c.joinTime)) << c.id;
    }
    EXPECT_EQ(NCAConfig::nodeIdFromClusterNodeId(QString()), 0);
}

TEST_F(NCAConfigTest, PathsAndAddresses)
{
    NCAConfig config(iniFile());
    config._installDir = QStringLiteral("/opt/x");
    config._confDir = QStringLiteral("/opt/x/etc");
    config._iniScanDir = QStringLiteral("conf.d");
    config._userWebServerIp = QStringLiteral("10.0.0.1");
    config._userWebServerPort = 10083;
    config._guiPort = 10081;

    const struct
    {
        const char* ctl;
        const char* expected;
    } ctls[] = {{"bin/../sbin/apachectl", "/opt/x/sbin/apachectl"},
                {"/usr//sbin/./apachectl", "/usr/sbin/apachectl"},
                {"./apachectl", "/opt/x/apachectl"}};
    for (const auto& c : ctls) {
        config._apacheCtl = QString::fromUtf8(c.ctl);
        EXPECT_EQ(config.getApacheCtl(), QString::fromUtf8(c.expected)) << c.ctl;
    }
    EXPECT_EQ(config.getCondDir(), QStringLiteral("/opt/x/etc/conf.d"));
    EXPECT_EQ(config.getGlobalDirectivesIni(), QStringLiteral("/opt/x/etc/KovoGlobalDirectives.ini"));
    EXPECT_EQ(NCAConfig::getKovoPhpIni(QStringLiteral("/opt/y")), QStringLiteral("/opt/y/etc/php.ini"));
    EXPECT_EQ(config.getUIIniDir(), QStringLiteral("/opt/x/gui/lighttpd/etc/conf.d"));
    EXPECT_EQ(config.getMonitorUIIni(), QStringLiteral("/opt/x/gui/lighttpd/etc/conf.d/monitor_ui.ini"));
    EXPECT_EQ(config.getUIUserIniFile(), QStringLiteral("/opt/x/gui/config/ks_ui.ini"));
    EXPECT_EQ(NCAConfig::getDeploymentIni(QStringLiteral("/opt/y")), QStringLiteral("/opt/y/etc/conf.d/deployment.ini"));
    EXPECT_EQ(config.getUserWebServerAddress(), QStringLiteral("http://10.0.0.1:10083/DuduVizaza"));
    EXPECT_EQ(config.getUIWebServerAddress(), QStringLiteral("http://10.0.0.1:10081"));

    for (const auto& level : {std::make_pair("all", 0), std::make_pair("All", 1), std::make_pair("errors", 1)}) {
        config._webServerErrorReportingLevel = QString::fromUtf8(level.first);
        EXPECT_EQ(config.getWebserverErrorReportingLevel(), level.second) << level.first;
    }
    config.setWebserverErrorReportingLevel(0);
    EXPECT_EQ(config._webServerErrorReportingLevel, QStringLiteral("all"));
    config.setWebserverErrorReportingLevel(7);
    EXPECT_EQ(config._webServerErrorReportingLevel, QStringLiteral("errors"));

    NCADatabaseConfig db(KDebug::STDERR, install.root(), install.path(QStringLiteral("var")));
    config._dbConfig = &db;
    for (const auto& type : {std::make_pair("SQLITE", "SQLITE"), std::make_pair("sqlite", "MYSQL"),
                             std::make_pair("mysql", "MYSQL")}) {
        db.dbType = QString::fromUtf8(type.first);
        EXPECT_EQ(config.getDbTypeForINI(), QString::fromUtf8(type.second)) << type.first;
    }
    config._dbConfig = nullptr;
}
} // namespace
