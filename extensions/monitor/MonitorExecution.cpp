/*
 * Wraps the engine's function execution and output so that watched functions, slow requests,
 * memory use and output size can be reported. A record in a function's reserved slot holds its
 * watch type and reporter: for PHP functions it is made on the first call and freed by
 * monitor_execution_free_request_records, for internal functions
 * kovo_monitor_initialize_internal_functions makes it beforehand. The execute hooks start the
 * record's reporter, run the original and then report. monitor_execution_start_request resets the
 * request's counters, the write hook adds to them and monitor_execution_stop_request turns them
 * into events. The state is global and without locks.
 */
#include "MonitorExecution.h"

#include "FunctionWatchInfo.h"
#include "KMFunctionErrorResolver.h"
#include "KException.h"
#include "KMPhpEventDataExtractor.h"
#include "KMPhpEventsReporter.h"
#include "KMRequestStatEntryResult.h"
#include "KMRequestsStatContainer.h"
#include "KMStatistics.h"
#include "KMonitorExtMgr.h"
#include "MonitorClock.h"
#include "MonitorExtGlobals.h"
#include "MonitorLog.h"
#include "MonitorWrap.h"
#include "WatchedFunctionReporter.h"
#include "kovo_monitor_sapi.h"

#include <QtCore/QList>

#include <memory>
#include <string.h>
#include <unordered_map>

