// The monitor engine extension: its exported records, the PHP module it
// starts, and what runs at module start-up, at each request's start and end,
// and at module shutdown. The hooks and the PHP functions plug into these
// sequences; the events reporter, its data extractor and tracer are made and
// replaced here whenever the rules file is read.

#include "kovo_engine.h"
#include "kovo_extension_record.h"

#include "KCheckInterval.h"
#include "KDOLog.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KMEventRules.h"
#include "KMEventRulesSetMgr.h"
#include "KMEventsReport.h"
#include "KMMapAllocator.h"
#include "KMPhpEventDataExtractor.h"
#include "KMPhpEventTracer.h"
#include "KMPhpEventsReporter.h"
#include "KMStatistics.h"
#include "KMonitorExtMgr.h"
#include "KPrivilegesDropper.h"
#include "KReqbar.h"
#include "KSReloadableDirectives.h"
#include "MonitorClock.h"
#include "MonitorDirectives.h"
#include "MonitorErrors.h"
#include "MonitorExecution.h"
#include "MonitorExtGlobals.h"
#include "MonitorFunctions.h"
#include "MonitorLog.h"
#include "MonitorWrap.h"
#include "kovo_config.h"
#include "kovo_ext_startup.h"
#include "kovo_monitor_sapi.h"
#include "kovo_request.h"
#include "kovo_runtime.h"

#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <string.h>
#include <unistd.h>

#include <memory>

namespace {

// The extension record, the PHP module and the look-up by kovo_get_extension() share this name; if
// they differed, start-up would find no record and take no reserved slot.
const char* const MonitorName = "Kovo Monitor";
const char* const MonitorVersion = "9.2.0";
const char* const DisabledInCli = "Kovo Monitor is disabled in CLI/CGI";
const char* const OptOutParameter = "KOVO_MONITOR_DISABLE=1";

KSReloadableDirectives _reloadableDirectives;
// Bound to the reloadable directive; copied into the one-byte directive field.
qint32 s_reloadedEnabled = 1;
QString eventsRulesJsonFileName;
// The same path in the file system's encoding, for the check of every request.
QByteArray eventsRulesJsonFilePath;
// Modification time (ns since the epoch) of the rules file when it was last
// read; KFileUtils::NoFile until a read found the file.
qint64 eventsRulesLastModified = KFileUtils::NoFile;
/// Spaces the status calls on the rules file and monitor.ini: a change is
/// seen by the first request that starts a second or more after the last look.
KCheckInterval watchedFilesCheck;
// Events configurations by the application id in force, each built on the first request that needs
// it. They come from the loaded rules, so a reload has to empty the cache.
QHash<int, KMEventsConfiguration> ms_configCache;
kovo_monitor_timestamp request_ts;
bool disabledBecauseOfSAPI = false;
// The web server's user while start-up creates files and shared memory.
std::unique_ptr<KPrivilegesDropper> s_privileges;

// The rows name other makers' products only: every extension of this
// system carries API version 1, so a row naming one of them (the data cache
// to be loaded after, the page cache refused below 8) would keep the monitor
// from loading beside the system's own caches.
const kovo_extension_conflict monitor_conflict[] = {
    {CONFLICT_NOLOAD, CONFLICT_VERSION_BELOW, 6, "Kovo Optimizer"},
    {CONFLICT_LOAD_BEFORE, CONFLICT_VERSION_ANY, 0, "Kovo Loader"},
    {CONFLICT_LOAD_BEFORE, CONFLICT_VERSION_ANY, 0, "Kovo Guard Loader"},
    {CONFLICT_LOAD_BEFORE, CONFLICT_VERSION_ANY, 0, "Kovo Extension Manager"},
    {CONFLICT_NOLOAD, CONFLICT_VERSION_ANY, 0, "Kovo Platform Monitor"},
    {CONFLICT_LOAD_AFTER, CONFLICT_VERSION_ANY, 0, "Kovo Debugger"},
    {CONFLICT_LOAD_AFTER, CONFLICT_VERSION_ANY, 0, "Kovo Java Bridge"},
    {CONFLICT_NOLOAD, CONFLICT_VERSION_BELOW, 8, "Kovo Accelerator"},
    {CONFLICT_NOLOAD, CONFLICT_VERSION_BELOW, 8, "Kovo Bytefast"},
    {CONFLICT_END_LIST, CONFLICT_VERSION_EXACT, 0, nullptr},
};

const kovo_extension_compat monitor_compat = {2001030101, "Kovo Monitor", 1, monitor_conflict};

} // namespace

