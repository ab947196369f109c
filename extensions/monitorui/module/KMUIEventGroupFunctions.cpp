// The PHP functions that read event groups: the groups of one issue, the
// latest group of each listed issue, the numeric attributes of groups, and
// everything stored with one group (the issue, function and arguments, text
// attributes, backtrace, super-global texts, trace dump and rule action).

#include "KMUIFunctions.h"

#include "KException.h"
#include "KMPhpEventBacktrace.h"
#include "MonitorLog.h"

namespace
{
typedef KMUIDbHandler::Attributes_t Attributes_t;
typedef KMUIDbHandler::EventsAttributes_t EventsAttributes_t;

const int NumOfExtraAttributes = KMonitorDefines::NUM_OF_EVENT_EXTRA_ATTR;

// The attributes given as numbers: error type to output size change.
bool isNumericAttribute(qint32 id)
{
    static const struct Table {
        bool flags[NumOfExtraAttributes];
        Table() : flags()
        {
            for (int id = KMonitorDefines::EEA_ERROR_TYPE; id <= KMonitorDefines::EEA_OUT_SIZE_CHANGE_PERCENT; ++id)
                flags[id] = true;
        }
    } numericEventAttr;
    return id >= 0 && id < NumOfExtraAttributes && numericEventAttr.flags[id];
}

// The attributes given as texts: user data, class, error string, error type
// and the Java backtrace.
bool isTextAttribute(qint32 id)
{
    static const struct Table {
        bool flags[NumOfExtraAttributes];
        Table() : flags()
        {
            for (int id : {KMonitorDefines::EEA_USER_DATA, KMonitorDefines::EEA_CLASS, KMonitorDefines::EEA_ERROR_STRING,
                           KMonitorDefines::EEA_ERROR_TYPE, KMonitorDefines::EEA_JAVA_BACKTRACE})
                flags[id] = true;
        }
    } stringEventAttr;
    return id >= 0 && id < NumOfExtraAttributes && stringEventAttr.flags[id];
}

// Keys 3-13, each null unless the event has that attribute, then its value
// as a float. Every key is added first, so the order is always ascending.
void numericAttributes(kval* numbers, const Attributes_t& attributes, bool logValues)
{
    kovo_array_init(numbers);
    for (qint32 id = 0; id < NumOfExtraAttributes; ++id) {
        if (isNumericAttribute(id))
            kovo_add_index_null(numbers, static_cast<kovo_ulong>(id));
    }
    for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
        if (!isNumericAttribute(it.key()))
            continue;
        const double value = it.value().toDouble();
        if (logValues) {
            KLOG(MON_LOG, KDebug::KDBG3) << "Event attribute:" << it.key() << "=>"
                                         << QString::number(value, 'g', 6);
        }
        kovo_add_index_double(numbers, static_cast<kovo_ulong>(it.key()), value);
    }
}

// One group entry, stored in the target under the group's event id.
void addGroupEntry(kval* target, const KMUIDbHandler::EventGroup& group, const Attributes_t& attributes,
                   bool logValues)
{
    kval entry;
    kovo_array_init(&entry);
    kmAddString(&entry, KMUIDbHandler::DATA_NODE_ID, group._nodeId);
    kovo_add_index_long(&entry, KMUIDbHandler::DATA_EVENT_ID, group._eventId);
    kovo_add_index_long(&entry, KMUIDbHandler::DATA_REPEATS, group._repeats);
    kovo_add_index_long(&entry, KMUIDbHandler::DATA_FIRST_TIMESTAMP, group._firstTimeStamp);
    kovo_add_index_bool(&entry, KMUIDbHandler::DATA_HAS_TRACE_FILES, group._hasTraceFiles);
    kval numbers;
    numericAttributes(&numbers, attributes, logValues);
    kovo_add_index_kval(&entry, KMUIDbHandler::DATA_ATTR, &numbers);
    kovo_add_index_kval(target, static_cast<kovo_ulong>(static_cast<kovo_long>(group._eventId)), &entry);
}

