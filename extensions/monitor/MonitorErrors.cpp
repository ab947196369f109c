/*
 * Puts the monitor into the engine's error callback, its exception hook, the error_reporting
 * directive and the two silence opcodes, and passes control on to whatever was there before. The
 * directive handler and the opcode handlers keep event_kovo_error_silence_flag up to date; the
 * error callback reads it to decide whether an error becomes an event. monitor_errors_startup sets
 * up the silence tracking, install_error_handler the two callbacks. The saved pointers are
 * process-wide, so a hook must be saved before it is replaced.
 */
#include "MonitorErrors.h"

#include "KMPhpEventDataExtractor.h"
#include "KMPhpEventsReporter.h"
#include "MonitorExtGlobals.h"
#include "kovo_engine.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

namespace {

kovo_error_cb_t kovo_monitor_old_error_callback = nullptr;
void (*kovo_monitor_old_throw_exception_hook)(kval*) = nullptr;
kovo_ini_on_modify_t PHP_OnUpdateErrorReporting = nullptr;
kovo_user_opcode_handler_t orig_KOVO_BEGIN_SILENCE_HANDLER = nullptr;
kovo_user_opcode_handler_t orig_KOVO_END_SILENCE_HANDLER = nullptr;

// Separate bits of event_kovo_error_silence_flag, so that the end of an error-control operator can
// clear its own mark and leave the other. Errors are reported while the flag is 0.
const int SilencedByErrorReporting = 1;
const int SilencedByOperator = 2;
const size_t MessageSize = 2048;

/// Formats from a copy of the list: the previous callback gets it unconsumed.
void format(char* buffer, const char* fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    ap_php_vsnprintf(buffer, MessageSize - 1, fmt, copy);
    va_end(copy);
}

void callPrevious(int type, const char* file, const uint32_t line, const char* fmt, va_list args)
{
    if (!kovo_monitor_old_error_callback)
        return;
    va_list copy;
    va_copy(copy, args);
    kovo_monitor_old_error_callback(type, file, line, fmt, copy);
    va_end(copy);
}

// Reports first and then calls the previous callback in every case, so PHP's own handling of the
// error goes on whether the monitor is active or not. An error recognised as a Java exception is
// sent as that event instead of a plain error, and the silence flag isn't consulted for it.
void kovo_monitor_error_callback(int type, const char* file, const uint32_t line, const char* fmt, va_list args)
{
    KMPhpEventsReporter* reporter = gMonitorConfig.monitor_active ? KMPhpEventsReporter::s_phpEventsReporter : nullptr;
    if (reporter) {
        char text[MessageSize];
        const quint64 mask = reporter->getConfiguration()._enabledEventTypesBM;
        bool reported = false;
        if (mask & KMonitorDefines::ETBM_JAVA_EXCEPTION) {
            format(text, fmt, args);
            if (type == E_ERROR && (strstr(text, "Java Exception") || strstr(text, "JavaException"))) {
                reporter->reportJavaException(E_ERROR, text, file, int(line));
                reported = true;
            }
        }
        if (!reported && gMonitorConfig.event_kovo_error_silence_flag == 0 && reporter->shouldReportKovoError(type)) {
            QByteArray function;
            // The test is on the format, not the finished message. Reading the same arguments
            // through "%s" yields the first one alone, the function's name. It is copied into a
            // QByteArray, so the buffer can then take the full message.
            if (strncmp(fmt, "Call to undefined function", strlen("Call to undefined function")) == 0) {
                format(text, "%s", args);
                function = text;
            }
            format(text, fmt, args);
            reporter->reportKovoError(type, text, file, int(line), function);
        }
    }
    callPrevious(type, file, line, fmt, args);
}

void kovo_monitor_throw_exception_hook(kval* ex)
{
    KMPhpEventDataExtractor::setCurrentException(ex);
    if (kovo_monitor_old_throw_exception_hook)
        kovo_monitor_old_throw_exception_hook(ex);
}

// The engine's handler runs first, and if it refuses the value the flag stays as it was. An
// accepted change clears the flag, and a new value of 0 set while code is executing may then mark
// errors as silenced. Level 1 accepts any such change; level 2 requires the current opcode to be
// KOVO_BEGIN_SILENCE, so a plain call that sets error_reporting to 0 doesn't count.
KOVO_INI_MH(KovoOnUpdateErrorReporting)
{
    if (PHP_OnUpdateErrorReporting
        && PHP_OnUpdateErrorReporting(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage) != KOVO_SUCCESS)
        return KOVO_FAILURE;
    gMonitorConfig.event_kovo_error_silence_flag = 0;
    if (!EG(current_execute_data) || !new_value)
        return KOVO_SUCCESS;
    if (strtol(new_value->val, nullptr, 10) != 0 || !kovo_is_executing())
        return KOVO_SUCCESS;
    switch (gMonitorDirectives.event_kovo_error_silence_level) {
    case 1:
        gMonitorConfig.event_kovo_error_silence_flag = SilencedByErrorReporting;
        break;
    case 2: {
        const kovo_op* op = EG(current_execute_data)->opline;
        if (op && op->opcode == KOVO_BEGIN_SILENCE)
            gMonitorConfig.event_kovo_error_silence_flag = SilencedByErrorReporting;
        break;
    }
    default:
        break;
    }
    return KOVO_SUCCESS;
}

int KOVO_MONITOR_BEGIN_SILENCE_HANDLER(kovo_execute_data* exdata)
{
    if (gMonitorDirectives.event_kovo_error_silence_level != 0)
        gMonitorConfig.event_kovo_error_silence_flag |= SilencedByOperator;
    // With no earlier user handler, this result tells the engine to go on with its own handler for
    // the opcode.
    return orig_KOVO_BEGIN_SILENCE_HANDLER ? orig_KOVO_BEGIN_SILENCE_HANDLER(exdata) : KOVO_USER_OPCODE_DISPATCH;
}

int KOVO_MONITOR_END_SILENCE_HANDLER(kovo_execute_data* exdata)
{
    gMonitorConfig.event_kovo_error_silence_flag &= ~SilencedByOperator;
    return orig_KOVO_END_SILENCE_HANDLER ? orig_KOVO_END_SILENCE_HANDLER(exdata) : KOVO_USER_OPCODE_DISPATCH;
}

} // namespace

