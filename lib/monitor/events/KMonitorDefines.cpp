#include "KMonitorDefines.h"

namespace
{
struct NameEntry
{
    const char* name;
    qint32 number;
};

const NameEntry kEventTypes[] = {
    {"custom", KMonitorDefines::ET_CUSTOM},
    {"function-slow-exec", KMonitorDefines::ET_FUNCTION_SLOW_EXEC},
    {"function-error", KMonitorDefines::ET_FUNCTION_ERROR},
    {"request-slow-exec", KMonitorDefines::ET_REQUEST_SLOW_EXEC},
    {"request-relative-slow-exec", KMonitorDefines::ET_REQUEST_RELATIVE_SLOW_EXEC},
    {"request-large-mem-usage", KMonitorDefines::ET_REQUEST_LARGE_MEM_USAGE},
    {"request-relative-large-mem-usage", KMonitorDefines::ET_REQUEST_RELATIVE_LARGE_MEM_USAGE},
    {"request-relative-large-out-size", KMonitorDefines::ET_REQUEST_RELATIVE_LARGE_OUT_SIZE},
    {"kovo-error", KMonitorDefines::ET_KOVO_ERROR},
    {"java-exception", KMonitorDefines::ET_JAVA_EXCEPTION},
    {"jq-job-exec-error", KMonitorDefines::ET_JQ_JOB_EXEC_ERROR},
    {"jq-job-logical-failure", KMonitorDefines::ET_JQ_JOB_LOGICAL_FAILURE},
    {"jq-job-exec-delay", KMonitorDefines::ET_JQ_JOB_EXEC_DELAY},
    {"jq-daemon-high-concurrency", KMonitorDefines::ET_JQ_DAEMON_HIGH_CONCURRENCY_LEVEL},
    {"tracer-write-file-fail", KMonitorDefines::ET_TRACER_FILE_WRITE_FAIL},
    {"ksm-restart-failed", KMonitorDefines::ET_KSM_RESTART_FAILED},
    {"ksm-configuration-mismatch", KMonitorDefines::ET_KSM_CONFIGUATION_MISMATCH},
    {"ksm-node-added-successfully", KMonitorDefines::ET_KSM_NODE_ADDED_SUCCESSFULLY},
    {"ksm-node-removed-successfully", KMonitorDefines::ET_KSM_NODE_REMOVED_SUCCESSFULLY},
    {"ksm-node-is-not-responding", KMonitorDefines::ET_KSM_NODE_IS_NOT_RESPONDING},
    {"ksm-node-disabled", KMonitorDefines::ET_KSM_NODE_DISABLED},
    {"ksm-node-enabled", KMonitorDefines::ET_KSM_NODE_ENABLED},
    {"tracer-dump-truncated", KMonitorDefines::ET_TRACER_FILE_DUMP_TRUNCATED},
    {"apd-deploy-success", KMonitorDefines::ET_DEPL_APP_DEPLOYED_SUCCESSFULLY},
    {"apd-deploy-error", KMonitorDefines::ET_DEPL_APP_DEPLOYED_ERROR},
    {"apd-redeploy-success", KMonitorDefines::ET_DEPL_APP_RE_DEPLOYED_SUCCESSFULLY},
    {"apd-redeploy-error", KMonitorDefines::ET_DEPL_APP_RE_DEPLOYED_ERROR},
    {"apd-remove-success", KMonitorDefines::ET_DEPL_APP_REMOVED_SUCCESSFULLY},
    {"apd-remove-error", KMonitorDefines::ET_DEPL_APP_REMOVED_ERROR},
    {"apd-update-success", KMonitorDefines::ET_DEPL_APP_UPDATE_SUCCESSFULLY},
    {"apd-update-error", KMonitorDefines::ET_DEPL_APP_UPDATE_ERROR},
    {"apd-rollback-success", KMonitorDefines::ET_DEPL_APP_ROLLBACKED_SUCCESSFULLY},
    {"apd-rollback-error", KMonitorDefines::ET_DEPL_APP_ROLLBACKED_ERROR},
};

const NameEntry kSeverities[] = {
    {"normal", KMonitorDefines::ES_NORMAL},
    {"severe", KMonitorDefines::ES_SEVERE},
    {"info", KMonitorDefines::ES_INFO},
};

const NameEntry kPhpErrors[] = {
    {"E_ERROR", KMonitorDefines::EPET_ERROR},
    {"E_WARNING", KMonitorDefines::EPET_WARNING},
    {"E_PARSE", KMonitorDefines::EPET_PARSE},
    {"E_NOTICE", KMonitorDefines::EPET_NOTICE},
    {"E_CORE_ERROR", KMonitorDefines::EPET_CORE_ERROR},
    {"E_CORE_WARNING", KMonitorDefines::EPET_CORE_WARNING},
    {"E_COMPILE_ERROR", KMonitorDefines::EPET_COMPILE_ERROR},
    {"E_COMPILE_WARNING", KMonitorDefines::EPET_COMPILE_WARNING},
    {"E_USER_ERROR", KMonitorDefines::EPET_USER_ERROR},
    {"E_USER_WARNING", KMonitorDefines::EPET_USER_WARNING},
    {"E_USER_NOTICE", KMonitorDefines::EPET_USER_NOTICE},
    {"E_STRICT", KMonitorDefines::EPET_STRICT},
    // The stored name carries a trailing blank; rules files rely on it as it is.
    {"E_RECOVERABLE_ERROR ", KMonitorDefines::EPET_RECOVERABLE_ERROR},
    {"E_DEPRECATED", KMonitorDefines::EPET_DEPRECATED},
    {"E_USER_DEPRECATED", KMonitorDefines::EPET_USER_DEPRECATED},
};

const NameEntry kValueNames[] = {
    {"event-type", KMonitorDefines::VL_EVENT_TYPE},
    {"matched-rule-id", KMonitorDefines::VL_MATCHED_RULE_ID},
    {"severity", KMonitorDefines::VL_EVENT_SEVERITY},
    {"line", KMonitorDefines::VL_LOC_LINE},
    {"error-type", KMonitorDefines::VL_ATT_ERROR_TYPE},
    {"exec-time", KMonitorDefines::VL_ATT_EXEC_TIME},
    {"mem-usage", KMonitorDefines::VL_ATT_MEM_USAGE},
    {"out-size", KMonitorDefines::VL_ATT_OUT_SIZE},
    {"job-skew", KMonitorDefines::VL_ATT_JOB_SKEW},
    {"app-id", KMonitorDefines::VL_APP_ID},
    {"load", KMonitorDefines::VL_ATT_LOAD},
    {"avg-exec-time", KMonitorDefines::VL_ATT_AVG_EXEC_TIME},
    {"exec-time-percent-change", KMonitorDefines::VL_ATT_EXEC_TIME_CHANGE_PERCENT},
    {"avg-mem-usage", KMonitorDefines::VL_ATT_AVG_MEM_USAGE},
    {"mem-usage-percent-change", KMonitorDefines::VL_ATT_MEM_USAGE_CHANGE_PERCENT},
    {"avg-out-size", KMonitorDefines::VL_ATT_AVG_OUT_SIZE},
    {"out-size-percent-change", KMonitorDefines::VL_ATT_OUT_SIZE_CHANGE_PERCENT},
    {"agg-hint", KMonitorDefines::VL_AGG_HINT},
    {"file-name", KMonitorDefines::VL_LOC_FILE_NAME},
    {"function-name", KMonitorDefines::VL_LOC_FUNCTION_NAME},
    {"class", KMonitorDefines::VL_ATT_CLASS},
    {"error-string", KMonitorDefines::VL_ATT_ERROR_STRING},
    {"uri", KMonitorDefines::VL_URI},
    {"reporter-agg-hint", KMonitorDefines::VL_REPORTER_AGG_HINT},
    {"mvc", KMonitorDefines::VL_MVC},
};

const NameEntry kValueDisplayNames[] = {
    {"Event Type", KMonitorDefines::VL_EVENT_TYPE},
    {"Matched Rule-Id", KMonitorDefines::VL_MATCHED_RULE_ID},
    {"Severity", KMonitorDefines::VL_EVENT_SEVERITY},
    {"Line", KMonitorDefines::VL_LOC_LINE},
    {"Error Type", KMonitorDefines::VL_ATT_ERROR_TYPE},
    {"Execution Time", KMonitorDefines::VL_ATT_EXEC_TIME},
    {"Memory Usage", KMonitorDefines::VL_ATT_MEM_USAGE},
    {"Output Size", KMonitorDefines::VL_ATT_OUT_SIZE},
    {"Application ID", KMonitorDefines::VL_APP_ID},
    {"Load", KMonitorDefines::VL_ATT_LOAD},
    {"Average Execution Time", KMonitorDefines::VL_ATT_AVG_EXEC_TIME},
    {"Execution Time Change Percent", KMonitorDefines::VL_ATT_EXEC_TIME_CHANGE_PERCENT},
    {"Average Memory Usage", KMonitorDefines::VL_ATT_AVG_MEM_USAGE},
    {"Memory Usage Change Percente", KMonitorDefines::VL_ATT_MEM_USAGE_CHANGE_PERCENT},
    {"Average Output Size", KMonitorDefines::VL_ATT_AVG_OUT_SIZE},
    {"Output Size Change Percent", KMonitorDefines::VL_ATT_OUT_SIZE_CHANGE_PERCENT},
    {"Aggregation Hint", KMonitorDefines::VL_AGG_HINT},
    {"Function Name", KMonitorDefines::VL_LOC_FUNCTION_NAME},
    {"Class", KMonitorDefines::VL_ATT_CLASS},
    {"Error String", KMonitorDefines::VL_ATT_ERROR_STRING},
    {"URI", KMonitorDefines::VL_URI},
    {"Reporter Agg Hint", KMonitorDefines::VL_REPORTER_AGG_HINT},
    {"MVC", KMonitorDefines::VL_MVC},
};

// The event value that each extra attribute carries, in attribute order.
const KMonitorDefines::EVENT_VALUES_t kExtraAttributeValues[KMonitorDefines::NUM_OF_EVENT_EXTRA_ATTR] = {
    KMonitorDefines::VL_NONE,
    KMonitorDefines::VL_ATT_CLASS,
    KMonitorDefines::VL_ATT_ERROR_STRING,
    KMonitorDefines::VL_ATT_ERROR_TYPE,
    KMonitorDefines::VL_ATT_LOAD,
    KMonitorDefines::VL_ATT_EXEC_TIME,
    KMonitorDefines::VL_ATT_AVG_EXEC_TIME,
    KMonitorDefines::VL_ATT_EXEC_TIME_CHANGE_PERCENT,
    KMonitorDefines::VL_ATT_MEM_USAGE,
    KMonitorDefines::VL_ATT_AVG_MEM_USAGE,
    KMonitorDefines::VL_ATT_MEM_USAGE_CHANGE_PERCENT,
    KMonitorDefines::VL_ATT_OUT_SIZE,
    KMonitorDefines::VL_ATT_AVG_OUT_SIZE,
    KMonitorDefines::VL_ATT_OUT_SIZE_CHANGE_PERCENT,
    KMonitorDefines::VL_NONE,
};

template <size_t N>
void fill(QHash<QByteArray, qint32>& lookup, QHash<qint32, QByteArray>& reverse, const NameEntry (&entries)[N])
{
    for (const NameEntry& entry : entries)
        lookup.insert(QByteArray(entry.name), entry.number);
    // Where two names share a number (request types 3 and 4), the reverse lookup
    // gives the first name of the table, so the answer is the same in every process.
    for (const NameEntry& entry : entries) {
        if (!reverse.contains(entry.number))
            reverse.insert(entry.number, QByteArray(entry.name));
    }
}

QByteArray nameOf(const QHash<qint32, QByteArray>& reverse, qint32 number, const char* unknown)
{
    const auto it = reverse.constFind(number);
    return it == reverse.constEnd() ? QByteArray(unknown) : it.value();
}
} // namespace