extern "C" {
int monitor_startup(kovo_extension* extension);
void monitor_op_array_handler(kovo_op_array* op_array);
size_t monitor_op_array_persist_func(kovo_op_array* op_array, void* mem);
}

extern "C" {

KOVO_API kovo_extension kovo_extension_entry =
    KovoExtensionRecord(MonitorName, MonitorVersion, KOVO_EXTENSION_AUTHOR, monitor_startup)
        .url("http://www.kovo.example/")
        .copyright("Copyright (c) Kovo Technologies")
        .opArrayHandler(monitor_op_array_handler)
        .opArrayPersist(monitor_op_array_persist_func)
        .compat(&monitor_compat);

KOVO_API kovo_extension_version_info extension_version_info = {KOVO_EXTENSION_API_NO_71, KOVO_EXTENSION_BUILD_ID_71};

} // extern "C"

namespace {

int km_startup_monitor_ext(int type, int module_number);
int km_shutdown_monitor_ext(int type, int module_number);
int km_activate_monitor_ext(int type, int module_number);
int km_deactivate_monitor_ext(int type, int module_number);
void km_info_monitor_ext(kovo_module_entry* module);

kovo_module_entry MonitorExt_module_entry = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
    MonitorName,
    monitor_functions,
    km_startup_monitor_ext,
    km_shutdown_monitor_ext,
    km_activate_monitor_ext,
    km_deactivate_monitor_ext,
    km_info_monitor_ext,
    MonitorVersion,
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)};

/// Tells the extension manager, when one is loaded, that the monitor is off and why.
void kemSetExtensionDisabled(const char* reason)
{
    kovo_ext_set_disabled(MonitorName, reason);
}

bool isMonitorRuntime()
{
    return kovo_is_supported_runtime(KOVO_FEATURE_MONITOR) != 0;
}

bool isWebServerRuntime()
{
    return kovo_check_supported_sapi() == 0;
}

/// The rules file's modification time, KFileUtils::NoFile without one: checked at every request start.
qint64 rulesFileTime()
{
    return KFileUtils::modificationTime(eventsRulesJsonFilePath.constData());
}

