/*
 * Connects the tracer to the engine and carries it through the life of the process and of each
 * request. Module startup fills one block of globals from the ini table, then brings up the log,
 * the semaphores and the hooks. Request start looks for a dump parameter, which also decides the
 * slot pool, takes a buffer, settles the request's options and writes the first record. Request
 * end writes the closing records and the dump, and after that releases strings, buffer and slot.
 * That order matters, because the records refer to strings and memory that the last steps free.
 */
#include "kovo_ext_startup.h"
#include "CalltraceModule.h"
#include "CalltraceLog.h"

#include "kct_dump.h"
#include "kct_lite.h"
#include "kct_globals.h"
#include "kct_hooks.h"
#include "kct_log.h"
#include "kct_report.h"
#include "kct_sapi.h"
#include "kct_store.h"
#include "kct_wrap.h"
#include "kovo_calltrace_blacklist_api.h"
#include "kovo_config.h"
#include "kovo_host_masks.h"
#include "kovo_runtime.h"

#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <initializer_list>

using namespace KCTDump;

// Holds the settings and the per-request state together. The ini table writes into it by member
// offset, so settings outlive a request while the request handlers reset the rest by hand.
kovo_monitor_globals kovo_monitor_globals_data;
// Selects the slot pool for this request's buffer: non-zero for the trace-buffer semaphore, 0 for
// the dump request pool. check_for_dump_data sets it, and the ini handler reads it again when
// tracing is switched on later in request start-up.
int32_t use_semaphore = 0;