namespace {

void (*orig_execute)(kovo_execute_data*) = nullptr;
void (*orig_execute_internal)(kovo_execute_data*, kval*) = nullptr;
kovo_sapi_write_t kovo_monitor_orig_write = nullptr;
// Owns the records of PHP functions. The slots in the op arrays hold plain pointers to them, so
// list and slots must be cleared together.
QList<kovo_monitor_event_report_data*> gReportDataList;

// A marker, not a record: a slot must be compared with it before it is cast and used.
void* const NeverWatched = reinterpret_cast<void*>(-1);

QByteArray bytesOf(const kovo_string* s)
{
    return s ? QByteArray(s->val, int(s->len)) : QByteArray();
}

// Gives the form in which watch types are looked up: "Mailer" and "Send" become "mailer::send", a
// plain function just its name. Lower case fits PHP, where function names ignore case.
QByteArray lowerName(const QByteArray& scope, const QByteArray& function)
{
    return (scope.isEmpty() ? function : scope + "::" + function).toLower();
}

qint32 watchTypeOf(const QByteArray& name)
{
    bool isDisabled = false;
    return kovo_monitor_get_watch_type(name.constData(), size_t(name.size()), isDisabled);
}

// Settles a record's watch type, so later calls skip the lookup by name. The function comes from
// the engine's current frame, or from execute_data if that frame or its function is missing.
// Overloaded functions don't have their name read from the structure; the engine is asked for the
// active one. The error resolver is matched by the bare function name, without its class.
void initializeReportData(kovo_monitor_event_report_data* data, kovo_execute_data* execute_data)
{
    const kovo_function* func = EG(current_execute_data) ? EG(current_execute_data)->func : execute_data->func;
    if (!func)
        func = execute_data->func;
    QByteArray scope, name;
    if (func->type != KOVO_OVERLOADED_FUNCTION && func->type != KOVO_OVERLOADED_FUNCTION_TEMPORARY) {
        if (func->common.scope && func->common.scope->name && func->common.scope->name->len)
            scope = bytesOf(func->common.scope->name);
        name = bytesOf(func->common.function_name);
    } else {
        const char* active = get_active_function_name();
        name = active ? QByteArray(active) : QByteArray();
    }
    data->watch_type = watchTypeOf(lowerName(scope, name));
    data->report_error_func = report_function_error_event;
    data->report_long_func = report_function_slow_exec_event;
    data->error_resolve_data = errorResolver.getMatchingResolveData(bytesOf(execute_data->func->common.function_name));
}

kovo_monitor_event_report_data* getFunctionReportData(kovo_execute_data* execute_data)
{
    kovo_op_array* op = &execute_data->func->op_array;
    // A reference, so the assignment below stores the new record in the op array itself, where the
    // next call finds it.
    void*& slot = op->reserved[_monitorResourceId];
    if (slot)
        return static_cast<kovo_monitor_event_report_data*>(slot);
    kovo_monitor_event_report_data* data = new kovo_monitor_event_report_data;
    data->op_array = op;
    gReportDataList.append(data);
    slot = data;
    return data;
}

// Runs a PHP function, and reports on it if it is watched. Code without a function name, such as a
// script's top level, goes straight to the original. The test of _monitorResourceId must stay
// ahead of the one that uses it as an index. A record starts as WATCH_UNKNOWN and is decided on
// the first call; WATCH_NONE then makes later calls cheap.
void kovo_monitor_execute_5_5(kovo_execute_data* execute_data)
{
    kovo_function* func = execute_data->func;
    if (gMonitorRequestContext.requestInitialized != 1 || !gMonitorConfig.monitor_active || !func
        || !func->common.function_name || _monitorResourceId < 0
        || (func->common.fn_flags & KOVO_ACC_CALL_VIA_TRAMPOLINE)
        || func->op_array.reserved[_monitorResourceId] == NeverWatched) {
        orig_execute(execute_data);
        return;
    }
    kovo_monitor_event_report_data* data = getFunctionReportData(execute_data);
    if (data->watch_type == FunctionWatchInfo::WATCH_UNKNOWN)
        initializeReportData(data, execute_data);
    if (data->watch_type == FunctionWatchInfo::WATCH_NONE) {
        orig_execute(execute_data);
        return;
    }
    data->_reporter.initialize(data, execute_data);
    // When the caller drops the result, return_value is null and there would be nothing to
    // inspect. A temporary then takes the result, and the frame gets its null back after the call.
    // It starts undefined so that the release below has a valid value even if it was never used.
    kval temporary;
    KVAL_UNDEF(&temporary);
    kval* inspected = execute_data->return_value;
    if (!inspected && data->watch_type != 0) {
        execute_data->return_value = &temporary;
        orig_execute(execute_data);
        execute_data->return_value = nullptr;
        inspected = &temporary;
    } else {
        orig_execute(execute_data);
    }
    // The report is made with the finished function as the current frame, so that what looks at
    // the engine's frame finds that function and not its caller. The old frame is put back
    // afterwards.
    kovo_execute_data* current = EG(current_execute_data);
    EG(current_execute_data) = execute_data;
    data->_reporter.report(inspected);
    kovo_val_release(&temporary);
    EG(current_execute_data) = current;
}

// The engine leaves its hook null when nobody has set one, so the standard function is called
// directly.
void callInternal(kovo_execute_data* execute_data, kval* return_value)
{
    if (orig_execute_internal)
        orig_execute_internal(execute_data, return_value);
    else
        execute_internal(execute_data, return_value);
}

// Makes no records itself: an empty slot means the function was passed over by
// kovo_monitor_initialize_internal_functions, and the call goes straight through. The result lands
// in return_value, so no temporary is needed here.
void kovo_monitor_execute_internal(kovo_execute_data* execute_data, kval* return_value)
{
    kovo_function* func = execute_data->func;
    void* slot = func && _monitorResourceId >= 0 ? func->internal_function.reserved[_monitorResourceId] : nullptr;
    if (!gMonitorConfig.monitor_active || !slot || !func->common.function_name
        || (func->common.fn_flags & KOVO_ACC_CALL_VIA_TRAMPOLINE)) {
        callInternal(execute_data, return_value);
        return;
    }
    kovo_monitor_event_report_data* data = static_cast<kovo_monitor_event_report_data*>(slot);
    if (data->watch_type == FunctionWatchInfo::WATCH_UNKNOWN)
        initializeReportData(data, execute_data);
    if (data->watch_type == FunctionWatchInfo::WATCH_NONE) {
        callInternal(execute_data, return_value);
        return;
    }
    data->_reporter.initialize(data, execute_data);
    callInternal(execute_data, return_value);
    kovo_execute_data* current = EG(current_execute_data);
    EG(current_execute_data) = execute_data;
    data->_reporter.report(return_value);
    EG(current_execute_data) = current;
}

size_t kovo_monitor_write_cb(const char* str, size_t str_length)
{
    // Counts the bytes handed over, not the number the original handler says it wrote.
    gMonitorRequestContext.output_size += str_length;
    if (!gMonitorConfig.discount_writes)
        return kovo_monitor_orig_write(str, str_length);
    kovo_monitor_timestamp before, after;
    kovo_monitor_get_time(&before);
    const size_t written = kovo_monitor_orig_write(str, str_length);
    kovo_monitor_get_time(&after);
    // The wall clock can be set back during a write; such a pair of stamps is dropped, as a
    // negative duration would spoil write_time.
    if (after.tv_sec > before.tv_sec || (after.tv_sec == before.tv_sec && after.tv_usec > before.tv_usec))
        kovo_monitor_accumulate(&gMonitorRequestContext.write_time, kovo_monitor_elapsed(before, after));
    return written;
}

// Records of internal functions, kept across rules reloads: a reload makes
// each of them undecided again instead of allocating new ones. The table owns
// them, so a process whose monitor was switched off before shutdown frees them too.
std::unordered_map<kovo_function*, std::unique_ptr<kovo_monitor_event_report_data>> s_internalRecords;
int s_newInternalRecords = 0;

// Gives records to the internal functions of one table. A function with no watch rule still gets
// one if it is session_start or a database or network function; otherwise its slot is emptied,
// which also undoes an earlier rule. A record no longer in use stays in s_internalRecords and can
// be taken up again.
void initializeInternalFunctionsOf(const kovo_hash_table* table)
{
    kovo_function* func;
    KOVO_HASH_FOREACH_PTR(table, func) {
        if (!func || func->type != KOVO_INTERNAL_FUNCTION || !func->common.function_name)
            continue;
        const QByteArray scope = func->common.scope ? bytesOf(func->common.scope->name) : QByteArray();
        const QByteArray name = bytesOf(func->common.function_name);
        const qint32 watch = watchTypeOf(lowerName(scope, name));
        void*& slot = func->internal_function.reserved[_monitorResourceId];
        if (watch == FunctionWatchInfo::WATCH_NONE && name != "session_start") {
            KMStatistics* stats = KMStatistics::instance();
            if (!stats->isDbFunction(scope, name) && !stats->isNetworkFunction(scope, name)) {
                slot = nullptr;
                continue;
            }
        }
        std::unique_ptr<kovo_monitor_event_report_data>& record = s_internalRecords[func];
        if (record) {
            *record = kovo_monitor_event_report_data();
        } else {
            record.reset(new kovo_monitor_event_report_data);
            ++s_newInternalRecords;
        }
        // The slot points at the record on the heap, which doesn't move when the map grows.
        slot = record.get();
    } KOVO_HASH_FOREACH_END();
}

// Requests that differ only in their query share one statistics entry: "/shop/list?page=2" gives
// "/shop/list". An empty result means there is no key, and the caller then skips the statistics.
QByteArray uriKey()
{
    KMPhpEventsReporter* reporter = KMPhpEventsReporter::s_phpEventsReporter;
    KMPhpEventDataExtractor* extractor =
        reporter ? dynamic_cast<KMPhpEventDataExtractor*>(reporter->getEventDataExtractor()) : nullptr;
    if (!extractor)
        return QByteArray();
    const QByteArray uri = extractor->getUri();
    const int question = uri.indexOf('?');
    return question < 0 ? uri : uri.left(question);
}

} // namespace