// Loads the rules and builds what depends on them: reporter, data extractor, tracer and function
// wraps. startMonitor() calls it with true, a request start with false when the rules file has
// changed or was never found. It throws KException when the file can't be read; the caller decides
// whether that stops the monitor or is only logged.
void readConfiguration(bool firstRead)
{
    if (!firstRead)
        KLOG(MON_LOG, KDebug::KDBG1) << "Reloading rules file...";
    if (!gMonitorConfig.monitor_active)
        return;
    // Taken before the file is read: a change made while loading then carries a later time and is
    // picked up by a later request.
    eventsRulesLastModified = rulesFileTime();
    ms_configCache.clear();
    KLOG(MON_LOG, KDebug::KDBG1) << "Events Rule JSON File:" << eventsRulesJsonFileName;
    // Checked before the old reporter is deleted, so when a reload fails here the previous
    // reporter and rules stay in use.
    if (!QFileInfo(eventsRulesJsonFileName).isReadable()) {
        throw KException(QStringLiteral("Monitor failed to open Event Rules JSON File: %1")
                             .arg(QString::fromUtf8(gMonitorDirectives.events_rules_file_name)));
    }
    const QByteArray& rulesPath = eventsRulesJsonFilePath;
    const char* confDir = kovo_get_conf_dir();
    // From here the old reporter is gone, along with the configuration that getConfiguration()
    // refers to, so no pointer or reference to either may be kept across a reload.
    delete KMPhpEventsReporter::s_phpEventsReporter;
    KMPhpEventsReporter::s_phpEventsReporter = new KMPhpEventsReporter(
        kovo_in_docker() ? KMonitorDefines::MONITOR_EXT_DOCKER : KMonitorDefines::MONITOR_EXT, rulesPath,
        QByteArray(confDir ? confDir : ""), qint64(gMonitorDirectives.aggregation_ttl),
        qint64(gMonitorDirectives.aggregation_max_reporting_interval), kovo_generates_unique_events() != 0,
        qint32(gMonitorDirectives.event_tracing_mode), qint32(gMonitorDirectives.event_tracing_duration),
        kovo_disable_event_buffering() != 0, true);
    KMPhpEventsReporter* reporter = KMPhpEventsReporter::s_phpEventsReporter;

    KMEventRulesSetMgr::release();
    KMEventRulesSetMgr::get()->loadRulesFromFile(rulesPath, true);
    gMonitorConfig.event_kovo_error_silence_flag = 0;

    reporter->setEventDataExtractor(new KMPhpEventDataExtractor());
    // On the first read the manager isn't initialised yet; startMonitor() attaches it once it is
    // running. A reload makes a new reporter, which has to be given the running manager here.
    if (!firstRead)
        reporter->setMonitorExtMgr(KMonitorExtMgr::getInstance());
    // In tracing mode 1 with unique events on, both flags below are true whatever the rules say.
    // Otherwise they follow the loaded rules, which is why the tracer is made after
    // loadRulesFromFile().
    const bool unique = gMonitorDirectives.event_tracing_mode == 1 && kovo_generates_unique_events();
    reporter->setEventTracer(new KMPhpEventTracer(qint32(gMonitorDirectives.event_tracing_mode),
                                                  KMEventRulesSetMgr::get()->isTracingEnabled() || unique,
                                                  KMEventRulesSetMgr::get()->hasPersistRule() || unique,
                                                  qint64(gMonitorDirectives.aggregation_ttl)));
    wrap_function_reset();
    wrap_functions_startup(gMonitorDirectives.function_error_resolvers);
}

// Copies the directives the extractor needs into its own settings. This is repeated at each
// watched request's start, so a value changed since the last request takes effect.
void fillExtractorSettings()
{
    KMPhpEventDataExtractor::Settings& s = KMPhpEventDataExtractor::settings();
    s.maxSuperGlobalsStringLen = qint64(gMonitorDirectives.max_super_globals_string_len);
    s.reportSuperGlobals = quint32(gMonitorDirectives.report_super_globals);
    s.aggregateByUrlQuery = gMonitorDirectives.agg_key_includes_query_string != 0;
}

/// The reloadable directive writes a 32-bit flag; the monitor keeps one byte.
void onReloadedEnabled(QString&, QVariant& value)
{
    // Only the directive changes here; the master switch follows when km_activate_monitor_ext()
    // tests monitor_enabled after the reload.
    gMonitorDirectives.monitor_enabled = kovo_bool(value.toLongLong() & 0xFF);
}

/// True when the query string holds the opt-out parameter as a whole
/// name=value pair, not inside another parameter.
bool requestOptsOut()
{
    const char* query = kovo_monitor_getenv("QUERY_STRING", strlen("QUERY_STRING"));
    if (!query)
        return false;
    // Scanned in place: this runs at every request start.
    const size_t length = strlen(OptOutParameter);
    // Each pass looks at one pair and moves to the next '&', which ++pair then skips. In
    // 'a=1&KOVO_MONITOR_DISABLE=1' the first pair has size 3 and fails, the second has size 22 and
    // matches. A trailing '&' leaves an empty pair of size 0, which ends the scan.
    for (const char* pair = query;; ++pair) {
        const char* end = strchr(pair, '&');
        const size_t size = end ? size_t(end - pair) : strlen(pair);
        if (size == length && memcmp(pair, OptOutParameter, length) == 0)
            return true;
        if (!end)
            return false;
        pair = end;
    }
}

// Reports the reason and turns the master switch off, so the hooks pass straight through from then
// on. The UTF-8 bytes are held in a local because the extension manager is given a bare pointer
// into them.
void disableMonitor(const QString& reason)
{
    const QByteArray text = reason.toUtf8();
    kemSetExtensionDisabled(text.constData());
    gMonitorConfig.monitor_active = false;
}

