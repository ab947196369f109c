// An engine extension for the tests of the monitor's event production: it
// builds the events reporter, data extractor and tracer as the monitor
// extension does, and lets scripts raise each report operation as if a hook
// inside the calling user function had detected it.

#include "kovo_engine.h"

#include "KException.h"
#include "KMEventRulesSetMgr.h"
#include "KMEventsReport.h"
#include "KMPhpEventDataExtractor.h"
#include "KMPhpEventTracer.h"
#include "KMPhpEventsReporter.h"
#include "KMonitorExtMgr.h"
#include "MonitorLog.h"
#include "kovo_config.h"

#include <string.h>

namespace {

// Filled through the ini entries below when mtest_minit registers them, and read there straight
// afterwards. All entries are PHP_INI_SYSTEM, so a script can't change them with ini_set.
struct Settings {
    char *rulesFile;
    char *events;
    kovo_long traceMode;
    kovo_long traceDuration;
    kovo_long ttl;
    kovo_long cut;
    kovo_long superGlobals;
    kovo_long aggQuery;
} g_settings;

// Created in mtest_minit and deleted in mtest_mshutdown. It stays null when start-up fails before
// reaching it; the execution hook and the request callbacks then leave out their reporting.
KMPhpEventsReporter *g_reporter = nullptr;
// The hook that was installed before this extension's own: mtest_throw_hook calls it, and the
// module shutdown puts it back.
void (*orig_throw_hook)(kval *) = nullptr;

KOVO_INI_BEGIN(mtest_ini)
    KOVO_STD_INI_ENTRY("kovo_mtest.rules_file", "", PHP_INI_SYSTEM, OnUpdateString, rulesFile, Settings, g_settings)
    KOVO_STD_INI_ENTRY("kovo_mtest.events", "", PHP_INI_SYSTEM, OnUpdateString, events, Settings, g_settings)
    KOVO_STD_INI_ENTRY("kovo_mtest.trace_mode", "0", PHP_INI_SYSTEM, OnUpdateLong, traceMode, Settings, g_settings)
    KOVO_STD_INI_ENTRY("kovo_mtest.trace_duration", "0", PHP_INI_SYSTEM, OnUpdateLong, traceDuration, Settings, g_settings)
    KOVO_STD_INI_ENTRY("kovo_mtest.ttl", "300", PHP_INI_SYSTEM, OnUpdateLong, ttl, Settings, g_settings)
    KOVO_STD_INI_ENTRY("kovo_mtest.cut", "100", PHP_INI_SYSTEM, OnUpdateLong, cut, Settings, g_settings)
    KOVO_STD_INI_ENTRY("kovo_mtest.super_globals", "175", PHP_INI_SYSTEM, OnUpdateLong, superGlobals, Settings, g_settings)
    KOVO_STD_INI_ENTRY("kovo_mtest.agg_query", "0", PHP_INI_SYSTEM, OnUpdateLong, aggQuery, Settings, g_settings)
KOVO_INI_END()

void (*orig_execute_internal)(kovo_execute_data *, kval *) = nullptr;

// Watches "serialize" and "json_encode" the way the monitor watches
// functions: a call of one reports an event, also when the reporter itself
// made the call while it serialized a value.
void mtest_execute_internal(kovo_execute_data *ex, kval *rv)
{
    // A call may have no function or no name; the empty string keeps strcmp away from a null
    // pointer and matches neither watched name.
    const char *name = ex->func && ex->func->common.function_name ? ex->func->common.function_name->val : "";
    if (g_reporter && (strcmp(name, "serialize") == 0 || strcmp(name, "json_encode") == 0)) {
        // Runs before the watched function itself. When the reporter calls serialize or
        // json_encode while it builds an event, control comes back here before the outer report
        // has returned, and the note shows what the reporter answered to each call.
        bool nested = g_reporter->reportFunctionErrorEvent("watched call");
        kovo_host_note("watched %s reported %d", name, int(nested));
    }
    // This hook replaces the execution of every internal function, so it has to pass the call on.
    // With no earlier hook it must call the engine's execute_internal itself, or the function
    // would never run.
    if (orig_execute_internal) {
        orig_execute_internal(ex, rv);
    } else {
        execute_internal(ex, rv);
    }
}

void mtest_throw_hook(kval *ex)
{
    // The extractor learns of the exception before any earlier hook runs. Unlike the execution
    // hook, this one has no default to call when nothing was installed before.
    KMPhpEventDataExtractor::setCurrentException(ex);
    if (orig_throw_hook) {
        orig_throw_hook(ex);
    }
}

// A missing argument counts as 0, so a script may leave out trailing values.
kovo_long longAt(kval *args, kovo_ulong i)
{
    kval *v = kovo_hash_index_find(KV_ARR(args), i);
    return v ? kovo_val_get_long(v) : 0;
}

double doubleAt(kval *args, kovo_ulong i)
{
    kval *v = kovo_hash_index_find(KV_ARR(args), i);
    return v ? kovo_val_get_double(v) : 0;
}

// Copies by length, so zero bytes inside the string survive. A missing argument or one that is not
// a string gives an empty text.
QByteArray textAt(kval *args, kovo_ulong i)
{
    kval *v = kovo_hash_index_find(KV_ARR(args), i);
    return v && KV_IS_STRING(v) ? QByteArray(KV_STRVAL(v), int(KV_STRLEN(v))) : QByteArray();
}

// Returns a pointer into the script's own string, valid only while the argument array lives.
// Unlike textAt, it gives null for a missing argument or one that is not a string, so scripts can
// pass null on to the reporter.
const char *charsAt(kval *args, kovo_ulong i)
{
    kval *v = kovo_hash_index_find(KV_ARR(args), i);
    return v && KV_IS_STRING(v) ? KV_STRVAL(v) : nullptr;
}

// Picks the operation by name and reads its arguments by position: "function_slow" with [250]
// becomes reportFunctionSlowExecEvent(250). An unknown name returns false, which a script can't
// tell from a report that was turned down, so a misspelt operation goes unnoticed.
bool report(const QByteArray& op, kval *a)
{
    KMPhpEventsReporter *r = g_reporter;
    if (op == "custom") return r->reportCustomEvent(charsAt(a, 0), charsAt(a, 1), textAt(a, 2), long(longAt(a, 3)));
    if (op == "custom_ex") return r->reportCustomEventExtended(charsAt(a, 0), charsAt(a, 1), textAt(a, 2), textAt(a, 3));
    if (op == "generic") return r->reportGenericEvent(KMonitorDefines::EVENT_TYPES_t(longAt(a, 0)), textAt(a, 1));
    if (op == "function_error") return r->reportFunctionErrorEvent(charsAt(a, 0));
    if (op == "function_slow") return r->reportFunctionSlowExecEvent(long(longAt(a, 0)));
    if (op == "request_slow") return r->reportRequestSlowExecEvent(long(longAt(a, 0)));
    if (op == "request_relative_slow")
        return r->reportRequestRelativeSlowExecEvent(long(longAt(a, 0)), doubleAt(a, 1), doubleAt(a, 2));
    if (op == "large_mem") return r->reportRequestLargeMemUsage(long(longAt(a, 0)));
    if (op == "relative_mem")
        return r->reportRequestRelativeLargeMemUsage(long(longAt(a, 0)), doubleAt(a, 1), doubleAt(a, 2));
    if (op == "relative_out")
        return r->reportRequestRelativeLargeOutSize(long(longAt(a, 0)), doubleAt(a, 1), doubleAt(a, 2));
    if (op == "kovo_error")
        return r->reportKovoError(int(longAt(a, 0)), charsAt(a, 1), charsAt(a, 2), int(longAt(a, 3)), textAt(a, 4));
    if (op == "java_exception")
        return r->reportJavaException(int(longAt(a, 0)), charsAt(a, 1), charsAt(a, 2), int(longAt(a, 3)));
    if (op == "should_kovo_error") return r->shouldReportKovoError(int(longAt(a, 0)));
    return false;
}

// Raises one report operation as a hook would inside the calling function.
KIF_FUNCTION(mt_report)
{
    char *op;
    size_t len;
    kval *args;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "sa", &op, &len, &args) == KOVO_FAILURE) {
        return;
    }
    // The current frame is that of mt_report itself. Stepping back to the caller makes the
    // reporter see the user function as the place of the event, as it would from a real hook.
    kovo_execute_data *self = EG(current_execute_data);
    EG(current_execute_data) = execute_data->prev_execute_data;
    bool kept = false;
    // A C++ exception must not travel on into the engine, so a KException ends here as a note and
    // the script gets false.
    try {
        kept = report(QByteArray(op, int(len)), args);
    } catch (const KException& e) {
        kovo_host_note("report failed: %s", e.what());
    }
    // Reached after a caught KException too. The engine has to leave mt_report through its own
    // frame, not through the caller's.
    EG(current_execute_data) = self;
    RETURN_BOOL(kept);
}

