// An engine extension for the tests of the extension support library: it
// uses the library the way a product extension does and offers each helper
// as a PHP function, so that scripted requests in the host exercise them.

#include "kovo_engine.h"
#include "kovo_extension_record.h"

#include "KReqbar.h"
#include "kovo_config.h"
#include "kovo_format.h"
#include "kovo_monitor_sapi.h"
#include "kovo_request.h"
#include "kovo_runtime.h"

#include <string.h>

namespace {

struct Settings {
    kovo_long number;
    char *text;
    kovo_long traceFrames;
} g_settings;

KDebug::StreamId g_log = KDebug::STDERR;
int g_registerResult = -2;
kval g_lastTrace;
void (*orig_throw_hook)(kval *) = nullptr;
kovo_sapi_write_t g_hostWriter = nullptr;
size_t g_counted = 0;

KOVO_INI_MH(OnUpdateRefusing)
{
    (void)entry, (void)mh_arg1, (void)mh_arg2, (void)mh_arg3, (void)stage;
    return new_value && strcmp(new_value->val, "bad") == 0 ? KOVO_FAILURE : KOVO_SUCCESS;
}

KOVO_INI_BEGIN(stdext_ini)
    KOVO_STD_INI_ENTRY("kovo_stdtest.number", "1", PHP_INI_ALL, OnUpdateLong, number, Settings, g_settings)
    KOVO_STD_INI_ENTRY("kovo_stdtest.text", "initial", PHP_INI_ALL, OnUpdateString, text, Settings, g_settings)
    KOVO_INI_ENTRY("kovo_stdtest.refusing", "kept", PHP_INI_ALL, OnUpdateRefusing)
    KOVO_INI_ENTRY("kovo_bytefast.size", "0", PHP_INI_ALL, nullptr)
    KOVO_INI_ENTRY("kovo_monitor.enable", "0", PHP_INI_ALL, nullptr)
    KOVO_INI_ENTRY("kovo_statistics.enable", "0", PHP_INI_ALL, nullptr)
    KOVO_STD_INI_ENTRY("kovo_stdtest.trace_frames", "-1", PHP_INI_ALL, OnUpdateLong, traceFrames, Settings, g_settings)
KOVO_INI_END()

void addText(kval *array, const char *key, const char *text)
{
    if (text) {
        kovo_add_assoc_string(array, key, text);
    } else {
        kovo_add_assoc_null(array, key);
    }
}

size_t countingWriter(const char *str, size_t len)
{
    g_counted += len;
    return g_hostWriter(str, len);
}

void stdext_throw_hook(kval *ex)
{
    // The exception becomes the one in flight only after the hook.
    kovo_object *pending = EG(exception);
    EG(exception) = KV_OBJ(ex);
    kovo_val_release(&g_lastTrace);
    kovo_get_backtrace_from_exception(&g_lastTrace, int(g_settings.traceFrames));
    EG(exception) = pending;
    if (orig_throw_hook) {
        orig_throw_hook(ex);
    }
}

KIF_FUNCTION(stdext_ini)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    char *value = kovo_ini_string(name, len, 0);
    if (value) {
        RETURN_STRING(value);
    }
}

KIF_FUNCTION(stdext_directive)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    kval v;
    if (kovo_config_get_entry(name, len, &v) == 0 && KV_IS_STRING(&v)) {
        RETURN_STRINGL(KV_STRVAL(&v), KV_STRLEN(&v));
    }
}

// What a hosted script would read with get_cfg_var().
KIF_FUNCTION(stdext_cfg)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    kval *v = kovo_get_ini_entry_str(name, len);
    if (v && KV_IS_STRING(v)) {
        RETURN_STRINGL(KV_STRVAL(v), KV_STRLEN(v));
    }
}

KIF_FUNCTION(stdext_in_table)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    char *value = nullptr;
    RETURN_BOOL(kovo_cfg_get_string(name, &value) == 0);
}

