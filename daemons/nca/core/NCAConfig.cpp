/*
 * Turns nca.ini and the directive files around it into one settings object, and derives paths,
 * addresses and identifiers from it. Construction only notes the ini file and works out a
 * provisional installation root; loadINISettings() does the reading. Its steps depend on their
 * order, because directories found early locate the files read later, and the log stream can open
 * only once its directory and level are known. Two built-in XML descriptors supply directive names
 * and defaults. The log registration and the first ini path are shared by the whole process, and
 * database settings objects outlive the configuration that created them.
 */
#include "NCAConfig.h"

#include "KApplicationParametersRegistry.h"
#include "KDCommon.h"
#include "KDaemonUsers.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KGlobals.h"
#include "KMMapAllocator.h"
#include "KScanDir.h"
#include "NCADatabaseConfig.h"
#include "NCALog.h"
#include "NCANeighbourServices.h"
#include "NCANodeStatus.h"
#include "NCARestartManager.h"
#include "NCAVhost.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <cerrno>
#include <memory>
#include <vector>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Holds the path given to the first configuration constructed; later ones, even for another file,
// leave it alone.
QString NCAConfig::s_iniFile;
// Process-wide, so the log stream is registered by the first load only, whichever object performs
// it.
bool NCAConfig::_logRegistered = false;
NCAConfig* NCAConfig::s_running = nullptr;

namespace
{
// The daemon's own directives, "kovo_server_daemon.*", as nca.ini carries them.
const char* const DAEMON_DESCRIPTOR = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<deploymentDescriptor ddVersion="2.0" xmlns="http://kovo-server.local/ns/deployment">
  <applicationGeneralInfo type="daemon">
    <installation><iniFileName>nca.ini</iniFileName></installation>
  </applicationGeneralInfo>
  <description><short>Kovo Server Daemon</short><long>The node agent of a Kovo Server installation.</long></description>
  <parameters>
    <parameter name="kovo_server_daemon.global_directives_ini_file" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>GLOBAL_DIRECTIVES_INI_FILE</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.log_verbosity_level" type="int" visibility="advanced">
      <validation><enums><enum>0</enum><enum>1</enum><enum>2</enum><enum>3</enum><enum>4</enum><enum>5</enum></enums></validation>
      <defaultValues><defaultValue><fixed>2</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.log_rotation_size" type="int" visibility="advanced" units="MBytes">
      <validation><range><min>0</min><max>1000</max></range></validation>
      <defaultValues><defaultValue><fixed>10</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.cluster_node_id" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed></fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.restart_strategy" type="int" visibility="advanced">
      <validation><enums><enum>0</enum><enum>1</enum></enums></validation>
      <defaultValues><defaultValue><fixed>1</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.restart_strategy_value" type="int" visibility="advanced">
      <defaultValues><defaultValue><fixed>33</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.obtain_cluster_lock_retries" type="int" visibility="advanced">
      <defaultValues><defaultValue><fixed>20</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.scan_dirs" type="string" visibility="advanced">
      <defaultValues>
        <defaultValue><fixed>KOVO_PREFIX/etc/cfg</fixed><restriction os="WindowsAll"/></defaultValue>
        <defaultValue><fixed>KOVO_PREFIX/etc/conf.d</fixed><restriction os="UnixAll"/></defaultValue>
      </defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.exclude_directives" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed></fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.node_ip" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed></fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.blueprint_check_interval" type="int" visibility="advanced">
      <defaultValues><defaultValue><fixed>30</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.tasks_check_interval" type="int" visibility="advanced" units="seconds">
      <defaultValues><defaultValue><fixed>1</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.seconds_to_wait_for_sc_graceful_shutdown" type="int" visibility="advanced" units="seconds">
      <defaultValues><defaultValue><fixed>300</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.keep_alive_interval" type="int" visibility="advanced" units="seconds">
      <defaultValues><defaultValue><fixed>1</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.webserver_config_file" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>WEBSEVER_CONFIG_FILE</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.webserver.apache.ctl" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>APACHE_CTL_PATH</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.webserver.fpm_restart_interval" type="int" visibility="debug" units="seconds">
      <defaultValues><defaultValue><fixed>5</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo_server_daemon.webserver.error_reporting_level" type="string" visibility="advanced">
      <validation><enums><enum>all</enum><enum>errors</enum></enums></validation>
      <defaultValues><defaultValue><fixed>errors</fixed></defaultValue></defaultValues>
    </parameter>
  </parameters>
</deploymentDescriptor>
)XML";