// Sets the events configuration of the current request.
KIF_FUNCTION(mt_config)
{
    kval *config;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "a", &config) == KOVO_FAILURE) {
        return;
    }
    // A reference to the reporter's own configuration: each assignment takes effect there, and
    // settings the script doesn't name keep their values.
    KMEventsConfiguration& c = g_reporter->getConfiguration();
    kovo_string *key;
    kval *v;
    KOVO_HASH_FOREACH_STR_KEY_VAL(KV_ARR(config), key, v) {
        // Entries with integer keys have no string key and are passed over.
        if (!key) continue;
        const QByteArray k(key->val, int(key->len));
        // Converted once for all integer settings. "high_load" reads the value again as a double,
        // because a load of 0.75 would be 0 here. An unknown key matches no branch and is ignored,
        // and the result is still true.
        const kovo_long n = kovo_val_get_long(v);
        if (k == "enabled") c._enabledEventTypesBM = quint64(n);
        else if (k == "function_slow") c._functionSlowExecThreshold = n;
        else if (k == "request_slow") c._requestSlowExecThreshold = n;
        else if (k == "request_relative_slow") c._requestRelativeSlowExecThreshold = n;
        else if (k == "large_mem") c._requestLargeMemUsageThreshold = n;
        else if (k == "relative_mem") c._requestRelativeLargeMemUsageThreshold = n;
        else if (k == "relative_out") c._requestRelativeLargeOutSizeThreshold = n;
        else if (k == "kovo_error") c._kovoErrorThreshold = n;
        else if (k == "disable_on_function_slow") c._requestSlowExecDisabledOnFunctionSlowExecEvent = n != 0;
        else if (k == "high_load") c._requestSlowExecDisabledOnHighLoadThreashold = kovo_val_get_double(v);
        else if (k == "min_exec") c._requestRelativeSlowExecMinExecTime = n;
        else if (k == "min_mem") c._requestRelativeLargeMemoryUsageMinMemoryUsage = n;
        else if (k == "min_out") c._requestRelativeLargeOutputSizeMinOutputSize = n;
    } KOVO_HASH_FOREACH_END();
    RETURN_TRUE;
}

