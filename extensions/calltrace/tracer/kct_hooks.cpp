#include "kct_hooks.h"
#include "kct_lite.h"

#include "kct_dump.h"
#include "kct_globals.h"
#include "kct_log.h"
#include "kct_store.h"
#include "kovo_request.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace KCTDump;

namespace {

void (*orig_execute_ex)(kovo_execute_data *) = nullptr;
void (*orig_execute_internal)(kovo_execute_data *, kval *) = nullptr;
// What the hooks call through: the previous hook, or the engine's own when
// there was none. Chosen once at installation, so that a call with tracing
// off pays one option check and the jump.
void (*next_execute_ex)(kovo_execute_data *) = execute_ex;
void (*next_execute_internal)(kovo_execute_data *, kval *) = execute_internal;
kovo_error_cb_t orig_error_cb = nullptr;

// Dispositions of the crash signals before the handler was first installed.
struct sigaction origSegvHandler;
struct sigaction origXfszHandler;
struct sigaction origFpexHandler;
bool crashHandlerInstalled = false;
// The crash handler runs on a stack of its own, so that a stack overflow
// still reaches it.
void *alternateStack = nullptr;

const uint32_t Trampoline = KOVO_ACC_CALL_VIA_TRAMPOLINE;

inline bool tracing()
{
    return (KMOG(trace_options) & KCT_TRACE_ENABLED) != 0;
}

inline void callPrevious(kovo_execute_data *execute_data)
{
    next_execute_ex(execute_data);
}

inline void callPreviousInternal(kovo_execute_data *execute_data, kval *return_value)
{
    next_execute_internal(execute_data, return_value);
}

void writeExitRecord()
{
    if (tracing() && !KMOG(exit_record)) {
        KMOG(exit_record) = kovo_report_timepoint(TIME_SCRIPT_EXIT, nullptr, 0);
    }
}

void startStamps(int type)
{
    (void)type;
    if (KMOG(trace_options) & KCT_TRACE_TIME) {
        kovo_monitor_store_timestamp();
    }
    if (KMOG(trace_options) & KCT_TRACE_MEMORY_USAGE) {
        kovo_monitor_store_memory_usage();
    }
}

// The `this` slot holds an object, or the called class of a static call.
bool hasThis(const kovo_execute_data *frame)
{
    return KV_IS_OBJECT(&frame->This) || (KV_IS_UNDEF(&frame->This) && frame->This.value.ce != nullptr);
}

// The exit record of a call or include: an exception record when one is
// pending, else the return record.
void writeCallExit(kovo_monitor_checkpoint_hdr *call, int returnType, int exceptionType, kval *returnValue)
{
    if (EG(exception)) {
        if (!kovo_monitor_store_record_start(exceptionType)) {
            return;
        }
        startStamps(exceptionType);
        kovo_monitor_store_pointer(call);
        if (KMOG(trace_options) & KCT_TRACE_EXCEPTIONS) {
            kovo_monitor_store_object(EG(exception));
        }
    } else {
        if (!kovo_monitor_store_record_start(returnType)) {
            return;
        }
        startStamps(returnType);
        kovo_monitor_store_pointer(call);
        if (returnValue) {
            kovo_monitor_store_kval(returnValue);
        }
    }
    kovo_monitor_store_record_end();
}

// The line of the user code that made an internal call: the call's own
// frame is the current one while it runs.
void storeInternalCallSite(kovo_execute_data *execute_data)
{
    if (!(KMOG(trace_options) & KCT_TRACE_SOURCE_LINES)) {
        return;
    }
    kovo_execute_data *site = EG(current_execute_data);
    if (site == execute_data) {
        site = execute_data->prev_execute_data;
    }
    if (site && site->func && KOVO_USER_CODE(site->func->type) && site->opline && site->func->op_array.filename) {
        kovo_monitor_store_lineno(site->func->op_array.filename->val, int32_t(site->opline->lineno));
    }
}

// The call record of a frame: the function, the call site's line, `this`
// (a method of a class) and the arguments. Null when it was not written.
kovo_monitor_checkpoint_hdr *writeCallRecord(kovo_execute_data *execute_data, bool internal)
{
    kovo_function *func = execute_data->func;
    kval args;
    kovo_get_function_args(execute_data, &args);
    kovo_monitor_checkpoint_hdr *call = kovo_monitor_store_record_start(TIME_FUNCTION_CALL);
    if (call) {
        startStamps(TIME_FUNCTION_CALL);
        kovo_monitor_store_pointer(func);
        if (internal) {
            storeInternalCallSite(execute_data);
        } else {
            kovo_monitor_store_called_from_lineno(execute_data);
        }
        if (KMOG(trace_options) & KCT_TRACE_ARGUMENTS) {
            if (hasThis(execute_data) && (!internal || func->common.scope)) {
                kovo_monitor_store_set_type(call, TIME_METHOD_CALL);
                kovo_monitor_store_kval(&execute_data->This);
            }
            kovo_monitor_store_args(&args);
        }
        kovo_monitor_store_record_end();
        if (KMOG(buffer_full)) {
            call = nullptr;
        }
    }
    kovo_val_release(&args);
    return call;
}

void traceFunction(kovo_execute_data *execute_data)
{
    kovo_function *func = execute_data->func;
    const uint32_t flags = func->common.fn_flags;
    if (KMOG(lite_trace)) {
        // Lite mode keeps a per-function profile, not records.
        if ((KMOG(trace_options) & KCT_TRACE_USER_FUNCTIONS) && !(flags & Trampoline)) {
            const int opened = calltrace_before_user_function(func);
            callPrevious(execute_data);
            if (KMOG(lite_trace) && opened) {
                calltrace_after_user_function(func);
            }
        } else {
            callPrevious(execute_data);
        }
        return;
    }
    if (!(KMOG(trace_options) & KCT_TRACE_USER_FUNCTIONS) || (flags & (KOVO_ACC_CLOSURE | Trampoline))) {
        callPrevious(execute_data);
        return;
    }
    kval *returnSlot = execute_data->return_value;
    kovo_monitor_checkpoint_hdr *call = writeCallRecord(execute_data, false);
    callPrevious(execute_data);
    if (KMOG(lite_trace) || !call) {
        return;
    }
    const bool storeValue = (KMOG(trace_options) & KCT_TRACE_RETURN_VALUES) && returnSlot
                            && !(flags & (KOVO_ACC_CTOR | KOVO_ACC_DTOR | KOVO_ACC_GENERATOR));
    writeCallExit(call, TIME_FUNCTION_RETURN, TIME_FUNCTION_EXCEPTION, storeValue ? returnSlot : nullptr);
}

void traceCode(kovo_execute_data *execute_data)
{
    if (KMOG(lite_trace) || !(KMOG(trace_options) & KCT_TRACE_INCLUDES)) {
        callPrevious(execute_data);
        return;
    }
    kovo_monitor_checkpoint_hdr *include = kovo_monitor_store_record_start(TIME_INCLUDE_CALL);
    if (include) {
        startStamps(TIME_INCLUDE_CALL);
        kovo_monitor_store_called_from_lineno(execute_data);
        kovo_string *file = execute_data->func->op_array.filename;
        kovo_monitor_store_pointer(file ? file->val : nullptr);
        kovo_monitor_store_record_end();
        if (KMOG(buffer_full)) {
            include = nullptr;
        }
    }
    callPrevious(execute_data);
    if (KMOG(lite_trace) || !include) {
        return;
    }
    writeCallExit(include, TIME_INCLUDE_RETURN, TIME_INCLUDE_EXCEPTION, nullptr);
}

void traceFrame(kovo_execute_data *execute_data)
{
    KMOG(level)++;
    if (execute_data->func && execute_data->func->common.function_name) {
        traceFunction(execute_data);
    } else {
        traceCode(execute_data);
    }
    KMOG(level)--;
}

void callTracingCallback()
{
    KMOG(install_tracing_callback) = 0;
    if (!kovo_function_exists("register_event_handler", sizeof("register_event_handler") - 1)) {
        KMOG(never_install_tracing_callback) = 1;
        return;
    }
    kval name, argument, result;
    KVAL_STRINGL(&name, "register_event_handler", sizeof("register_event_handler") - 1);
    KVAL_STRINGL(&argument, "kovo_monitor_trace", sizeof("kovo_monitor_trace") - 1);
    KVAL_UNDEF(&result);
    _call_user_function_ex(nullptr, &name, &result, 1, &argument, 1);
    kovo_val_release(&result);
    kovo_val_release(&argument);
    kovo_val_release(&name);
}

// The outermost execution of the request: a bailout from anywhere inside
// (a fatal error, exit) passes here first, so that the exit is recorded.
void traceOutermost(kovo_execute_data *execute_data)
{
    sigjmp_buf *volatile kept = kovo_get_bailout();
    sigjmp_buf own;
    kovo_set_bailout(&own);
    if (sigsetjmp(own, 0) == 0) {
        traceFrame(execute_data);
    } else {
        kovo_set_bailout(kept);
        writeExitRecord();
        kovo_bailout();
    }
    kovo_set_bailout(kept);
    writeExitRecord();
}

void installHandler(int signal_number, struct sigaction *previous)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = unix_monitor_handle_crash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = alternateStack ? SA_ONSTACK : 0;
    struct sigaction old;
    sigaction(signal_number, &action, &old);
    if (!crashHandlerInstalled) {
        *previous = old;
    }
}

