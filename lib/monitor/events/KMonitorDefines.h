/*
 * Sets the numbers for event types, severities, PHP errors, event values and extra attributes, and
 * declares the static lookups that turn names into those numbers and back. The numbers tie the
 * parts together: an event type is also the position of its bit in the mask enum, and two of the
 * NUM_ constants size the arrays that map attributes to values and back. FIRST_ and LAST_
 * enumerators mark ranges, and the NONE enumerators of types, values and attributes lie past
 * theirs. Renumbering an entry therefore means changing masks, bounds and tables together.
 */
#ifndef KMONITORDEFINES_H
#define KMONITORDEFINES_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPair>

// These are plain aliases of one integer type, so the compiler accepts an IssueId_t where an
// EventId_t is expected; the order of arguments has to be checked by eye.
typedef qint32 EventId_t;
typedef qint32 IssueId_t;
typedef qint32 Repeats_t;
typedef qint32 RuleId_t;
typedef qint32 RequestId_t;
typedef qint32 JobId_t;
typedef qint32 TracingDuration_t;
typedef qint32 EventTracingMode_t;
typedef qint32 TracingEventId_t;
// An empty key counts as not calculated yet: KMEventProcessorAggregate works one out for an event
// that arrives without it.
typedef QByteArray AggKey_t;
typedef QByteArray NodeId_t;
typedef QByteArray EventsReportBuffer_t;
// A list of pairs, unlike a hash, keeps the components in order and lets the same name occur
// twice.
typedef QList<QPair<QByteArray, QByteArray>> RequestComponents_t;

/// The monitor's vocabulary: numbers and names of event types, severities, PHP
/// error types, event values and extra attributes. Each process loads the tables
/// once (`loadLookupTables`) before its first lookup and only reads them after.
class KMonitorDefines
{
public:
    // The range is half open: types run from FIRST_EVENT_TYPE (0) up to but not including
    // LAST_EVENT_TYPE (31). Numbers 3 and 4 carry both an absolute and a relative enumerator, so
    // code that holds only the number can't tell the two apart, and a switch can't have a case for
    // each.
    enum EVENT_TYPES_t : qint32
    {
        FIRST_EVENT_TYPE = 0,
        ET_CUSTOM = 0,
        ET_FUNCTION_SLOW_EXEC = 1,
        ET_FUNCTION_ERROR = 2,
        ET_REQUEST_SLOW_EXEC = 3,
        ET_REQUEST_RELATIVE_SLOW_EXEC = 3,
        ET_REQUEST_LARGE_MEM_USAGE = 4,
        ET_REQUEST_RELATIVE_LARGE_MEM_USAGE = 4,
        ET_REQUEST_RELATIVE_LARGE_OUT_SIZE = 5,
        ET_KOVO_ERROR = 6,
        ET_JAVA_EXCEPTION = 7,
        // A bound that shares its number with the first job queue event: a test against it must
        // use less-than, or ET_JQ_JOB_EXEC_ERROR slips in.
        ET_LAST_MONITOR_EVENTS = 8,
        ET_JQ_JOB_EXEC_ERROR = 8,
        ET_JQ_JOB_LOGICAL_FAILURE = 9,
        ET_JQ_JOB_EXEC_DELAY = 10,
        ET_JQ_DAEMON_HIGH_CONCURRENCY_LEVEL = 11,
        ET_TRACER_FILE_WRITE_FAIL = 12,
        ET_KSM_RESTART_FAILED = 13,
        ET_KSM_CONFIGUATION_MISMATCH = 14,
        ET_KSM_NODE_ADDED_SUCCESSFULLY = 15,
        ET_KSM_NODE_REMOVED_SUCCESSFULLY = 16,
        ET_KSM_NODE_IS_NOT_RESPONDING = 17,
        ET_KSM_NODE_DISABLED = 18,
        ET_KSM_NODE_ENABLED = 19,
        ET_TRACER_FILE_DUMP_TRUNCATED = 20,
        ET_DEPL_APP_DEPLOYED_SUCCESSFULLY = 21,
        ET_DEPL_APP_DEPLOYED_ERROR = 22,
        ET_DEPL_APP_RE_DEPLOYED_SUCCESSFULLY = 23,
        ET_DEPL_APP_RE_DEPLOYED_ERROR = 24,
        ET_DEPL_APP_REMOVED_SUCCESSFULLY = 25,
        ET_DEPL_APP_REMOVED_ERROR = 26,
        ET_DEPL_APP_UPDATE_SUCCESSFULLY = 27,
        ET_DEPL_APP_UPDATE_ERROR = 28,
        ET_DEPL_APP_ROLLBACKED_SUCCESSFULLY = 29,
        ET_DEPL_APP_ROLLBACKED_ERROR = 30,
        LAST_EVENT_TYPE = 31,
        NUM_OF_EVENT_TYPES = 31,
        ET_NONE = 32
    };

