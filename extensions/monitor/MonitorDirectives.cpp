/*
 * Ties the kovo_monitor.* directives to the fields of gMonitorDirectives and turns their text into
 * stored values. initMonitorDirectives registers the table; after that the engine calls the
 * handler named in an entry, which finds its field through mh_arg1 and mh_arg2. A handler that
 * returns KOVO_FAILURE refuses the new value. The handlers defined here cover what the engine's
 * stock ones don't: an on/off switch that depends on the stage, strings that must not be empty, a
 * set of letters, and decimal numbers.
 */
#include "MonitorDirectives.h"

#include "MonitorExtGlobals.h"
#include "kovo_config.h"

#include <QtCore/QByteArray>

#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Fixes the structure and the global for the whole table, so an entry names just its field. The
// field's type must match what the handler writes: OnUpdateReportingDirect stores an unsigned
// long, OnUpdateDoubleDirect a double.
#define MONITOR_ENTRY(name, value, modifiable, handler, field) \
    KOVO_STD_INI_ENTRY(name, value, modifiable, handler, field, MONITOR_DIRECTIVES_t, gMonitorDirectives)

// Defaults are written as text and parsed by the entry's handler. PHP_INI_SYSTEM entries can't be
// changed by a running script, PHP_INI_ALL ones can.
KOVO_INI_BEGIN(ini_entries)
    MONITOR_ENTRY("kovo_monitor.enable", "1", PHP_INI_ALL, OnUpdateMonitorEnabled, monitor_enabled)
    MONITOR_ENTRY("kovo_monitor.log_verbosity", "2", PHP_INI_SYSTEM, OnUpdateLong, log_verbosity)
    MONITOR_ENTRY("kovo_monitor.kdo_log_verbosity", "0", PHP_INI_SYSTEM, OnUpdateLong, log_verbosity_kdo)
    MONITOR_ENTRY("kovo_monitor.log_rotation_size", "10", PHP_INI_ALL, OnUpdateLong, log_rotation_size)
    MONITOR_ENTRY("kovo_monitor.shm_size", "4194304", PHP_INI_SYSTEM, OnUpdateLong, monitor_shm_size)
    MONITOR_ENTRY("kovo_monitor.events_transport_parameter", "events.sock", PHP_INI_SYSTEM,
                  OnUpdateStringUnemptyDirect, network_parameter)
    MONITOR_ENTRY("kovo_monitor.report_super_globals", "PRGCVF", PHP_INI_ALL, OnUpdateReportingDirect,
                  report_super_globals)
    MONITOR_ENTRY("kovo_monitor.max_super_globals_string_len", "100", PHP_INI_ALL, OnUpdateLong,
                  max_super_globals_string_len)
    MONITOR_ENTRY("kovo_monitor.event.request_slow_exec.disabled_on_function_slow_exec_event", "0", PHP_INI_ALL,
                  OnUpdateBool, event_request_slow_exec_disabled_on_function_slow_exec_event)
    MONITOR_ENTRY("kovo_monitor.event.request_slow_exec.disabled_on_high_load.threshold", "0", PHP_INI_ALL,
                  OnUpdateDoubleDirect, event_request_slow_exec_disabled_on_high_load_threshold)
    MONITOR_ENTRY("kovo_monitor.event.request_relative_slow_exec.min_exec_time", "100", PHP_INI_ALL, OnUpdateLong,
                  event_request_relative_slow_exec_min_exec_time)
    MONITOR_ENTRY("kovo_monitor.event.request_relative_large_mem_usage.min_mem_usage", "100", PHP_INI_ALL,
                  OnUpdateLong, event_request_relative_large_mem_usage_min_mem_usage)
    MONITOR_ENTRY("kovo_monitor.event.request_relative_large_output_size.min_output_size", "100", PHP_INI_ALL,
                  OnUpdateLong, event_request_relative_large_output_size_min_output_size)
    MONITOR_ENTRY("kovo_monitor.event.kovo_error.silence_level", "1", PHP_INI_ALL, OnUpdateLong,
                  event_kovo_error_silence_level)
    MONITOR_ENTRY("kovo_monitor.requests_statistics.warmup_requests", "500", PHP_INI_ALL, OnUpdateLong,
                  requests_statistics_warmup_requests)
    MONITOR_ENTRY("kovo_monitor.requests_statistics.request_lifetime", "300", PHP_INI_ALL, OnUpdateLong,
                  requests_statistics_request_lifetime)
    MONITOR_ENTRY("kovo_monitor.events_rules_file_name", "monitor_rules.json", PHP_INI_SYSTEM,
                  OnUpdateStringUnemptyDirect, events_rules_file_name)
    MONITOR_ENTRY("kovo_monitor.aggregation.ttl", "300", PHP_INI_ALL, OnUpdateLong, aggregation_ttl)
    MONITOR_ENTRY("kovo_monitor.aggregation.max_reporting_interval", "300", PHP_INI_ALL, OnUpdateLong,
                  aggregation_max_reporting_interval)
    MONITOR_ENTRY("kovo_monitor.use_fast_timestamp", "0", PHP_INI_ALL, OnUpdateBool, use_fast_timestamp)
    MONITOR_ENTRY("kovo_monitor.aggregate_by_url_query", "0", PHP_INI_ALL, OnUpdateBool,
                  agg_key_includes_query_string)
    MONITOR_ENTRY("kovo_monitor.aggregate_by_route", "1", PHP_INI_ALL, OnUpdateBool, agg_key_includes_route)
    MONITOR_ENTRY("kovo_monitor.function_error_resolvers", "", PHP_INI_ALL, OnUpdateString, function_error_resolvers)
    MONITOR_ENTRY("kovo_monitor.event_tracing_mode", "2", PHP_INI_ALL, OnUpdateLong, event_tracing_mode)
    MONITOR_ENTRY("kovo_monitor.event_tracing_duration", "120", PHP_INI_ALL, OnUpdateLong, event_tracing_duration)
    MONITOR_ENTRY("kovo_monitor.send_request_id", "0", PHP_INI_ALL, OnUpdateBool, send_request_id)
    MONITOR_ENTRY("kovo_monitor.enable_cli", "0", PHP_INI_ALL, OnUpdateBool, enable_cli)