/// Steps of module start-up that can fail; any failure reaches the caller.
void startMonitor()
{
    const QByteArray logPath = QByteArray(kovo_static_translate_path("monitor.log", KOVO_DIR_LOG));
    const QByteArray kdoLogPath = QByteArray(kovo_static_translate_path("monitor_kdo.log", KOVO_DIR_LOG));
    KLOG(KDebug::STDERR, KDebug::KNOTICE) << "KovoMonitor log can be found in:" << logPath;
    KLOG(KDebug::STDERR, KDebug::KNOTICE) << "KovoMonitor KDO log can be found in:" << kdoLogPath;

    const unsigned int uid = kovo_get_httpd_uid();
    if (uid == static_cast<unsigned int>(-1))
        throw KException("Failed to get httpd_uid");
    const unsigned int gid = kovo_get_httpd_gid();
    if (gid == static_cast<unsigned int>(-1))
        throw KException("Failed to get httpd_gid");
    // A request run as root (the command line) still reads the event
    // daemon's up-time stamp, which carries the web server's group.
    KMMapAllocator::setInstallationGroup(gid_t(gid));
    // Has to come before the log streams and the shared memory are created, so that these are made
    // as the web server's user. Under FastCGI without FPM the process keeps the user it has; under
    // FPM or another supported web server interface it changes.
    if (isWebServerRuntime() && !(kovo_is_fcgi() && !kovo_is_fpm()))
        s_privileges.reset(new KPrivilegesDropper(uid_t(uid), gid_t(gid)));

    MON_LOG = KDebug::registerStream("Monitor Log", logPath.constData());
    KDO = KDebug::registerStream("MonitorExtKDO", kdoLogPath.constData());
    KDebug::setRotationSize(MON_LOG, int(gMonitorDirectives.log_rotation_size));
    KDebug::setDebugLevel(MON_LOG, int(gMonitorDirectives.log_verbosity));
    KDebug::setDebugLevel(KDO, int(gMonitorDirectives.log_verbosity_kdo));
    kovo_std_ext_lib_set_log(&MON_LOG);
    _reloadableDirectives.setLog(MON_LOG);
    kovo_config_check_global_directives(MON_LOG);

    KLOG(MON_LOG, KDebug::KDBG1) << "Monitor Starting Up. Log Verbosity: " << qint64(gMonitorDirectives.log_verbosity)
                                 << logPath;
    if (kovo_generates_unique_events())
        KLOG(MON_LOG, KDebug::KDBG1) << "Monitor will generate unique events";

    // A path that can't be translated falls back to the directive's text as given. Both forms of
    // the name must be set before readConfiguration(), which reads the file's time through one and
    // tests its access through the other.
    const char* rulesPath = kovo_static_translate_path(gMonitorDirectives.events_rules_file_name, KOVO_DIR_CONF);
    eventsRulesJsonFileName = QString::fromUtf8(rulesPath ? rulesPath : gMonitorDirectives.events_rules_file_name);
    eventsRulesJsonFilePath = eventsRulesJsonFileName.toLocal8Bit();
    readConfiguration(true);
    if (!monitor_errors_startup())
        throw KException("Failed to Initialize Error Reporting");
    if (kovo_get_stats_enabled()) {
        const char* handler = kovo_ini_string("session.save_handler", strlen("session.save_handler"), 0);
        const bool sessCluster = handler && strcmp(handler, "cluster") == 0;
        KLOG(MON_LOG, KDebug::KDBG1) << "Statistics: sess cluster detected -" << (sessCluster ? "true" : "false");
        KMStatistics::instance()->_isSessCluster = sessCluster;
    }
    monitor_execution_startup();

    const char* tmpDir = kovo_get_temp_dir();
    const KMonitorExtConfig config(QString::fromUtf8(gMonitorDirectives.network_parameter),
                                   long(gMonitorDirectives.monitor_shm_size),
                                   time_t(gMonitorDirectives.requests_statistics_request_lifetime),
                                   QString::fromUtf8(php_ini_opened_path ? php_ini_opened_path : ""),
                                   QString::fromUtf8(kovo_get_ini_opened_path()), QStringLiteral("monitor_"),
                                   QString::fromUtf8(tmpDir ? tmpDir : "/tmp"));
    if (!KMonitorExtMgr::init(config))
        throw KException("Failed to init Monitor Stub");

    if (gMonitorConfig.monitor_active) {
        try {
            KMonitorExtMgr::getInstance()->startup();
            KMStatistics::instance()->startup();
            KMPhpEventsReporter::s_phpEventsReporter->setMonitorExtMgr(KMonitorExtMgr::getInstance());
        } catch (const KException& e) {
            throw KException(QStringLiteral("Failed to Start Monitor Stub: %1").arg(QString::fromUtf8(e.what())));
        }
        // Ends the spell as the web server's user. The reset() after this block serves the path
        // that skipped it, and does nothing when the pointer is already empty.
        s_privileges.reset();
        kovo_monitor_update_khz();
        kval wait;
        const char* const waitDirective = "kovo.crash_wait_for_debugger";
        // The kval is filled only when kovo_config_get_entry() returns 0, so the order of these
        // tests keeps an unset value from being read.
        kovo_set_crash_wait_for_debugger(kovo_config_get_entry(waitDirective, strlen(waitDirective), &wait) == 0
                                         && KV_IS_STRING(&wait) && kovo_directive_to_bool(KV_STRVAL(&wait)));
        install_segv_handler();
    }
    s_privileges.reset();
}