    // A single event's bit is 1 shifted left by its type number: ET_JQ_JOB_EXEC_DELAY is 10, so
    // its bit is 1 << 10 = 0x400. Types that share a number share the bit, so a mask can't pick
    // the relative slow request without the absolute one. Bits 0 to 30 together give 0x7fffffff;
    // taking out 0x40000 and 0x80000 leaves the 0x7ff3ffff of ETBM_ALL_EVENTS, which a new type
    // must be added to by hand.
    enum EventTypesBM_t : quint64
    {
        ETBM_CUSTOM = 0x1,
        ETBM_FUNCTION_SLOW_EXEC = 0x2,
        ETBM_FUNCTION_ERROR = 0x4,
        ETBM_REQUEST_SLOW_EXEC = 0x8,
        ETBM_REQUEST_RELATIVE_SLOW_EXEC = 0x8,
        ETBM_REQUEST_LARGE_MEM_USAGE = 0x10,
        ETBM_REQUEST_RELATIVE_LARGE_MEM_USAGE = 0x10,
        ETBM_REQUEST_RELATIVE_LARGE_OUT_SIZE = 0x20,
        ETBM_KOVO_ERROR = 0x40,
        ETBM_JAVA_EXCEPTION = 0x80,
        ETBM_JQ_JOB_EXEC_ERROR = 0x100,
        ETBM_JQ_JOB_LOGICAL_FAILURE = 0x200,
        ETBM_JQ_JOB_EXEC_DELAY = 0x400,
        ETBM_JQ_DAEMON_HIGH_CONCURRENCY_LEVEL = 0x800,
        ETBM_TRACER_FILE_WRITE_FAIL = 0x1000,
        ETBM_KSM_RESTART_FAILED = 0x2000,
        ETBM_KSM_CONFIGUATION_MISMATCH = 0x4000,
        ETBM_KSM_NODE_ADDED_SUCCESSFULLY = 0x8000,
        ETBM_KSM_NODE_REMOVED_SUCCESSFULLY = 0x10000,
        ETBM_KSM_NODE_IS_NOT_RESPONDING = 0x20000,
        ETBM_KSM_NODE_DISABLED = 0x40000,
        ETBM_KSM_NODE_ENABLED = 0x80000,
        ETBM_TRACER_FILE_DUMP_TRUNCATED = 0x100000,
        ETBM_DEPL_APP_DEPLOYED_SUCCESSFULLY = 0x200000,
        ETBM_DEPL_APP_DEPLOYED_ERROR = 0x400000,
        ETBM_DEPL_APP_RE_DEPLOYED_SUCCESSFULLY = 0x800000,
        ETBM_DEPL_APP_RE_DEPLOYED_ERROR = 0x1000000,
        ETBM_DEPL_APP_REMOVED_SUCCESSFULLY = 0x2000000,
        ETBM_DEPL_APP_REMOVED_ERROR = 0x4000000,
        ETBM_DEPL_APP_UPDATE_SUCCESSFULLY = 0x8000000,
        ETBM_DEPL_APP_UPDATE_ERROR = 0x10000000,
        ETBM_DEPL_APP_ROLLBACKED_SUCCESSFULLY = 0x20000000,
        ETBM_DEPL_APP_ROLLBACKED_ERROR = 0x40000000,
        // Node disabled and node enabled are not part of "all events".
        ETBM_ALL_EVENTS = 0x7ff3ffff,
        ETBM_NO_EVENTS = 0x3fffff01
    };

    enum EVENT_SEVERITY_t : qint32
    {
        // Lies below FIRST_EVENT_SEVERITY, so a loop that starts there doesn't reach it.
        ES_INFO = -1,
        FIRST_EVENT_SEVERITY = 0,
        ES_NORMAL = 0,
        ES_SEVERE = 1,
        ES_NONE = 2,
        LAST_EVENT_SEVERITY = 2,
        NUM_OF_EVENT_SEVERITIES = 1
    };