const struct sigaction *previousFor(int signal_number)
{
    switch (signal_number) {
    case SIGSEGV:
        return &origSegvHandler;
    case SIGXFSZ:
        return &origXfszHandler;
    case SIGFPE:
        return &origFpexHandler;
    default:
        return nullptr;
    }
}

// The traced paths, out of line: the hooks themselves stay a check and a
// jump while tracing is off.
__attribute__((noinline)) void traceExecute(kovo_execute_data *execute_data)
{
    if (!EG(current_execute_data)) {
        callPrevious(execute_data);
        return;
    }
    if (KMOG(install_tracing_callback)) {
        callTracingCallback();
    }
    if (KMOG(level) == 0) {
        traceOutermost(execute_data);
    } else {
        traceFrame(execute_data);
    }
}

__attribute__((noinline)) void traceInternal(kovo_execute_data *execute_data, kval *return_value)
{
    kovo_function *func = execute_data->func;
    const uint32_t flags = func ? func->common.fn_flags : 0;
    if (!(flags & KCT_WRAP_MARKER) || (flags & Trampoline)) {
        callPreviousInternal(execute_data, return_value);
        return;
    }
    if (KMOG(lite_trace)) {
        const int opened = calltrace_before_internal_function(func);
        callPreviousInternal(execute_data, return_value);
        if (KMOG(lite_trace) && opened) {
            calltrace_after_internal_function(func);
        }
        return;
    }
    kovo_monitor_checkpoint_hdr *call = writeCallRecord(execute_data, true);
    callPreviousInternal(execute_data, return_value);
    if (!call || KMOG(lite_trace)) {
        return;
    }
    const bool storeValue = (KMOG(trace_options) & KCT_TRACE_RETURN_VALUES) && return_value;
    writeCallExit(call, TIME_FUNCTION_RETURN, TIME_FUNCTION_EXCEPTION, storeValue ? return_value : nullptr);
}

} // namespace