KIF_FUNCTION(stdext_getters)
{
    kovo_array_init(return_value);
    kovo_add_assoc_long(return_value, "register_entries", g_registerResult);
    kovo_add_assoc_long(return_value, "httpd_uid", kovo_long(kovo_get_httpd_uid()));
    kovo_add_assoc_long(return_value, "httpd_gid", kovo_long(kovo_get_httpd_gid()));
    addText(return_value, "pid_dir", kovo_get_pid_dir());
    addText(return_value, "logs_dir", kovo_get_logs_dir());
    addText(return_value, "install_dir", kovo_get_install_dir());
    addText(return_value, "temp_dir", kovo_get_temp_dir());
    addText(return_value, "ui_logs_dir", kovo_get_ui_logs_dir());
    addText(return_value, "ui_temp_dir", kovo_get_ui_temp_dir());
    addText(return_value, "conf_dir", kovo_get_conf_dir());
    addText(return_value, "scan_dir", kovo_get_scan_dir());
    addText(return_value, "data_dir", kovo_get_data_dir());
    addText(return_value, "user_name", kovo_get_user_name());
    kovo_add_assoc_long(return_value, "node_id", kovo_get_node_id());
    addText(return_value, "stats_dir", kovo_get_stats_dir());
    addText(return_value, "apm_dir", kovo_get_apm_dir());
    addText(return_value, "webserver_type", kovo_get_webserver_type());
    addText(return_value, "webserver_pid_file", kovo_get_webserver_pid_file());
    addText(return_value, "apache_service_name", kovo_get_apache_service_name());
    kovo_add_assoc_long(return_value, "unique_events", kovo_generates_unique_events());
    kovo_add_assoc_long(return_value, "disable_event_buffering", kovo_disable_event_buffering());
    kovo_add_assoc_long(return_value, "stats_enabled", kovo_get_stats_enabled());
    kovo_add_assoc_long(return_value, "apd_port", kovo_get_apd_port());
    kovo_add_assoc_long(return_value, "nca_port", kovo_get_nca_port());
    kovo_stats_intervals intervals = kovo_get_stats_report_intervals();
    kovo_add_assoc_long(return_value, "interval_daily", intervals.daily);
    kovo_add_assoc_long(return_value, "interval_weekly", intervals.weekly);
    kovo_add_assoc_long(return_value, "interval_monthly", intervals.monthly);
    kovo_add_assoc_long(return_value, "base_interval", kovo_get_stats_base_report_interval());
    addText(return_value, "php_x_power_line", kovo_get_php_x_power_line());
    addText(return_value, "stats_discarded_extensions", kovo_get_stats_discarded_extensions());
    addText(return_value, "stats_origin_headers", kovo_get_stats_origin_headers());
    addText(return_value, "statsd_connection_string", kovo_get_statsd_connection_string());
    addText(return_value, "internal_ports", kovo_get_internal_ports());
    kovo_add_assoc_long(return_value, "enable_privacy", kovo_enable_privacy());
    kovo_add_assoc_long(return_value, "in_docker", kovo_in_docker());
    kovo_add_assoc_long(return_value, "enable_route", kovo_enable_route());
    kovo_add_assoc_double(return_value, "route_suggest_interval", double(kovo_route_suggest_interval()));
    addText(return_value, "ini_opened_path", kovo_get_ini_opened_path());
}

KIF_FUNCTION(stdext_reload)
{
    RETURN_LONG(kovo_config_reload());
}

KIF_FUNCTION(stdext_runtime)
{
    kovo_array_init(return_value);
    kovo_add_assoc_long(return_value, "fpm", kovo_is_fpm());
    kovo_add_assoc_long(return_value, "apache_fpm", kovo_is_apache_fpm());
    kovo_add_assoc_long(return_value, "traditional_fcgi", kovo_is_traditional_fcgi());
    kovo_add_assoc_long(return_value, "fcgi", kovo_is_fcgi());
    kovo_add_assoc_long(return_value, "phpdbg", kovo_is_phpdbg());
    kovo_add_assoc_long(return_value, "supported_sapi", kovo_check_supported_sapi());
    for (int feature = 1; feature <= 5; feature++) {
        char key[24]; // "runtime_" and any int
        snprintf(key, sizeof key, "runtime_%d", feature);
        kovo_add_assoc_long(return_value, key, kovo_is_supported_runtime(feature));
    }
    kovo_add_assoc_long(return_value, "job_id", kovo_get_request_job_id());
    kovo_add_assoc_long(return_value, "jobqueue_job", kovo_is_jobqueue_job());
}

KIF_FUNCTION(stdext_request)
{
    kovo_array_init(return_value);
    addText(return_value, "url", kovo_get_current_request_url());
    addText(return_value, "path", kovo_get_current_request_path());
    kovo_add_assoc_long(return_value, "internal", kovo_is_internal_request());
    kovo_add_assoc_long(return_value, "lighttpd", kovo_is_lighttpd());
    kovo_add_assoc_long(return_value, "debug_session", kovo_during_debug_session());
    kovo_add_assoc_long(return_value, "app_id_path", kovo_get_app_id_for_current_path());
    kovo_add_assoc_long(return_value, "app_id", kovo_get_app_id_for_current_url());
}

