#include "KDConfig.h"

#include "APDStatsLog.h"
#include "KApplicationParametersRegistry.h"
#include "KDCommon.h"
#include "KDaemonUsers.h"
#include "KException.h"
#include "KPhpIniParser.h"
#include "KScanDir.h"
#include "KovoServerInfo.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <memory>

namespace
{
// The daemon's own directives. Only the Linux defaults are carried: they are
// the ones this build runs with.
const char* const COMPONENT_DESCRIPTOR = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<deploymentDescriptor ddVersion="2.0" xmlns="http://kovo-server.local/ns/deployment">
  <applicationGeneralInfo type="daemon">
    <products><product name="VantorPE"/></products>
    <installation><iniFileName>apd.ini</iniFileName></installation>
  </applicationGeneralInfo>
  <description><short>Kovo Deployment Daemon</short><long>Kovo Deployment Daemon</long></description>
  <parameters>
    <parameter visibility="advanced" type="int" name="kovo_deployment.daemon.log_verbosity_level">
      <validation><enums><enum>0</enum><enum>1</enum><enum>2</enum><enum>3</enum><enum>4</enum><enum>5</enum></enums></validation>
      <defaultValues><defaultValue><fixed>2</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="advanced" type="int" units="MBytes" name="kovo_deployment.daemon.log_rotation_size">
      <validation><range><min>0</min><max>1000</max></range></validation>
      <defaultValues><defaultValue><fixed>10</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="advanced" type="string" name="kovo_deployment.global_directives_ini_file">
      <defaultValues><defaultValue><fixed>GLOBAL_DIRECTIVES_INI_FILE</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="debug" type="string" name="kovo_deployment.webserver.apache.vhosts_dir">
      <defaultValues><defaultValue><fixed>sites.d</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="advanced" type="string" name="kovo_deployment.webserver.apache.ctl">
      <defaultValues><defaultValue><fixed>./bin/apachectl</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="debug" type="string" name="kovo_deployment.webserver.apache.restart_cmd">
      <defaultValues><defaultValue><fixed>restart</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="advanced" type="string" name="kovo_deployment.webserver.nginx.docroot">
      <defaultValues><defaultValue><fixed>/usr/share/nginx/html</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="advanced" type="int" units="seconds" name="kovo_deployment.webserver.restart_timeout">
      <defaultValues><defaultValue><fixed>60</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="advanced" type="int" name="kovo_deployment.operations.retry_count">
      <validation><range><min>0</min><max>100</max></range></validation>
      <defaultValues><defaultValue><fixed>1</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="normal" type="int" units="seconds" name="kovo_deployment.operations.scripts_execution_timeout">
      <defaultValues><defaultValue><fixed>300</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="debug" type="string" name="kovo_deployment.apps_dir">
      <defaultValues><defaultValue><fixed></fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="debug" type="string" name="kovo_deployment.server_hooks_dir">
      <defaultValues><defaultValue><fixed></fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="debug" type="string" name="kovo_deployment.hook_script_php_binary">
      <defaultValues><defaultValue><fixed></fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="advanced" type="int" units="minutes" name="kovo_deployment.health_check_frequency">
      <validation><range><min>0</min><max>1000</max></range></validation>
      <defaultValues><defaultValue><fixed>60</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="debug" type="boolean" name="kovo_deployment.create_env_file">
      <defaultValues><defaultValue><fixed>0</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="debug" type="boolean" name="kovo_deployment.detect_apps">
      <defaultValues><defaultValue><fixed>1</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="advanced" type="int" units="seconds" name="kovo_deployment.tasks_check_interval">
      <validation><range><min>1</min><max>1000</max></range></validation>
      <defaultValues><defaultValue><fixed>2</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="advanced" type="int" units="minutes" name="kovo_deployment.defined_apps_detection_interval">
      <validation><range><min>0</min><max>10000000</max></range></validation>
      <defaultValues><defaultValue><fixed>60</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="advanced" type="boolean" name="kovo_deployment.validate_ssl">
      <defaultValues><defaultValue><fixed>1</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="advanced" type="boolean" name="kovo_deployment.allow_self_signed_certificates">
      <defaultValues><defaultValue><fixed>0</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
    <parameter visibility="advanced" type="boolean" name="kovo_deployment.use_symlinks_for_conf">
      <defaultValues><defaultValue><fixed>1</fixed><restriction os="linux-i386"/><restriction os="linux-x86_64"/><restriction os="linux-amd64"/><restriction os="linux-armhf"/><restriction os="linux-ppc64"/><restriction os="linux-ppc64le"/></defaultValue></defaultValues>
    </parameter>
  </parameters>
</deploymentDescriptor>
)XML";

