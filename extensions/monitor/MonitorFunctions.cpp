/*
 * Gives PHP scripts their way into the monitor: they raise events of their own, set the
 * aggregation hint, narrow the enabled event types and switch statistics on or off. The event
 * functions fetch the reporter through activeReporter() before they parse anything, so with the
 * monitor off a call does no work and raises no warning about its arguments. Text and user data go
 * to the reporter, whose configuration decides whether custom events pass. The function table and
 * the constants reach the engine through the module record and module start-up.
 */
#include "MonitorFunctions.h"

#include "KMPhpEventDataExtractor.h"
#include "KMPhpEventsReporter.h"
#include "KMStatistics.h"
#include "MonitorExtGlobals.h"
#include "MonitorLog.h"

#include <string.h>

namespace {

const kovo_long CustomEventsBit = 0x1;
const char* const CustomEventRuleName = "Custom Event";
const size_t MaxAggHintLength = 255;

// Null while the master switch is off or when no reporter exists, so callers test the result
// first. The pointer is fetched anew on every call because a reload of the rules file deletes the
// reporter and makes another.
KMPhpEventsReporter* activeReporter()
{
    return gMonitorConfig.monitor_active ? KMPhpEventsReporter::s_phpEventsReporter : nullptr;
}

// Tests the live mask and not the one the rules gave: after monitor_event_reporting(6) bit 0 is
// clear, and custom events stay off until the script widens the mask again or the request ends.
bool customEventsOn(KMPhpEventsReporter* reporter)
{
    return reporter && (reporter->getConfiguration()._enabledEventTypesBM & CustomEventsBit);
}

QByteArray userDataOf(kval* value)
{
    // An optional argument the script left out arrives as a null pointer and becomes an empty
    // array.
    return value ? KMPhpEventDataExtractor::serializeKVal(value, nullptr) : QByteArray();
}

/// The bytes up to the first NUL.
QByteArray upToNul(const char* text, size_t length)
{
    // strnlen stops at length even when there is no NUL: the five bytes 'ab', NUL, 'cd' give 'ab',
    // and five bytes without a NUL are kept whole.
    return QByteArray(text, int(strnlen(text, length)));
}

} // namespace

// Reports an error from the type, message, file and line the script gives. The result is PHP null
// when the monitor is off or the error was handed over, and false when the arguments don't parse.
KIF_FUNCTION(monitor_pass_error)
{
    KMPhpEventsReporter* reporter = activeReporter();
    if (!reporter)
        return;
    kovo_long type = 0, line = 0;
    char *message = nullptr, *file = nullptr;
    size_t messageLength = 0, fileLength = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "lssl", &type, &message, &messageLength, &file, &fileLength, &line)
        == KOVO_FAILURE)
        RETURN_FALSE;
    reporter->reportKovoError(int(type), message, file, int(line), QByteArray());
}

// Raises an event under the fixed rule name. Unlike monitor_custom_event_ex it returns false, not
// null, when the monitor or custom events are off.
KIF_FUNCTION(monitor_custom_event)
{
    KMPhpEventsReporter* reporter = activeReporter();
    if (!customEventsOn(reporter))
        RETURN_FALSE;
    char *errorClass = nullptr, *text = nullptr;
    size_t classLength = 0, textLength = 0;
    kval* userData = nullptr;
    // Kept when the script gives no severity; it lies outside the published values -1, 0 and 1, so
    // it can't be mistaken for one of them.
    kovo_long severity = -2;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ss|zl", &errorClass, &classLength, &text, &textLength, &userData,
                              &severity)
        == KOVO_FAILURE)
        RETURN_FALSE;
    // Custom events may be enabled while no rule has this name; the event is then dropped with a
    // notice in the monitor's log.
    if (!reporter->getConfiguration().hasCustomRule(CustomEventRuleName)) {
        KLOG(MON_LOG, KDebug::KNOTICE) << "monitor_custom_event: 'Custom Event' rule does not exist";
        RETURN_FALSE;
    }
    reporter->reportCustomEvent(errorClass, text, userDataOf(userData), long(severity));
}

KIF_FUNCTION(monitor_custom_event_ex)
{
    KMPhpEventsReporter* reporter = activeReporter();
    if (!customEventsOn(reporter))
        return;
    char *errorClass = nullptr, *text = nullptr, *ruleName = nullptr;
    size_t classLength = 0, textLength = 0, ruleNameLength = 0;
    kval* userData = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "sss|z", &errorClass, &classLength, &text, &textLength, &ruleName,
                              &ruleNameLength, &userData)
        == KOVO_FAILURE)
        RETURN_FALSE;
    const QByteArray fullName(ruleName, int(ruleNameLength));
    if (!reporter->getConfiguration().hasCustomRule(fullName)) {
        KLOG(MON_LOG, KDebug::KNOTICE)
            << QByteArray("monitor_custom_event_ex: called with an undefined rule name '" + fullName + "'");
        RETURN_FALSE;
    }
    reporter->reportCustomEventExtended(errorClass, text, upToNul(ruleName, ruleNameLength), userDataOf(userData));
}