namespace {

const char ExtensionName[] = "Kovo Zazo Zodirev";
const char ExtensionVersion[] = "9.2.0";

int g_moduleNumber = 0;
// The current request's buffer took a slot of the small pool of explicit
// dump requests instead of the trace-buffer semaphore.
bool g_dumpRequestSlot = false;
// Between this module's request start and end.
bool g_inRequest = false;

// The CONFLICT_END_LIST entry terminates the array, so new conflicts go before it.
const kovo_extension_conflict tracer_conflicts[] = {
    {CONFLICT_LOAD_AFTER, CONFLICT_VERSION_ANY, 0, "Kovo Monitor"},
    {CONFLICT_LOAD_AFTER, CONFLICT_VERSION_ANY, 0, "Monitor"},
    {CONFLICT_END_LIST, CONFLICT_VERSION_ANY, 0, nullptr},
};

const kovo_extension_compat tracer_compat = {2001030101UL, ExtensionName, 1, tracer_conflicts};

struct OptionName {
    uint32_t bit;
    const char *name;
};

// Feeds both the script constants and the log line of print_options. KCT_TRACE_ALLOW_FROM_ALL has
// an ini entry but no row here, so neither of those two shows it.
const OptionName optionNames[] = {
    {KCT_TRACE_TIME, "KCT_TRACE_TIME"},
    {KCT_TRACE_SOURCE_LINES, "KCT_TRACE_SOURCE_LINES"},
    {KCT_TRACE_INTERNAL_FUNCTIONS, "KCT_TRACE_INTERNAL_FUNCTIONS"},
    {KCT_TRACE_USER_FUNCTIONS, "KCT_TRACE_USER_FUNCTIONS"},
    {KCT_TRACE_INCLUDES, "KCT_TRACE_INCLUDES"},
    {KCT_TRACE_ARGUMENTS, "KCT_TRACE_ARGUMENTS"},
    {KCT_TRACE_RETURN_VALUES, "KCT_TRACE_RETURN_VALUES"},
    {KCT_TRACE_EXCEPTIONS, "KCT_TRACE_EXCEPTIONS"},
    {KCT_TRACE_ARRAYS, "KCT_TRACE_ARRAYS"},
    {KCT_TRACE_WRITE, "KCT_TRACE_WRITE"},
    {KCT_TRACE_HEADERS, "KCT_TRACE_HEADERS"},
    {KCT_TRACE_MEMORY_USAGE, "KCT_TRACE_MEMORY_USAGE"},
    {KCT_TRACE_ERRORS, "KCT_TRACE_ERRORS"},
    {KCT_TRACE_DUMP_SEGV, "KCT_TRACE_DUMP_SEGV"},
    {KCT_TRACE_EVENTS, "KCT_TRACE_EVENTS"},
    {KCT_TRACE_ENABLED, "KCT_TRACE_ENABLED"},
    {KCT_TRACE_DUMP, "KCT_TRACE_DUMP"},
};

// "on", "yes", "true" (any case) or a non-zero decimal number.
bool optionValue(const char *text, size_t length)
{
    if (!text) {
        return false;
    }
    // The length is compared first, so a mere prefix does not count: "yesterday" fails here, and
    // strtol then reads it as 0, which is off. "off" and an empty value end the same way, while
    // "5" and "-1" are on.
    if ((length == 2 && strncasecmp(text, "on", 2) == 0) || (length == 3 && strncasecmp(text, "yes", 3) == 0)
        || (length == 4 && strncasecmp(text, "true", 4) == 0)) {
        return true;
    }
    return strtol(text, nullptr, 10) != 0;
}

void reportDisabled(const char *reason)
{
    kovo_ext_set_disabled(ExtensionName, reason);
}

// Serves every KCT_OPTION entry, with the option's bit passed in mh_arg1. A change goes to
// default_trace_options, which request start copies into trace_options. The exception is
// KCT_TRACE_ENABLED turned on during request start-up, which can start tracing at once.
KOVO_INI_MH(monitor_on_update_option)
{
    (void)entry, (void)mh_arg2, (void)mh_arg3;
    const uint32_t bit = uint32_t(reinterpret_cast<uintptr_t>(mh_arg1));
    const bool on = new_value && optionValue(new_value->val, new_value->len);
    // Must be worked out before the defaults change below, because it asks whether the bit was
    // still off. The initialized test holds only after km_activate_tracer has found the tracer
    // usable, and the trace_options test keeps a request that is already traced from being started
    // twice.
    const bool enableNow = stage == PHP_INI_STAGE_ACTIVATE && g_inRequest && KMOG(initialized) && KMOG(startup_ok)
                           && KMOG(enabled) && bit == KCT_TRACE_ENABLED && on
                           && !(KMOG(default_trace_options) & KCT_TRACE_ENABLED)
                           && !(KMOG(trace_options) & KCT_TRACE_ENABLED);
    if (on) {
        KMOG(default_trace_options) |= bit;
    } else {
        KMOG(default_trace_options) &= ~bit;
    }
    if (enableNow) {
        // Another extension switches tracing on for this request.
        KMOG(default_trace_options) &= ~bit;
        // The default bit is off during the allocation and set again on both outcomes, so the
        // setting stands either way. When no slot or memory is to be had, trace_options stays as
        // it was and this request goes on untraced.
        if (calltrace_allocate_buffer(use_semaphore) == 0) {
            KMOG(default_trace_options) |= bit;
            kovo_trace_log(KCT_LOG_DBG3, "Tracing enabled by ini option");
            KMOG(trace_options) = KMOG(default_trace_options);
            kovo_start_tracing();
        } else {
            KMOG(default_trace_options) |= bit;
        }
    }
    // Lists the options in force for the request, not the defaults just changed, so a new default
    // may not appear here yet.
    kovo_trace_log(KCT_LOG_DBG3, "KMOG(trace_options) includes: ");
    print_options(KMOG(trace_options));
    return KOVO_SUCCESS;
}

KOVO_INI_DISP(monitor_option_displayer_cb)
{
    // The original value is shown only if the entry was modified; otherwise the current value is
    // the original one. Parsing with optionValue keeps the display in step with the handler, so
    // "yes" and "5" both print On.
    const kovo_string *shown = (type == PHP_INI_DISPLAY_ORIG && ini_entry->modified) ? ini_entry->orig_value
                                                                                    : ini_entry->value;
    const bool on = shown && optionValue(shown->val, shown->len);
    php_printf("%s", on ? "On" : "Off");
}

KOVO_INI_MH(OnUpdateDumpFile)
{
    (void)entry, (void)mh_arg1, (void)mh_arg2, (void)mh_arg3, (void)stage;
    // An empty path is refused before anything is touched, so the earlier dump_file and dump_base
    // remain.
    if (!new_value || new_value->len == 0) {
        return KOVO_FAILURE;
    }
    // dump_file borrows the characters of the ini string and must not be freed. dump_base is a
    // heap string owned by the globals, released with free here and at module shutdown.
    KMOG(dump_file) = new_value->val;
    free(KMOG(dump_base));
    KMOG(dump_base) = nullptr;
    char *base = nullptr;
    // An absolute path is taken as it stands; a relative one such as the default "calltrace/dump"
    // is resolved against KOVO_DIR_DATA. A result of 0 from the translation counts as failure and
    // leaves dump_base null.
    if (new_value->val[0] == '/') {
        base = strdup(new_value->val);
    } else if (kovo_alloc_translate_path(&base, new_value->val, KOVO_DIR_DATA) == 0) {
        base = nullptr;
    }
    KMOG(dump_base) = base;
    kovo_trace_logf(KCT_LOG_DBG1, "Dump base set to %s from %s", base ? base : "(null)", new_value->val);
    return KOVO_SUCCESS;
}

KOVO_INI_MH(OnUpdateLogLevel)
{
    (void)entry, (void)mh_arg1, (void)mh_arg2, (void)mh_arg3, (void)stage;
    KMOG(log_level) = new_value ? kovo_atol(new_value->val, new_value->len) : 0;
    // The level is kept in any case, but handed to the log only when a log file is configured.
    // Module startup passes it on again after starting the log, since the ini entries are read
    // earlier.
    if (KMOG(log_file)) {
        kovo_trace_log_level(int(KMOG(log_level)));
    }
    return KOVO_SUCCESS;
}

KOVO_INI_MH(OnUpdateLogRotationSize)
{
    (void)entry, (void)mh_arg1, (void)mh_arg2, (void)mh_arg3, (void)stage;
    // Only stores the size; km_startup_tracer hands it to the log together with the owner ids.
    KMOG(log_rotation_size) = new_value ? kovo_atol(new_value->val, new_value->len) : 0;
    return KOVO_SUCCESS;
}

// mh_arg1 is the member's offset and mh_arg2 the start of the globals. A separate handler is
// needed because the field is 32 bits wide: one that stores a kovo_long would overwrite the
// neighbouring member where kovo_long has 64 bits.
KOVO_INI_MH(OnUpdateInt32)
{
    (void)entry, (void)mh_arg3, (void)stage;
    *reinterpret_cast<int32_t *>(static_cast<char *>(mh_arg2) + reinterpret_cast<size_t>(mh_arg1)) =
        new_value ? int32_t(kovo_atol(new_value->val, new_value->len)) : 0;
    return KOVO_SUCCESS;
}

#define KCT_ALL PHP_INI_ALL
#define KCT_DIRECTORY (PHP_INI_PERDIR | PHP_INI_SYSTEM)
#define KCT_SYSTEM PHP_INI_SYSTEM
// Binds an entry to a member of kovo_monitor_globals_data, so the handler must match the member's
// type: OnUpdateLong for a kovo_long, OnUpdateInt32 for an int32_t.
#define KCT_STD(name, value, scope, handler, member) \
    KOVO_STD_INI_ENTRY(name, value, scope, handler, member, kovo_monitor_globals, kovo_monitor_globals_data)
// Carries the bit itself in the pointer-sized first handler argument; monitor_on_update_option
// casts it back and ignores the other two.
#define KCT_OPTION(name, value, bit) \
    KOVO_INI_ENTRY3_EX(name, value, KCT_ALL, monitor_on_update_option, (void *)(uintptr_t)(bit), nullptr, nullptr, \
                       monitor_option_displayer_cb)

// Registering the table runs the handlers with the starting values, which is how the globals get
// their settings. With the defaults below, trace_enable is off, so request start traces only a
// request that carries dump_data and comes from an accepted address.
KOVO_INI_BEGIN(tracer_ini)
    KCT_STD("kovo_calltrace.enable", "1", KCT_DIRECTORY, OnUpdateBool, enabled)
    KCT_STD("kovo_calltrace.buffer_size", "10M", KCT_SYSTEM, OnUpdateLong, buffer_size)
    KCT_STD("kovo_calltrace.dump_format", "2", KCT_ALL, OnUpdateLong, dump_format)
    KCT_STD("kovo_calltrace.max_string", "256", KCT_ALL, OnUpdateLong, max_data_size)
    KCT_STD("kovo_calltrace.max_depth", "2", KCT_ALL, OnUpdateLong, max_depth)
    KCT_STD("kovo_calltrace.max_elements", "10", KCT_ALL, OnUpdateLong, max_elements)
    KCT_STD("kovo_calltrace.max_freq", "1", KCT_ALL, OnUpdateLong, max_freq)
    KCT_STD("kovo_calltrace.log_file", "code_tracing.log", KCT_SYSTEM, OnUpdateString, log_file)
    KCT_STD("kovo_calltrace.allowed_hosts", "127.0.0.0/8", KCT_SYSTEM, OnUpdateString, allowed_hosts)
    KOVO_INI_ENTRY("kovo_calltrace.log_verbosity", "0", KCT_ALL, OnUpdateLogLevel)
    KOVO_INI_ENTRY("kovo_calltrace.dump_file", "calltrace/dump", KCT_DIRECTORY, OnUpdateDumpFile)
    KCT_STD("kovo_calltrace.override_functions", "@/usr/local/kovo/etc/functions.txt", KCT_SYSTEM,
            OnUpdateStringUnempty, override_functions)
    KCT_STD("kovo_calltrace.max_concurrent_trace_buffers", "5", KCT_ALL, OnUpdateInt32, max_concurrent_trace_buffers)
    KOVO_INI_ENTRY("kovo_calltrace.log_rotation_size", "10", KCT_ALL, OnUpdateLogRotationSize)
    KCT_STD("kovo_calltrace.use_fast_timestamp", "0", KCT_ALL, OnUpdateBool, use_fast_timestamp)
    KCT_STD("kovo_calltrace.use_lite_trace", "0", KCT_ALL, OnUpdateBool, lite_trace)
    KCT_OPTION("kovo_calltrace.trace_time", "1", KCT_TRACE_TIME)
    KCT_OPTION("kovo_calltrace.trace_source_lines", "1", KCT_TRACE_SOURCE_LINES)
    KCT_OPTION("kovo_calltrace.trace_internal_functions", "1", KCT_TRACE_INTERNAL_FUNCTIONS)
    KCT_OPTION("kovo_calltrace.trace_user_functions", "1", KCT_TRACE_USER_FUNCTIONS)
    KCT_OPTION("kovo_calltrace.trace_includes", "1", KCT_TRACE_INCLUDES)
    KCT_OPTION("kovo_calltrace.trace_arguments", "1", KCT_TRACE_ARGUMENTS)
    KCT_OPTION("kovo_calltrace.trace_return_values", "1", KCT_TRACE_RETURN_VALUES)
    KCT_OPTION("kovo_calltrace.trace_exceptions", "1", KCT_TRACE_EXCEPTIONS)
    KCT_OPTION("kovo_calltrace.trace_arrays", "1", KCT_TRACE_ARRAYS)
    KCT_OPTION("kovo_calltrace.trace_write", "1", KCT_TRACE_WRITE)
    KCT_OPTION("kovo_calltrace.trace_headers", "1", KCT_TRACE_HEADERS)
    KCT_OPTION("kovo_calltrace.trace_memory_usage", "1", KCT_TRACE_MEMORY_USAGE)
    KCT_OPTION("kovo_calltrace.trace_errors", "1", KCT_TRACE_ERRORS)
    KCT_OPTION("kovo_calltrace.dump_on_segv", "1", KCT_TRACE_DUMP_SEGV)
    KCT_OPTION("kovo_calltrace.trace_events", "1", KCT_TRACE_EVENTS)
    KCT_OPTION("kovo_calltrace.allow_from_all", "0", KCT_TRACE_ALLOW_FROM_ALL)
    KCT_OPTION("kovo_calltrace.trace_enable", "0", KCT_TRACE_ENABLED)
    KCT_OPTION("kovo_calltrace.always_dump", "0", KCT_TRACE_DUMP)
KOVO_INI_END()

void registerConstants(int module_number)
{
    // CONST_PERSISTENT is needed because the constants are registered once at module startup and
    // have to outlast each request.
    const int flags = CONST_CS | CONST_PERSISTENT;
    for (const OptionName &option : optionNames) {
        // KCT_TRACE_DUMP is the sign bit: registered as -2147483648.
        kovo_register_long_constant(option.name, strlen(option.name), kovo_long(int32_t(option.bit)), flags,
                                    module_number);
    }
    KOVO_REGISTER_LONG_CONSTANT("KCT_DUMP_REASON_USER", KCT_DUMP_REASON_USER, flags);
    KOVO_REGISTER_LONG_CONSTANT("KCT_DUMP_REASON_EVENT", KCT_DUMP_REASON_EVENT, flags);
    KOVO_REGISTER_LONG_CONSTANT("KCT_DUMP_REASON_REQUEST", KCT_DUMP_REASON_REQUEST, flags);
    KOVO_REGISTER_LONG_CONSTANT("KCT_DUMP_REASON_SIGNAL", KCT_DUMP_REASON_SIGNAL, flags);
}

// A superglobal array of the request (made on demand), or null.
kovo_hash_table *requestArray(const char *name)
{
    const size_t length = strlen(name);
    // With just-in-time superglobals the array may not be in the symbol table until it is asked
    // for, so the lookup below could miss it without this call.
    kovo_ping_auto_global(name, length);
    kval *value = kovo_symtable_str_find(&EG(symbol_table), name, length);
    if (value) {
        value = kovo_val_deref(value);
    }
    return value && KV_IS_ARRAY(value) ? KV_ARR(value) : nullptr;
}

// The "dump_data" value of one request array: found (true) with its number.
bool dumpDataIn(const char *array, long *value, bool *isString)
{
    // The two outputs are written only when the key is found. "dump_data=2" gives 2 and
    // "dump_data=abc" gives 0, both as strings; "dump_data[]=7" is an array, so it gives 1 with
    // isString false.
    kovo_hash_table *ht = requestArray(array);
    kval *v = ht ? kovo_symtable_str_find(ht, "dump_data", sizeof("dump_data") - 1) : nullptr;
    if (!v) {
        return false;
    }
    v = kovo_val_deref(v);
    *isString = KV_IS_STRING(v);
    *value = *isString ? strtol(KV_STRVAL(v), nullptr, 10) : 1;
    return true;
}

// The copy lives in request memory and has to be released with efree, as releaseTraceData does.
// Null stays null.
char *requestCopy(const char *text)
{
    return text ? estrdup(text) : nullptr;
}

// Frees the three strings made by requestCopy and clears the whole structure, so a second call
// finds nulls and frees nothing. It has to run before the request's memory goes away.
void releaseTraceData()
{
    kovo_trace_data &data = KMOG(trace_data);
    for (char **text : {&data.final_url, &data.orig_url, &data.host}) {
        if (*text) {
            efree(*text);
            *text = nullptr;
        }
    }
    memset(&data, 0, sizeof data);
}

// Decides whether a dump_data parameter is honoured. The allow-from-all option is read from
// trace_options, so the caller must have copied the defaults there first. Without a known address
// the answer is no.
bool remoteAccessAllowed()
{
    if (KMOG(trace_options) & KCT_TRACE_ALLOW_FROM_ALL) {
        return true;
    }
    const char *address = nullptr;
    kovo_hash_table *server = requestArray("_SERVER");
    kval *v = server ? kovo_symtable_str_find(server, "REMOTE_ADDR", sizeof("REMOTE_ADDR") - 1) : nullptr;
    if (v) {
        v = kovo_val_deref(v);
    }
    if (v && KV_IS_STRING(v)) {
        address = KV_STRVAL(v);
    } else {
        // The process environment is asked only when _SERVER has no string REMOTE_ADDR.
        address = getenv("REMOTE_ADDR");
    }
    kovo_trace_logf(KCT_LOG_DBG1, "Remote address is %s", address ? address : "NULL");
    if (!address) {
        return false;
    }
    if (strcmp(address, "::1") == 0 || strcmp(address, "127.0.0.1") == 0 || strcmp(address, "localhost") == 0) {
        kovo_trace_log(KCT_LOG_DBG1, "Remote access allowed (localhost)");
        return true;
    }
    if (KMOG(allowed_hosts) && *KMOG(allowed_hosts)) {
        if (kovo_match_host_masks(const_cast<char *>(address), KMOG(allowed_hosts), ',') == 0) {
            kovo_trace_log(KCT_LOG_DBG1, "Remote access allowed (allowed_hosts directive)");
            return true;
        }
    }
    kovo_trace_log(KCT_LOG_DBG1, "Remote access denied");
    return false;
}

// Turns tracing off for the current request only. default_trace_options is left alone, so the next
// request starts from the settings again.
void stopTracingRequest()
{
    KMOG(trace_options) = 0;
    KMOG(install_tracing_callback) = 0;
}

} // namespace