    // The values equal PHP's own E_ constants, so an error number from PHP needs no translation.
    // Each is one bit: stepping through them means doubling (1, 2, 4 up to 16384), not adding one.
    enum EVENT_PHP_ERROR_TYPE_t : qint32
    {
        FIRST_PHP_ERROR_TYPE = 1,
        EPET_ERROR = 1,
        EPET_WARNING = 2,
        EPET_PARSE = 4,
        EPET_NOTICE = 8,
        EPET_CORE_ERROR = 16,
        EPET_CORE_WARNING = 32,
        EPET_COMPILE_ERROR = 64,
        EPET_COMPILE_WARNING = 128,
        EPET_USER_ERROR = 256,
        EPET_USER_WARNING = 512,
        EPET_USER_NOTICE = 1024,
        EPET_STRICT = 2048,
        EPET_RECOVERABLE_ERROR = 4096,
        EPET_DEPRECATED = 8192,
        EPET_USER_DEPRECATED = 16384,
        // Unlike the LAST_ bounds of event types and event values, this is a real error type, so a
        // range test must include it.
        LAST_PHP_ERROR_TYPE = 16384,
        // 16385 is 16384 + 1 and so has the bits of EPET_USER_DEPRECATED and EPET_ERROR set;
        // compare with ==, not with a bit test.
        EPET_NONE = 16385
    };

    // The number of a value also tells its C++ kind, by four adjoining half-open ranges: integers
    // 0 to 10, floats 11 to 17, strings 18 to 26, pointers 27. VL_ATT_LOAD is 11, which equals
    // LAST_INT_VALUE and FIRST_FLOAT_VALUE, so it's a float. A new value has to go inside its
    // kind's range, and the later numbers and bounds move up with it.
    enum EVENT_VALUES_t : qint32
    {
        FIRST_EVENT_VALUE = 0,
        FIRST_INT_VALUE = 0,
        VL_EVENT_TYPE = 0,
        VL_MATCHED_RULE_ID = 1,
        VL_EVENT_SEVERITY = 2,
        VL_LOC_LINE = 3,
        VL_ATT_ERROR_TYPE = 4,
        VL_ATT_EXEC_TIME = 5,
        VL_ATT_MEM_USAGE = 6,
        VL_ATT_OUT_SIZE = 7,
        VL_ATT_JOB_SKEW = 8,
        VL_ATT_RANDOM_SEED = 9,
        VL_APP_ID = 10,
        LAST_INT_VALUE = 11,
        FIRST_FLOAT_VALUE = 11,
        VL_ATT_LOAD = 11,
        VL_ATT_AVG_EXEC_TIME = 12,
        VL_ATT_EXEC_TIME_CHANGE_PERCENT = 13,
        VL_ATT_AVG_MEM_USAGE = 14,
        VL_ATT_MEM_USAGE_CHANGE_PERCENT = 15,
        VL_ATT_AVG_OUT_SIZE = 16,
        VL_ATT_OUT_SIZE_CHANGE_PERCENT = 17,
        LAST_FLOAT_VALUE = 18,
        FIRST_STRING_VALUE = 18,
        VL_AGG_HINT = 18,
        VL_LOC_FILE_NAME = 19,
        VL_LOC_FUNCTION_NAME = 20,
        VL_ATT_CLASS = 21,
        VL_ATT_ERROR_STRING = 22,
        VL_URI = 23,
        VL_REPORTER_AGG_HINT = 24,
        VL_ATT_NODE_ID = 25,
        VL_PHP_VERSION = 26,
        LAST_STRING_VALUE = 27,
        FIRST_POINTER_VALUE = 27,
        VL_MVC = 27,
        LAST_POINTER_VALUE = 28,
        LAST_EVENT_VALUE = 28,
        NUM_OF_EVENT_VALUES = 28,
        VL_NONE = 29
    };

