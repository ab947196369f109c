// The statistics engine extension: its two entry records, the PHP module it
// starts, and the module's start-up and shutdown, which install and undo
// everything the request collectors rely on.

#include "kovo_engine.h"
#include "kovo_extension_record.h"

#include "KApmReporter.h"
#include "KAppsPluginClass.h"
#include "KAppsPluginManager.h"
#include "KEventHooks.h"
#include "KReqbar.h"
#include "KScanDir.h"
#include "KovoServerInfo.h"
#include "OxlenExtensionClass.h"
#include "OxlenExtensionManager.h"
#include "PHPFunctionAllocator.h"
#include "PrivacyHandler.h"
#include "ReqbarErrorCollector.h"
#include "ReqbarOutput.h"
#include "ReqbarStreamWrappers.h"
#include "StatisticsGlobals.h"
#include "StandaloneConfigMaker.h"
#include "StandaloneManager.h"
#include "StatmodCollectors.h"
#include "StatmodDirectives.h"
#include "StatmodFunctions.h"
#include "StatmodNeighbourSteps.h"
#include "StatmodRequest.h"
#include "StatmodSqlMonitor.h"
#include "StatmodState.h"
#include "kovo_config.h"
#include "kovo_ext_startup.h"
#include "kovo_runtime.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QUrl>

#include <stdlib.h>
#include <unistd.h>