// The global directives, "kovo.*", shared with the other components.
const char* const GLOBAL_DESCRIPTOR = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<deploymentDescriptor ddVersion="2.0" xmlns="http://kovo-server.local/ns/deployment">
  <parametersGroupGeneralInfo><identification name="kovo"/></parametersGroupGeneralInfo>
  <description><short>Kovo Server global directives</short><long>Directives shared by every component.</long></description>
  <parameters>
    <parameter name="kovo.log_dir" type="string" visibility="advanced">
      <defaultValues>
        <defaultValue><fixed>KOVO_PREFIX/log</fixed><restriction os="WindowsAll"/></defaultValue>
        <defaultValue><fixed>KOVO_PREFIX/var/log</fixed><restriction os="UnixAll"/></defaultValue>
      </defaultValues>
    </parameter>
    <parameter name="kovo.temp_dir" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>KOVO_PREFIX/tmp</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.install_dir" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>KOVO_PREFIX</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.data_dir" type="string" visibility="advanced">
      <defaultValues>
        <defaultValue><fixed>KOVO_PREFIX/data</fixed><restriction os="WindowsAll"/></defaultValue>
        <defaultValue><fixed>KOVO_PREFIX/var</fixed><restriction os="UnixAll"/></defaultValue>
      </defaultValues>
    </parameter>
    <parameter name="kovo.conf_dir" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>KOVO_PREFIX/etc</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.node_id" type="int" visibility="advanced">
      <defaultValues><defaultValue><fixed>0</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.ini_scandir" type="string" visibility="advanced">
      <defaultValues>
        <defaultValue><fixed>cfg</fixed><restriction os="WindowsAll"/></defaultValue>
        <defaultValue><fixed>conf.d</fixed><restriction os="UnixAll"/></defaultValue>
      </defaultValues>
    </parameter>
    <parameter name="kovo.webapi_key" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>kovo-nca</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.apache_service_name" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>Apache2.2-Kovo</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.route_suggest_interval" type="float" visibility="advanced" units="days">
      <defaultValues><defaultValue><fixed>30</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.httpd_uid" type="int" visibility="advanced">
      <restriction os="UnixAll"/>
      <defaultValues><defaultValue><fixed>HTTPD_UID</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.httpd_gid" type="int" visibility="advanced">
      <restriction os="UnixAll"/>
      <defaultValues><defaultValue><fixed>HTTPD_GID</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.user_webserver_ip" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>127.0.0.1</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.user_webserver_port" type="int" visibility="advanced">
      <defaultValues><defaultValue><fixed>10083</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.webserver_type" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>apache</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.php_sapi" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>mod</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.internal_ports" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>10081,10082,10083</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.pid_dir" type="string" visibility="advanced">
      <restriction os="UnixAll"/>
      <defaultValues><defaultValue><fixed>KOVO_PREFIX/var/run</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.ui.temp_dir" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>KOVO_PREFIX/gui/lighttpd/tmp</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.ui.log_dir" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>KOVO_PREFIX/gui/lighttpd/logs</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.ini_file" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>kovo.ini</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.monitor_transport_parameter" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>events.sock</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.webserver_pid_file" type="string" visibility="advanced">
      <defaultValues><defaultValue><fixed>WEBSERVER_PID_FILE</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.monitor_generate_unique_events" type="boolean" visibility="advanced">
      <defaultValues><defaultValue><fixed>0</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.monitor_disable_event_buffering" type="boolean" visibility="advanced">
      <defaultValues><defaultValue><fixed>0</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.deployment_daemon_port" type="int" visibility="advanced">
      <defaultValues><defaultValue><fixed>10064</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.enable_privacy" type="boolean" visibility="advanced">
      <defaultValues><defaultValue><fixed>1</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.enable_route" type="boolean" visibility="advanced" requiresRestart="no">
      <defaultValues><defaultValue><fixed>1</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.statsd_connection_string" type="string" visibility="advanced">
      <defaultValues>
        <defaultValue><fixed>tcp://127.0.0.1:10087</fixed><restriction os="WindowsAll"/></defaultValue>
        <defaultValue><fixed>unix://KOVO_PREFIX/tmp/statsd.sock</fixed><restriction os="UnixAll"/></defaultValue>
      </defaultValues>
    </parameter>
    <parameter name="kovo.in_docker" type="boolean" visibility="advanced">
      <defaultValues><defaultValue><fixed>0</fixed></defaultValue></defaultValues>
    </parameter>
  </parameters>
</deploymentDescriptor>
)XML";

// Splits at commas, dropping empty parts; blanks stay part of an entry.
QStringList splitList(const QString& text)
{
    // For example, "/a,,/b, /c" gives "/a", "/b" and " /c".
    return text.split(QLatin1Char(','), Qt::SkipEmptyParts);
}

// A missing directive and text that is not a whole decimal number both end in the fallback: "0x10"
// and "12abc" do, while "10081" converts. No range is checked, so a negative number is returned as
// it stands.
int decimalOr(KScanDir& reader, const QString& name, int fallback)
{
    QString text;
    if (!reader.getStringValueTrimmed(name, text))
        return fallback;
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : fallback;
}

// A directory anyone may write into, where a planted name could redirect a file.
bool isWorldWritableDir(const QString& dir)
{
    struct stat st;
    // A directory that cannot be examined counts as writable by anyone, so the caller refuses it
    // as a place for the log.
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0)
        return true;
    // Only the "others may write" bit counts. Mode 01777 gives true in spite of its sticky bit,
    // and 0750 gives false.
    return (st.st_mode & S_IWOTH) != 0;
}
} // namespace

