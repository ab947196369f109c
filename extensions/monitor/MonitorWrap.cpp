/*
 * Keeps one entry per watched function name or pattern and answers, for a function about to be
 * hooked, which watch types apply. Start-up fills the table from the statistics' network prefixes,
 * then the slow list, then the error list, all through enter(). A lookup tries the exact name
 * first and walks the patterns in entry order only when that misses. A reset disables entries
 * without removing them, and shutdown empties both containers.
 */
#include "MonitorWrap.h"

#include "KMEventRulesSetMgr.h"
#include "KMFunctionErrorResolver.h"
#include "KMPhpEventsReporter.h"
#include "KMStatistics.h"
#include "MonitorExecution.h"
#include "MonitorLog.h"

#include <QtCore/QHash>

#include <memory>
#include <vector>

KMFunctionErrorResolver errorResolver;

namespace {

// Every entry in the order entered, for the pattern walk; the list owns them.
// Exact names by key, pointing into the list.
std::vector<std::unique_ptr<FunctionWatchInfo>> s_entries;
QHash<QByteArray, FunctionWatchInfo*> s_byName;

// Sorted because a QSet has no stable order, so the same rules give the same log line; an empty
// set gives "()".
QByteArray joined(const QSet<QByteArray>& names)
{
    QList<QByteArray> list = names.values();
    std::sort(list.begin(), list.end());
    QByteArray text;
    for (const QByteArray& name : list)
        text += (text.isEmpty() ? "" : ", ") + name;
    return "(" + text + ")";
}

void enter(QByteArray name, qint32 watch_type)
{
    // Keys carry no leading backslash and are lower-cased: "\Foo\Bar" is stored as "foo\bar".
    if (name.startsWith('\\'))
        name.remove(0, 1);
    name = name.toLower();
    FunctionWatchInfo* entry = s_byName.value(name);
    if (entry) {
        // A name listed twice keeps its one entry: a function in both the slow and the error list
        // gets both types added here, and an entry switched off by a reset comes back on.
        entry->setIsEnabled(true);
        entry->addType(watch_type);
        return;
    }
    // Each entry is allocated on its own, so the pointers in s_byName stay valid when the vector
    // grows.
    s_entries.emplace_back(new FunctionWatchInfo(name, watch_type));
    s_byName.insert(name, s_entries.back().get());
}

} // namespace

void kovo_wrap_function_from_list(const QSet<QByteArray>& funcs, qint32 watch_type)
{
    for (const QByteArray& name : funcs)
        enter(name, watch_type);
}

void kovo_wrap_function_from_list(const QList<QByteArray>& funcs, qint32 watch_type)
{
    for (const QByteArray& name : funcs)
        enter(name, watch_type);
}

void wrap_network_funcs_for_stats()
{
    QList<QByteArray> patterns;
    for (const QByteArray& prefix : KMStatistics::instance()->getNetworkFuncsPrefixList())
        patterns.append(prefix + "*");
    kovo_wrap_function_from_list(patterns, FunctionWatchInfo::WATCH_FUNC_STATS_ONLY);
}

void wrap_functions_startup(const char* funcErrorFilename)
{
    if (funcErrorFilename && *funcErrorFilename)
        errorResolver.init(QByteArray(funcErrorFilename));
    wrap_network_funcs_for_stats();
    KMEventRulesSetMgr* rules = KMEventRulesSetMgr::get();
    const QSet<QByteArray> slow = rules->getSlowFunctions();
    KLOG(MON_LOG, KDebug::KDBG1) << "Wrapping the following functions for \"slow\":" << joined(slow);
    kovo_wrap_function_from_list(slow, FunctionWatchInfo::WATCH_FUNC_TIME);
    const QSet<QByteArray> failing = rules->getErrorFunctions();
    KLOG(MON_LOG, KDebug::KDBG1) << "Wrapping the following functions for \"error\":" << joined(failing);
    kovo_wrap_function_from_list(failing, FunctionWatchInfo::WATCH_FUNC_RES);
    kovo_monitor_initialize_internal_functions();
}

void wrap_function_reset()
{
    KLOG(MON_LOG, KDebug::KDBG2) << "Resetting wrapped functions";
    for (const auto& entry : s_entries)
        entry->setIsEnabled(false);
}

qint32 kovo_monitor_get_watch_type(const char* function, size_t length, bool& isDisabled)
{
    const QByteArray name = QByteArray::fromRawData(function, int(length));
    // An exact entry settles the answer even when it is disabled; no pattern is tried after it.
    if (FunctionWatchInfo* entry = s_byName.value(name)) {
        isDisabled = !entry->getIsEnabled();
        if (entry->isRegExp())
            return entry->regexMatches(function) ? entry->getWrapType() : qint32(FunctionWatchInfo::WATCH_NONE);
        return name.startsWith(entry->getNameLowered()) ? entry->getWrapType()
                                                        : qint32(FunctionWatchInfo::WATCH_NONE);
    }
    // The first matching pattern in entry order wins, which is why the order of the calls at
    // start-up matters.
    for (const auto& entry : s_entries) {
        if (entry->isRegExp() && entry->regexMatches(function)) {
            isDisabled = !entry->getIsEnabled();
            return entry->getWrapType();
        }
    }
    return FunctionWatchInfo::WATCH_NONE;
}

void wrap_functions_shutdown()
{
    // The index goes first, since it points into the entries that the next line frees.
    s_byName.clear();
    s_entries.clear();
}

void report_function_slow_exec_event(qint64 execTime)
{
    if (KMPhpEventsReporter* reporter = KMPhpEventsReporter::s_phpEventsReporter)
        reporter->reportFunctionSlowExecEvent(long(execTime));
}

// The text is null when a call failed but no error text was found, and it is passed on as it is.
void report_function_error_event(const char* errorText)
{
    if (KMPhpEventsReporter* reporter = KMPhpEventsReporter::s_phpEventsReporter)
        reporter->reportFunctionErrorEvent(errorText);
}