void monitor_execute_ex(kovo_execute_data *execute_data)
{
    if (__builtin_expect(!tracing(), 1)) {
        next_execute_ex(execute_data);
        return;
    }
    traceExecute(execute_data);
}

void monitor_execute_internal(kovo_execute_data *execute_data, kval *return_value)
{
    if (__builtin_expect(!(KMOG(trace_options) & KCT_TRACE_INTERNAL_FUNCTIONS), 1)) {
        next_execute_internal(execute_data, return_value);
        return;
    }
    traceInternal(execute_data, return_value);
}

void tracing_error_cb(int type, const char *error_filename, const uint32_t error_lineno, const char *format,
                      va_list args)
{
    if ((KMOG(trace_options) & KCT_TRACE_ERRORS) && KMOG(reporting_buffer)) {
        char message[1024];
        memset(message, 0, sizeof message);
        va_list copy;
        va_copy(copy, args);
        int formatted = vsnprintf(message, 1023, format, copy);
        va_end(copy);
        if (formatted < 0) {
            formatted = 0;
        }
        if (kovo_monitor_store_record_start(TIME_SCRIPT_ERROR)) {
            startStamps(TIME_SCRIPT_ERROR);
            // A line section only when the error names the very file text of
            // the code that runs (or is being compiled).
            const char *codeFile = nullptr;
            kovo_execute_data *frame = EG(current_execute_data);
            if (frame && frame->func) {
                if (KOVO_USER_CODE(frame->func->type) && frame->func->op_array.filename) {
                    codeFile = frame->func->op_array.filename->val;
                }
            } else if (CG(compiled_filename)) {
                codeFile = CG(compiled_filename)->val;
            }
            if (codeFile && codeFile == error_filename) {
                kovo_monitor_store_lineno(error_filename, int32_t(error_lineno));
            }
            kovo_monitor_store_int32(int32_t(type));
            const size_t stored = size_t(formatted < 1023 ? formatted : 1023) + 1;
            kovo_monitor_store_add(message, stored);
            kovo_monitor_store_record_end();
        }
    }
    if (orig_error_cb) {
        orig_error_cb(type, error_filename, error_lineno, format, args);
    }
}