// The fields are positional: after the function table come module startup and shutdown, request
// startup and shutdown, and the info page.
kovo_module_entry tracer_module_entry = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_72),
    ExtensionName,
    tracer_functions,
    km_startup_tracer,
    km_shutdown_tracer,
    km_activate_tracer,
    km_deactivate_tracer,
    kovo_tracer_info,
    ExtensionVersion,
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_72)
};

extern "C" {
// Only the startup hook is filled in. It registers the module entry above, and the request work
// then arrives through that module's handlers. The list is positional, so the number of nulls must
// match the structure.
KOVO_API kovo_extension kovo_extension_entry = {
    const_cast<char *>(ExtensionName),
    const_cast<char *>(ExtensionVersion),
    const_cast<char *>(KOVO_EXTENSION_AUTHOR),
    const_cast<char *>(""),
    const_cast<char *>(""),
    tracer_startup,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,
    KOVO_EXTENSION_FOOTER(&tracer_compat)
};
// The engine's loader looks up such records by symbol name, which is why they are exported and sit
// inside extern "C".
KOVO_API kovo_extension_version_info extension_version_info = {KOVO_EXTENSION_API_NO_72, KOVO_EXTENSION_BUILD_ID_72};
}

// An incompatible engine still gets KOVO_SUCCESS, so the tracer stays out without reporting a
// failed startup. The module is not registered in that case, and the cleared flags tell other code
// that the tracer is off. The message is released after its last use.
int tracer_startup(kovo_extension *extension)
{
    char *message = nullptr;
    if (kovo_check_compatibility(extension, &message) == 0) {
        return kovo_startup_module(&tracer_module_entry);
    }
    KMOG(startup_ok) = 0;
    reportDisabled(message);
    KMOG(default_trace_options) = 0;
    KMOG(enabled) = 0;
    kovo_trace_logf(KCT_LOG_ERROR, "Zazo Zodirev compatibility error: %s", message ? message : "");
    if (message) {
        efree(message);
    }
    return KOVO_SUCCESS;
}

