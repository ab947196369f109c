/*
 * Wraps one watched function's calls between initialize() before the call and report() after it.
 * The first initialize() stores the record and sorts the function into flags; later ones only
 * restart the clock, so report() relies on flags and start time left by the call before. The
 * statistics and toolbar pointers are shared by all reporters and fetched on first use. A failed
 * call may run the error resolver twice before its text goes to the record's callback.
 */
#include "WatchedFunctionReporter.h"

#include "FunctionWatchInfo.h"
#include "KMFunctionErrorResolver.h"
#include "KMStatistics.h"
#include "KReqbar.h"
#include "MonitorExtGlobals.h"
#include "MonitorWrap.h"
#include "kovo_request.h"

KMStatistics* WatchedFunctionReporter::_stats = nullptr;
KReqbar* WatchedFunctionReporter::_reqbar = nullptr;

namespace {

// Copies the bytes, so the names don't depend on the engine's string; a null string gives an empty
// array.
QByteArray bytesOf(const kovo_string* s)
{
    return s ? QByteArray(s->val, int(s->len)) : QByteArray();
}

/// The argument mode of a recipe, swapped after a try that found no text.
void flipArgumentMode(FunctionErrorResolveData* data)
{
    if (data->_type & FunctionErrorResolveData::RESOLVE_BY_RES)
        data->_type = (data->_type & ~FunctionErrorResolveData::RESOLVE_BY_RES) | FunctionErrorResolveData::RESOLVE_BY_ARG;
    else if (data->_type & FunctionErrorResolveData::RESOLVE_BY_ARG)
        data->_type = (data->_type & ~FunctionErrorResolveData::RESOLVE_BY_ARG) | FunctionErrorResolveData::RESOLVE_BY_RES;
}

bool isText(const kval* v)
{
    return KV_TYPE(v) == KOVO_IS_STRING && KV_STRLEN(v) > 0;
}

} // namespace

void WatchedFunctionReporter::resetStatics()
{
    _stats = nullptr;
    _reqbar = nullptr;
}

// Reads _reportData, so it may be called only after initialize() has set it. Both initialize() and
// report() ask it, which keeps _start and the elapsed time in step.
bool WatchedFunctionReporter::timed() const
{
    return (_flags & (DB_FUNCTION | NETWORK_FUNCTION)) || (_reportData->watch_type & FunctionWatchInfo::WATCH_FUNC_TIME);
}

void WatchedFunctionReporter::initialize(kovo_monitor_event_report_data* reportData, kovo_execute_data* execute_data)
{
    if (!(_flags & INITIALIZED)) {
        _reportData = reportData;
        _flags = INITIALIZED;
        const kovo_function* func = execute_data->func;
        _scope = func->common.scope ? bytesOf(func->common.scope->name) : QByteArray();
        _functionName = bytesOf(func->common.function_name);
        if (!_reqbar)
            _reqbar = KReqbar::instance();
        if (!_stats)
            _stats = KMStatistics::instance();
        if (_stats->_collectStatistics)
            _flags |= COLLECTING;
        // The tests exclude one another in this order: a function known as both database and
        // network counts as database only.
        if (func->type == KOVO_INTERNAL_FUNCTION && (_flags & COLLECTING)) {
            if (_functionName == "session_start")
                _flags |= SESSION_START;
            else if (_stats->isDbFunction(_scope, _functionName))
                _flags |= DB_FUNCTION;
            else if (_stats->isNetworkFunction(_scope, _functionName))
                _flags |= NETWORK_FUNCTION;
        }
    }
    if (_flags & DB_FUNCTION)
        _reqbar->currentRequest()->setDbTimingInProgress(true);
    if (timed())
        kovo_monitor_get_time(&_start);
}

void WatchedFunctionReporter::report(kval* returnValue)
{
    kovo_monitor_timestamp elapsed{0, 0};
    if (timed()) {
        kovo_monitor_timestamp now;
        kovo_monitor_get_time(&now);
        elapsed = kovo_monitor_elapsed(_start, now);
    }
    if (_flags & DB_FUNCTION) {
        _stats->reportDatabaseTime(elapsed);
        _reqbar->currentRequest()->setDbTimingInProgress(false);
    } else if (_flags & NETWORK_FUNCTION) {
        _stats->reportNetworkTime(elapsed);
    }
    if (_reportData->report_long_func && (_reportData->watch_type & FunctionWatchInfo::WATCH_FUNC_TIME))
        _reportData->report_long_func(kovo_monitor_to_ms(elapsed));

    // Only a return of exactly false or a pending exception is a failure; 0, null or an empty
    // string is not.
    const bool failed = EG(exception) || (returnValue && KV_TYPE(returnValue) == KOVO_IS_FALSE);
    if ((_reportData->watch_type & FunctionWatchInfo::WATCH_FUNC_RES) && gMonitorConfig.event_kovo_error_silence_flag == 0
        && failed) {
        kval text;
        KVAL_UNDEF(&text);
        FunctionErrorResolveData* data = _reportData->error_resolve_data;
        if (data && data->_isValid) {
            // The resolver calls PHP functions: a pending exception waits meanwhile.
            kovo_object* pending = EG(exception);
            EG(exception) = nullptr;
            kval firstArg;
            kovo_get_function_arg_at(EG(current_execute_data), 0, &firstArg);
            errorResolver.exec(data, returnValue, &firstArg, &text);
            if (!isText(&text)) {
                // The swap stays in the record: a recipe that starts by result and finds no text
                // is tried by argument now, and the next failure starts by argument.
                flipArgumentMode(data);
                kovo_val_release(&text);
                KVAL_UNDEF(&text);
                errorResolver.exec(data, returnValue, &firstArg, &text);
            }
            kovo_val_release(&firstArg);
            // An exception raised by the resolver's own calls is released here, so that only the
            // one pending before them is put back.
            if (EG(exception)) {
                kval raised;
                KVAL_OBJ(&raised, EG(exception));
                kovo_val_release(&raised);
            }
            EG(exception) = pending;
        }
        if (_reportData->report_error_func)
            _reportData->report_error_func(KV_TYPE(&text) == KOVO_IS_STRING ? KV_STRVAL(&text) : nullptr);
        // Released only after the callback, which was given a pointer into this string.
        kovo_val_release(&text);
    }
    // The session id is read after the call, because session_start is what sets it.
    if ((_flags & SESSION_START) && PS(id))
        _stats->reportSessionStarted(bytesOf(PS(id)));
}
