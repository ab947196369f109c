// The PHP functions of the tracer that steer the current request's trace.

#include "CalltraceModule.h"
#include "kct_dump.h"
#include "kct_globals.h"
#include "kct_log.h"
#include "kct_store.h"

#include <string.h>

#include <vector>

using namespace KCTDump;

namespace {

// Event names stay referenced by their records until the request ends.
std::vector<kovo_string *> g_eventNames;

} // namespace

void kct_release_event_names(void)
{
    for (kovo_string *name : g_eventNames) {
        kovo_string_release(name);
    }
    g_eventNames.clear();
}

KIF_FUNCTION(kovo_calltrace_options)
{
    kovo_long options = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|l", &options) == KOVO_FAILURE) {
        return;
    }
    const uint32_t before = KMOG(trace_options);
    if (before & KCT_TRACE_ENABLED) {
        if (KOVO_NUM_ARGS() > 0) {
            KMOG(trace_options) = uint32_t(options);
        }
        kovo_trace_logf(KCT_LOG_DBG2, "Trace options now %d", int(KMOG(trace_options)));
        if (!(KMOG(trace_options) & KCT_TRACE_ENABLED)) {
            KMOG(trace_options) = 0;
            kovo_trace_log(KCT_LOG_DBG1, "Trace collection disabled by the user");
        }
    }
    RETURN_LONG(kovo_long(int32_t(before)));
}

KIF_FUNCTION(kovo_calltrace_dump)
{
    kovo_bool dump = 1;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|b", &dump) == KOVO_FAILURE) {
        return;
    }
    if (KMOG(trace_options) & KCT_TRACE_ENABLED) {
        if (dump) {
            KMOG(trace_options) |= KCT_TRACE_DUMP;
        } else {
            KMOG(trace_options) &= ~KCT_TRACE_DUMP;
        }
        kovo_trace_logf(KCT_LOG_DBG2, "Trace options now %d", int(KMOG(trace_options)));
    } else {
        kovo_trace_log(KCT_LOG_DBG2, "Trace collection disabled, ignoring dump");
    }
}

KIF_FUNCTION(kovo_calltrace_event)
{
    kovo_string *name = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "S", &name) == KOVO_FAILURE) {
        return;
    }
    if (!(KMOG(trace_options) & KCT_TRACE_EVENTS)) {
        kovo_trace_log(KCT_LOG_DBG1, "Option KCT_TRACE_EVENTS is not enabled");
        kovo_trace_logf(KCT_LOG_DBG1, "Options are set to %X", KMOG(trace_options));
        return;
    }
    monitor_create_dump_name();
    KMOG(event_number)++;
    kovo_trace_logf(KCT_LOG_DBG3, "Setting dump reason to %d", KCT_DUMP_REASON_EVENT);
    if (KMOG(dump_reason) <= 0) {
        KMOG(dump_reason) = KCT_DUMP_REASON_EVENT;
    }
    kovo_trace_logf(KCT_LOG_DBG3, "Dump reason is now %d", KMOG(dump_reason));
    // The record points at the name's characters: the name is kept for the request.
    const char *text = name->val;
    kovo_string_addref(name);
    g_eventNames.push_back(name);
    struct {
        uint64_t name;
        int32_t number;
    } __attribute__((packed)) payload = {uint64_t(reinterpret_cast<uintptr_t>(text)), KMOG(event_number)};
    kovo_report_timepoint(TIME_USER_EVENT, &payload, sizeof payload);
    const char *id = kct_dump_id();
    kovo_array_init(return_value);
    kovo_add_next_index_string(return_value, id ? id : "");
    kovo_add_next_index_long(return_value, KMOG(event_number));
    kovo_add_next_index_string(return_value, KMOG(dump_name));
    kovo_trace_logf(KCT_LOG_DBG2, "Trace event %d created for dump %s", KMOG(event_number), KMOG(dump_name));
}

KIF_FUNCTION(kovo_calltrace_dump_name)
{
    char *name = nullptr;
    size_t length = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|s", &name, &length) == KOVO_FAILURE) {
        return;
    }
    if (name) {
        if (length == 0 || memchr(name, '/', length) || memchr(name, '\\', length) || strlen(name) != length) {
            kovo_error(E_WARNING, "Invalid dump name");
            RETURN_FALSE;
        }
        kct_set_dump_name(name);
    }
    if (!KMOG(dump_name)) {
        RETURN_FALSE;
    }
    RETURN_STRING(KMOG(dump_name));
}

KIF_FUNCTION(kovo_calltrace_dump_base)
{
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "") == KOVO_FAILURE) {
        return;
    }
    RETURN_STRING(kct_dump_base());
}

void kif_kovo_calltrace_dump_amf(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_kovo_calltrace_dump_amf_file(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_kovo_calltrace_dump_sqlite_file(KOVO_INTERNAL_FUNCTION_PARAMETERS);
void kif_kovo_calltrace_dump_inspect(KOVO_INTERNAL_FUNCTION_PARAMETERS);

const kovo_function_entry tracer_functions[] = {
    KOVO_FE(kovo_calltrace_options, nullptr)
    KOVO_FE(kovo_calltrace_dump, nullptr)
    KOVO_FE(kovo_calltrace_event, nullptr)
    KOVO_FE(kovo_calltrace_dump_name, nullptr)
    KOVO_FE(kovo_calltrace_dump_base, nullptr)
    KOVO_FE(kovo_calltrace_dump_amf, nullptr)
    KOVO_FE(kovo_calltrace_dump_amf_file, nullptr)
    KOVO_FE(kovo_calltrace_dump_sqlite_file, nullptr)
    KOVO_FE(kovo_calltrace_dump_inspect, nullptr)
    KOVO_FE_END
};