int km_startup_tracer(int type, int module_number)
{
    (void)type;
    g_moduleNumber = module_number;
    disable_console_log();
    kovo_trace_init_nca_db();

    // Has to come before the ini registration, which fills the settings; clearing afterwards would
    // wipe them.
    memset(&kovo_monitor_globals_data, 0, sizeof kovo_monitor_globals_data);
    registerConstants(module_number);
    KOVO_REGISTER_INI_ENTRIES(tracer_ini);
    kovo_config_register_entries();

    // The log can start only now, because its file name comes from the ini entries. Its level is
    // applied right after.
    kovo_trace_start_log(KMOG(log_file));
    kovo_trace_log_level(int(KMOG(log_level)));
    kovo_config_check_global_directives(TRACE_LOG);
    kovo_trace_logf(KCT_LOG_NOTICE, "Maximum number of concurrent trace buffers is set to: %d",
                    KMOG(max_concurrent_trace_buffers));
    kovo_trace_logf(KCT_LOG_DBG1, "Current uid:%d", int(getuid()));
    kovo_trace_logf(KCT_LOG_DBG1, "Current gid:%d", int(getgid()));

    const unsigned uid = kovo_get_httpd_uid();
    const unsigned gid = kovo_get_httpd_gid();
    // An unset id is the unsigned form of -1, which is 4294967295 for a 32-bit unsigned. The
    // values are still passed on below after the message.
    if (uid == unsigned(-1) || gid == unsigned(-1)) {
        // Said once here: the files below then keep this process's ids, which
        // workers running as another user cannot share.
        const char *conf = kovo_get_conf_dir();
        kovo_trace_logf(KCT_LOG_ERROR,
                        "kovo.httpd_uid and kovo.httpd_gid are not set in %s/KovoGlobalDirectives.ini: the tracer's "
                        "log and semaphores keep this process's user and group; set them to the web server's",
                        conf ? conf : ".");
    }
    if (kovo_check_supported_sapi() == 0) {
        kovo_trace_log_rotation_size(int(KMOG(log_rotation_size)), uid, gid);
    }
    // The limit is read here, at module startup, so changing max_concurrent_trace_buffers later
    // does not repeat this call.
    initializeBufferSemaphore(KMOG(max_concurrent_trace_buffers), uid, gid);

    kovo_trace_log(KCT_LOG_NOTICE, "Starting Zazo Zodirev");
    kovo_time_collector_init();
    kct_install_error_cb();

    kovo_trace_log(KCT_LOG_DBG1, "Initializing wrap list");
    kovo_wrap_functions(KMOG(override_functions));
    kovo_trace_log(KCT_LOG_DBG1, "Initializing wrap list complete");

    monitor_override_sapi();
    // Request handlers test this flag, so it is set after the function wrapping and the SAPI
    // override are in place.
    KMOG(startup_ok) = 1;
    // A disabled tracer is reported, yet startup carries on and installs the execute hooks.
    // kovo_calltrace.enable can also be set per directory, so km_activate_tracer tests it again
    // for each request.
    if (!KMOG(enabled)) {
        reportDisabled("");
    }
    kct_install_execute_hooks();

    kovo_trace_log(KCT_LOG_DBG1, "initializing blacklist");
    // A failure to load the lists is logged and does not fail the startup. The message is released
    // with free, unlike the efree in tracer_startup.
    if (kovo_calltrace_init_blacklist() != 0) {
        // The lists are optional files that the installation does not ship:
        // they are missed only when the privacy filter is on.
        char *message = nullptr;
        kovo_calltrace_blacklist_errmsg(&message);
        kovo_trace_log(kovo_enable_privacy() ? KCT_LOG_ERROR : KCT_LOG_DBG1, message ? message : "");
        free(message);
    }
    kovo_trace_log(KCT_LOG_DBG1, "Zazo Zodirev startup complete");
    return KOVO_SUCCESS;
}