// Reads one group with its attributes into the target under its event id.
void doGetEventGroup(KMUIDbHandler::EventId_t eventId, kval* target)
{
    const KMUIDbHandler::EventGroup group = kmUiDbHandler()->getEventGroup(eventId);
    EventsAttributes_t attributes;
    kmUiDbHandler()->getEventsAttributes(QList<KMUIDbHandler::EventId_t>{eventId}, attributes);
    KLOG(MON_LOG, KDebug::KDBG2) << "doGetIssueData-> got" << attributes.size() << "events attributes";
    addGroupEntry(target, group, attributes.value(eventId), true);
}

// An event id of a text: decimal, 0 when it is not an integer.
qint32 int32Of(const QString& text)
{
    bool ok = false;
    const qint32 value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

// Key 20: the issue's function with the event's arguments, or null when the
// issue names no function.
void addFunctionDetails(kval* array, const QByteArray& functionName, const QList<QByteArray>& args)
{
    if (functionName.isEmpty()) {
        kovo_add_index_null(array, KMUIDbHandler::DATA_FUNC_DETAILS);
        return;
    }
    kval details;
    kovo_array_init(&details);
    kmAddString(&details, KMUIDbHandler::DATA_FUNCTION_NAME, functionName);
    kval list;
    kovo_array_init(&list);
    for (const QByteArray& arg : args)
        kovo_add_next_index_stringl(&list, arg.constData(), static_cast<size_t>(arg.size()));
    kovo_add_index_kval(&details, KMUIDbHandler::DATA_FUNCTION_ARGS, &list);
    kovo_add_index_kval(array, KMUIDbHandler::DATA_FUNC_DETAILS, &details);
}

void addTextAttributes(kval* array, const Attributes_t& attributes)
{
    kval texts;
    kovo_array_init(&texts);
    for (qint32 id = 0; id < NumOfExtraAttributes; ++id) {
        if (isTextAttribute(id))
            kovo_add_index_null(&texts, static_cast<kovo_ulong>(id));
    }
    for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
        if (!isTextAttribute(it.key()))
            continue;
        const QByteArray value = it.value().toByteArray();
        kovo_add_index_stringl(&texts, static_cast<kovo_ulong>(it.key()), value.constData(),
                               static_cast<size_t>(value.size()));
    }
    kovo_add_index_kval(array, KMUIDbHandler::DATA_ATTR, &texts);
}

void addBacktrace(kval* array, const KMPhpEventBacktrace& backtrace)
{
    kval frames;
    kovo_array_init(&frames);
    for (const KMPhpEventBacktraceEntry& entry : backtrace) {
        kval frame;
        kovo_array_init(&frame);
        kmAddString(&frame, KMUIDbHandler::DATA_BACKTRACE_CLASS_NAME, entry._className);
        kmAddString(&frame, KMUIDbHandler::DATA_BACKTRACE_OBJECT_NAME, entry._objectName);
        kmAddString(&frame, KMUIDbHandler::DATA_BACKTRACE_FUNCTION_NAME, entry._functionName);
        kovo_add_index_long(&frame, KMUIDbHandler::DATA_BACKTRACE_LINE_NUMBER, entry._line);
        kmAddString(&frame, KMUIDbHandler::DATA_BACKTRACE_FILE, entry._fileName);
        kovo_add_index_long(&frame, KMUIDbHandler::DATA_BACKTRACE_IS_STATIC, entry._static ? 1 : 0);
        kovo_add_next_index_kval(&frames, &frame);
    }
    kovo_add_index_kval(array, KMUIDbHandler::DATA_BACKTRACE, &frames);
}

void addSuperGlobalTexts(kval* array, const KMUIDbHandler::SuperGlobals& superGlobals)
{
    kval texts;
    kovo_array_init(&texts);
    for (int slot = 0; slot < KMUIDbHandler::NUM_OF_SUPER_GLOBALS; ++slot) {
        const kovo_ulong key = static_cast<kovo_ulong>(KMUIDbHandler::FIRST_SUPER_GLOBALS + slot);
        if (superGlobals._values[slot].isEmpty())
            kovo_add_index_null(&texts, key);
        else
            kmAddString(&texts, key, superGlobals._values[slot]);
    }
    kovo_add_index_kval(array, KMUIDbHandler::DATA_SUPER_GLOBALS, &texts);
}