/// The global directives' descriptor of the installation the ini file
/// belongs to.
QString globalDescriptor(const QString& root)
{
    const QString path = root + QStringLiteral("/share/descriptors/KovoGlobalDirectives.xml");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KException(QStringLiteral("Can't read the parameter descriptor %1").arg(path));
    return QString::fromUtf8(file.readAll());
}

/// The install directory joined to a relative program path, dots kept.
QString joinedToInstallDir(const QString& installDir, const QString& path)
{
    if (!QDir::isRelativePath(path))
        return path;
    return QDir::toNativeSeparators(installDir + QLatin1Char('/') + path);
}

/// An int directive that has no default in the installation's descriptor
/// (the installer writes it): 0 until the global directives file sets it.
int writtenIntOrZero(const KApplicationParametersRegistry& registry, const QString& name)
{
    for (const auto& pair : registry.getValuesList()) {
        if (QString::fromLocal8Bit(pair.first) == name) {
            int value = 0;
            registry.getValue(name, value);
            return value;
        }
    }
    return 0;
}

qint64 intervalOr(qint64 value, qint64 fallback)
{
    return value == 0 ? fallback : value;
}
} // namespace

KDConfig::KDConfig(const QString& path) : iniFile(path) {}

KDConfig::~KDConfig() = default;

const char* KDConfig::componentDescriptor()
{
    return COMPONENT_DESCRIPTOR;
}