int km_shutdown_tracer(int type, int module_number)
{
    (void)type;
    kovo_trace_log(KCT_LOG_DBG1, "Shutting down Zazo Zodirev");
    KOVO_UNREGISTER_INI_ENTRIES();
    kct_restore_hooks();
    monitor_restore_sapi();
    releaseBufferSemaphore();
    free(KMOG(dump_base));
    KMOG(dump_base) = nullptr;
    kovo_trace_log(KCT_LOG_DBG1, "Zazo Zodirev shutdown complete");
    // Comes last, since the steps above still write to the log.
    kovo_trace_stop_log();
    return KOVO_SUCCESS;
}

// Returns 0 for no dump, otherwise the requested number, and sets use_semaphore on the way.
// "dump_data=1" gives 1 with use_semaphore 0, the dump request pool; "dump_data=2" gives 2 with
// use_semaphore 1, the ordinary pool. It must run before calltrace_allocate_buffer is given
// use_semaphore.
int check_for_dump_data(void)
{
    long value = 0;
    bool isString = false;
    if (dumpDataIn("_GET", &value, &isString)) {
        if (!isString) {
            use_semaphore = 0;
            return 1;
        }
        // A zero in the query string does not settle the matter: the POST data is still searched.
        // A zero found there returns 0 with use_semaphore 1, the same result as no parameter.
        if (value != 0) {
            use_semaphore = value != 1;
            return int(value);
        }
    }
    if (dumpDataIn("_POST", &value, &isString)) {
        if (!isString) {
            use_semaphore = 0;
            return 1;
        }
        use_semaphore = value != 1;
        return int(value);
    }
    use_semaphore = 1;
    return 0;
}