// The member values set here are placeholders until loadINISettings() runs. In particular
// _dbConfig stays null until then, and generateClusterNodeId() and logSummary() dereference it.
NCAConfig::NCAConfig(const QString& iniFile)
    : _iniFile(iniFile), _logVerbosityLevel(0), _logRotationSize(0), _nodeId(0), _dbConfig(nullptr), _httpdUid(0),
      _httpdGid(0), _blueprintCheckInterval(0), _userWebServerPort(0), _restartStrategy(0), _restartStrategyValue(0),
      _obtainClusterLockRetries(20), _scGracefulShutdownTimeout(300), _guiPort(0), _tasksCheckInterval(0),
      _keepAliveInterval(0), _apacheVersion(2020), _oxlenCleanupFrequency(0),
      _apacheServiceName(QStringLiteral("Apache2.2-Kovo")), _routeSuggestInterval(0), _phpFpm(false)
{
    // The root is taken to be the parent of the directory holding the ini file:
    // /usr/local/kovo/etc/nca.ini gives /usr/local/kovo. The load needs this provisional root to
    // find the global directives file, before the install_dir directive has been read.
    const QString iniDir = QFileInfo(iniFile).absoluteDir().absolutePath();
    _serverInfo = KovoServerInfo(QFileInfo(iniDir).absolutePath(), QString());
    if (s_iniFile.isEmpty())
        s_iniFile = iniFile;
}

// Does not delete _dbConfig: the settings objects belong to the static list inside
// loadINISettings().
NCAConfig::~NCAConfig() = default;