KIF_FUNCTION(stdext_var)
{
    char *name;
    size_t len;
    kovo_bool body = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s|b", &name, &len, &body) == KOVO_FAILURE) {
        return;
    }
    char *value = kovo_get_env_variable(name, int(len), body);
    if (value) {
        RETVAL_STRING(value);
        efree(value);
    }
}

KIF_FUNCTION(stdext_app_id_url)
{
    char *url;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &url, &len) == KOVO_FAILURE) {
        return;
    }
    RETURN_LONG(kovo_get_app_id_for_url(url));
}

KIF_FUNCTION(stdext_app_id_path)
{
    char *path;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &path, &len) == KOVO_FAILURE) {
        return;
    }
    RETURN_LONG(kovo_get_app_id_for_path(path));
}

// Hands one record over with the toolbar collecting or not; answers whether
// the toolbar collects afterwards.
KIF_FUNCTION(stdext_stats)
{
    kovo_long type, subType, appId;
    double value;
    kval *ns = nullptr;
    kval *extra = nullptr;
    kovo_bool toolbar = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "lldl|zzb", &type, &subType, &value, &appId, &ns, &extra, &toolbar)
        == KOVO_FAILURE) {
        return;
    }
    KovoEnableReqbarCollection(toolbar ? 1 : 0);
    kovo_stats_record record;
    record.counter_type = int(type);
    record.counter_sub_type = int(subType);
    record.counter_value = value;
    record.app_id = int(appId);
    record.user_module = "ignored";
    record.user_namespace = ns && KV_IS_STRING(ns) ? KV_STRVAL(ns) : nullptr;
    record.extra_data = extra && KV_IS_STRING(extra) ? KV_STRVAL(extra) : nullptr;
    kovo_add_statistics(record);
    RETVAL_BOOL(KovoIsReqbarCollectionEnabled());
    KovoEnableReqbarCollection(0);
}

// The arguments of the user function that calls this one.
KIF_FUNCTION(stdext_caller_args)
{
    kovo_execute_data *caller = execute_data->prev_execute_data;
    kovo_array_init(return_value);
    uint32_t count = kovo_get_function_args_count(caller);
    kovo_add_assoc_long(return_value, "count", count);
    kval args;
    kovo_get_function_args(caller, &args);
    kovo_add_assoc_kval(return_value, "args", &args);
    kval beyond;
    kovo_add_assoc_bool(return_value, "beyond_is_null", kovo_get_function_arg_at(caller, count, &beyond) == nullptr);
    kovo_string *cls = nullptr;
    kovo_execute_data *self = EG(current_execute_data);
    EG(current_execute_data) = caller;
    cls = kovo_get_this_class_name();
    EG(current_execute_data) = self;
    if (cls) {
        kovo_add_assoc_str(return_value, "this_class", cls);
    } else {
        kovo_add_assoc_null(return_value, "this_class");
    }
}

KIF_FUNCTION(stdext_script_path)
{
    char *path = kovo_monitor_script_path();
    if (path) {
        RETVAL_STRING(path);
        efree(path);
    }
}

KIF_FUNCTION(stdext_getenv)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    char *value = kovo_monitor_getenv(name, len);
    if (value) {
        RETURN_STRING(value);
    }
}

// Installs the counting writer twice: the second time changes nothing.
KIF_FUNCTION(stdext_replace_writer)
{
    kovo_array_init(return_value);
    kovo_sapi_write_t first = kovo_output_replace_handler(countingWriter);
    if (first != countingWriter) {
        g_hostWriter = first;
    }
    kovo_sapi_write_t second = kovo_output_replace_handler(countingWriter);
    kovo_add_assoc_bool(return_value, "first_was_host", first == g_hostWriter);
    kovo_add_assoc_bool(return_value, "second_was_counting", second == countingWriter);
}

KIF_FUNCTION(stdext_counted)
{
    RETURN_LONG(kovo_long(g_counted));
}

KIF_FUNCTION(stdext_last_backtrace)
{
    if (KV_IS_UNDEF(&g_lastTrace)) {
        return;
    }
    kovo_val_copy(return_value, &g_lastTrace);
}

KIF_FUNCTION(stdext_raw_body)
{
    kovo_string *body = kovo_get_raw_post_data();
    if (body) {
        RETVAL_STRINGL(body->val, body->len);
        kovo_string_release(body);
    }
}