int calltrace_allocate_buffer(int useSemaphore)
{
    // A buffer already held is kept with its records, and no second slot is taken for it.
    if (KMOG(reporting_buffer)) {
        kovo_trace_log(KCT_LOG_DBG1, "Using an existing buffer");
        return 0;
    }
    // The slot is taken before the memory, so the semaphore limits how many buffers exist at once.
    // Each failure after this point has to give the slot back.
    if (useSemaphore) {
        if (!try_lock_semaphore()) {
            kovo_trace_logf(KCT_LOG_DBG1, "Cannot lock buffer semaphore. %s", strerror(errno));
            return -1;
        }
    } else {
        // An explicit dump request: bounded by a pool of its own.
        if (!try_lock_dump_request_semaphore()) {
            kovo_trace_logf(KCT_LOG_DBG1, "Cannot lock dump request semaphore. %s", strerror(errno));
            return -1;
        }
        g_dumpRequestSlot = true;
    }
    if (KMOG(buffer_size) < KCT_MIN_BUFFER_SIZE) {
        // Changes the setting itself, so later allocations start from the raised size.
        KMOG(buffer_size) = KCT_MIN_BUFFER_SIZE;
        kovo_trace_logf(KCT_LOG_DBG1, "Forcing tracing buffer size to: %s", "512KB");
    }
    // Plain malloc keeps the buffer out of the engine's request memory and its limit;
    // calltrace_free_buffer pairs it with free.
    char *buffer = static_cast<char *>(malloc(size_t(KMOG(buffer_size))));
    if (!buffer) {
        kovo_trace_logf(KCT_LOG_WARNING, "Cannot allocate buffer sized %lu. %s", (unsigned long)KMOG(buffer_size),
                        strerror(errno));
        if (useSemaphore) {
            release_semaphore();
        } else {
            release_dump_request_semaphore();
            g_dumpRequestSlot = false;
        }
        return -1;
    }
    KMOG(reporting_buffer) = buffer;
    KMOG(reporting_buffer_ptr) = buffer;
    kct_release_dump_name();
    KMOG(event_number) = 0;
    KMOG(reporting_buffer_record) = nullptr;
    KMOG(buffer_full) = 0;
    KMOG(level) = 0;
    KMOG(exit_record) = nullptr;
    releaseTraceData();
    // Recording is meant to stop KCT_BUFFER_RESERVE bytes before the real end, which leaves room
    // for a closing record. With the default of 10M the limit is 10485760 bytes minus the reserve.
    KMOG(reporting_buffer_end) = buffer + KMOG(buffer_size) - KCT_BUFFER_RESERVE;
    KMOG(initialized) = 1;
    return 0;
}

void calltrace_free_buffer(void)
{
    free(KMOG(reporting_buffer));
    KMOG(reporting_buffer) = nullptr;
    KMOG(reporting_buffer_ptr) = nullptr;
    KMOG(reporting_buffer_end) = nullptr;
    KMOG(reporting_buffer_record) = nullptr;
    KMOG(exit_record) = nullptr;
    release_semaphore();
    // The flag makes the release happen once per slot. When km_activate_tracer frees the buffer
    // early, km_deactivate_tracer calls this function again and then finds a null buffer and a
    // cleared flag.
    if (g_dumpRequestSlot) {
        release_dump_request_semaphore();
        g_dumpRequestSlot = false;
    }
}