namespace {

const char* const ModuleName = "Kovo Server Oxlen";

const kovo_extension_conflict statmod_conflict[] = {{CONFLICT_END_LIST, CONFLICT_VERSION_EXACT, 0, nullptr}};
const kovo_extension_compat statmod_compat = {2001030101, ModuleName, 1, statmod_conflict};

KScanDir confScan(KDebug::STDERR);
KApmReporter& _apmReporter = statmodApmReporter();
// Made by start-up when the process has none; deleted at shutdown, while Qt still runs.
QCoreApplication* coreApplication = nullptr;
kovo_error_cb_t kovo_reqbar_orig_error_cb = nullptr;
int OXLENDATATYPE = -1;
int _oxlenResourceId = -1;
int _appsPluginResourceId = -1;
kovo_class_entry* oxlenExtensionClass = nullptr;
kovo_class_entry* appsPluginClass = nullptr;

/// Tells the extension manager, when one is loaded, that the module is off and why.
void kemSetExtensionDisabled(const char* reason)
{
    kovo_ext_set_disabled(ModuleName, reason);
}

QString directive(const char* value)
{
    return QString::fromUtf8(value ? value : "");
}

void free_oxlen_data_resource(kovo_resource* resource)
{
    // The extension manager owns the object.
    resource->ptr = nullptr;
}

void kovo_reqbar_error_cb(int type, const char* file, const uint32_t line, const char* format, va_list args)
{
    struct InCallback {
        InCallback() { inErrorCallback = true; }
        ~InCallback() { inErrorCallback = false; }
    } inCallback;
    // Each consumer reads its own copy of the argument list.
    va_list forStore;
    va_copy(forStore, args);
    ReqbarErrorCollector::recordError(type, file, line, format, forStore);
    va_end(forStore);
    if (kovo_reqbar_orig_error_cb) {
        va_list copy;
        va_copy(copy, args);
        kovo_reqbar_orig_error_cb(type, file, line, format, copy);
        va_end(copy);
    }
}

void enableOxlenCollection(bool enabled)
{
    KEventHooks::getInstance()->setEnabled(enabled);
}

OxlenIniMode oxlenMode()
{
    if (KovoServerInfo::IsRunningOnAzure())
        return OxlenIniMode::CloudHost;
    if (KovoServerInfo::isOxlenStandlone())
        return OxlenIniMode::Standalone;
    return OxlenIniMode::Regular;
}

int km_startup_statistics_ext(int /*type*/, int module_number)
{
    KovoServerInfo info(directive(kovo_get_install_dir()), QString());
    processUptime = time(nullptr);
    registerStatisticsDirectives(module_number);
    kovo_config_reload();
    kovo_config_register_entries();
    if (KovoServerInfo::IsRunningOnAzure())
        StandaloneConfigMaker::instance()->createDirectoryLayoutIfNeeded();

    const char* scanDir = kovo_get_scan_dir();
    const QString confDir = directive(kovo_get_conf_dir());
    if (scanDir) {
        KScanDir urlScope(KDebug::STDERR);
        readUrlScopeIni(urlScope, QStringLiteral("%1/%2/url_scope.ini").arg(confDir, directive(scanDir)));
    }

    s_isCommandLineRequest = kovo_check_supported_sapi() != 0;
    if (s_isCommandLineRequest && kovo_is_fcgi())
        s_isCommandLineRequest = false;
    if (s_isCommandLineRequest)
        setenv("LC_NUMERIC", "C", 1);

    const bool cloudHost = KovoServerInfo::IsRunningOnAzure();
    if (!QCoreApplication::instance()) {
        static int argc = 0;
        coreApplication = new QCoreApplication(argc, nullptr);
        const QByteArray binPath = qgetenv("KOVO_BIN_PATH");
        if (cloudHost && !binPath.isEmpty())
            QCoreApplication::addLibraryPath(QString::fromLocal8Bit(binPath));
    }

    reqbar_globals_t& reqbar = statistics_globals.reqbar_globals;
    reqbar.enable_extensibility = true;
    const OxlenIniMode mode = oxlenMode();
    if (mode != OxlenIniMode::Regular)
        readOxlenIni(confScan, info.getConfd() + QStringLiteral("/oxlen.ini"), mode, info.getRoot(),
                     directive(kovo_get_data_dir()));
    else if (scanDir)
        readOxlenIni(confScan, QStringLiteral("%1/%2/oxlen.ini").arg(confDir, directive(scanDir)), mode,
                     info.getRoot(), directive(kovo_get_data_dir()));

    const QString logDir = cloudHost ? info.getLogs() : directive(kovo_get_logs_dir());
    STATS_LOG = KDebug::registerStream("Statistics Extension", (logDir + QStringLiteral("/oxlen.log")).toLocal8Bit());
    APM_LOG = KDebug::registerStream("URL Scope", (logDir + QStringLiteral("/url_scope.log")).toLocal8Bit());
    const apm_globals_t& apm = statistics_globals.apm_globals;
    KDebug::setDebugLevel(APM_LOG, int(apm.log_verbosity_level));
    if (cloudHost) {
        StandaloneConfigMaker::instance()->createDatabaseIfNeeded(STATS_LOG);
        StandaloneConfigMaker::instance()->createGUIDatabaseIfNeeded(STATS_LOG);
    }
    registerReloadableDirectives(info);
    setStatmodServerInfo(info);
    KDebug::setPrintProcessIdAndThreadId(true);
    KDebug::setDebugLevel(STATS_LOG, int(statistics_globals.log_verbosity_level));
    kovo_config_check_global_directives(STATS_LOG);
    if (!s_isCommandLineRequest) {
        KDebug::setRotationSize(STATS_LOG, int(statistics_globals.log_rotation_size));
        KDebug::setRotationSize(APM_LOG, int(apm.log_rotation_size));
    }

    const char* sapiName = sapi_module.name ? sapi_module.name : "";
    KLOG(STATS_LOG, KDebug::KDBG1) << "Logs directory is set to:" << logDir;
    KLOG(STATS_LOG, KDebug::KDBG1) << "install directory is set to:" << info.getRoot();
    KLOG(STATS_LOG, KDebug::KDBG1) << "Kovo Statistics extension loaded at pid" << qint64(getpid());
    KLOG(STATS_LOG, KDebug::KDBG1) << "SAPI is" << sapiName;
    if (strcmp(sapiName, "phpdbg") == 0) {
        KLOG(STATS_LOG, KDebug::KNOTICE) << "Disabled under phpdbg";
        kemSetExtensionDisabled("Oxlen is disabled (phpdbg)");
        return KOVO_SUCCESS;
    }

    KEventHooks* hooks = KEventHooks::getInstance();
    hooks->setDebugStream(STATS_LOG);
    PHPFunctionAllocator::initialize(true, 500);
    KLOG(STATS_LOG, KDebug::KDBG1) << "Extension statistics is loaded";
    if (KEventHooks::_resourceID == -1) {
        KLOG(STATS_LOG, KDebug::KNOTICE) << "Could not allocate resource from PHP. Oxlen is disabled";
        kemSetExtensionDisabled("Oxlen is disabled (could not allocated resource)");
        return KOVO_SUCCESS;
    }
    if (KAppsPluginManager::_resourceID == -1) {
        KLOG(STATS_LOG, KDebug::KNOTICE) << "Could not allocate resource from PHP. MVC plugins are disabled";
        KAppsPluginManager::disabled = true;
    }

    kovo_class_entry ce;
    KOVO_INIT_CLASS_ENTRY(ce, "OxlenExtension", oxlen_extension_functions);
    oxlenExtensionClass = kovo_register_internal_class(&ce);
    KOVO_INIT_CLASS_ENTRY(ce, "KAppsPlugin", apps_plugin_functions);
    appsPluginClass = kovo_register_internal_class(&ce);
    OXLENDATATYPE =
        kovo_register_list_destructors_ex(free_oxlen_data_resource, nullptr, "Internal OxlenExtension Data", module_number);
    const bool standalone = !cloudHost && KovoServerInfo::isOxlenStandlone();
    if (standalone)
        KOVO_REGISTER_LONG_CONSTANT("OXLEN_STANDALONE", 1, CONST_CS | CONST_PERSISTENT);

    KLOG(STATS_LOG, KDebug::KDBG1) << "Initializing KReqbar";
    KReqbar* store = KReqbar::instance();
    store->initialize(info, STATS_LOG, standalone, true);
    isModuleActive = true;
    if (cloudHost)
        StandaloneManager::get().updateTokens(STATS_LOG);
    StatmodNeighbourSteps::s_standaloneUpdateTokens = [](KDebug::StreamId log) {
        StandaloneManager::get().updateTokens(log);
    };
    StatmodNeighbourSteps::s_standaloneCleanupDatabase = [](KDebug::StreamId log) {
        StandaloneManager::get().cleanupDatabase(log);
    };

    store->_collectionCallback = enableOxlenCollection;
    const char* confDirValue = kovo_get_conf_dir();
    PrivacyHandler::instance()->init(directive(confDirValue), kovo_enable_privacy() != 0, STATS_LOG);
    if (reqbar.collect_options & COLLECT_SQL)
        StatmodSqlMonitor::create(STATS_LOG, reqbar.max_bound_value_size);

    old_sapi = sapi_module;
    sapi_module.header_handler = reqbar_header_handler;
    sapi_module.send_headers = reqbar_send_headers;

    if (reqbar.enable == 0 && !apm.oxlen_enable) {
        KLOG(STATS_LOG, KDebug::KDBG1) << "reqbar is disabled. Will not Hook PHP.";
    } else {
        KLOG(APM_LOG, KDebug::KDBG1) << (apm.oxlen_enable ? "Oxlen enabled for APM" : "Oxlen enabled");
        hooks->setEnabled(true);
    }
    statmodInitBacktraceGenerator = ReqbarErrorCollector::initBacktraceGenerator;
    if ((reqbar.collect_options & COLLECT_BACKTRACES) && statmodInitBacktraceGenerator)
        statmodInitBacktraceGenerator();

    KLOG(STATS_LOG, KDebug::KDBG1) << "Oxlen: Database in write mode:"
                                   << (reqbar.disable_database_writing == 0 ? "true" : "false");
    store->_enableDatabaseWrite = reqbar.disable_database_writing == 0;
    KLOG(STATS_LOG, KDebug::KDBG1) << "Oxlen: extensions folder:" << reqbar.extensions_dir;
    KLOG(STATS_LOG, KDebug::KDBG1) << "Oxlen: Using internal memory manager:" << reqbar.enable_memory_manager;

    if (reqbar.enable != 0 || apm.oxlen_enable)
        StatmodCollectors::create(STATS_LOG, reqbar.collect_options);
    if ((reqbar.enable != 0 || apm.oxlen_enable) && (reqbar.collect_options & COLLECT_LOG_ENTRIES)
        && kovo_error_cb != kovo_reqbar_error_cb) {
        kovo_reqbar_orig_error_cb = kovo_error_cb;
        kovo_error_cb = kovo_reqbar_error_cb;
    }
    if ((reqbar.enable != 0 || apm.oxlen_enable) && (reqbar.collect_options & COLLECT_LOG_ENTRIES))
        ReqbarErrorCollector::setSilentHandlers();

    KLOG(STATS_LOG, KDebug::KDBG1) << "Oxlen: gzip mode -" << reqbar.gzip_mode;
    if (!reqbar.kovoserver_ui_url.isEmpty() && !QUrl(reqbar.kovoserver_ui_url, QUrl::TolerantMode).isValid()) {
        KLOG(STATS_LOG, KDebug::KERROR) << "Invalid kovo server ui address -" << reqbar.kovoserver_ui_url;
        reqbar.kovoserver_ui_url.clear();
    }

    KApmReporter::Config config;
    config.dataDir = apm.data_dir;
    config.dailyInterval = apm.daily_interval;
    config.oxlenAlwaysOn = reqbar.enable == 1;
    config.oxlenDumpInterval = apm.oxlen_dumps_interval;
    config.oxlenDumpProbability = apm.oxlen_dumps_probabilty;
    config.oxlenEnabled = apm.oxlen_enable;
    _apmReporter.setConfig(config, info);
    KLOG(APM_LOG, KDebug::KDBG1) << "URL statistics daily interval:" << config.dailyInterval;

    if (statistics_globals.enable_apps_plugins)
        KAppsPluginManager::initialize(APM_LOG);
    statistics_globals.enable_route = kovo_enable_route() != 0;
    return KOVO_SUCCESS;
}

int km_shutdown_statistics_ext(int /*type*/, int module_number)
{
    if (!_apmReporter.config().dataDir.isEmpty())
        _apmReporter.dumpAggregatedApmData(true);
    if (isModuleActive) {
        sapi_module = old_sapi;
        StatmodCollectors::release();
        OxlenExtensionManager::free();
        KAppsPluginManager::shutdown();
        if (kovo_reqbar_orig_error_cb) {
            kovo_error_cb = kovo_reqbar_orig_error_cb;
            kovo_reqbar_orig_error_cb = nullptr;
        }
        KReqbar::release();
        KEventHooks* hooks = KEventHooks::getInstance();
        hooks->setEnabled(false);
        hooks->unHookKovoExecute(STATS_LOG);
        KEventHooks::release();
        KLOG(STATS_LOG, KDebug::KDBG2) << "Releasing PHP stream wrappers";
        ReqbarStreamWrappers::release();
        ReqbarErrorCollector::restoreSilentHandlers();
        PrivacyHandler::release();
        StatmodSqlMonitor::release();
        isModuleActive = false;
    }
    KLOG(STATS_LOG, KDebug::KDBG1) << "Kovo Statistics extension unloaded at pid" << qint64(getpid());
    unregisterStatisticsDirectives(module_number);
    KDebug::unregisterStream(APM_LOG);
    KDebug::unregisterStream(STATS_LOG);
    APM_LOG = KDebug::StreamId();
    STATS_LOG = KDebug::StreamId();
    delete coreApplication;
    coreApplication = nullptr;
    return KOVO_SUCCESS;
}

int km_activate_statistics_ext(int /*type*/, int /*module_number*/)
{
    return StatmodRequest::activate();
}

int km_deactivate_statistics_ext(int /*type*/, int /*module_number*/)
{
    return StatmodRequest::deactivate();
}

void km_info_statistics_ext(kovo_module_entry* /*module*/)
{
}

kovo_module_entry Statmod_module_entry = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_72),
    ModuleName,
    statistics_functions,
    km_startup_statistics_ext,
    km_shutdown_statistics_ext,
    km_activate_statistics_ext,
    km_deactivate_statistics_ext,
    km_info_statistics_ext,
    "7.0.0",
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_72)};