// The originals are saved before the hooks go in, as the hooks call them. With the monitor
// inactive the execute hooks are left out, but the write hook is still installed.
void monitor_execution_startup()
{
    orig_execute = kovo_execute_ex;
    orig_execute_internal = kovo_execute_internal;
    if (gMonitorConfig.monitor_active) {
        kovo_execute_internal = kovo_monitor_execute_internal;
        kovo_execute_ex = kovo_monitor_execute_5_5;
    }
    kovo_monitor_orig_write = kovo_output_replace_handler(kovo_monitor_write_cb);
}

void monitor_execution_shutdown()
{
    kovo_output_replace_handler(kovo_monitor_orig_write);
    for (const auto& entry : s_internalRecords) {
        // A slot is cleared only if it still points to this record. This must come before the
        // records are freed, or the function would keep a dangling pointer.
        if (_monitorResourceId >= 0 && entry.first->internal_function.reserved[_monitorResourceId] == entry.second.get())
            entry.first->internal_function.reserved[_monitorResourceId] = nullptr;
    }
    s_internalRecords.clear();
    WatchedFunctionReporter::resetStatics();
}

void kovo_monitor_initialize_internal_functions()
{
    if (_monitorResourceId < 0)
        return;
    s_newInternalRecords = 0;
    if (CG(function_table))
        initializeInternalFunctionsOf(CG(function_table));
    // Methods aren't in the global function table; each class has a table of its own.
    if (CG(class_table)) {
        kovo_class_entry* ce;
        KOVO_HASH_FOREACH_PTR(CG(class_table), ce) {
            if (ce)
                initializeInternalFunctionsOf(&ce->function_table);
        } KOVO_HASH_FOREACH_END();
    }
    KLOG(MON_LOG, KDebug::KDBG2) << "Internal functions with records:" << s_internalRecords.size() << "new:"
                                 << s_newInternalRecords;
}

// Code without a name counts as needing the wrap, and isDisabled is then left as the caller set
// it.
bool kovo_monitor_is_wrap_needed(kovo_op_array* op_array, bool& isDisabled)
{
    if (!op_array || !op_array->function_name)
        return true;
    const QByteArray scope = op_array->scope ? bytesOf(op_array->scope->name) : QByteArray();
    const QByteArray name = lowerName(scope, bytesOf(op_array->function_name));
    return kovo_monitor_get_watch_type(name.constData(), size_t(name.size()), isDisabled)
        != FunctionWatchInfo::WATCH_NONE;
}