// Writes the first record and asks for the tracing callback. The caller must have taken the buffer
// and set trace_options, because the options decide which fields the record gets.
void kovo_start_tracing(void)
{
    if (KMOG(trace_options) & KCT_TRACE_DUMP_SEGV) {
        calltrace_install_segv_handler();
        kct_crash_dump_prepare();
    }
    if (KMOG(startup_ok)) {
        kovo_trace_log(KCT_LOG_DBG2, "Starting trace generation");
        const char *requested = nullptr;
        // The first name that yields a value wins, so the order is one of preference. If none
        // does, PHP_SELF from _SERVER is used, and then the translated script path, which may
        // itself be null.
        for (const char *name : {"HTTP_X_REWRITE_URL", "REQUEST_URI", "ORIG_PATH_INFO", "PHP_SELF"}) {
            requested = sapi_getenv(const_cast<char *>(name), strlen(name));
            if (requested) {
                break;
            }
        }
        if (!requested) {
            kovo_hash_table *server = requestArray("_SERVER");
            kval *self = server ? kovo_symtable_str_find(server, "PHP_SELF", sizeof("PHP_SELF") - 1) : nullptr;
            if (self) {
                self = kovo_val_deref(self);
            }
            requested = self && KV_IS_STRING(self) ? KV_STRVAL(self) : SG(request_info).path_translated;
        }
        // The server's own request URI is preferred as the final URL; without one, both URLs are
        // the same text in two separate copies.
        const char *final = SG(request_info).request_uri ? SG(request_info).request_uri : requested;
        const char *host = sapi_getenv(const_cast<char *>("HTTP_HOST"), sizeof("HTTP_HOST") - 1);
        // Needed even though a fresh buffer has just cleared these strings:
        // calltrace_allocate_buffer returns early for an existing buffer and leaves them in place.
        releaseTraceData();
        KMOG(trace_data).final_url = requestCopy(final);
        KMOG(trace_data).orig_url = requestCopy(requested);
        KMOG(trace_data).host = requestCopy(host);
        // The fields are added only when the record could be opened. Time and memory depend on
        // their options and come before the three pointers, which are stored even when null.
        if (kovo_monitor_store_record_start(TIME_STARTUP)) {
            if (KMOG(trace_options) & KCT_TRACE_TIME) {
                kovo_monitor_store_timestamp();
            }
            if (KMOG(trace_options) & KCT_TRACE_MEMORY_USAGE) {
                kovo_monitor_store_memory_usage();
            }
            kovo_monitor_store_pointer(KMOG(trace_data).final_url);
            kovo_monitor_store_pointer(KMOG(trace_data).orig_url);
            kovo_monitor_store_pointer(KMOG(trace_data).host);
            kovo_monitor_store_record_end();
        }
        // Done after the strings are set, since the crash report is prepared from this structure.
        if (KMOG(trace_options) & KCT_TRACE_DUMP_SEGV) {
            kct_crash_report_prepare(&KMOG(trace_data));
        }
    }
    if (!KMOG(never_install_tracing_callback)) {
        KMOG(install_tracing_callback) = 1;
    }
}

// Decides whether the request is traced. Each way out returns KOVO_SUCCESS, so a busy semaphore or
// a lack of memory costs the trace and not the request.
int km_activate_tracer(int type, int module_number)
{
    (void)type, (void)module_number;
    use_semaphore = 0;
    g_inRequest = true;
    kovo_trace_log(KCT_LOG_DBG2, "Tracer request startup");
    if (!KMOG(startup_ok) || !KMOG(enabled)) {
        stopTracingRequest();
        kovo_trace_log(KCT_LOG_DBG2, "Tracing disabled by configuration");
        return KOVO_SUCCESS;
    }
    // Set before the tests below so that an ini change later in request start-up can still turn
    // tracing on, even when this function returns without a buffer.
    KMOG(initialized) = 1;
    const int dumpData = check_for_dump_data();
    // A buffer is only needed when the request may be traced: by default, or
    // on a dump request. An ini change later in request start-up takes one then.
    if (!(KMOG(default_trace_options) & KCT_TRACE_ENABLED) && dumpData == 0) {
        stopTracingRequest();
        kovo_trace_log(KCT_LOG_DBG2, "Tracing disabled by option");
        return KOVO_SUCCESS;
    }
    if (calltrace_allocate_buffer(use_semaphore) != 0) {
        stopTracingRequest();
        kovo_trace_log(KCT_LOG_DBG2, "Tracing disabled: could not allocate reporting buffer");
        return KOVO_SUCCESS;
    }
    // Must precede the address check, which reads the allow-from-all option from trace_options.
    KMOG(trace_options) = KMOG(default_trace_options);
    KMOG(dump_reason) = 0;
    // From an address that is refused, the parameter changes nothing: a request traced by default
    // goes on without a forced dump, and any other falls through to the end, where the buffer is
    // given back.
    if (dumpData != 0 && remoteAccessAllowed()) {
        kovo_trace_log(KCT_LOG_DBG1, "Request parameter requires dump");
        kovo_trace_logf(KCT_LOG_DBG3, "Setting dump reason to %d", KCT_DUMP_REASON_REQUEST);
        KMOG(dump_reason) = KCT_DUMP_REASON_REQUEST;
        KMOG(trace_options) |= KCT_TRACE_ENABLED | KCT_TRACE_DUMP;
        // The value 2 selects the lite profile; other non-zero values leave the lite_trace setting
        // in charge.
        if (dumpData == 2) {
            KMOG(lite_trace) = 1;
        }
    }
    if (KMOG(trace_options) & KCT_TRACE_ENABLED) {
        // The tree has to exist before kovo_start_tracing asks for the callback.
        if (KMOG(lite_trace)) {
            calltrace_init_tree();
        }
        kovo_start_tracing();
        if (KMOG(dump_reason) == KCT_DUMP_REASON_REQUEST) {
            // The dump is named now and not at request end, because the response header that
            // carries its id must be added before any output is sent.
            monitor_create_dump_name();
            const char *id = kct_dump_id();
            char header[512];
            const int length = snprintf(header, sizeof header, "X-Kovo-Code-Tracing: %s", id ? id : "");
            // snprintf returns the length it needed, so 512 or more means the text was cut, and
            // the header is then left out. The first 1 in the call below asks for a copy, as the
            // array is on the stack; the second replaces an earlier header of that name.
            if (length > 0 && size_t(length) < sizeof header) {
                sapi_add_header_ex(header, size_t(length), 1, 1);
            }
        }
        kovo_trace_log(KCT_LOG_DBG2, "Tracer request startup done");
        return KOVO_SUCCESS;
    }
    // Reached when dump_data was present but its address was refused and tracing is off by
    // default, so the buffer and its slot go back at once.
    stopTracingRequest();
    kovo_trace_log(KCT_LOG_DBG2, "Tracing disabled by option");
    calltrace_free_buffer();
    return KOVO_SUCCESS;
}