bool KDConfig::loadINISettings()
{
    // 1.
    const KApplicationParametersRegistry component(QStringLiteral("kovo_deployment"),
                                                   QString::fromUtf8(COMPONENT_DESCRIPTOR), {iniFile});

    // 2. The installation is the parent of the ini file's directory.
    const QString root = QFileInfo(QFileInfo(iniFile).absolutePath()).absolutePath();
    globalDirectivesFile = KovoServerInfo(root, QString()).getGlobalDirectivesFile();

    // 3.
    const KApplicationParametersRegistry global(KApplicationParametersRegistry::GlobalDirectives(),
                                                globalDescriptor(root), globalDirectivesFile);

    // 4.
    global.getValue(QStringLiteral("log_dir"), logDir);
    global.getValue(QStringLiteral("temp_dir"), tempDir);
    global.getValue(QStringLiteral("install_dir"), installDir);
    global.getValue(QStringLiteral("data_dir"), dataDir);
    global.getValue(QStringLiteral("conf_dir"), confDir);
    global.getValue(QStringLiteral("node_id"), nodeId);
    global.getValue(QStringLiteral("webapi_key"), webApiKey);

    // 5.
    statsReportIntervalDaily = 60;
    statsReportIntervalWeekly = 3600;
    statsReportIntervalMonthly = 86400;

    // 6.
    component.getValue(QStringLiteral("validate_ssl"), validateSsl);
    component.getValue(QStringLiteral("allow_self_signed_certificates"), allowSelfSignedCertificates);
    global.getValue(QStringLiteral("php_sapi"), phpSapi);

    // 7. The statistics and URL Scope settings; not needed in command-line mode.
    std::unique_ptr<KPhpIniParser> statistics;
    if (!cliMode) {
        statistics.reset(new KPhpIniParser(QStringList{QString()}));
        statistics->addFile(confDir + QStringLiteral("/conf.d/statistics.ini"));
        statistics->addFile(confDir + QStringLiteral("/conf.d/url_scope.ini"));
        statsDataDir = statistics->value(QStringLiteral("kovo_statistics.data_dir"));
        urlScopeDataDir = statistics->value(QStringLiteral("kovo_url_scope.data_dir"));
        statsReportIntervalDaily =
            intervalOr(statistics->longValue(QStringLiteral("kovo_statistics.report_interval_daily")), 60);
        statsReportIntervalWeekly =
            intervalOr(statistics->longValue(QStringLiteral("kovo_statistics.report_interval_weekly")), 60);
        statsReportIntervalMonthly =
            intervalOr(statistics->longValue(QStringLiteral("kovo_statistics.report_interval_monthly")), 24);
        statsHistoryDaily = statistics->longValue(QStringLiteral("kovo_statistics.history_daily"));
        statsHistoryWeekly = statistics->longValue(QStringLiteral("kovo_statistics.history_weekly"));
        statsHistoryMonthly = statistics->longValue(QStringLiteral("kovo_statistics.history_monthly"));
    }

    // 8.
    QString webServer;
    global.getValue(QStringLiteral("webserver_type"), webServer);
    if (webServer.compare(QLatin1String("apache"), Qt::CaseInsensitive) == 0)
        webServerType = APACHE;
    else if (webServer.compare(QLatin1String("nginx"), Qt::CaseInsensitive) == 0)
        webServerType = NGINX;
    else
        webServerType = IIS;
    httpdUid = writtenIntOrZero(global, QStringLiteral("httpd_uid"));
    httpdGid = writtenIntOrZero(global, QStringLiteral("httpd_gid"));
    component.getValue(QStringLiteral("daemon.log_verbosity_level"), logVerbosity);
    component.getValue(QStringLiteral("daemon.log_rotation_size"), logRotationSize);
    int port = 0;
    global.getValue(QStringLiteral("user_webserver_port"), port);
    userWebServerPort = port;

    // 9.
    QString text;
    component.getValue(QStringLiteral("webserver.apache.vhosts_dir"), text);
    apacheVhostsDir = confDir + QLatin1Char('/') + text;
    component.getValue(QStringLiteral("webserver.apache.ctl"), text);
    apacheCtl = joinedToInstallDir(installDir, text);
    component.getValue(QStringLiteral("webserver.apache.restart_cmd"), apacheRestartCmd);
    int number = 0;
    component.getValue(QStringLiteral("tasks_check_interval"), number);
    tasksCheckInterval = number;
    component.getValue(QStringLiteral("defined_apps_detection_interval"), number);
    definedAppsDetectionInterval = number;
    component.getValue(QStringLiteral("operations.retry_count"), retryCount);
    component.getValue(QStringLiteral("operations.scripts_execution_timeout"), number);
    scriptsExecutionTimeout = number;
    component.getValue(QStringLiteral("health_check_frequency"), number);
    healthCheckFrequency = number;
    component.getValue(QStringLiteral("apps_dir"), text);
    if (text.isEmpty())
        text = dataDir + QStringLiteral("/apps");
    appsDir = QDir::cleanPath(QFileInfo(text).absoluteFilePath());
    component.getValue(QStringLiteral("webserver.nginx.docroot"), nginxDocroot);
    component.getValue(QStringLiteral("webserver.restart_timeout"), webServerRestartTimeout);
    component.getValue(QStringLiteral("use_symlinks_for_conf"), useSymlinksForConf);

    // 10. A key missing from the database ini file keeps its earlier value.
    KScanDir database(KD_LOG);
    database.addFile(QStringLiteral("%1%2kovo_database.ini").arg(confDir, QDir::separator()));
    database.scan();
    QString type;
    if (database.getStringValueTrimmed(QStringLiteral("kovo.database.type"), type) && type == QLatin1String("SQLITE")) {
        dbType = QStringLiteral("QSQLITE");
        dbName = QStringLiteral("deployment.db");
    } else {
        dbType = QStringLiteral("QMYSQL");
    }
    database.getStringValueTrimmed(QStringLiteral("kovo.database.sqlite_journal_mode"), dbSqliteJournalMode);
    component.getValue(QStringLiteral("create_env_file"), createEnvFile);
    component.getValue(QStringLiteral("detect_apps"), detectApps);
    database.getStringValueTrimmed(QStringLiteral("kovo.database.name"), dbName);
    database.getStringValueTrimmed(QStringLiteral("kovo.database.host_name"), dbHostName);
    dbPort = database.getInt(QStringLiteral("kovo.database.port"), 3306);
    database.getStringValueTrimmed(QStringLiteral("kovo.database.user"), dbUserName);
    database.getStringValueTrimmed(QStringLiteral("kovo.database.password"), dbPassword);
    component.getValue(QStringLiteral("server_hooks_dir"), serverHooksDir);
    component.getValue(QStringLiteral("hook_script_php_binary"), hookScriptPhpBinary);

    // 11.
    if (!logsRegistered)
        registerLogStreams();

    // 12.
    KDebug::setDebugLevel(KD_LOG, component.levelValue(QStringLiteral("daemon.log_verbosity_level")));
    KDebug::setRotationSize(KD_LOG, logRotationSize);
    qint64 statsLogLevel = 0;
    if (statistics) {
        statsLogLevel = statistics->longValue(QStringLiteral("kovo_statistics.log_verbosity_level"));
        KDebug::setDebugLevel(STATS_LOG, int(statsLogLevel));
        KDebug::setRotationSize(STATS_LOG, logRotationSize);
    }

    component.warnOfProblems(KD_LOG);
    global.warnOfProblems(KD_LOG);
    // The users the node's daemons run as, for the clients of their sockets
    // and the checks of their files.
    const QString untrusted = KDaemonUsers::take(confDir);
    if (!untrusted.isEmpty())
        KLOG(KD_LOG, KDebug::KWARNING) << untrusted;

    // 13.
    logSummary(statsLogLevel);
    return true;
}

