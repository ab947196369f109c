// The code tracer as the monitor meets it when tested alone: its two
// directives and its two functions, which record their calls and answer
// only while trace collection runs for the request.

#include "KovoStandins.h"

#include "kovo_internal.h"

#include <unistd.h>

namespace {

struct CalltraceSettings {
    kovo_long enable;
    kovo_bool trace_enable;
} g_calltrace;

// The current request's trace: its dump file (named on the first event) and
// the number of events so far.
struct RequestTrace {
    QByteArray dumpPath;
    kovo_long events = 0;
} g_request;
kovo_long g_dumpCounter = 0;

KOVO_INI_MH(OnUpdateTraceEnable)
{
    (void)entry, (void)mh_arg1, (void)mh_arg2, (void)mh_arg3;
    g_calltrace.trace_enable = kovo_ini_parse_bool(new_value);
    KovoRecord::add({{"ev", "calltrace_trace_enable"},
                     {"value", new_value ? QString::fromUtf8(new_value->val) : QString()},
                     {"stage", stage}});
    return KOVO_SUCCESS;
}

KOVO_INI_BEGIN(calltrace_ini)
    KOVO_STD_INI_ENTRY("kovo_calltrace.enable", "1", PHP_INI_ALL, OnUpdateLong, enable, CalltraceSettings, g_calltrace)
    KOVO_INI_ENTRY("kovo_calltrace.trace_enable", "0", PHP_INI_ALL, OnUpdateTraceEnable)
KOVO_INI_END()

// Trace collection runs for this request.
bool tracing()
{
    return g_calltrace.enable && g_calltrace.trace_enable;
}

KIF_FUNCTION(kovo_calltrace_dump)
{
    (void)return_value;
    kovo_bool now = 1;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|b", &now) == KOVO_FAILURE) {
        return;
    }
    KovoRecord::add({{"ev", "calltrace_dump"}, {"now", bool(now)}, {"ignored", !tracing()}});
}

KIF_FUNCTION(kovo_calltrace_event)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    if (!tracing()) {
        KovoRecord::add({{"ev", "calltrace_event"}, {"rule", QString::fromUtf8(name, int(len))}, {"ignored", true}});
        return;
    }
    if (g_request.dumpPath.isEmpty()) {
        g_request.dumpPath = "/tmp/kct-dump.0." + QByteArray::number(qint64(getpid())) + "."
                             + QByteArray::number(qint64(++g_dumpCounter));
    }
    g_request.events++;
    KovoRecord::add({{"ev", "calltrace_event"},
                     {"rule", QString::fromUtf8(name, int(len))},
                     {"event_no", qint64(g_request.events)}});
    QByteArray base = g_request.dumpPath.mid(g_request.dumpPath.lastIndexOf('/') + 1);
    kovo_array_init(return_value);
    kovo_add_next_index_stringl(return_value, base.constData(), size_t(base.size()));
    kovo_add_next_index_long(return_value, g_request.events);
    kovo_add_next_index_stringl(return_value, g_request.dumpPath.constData(), size_t(g_request.dumpPath.size()));
}

const kovo_function_entry calltrace_functions[] = {
    KOVO_FE(kovo_calltrace_dump, nullptr)
    KOVO_FE(kovo_calltrace_event, nullptr)
    KOVO_FE_END
};

int calltraceStartup(int, int module_number)
{
    KOVO_REGISTER_INI_ENTRIES(calltrace_ini);
    return KOVO_SUCCESS;
}

int calltraceRequestStartup(int, int)
{
    g_request = RequestTrace();
    return KOVO_SUCCESS;
}

int calltraceShutdown(int, int module_number)
{
    KOVO_UNREGISTER_INI_ENTRIES();
    return KOVO_SUCCESS;
}

kovo_module_entry calltrace_module = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_72),
    "kovo_calltrace_standin",
    calltrace_functions,
    calltraceStartup,
    calltraceShutdown,
    calltraceRequestStartup,
    nullptr,
    nullptr,
    "1.0",
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_72)
};

} // namespace

kovo_module_entry *kovo_standin_calltrace_module()
{
    return &calltrace_module;
}