// Reads everything into the members and may be called again to reload. Bad values are replaced or
// logged rather than reported through the result, which is true at the only exit; an exception
// from one of the calls passes to the caller.
bool NCAConfig::loadINISettings()
{
    // 1. The two registries: the global one also reads nca.ini first, so the
    //    global directives file wins where both set a directive.
    KApplicationParametersRegistry daemon(QStringLiteral("kovo_server_daemon"), QString::fromUtf8(DAEMON_DESCRIPTOR),
                                          {_iniFile});
    // The path of the global directives file comes from the provisional root set by the
    // constructor, as _installDir is not yet known here.
    KApplicationParametersRegistry global(KApplicationParametersRegistry::GlobalDirectives(),
                                          QString::fromUtf8(GLOBAL_DESCRIPTOR), _serverInfo.getGlobalDirectivesFile(),
                                          {_iniFile});

    // 2.
    global.getValue(QStringLiteral("log_dir"), _logDir);
    global.getValue(QStringLiteral("temp_dir"), _tempDir);
    global.getValue(QStringLiteral("install_dir"), _installDir);
    // Must be read before steps 3 and 4, which build the default applications directory and the
    // database settings from it.
    global.getValue(QStringLiteral("data_dir"), _dataDir);
    global.getValue(QStringLiteral("conf_dir"), _confDir);
    global.getValue(QStringLiteral("node_id"), _nodeId);
    global.getValue(QStringLiteral("ini_scandir"), _iniScanDir);
    global.getValue(QStringLiteral("webapi_key"), _webApiKey);
    global.getValue(QStringLiteral("apache_service_name"), _apacheServiceName);
    // The directive is read as a double and narrowed afterwards, because the member is a float.
    double routeSuggestInterval = 0;
    global.getValue(QStringLiteral("kovo.route_suggest_interval"), routeSuggestInterval, true);
    _routeSuggestInterval = float(routeSuggestInterval);

    // 3.
    {
        // On a first load NCA_LOG is not registered until step 13, so this reader is given the
        // standard error stream.
        KScanDir apd(KDebug::STDERR);
        apd.addFile(QStringLiteral("%1/apd.ini").arg(_confDir));
        apd.scan();
        // Without the directive the applications live below the data directory:
        // /usr/local/kovo/var gives /usr/local/kovo/var/apps.
        if (!apd.getStringValueTrimmed(QStringLiteral("kovo_deployment.apps_dir"), _appsDir))
            _appsDir = _dataDir + QStringLiteral("/apps");
    }

    // 4. An earlier settings object stays alive: copies may still use it.
    //    Every one is kept until the process ends.
    static std::vector<std::unique_ptr<NCADatabaseConfig>> s_dbConfigs;
    // Each load appends one object. Growth of the vector moves the owning pointers, not the
    // objects they own, so a _dbConfig pointer taken by an earlier load or held in a copy remains
    // valid.
    s_dbConfigs.emplace_back(new NCADatabaseConfig(NCA_LOG, _installDir, _dataDir));
    // A borrowed pointer: the static list owns the object, and nothing else may delete it.
    _dbConfig = s_dbConfigs.back().get();

    // 5. The GUI side's files; the first file read that sets a directive wins.
    {
        KScanDir gui(KDebug::STDERR);
        // The order of these three files decides conflicts, so moving one changes which value is
        // used when two of them set the same directive.
        gui.addFile(QDir::toNativeSeparators(QStringLiteral("%1/gui/config/ks_ui.ini").arg(_installDir)));
        gui.addFile(QStringLiteral("%1/etc/eventd.ini").arg(_installDir));
        gui.addFile(QStringLiteral("%1/%2/oxlen.ini").arg(_confDir, _iniScanDir));
        gui.scan();
        // Absent or malformed numbers fall back to the value given here, so this step cannot fail
        // the load over a bad port or frequency.
        _oxlenCleanupFrequency = decimalOr(gui, QStringLiteral("oxlen.cleanup_frequency"), 10);
        _guiPort = decimalOr(gui, QStringLiteral("kovo_gui.defaultPort"), 10081);
        if (!gui.getStringValueTrimmed(QStringLiteral("kovo_monitor.gui_host_name"), _guiHostName))
            _guiHostName = QStringLiteral("127.0.0.1");
        // The parsers leave the GUI's own virtual hosts out by these ports.
        NCAVhost::setKovoServerPorts({_guiPort, decimalOr(gui, QStringLiteral("kovo_gui.securedPort"), 10082),
                                      decimalOr(gui, QStringLiteral("kovo_gui.enginePort"), 10083)});
    }

    // 6.
    global.getValue(QStringLiteral("httpd_uid"), _httpdUid);
    // A group id of 0 or below is handed to the allocator as gid_t(-1) instead of as a real group;
    // 33 is passed on as 33.
    global.getValue(QStringLiteral("httpd_gid"), _httpdGid);
    // The event daemon's segments carry the web server's group.
    KMMapAllocator::setInstallationGroup(_httpdGid > 0 ? gid_t(_httpdGid) : gid_t(-1));
    // An unconvertible level takes the default, before the log stream uses it.
    _logVerbosityLevel = daemon.levelValue(QStringLiteral("log_verbosity_level"));
    // Given in megabytes; the descriptor allows 0 to 1000 and defaults to 10.
    daemon.getValue(QStringLiteral("log_rotation_size"), _logRotationSize);
    daemon.getValue(QStringLiteral("cluster_node_id"), _clusterNodeId);
    daemon.getValue(QStringLiteral("restart_strategy"), _restartStrategy);
    daemon.getValue(QStringLiteral("restart_strategy_value"), _restartStrategyValue);
    daemon.getValue(QStringLiteral("obtain_cluster_lock_retries"), _obtainClusterLockRetries);
    // Held as raw text until step 11, where the directories of the installed PHP versions are
    // added. Those are known only after _serverInfo has been initialised.
    QString scanDirs;
    daemon.getValue(QStringLiteral("scan_dirs"), scanDirs);
    // Also kept as text, and split into _ignoredDirectives in step 12.
    QString excludeDirectives;
    daemon.getValue(QStringLiteral("exclude_directives"), excludeDirectives);
    daemon.getValue(QStringLiteral("node_ip"), _nodeIp);
    daemon.getValue(QStringLiteral("blueprint_check_interval"), _blueprintCheckInterval);
    // Read through a signed variable because the member itself is unsigned.
    int tasksCheckInterval = 0;
    daemon.getValue(QStringLiteral("tasks_check_interval"), tasksCheckInterval);
    _tasksCheckInterval = static_cast<unsigned int>(tasksCheckInterval);
    global.getValue(QStringLiteral("user_webserver_ip"), _userWebServerIp);
    global.getValue(QStringLiteral("user_webserver_port"), _userWebServerPort);
    daemon.getValue(QStringLiteral("seconds_to_wait_for_sc_graceful_shutdown"), _scGracefulShutdownTimeout);
    daemon.getValue(QStringLiteral("keep_alive_interval"), _keepAliveInterval);
    daemon.getValue(QStringLiteral("webserver_config_file"), _webServerConfigFile);
    daemon.getValue(QStringLiteral("webserver.apache.ctl"), _apacheCtl);
    // Not a member: the value is only passed on to the restart manager in step 9.
    int fpmRestartInterval = 0;
    daemon.getValue(QStringLiteral("webserver.fpm_restart_interval"), fpmRestartInterval);
    daemon.getValue(QStringLiteral("webserver.error_reporting_level"), _webServerErrorReportingLevel);
    global.getValue(QStringLiteral("webserver_type"), _webServerType);

    // 7. Lines logged here during the first load still go to standard error.
    if (_webServerType == QLatin1String("apache")) {
        // The SAPI is consulted for Apache alone. "fpm" sets the flag, and any other text, such as
        // the default "mod", clears it.
        QString sapi;
        global.getValue(QStringLiteral("php_sapi"), sapi);
        _phpFpm = sapi == QLatin1String("fpm");
    } else if (_webServerType != QLatin1String("iis") && _webServerType != QLatin1String("nginx")) {
        // An unknown type is only logged. The load goes on and passes the same text to the server
        // info and the restart manager.
        KLOG(NCA_LOG, KDebug::KERROR) << "Unknown webserver type" << _webServerType;
    }

    // 8.-9.
    _serverInfo.initialize(_installDir, _webServerType);
    NCARestartManager::setUpFromConfig(_webServerType, fpmRestartInterval);
    // The scheduler divides by the interval: a value below 1 would stop it.
    if (_blueprintCheckInterval <= 0) {
        // Written before the value is replaced, so the line shows the rejected number. With 0
        // configured it reports 0 and the interval becomes 30.
        KLOG(NCA_LOG, KDebug::KWARNING) << "kovo_server_daemon.blueprint_check_interval must be at least 1, not"
                                        << _blueprintCheckInterval << ". Using 30";
        _blueprintCheckInterval = 30;
    }

    // 10.
    if (_scGracefulShutdownTimeout < 0)
        _scGracefulShutdownTimeout = 300;

    // 11.
    _scanDirs = splitList(scanDirs);
    // The configured directories come first and the PHP versions' directories follow. With "/a,/b"
    // and one version under /opt/php/8.1 the list is /a, /b, /opt/php/8.1/etc/conf.d. The list was
    // assigned afresh just above, so a reload does not add the same directories twice.
    for (const QString& versionDir : _serverInfo.getPHPVersionsDirectories())
        _scanDirs << QStringLiteral("%1/etc/conf.d").arg(versionDir);

    // 12.
    _ignoredDirectives.clear();
    // Entries are trimmed here, unlike the scan directories, so "x.a, x.b" gives "x.a" and "x.b".
    // The list is cleared first because the loop only appends.
    for (const QString& part : splitList(excludeDirectives))
        _ignoredDirectives << part.trimmed();

    // 13.-14.
    if (!_logRegistered)
        registerLogStream();
    KDebug::setPrintProcessIdAndThreadId(true);
    // Registration has set the level already on a first load, but a reload skips registration.
    // Without this line and the next, a changed level or rotation size would have no effect until
    // the process restarts.
    KDebug::setDebugLevel(NCA_LOG, _logVerbosityLevel);
    KDebug::setRotationSize(NCA_LOG, _logRotationSize);
    // The global directives are read from nca.ini as well.
    daemon.warnOfProblems(NCA_LOG, {QStringLiteral("kovo.")});
    // Both registries report only now, after the log stream has been set up, so their warnings go
    // to the daemon's log wherever one could be opened.
    global.warnOfProblems(NCA_LOG);
    // The users the sibling daemons run as, for the channels, the pid files
    // and the restart manager.
    const QString untrusted = KDaemonUsers::take(QFileInfo(_iniFile).absolutePath());
    if (!untrusted.isEmpty())
        KLOG(NCA_LOG, KDebug::KWARNING) << untrusted;

    // 15.
    if (_webServerConfigFile.isEmpty())
        KLOG(NCA_LOG, KDebug::KWARNING) << "kovo_server_daemon.webserver_config_file is empty!";
    else if (!QFileInfo::exists(_webServerConfigFile))
        KLOG(NCA_LOG, KDebug::KDBG1) << "kovo_server_daemon.webserver_config_file file" << _webServerConfigFile
                                     << "No such file";

    // 16.-17.
    if (_webServerType == QLatin1String("apache"))
        probeApacheVersion();
    // The server info was initialised before the probe, so the version has to be handed over
    // separately. Web servers other than Apache are not probed and pass on whatever the member
    // holds, 2020 since construction.
    _serverInfo.setApacheVersion(_apacheVersion);

    // 18.
    logSummary();
    // The summary above comes last because it prints results of nearly every step, including the
    // probed version and the database settings.
    return true;
}