// Reads the directives first, since the switch, the extractor settings and the log set-up depend
// on them, then registers the constants, then takes the steps that may fail. It returns success
// even when the monitor can't run, so that PHP starts without it.
int km_startup_monitor_ext(int /*type*/, int module_number)
{
    kovo_extension* self = kovo_get_extension(MonitorName);
    // Without a record the id stays -1, and the op array hooks at the end leave the reserved slots
    // alone.
    _monitorResourceId = self ? kovo_get_resource_handle(self) : -1;
    memset(&gMonitorRequestContext, 0, sizeof gMonitorRequestContext);
    initMonitorDirectives(module_number);
    gMonitorConfig.monitor_active = gMonitorDirectives.monitor_enabled != 0;
    fillExtractorSettings();

    const char* confDir = kovo_get_conf_dir();
    s_reloadedEnabled = gMonitorDirectives.monitor_enabled;
    _reloadableDirectives.addDirective(QStringLiteral("kovo_monitor.enable"),
                                       QStringLiteral("%1/conf.d/monitor.ini").arg(QString::fromUtf8(confDir ? confDir : "")),
                                       KSReloadableDirectives::TYPE_KOVO_BOOL, &s_reloadedEnabled, onReloadedEnabled);
    KMonitorDefines::loadLookupTables();
    registerMonitorConstants(module_number);
    KDebug::disableStderrOut(true);

    // On an unsupported runtime without enable_cli the module stays loaded but idle: its constants
    // and PHP functions exist, so scripts that use them still run.
    if (!gMonitorDirectives.enable_cli && !isMonitorRuntime()) {
        disableMonitor(QString::fromUtf8(DisabledInCli));
        return KOVO_SUCCESS;
    }
    try {
        startMonitor();
    } catch (const KException& e) {
        const QString reason = QStringLiteral("Failed to Start Monitor: %1").arg(QString::fromUtf8(e.what()));
        kemSetExtensionDisabled(reason.toUtf8().constData());
        KLOG(MON_LOG, KDebug::KSYSTEM) << reason;
        gMonitorConfig.monitor_active = false;
        // startMonitor() may have thrown before or after the reporter was made. Deleting a null
        // pointer does nothing, and clearing it afterwards tells request start and the PHP
        // functions that there is no reporter. Any privileges still dropped are given back last.
        delete KMPhpEventsReporter::s_phpEventsReporter;
        KMPhpEventsReporter::s_phpEventsReporter = nullptr;
        KMonitorExtMgr::destroy();
        s_privileges.reset();
    }
    return KOVO_SUCCESS;
}

