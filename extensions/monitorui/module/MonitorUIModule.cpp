// The issues module: the PHP engine extension through which the management
// GUI lists, reads, changes and deletes monitor issues and commands the event
// daemon. This file is the shell: records, directives, constants, the
// exception class, start-up, request start, shutdown and the function table.

#include "KDb.h"
#include "KDebug.h"
#include "KException.h"
#include "KMUIConstants.h"
#include "KMUIEventReporter.h"
#include "KMUIFunctions.h"
#include "KMUIReloadConfigFile.h"
#include "KMonitorUIExtConfig.h"
#include "KMonitorUIExtMgr.h"
#include "KovoServerInfo.h"
#include "MonitorLog.h"
#include "MonitorUIGlobals.h"
#include "kovo_config.h"
#include "kovo_engine.h"
#include "kovo_ext_startup.h"
#include "kovo_extension_record.h"
#include "kovo_runtime.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

KMonitorUIGlobals monitor_ui_globals;
bool _isEnabled = false;
kovo_class_entry* monitor_ui_exception = nullptr;

void throwMonException(int code, const QString& message)
{
    kovo_throw_exception_ex(monitor_ui_exception, code, "%s", message.toLocal8Bit().constData());
}

void kmSetGlobalString(char*& field, const QString& value)
{
    std::free(field);
    field = strdup(value.toLocal8Bit().constData());
}