KIF_FUNCTION(stdext_resource_text)
{
    char *text = nullptr;
    int n = kovo_alloc_printf(&text, "resource(%ld) of type (%s)", 5L, "stream");
    kovo_array_init(return_value);
    kovo_add_assoc_string(return_value, "text", text);
    kovo_add_assoc_long(return_value, "result", n);
    efree(text);
}

const kovo_function_entry stdext_functions[] = {
    KOVO_FE(stdext_ini, nullptr)
    KOVO_FE(stdext_directive, nullptr)
    KOVO_FE(stdext_cfg, nullptr)
    KOVO_FE(stdext_in_table, nullptr)
    KOVO_FE(stdext_getters, nullptr)
    KOVO_FE(stdext_reload, nullptr)
    KOVO_FE(stdext_runtime, nullptr)
    KOVO_FE(stdext_request, nullptr)
    KOVO_FE(stdext_var, nullptr)
    KOVO_FE(stdext_app_id_url, nullptr)
    KOVO_FE(stdext_app_id_path, nullptr)
    KOVO_FE(stdext_stats, nullptr)
    KOVO_FE(stdext_caller_args, nullptr)
    KOVO_FE(stdext_script_path, nullptr)
    KOVO_FE(stdext_getenv, nullptr)
    KOVO_FE(stdext_replace_writer, nullptr)
    KOVO_FE(stdext_counted, nullptr)
    KOVO_FE(stdext_last_backtrace, nullptr)
    KOVO_FE(stdext_raw_body, nullptr)
    KOVO_FE(stdext_resource_text, nullptr)
    KOVO_FE_END
};

int stdext_minit(int, int module_number)
{
    KOVO_REGISTER_INI_ENTRIES(stdext_ini);
    kovo_std_ext_lib_set_log(&g_log);
    g_registerResult = kovo_config_register_entries();
    kovo_config_check_global_directives(g_log);
    KVAL_UNDEF(&g_lastTrace);
    orig_throw_hook = kovo_throw_exception_hook;
    kovo_throw_exception_hook = stdext_throw_hook;
    return KOVO_SUCCESS;
}

int stdext_mshutdown(int, int module_number)
{
    kovo_throw_exception_hook = orig_throw_hook;
    KOVO_UNREGISTER_INI_ENTRIES();
    return KOVO_SUCCESS;
}

int stdext_rshutdown(int, int)
{
    kovo_val_release(&g_lastTrace);
    KVAL_UNDEF(&g_lastTrace);
    if (g_hostWriter) {
        kovo_output_replace_handler(g_hostWriter);
        g_hostWriter = nullptr;
    }
    return KOVO_SUCCESS;
}

kovo_module_entry stdext_module = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
    "Kovo StdExt Test",
    stdext_functions,
    stdext_minit,
    stdext_mshutdown,
    nullptr,
    stdext_rshutdown,
    nullptr,
    "1.0",
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)
};

const kovo_extension_conflict stdext_conflicts[] = {
    {CONFLICT_NOLOAD, CONFLICT_VERSION_BELOW, 6, "KovoStdTestOld"},
    {CONFLICT_END_LIST, CONFLICT_VERSION_ANY, 0, nullptr}
};

const kovo_extension_compat stdext_compat = {1, "KovoStdTest", 6, stdext_conflicts};

int stdext_startup(kovo_extension *ext)
{
    char *message = nullptr;
    if (kovo_check_compatibility(ext, &message) != 0) {
        kovo_host_note("compatibility refused: %s", message);
        efree(message);
        return KOVO_SUCCESS;
    }
    kovo_host_note("compatibility ok");
    return kovo_startup_module(&stdext_module);
}

void stdext_op_array_handler(kovo_op_array *op)
{
    if (op->function_name) {
        kovo_host_note("op array %s empty %d", op->function_name->val, kovo_is_empty_op_array(op));
    }
}

} // namespace

extern "C" {

KOVO_API kovo_extension_version_info extension_version_info = {KOVO_EXTENSION_API_NO_71, KOVO_EXTENSION_BUILD_ID_71};

KOVO_API kovo_extension kovo_extension_entry =
    KovoExtensionRecord("Kovo StdExt Test", "1.0", KOVO_EXTENSION_AUTHOR, stdext_startup)
        .opArrayHandler(stdext_op_array_handler)
        .compat(&stdext_compat);

} // extern "C"
