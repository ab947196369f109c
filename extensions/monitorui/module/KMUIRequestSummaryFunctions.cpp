// The PHP functions that summarise the events of one request (by the
// identifier the monitor linked them under) and find its trace dump.

#include "KMUIFunctions.h"

#include "KException.h"
#include "KMPhpEventBacktrace.h"
#include "MonitorLog.h"

#include "kovo_var.h"

#include <cstring>

namespace
{
// The super-globals a summary presents, by slot; the environment, uploaded
// files and raw POST data (slots 4, 6 and 7) are never presented.
const char* const PresentedSuperGlobals[KMUIDbHandler::NUM_OF_SUPER_GLOBALS] = {
    "GET", "POST", "COOKIE", "SESSION", nullptr, "SERVER", nullptr, nullptr};

// The length stored is that of the converted text, not of value, so pointer and length have to
// come from the same QByteArray.
void addAssocString(kval* array, const char* key, const QByteArray& value)
{
    const QByteArray text = kmBytesOf(value.constData(), static_cast<size_t>(value.size()));
    kovo_add_assoc_stringl_ex(array, key, strlen(key), text.constData(), static_cast<size_t>(text.size()));
}

// A stored super-global text back as a PHP value. The texts come from any
// process that can write to the event daemon's socket, so only arrays and
// scalars are accepted: a text holding an object gives null, and no class
// is ever instantiated. Nesting is bounded by the unserializer.
void unserializeSuperGlobal(const QByteArray& text, kval* out)
{
    // The unserializer moves p forward as it reads, so it needs a variable of its own and not the
    // array's pointer.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.constData());
    // One past the last byte: the limit for reading, as the text is handed over by range and not
    // by a terminator.
    const unsigned char* max = p + text.size();
    php_unserialize_data_t state;
    PHP_VAR_UNSERIALIZE_INIT(state);
    // Belongs between the init and the parse: the refusal is set on this one state and has to be
    // in place before the first value is read.
    php_var_unserialize_refuse_objects(state, 1);
    const int ok = php_var_unserialize(out, &p, max, &state);
    // Runs before the result is looked at, so the state is released on success and failure alike.
    PHP_VAR_UNSERIALIZE_DESTROY(state);
    if (!ok)
        KVAL_NULL(out);
}

// Each of the five presented names is added even when nothing was stored for it; its value is then
// null. A script can read the keys without testing that they exist.
void addSuperGlobals(kval* event, const KMUIDbHandler::SuperGlobals& superGlobals)
{
    kval values;
    kovo_array_init(&values);
    for (int slot = 0; slot < KMUIDbHandler::NUM_OF_SUPER_GLOBALS; ++slot) {
        const char* key = PresentedSuperGlobals[slot];
        if (!key)
            continue;
        // An empty text means there is nothing to decode, so it becomes null without a call to the
        // unserializer.
        const QByteArray& text = superGlobals._values[slot];
        kval value;
        if (text.isEmpty())
            KVAL_NULL(&value);
        else
            unserializeSuperGlobal(text, &value);
        kovo_add_assoc_kval_ex(&values, key, strlen(key), &value);
    }
    // The finished array is handed over to the event; it is not released here, and releasing the
    // event is what frees it if a later step throws.
    kovo_add_assoc_kval_ex(event, "super-globals", strlen("super-globals"), &values);
}

// Frames are appended in the order of the backtrace, so index 0 is its first entry. An empty
// backtrace still gives an empty "backtrace" array.
void addBacktrace(kval* event, const KMPhpEventBacktrace& backtrace)
{
    kval frames;
    kovo_array_init(&frames);
    for (const KMPhpEventBacktraceEntry& entry : backtrace) {
        KLOG(MON_LOG, KDebug::KDBG3) << "Backtrace frame:" << entry._objectName << entry._className
                                     << entry._functionName << entry._fileName << entry._line;
        kval frame;
        kovo_array_init(&frame);
        addAssocString(&frame, "object", entry._objectName);
        addAssocString(&frame, "class", entry._className);
        addAssocString(&frame, "function", entry._functionName);
        addAssocString(&frame, "file", entry._fileName);
        // The one numeric field of a frame; the other four are strings.
        kovo_add_assoc_long_ex(&frame, "line", strlen("line"), entry._line);
        kovo_add_next_index_kval(&frames, &frame);
    }
    kovo_add_assoc_kval_ex(event, "backtrace", strlen("backtrace"), &frames);
}

// One event of the summary into `event` (an initialised array). With a base
// URL the event links to the GUI's page of its group, otherwise it names
// the group.
void create_event_kval(KMUIDbHandler::EventId_t eventId, const QByteArray& baseUrl, kval* event)
{
    KMUIDbHandler* db = kmUiDbHandler();
    // Goes from the event to its aggregation key, from there to the cluster issue and then to the
    // issue's data. Type and severity below therefore describe the issue, and events that share a
    // key show the same ones.
    const KMUIDbHandler::IssueId_t issueId = db->getClusterIssueIdFromAggKey(db->getEventAggKey(eventId));
    const KMUIDbHandler::Issue issue = db->getIssueData(issueId);
    KMPhpEventBacktrace backtrace;
    db->getEventBacktrace(eventId, backtrace);
    KMUIDbHandler::Attributes_t attributes;
    db->getEventAttributes(eventId, attributes);

    KLOG(MON_LOG, KDebug::KDBG3) << "Event type:" << issue._ruleName;
    addAssocString(event, "type", issue._ruleName);
    // The description is an attribute of the event and may be absent; the key is then added with
    // an empty string, so the shape of the result stays the same.
    auto description = attributes.constFind(KMonitorDefines::EEA_ERROR_STRING);
    if (description != attributes.constEnd()) {
        const QByteArray text = description.value().toByteArray();
        KLOG(MON_LOG, KDebug::KDBG3) << "Event description:" << text;
        addAssocString(event, "description", text);
    } else {
        addAssocString(event, "description", QByteArray());
    }
    KMUIDbHandler::SuperGlobals superGlobals;
    // May throw when the event array is already partly filled; buildSummary() then releases it.
    db->getEventRequestSuperGlobals(eventId, superGlobals);
    addSuperGlobals(event, superGlobals);
    if (!baseUrl.isEmpty()) {
        // The query is appended as it is, so baseUrl has to come without one: issue 7 and event 31
        // add "?issueId=7&eventGroupId=31".
        addAssocString(event, "debug-url",
                       baseUrl + "?issueId=" + QByteArray::number(issueId) + "&eventGroupId=" +
                           QByteArray::number(eventId));
    } else {
        // Stored as text, not as a number, so a script sees "31".
        addAssocString(event, "event-group-id", QByteArray::number(eventId));
    }
    const QByteArray severity =
        KMonitorDefines::lookupForEventSeverity(static_cast<KMonitorDefines::EVENT_SEVERITY_t>(issue._severity));
    KLOG(MON_LOG, KDebug::KDBG3) << "Event severity:" << severity;
    addAssocString(event, "severity", severity);
    addBacktrace(event, backtrace);
}

// The summary of the request's events into return_value; "code-tracing"
// when a code-tracing id is given.
void buildSummary(const QByteArray& requestUid, const QByteArray& baseUrl, const QByteArray* codeTracing,
                  kval* return_value)
{
    // Set up before anything can throw, because both callers release return_value in their
    // handler.
    kovo_array_init(return_value);
    // Kept apart from return_value until the end, so while the loop runs this function has to
    // release it itself.
    kval events;
    kovo_array_init(&events);
    try {
        QVector<KMUIDbHandler::EventId_t> eventIds;
        kmUiDbHandler()->getRequestEventsByRquestUid(requestUid, eventIds);
        // Counts the ids found. On success it equals the size of "events", since the loop either
        // adds every event or throws.
        kovo_add_assoc_long_ex(return_value, "events-count", strlen("events-count"), eventIds.size());
        if (codeTracing)
            addAssocString(return_value, "code-tracing", *codeTracing);
        for (KMUIDbHandler::EventId_t eventId : eventIds) {
            kval event;
            kovo_array_init(&event);
            // Covers the one event not yet in the list. If the second event throws, this handler
            // frees that event, the outer one frees the list with the first, and the caller frees
            // return_value.
            try {
                create_event_kval(eventId, baseUrl, &event);
            } catch (...) {
                kovo_val_release(&event);
                throw;
            }
            // From here the list owns the event, which is why this call stands outside the inner
            // try: a release there would free it twice.
            kovo_add_next_index_kval(&events, &event);
        }
    } catch (...) {
        kovo_val_release(&events);
        throw;
    }
    // Placed after the try block, since return_value owns the list from now on and the handler
    // above must no longer release it.
    kovo_add_assoc_kval_ex(return_value, "events", strlen("events"), &events);
}
} // namespace