// Everything stored with the event, into `array` (an initialised array).
// Key 47, the request's PHP version, only when asked for.
void buildEventGroupData(KMUIDbHandler::EventId_t eventId, kval* array, bool withPhpVersion)
{
    KMUIDbHandler* db = kmUiDbHandler();
    const KMUIDbHandler::IssueId_t issueId = db->getClusterIssueIdFromAggKey(db->getEventAggKey(eventId));
    const KMUIDbHandler::Issue issue = db->getIssueData(issueId);
    const KMUIDbHandler::EventData data = db->getEventData(eventId);
    KMPhpEventBacktrace backtrace;
    db->getEventBacktrace(eventId, backtrace);
    QList<QByteArray> args;
    db->getEventFuncArgs(eventId, args);
    Attributes_t attributes;
    db->getEventAttributes(eventId, attributes);
    KMUIDbHandler::SuperGlobals superGlobals;
    db->getEventRequestSuperGlobals(eventId, superGlobals);

    kovo_add_index_long(array, KMUIDbHandler::DATA_ISSUE_ID, issueId);
    if (withPhpVersion) {
        QByteArray phpVersion;
        db->getEventRequestPhpVersion(eventId, phpVersion);
        kmAddString(array, KMUIDbHandler::DATA_PHP_VERSION, phpVersion);
    }
    addFunctionDetails(array, issue._functionName, args);
    addTextAttributes(array, attributes);
    addBacktrace(array, backtrace);
    addSuperGlobalTexts(array, superGlobals);
    kval tracer;
    kovo_array_init(&tracer);
    kovo_add_index_long(&tracer, KMUIDbHandler::DATA_TRACER_EVENT_NUM, data._tracingEventId);
    kmAddString(&tracer, KMUIDbHandler::DATA_TRACER_DUMP_FILE, data._tracingEventDumpFile);
    kovo_add_index_kval(array, KMUIDbHandler::DATA_TRACER, &tracer);
    kmAddString(array, KMUIDbHandler::DATA_EVENT_GROUP_EXTRA_DATA, data._extraData);
    kmAddString(array, KMUIDbHandler::DATA_NODE_ID, data._nodeId);
    kmAddString(array, KMUIDbHandler::DATA_ACTION_EMAIL, data._actionEmail);
    kmAddString(array, KMUIDbHandler::DATA_ACTION_URL, data._actionUrl);
}

// The argument of the functions that take a list: an array, or a wrong parameter.
bool arrayArgument(uint32_t numArgs, kval** arg, const char* function)
{
    if (kovo_parse_parameters(numArgs, "z", arg) == KOVO_FAILURE || !KV_IS_ARRAY(kovo_val_deref(*arg))) {
        kmWrongParameters(function);
        return false;
    }
    return true;
}
} // namespace

KIF_FUNCTION(kovo_monitor_get_issue_event_groups)
{
    KM_ENTER_OR_RETURN_FALSE();
    kovo_long issueArg = 0;
    kovo_long limit = -1;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "l|l", &issueArg, &limit) == KOVO_FAILURE) {
        kmWrongParameters("kovo_monitor_get_issue_event_groups");
        RETURN_FALSE;
    }
    const KMUIDbHandler::IssueId_t issueId = static_cast<qint32>(issueArg);
    kovo_array_init(return_value);
    KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_get_issue_event_groups-> issueId =" << issueId;
    try {
        KMUIDbHandler::EventGroups_t groups;
        kmUiDbHandler()->getIssueEventGroups(issueId, groups, limit);
        KLOG(MON_LOG, KDebug::KDBG2) << "kovo_monitor_get_issue_event_groups-> got" << groups.size()
                                     << "event groups";
        QList<KMUIDbHandler::EventId_t> eventIds;
        for (const KMUIDbHandler::EventGroup& group : groups)
            eventIds << group._eventId;
        EventsAttributes_t attributes;
        kmUiDbHandler()->getEventsAttributes(eventIds, attributes);
        KLOG(MON_LOG, KDebug::KDBG2) << "kovo_monitor_get_issue_event_groups-> got" << attributes.size()
                                     << "events attributes";
        for (const KMUIDbHandler::EventGroup& group : groups)
            addGroupEntry(return_value, group, attributes.value(group._eventId), false);
    } catch (const KException& e) {
        kovo_val_release(return_value);
        kmReportError(QString::fromLocal8Bit(e.what()), true);
        RETURN_FALSE;
    }
}