// Opens nca.log in the log directory, or in the installation's temporary directory if that fails,
// and stores the stream id in the shared log variables. Needs _logDir, _tempDir and
// _logVerbosityLevel to be loaded already.
void NCAConfig::registerLogStream()
{
    const QString logFile = QStringLiteral("%1/nca.log").arg(_logDir);
    KDebug::StreamId id = KDebug::registerStream("NCA", QFile::encodeName(logFile).constData());
    // Ids 0 and 1 mean that registration did not yield a log file.
    if (id.getId() == 0 || id.getId() == 1) {
        // The log directory cannot be used. The fallback lives in the
        // installation's own temporary directory, never in a directory anyone
        // may write to, where a planted name could take the daemon's lines
        // (the stream itself never opens through a link either).
        const QString fallback = QStringLiteral("%1/nca.log").arg(_tempDir);
        // When the temporary directory is refused, id keeps its value of 0 or 1 and the daemon's
        // lines go to standard error.
        if (!isWorldWritableDir(_tempDir))
            id = KDebug::registerStream("NCA", QFile::encodeName(fallback).constData());
        // Why, as the stream's own open of the name says it.
        const int fd = KFileUtils::openSharedFile(logFile, O_WRONLY | O_APPEND | O_CREAT, 0640);
        // Copied at once, since close() and the calls below may overwrite errno before the reason
        // is printed.
        const int error = errno;
        // The descriptor served only to learn the reason. If this open succeeds there is no error
        // to name, and both messages below are left out.
        if (fd >= 0)
            ::close(fd);
        // Said where the operator looks first: the fallback log is no place
        // anyone would look for the daemon's lines.
        if (fd < 0 && qgetenv("KOVO_LOG_STDERR") != "1")
            KDebug::sayLogFileUnusable(QFile::encodeName(logFile).constData(), error,
                                       id.getId() == 0 || id.getId() == 1 ? QStringLiteral("standard error")
                                                                          : fallback);
        // Assigned before the warning is logged, so that the warning itself already goes to the
        // fallback stream at the configured level.
        NCA_LOG = id;
        NCANodeStatus::_LOG = id;
        KDebug::setDebugLevel(NCA_LOG, _logVerbosityLevel);
        if (fd < 0)
            KLOG(NCA_LOG, KDebug::KWARNING) << "Could not open log file:" << logFile << "." << std::strerror(error);
    }
    NCA_LOG = id;
    NCANodeStatus::_LOG = id;
    KDebug::setDebugLevel(NCA_LOG, _logVerbosityLevel);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Registered NCA_LOG. Stream ID:" << NCA_LOG.getId();
    // Set after a fallback too, so a later load does not try the log directory again.
    _logRegistered = true;
    KD_LOG = NCA_LOG;
}