QHash<QByteArray, qint32> KMonitorDefines::s_eventTypesLookup;
QHash<qint32, QByteArray> KMonitorDefines::s_eventTypesLookupRev;
QHash<QByteArray, qint32> KMonitorDefines::s_eventSeverityLookup;
QHash<qint32, QByteArray> KMonitorDefines::s_eventSeverityLookupRev;
QHash<QByteArray, qint32> KMonitorDefines::s_eventPhpErrorsLookup;
QHash<qint32, QByteArray> KMonitorDefines::s_eventPhpErrorsLookupRev;
QHash<QByteArray, qint32> KMonitorDefines::s_eventValuesLookup;
QHash<qint32, QByteArray> KMonitorDefines::s_eventValuesLookupRev;
QHash<QByteArray, qint32> KMonitorDefines::s_eventValuesDispLookup;
QHash<qint32, QByteArray> KMonitorDefines::s_eventValuesDispLookupRev;
KMonitorDefines::EVENT_VALUES_t KMonitorDefines::s_EventExtraAtt2Values[NUM_OF_EVENT_EXTRA_ATTR] = {};
KMonitorDefines::EVENT_EXTRA_ATTRIBUTES_t KMonitorDefines::s_EventValue2EventExtraAtt[NUM_OF_EVENT_VALUES] = {};
bool KMonitorDefines::s_bLookupTablesLoaded = false;