namespace
{
const char* const DisplayName = "Kovo Monitor UI";

QCoreApplication* coreApplication = nullptr;
int s_argc = 0;
bool s_ownLogStream = false;

KOVO_INI_BEGIN(monitor_ui_ini)
    KOVO_STD_INI_ENTRY("kovo_monitor.components_script", "", PHP_INI_ALL, OnUpdateString, components_script,
                       KMonitorUIGlobals, monitor_ui_globals)
    KOVO_STD_INI_ENTRY("kovo_monitor_ui.enabled", "1", PHP_INI_SYSTEM, OnUpdateBool, enable, KMonitorUIGlobals,
                       monitor_ui_globals)
    KOVO_STD_INI_ENTRY("kovo_monitor_ui.log_verbosity", "2", PHP_INI_SYSTEM, OnUpdateLong, log_verbosity,
                       KMonitorUIGlobals, monitor_ui_globals)
    KOVO_STD_INI_ENTRY("kovo_monitor_ui.events_rules_file_name", "monitor_rules.json", PHP_INI_SYSTEM, OnUpdateString,
                       events_rules_file_name, KMonitorUIGlobals, monitor_ui_globals)
    KOVO_STD_INI_ENTRY("kovo_monitor_ui.log_rotation_size", "10", PHP_INI_ALL, OnUpdateLong, log_rotation_size,
                       KMonitorUIGlobals, monitor_ui_globals)
    KOVO_STD_INI_ENTRY("kovo_monitor.ui.commands_transport_parameter", "commands.sock", PHP_INI_SYSTEM,
                       OnUpdateString, commands_transport_parameter, KMonitorUIGlobals, monitor_ui_globals)
    KOVO_STD_INI_ENTRY("kovo_monitor_ui.expiration_days_closed", "20", PHP_INI_SYSTEM, OnUpdateLong,
                       expiration_days_closed, KMonitorUIGlobals, monitor_ui_globals)
    KOVO_STD_INI_ENTRY("kovo_monitor_ui.expiration_days", "30", PHP_INI_SYSTEM, OnUpdateLong, expiration_days,
                       KMonitorUIGlobals, monitor_ui_globals)
KOVO_INI_END()

QString text(const char* value)
{
    return QString::fromLocal8Bit(value ? value : "");
}

// A directory directive without the trailing separator the path helpers add.
QString directory(int kind)
{
    QString path = text(kovo_static_translate_path("", kind));
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

// Where the GUI's own events go: the event daemon's events socket, named by
// the monitor's directive (the commands socket would read a report as a command).
QString eventsTransportParameter()
{
    char* value = nullptr;
    if (cfg_get_string("kovo_monitor.events_transport_parameter", &value) == KOVO_SUCCESS && value && *value)
        return QString::fromLocal8Bit(value);
    return QStringLiteral("events.sock");
}

void registerLogStream()
{
    const char* logFile = kovo_static_translate_path("monitor_ui.log", KOVO_DIR_LOG);
    if (logFile) {
        MON_LOG = KDebug::registerStream("Monitor UI", logFile);
        s_ownLogStream = MON_LOG != KDebug::STDOUT && MON_LOG != KDebug::STDERR;
    } else {
        MON_LOG = KDebug::STDERR;
    }
    KDebug::setDebugLevel(MON_LOG, static_cast<int>(monitor_ui_globals.log_verbosity));
    KDebug::setPrintProcessIdAndThreadId(true);
}

void logStartupSettings(const QString& logFile, const QString& dbDir)
{
    KLOG(MON_LOG, KDebug::KDBG1) << "Initializing Monitor UI with following parameters:";
    KLOG(MON_LOG, KDebug::KDBG1) << "Enable:" << static_cast<int>(monitor_ui_globals.enable);
    KLOG(MON_LOG, KDebug::KDBG1) << "Log Verbosity Level:" << static_cast<qint64>(monitor_ui_globals.log_verbosity);
    KLOG(MON_LOG, KDebug::KDBG1) << "Log File:" << logFile;
    KLOG(MON_LOG, KDebug::KDBG1) << "Transport Parameter:" << text(monitor_ui_globals.commands_transport_parameter);
    KLOG(MON_LOG, KDebug::KDBG1) << "DB Dir:" << dbDir;
    KLOG(MON_LOG, KDebug::KDBG1) << "DB Type:" << text(monitor_ui_globals.db_type);
    KLOG(MON_LOG, KDebug::KDBG1) << "DB Name:" << text(monitor_ui_globals.db_name);
    KLOG(MON_LOG, KDebug::KDBG1) << "DB Host-Name:" << text(monitor_ui_globals.db_host_name);
    KLOG(MON_LOG, KDebug::KDBG1) << "DB Port:" << monitor_ui_globals.db_port;
    KLOG(MON_LOG, KDebug::KDBG1) << "DB User-Name:" << text(monitor_ui_globals.db_user);
    KLOG(MON_LOG, KDebug::KDBG1) << "DB Password:" << "******";
}

int km_startup_monitor_ui_ext(int, int module_number)
{
    // One Qt application per process: another extension may have made it.
    if (!QCoreApplication::instance())
        coreApplication = new QCoreApplication(s_argc, nullptr);

    KOVO_REGISTER_INI_ENTRIES(monitor_ui_ini);
    kovo_config_register_entries();

    kmRegisterConstants(module_number);
    kovo_class_entry ce;
    KOVO_INIT_CLASS_ENTRY(ce, "KovoMonitorUIException", nullptr);
    monitor_ui_exception = kovo_register_internal_class_ex(&ce, kovo_exception_get_default());

    registerLogStream();
    kovo_config_check_global_directives(MON_LOG);
    const QString logFile = text(kovo_static_translate_path("monitor_ui.log", KOVO_DIR_LOG));
    KLOG(MON_LOG, KDebug::KDBG1) << "Monitor UI Ext Starting Up with Verbosity Level:"
                                 << static_cast<qint64>(monitor_ui_globals.log_verbosity);
    if (!monitor_ui_globals.enable)
        KLOG(MON_LOG, KDebug::KDBG1) << "Monitor UI Ext Starting but is not Enabled due to INI directive";
    if (kovo_check_supported_sapi() == 0)
        KDebug::setRotationSize(MON_LOG, static_cast<int>(monitor_ui_globals.log_rotation_size));

    gUIConfigReloader.initializeDatabaseConfig();
    const QString dbDir = text(kovo_static_translate_path("db", KOVO_DIR_DATA));
    logStartupSettings(logFile, dbDir);

    try {
        KMonitorUIExtConfig config;
        config._networkClientParameter =
            KovoServerInfo::getMonitorNetworkPath(text(monitor_ui_globals.commands_transport_parameter),
                                                  directory(KOVO_DIR_TEMP), MON_LOG)
                .toLocal8Bit();
        config._installDir = directory(KOVO_DIR_INSTALL);
        config._dbDir = dbDir;
        config._dbType = text(monitor_ui_globals.db_type);
        config._dbName = text(monitor_ui_globals.db_name);
        config._dbHostName = text(monitor_ui_globals.db_host_name);
        config._dbPort = static_cast<quint32>(monitor_ui_globals.db_port);
        config._dbUser = text(monitor_ui_globals.db_user);
        config._dbPassword = text(monitor_ui_globals.db_password);
        config._dbSqliteJournalMode = text(monitor_ui_globals.db_sqlite_journal_mode);
        KDb::KDbLog = MON_LOG;
        KMonitorUIExtMgr::init(config);

        const char* sapiName = sapi_module.name;
        if (!monitor_ui_globals.enable) {
            // Stays disabled: no commands client, no events reporter.
        } else if (sapiName && (std::strcmp(sapiName, "cgi") == 0 || std::strcmp(sapiName, "cli") == 0)) {
            monitor_ui_globals.enable = 0;
            KLOG(MON_LOG, KDebug::KDBG1) << "Kovo Monitor UI is disabled in CLI/CGI run...";
        } else {
            KMonitorUIExtMgr::getInstance()->startup();
            KMUIEventReporter::instance()->init(eventsTransportParameter(), MON_LOG);
            KLOG(MON_LOG, KDebug::KDBG1) << "Initialized events reporter";
            _isEnabled = true;
        }
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KERROR) << "Failed to initialize KMonitorUIExtMgr : " << e.what();
        monitor_ui_globals.enable = 0;
        _isEnabled = false;
    }
    return KOVO_SUCCESS;
}

int km_activate_monitor_ui_ext(int, int)
{
    gUIConfigReloader.reloadIfModified();
    return KOVO_SUCCESS;
}

int km_deactivate_monitor_ui_ext(int, int)
{
    return KOVO_SUCCESS;
}

int km_shutdown_monitor_ui_ext(int, int module_number)
{
    delete coreApplication;
    coreApplication = nullptr;
    KLOG(MON_LOG, KDebug::KDBG1) << "Monitor UI - MSHUTDOWN " << static_cast<qint64>(::getpid());
    KOVO_UNREGISTER_INI_ENTRIES();
    if (_isEnabled) {
        try {
            KMonitorUIExtMgr::getInstance()->shutdown();
        } catch (const KException& e) {
            KLOG(MON_LOG, KDebug::KERROR) << "Failed to shutdown KMonitorUIExtMgr : " << e.what();
        }
    }
    // The process ends: what the module made goes with it, its database
    // connections closed.
    KMUIEventReporter::free();
    KMonitorUIExtMgr::destroy();
    _isEnabled = false;
    for (char** field : {&monitor_ui_globals.db_type, &monitor_ui_globals.db_name, &monitor_ui_globals.db_host_name,
                         &monitor_ui_globals.db_user, &monitor_ui_globals.db_password,
                         &monitor_ui_globals.db_sqlite_journal_mode}) {
        std::free(*field);
        *field = nullptr;
    }
    if (s_ownLogStream) {
        KDebug::StreamId stream = MON_LOG;
        MON_LOG = KDebug::STDERR;
        KDebug::unregisterStream(stream);
        s_ownLogStream = false;
    }
    return KOVO_SUCCESS;
}

void km_info_monitor_ui_ext(kovo_module_entry*)
{
    php_info_print_table_start();
    php_info_print_table_row(2, "Version", "8.0.0");
    php_info_print_table_row(2, "Enable", monitor_ui_globals.enable ? "Yes" : "No");
    const QByteArray verbosity = QByteArray::number(static_cast<qint64>(monitor_ui_globals.log_verbosity));
    php_info_print_table_row(2, "Log verbosity", verbosity.constData());
    php_info_print_table_end();
}

KOVO_BEGIN_ARG_INFO_EX(arginfo_kovo_monitor_change_issues_status, 0, 0, 2)
    KOVO_ARG_INFO(0, issueIds)
    KOVO_ARG_INFO(0, newStatus)
    KOVO_ARG_INFO(1, changed)
KOVO_END_ARG_INFO()

const kovo_function_entry monitor_ui_functions[] = {
    KOVO_FE(kovo_monitor_is_node_running, nullptr)
    KOVO_FE(kovo_monitor_reload_configuration, nullptr)
    KOVO_FE(kovo_monitor_get_issues, nullptr)
    KOVO_FE(kovo_monitor_get_issues_count, nullptr)
    KOVO_FE(kovo_monitor_get_issue_data, nullptr)
    KOVO_FE(kovo_monitor_get_issue_event_groups, nullptr)
    KOVO_FE(kovo_monitor_get_event_groups_attributes, nullptr)
    KOVO_FE(kovo_monitor_get_cluster_issue_ids_by_trace_files, nullptr)
    KOVO_FE(kovo_monitor_get_event_group_data, nullptr)
    KOVO_FE(kovo_monitor_get_event_groups_data, nullptr)
    KOVO_FE(kovo_monitor_get_rules_names, nullptr)
    KOVO_FE(kovo_monitor_change_issues_status, arginfo_kovo_monitor_change_issues_status)
    KOVO_FE(kovo_monitor_max_issue_id, nullptr)
    KOVO_FE(kovo_monitor_delete_issues, nullptr)
    KOVO_FE(kovo_monitor_delete_issues_by_filters, nullptr)
    KOVO_FE(kovo_monitor_get_issues_ids, nullptr)
    KOVO_FE(kovo_monitor_delete_all_events, nullptr)
    KOVO_FE(kovo_monitor_delete_old_issues, nullptr)
    KOVO_FE(kovo_monitor_delete_old_traces, nullptr)
    KOVO_FE(kovo_monitor_delete_tracing_data, nullptr)
    KOVO_FE(kovo_monitor_delete_obsolete_issues, nullptr)
    KOVO_FE(kovo_monitor_ui_report_event, nullptr)
    KOVO_FE(kovo_monitor_ui_get_request_summary, nullptr)
    KOVO_FE(kovo_monitor_ui_get_request_summary_2, nullptr)
    KOVO_FE(kovo_monitor_ui_prepare_request_trace, nullptr)
    KOVO_FE(kovo_monitor_ui_get_gui_host_url, nullptr)
    KOVO_FE(kovo_monitor_get_issues_last_event_group_data, nullptr)
    KOVO_FE_END
};

kovo_module_entry KovoMonitorUI_module_entry = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_72),
    DisplayName,
    monitor_ui_functions,
    km_startup_monitor_ui_ext,
    km_shutdown_monitor_ui_ext,
    km_activate_monitor_ui_ext,
    km_deactivate_monitor_ui_ext,
    km_info_monitor_ui_ext,
    nullptr,
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_72)
};

int php_ext_startup(kovo_extension*)
{
    return kovo_ext_startup_module(&KovoMonitorUI_module_entry, DisplayName);
}

const kovo_extension_conflict php_ext_conflict[] = {{CONFLICT_END_LIST, CONFLICT_VERSION_EXACT, 0, nullptr}};
const kovo_extension_compat php_ext_compat = {2001030101, DisplayName, 1, php_ext_conflict};

} // namespace

extern "C" {

KOVO_API kovo_module_entry* get_module(void)
{
    return &KovoMonitorUI_module_entry;
}

KOVO_API kovo_extension_version_info extension_version_info = {KOVO_EXTENSION_API_NO_72, KOVO_EXTENSION_BUILD_ID_72};

KOVO_API kovo_extension kovo_extension_entry =
    KovoExtensionRecord(DisplayName, "9.0.0", KOVO_EXTENSION_AUTHOR, php_ext_startup)
        .apiNoCheck(php_ext_check_api_no)
        .compat(&php_ext_compat);

} // extern "C"