// Runs the control program with -v and turns its answer into one number: major times 1000 plus
// minor times 10. "Server version: Apache/2.4.41" gives 2 * 1000 + 4 * 10 = 2040; the patch number
// must be present but does not count. If the probe fails, _apacheVersion keeps its earlier value,
// which is 2020 after construction.
void NCAConfig::probeApacheVersion()
{
    try {
        QString command = _apacheCtl.trimmed();
        // A path with a blank in it, such as "/opt/my apache/apachectl", would otherwise be split
        // into several words. The option is appended after the closing quote so that it remains an
        // argument of its own.
        if (command.contains(QLatin1Char(' ')))
            command = QStringLiteral("\"%1\"").arg(command);
        command += QStringLiteral(" -v");
        KLOG(NCA_LOG, KDebug::KDBG1) << "Running '" << command << "' to get apache version";
        QByteArray out;
        QByteArray err;
        // A non-zero exit ends the probe without a message of its own, and the output is not
        // examined.
        if (KGlobals::execute(command, out, err, NCA_LOG, 10) != 0)
            return;
        // Static, so the pattern is compiled once and reused by later loads. Case is ignored
        // because the program's own spelling is "Server version: Apache/".
        static const QRegularExpression pattern(QStringLiteral("server version: apache/([\\d]+)\\.([\\d]+)\\.([\\d]+)"),
                                                QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch match = pattern.match(QString::fromLocal8Bit(out));
        if (match.hasMatch())
            _apacheVersion = match.captured(1).toInt() * 1000 + match.captured(2).toInt() * 10;
    } catch (const KException& e) {
        // Logged at debug level only, since a failed probe does not stop the load.
        KLOG(NCA_LOG, KDebug::KDBG1) << e.what();
    }
}

// Requires a non-null _dbConfig, which step 4 of the load provides.
void NCAConfig::logSummary()
{
    // One copy of the stream id serves the whole summary, so its lines all go to the same stream.
    const KDebug::StreamId log = NCA_LOG;
    KLOG(log, KDebug::KDBG1) << "Log Verbosity           :" << _logVerbosityLevel;
    KLOG(log, KDebug::KDBG1) << "Log Rotation            :" << _logRotationSize;
    KLOG(log, KDebug::KDBG1) << "Install Directory       :" << _installDir;
    KLOG(log, KDebug::KDBG1) << "Log Directory           :" << _logDir;
    KLOG(log, KDebug::KDBG1) << "Temp Directory          :" << _tempDir;
    KLOG(log, KDebug::KDBG1) << "Web Server Type         :" << _webServerType;
    KLOG(log, KDebug::KDBG1) << "Apache Version          :" << _apacheVersion;
    KLOG(log, KDebug::KDBG1) << "Apache Service Name     :" << _apacheServiceName;
    KLOG(log, KDebug::KDBG1) << "Database type:               :" << _dbConfig->dbType;
    KLOG(log, KDebug::KDBG1) << "Database host                :" << _dbConfig->dbHost;
    KLOG(log, KDebug::KDBG1) << "Database port                :" << _dbConfig->dbPort;
    KLOG(log, KDebug::KDBG1) << "Database schema              :" << _dbConfig->dbName;
    KLOG(log, KDebug::KDBG1) << "Database user                :" << _dbConfig->dbUser;
    // Prints the fixed mask; the configured password is not read here.
    KLOG(log, KDebug::KDBG1) << "Database password            :" << SECRET_MASK;
    KLOG(log, KDebug::KDBG1) << "Cluster Node ID              :" << _clusterNodeId;
    KLOG(log, KDebug::KDBG1) << "Local Node ID                :" << _nodeId;
    KLOG(log, KDebug::KDBG1) << "Blueprint check interval     :" << _blueprintCheckInterval;
    KLOG(log, KDebug::KDBG1) << "Tasks poll interval          :" << _tasksCheckInterval;
    // Shows the composed address instead of its parts, so the log has the exact text that callers
    // of the accessor receive.
    KLOG(log, KDebug::KDBG1) << "User webserver is at         :" << getUserWebServerAddress();
    KLOG(log, KDebug::KDBG1) << "Restart Strategy             :" << _restartStrategy;
    KLOG(log, KDebug::KDBG1) << "Max Servers Per restart      :" << _restartStrategyValue;
    KLOG(log, KDebug::KDBG1) << "Web API Key                  :" << _webApiKey;
    KLOG(log, KDebug::KDBG1) << "Cluster Locker Retries       :" << _obtainClusterLockRetries;
    KLOG(log, KDebug::KDBG1) << "SC Graceful Shutdown Timeout :" << _scGracefulShutdownTimeout;
    KLOG(log, KDebug::KDBG1) << "GUI Port                     :" << _guiPort;
    KLOG(log, KDebug::KDBG1) << "GUI URL                      :" << getGuiIpAndPort();
    KLOG(log, KDebug::KDBG1) << "GUI Host Name                :" << _guiHostName;
    KLOG(log, KDebug::KDBG1) << "Keep Alive Interval          :" << _keepAliveInterval;
    KLOG(log, KDebug::KDBG1) << "Apache Ctrl Command          :" << getApacheCtl();
    KLOG(log, KDebug::KDBG1) << "Ignore directives            :"
                             << QStringLiteral("(%1)").arg(_ignoredDirectives.join(QStringLiteral(", ")));
    _serverInfo.print(log);
}

// Gathers the identity that NCAStatusHandler passes along with every status update. The host name
// is asked of the scheduler at each call and is not kept in this object.
NCANodeInfo NCAConfig::getNodeInfo() const
{
    NCANodeInfo info;
    info.nodeId = _nodeId;
    info.nodeIp = _nodeIp;
    // The join time exists only as the last part of the cluster node id, so it is empty when that
    // id is unset or malformed.
    info.joinTime = getJoinTimeFromClusterNodeId();
    info.hostName = NCANeighbourServices::get().schedulerHostName();
    return info;
}

// --- Cluster node id ---

namespace
{
// The four parts, or none when the id does not have exactly four.
QStringList clusterNodeIdParts(const QString& clusterNodeId)
{
    // Empty parts are kept so that they count: "3@@kovo@1700000000" still has four parts, with an
    // empty host. An additional "@" inside any field makes five, and the whole id is rejected.
    const QStringList parts = clusterNodeId.split(QLatin1Char('@'), Qt::KeepEmptyParts);
    return parts.size() == 4 ? parts : QStringList();
}
} // namespace

// Builds the form that clusterNodeIdParts() takes apart: node id, database host, schema and join
// time. Node 3 on host db1 with schema kovo gives "3@db1@kovo@1700000000". The load must have run,
// because _dbConfig is dereferenced without a check.
QString NCAConfig::generateClusterNodeId(int nodeId, const QString& joinTime) const
{
    // The number is filled in first; the second arg() call then replaces the three remaining
    // markers in one pass, so a percent sign in the host or schema is not taken for a marker.
    return QStringLiteral("%1@%2@%3@%4").arg(nodeId).arg(_dbConfig->dbHost, _dbConfig->dbName, joinTime);
}

// Returns 0 both for an id without exactly four parts and for a first part that is not a decimal
// number, so "x@db1@kovo@1" gives 0. An id that really begins with 0 gives the same result.
int NCAConfig::nodeIdFromClusterNodeId(const QString& clusterNodeId)
{
    const QStringList parts = clusterNodeIdParts(clusterNodeId);
    if (parts.isEmpty())
        return 0;
    bool ok = false;
    const int id = parts.at(0).toInt(&ok, 10);
    return ok ? id : 0;
}

int NCAConfig::getNodeIdFromClusterNodeId() const
{
    // -1 tells "no cluster id configured" apart from 0, which includes "configured but
    // unreadable".
    return _clusterNodeId.isEmpty() ? -1 : nodeIdFromClusterNodeId(_clusterNodeId);
}

QString NCAConfig::joinTimeFromClusterNodeId(const QString& clusterNodeId)
{
    const QStringList parts = clusterNodeIdParts(clusterNodeId);
    // A null string stands for a malformed id; a well-formed id with nothing after its last "@"
    // gives an empty one.
    return parts.isEmpty() ? QString() : parts.at(3);
}

QString NCAConfig::getJoinTimeFromClusterNodeId() const
{
    return joinTimeFromClusterNodeId(_clusterNodeId);
}

QString NCAConfig::getDbHostFromClusterNodeId() const
{
    const QStringList parts = clusterNodeIdParts(_clusterNodeId);
    // This is the host recorded when the id was generated, which need not equal the host in the
    // current database settings.
    return parts.isEmpty() ? QString() : parts.at(1);
}

QString NCAConfig::getSchemaNameFromClusterNodeId() const
{
    const QStringList parts = clusterNodeIdParts(_clusterNodeId);
    return parts.isEmpty() ? QString() : parts.at(2);
}

// --- Paths and addresses ---

QString NCAConfig::getCondDir() const
{
    // With /usr/local/kovo/etc and conf.d the result is /usr/local/kovo/etc/conf.d. Both parts
    // come from the global directives, so it needs a completed load.
    return QStringLiteral("%1%2%3").arg(_confDir, QDir::separator(), _iniScanDir);
}

QString NCAConfig::getKovoPhpIni(const QString& installDir)
{
    return QDir::toNativeSeparators(QStringLiteral("%1/etc/php.ini").arg(installDir));
}

QString NCAConfig::getKovoPhpIni() const
{
    // Uses the root held by the server info instead of _installDir, which is still empty before
    // the load.
    return getKovoPhpIni(_serverInfo.getRoot());
}

QString NCAConfig::getPhpIni(const QString& phpVersion) const
{
    return _serverInfo.getPHPIniPath(phpVersion);
}

QString NCAConfig::resolvePhpIniPath(const QString& installDir, const QString& phpVersion)
{
    // A temporary server info with only a root is enough for the lookup, so callers need no loaded
    // configuration. The empty second argument is the web server type.
    return KovoServerInfo(installDir, QString()).getPHPIniPath(phpVersion);
}

QString NCAConfig::getGlobalDirectivesIni() const
{
    return getGlobalDirectivesIni(_installDir);
}

QString NCAConfig::getGlobalDirectivesIni(const QString& installDir)
{
    // The member overload above goes through this one, so both apply the same rule for the file's
    // location.
    return KovoServerInfo(installDir, QString()).getGlobalDirectivesFile();
}

QString NCAConfig::getUIIniDir(const QString& installDir)
{
    return installDir + QStringLiteral("/gui/lighttpd/etc/conf.d");
}

QString NCAConfig::getUIIniDir() const
{
    return getUIIniDir(_installDir);
}

QString NCAConfig::getDeploymentIni(const QString& installDir)
{
    // Takes the directory from a server info built on installDir, not from the loaded conf_dir and
    // ini_scandir directives.
    return QStringLiteral("%1%2deployment.ini").arg(KovoServerInfo(installDir, QString()).getConfd(), QDir::separator());
}

QString NCAConfig::getMonitorUIIni(const QString& installDir)
{
    return QStringLiteral("%1%2monitor_ui.ini").arg(getUIIniDir(installDir), QDir::separator());
}

QString NCAConfig::getMonitorUIIni() const
{
    return getMonitorUIIni(_installDir);
}

QString NCAConfig::getUIUserIniFile(const QString& installDir)
{
    // %2 appears three times, and arg() replaces every occurrence with the separator. On Unix,
    // /usr/local/kovo gives /usr/local/kovo/gui/config/ks_ui.ini, the file that step 5 of the load
    // reads first.
    return QStringLiteral("%1%2gui%2config%2ks_ui.ini").arg(installDir, QDir::separator());
}

QString NCAConfig::getUIUserIniFile() const
{
    return getUIUserIniFile(_installDir);
}

QString NCAConfig::getUserWebServerAddress() const
{
    // The port is turned into a string so that one arg() call can take both values and substitute
    // them in a single pass.
    return QStringLiteral("http://%1:%2/DuduVizaza").arg(_userWebServerIp, QString::number(_userWebServerPort));
}

QString NCAConfig::getGuiIpAndPort() const
{
    // Combines the user web server's address with the GUI's port; _guiHostName plays no part. With
    // the default port the text ends in ":10081".
    return QStringLiteral("%1:%2").arg(_userWebServerIp, QString::number(_guiPort));
}

QString NCAConfig::getUIWebServerAddress() const
{
    return QStringLiteral("http://%1").arg(getGuiIpAndPort());
}

QString NCAConfig::getApacheCtl() const
{
    // An absolute path is kept, so /usr/sbin/apachectl stays as it is, while bin/apachectl is
    // placed below the installation directory. cleanPath() then removes "." and ".." parts and
    // doubled separators.
    return QDir::cleanPath(QDir(_installDir).filePath(_apacheCtl));
}

int NCAConfig::getWebserverErrorReportingLevel() const
{
    // Only the exact text "all" gives 0. "errors", an empty value and anything else give 1.
    return _webServerErrorReportingLevel == QLatin1String("all") ? 0 : 1;
}

void NCAConfig::setWebserverErrorReportingLevel(int level)
{
    // The inverse of the getter for 0 and 1. Any other number is stored as "errors" and therefore
    // reads back as 1. Only the member changes; no ini file is written.
    _webServerErrorReportingLevel = level == 0 ? QStringLiteral("all") : QStringLiteral("errors");
}

QString NCAConfig::getDbTypeForINI() const
{
    // The comparison is exact, and every other type is reported as "MYSQL". The null check lets
    // this be called before the load, when the answer is also "MYSQL".
    return _dbConfig && _dbConfig->dbType == QLatin1String("SQLITE") ? QStringLiteral("SQLITE")
                                                                       : QStringLiteral("MYSQL");
}