// Must run while the op arrays still exist, since each record's op_array is read to clear its
// slot. Once the slots are empty, the next call of such a function makes a new record.
void monitor_execution_free_request_records()
{
    for (kovo_monitor_event_report_data* data : gReportDataList) {
        if (data->op_array && _monitorResourceId >= 0 && data->op_array->reserved[_monitorResourceId] == data)
            data->op_array->reserved[_monitorResourceId] = nullptr;
        delete data;
    }
    gReportDataList.clear();
}

void monitor_execution_start_request()
{
    gMonitorRequestContext.output_size = 0;
    gMonitorRequestContext.write_time = kovo_monitor_timestamp{0, 0};
    KMPhpEventsReporter* reporter = KMPhpEventsReporter::s_phpEventsReporter;
    // The start stamp is taken only when slow requests are reported;
    // monitor_execution_stop_request reads it under the same bit.
    if (reporter && (reporter->getConfiguration()._enabledEventTypesBM & KMonitorDefines::ETBM_REQUEST_SLOW_EXEC))
        kovo_monitor_get_time(&gMonitorRequestContext.request_start_time);
}

// Peak memory in whole KB: 1536 bytes give 1. If the engine reports no peak, memory_usage stands
// in, which monitor_execution_stop_request fills in its slow-request branch, so that branch has to
// run first.
double kovo_monitor_check_memory()
{
    size_t peak = kovo_memory_peak_usage(0);
    if (peak == 0)
        peak = gMonitorRequestContext.memory_usage;
    return double(peak / 1024);
}

// Sends the request's absolute events first, then logs its figures under its URI and sends the
// events relative to the averages. A figure whose own event is off stays 0.
void monitor_execution_stop_request()
{
    KMPhpEventsReporter* reporter = KMPhpEventsReporter::s_phpEventsReporter;
    if (!gMonitorConfig.monitor_active || !reporter)
        return;
    const quint64 mask = reporter->getConfiguration()._enabledEventTypesBM;
    double execTime = 0.0, memory = 0.0;
    if (mask & KMonitorDefines::ETBM_REQUEST_SLOW_EXEC) {
        kovo_monitor_get_time(&gMonitorRequestContext.last_exec_stamp);
        gMonitorRequestContext.memory_usage = kovo_memory_usage(0);
        kovo_monitor_timestamp elapsed =
            kovo_monitor_elapsed(gMonitorRequestContext.request_start_time, gMonitorRequestContext.last_exec_stamp);
        // Takes the time spent in writes off the total, so a slow client doesn't make the request
        // look slow: 1 s 200000 us less 0 s 300000 us leaves 900 ms.
        if (gMonitorConfig.discount_writes)
            elapsed = kovo_monitor_elapsed(gMonitorRequestContext.write_time, elapsed);
        execTime = double(kovo_monitor_to_ms(elapsed));
        reporter->reportRequestSlowExecEvent(long(execTime));
    }
    // Kept with its fraction for the statistics, so 1536 bytes count as 1.5 KB; the report further
    // down drops the fraction.
    const double outputSize = double(gMonitorRequestContext.output_size) * (1.0 / 1024);
    if (mask & KMonitorDefines::ETBM_REQUEST_LARGE_MEM_USAGE) {
        memory = kovo_monitor_check_memory();
        reporter->reportRequestLargeMemUsage(long(memory));
    }
    const quint64 relative = KMonitorDefines::ETBM_REQUEST_SLOW_EXEC | KMonitorDefines::ETBM_REQUEST_LARGE_MEM_USAGE
        | KMonitorDefines::ETBM_REQUEST_RELATIVE_LARGE_OUT_SIZE;
    if (!(mask & relative))
        return;
    const QByteArray key = uriKey();
    if (key.isEmpty())
        return;
    KMRequestsStatContainer* container = nullptr;
    try {
        container = KMonitorExtMgr::getInstance()->getRequestsStatContainer();
    } catch (const KException&) {
        // Without a container the request goes unlogged, and the exception doesn't escape into the
        // engine.
        return;
    }
    // One call both adds this request to the entry and returns the averages and the percentage
    // changes that the three reports below need.
    const KMRequestStatEntryResult result =
        container->logRequestStat(key.constData(), quint64(key.size()), execTime, memory, outputSize,
                                  qint64(gMonitorDirectives.requests_statistics_warmup_requests));
    reporter->reportRequestRelativeSlowExecEvent(long(execTime), result._reqStatEntry.getAvgExecTime(),
                                                 result._execTimeChangePercent);
    reporter->reportRequestRelativeLargeMemUsage(long(memory), result._reqStatEntry.getAvgMemoryUsage(),
                                                 result._memoryUsageChangePercent);
    reporter->reportRequestRelativeLargeOutSize(long(outputSize), result._reqStatEntry.getAvgOutputSize(),
                                                result._outputSizeChangePercent);
}