void KMonitorDefines::loadLookupTables()
{
    if (s_bLookupTablesLoaded)
        return;
    fill(s_eventTypesLookup, s_eventTypesLookupRev, kEventTypes);
    fill(s_eventSeverityLookup, s_eventSeverityLookupRev, kSeverities);
    fill(s_eventPhpErrorsLookup, s_eventPhpErrorsLookupRev, kPhpErrors);
    fill(s_eventValuesLookup, s_eventValuesLookupRev, kValueNames);
    fill(s_eventValuesDispLookup, s_eventValuesDispLookupRev, kValueDisplayNames);

    for (int attribute = 0; attribute < NUM_OF_EVENT_EXTRA_ATTR; ++attribute)
        s_EventExtraAtt2Values[attribute] = kExtraAttributeValues[attribute];
    for (int value = 0; value < NUM_OF_EVENT_VALUES; ++value)
        s_EventValue2EventExtraAtt[value] = EEA_NONE;
    for (int attribute = 0; attribute < NUM_OF_EVENT_EXTRA_ATTR; ++attribute) {
        const EVENT_VALUES_t value = s_EventExtraAtt2Values[attribute];
        if (value != VL_NONE)
            s_EventValue2EventExtraAtt[value] = static_cast<EVENT_EXTRA_ATTRIBUTES_t>(attribute);
    }
    s_bLookupTablesLoaded = true;
}