KIF_FUNCTION(kovo_monitor_ui_get_request_summary)
{
    KM_ENTER_OR_RETURN_FALSE();
    KLOG(MON_LOG, KDebug::KDBG3) << "kovo_monitor_ui_get_request_summary";
    char* uid = nullptr;
    size_t uidLength = 0;
    char* baseUrl = nullptr;
    size_t baseUrlLength = 0;
    char* codeTracing = nullptr;
    size_t codeTracingLength = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ss|s", &uid, &uidLength, &baseUrl, &baseUrlLength, &codeTracing,
                              &codeTracingLength) == KOVO_FAILURE) {
        kmWrongParameters("kovo_monitor_ui_get_request_summary");
        RETURN_FALSE;
    }
    // A named local, because buildSummary() gets a pointer to it. An omitted argument is passed on
    // as null and adds no "code-tracing" key, while an empty string adds the key with empty text.
    const QByteArray codeTracingText = codeTracing ? QByteArray(codeTracing, static_cast<int>(codeTracingLength))
                                                   : QByteArray();
    try {
        buildSummary(QByteArray(uid, static_cast<int>(uidLength)), kmBytesOf(baseUrl, baseUrlLength),
                     codeTracing ? &codeTracingText : nullptr, return_value);
        KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_ui_get_request_summary end";
    } catch (const KException& e) {
        // The half-built array has to be released before RETURN_FALSE overwrites the only
        // reference to it.
        kovo_val_release(return_value);
        kmReportError(QString::fromLocal8Bit(e.what()), true);
        RETURN_FALSE;
    }
}