KIF_FUNCTION(mt_agg_hint)
{
    char *hint;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &hint, &len) == KOVO_FAILURE) {
        return;
    }
    g_reporter->setAggHint(QByteArray(hint, int(len)));
}

// The events of the report so far: type, whether kept (not deleted), repeats.
KIF_FUNCTION(mt_events)
{
    kovo_array_init(return_value);
    KMEventsReport *report = g_reporter->getEventsReport();
    for (auto it = report->eventsBegin(); it != report->eventsEnd(); ++it) {
        // Deleted events stay in the report's list and are only marked, so they have to be left
        // out here.
        if (it->isDeleted()) continue;
        kval e;
        kovo_array_init(&e);
        kovo_add_assoc_long(&e, "type", it->getEventType());
        kovo_add_assoc_long(&e, "repeats", it->getRepeats());
        kovo_add_assoc_long(&e, "tracing_event_id", it->getTracingEventId());
        // The result takes over the event's array, so it is not released here.
        kovo_add_next_index_kval(return_value, &e);
    }
}

// How many reported URIs the process has built so far.
KIF_FUNCTION(mt_uri_builds)
{
    // The count belongs to the process and not to the request, so a script should compare two
    // readings and not expect to start from 0.
    RETURN_LONG(KMPhpEventDataExtractor::encodedUriBuilds());
}

// Scripts can call only what is listed here, and the engine reads up to the end marker, so a new
// function goes above it.
const kovo_function_entry mtest_functions[] = {
    KOVO_FE(mt_report, nullptr)
    KOVO_FE(mt_config, nullptr)
    KOVO_FE(mt_agg_hint, nullptr)
    KOVO_FE(mt_events, nullptr)
    KOVO_FE(mt_uri_builds, nullptr)
    KOVO_FE_END
};