KIF_FUNCTION(monitor_set_aggregation_hint)
{
    KMPhpEventsReporter* reporter = activeReporter();
    if (!reporter)
        return;
    char* hint = nullptr;
    size_t length = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &hint, &length) == KOVO_FAILURE)
        RETURN_FALSE;
    if (length > MaxAggHintLength)
        kovo_error(E_NOTICE, "Platform warning: hint length exceeded the maximum 255 limit");
    reporter->setAggHint(upToNul(hint, length));
}

// Works like PHP's error_reporting(): without an argument it returns the current mask, with one it
// sets a new mask and returns the previous one. More than one argument is refused before parsing.
KIF_FUNCTION(monitor_event_reporting)
{
    KMPhpEventsReporter* reporter = activeReporter();
    if (!reporter)
        return;
    KMEventsConfiguration& configuration = reporter->getConfiguration();
    const kovo_long before = kovo_long(configuration._enabledEventTypesBM);
    const uint32_t count = KOVO_NUM_ARGS();
    if (count == 0)
        RETURN_LONG(before);
    if (count > 1) {
        kovo_wrong_param_count();
        return;
    }
    kovo_long mask = 0;
    // Parsed quietly, so that the script gets this function's own warning and not the engine's.
    if (kovo_parse_parameters_quiet(count, "l", &mask) == KOVO_FAILURE) {
        kovo_error(E_WARNING, "Wrong parameter passed to monitor_event_reporting() function");
        RETURN_FALSE;
    }
    // Masking with the original set lets a script choose only among the types its rules enabled.
    // With an original of 0x0E, a mask of 0x06 gives 0x06, and a later 0x0F gives 0x0E, since the
    // original itself is not narrowed.
    configuration._enabledEventTypesBM = configuration._origEnabledEventTypesBM & quint64(mask);
    RETURN_LONG(before);
}

// Passes an event type number and its data to the reporter without the custom-event checks of the
// functions above; the data ends at its first NUL.
KIF_FUNCTION(monitor_report_event)
{
    KMPhpEventsReporter* reporter = activeReporter();
    if (!reporter)
        return;
    kovo_long type = 0;
    char* data = nullptr;
    size_t length = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ls", &type, &data, &length) == KOVO_FAILURE)
        RETURN_FALSE;
    reporter->reportGenericEvent(KMonitorDefines::EVENT_TYPES_t(type), upToNul(data, length));
}

// Doesn't need activeReporter(), since the flag belongs to KMStatistics. The setting lasts for the
// request: the next watched request sets it again from kovo_statistics.enable.
KIF_FUNCTION(monitor_collect_statistics)
{
    kovo_bool enable = 0;
    if (kovo_parse_parameters_quiet(KOVO_NUM_ARGS(), "b", &enable) == KOVO_FAILURE) {
        kovo_error(E_WARNING, "Wrong parameter passed to monitor_collect_statistics() function");
        RETURN_FALSE;
    }
    KMStatistics::instance()->_collectStatistics = enable != 0;
}

// Each function has two names that lead to one handler, so a new one needs both a KOVO_FE and a
// KOVO_FALIAS row. KOVO_FE_END must stay last, as it ends the table the engine walks. The extern
// declaration in the header gives this const array external linkage, which the module record
// depends on.
const kovo_function_entry monitor_functions[] = {
    KOVO_FE(monitor_pass_error, nullptr)
    KOVO_FALIAS(kovo_monitor_pass_error, monitor_pass_error, nullptr)
    KOVO_FE(monitor_custom_event, nullptr)
    KOVO_FALIAS(kovo_monitor_custom_event, monitor_custom_event, nullptr)
    KOVO_FE(monitor_set_aggregation_hint, nullptr)
    KOVO_FALIAS(kovo_monitor_set_aggregation_hint, monitor_set_aggregation_hint, nullptr)
    KOVO_FE(monitor_event_reporting, nullptr)
    KOVO_FALIAS(kovo_monitor_event_reporting, monitor_event_reporting, nullptr)
    KOVO_FE(monitor_report_event, nullptr)
    KOVO_FALIAS(kovo_monitor_report_event, monitor_report_event, nullptr)
    KOVO_FE(monitor_custom_event_ex, nullptr)
    KOVO_FALIAS(kovo_monitor_custom_event_ex, monitor_custom_event_ex, nullptr)
    KOVO_FE(monitor_collect_statistics, nullptr)
    KOVO_FALIAS(kovo_monitor_collect_statistics, monitor_collect_statistics, nullptr)
    KOVO_FE_END
};