    // Numbered independently of EVENT_VALUES_t: load is 4 here and 11 there, so a cast between the
    // two enums gives a wrong entry and the lookups below must be used. Attributes 0 to 14 fit the
    // table; EEA_NONE and the two numbers from 1024 up lie outside it.
    enum EVENT_EXTRA_ATTRIBUTES_t : qint32
    {
        EEA_FIRST = 0,
        EEA_USER_DATA = 0,
        EEA_CLASS = 1,
        EEA_ERROR_STRING = 2,
        EEA_ERROR_TYPE = 3,
        EEA_LOAD = 4,
        EEA_EXEC_TIME = 5,
        EEA_AVG_EXEC_TIME = 6,
        EEA_EXEC_TIME_CHANGE_PERCENT = 7,
        EEA_MEM_USAGE = 8,
        EEA_AVG_MEM_USAGE = 9,
        EEA_MEM_USAGE_CHANGE_PERCENT = 10,
        EEA_OUT_SIZE = 11,
        EEA_AVG_OUT_SIZE = 12,
        EEA_OUT_SIZE_CHANGE_PERCENT = 13,
        EEA_JAVA_BACKTRACE = 14,
        EEA_LAST = 15,
        NUM_OF_EVENT_EXTRA_ATTR = 15,
        EEA_NONE = 16,
        // Attribute numbers under which the monitor database keeps an event's blobs.
        EEA_SERIALIZED_EXTRA_ATTR_ALL = 1024,
        EEA_SERIALIZED_BACKTRACE = 1025
    };

    enum EVENT_TRACING_MODE_t : qint32
    {
        ETM_NEVER = 0,
        ETM_ALWAYS = 1,
        ETM_RULE_BASED_TRIGGER_COLLECT = 2,
        ETM_RULE_BASED_ALWAYS = 3
    };

    /// The component that reports events.
    enum CallerContext : qint32
    {
        MONITOR_UI_EXT = 0,
        MONITOR_EXT = 1,
        EVENTD = 2,
        JOBQUEUE_DAEMON = 3,
        DEPLOYMENT_DAEMON = 4,
        MONITOR_EXT_DOCKER = 5
    };

    KMonitorDefines() = delete;

    static void loadLookupTables();
    static void unloadLookupTables();

    static EVENT_TYPES_t lookupForEventType(const QByteArray& name);
    // One number gives back one name, so for types 3 and 4 the name can't show whether the
    // relative or the absolute event was meant.
    static QByteArray lookupForEventType(EVENT_TYPES_t type);
    static EVENT_SEVERITY_t lookupForEventSeverity(const QByteArray& name);
    static QByteArray lookupForEventSeverity(EVENT_SEVERITY_t severity);
    static EVENT_PHP_ERROR_TYPE_t lookupForPhpErrorType(const QByteArray& name);
    static QByteArray lookupForPhpErrorType(EVENT_PHP_ERROR_TYPE_t errorType);
    static EVENT_VALUES_t lookupForEventValue(const QByteArray& name);
    static QByteArray lookupForEventValue(EVENT_VALUES_t value);
    // Uses a second set of names, kept apart from the one that lookupForEventValue translates.
    static QByteArray lookupForDispEventValue(EVENT_VALUES_t value);
    // The table behind this has 15 slots, so EEA_NONE (16) and the serialized attributes (1024,
    // 1025) have no entry in it.
    static EVENT_VALUES_t lookupForEventValueByEventExtraAttr(EVENT_EXTRA_ATTRIBUTES_t attribute);
    static EVENT_EXTRA_ATTRIBUTES_t lookupForEventExtraAttrByEventValue(EVENT_VALUES_t value);

private:
    // Numbers are held as qint32, not as enums, so a result has to be cast back to its enum type.
    static QHash<QByteArray, qint32> s_eventTypesLookup;
    static QHash<qint32, QByteArray> s_eventTypesLookupRev;
    static QHash<QByteArray, qint32> s_eventSeverityLookup;
    static QHash<qint32, QByteArray> s_eventSeverityLookupRev;
    static QHash<QByteArray, qint32> s_eventPhpErrorsLookup;
    static QHash<qint32, QByteArray> s_eventPhpErrorsLookupRev;
    static QHash<QByteArray, qint32> s_eventValuesLookup;
    static QHash<qint32, QByteArray> s_eventValuesLookupRev;
    static QHash<QByteArray, qint32> s_eventValuesDispLookup;
    static QHash<qint32, QByteArray> s_eventValuesDispLookupRev;
    // Indexed by attribute number, while the next array is indexed by value number; the two
    // describe the same pairs and must be changed together.
    static EVENT_VALUES_t s_EventExtraAtt2Values[NUM_OF_EVENT_EXTRA_ATTR];
    static EVENT_EXTRA_ATTRIBUTES_t s_EventValue2EventExtraAtt[NUM_OF_EVENT_VALUES];
    // A plain bool with no lock beside it in this class, which is why loading belongs before other
    // threads start their lookups.
    static bool s_bLookupTablesLoaded;
};

#endif // KMONITORDEFINES_H