/// Selects the rules of the request's application and the events
/// configuration derived from them; returns the application id in force.
int setupRulesForRequest(KMPhpEventsReporter* reporter)
{
    int appId = kovo_get_app_id_for_current_url();
    // The statistics get the id found for the URL, while the rules and the cache use the one
    // selectAppId() returns, which may differ.
    KMStatistics::instance()->setRequestAppId(appId);
    try {
        KMEventRulesSetMgr* rulesMgr = KMEventRulesSetMgr::get();
        appId = rulesMgr->selectAppId(appId);
        KMEventRules& rules = rulesMgr->rules();
        KMEventsConfiguration& configuration = reporter->getConfiguration();
        // The configuration object lives as long as the reporter, so what the last request or its
        // script changed is cleared before new values go in.
        configuration.clear();
        auto cached = ms_configCache.constFind(appId);
        // Only the part taken from the rules is cached. The directive values below are applied
        // afterwards in each request, so the cache never holds an outdated one.
        if (cached == ms_configCache.constEnd()) {
            rules.extractEventsConfiguration(configuration);
            ms_configCache.insert(appId, configuration);
        } else {
            configuration = *cached;
        }
        configuration._requestRelativeSlowExecMinExecTime =
            qint64(gMonitorDirectives.event_request_relative_slow_exec_min_exec_time);
        configuration._requestRelativeLargeOutputSizeMinOutputSize =
            qint64(gMonitorDirectives.event_request_relative_large_output_size_min_output_size);
        configuration._requestRelativeLargeMemoryUsageMinMemoryUsage =
            qint64(gMonitorDirectives.event_request_relative_large_mem_usage_min_mem_usage);
        // Saved before the script runs, as the ceiling for monitor_event_reporting(). Both masks
        // are set anew for each request, so a mask chosen by a script ends with its request.
        configuration._origEnabledEventTypesBM = configuration._enabledEventTypesBM;
        configuration._requestSlowExecDisabledOnHighLoadThreashold =
            gMonitorDirectives.event_request_slow_exec_disabled_on_high_load_threshold;
        configuration._requestSlowExecDisabledOnFunctionSlowExecEvent =
            gMonitorDirectives.event_request_slow_exec_disabled_on_function_slow_exec_event != 0;
        configuration.dump();
        // Leaving output time out matters where slow requests are watched, since it would lengthen
        // the execution time they are judged by.
        gMonitorConfig.discount_writes = (configuration._enabledEventTypesBM & KMonitorDefines::ETBM_REQUEST_SLOW_EXEC) != 0;
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KERROR) << "setupRulesForRequest() error:" << e.what();
    }
    return appId;
}