// The order matters: the ini entries fill g_settings, which everything after them reads; the
// manager must exist before the reporter is given it; the hooks come last, once the reporter is
// complete.
int mtest_minit(int, int module_number)
{
    KOVO_REGISTER_INI_ENTRIES(mtest_ini);
    kovo_config_register_entries();
    try {
        KMonitorDefines::loadLookupTables();
        KMPhpEventDataExtractor::settings().maxSuperGlobalsStringLen = g_settings.cut;
        KMPhpEventDataExtractor::settings().reportSuperGlobals = quint32(g_settings.superGlobals);
        KMPhpEventDataExtractor::settings().aggregateByUrlQuery = g_settings.aggQuery != 0;
        KMEventRulesSetMgr::get()->loadRulesFromFile(g_settings.rulesFile, true);
        KMEventRulesSetMgr::get()->selectAppId(-1);
        const char *tmp = kovo_get_temp_dir();
        // With the scheme in front, the configuration uses the socket path as it is, without
        // adding the prefix and the temporary directory.
        KMonitorExtMgr::init(KMonitorExtConfig(QStringLiteral("unix://") + QString::fromUtf8(g_settings.events), 1 << 20,
                                               300, QString(), QString(), QStringLiteral("monitor_"),
                                               QString::fromUtf8(tmp ? tmp : "/tmp")));
        const char *conf = kovo_get_conf_dir();
        g_reporter = new KMPhpEventsReporter(KMonitorDefines::MONITOR_EXT, g_settings.rulesFile, conf ? conf : "",
                                             g_settings.ttl, 300, false, qint32(g_settings.traceMode),
                                             qint32(g_settings.traceDuration), false, true);
        g_reporter->setMonitorExtMgr(KMonitorExtMgr::getInstance());
        g_reporter->setEventDataExtractor(new KMPhpEventDataExtractor());
        g_reporter->setEventTracer(new KMPhpEventTracer(qint32(g_settings.traceMode), true, true, g_settings.ttl));
    } catch (const KException& e) {
        kovo_host_note("start-up failed: %s", e.what());
        // Reports success all the same, so the host still starts and the note tells what went
        // wrong. The hooks below are not installed in this case.
        return KOVO_SUCCESS;
    }
    // The earlier hooks are saved before being replaced; in the opposite order each hook would
    // find itself as its predecessor and call itself without end.
    orig_throw_hook = kovo_throw_exception_hook;
    kovo_throw_exception_hook = mtest_throw_hook;
    orig_execute_internal = kovo_execute_internal;
    kovo_execute_internal = mtest_execute_internal;
    return KOVO_SUCCESS;
}

int mtest_mshutdown(int, int module_number)
{
    // The hooks come off first, so that no call can reach the reporter once it is deleted.
    kovo_throw_exception_hook = orig_throw_hook;
    kovo_execute_internal = orig_execute_internal;
    if (g_reporter) {
        // What is still pending goes out while the manager exists. The reporter was given a
        // pointer to the manager, so it is deleted before the manager is destroyed.
        g_reporter->flush();
        delete g_reporter;
        g_reporter = nullptr;
        KMonitorExtMgr::destroy();
    }
    KMEventRulesSetMgr::release();
    KOVO_UNREGISTER_INI_ENTRIES();
    return KOVO_SUCCESS;
}

// Opens the reporting of each request; mtest_rshutdown closes it. The note lets a test see whether
// events are being reported at all.
int mtest_rinit(int, int)
{
    if (g_reporter) {
        g_reporter->initializeReporting();
        kovo_host_note("reporting %s", g_reporter->isEventReportingEnabled() ? "enabled" : "disabled");
    }
    return KOVO_SUCCESS;
}

int mtest_rshutdown(int, int)
{
    if (g_reporter) {
        g_reporter->finalizeReporting();
    }
    return KOVO_SUCCESS;
}

// The engine tells the callbacks apart by position alone: module start and shutdown, then request
// start and shutdown, then the info function, which is left out.
kovo_module_entry mtest_module = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
    "Kovo Monitor Ext Test",
    mtest_functions,
    mtest_minit,
    mtest_mshutdown,
    mtest_rinit,
    mtest_rshutdown,
    nullptr,
    "1.0",
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)
};

} // namespace

extern "C" {

// The engine looks this function up by name after loading the library, so it needs C linkage and
// must stay outside the unnamed namespace.
KOVO_API kovo_module_entry *get_module(void)
{
    return &mtest_module;
}

} // extern "C"