// Compiled code keeps nothing of ours but the route-plugin mark, set
// afresh whenever the engine compiles a function or the opcode cache stores it.
void markRoutePluginFunction(kovo_op_array* op_array)
{
    if (_oxlenResourceId >= 0)
        op_array->reserved[_oxlenResourceId] = nullptr;
    if (_appsPluginResourceId >= 0)
        op_array->reserved[_appsPluginResourceId] = nullptr;
    // An inert module watches nothing.
    if (isModuleActive && _appsPluginResourceId >= 0)
        KAppsPluginManager::onOpArray(op_array);
}

} // namespace

extern "C" {

int statistics_ext_startup(kovo_extension* extension);
void kovo_apps_plugins_op_array_handler(kovo_op_array* op_array);
size_t statistics_op_array_persist_calc_func(kovo_op_array* op_array);
size_t statistics_op_array_persist_func(kovo_op_array* op_array, void* mem);

KOVO_API kovo_extension kovo_extension_entry =
    KovoExtensionRecord(ModuleName, "9.2.0", KOVO_EXTENSION_AUTHOR, statistics_ext_startup)
        .url("http://www.kovo.example/")
        .copyright("Copyright (c) Kovo Technologies")
        .opArrayHandler(kovo_apps_plugins_op_array_handler)
        .opArrayPersistCalc(statistics_op_array_persist_calc_func)
        .opArrayPersist(statistics_op_array_persist_func)
        .compat(&statmod_compat);

KOVO_API kovo_extension_version_info extension_version_info = {KOVO_EXTENSION_API_NO_72, KOVO_EXTENSION_BUILD_ID_72};

KOVO_API kovo_module_entry* get_module(void)
{
    return &Statmod_module_entry;
}

int statistics_ext_startup(kovo_extension* extension)
{
    char* message = nullptr;
    if (kovo_check_compatibility(extension, &message) == -1) {
        KLOG(STATS_LOG, KDebug::KERROR) << "Statistics compatibility error:" << (message ? message : "");
        if (message)
            efree(message);
        return KOVO_SUCCESS;
    }
    _oxlenResourceId = kovo_get_resource_handle(extension);
    KEventHooks::_resourceID = _oxlenResourceId;
    _appsPluginResourceId = kovo_get_resource_handle(extension);
    KAppsPluginManager::_resourceID = _appsPluginResourceId;
    kovo_startup_module(&Statmod_module_entry);
    return KOVO_SUCCESS;
}

void kovo_apps_plugins_op_array_handler(kovo_op_array* op_array)
{
    markRoutePluginFunction(op_array);
}

size_t statistics_op_array_persist_calc_func(kovo_op_array* op_array)
{
    if (_oxlenResourceId >= 0)
        op_array->reserved[_oxlenResourceId] = nullptr;
    return 0;
}

size_t statistics_op_array_persist_func(kovo_op_array* op_array, void* /*mem*/)
{
    // The stored copy needs none of the cache's memory.
    markRoutePluginFunction(op_array);
    return 0;
}

} // extern "C"