bool monitor_errors_startup()
{
    gMonitorConfig.event_kovo_error_silence_flag = 0;
    if (gMonitorDirectives.event_kovo_error_silence_level == 0)
        return true;
    kovo_ini_entry* entry = kovo_ini_find_entry("error_reporting", strlen("error_reporting"));
    if (!entry)
        return false;
    // Without this test a second call would save our own handler as the previous one, and it would
    // then call itself without end.
    if (entry->on_modify != KovoOnUpdateErrorReporting) {
        PHP_OnUpdateErrorReporting = entry->on_modify;
        entry->on_modify = KovoOnUpdateErrorReporting;
    }
    orig_KOVO_BEGIN_SILENCE_HANDLER = kovo_get_user_opcode_handler(KOVO_BEGIN_SILENCE);
    orig_KOVO_END_SILENCE_HANDLER = kovo_get_user_opcode_handler(KOVO_END_SILENCE);
    kovo_set_user_opcode_handler(KOVO_BEGIN_SILENCE, KOVO_MONITOR_BEGIN_SILENCE_HANDLER);
    kovo_set_user_opcode_handler(KOVO_END_SILENCE, KOVO_MONITOR_END_SILENCE_HANDLER);
    return true;
}

// Each hook is swapped only when it isn't ours yet, so repeated calls don't make a callback its
// own predecessor.
void install_error_handler()
{
    if (kovo_error_cb != kovo_monitor_error_callback) {
        kovo_monitor_old_error_callback = kovo_error_cb;
        kovo_error_cb = kovo_monitor_error_callback;
    }
    if (kovo_throw_exception_hook != kovo_monitor_throw_exception_hook) {
        kovo_monitor_old_throw_exception_hook = kovo_throw_exception_hook;
        kovo_throw_exception_hook = kovo_monitor_throw_exception_hook;
    }
}

void uninstall_error_handler()
{
    // If another callback has been put in since, it stays: it may pass calls on to ours, and
    // overwriting it would cut it off.
    if (kovo_error_cb == kovo_monitor_error_callback)
        kovo_error_cb = kovo_monitor_old_error_callback;
}

void monitor_restore_silent_handlers()
{
    if (gMonitorDirectives.event_kovo_error_silence_level == 0)
        return;
    kovo_set_user_opcode_handler(KOVO_BEGIN_SILENCE, orig_KOVO_BEGIN_SILENCE_HANDLER);
    kovo_set_user_opcode_handler(KOVO_END_SILENCE, orig_KOVO_END_SILENCE_HANDLER);
}