void KMonitorDefines::unloadLookupTables()
{
    s_eventTypesLookup.clear();
    s_eventTypesLookupRev.clear();
    s_eventSeverityLookup.clear();
    s_eventSeverityLookupRev.clear();
    for (int attribute = 0; attribute < NUM_OF_EVENT_EXTRA_ATTR; ++attribute)
        s_EventExtraAtt2Values[attribute] = VL_NONE;
    s_bLookupTablesLoaded = false;
}

KMonitorDefines::EVENT_TYPES_t KMonitorDefines::lookupForEventType(const QByteArray& name)
{
    return static_cast<EVENT_TYPES_t>(s_eventTypesLookup.value(name, ET_NONE));
}

QByteArray KMonitorDefines::lookupForEventType(EVENT_TYPES_t type)
{
    return nameOf(s_eventTypesLookupRev, type, "NONE");
}

KMonitorDefines::EVENT_SEVERITY_t KMonitorDefines::lookupForEventSeverity(const QByteArray& name)
{
    return static_cast<EVENT_SEVERITY_t>(s_eventSeverityLookup.value(name, ES_NONE));
}

QByteArray KMonitorDefines::lookupForEventSeverity(EVENT_SEVERITY_t severity)
{
    return nameOf(s_eventSeverityLookupRev, severity, "NONE");
}

KMonitorDefines::EVENT_PHP_ERROR_TYPE_t KMonitorDefines::lookupForPhpErrorType(const QByteArray& name)
{
    return static_cast<EVENT_PHP_ERROR_TYPE_t>(s_eventPhpErrorsLookup.value(name, EPET_NONE));
}

QByteArray KMonitorDefines::lookupForPhpErrorType(EVENT_PHP_ERROR_TYPE_t errorType)
{
    return nameOf(s_eventPhpErrorsLookupRev, errorType, "Unknown");
}

KMonitorDefines::EVENT_VALUES_t KMonitorDefines::lookupForEventValue(const QByteArray& name)
{
    return static_cast<EVENT_VALUES_t>(s_eventValuesLookup.value(name, VL_NONE));
}

QByteArray KMonitorDefines::lookupForEventValue(EVENT_VALUES_t value)
{
    return nameOf(s_eventValuesLookupRev, value, "NONE");
}

QByteArray KMonitorDefines::lookupForDispEventValue(EVENT_VALUES_t value)
{
    return nameOf(s_eventValuesDispLookupRev, value, "NONE");
}

KMonitorDefines::EVENT_VALUES_t KMonitorDefines::lookupForEventValueByEventExtraAttr(EVENT_EXTRA_ATTRIBUTES_t attribute)
{
    if (attribute < EEA_FIRST || attribute >= NUM_OF_EVENT_EXTRA_ATTR)
        return VL_NONE;
    return s_EventExtraAtt2Values[attribute];
}

KMonitorDefines::EVENT_EXTRA_ATTRIBUTES_t KMonitorDefines::lookupForEventExtraAttrByEventValue(EVENT_VALUES_t value)
{
    if (value < FIRST_EVENT_VALUE || value >= NUM_OF_EVENT_VALUES)
        return EEA_NONE;
    return s_EventValue2EventExtraAtt[value];
}