int km_deactivate_tracer(int type, int module_number)
{
    (void)type, (void)module_number;
    KMOG(initialized) = 0;
    g_inRequest = false;
    kovo_trace_log(KCT_LOG_DBG1, "Tracer request shutdown");
    // An untraced request still runs the full release, since a name, string or buffer may have
    // been left behind during the request.
    if (!KMOG(startup_ok) || !(KMOG(trace_options) & KCT_TRACE_ENABLED)) {
        kovo_trace_log(KCT_LOG_DBG1, "Tracer request shutdown done (disabled)");
        stopTracingRequest();
        kct_release_dump_name();
        kct_release_event_names();
        releaseTraceData();
        calltrace_free_buffer();
        return KOVO_SUCCESS;
    }
    // A level above zero is taken to mean that the script ended inside a call. An exit record is
    // then written, unless one exists already.
    if (KMOG(level) != 0) {
        KMOG(level) = 0;
        if (!KMOG(exit_record)) {
            KMOG(exit_record) = kovo_report_timepoint(TIME_SCRIPT_EXIT, nullptr, 0);
        }
    }
    // The lite profile is dumped from its call tree and the tree is then cleaned up; the other
    // branch closes and dumps the recorded buffer.
    if (KMOG(lite_trace)) {
        if (KMOG(trace_options) & KCT_TRACE_DUMP) {
            kct_write_lite_dump();
        }
        calltrace_cleanup_tree();
    } else {
        // The buffer's address is widened to 64 bits, so the shutdown record has the same payload
        // size whatever the pointer width.
        const uint64_t start = uint64_t(reinterpret_cast<uintptr_t>(KMOG(reporting_buffer)));
        kovo_report_timepoint(TIME_SHUTDOWN, &start, sizeof start);
        if (KMOG(buffer_full)) {
            kovo_trace_log(KCT_LOG_WARNING, "Zazo zodirev buffer full");
            // The closing record is worth writing only when a dump has a name or is still to be
            // made. A name alone adds the record but does not trigger the dump below.
            if (KMOG(dump_name) || (KMOG(trace_options) & KCT_TRACE_DUMP)) {
                // The closing record goes into the reserve.
                KMOG(buffer_full) = 0;
                // Moves the limit up to the true end, buffer plus buffer_size, for this one
                // record. The current record pointer is set to the write position first, and
                // afterwards both the limit and the full flag are put back, so the dump still sees
                // a full buffer.
                KMOG(reporting_buffer_end) += KCT_BUFFER_RESERVE;
                KMOG(reporting_buffer_record) =
                    reinterpret_cast<kovo_monitor_checkpoint_hdr *>(KMOG(reporting_buffer_ptr));
                kovo_monitor_checkpoint_hdr *closing = kovo_report_timepoint(TIME_SHUTDOWN, &start, sizeof start);
                if (!KMOG(exit_record)) {
                    KMOG(exit_record) = closing;
                }
                KMOG(buffer_full) = 1;
                KMOG(reporting_buffer_end) -= KCT_BUFFER_RESERVE;
                if (KMOG(trace_options) & KCT_TRACE_DUMP) {
                    monitor_dump_data();
                }
            }
        } else if (KMOG(trace_options) & KCT_TRACE_DUMP) {
            monitor_dump_data();
        }
    }
    // A dump written on a crash the process lived through is reported now,
    // after the request end's own dump step has left that buffer alone.
    kct_crash_dump_finish();
    kovo_trace_log(KCT_LOG_DBG3, "Dump processing done");
    kct_release_dump_name();
    kct_release_event_names();
    // The releases from here on follow the dumps, because the start record was given pointers to
    // the strings and the dump reads the buffer.
    stopTracingRequest();
    releaseTraceData();
    calltrace_free_buffer();
    kovo_trace_log(KCT_LOG_DBG1, "Tracer request shutdown done");
    return KOVO_SUCCESS;
}

void kovo_tracer_info(kovo_module_entry *module)
{
    php_info_print_table_start();
    php_info_print_table_row(2, ExtensionName, KMOG(enabled) && KMOG(startup_ok) ? "enabled" : "disabled");
    php_info_print_table_end();
    display_ini_entries(module->name, module->module_number);
}

void print_options(uint32_t bits)
{
    // Checked first so that no line is built when the log would drop it.
    if (!kovo_trace_log_enabled(KCT_LOG_DBG3)) {
        return;
    }
    char line[1024];
    size_t at = 0;
    line[0] = '\0';
    for (const OptionName &option : optionNames) {
        // A name goes in whole or not at all: the 2 covers its comma and the closing zero byte.
        // "KCT_TRACE_TIME" has 14 characters, so it needs at + 16 to be below 1024 and moves at
        // forward by 15. The snprintf result therefore never exceeds the space left.
        if ((bits & option.bit) && at + strlen(option.name) + 2 < sizeof line) {
            at += size_t(snprintf(line + at, sizeof line - at, "%s,", option.name));
        }
    }
    kovo_trace_log(KCT_LOG_DBG3, line);
}