// Looks at the watched files, then at the reasons to leave the request unwatched, and only then
// sets up reporting, hooks and statistics. requestInitialized is set last, so an early return
// leaves it at 0.
int km_activate_monitor_ext(int /*type*/, int /*module_number*/)
{
    // A status call costs more than the rest of a request without events:
    // the files are looked at once a second at most. A rules file that could
    // not be read is looked for at every request until it is.
    const bool checkFiles = watchedFilesCheck.due();
    if (eventsRulesLastModified == KFileUtils::NoFile || (checkFiles && rulesFileTime() > eventsRulesLastModified)) {
        try {
            readConfiguration(false);
        } catch (const KException& e) {
            KLOG(MON_LOG, KDebug::KERROR) << e.what();
        }
    }
    if (checkFiles)
        _reloadableDirectives.reload();
    if (!gMonitorConfig.monitor_active)
        return KOVO_SUCCESS;
    // Fetched only after the possible reload, which would have deleted the object behind an
    // earlier pointer.
    KMPhpEventsReporter* reporter = KMPhpEventsReporter::s_phpEventsReporter;
    if (!reporter) {
        KLOG(MON_LOG, KDebug::KDBG1) << "RINIT: Monitor event reporter is not initialized";
        return KOVO_SUCCESS;
    }
    if (disabledBecauseOfSAPI || (!gMonitorDirectives.enable_cli && !isMonitorRuntime())) {
        disableMonitor(QString::fromUtf8(DisabledInCli));
        disabledBecauseOfSAPI = true;
        KLOG(MON_LOG, KDebug::KDBG1) << "RINIT: Monitor is not enabled";
        return KOVO_SUCCESS;
    }
    // The reload above may just have changed this directive, so it is tested after the files were
    // looked at.
    if (gMonitorDirectives.monitor_enabled == 0) {
        gMonitorConfig.monitor_active = false;
        KLOG(MON_LOG, KDebug::KDBG1) << "RINIT: Monitor is not enabled";
        return KOVO_SUCCESS;
    }
    fillExtractorSettings();
    const int appId = setupRulesForRequest(reporter);

    // The master switch stays on, so the next request is watched again; this one skips the set-up
    // below and keeps requestInitialized at 0.
    if (requestOptsOut()) {
        KLOG(MON_LOG, KDebug::KDBG1)
            << "KOVO_MONITOR_DISABLE is on in query string, then monitor is disabled in this request only";
        return KOVO_SUCCESS;
    }
    install_error_handler();
    kovo_monitor_get_time(&request_ts);
    reporter->getEventsReport()->getRequest().setAppId(appId);
    reporter->initializeReporting();
    monitor_execution_start_request();
    KMStatistics* statistics = KMStatistics::instance();
    statistics->requestStarted();
    kval value;
    // Statistics are on unless the directive says otherwise: an absent or non-string value gives
    // true, '1' gives true, '0' gives false. This also undoes a monitor_collect_statistics() call
    // made in the previous request.
    statistics->_collectStatistics =
        kovo_config_get_entry("kovo_statistics.enable", strlen("kovo_statistics.enable"), &value) != 0
        || !KV_IS_STRING(&value) || strtol(KV_STRVAL(&value), nullptr, 10) != 0;
    KMPhpEventDataExtractor::clearRoutingParams();
    if (kovo_get_stats_enabled()) {
        if (const char* address = kovo_monitor_getenv("REMOTE_ADDR", strlen("REMOTE_ADDR")))
            statistics->reportSessionStarted(QByteArray(address));
    }
    if (kovo_during_debug_session()) {
        KMEventsConfiguration& configuration = reporter->getConfiguration();
        // Clears bits 0 and 1, custom and slow-function events, for a request under the debugger:
        // 0x0F becomes 0x0C. Time spent at a breakpoint would otherwise look like a slow function.
        configuration._enabledEventTypesBM &= configuration._origEnabledEventTypesBM & ~quint64(3);
    }
    gMonitorRequestContext.requestInitialized = 1;
    return KOVO_SUCCESS;
}

int km_deactivate_monitor_ext(int /*type*/, int /*module_number*/)
{
    // Done before the switch is tested: records may have been made earlier in a request during
    // which the monitor was turned off, and no slot may point at them afterwards.
    monitor_execution_free_request_records();
    gMonitorRequestContext.at_shutdown = 1;
    gMonitorRequestContext.requestInitialized = 0;
    if (!gMonitorConfig.monitor_active) {
        KLOG(MON_LOG, KDebug::KDBG1) << "RSHUTDOWN: Monitor is not enabled";
        return KOVO_SUCCESS;
    }
    KMPhpEventsReporter* reporter = KMPhpEventsReporter::s_phpEventsReporter;
    if (!reporter)
        return KOVO_SUCCESS;
    // Request-level events are raised in this call, so the statistics, KReqbar and
    // finalizeReporting() have to come after it to take them in.
    monitor_execution_stop_request();
    // Whole kilobytes, rounded down: an output size of 1536 is passed as 1.
    KMStatistics::instance()->requestEnded(reporter->getEventsReport(), gMonitorRequestContext.output_size / 1024);
    KReqbar* reqbar = KReqbar::instance();
    if (reqbar->isEventCollectionEnabled() && reqbar->isCollectionEnabled()) {
        const KMEventsReport* report = reporter->getEventsReport();
        for (auto it = report->eventsBegin(); it != report->eventsEnd(); ++it)
            reqbar->addEventAggKey(it->getAggKey());
    }
    reporter->finalizeReporting();
    return KOVO_SUCCESS;
}