KOVO_INI_END()

} // namespace

// The order matters: the second call works on entries that the first has put in place.
void initMonitorDirectives(int module_number)
{
    KOVO_REGISTER_INI_ENTRIES(ini_entries);
    kovo_config_register_entries();
}

// The stage decides what changes. At start-up the directive's field is set; at request activation
// the field stays and the live switch monitor_active, which the hooks test, is set instead. In
// other stages the call succeeds without changing either. A null value counts as 0.
KOVO_INI_MH(OnUpdateMonitorEnabled)
{
    (void)entry, (void)mh_arg3;
    const long value = new_value ? strtol(new_value->val, nullptr, 10) : 0;
    if (stage == PHP_INI_STAGE_STARTUP) {
        *kovo_ini_field<kovo_bool>(mh_arg1, mh_arg2) = kovo_bool(value & 0xFF);
    } else if (stage == PHP_INI_STAGE_ACTIVATE) {
        gMonitorConfig.monitor_active = value != 0;
    }
    return KOVO_SUCCESS;
}

// A null or empty value is refused before the field is touched, so the earlier string stays in
// force. The field gets a pointer to the characters of new_value, not a copy, so it depends on the
// engine keeping that string alive.
KOVO_INI_MH(OnUpdateStringUnemptyDirect)
{
    (void)entry, (void)mh_arg3, (void)stage;
    if (!new_value || new_value->len == 0)
        return KOVO_FAILURE;
    *kovo_ini_field<char*>(mh_arg1, mh_arg2) = new_value->val;
    return KOVO_SUCCESS;
}

// Builds the mask from nothing, so a new value replaces the old set and a null or empty one clears
// it. Letters count in either case, repeated ones do no harm and unknown ones are skipped. The
// default "PRGCVF" selects post, raw post, get, cookie, server and files data, and leaves out
// environment and session. Server data has the letter V because S stands for the session.
KOVO_INI_MH(OnUpdateReportingDirect)
{
    (void)entry, (void)mh_arg3, (void)stage;
    unsigned long bits = 0;
    for (size_t i = 0; new_value && i < new_value->len; ++i) {
        switch (toupper(static_cast<unsigned char>(new_value->val[i]))) {
        case 'P': bits |= REPORT_POST_DATA; break;
        case 'R': bits |= REPORT_RAW_POST_DATA; break;
        case 'G': bits |= REPORT_GET_DATA; break;
        case 'C': bits |= REPORT_COOKIE_DATA; break;
        case 'E': bits |= REPORT_ENV_DATA; break;
        case 'V': bits |= REPORT_SERVER_DATA; break;
        case 'S': bits |= REPORT_SESSION_DATA; break;
        case 'F': bits |= REPORT_FILES_DATA; break;
        default: break;
        }
    }
    *kovo_ini_field<unsigned long>(mh_arg1, mh_arg2) = bits;
    return KOVO_SUCCESS;
}

// The length is passed along, so parsing stops at the end of the value. A null value stores 0.
KOVO_INI_MH(OnUpdateDoubleDirect)
{
    (void)entry, (void)mh_arg3, (void)stage;
    *kovo_ini_field<double>(mh_arg1, mh_arg2) = new_value ? kovo_string_to_double(new_value->val, new_value->len) : 0;
    return KOVO_SUCCESS;
}

// Reads the whole part, the fraction and the exponent in turn, each optional. "12.5e2" gives 12,
// then 12 + 5 / 10 = 12.5, then 12.5 * 100 = 1250.
double kovo_string_to_double(const char* text, size_t length)
{
    if (!text || length == 0)
        return 0;
    size_t i = 0;
    double value = 0;
    // The cast keeps bytes above 127 from reaching isdigit as negative numbers, for which it is
    // undefined.
    while (i < length && isdigit(static_cast<unsigned char>(text[i])))
        value = value * 10 + (text[i++] - '0');
    if (i < length && text[i] == '.') {
        ++i;
        // Grows tenfold with each digit: ".25" adds 2 / 10, then 5 / 100.
        double divisor = 10;
        while (i < length && isdigit(static_cast<unsigned char>(text[i]))) {
            value += (text[i++] - '0') / divisor;
            divisor *= 10;
        }
    }
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        // The exponent is the rest of the text, read as a decimal integer.
        const QByteArray rest(text + i + 1, int(length - i - 1));
        // strtol needs the zero byte that QByteArray puts after its copy, as text is bounded by
        // length alone. It also takes a sign, so "5e-1" gives 0.5; an "e" without digits gives
        // exponent 0 and leaves the value unchanged.
        const int32_t exponent = int32_t(strtol(rest.constData(), nullptr, 10));
        value *= pow(10.0, exponent);
    }
    return value;
}