// The same summary without links: the empty base URL makes every event carry "event-group-id", and
// the null pointer leaves out "code-tracing".
KIF_FUNCTION(kovo_monitor_ui_get_request_summary_2)
{
    KM_ENTER_OR_RETURN_FALSE();
    KLOG(MON_LOG, KDebug::KDBG3) << "kovo_monitor_ui_get_request_summary_2";
    char* uid = nullptr;
    size_t uidLength = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &uid, &uidLength) == KOVO_FAILURE) {
        kmWrongParameters("kovo_monitor_ui_get_request_summary_2");
        RETURN_FALSE;
    }
    try {
        buildSummary(QByteArray(uid, static_cast<int>(uidLength)), QByteArray(), nullptr, return_value);
    } catch (const KException& e) {
        kovo_val_release(return_value);
        kmReportError(QString::fromLocal8Bit(e.what()), true);
        RETURN_FALSE;
    }
}

// Gives the dump path of the first event that has one, in the order the query returned them; later
// events are not looked at.
KIF_FUNCTION(kovo_monitor_ui_prepare_request_trace)
{
    KM_ENTER_OR_RETURN_FALSE();
    KLOG(MON_LOG, KDebug::KDBG3) << "kovo_monitor_ui_prepare_request_trace";
    char* uid = nullptr;
    size_t uidLength = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &uid, &uidLength) == KOVO_FAILURE) {
        kmWrongParameters("kovo_monitor_ui_prepare_request_trace");
        RETURN_FALSE;
    }
    try {
        QVector<KMUIDbHandler::EventId_t> eventIds;
        kmUiDbHandler()->getRequestEventsByRquestUid(QByteArray(uid, static_cast<int>(uidLength)), eventIds);
        for (KMUIDbHandler::EventId_t eventId : eventIds) {
            const KMUIDbHandler::EventData data = kmUiDbHandler()->getEventData(eventId);
            if (!data._tracingEventDumpFile.isEmpty()) {
                const QByteArray path = kmBytesOf(data._tracingEventDumpFile.constData(),
                                                  static_cast<size_t>(data._tracingEventDumpFile.size()));
                RETURN_STRINGL(path.constData(), static_cast<size_t>(path.size()));
            }
        }
    } catch (const KException& e) {
        kmReportError(QString::fromLocal8Bit(e.what()), true);
        RETURN_FALSE;
    }
    // No event names a dump, or there are no events. Null keeps this apart from false, which
    // stands for wrong parameters or a failed query.
    RETURN_NULL();
}