KIF_FUNCTION(kovo_monitor_get_event_groups_attributes)
{
    KM_ENTER_OR_RETURN_FALSE();
    kval* idsArg = nullptr;
    if (!arrayArgument(KOVO_NUM_ARGS(), &idsArg, "kovo_monitor_get_event_groups_attributes"))
        RETURN_FALSE;
    kovo_array_init(return_value);
    QList<KMUIDbHandler::EventId_t> eventIds;
    for (const QString& text : kvalArrayToStringList(idsArg))
        eventIds << int32Of(text);
    EventsAttributes_t attributes;
    try {
        kmUiDbHandler()->getEventsAttributes(eventIds, attributes);
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KERROR) << "getEventsAttributes:" << e.what();
        return;
    }
    for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
        kval numbers;
        numericAttributes(&numbers, it.value(), false);
        kovo_add_index_kval(return_value, static_cast<kovo_ulong>(static_cast<kovo_long>(it.key())), &numbers);
    }
}

KIF_FUNCTION(kovo_monitor_get_issues_last_event_group_data)
{
    KM_ENTER_OR_RETURN_FALSE();
    kval* idsArg = nullptr;
    if (!arrayArgument(KOVO_NUM_ARGS(), &idsArg, "kovo_monitor_get_issues_last_event_group_data"))
        RETURN_FALSE;
    kovo_array_init(return_value);
    try {
        const KMUIDbHandler::IssueIdEventIdPairList_t pairs =
            kmUiDbHandler()->getRecentEventGroupsForIssues(kvalArrayToStringList(idsArg));
        for (const auto& pair : pairs) {
            KLOG(MON_LOG, KDebug::KDBG1) << "    ====> Fetching event group data for eventId=" << pair.second;
            kval groups;
            kovo_array_init(&groups);
            try {
                doGetEventGroup(pair.second, &groups);
            } catch (...) {
                kovo_val_release(&groups);
                throw;
            }
            KLOG(MON_LOG, KDebug::KDBG1) << "    <==== Done";
            kovo_add_index_kval(return_value, static_cast<kovo_ulong>(static_cast<kovo_long>(pair.first)), &groups);
        }
    } catch (const KException& e) {
        kovo_val_release(return_value);
        kmReportError(QString::fromLocal8Bit(e.what()), true);
        RETURN_FALSE;
    }
}

KIF_FUNCTION(kovo_monitor_get_event_group_data)
{
    KM_ENTER_OR_RETURN_FALSE();
    KLOG(MON_LOG, KDebug::KDBG3) << "kovo_monitor_get_event_group_data";
    kovo_long eventArg = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "l", &eventArg) == KOVO_FAILURE) {
        kmWrongParameters("kovo_monitor_get_event_group_data");
        RETURN_FALSE;
    }
    const KMUIDbHandler::EventId_t eventId = static_cast<qint32>(eventArg);
    KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_get_event_group_data-> EventId =" << eventId;
    kovo_array_init(return_value);
    try {
        buildEventGroupData(eventId, return_value, false);
    } catch (const KException& e) {
        kovo_val_release(return_value);
        kmReportError(QString::fromLocal8Bit(e.what()), true);
        RETURN_FALSE;
    }
}

KIF_FUNCTION(kovo_monitor_get_event_groups_data)
{
    KM_ENTER_OR_RETURN_FALSE();
    KLOG(MON_LOG, KDebug::KDBG3) << "kovo_monitor_get_event_groups_data";
    kval* idsArg = nullptr;
    if (!arrayArgument(KOVO_NUM_ARGS(), &idsArg, "kovo_monitor_get_event_groups_data"))
        RETURN_FALSE;
    kovo_array_init(return_value);
    try {
        for (const QString& text : kvalArrayToStringList(idsArg)) {
            bool ok = false;
            const qint64 wide = text.toLongLong(&ok, 10);
            const KMUIDbHandler::EventId_t eventId = static_cast<qint32>(ok ? wide : 0);
            kval group;
            kovo_array_init(&group);
            try {
                buildEventGroupData(eventId, &group, true);
            } catch (...) {
                kovo_val_release(&group);
                throw;
            }
            kovo_add_index_kval(return_value, static_cast<kovo_ulong>(static_cast<kovo_long>(int32Of(text))), &group);
        }
    } catch (const KException& e) {
        kovo_val_release(return_value);
        kmReportError(QString::fromLocal8Bit(e.what()), true);
        RETURN_FALSE;
    }
}