namespace {

struct MonitorConstant
{
    const char* name;
    kovo_long value;
};

// The ET names hold an event type's number, the ETBM and EVENT names its bit, 1 shifted left by
// that number: type 12 pairs with 1L << 12, written 0x1000 in the last form. A relative event
// shares the bit of its absolute one, so a mask can't enable one without the other. A new type
// needs its number and bit kept in step.
const MonitorConstant s_constants[] = {
    {"KOVO_MONITOR_ET_JQ_JOB_EXEC_ERROR", 8},
    {"KOVO_MONITOR_ET_JQ_JOB_LOGICAL_FAILURE", 9},
    {"KOVO_MONITOR_ET_JQ_JOB_EXEC_DELAY", 10},
    {"KOVO_MONITOR_ET_JQ_DAEMON_HIGH_CONCURRENCY_LEVEL", 11},
    {"KOVO_MONITOR_ET_TRACER_FILE_WRITE_FAIL", 12},
    {"KOVO_MONITOR_ET_TRACER_FILE_DUMP_TRUNCATED", 20},
    {"KOVO_MONITOR_ET_KSM_CONFIGUATION_MISMATCH", 14},
    {"KOVO_MONITOR_ET_KSM_NODE_ADDED_SUCCESSFULLY", 15},
    {"KOVO_MONITOR_ET_KSM_NODE_IS_NOT_RESPONDING", 17},
    {"KOVO_MONITOR_ET_KSM_NODE_REMOVED_SUCCESSFULLY", 16},
    {"KOVO_MONITOR_ET_KSM_RESTART_FAILED", 13},
    {"KOVO_MONITOR_ET_KSM_NODE_DISABLED", 18},
    {"KOVO_MONITOR_ET_KSM_NODE_ENABLED", 19},
    {"KOVO_MONITOR_ET_DEPL_APP_DEPLOYED_ERROR", 22},
    {"KOVO_MONITOR_ET_DEPL_APP_DEPLOYED_SUCCESSFULLY", 21},
    {"KOVO_MONITOR_ET_DEPL_APP_REMOVED_ERROR", 26},
    {"KOVO_MONITOR_ET_DEPL_APP_REMOVED_SUCCESSFULLY", 25},
    {"KOVO_MONITOR_ET_DEPL_APP_RE_DEPLOYED_ERROR", 24},
    {"KOVO_MONITOR_ET_DEPL_APP_RE_DEPLOYED_SUCCESSFULLY", 23},
    {"KOVO_MONITOR_ET_DEPL_APP_UPDATE_ERROR", 28},
    {"KOVO_MONITOR_ET_DEPL_APP_UPDATE_SUCCESSFULLY", 27},
    {"KOVO_MONITOR_ET_DEPL_APP_ROLLBACKED_ERROR", 30},
    {"KOVO_MONITOR_ET_DEPL_APP_ROLLBACKED_SUCCESSFULLY", 29},

    {"KOVO_MONITOR_ETBM_CUSTOM", 1L << 0},
    {"KOVO_MONITOR_ETBM_FUNC_SLOW_EXEC", 1L << 1},
    {"KOVO_MONITOR_ETBM_FUNC_ERR", 1L << 2},
    {"KOVO_MONITOR_ETBM_REQ_SLOW_EXEC", 1L << 3},
    {"KOVO_MONITOR_ETBM_REQ_REL_SLOW_EXEC", 1L << 3},
    {"KOVO_MONITOR_ETBM_REQ_LARGE_MEM_USAGE", 1L << 4},
    {"KOVO_MONITOR_ETBM_REQ_REL_LARGE_MEM_USAGE", 1L << 4},
    {"KOVO_MONITOR_ETBM_REQ_LARGE_OUT_SIZE", 1L << 5},
    {"KOVO_MONITOR_ETBM_KOVO_ERR", 1L << 6},
    {"KOVO_MONITOR_ETBM_JAVA_EXP", 1L << 7},
    {"KOVO_MONITOR_ETBM_JQ_JOB_EXEC_ERROR", 1L << 8},
    {"KOVO_MONITOR_ETBM_JQ_JOB_LOGICAL_FAILURE", 1L << 9},
    {"KOVO_MONITOR_ETBM_JQ_JOB_EXEC_DELAY", 1L << 10},
    {"KOVO_MONITOR_ETBM_JQ_DAEMON_HIGH_CONCURRENCY_LEVEL", 1L << 11},
    {"KOVO_MONITOR_ETBM_TRACER_FILE_WRITE_FAIL", 1L << 12},
    {"KOVO_MONITOR_ETBM_ALL", 0x7FF3FFFF},
    {"KOVO_MONITOR_ETBM_NONE", 0x3FFFFF01},
    {"KOVO_MONITOR_ETBM_KSM_CONFIGUATION_MISMATCH", 1L << 14},
    {"KOVO_MONITOR_ETBM_KSM_NODE_ADDED_SUCCESSFULLY", 1L << 15},
    {"KOVO_MONITOR_ETBM_KSM_NODE_DISABLED", 1L << 18},
    {"KOVO_MONITOR_ETBM_KSM_NODE_ENABLED", 1L << 19},
    {"KOVO_MONITOR_ETBM_KSM_NODE_IS_NOT_RESPONDING", 1L << 17},
    {"KOVO_MONITOR_ETBM_KSM_NODE_REMOVED_SUCCESSFULLY", 1L << 16},
    {"KOVO_MONITOR_ETBM_KSM_RESTART_FAILED", 1L << 13},
    {"KOVO_MONITOR_ETBM_TRACER_FILE_DUMP_TRUNCATED", 1L << 20},
    {"KOVO_MONITOR_ETBM_DEPL_APP_DEPLOYED_ERROR", 1L << 22},
    {"KOVO_MONITOR_ETBM_DEPL_APP_DEPLOYED_SUCCESSFULLY", 1L << 21},
    {"KOVO_MONITOR_ETBM_DEPL_APP_REMOVED_ERROR", 1L << 26},
    {"KOVO_MONITOR_ETBM_DEPL_APP_REMOVED_SUCCESSFULLY", 1L << 25},
    {"KOVO_MONITOR_ETBM_DEPL_APP_RE_DEPLOYED_ERROR", 1L << 24},
    {"KOVO_MONITOR_ETBM_DEPL_APP_RE_DEPLOYED_SUCCESSFULLY", 1L << 23},
    {"KOVO_MONITOR_ETBM_DEPL_APP_UPDATE_ERROR", 1L << 28},
    {"KOVO_MONITOR_ETBM_DEPL_APP_UPDATE_SUCCESSFULLY", 1L << 27},
    {"KOVO_MONITOR_ETBM_DEPL_APP_ROLLBACKED_SUCCESSFULLY", 1L << 29},
    {"KOVO_MONITOR_ETBM_DEPL_APP_ROLLBACKED_ERROR", 1L << 30},

    {"KOVO_MONITOR_EVENT_CUSTOM", 0x1},
    {"KOVO_MONITOR_EVENT_SLOWFUNC", 0x2},
    {"KOVO_MONITOR_EVENT_FUNCERROR", 0x4},
    {"KOVO_MONITOR_EVENT_SLOWSCRIPT", 0x8},
    {"KOVO_MONITOR_EVENT_SLOWSCRIPT_REL", 0x8},
    {"KOVO_MONITOR_EVENT_MEMUSAGE", 0x10},
    {"KOVO_MONITOR_EVENT_MEMUSAGE_REL", 0x10},
    {"KOVO_MONITOR_EVENT_OUTPUTSIZE", 0x20},
    {"KOVO_MONITOR_EVENT_PHPERROR", 0x40},
    {"KOVO_MONITOR_EVENT_JAVAEX", 0x80},
    {"KOVO_MONITOR_EVENT_JQ_JOB_EXEC_ERROR", 0x100},
    {"KOVO_MONITOR_EVENT_JQ_JOB_LOGICAL_FAILURE", 0x200},
    {"KOVO_MONITOR_EVENT_JQ_JOB_EXEC_DELAY", 0x400},
    {"KOVO_MONITOR_EVENT_JQ_DAEMON_HIGH_CONCURRENCY_LEVEL", 0x800},
    {"KOVO_MONITOR_EVENT_TRACER_FILE_WRITE_FAIL", 0x1000},
    {"KOVO_MONITOR_EVENT_TRACER_FILE_DUMP_TRUNCATED", 0x100000},
    {"KOVO_MONITOR_EVENT_ALL", 0x7FF3FFFF},
    {"KOVO_MONITOR_EVENT_NONE", 0x3FFFFF01},

    {"KOVO_MONITOR_EVENT_SEVERITY_INFO", -1},
    {"KOVO_MONITOR_EVENT_SEVERITY_WARNING", 0},
    {"KOVO_MONITOR_EVENT_SEVERITY_ERROR", 1},
};

} // namespace

void registerMonitorConstants(int module_number)
{
    for (const MonitorConstant& c : s_constants)
        kovo_register_long_constant(c.name, strlen(c.name), c.value, CONST_CS | CONST_PERSISTENT, module_number);
}