void kct_install_error_cb(void)
{
    orig_error_cb = kovo_error_cb;
    kovo_error_cb = tracing_error_cb;
}

void kct_install_execute_hooks(void)
{
    orig_execute_ex = kovo_execute_ex;
    next_execute_ex = orig_execute_ex ? orig_execute_ex : execute_ex;
    kovo_execute_ex = monitor_execute_ex;
    orig_execute_internal = kovo_execute_internal;
    next_execute_internal = orig_execute_internal ? orig_execute_internal : execute_internal;
    kovo_execute_internal = monitor_execute_internal;
}

void kct_restore_hooks(void)
{
    if (kovo_execute_ex == monitor_execute_ex) {
        kovo_execute_ex = orig_execute_ex;
    }
    if (kovo_execute_internal == monitor_execute_internal) {
        kovo_execute_internal = orig_execute_internal;
    }
    if (kovo_error_cb == tracing_error_cb) {
        kovo_error_cb = orig_error_cb;
    }
}

void calltrace_install_segv_handler(void)
{
    kovo_trace_log(KCT_LOG_NOTICE, "Installing signal handler");
    if (!alternateStack) {
        // Allocated here, never inside the handler.
        const size_t size = SIGSTKSZ > 65536 ? size_t(SIGSTKSZ) : 65536;
        alternateStack = malloc(size);
        if (alternateStack) {
            stack_t stack;
            memset(&stack, 0, sizeof stack);
            stack.ss_sp = alternateStack;
            stack.ss_size = size;
            if (sigaltstack(&stack, nullptr) != 0) {
                free(alternateStack);
                alternateStack = nullptr;
            }
        }
    }
    installHandler(SIGSEGV, &origSegvHandler);
    installHandler(SIGXFSZ, &origXfszHandler);
    installHandler(SIGFPE, &origFpexHandler);
    crashHandlerInstalled = true;
}

// Runs inside the signal: only appends to the preallocated buffer, reads the
// clock and hands the buffer to the signal-safe dump; no allocation, no
// stdio, no log line.
void unix_monitor_handle_crash(int signal_number)
{
    if (KMOG(trace_options) & KCT_TRACE_DUMP_SEGV) {
        KMOG(trace_options) &= ~KCT_TRACE_DUMP_SEGV;
        if (KMOG(dump_reason) < KCT_DUMP_REASON_SIGNAL) {
            KMOG(dump_reason) = KCT_DUMP_REASON_SIGNAL;
        }
        if (kovo_monitor_store_record_start(TIME_CRASH)) {
            if (KMOG(trace_options) & KCT_TRACE_TIME) {
                kovo_monitor_store_timestamp();
            }
            kovo_monitor_store_record_end();
        }
        monitor_crash_dump();
    }
    const struct sigaction *previous = previousFor(signal_number);
    if (previous && !(previous->sa_flags & SA_SIGINFO) && previous->sa_handler == SIG_IGN) {
        return;
    }
    if (previous && (previous->sa_flags & SA_SIGINFO) && previous->sa_sigaction) {
        previous->sa_sigaction(signal_number, nullptr, nullptr);
        return;
    }
    if (previous && previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN && previous->sa_handler) {
        previous->sa_handler(signal_number);
        return;
    }
    // The default action: put it back and raise the signal again, so that
    // the process ends by it as it would have without tracing.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}