// The silent handlers and the ini entries are undone even when the monitor is off, since start-up
// registers the directives either way; what follows the switch test belongs to a running monitor.
int km_shutdown_monitor_ext(int /*type*/, int module_number)
{
    ms_configCache.clear();
    if (gMonitorConfig.monitor_active)
        KLOG(MON_LOG, KDebug::KDBG1) << getpid() << "Monitor Shutting Down!";
    monitor_restore_silent_handlers();
    KOVO_UNREGISTER_INI_ENTRIES();
    if (!gMonitorConfig.monitor_active)
        return KOVO_SUCCESS;
    KMStatistics::instance()->shutdown();
    KMPhpEventsReporter* reporter = KMPhpEventsReporter::s_phpEventsReporter;
    if (reporter) {
        // Reporting is switched off first, then the reporter is flushed. After a wait of a tenth
        // of a second it is deleted and the pointer cleared, so that activeReporter() can't hand
        // out a deleted object.
        reporter->disableEventReporting();
        reporter->flush();
        usleep(100000);
        delete reporter;
        KMPhpEventsReporter::s_phpEventsReporter = nullptr;
    }
    try {
        KMonitorExtMgr::getInstance()->shutdown();
        KMonitorExtMgr::destroy();
    } catch (const KException&) {
        // Shutting down goes on whatever the manager says.
    }
    wrap_functions_shutdown();
    uninstall_error_handler();
    monitor_execution_shutdown();
    KMStatistics::release();
    KMEventRulesSetMgr::release();
    KReqbar::release();
    KLOG(MON_LOG, KDebug::KDBG1) << "MSHUTDOWN completed";
    // The completion message above has to be written before its stream goes. Pointing MON_LOG and
    // KDO at the standard streams keeps later messages from using an unregistered id.
    KDebug::unregisterStream(MON_LOG);
    KDebug::unregisterStream(KDO);
    MON_LOG = KDebug::STDERR;
    KDO = KDebug::STDOUT;
    return KOVO_SUCCESS;
}

void km_info_monitor_ext(kovo_module_entry* kovo_module)
{
    char verbosity[32];
    snprintf(verbosity, sizeof verbosity, "%lu", gMonitorDirectives.log_verbosity);
    php_info_print_table_start();
    php_info_print_table_row(2, "Version", MonitorVersion);
    // Shows the directive, not the master switch: after a failed start-up with the directive on,
    // the row still reads Yes.
    php_info_print_table_row(2, "Enable", gMonitorDirectives.monitor_enabled ? "Yes" : "No");
    php_info_print_table_row(2, "Log verbosity", verbosity);
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

} // namespace

extern "C" {

// Entry point of the engine extension: it registers the PHP module, whose own start-up does the
// real work. When the compatibility check fails, the reason is logged and success is returned all
// the same, which leaves the module unregistered without stopping PHP.
int monitor_startup(kovo_extension* extension)
{
    char* message = nullptr;
    if (kovo_check_compatibility(extension, &message) == -1) {
        KLOG(MON_LOG, KDebug::KERROR) << "Monitor compatibility error:" << (message ? message : "");
        if (message)
            efree(message);
        return KOVO_SUCCESS;
    }
    kovo_startup_module(&MonitorExt_module_entry);
    return KOVO_SUCCESS;
}

// A null slot means that the function has no record yet, so a newly compiled op array starts
// without a leftover value.
void monitor_op_array_handler(kovo_op_array* op_array)
{
    if (gMonitorConfig.monitor_active && _monitorResourceId >= 0)
        op_array->reserved[_monitorResourceId] = nullptr;
}

// Runs when an opcode cache stores an op array. Null in the slot lets a later call look at the
// function; -1 marks it as never watched, so that answer is kept with the cached code. No record
// pointer is stored, as records of user functions end with their request. Nothing is placed in the
// cache's memory, hence the 0 returned.
size_t monitor_op_array_persist_func(kovo_op_array* op_array, void* /*mem*/)
{
    if (gMonitorConfig.monitor_active && _monitorResourceId >= 0) {
        bool isDisabled = false;
        op_array->reserved[_monitorResourceId] =
            kovo_monitor_is_wrap_needed(op_array, isDisabled) ? nullptr : reinterpret_cast<void*>(-1);
    }
    return 0;
}

} // extern "C"