void KDConfig::registerLogStreams()
{
    KD_LOG =
        KDebug::registerDaemonStream("APD", QFile::encodeName(QStringLiteral("%1/apd.log").arg(logDir)).constData());
    KDebug::registerCrashHandler(KD_LOG);
    logsRegistered = true;
    STATS_LOG = KDebug::registerDaemonStream(
        QByteArray(), QFile::encodeName(QStringLiteral("%1/statistics.log").arg(logDir)).constData());
    KDebug::setPrintProcessIdAndThreadId(true);
}

void KDConfig::logSummary(qint64 statsLogLevel) const
{
    const KDebug::debug_level_t level = KDebug::KDBG1;
    KLOG(KD_LOG, level) << "Log Verbosity          :" << logVerbosity;
    KLOG(KD_LOG, level) << "Statistics Log Verbosity :" << statsLogLevel;
    KLOG(KD_LOG, level) << "Log Rotation           :" << logRotationSize;
    KLOG(KD_LOG, level) << "Install Directory      :" << installDir;
    KLOG(KD_LOG, level) << "Log Directory          :" << logDir;
    KLOG(KD_LOG, level) << "Temp Directory         :" << tempDir;
    KLOG(KD_LOG, level) << "Database type:          :" << dbType;
    KLOG(KD_LOG, level) << "Database host           :" << dbHostName;
    KLOG(KD_LOG, level) << "Database port           :" << dbPort;
    KLOG(KD_LOG, level) << "Database schema         :" << dbName;
    KLOG(KD_LOG, level) << "Database user           :" << dbUserName;
    KLOG(KD_LOG, level) << "Database password       :" << "******";
    KLOG(KD_LOG, level) << "SQlite journal mode     :" << dbSqliteJournalMode;
    KLOG(KD_LOG, level) << "Server scripts directory:" << serverHooksDir;
    KLOG(KD_LOG, level) << "Hooks PHP binary        :" << hookScriptPhpBinary;
    KLOG(KD_LOG, level) << "Node ID                 :" << nodeId;
    KLOG(STATS_LOG, level) << "Statistics input dir :" << statsDataDir;
    KLOG(STATS_LOG, level) << "Statistics interval :" << statsReportIntervalDaily;
}
