// The PHP functions that list issues and read one issue: filters, limits and
// sort arrays in, issue arrays keyed by the KM_DATA_* numbers out.

#include "KMUIFunctions.h"

#include "KException.h"
#include "KMEventAggKeyDescriptor.h"
#include "KMUIDbHandler.h"
#include "KMonitorUIExtMgr.h"
#include "MonitorLog.h"
#include "MonitorUIGlobals.h"

#include <cstring>

namespace
{
typedef KMUIDbHandler::Filters_t Filters_t;

// A decimal number of a limits or sort value: integers as they are, strings
// read as decimal (0 when not a number); other types change nothing.
bool numberOf(kval* value, qint64& number)
{
    if (KV_IS_LONG(value)) {
        number = KV_LVAL(value);
        return true;
    }
    if (KV_IS_STRING(value)) {
        // toInt gives 0 for text that is not wholly a number or does not fit 32 bits: "25" reads
        // as 25, but "25x" and "5000000000" read as 0. The integer branch above has no such
        // narrowing.
        number = kmBytesOf(KV_STRVAL(value), KV_STRLEN(value)).toInt();
        return true;
    }
    // The number is left untouched, and the false tells readLimits and readSort to keep the
    // default in Paging.
    return false;
}

// What one listing call asks for beside its filters. The defaults hold field by field: a limits
// array of [40] sets firstItem to 40 and leaves numOfItems at -1, which goes to getIssues as it
// is.
struct Paging {
    qint64 firstItem = 0;
    qint64 numOfItems = -1;
    qint32 sortBy = KMUIDbHandler::DATA_NONE;
    bool ascending = true;
};

// Slot 0 is the first item and slot 1 the number of items, so [40, 20] gives firstItem 40 and
// numOfItems 20. An unknown key throws, which kovo_monitor_get_issues turns into a warning and
// false before it runs a query. An empty array changes nothing.
void readLimits(kval* limits, Paging& paging)
{
    kovo_ulong index;
    kovo_string* key;
    kval* value;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(limits), index, key, value) {
        // A non-null key means a string key. The index is unsigned, so a negative PHP key arrives
        // as a huge number and is refused by the same test.
        if (key || index > 1)
            throw KException(QStringLiteral("Undefined Key (%1) for 'Limits' array parameter")
                                 .arg(key ? QString::fromUtf8(key->val, static_cast<int>(key->len))
                                          : QString::number(index)));
        qint64 number = 0;
        if (numberOf(value, number))
            (index == 0 ? paging.firstItem : paging.numOfItems) = number;
    } KOVO_HASH_FOREACH_END();
}

// Slot 0 is the number to sort by and slot 1 the direction: [5, false] gives sortBy 5, descending.
// Keys are checked as in readLimits, and a missing slot keeps its default.
void readSort(kval* sort, Paging& paging)
{
    kovo_ulong index;
    kovo_string* key;
    kval* value;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(sort), index, key, value) {
        if (key || index > 1)
            throw KException(QStringLiteral("Undefined Key (%1) for 'Sortby' array parameter")
                                 .arg(key ? QString::fromUtf8(key->val, static_cast<int>(key->len))
                                          : QString::number(index)));
        if (index == 1) {
            // The direction does not go through numberOf: a value that KV_IS_TRUE does not accept
            // means descending, while leaving the slot out keeps ascending.
            paging.ascending = KV_IS_TRUE(value);
            continue;
        }
        qint64 number = 0;
        if (numberOf(value, number))
            paging.sortBy = static_cast<qint32>(number);
    } KOVO_HASH_FOREACH_END();
}

// Writes the filter kinds without their values, which extractFiltersFromArg has already logged
// while reading them. kovo_monitor_get_issues_ids calls this too, with a default Paging, so its
// lines show first issue 0, number -1 and ascending order.
void logParameters(const Filters_t& filters, const Paging& paging)
{
    KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_get_issues-> Got the following Params:";
    KLOG(MON_LOG, KDebug::KDBG1) << "\t\t* Filters:";
    for (auto it = filters.constBegin(); it != filters.constEnd(); ++it)
        KLOG(MON_LOG, KDebug::KDBG1) << "\t\t** Filter =" << it.key();
    KLOG(MON_LOG, KDebug::KDBG1) << "\t\t* First Issue =" << paging.firstItem << "; Num of Issues ="
                                 << paging.numOfItems;
    KLOG(MON_LOG, KDebug::KDBG1) << "\t\t* Sort by =" << paging.sortBy << "ASC =" << paging.ascending;
}

const KMEventAggKeyDescriptor& aggKeyDescriptor()
{
    // Built on the first call and kept until the program ends, so packing a long list does not
    // build a descriptor for each issue.
    static const KMEventAggKeyDescriptor eventAggKeyDescriptor(false);
    return eventAggKeyDescriptor;
}

// The attributes that make up the issue's aggregation key: each event-value
// number of the type's descriptor that the attributes hold under that number.
void addAggKeyAttributes(kval* array, qint32 eventType, const KMUIDbHandler::Attributes_t& attributes)
{
    kval keyAttributes;
    kovo_array_init(&keyAttributes);
    const auto& descriptor =
        aggKeyDescriptor().getDescriptor(static_cast<KMonitorDefines::EVENT_TYPES_t>(eventType));
    for (const auto valueId : descriptor) {
        const qint32 id = static_cast<qint32>(valueId);
        // The descriptor decides what is looked up: if it lists 3 and 8 and the attributes hold 3
        // and 5, only 3 is added. Attributes outside the aggregation key are ignored.
        auto it = attributes.constFind(id);
        if (it != attributes.constEnd())
            kmAddString(&keyAttributes, static_cast<kovo_ulong>(id), it.value().toByteArray());
    }
    // Added even when nothing matched, so PHP finds an empty array under this key instead of no
    // key.
    kovo_add_index_kval(array, KMUIDbHandler::DATA_ISSUE_AGG_KEY_ATTRIBUTES, &keyAttributes);
}

void addRequestComponents(kval* array, const KMUIDbHandler::RequestComponents_t& components)
{
    kval values;
    kovo_array_init(&values);
    for (const auto& component : components) {
        KLOG(MON_LOG, KDebug::KDBG3) << "Request components:" << component.first << ":" << component.second;
        // The PHP keys here are names, not numbers, so kmAddString does not fit and the cut at the
        // first NUL is made by hand for both name and value.
        const QByteArray name = kmBytesOf(component.first.constData(), static_cast<size_t>(component.first.size()));
        const QByteArray value = kmBytesOf(component.second.constData(), static_cast<size_t>(component.second.size()));
        kovo_add_assoc_stringl_ex(&values, name.constData(), static_cast<size_t>(name.size()), value.constData(),
                                  static_cast<size_t>(value.size()));
    }
    kovo_add_index_kval(array, KMUIDbHandler::DATA_REQUEST_COMPONENTS, &values);
}

// The ids become a plain PHP list in their stored order, and an issue without application ids gets
// an empty list.
void addAppIds(kval* array, const KMUIDbHandler::AppIdList_t& appIds)
{
    kval ids;
    kovo_array_init(&ids);
    for (qint32 id : appIds)
        kovo_add_next_index_long(&ids, id);
    kovo_add_index_kval(array, KMUIDbHandler::DATA_ISSUE_APP_IDS, &ids);
}

// A stored "no severity" reads as normal.
qint32 severityOf(qint32 severity)
{
    // Both the listing and the single-issue function pass through here, so an issue shows the same
    // severity in either answer.
    return severity == KMonitorDefines::ES_NONE ? KMonitorDefines::ES_NORMAL : severity;
}
} // namespace

// The array key is the filter kind and the PHP type of the value picks the stored type: integer to
// qint64, string to QString, array to QVariantList. For example [4 => 10, 6 => [1, "a"]] stores 10
// under 4 and a list of two under 6. filtersArg must be an array, because KV_ARR reads it without
// a type test; the callers here get that from the "a" in their parameter format.
void extractFiltersFromArg(KMUIDbHandler::Filters_t& filters, kval* filtersArg)
{
    kovo_ulong index;
    kovo_string* key;
    kval* value;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(filtersArg), index, key, value) {
        if (key)
            continue;
        const qint32 kind = static_cast<qint32>(index);
        // A slot that PHP code bound by reference holds a wrapper. Without unwrapping it the value
        // would match none of the types below and the filter would be dropped as unknown.
        if (KV_IS_REFERENCE(value))
            value = KV_REFVAL(value);
        // A null leaves the kind out of the set, just as if the caller had not passed it.
        if (KV_IS_NULL(value)) {
            KLOG(MON_LOG, KDebug::KDBG2) << "extractFiltersFromArg-> NULL filter: " << kind;
        } else if (KV_IS_LONG(value)) {
            KLOG(MON_LOG, KDebug::KDBG2) << "extractFiltersFromArg-> Numeric filter: " << kind
                                         << static_cast<qint64>(KV_LVAL(value));
            filters.insert(kind, static_cast<qint64>(KV_LVAL(value)));
        } else if (KV_IS_STRING(value)) {
            // Filters are UTF-8 text, as the database keeps it.
            const QString text = QString::fromUtf8(kmBytesOf(KV_STRVAL(value), KV_STRLEN(value)));
            KLOG(MON_LOG, KDebug::KDBG2) << "extractFiltersFromArg-> String filter: " << kind << text;
            filters.insert(kind, text);
        } else if (KV_IS_ARRAY(value)) {
            KLOG(MON_LOG, KDebug::KDBG2) << "extractFiltersFromArg-> Array filter: " << kind;
            QVariantList list;
            kval* element;
            KOVO_HASH_FOREACH_VAL(KV_ARR(value), element) {
                if (KV_IS_LONG(element)) {
                    // Integers inside a list are stored with 32 bits, whereas a single numeric
                    // filter keeps 64.
                    list << static_cast<qint32>(KV_LVAL(element));
                } else if (KV_IS_STRING(element)) {
                    list << QString::fromUtf8(kmBytesOf(KV_STRVAL(element), KV_STRLEN(element)));
                } else {
                    continue;
                }
                KLOG(MON_LOG, KDebug::KDBG2) << "extractFiltersFromArg-> Array filter Value: " << list.last().toString();
            } KOVO_HASH_FOREACH_END();
            // An empty array, or one whose elements were all skipped, is still stored as an empty
            // list, so the kind counts as present in the set.
            filters.insert(kind, list);
        } else {
            KLOG(MON_LOG, KDebug::KDBG2) << "kovo_monitor_get_issues-> filter: " << kind << " of Unknown type";
        }
    } KOVO_HASH_FOREACH_END();
}

// Works in two stages. The arguments are read first, and a bad limits or sort key there gives a
// warning and false without the module's exception. A failure in the second stage, which queries
// and packs, raises that exception too. The answer is keyed by issue id, and its entries are added
// in the order getIssues delivered them.
KIF_FUNCTION(kovo_monitor_get_issues)
{
    KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_get_issues";
    KM_ENTER_OR_RETURN_FALSE();
    kval* filtersArg = nullptr;
    kval* limitsArg = nullptr;
    kval* sortArg = nullptr;
    // The bar makes all three arrays optional. A pointer stays null when its argument is not
    // passed, and the null tests below then keep the defaults.
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|aaa", &filtersArg, &limitsArg, &sortArg) == KOVO_FAILURE) {
        kmWrongParameters("kovo_monitor_get_issues");
        RETURN_FALSE;
    }
    Filters_t filters;
    Paging paging;
    try {
        if (filtersArg)
            extractFiltersFromArg(filters, filtersArg);
        if (limitsArg)
            readLimits(limitsArg, paging);
        if (sortArg)
            readSort(sortArg, paging);
        logParameters(filters, paging);
    } catch (const KException& e) {
        kmReportError(QString::fromLocal8Bit(e.what()), false);
        RETURN_FALSE;
    }
    try {
        KMUIDbHandler::IssuesList_t issues;
        kmUiDbHandler()->getIssues(issues, filters, paging.firstItem, paging.numOfItems, paging.sortBy, paging.ascending);
        kovo_array_init(return_value);
        for (const KMUIDbHandler::Issue& issue : issues) {
            KMUIDbHandler::Attributes_t attributes;
            // This runs once for each issue listed, so the cost of a call grows with the number of
            // items asked for.
            kmUiDbHandler()->getIssueAttributes(issue._id, attributes);
            kval entry;
            kovo_array_init(&entry);
            kovo_add_index_long(&entry, KMUIDbHandler::DATA_ISSUE_ID, issue._id);
            kmAddString(&entry, KMUIDbHandler::DATA_AGG_KEY, issue._aggKey);
            kmAddString(&entry, KMUIDbHandler::DATA_RULE_NAME, issue._ruleName);
            kovo_add_index_long(&entry, KMUIDbHandler::DATA_RULE_ID, issue._ruleId);
            kovo_add_index_long(&entry, KMUIDbHandler::DATA_EVENT_TYPE, issue._eventType);
            kovo_add_index_long(&entry, KMUIDbHandler::DATA_SEVERITY, severityOf(issue._severity));
            kmAddString(&entry, KMUIDbHandler::DATA_AGG_HINT, issue._aggHint);
            kmAddString(&entry, KMUIDbHandler::DATA_FULL_URL, issue._fullUrl);
            kmAddString(&entry, KMUIDbHandler::DATA_FUNCTION_NAME, issue._functionName);
            kmAddString(&entry, KMUIDbHandler::DATA_FILE_NAME, issue._fileName);
            kovo_add_index_long(&entry, KMUIDbHandler::DATA_LINE, issue._line);
            kovo_add_index_long(&entry, KMUIDbHandler::DATA_REPEATS, issue._repeats);
            kovo_add_index_long(&entry, KMUIDbHandler::DATA_FIRST_TIMESTAMP, issue._firstTime);
            kovo_add_index_long(&entry, KMUIDbHandler::DATA_LAST_TIMESTAMP, issue._lastTime);
            kovo_add_index_long(&entry, KMUIDbHandler::DATA_STATUS, issue._status);
            kovo_add_index_bool(&entry, KMUIDbHandler::DATA_HAS_TRACE_FILES, issue._hasTraceFiles);
            // An issue without request components has no such key in the listing, while
            // kovo_monitor_get_issue_data gives an empty array. PHP code that reads the listing
            // has to test for the key.
            if (!issue._requestComponents.isEmpty())
                addRequestComponents(&entry, issue._requestComponents);
            addAppIds(&entry, issue._appIds);
            addAggKeyAttributes(&entry, issue._eventType, attributes);
            kovo_add_index_kval(return_value, static_cast<kovo_ulong>(issue._id), &entry);
        }
    } catch (const KException& e) {
        // A failure on a later issue finds the array partly filled. It is released before
        // RETURN_FALSE overwrites return_value, or its memory would be lost. The caller gets false
        // and not a shortened list.
        kovo_val_release(return_value);
        kmReportError(QString::fromLocal8Bit(e.what()), true);
        RETURN_FALSE;
    }
}

// Takes the same filters as the listing but no limits, so the count is not tied to one page.
// Without an argument the filter set stays empty.
KIF_FUNCTION(kovo_monitor_get_issues_count)
{
    KM_ENTER_OR_RETURN_FALSE();
    kval* filtersArg = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|a", &filtersArg) == KOVO_FAILURE) {
        kmWrongParameters("kovo_monitor_get_issues_count");
        RETURN_FALSE;
    }
    try {
        Filters_t filters;
        if (filtersArg)
            extractFiltersFromArg(filters, filtersArg);
        RETURN_LONG(kmUiDbHandler()->getIssuesCount(filters));
    } catch (const KException& e) {
        kmReportError(QString::fromLocal8Bit(e.what()), true);
        RETURN_FALSE;
    }
}

KIF_FUNCTION(kovo_monitor_get_issues_ids)
{
    KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_get_issues_ids";
    KM_ENTER_OR_RETURN_FALSE();
    kval* filtersArg = nullptr;
    // There is no bar here, so the filter array is required, though it may be empty. That is why
    // filtersArg is used below without a null test.
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "a", &filtersArg) == KOVO_FAILURE) {
        kmWrongParameters("kovo_monitor_get_issues_ids");
        RETURN_FALSE;
    }
    Filters_t filters;
    extractFiltersFromArg(filters, filtersArg);
    logParameters(filters, Paging());
    try {
        QList<qint32> ids;
        // The ids are fetched before return_value becomes an array, so when this throws there is
        // no array to release.
        kmUiDbHandler()->getIssuesIds(ids, filters);
        kovo_array_init(return_value);
        for (qint32 id : ids)
            kovo_add_next_index_long(return_value, id);
    } catch (const KException& e) {
        // A list the database could not give is no empty list.
        kmReportError(QStringLiteral("kovo_monitor_get_issues_ids: ") + QString::fromLocal8Bit(e.what()), false);
        RETURN_FALSE;
    }
}

KIF_FUNCTION(kovo_monitor_max_issue_id)
{
    KM_ENTER_OR_RETURN_FALSE();
    try {
        // A failure gives false, which loosely equals 0 in PHP, so callers need === to tell it
        // from an id of 0.
        RETURN_LONG(kmUiDbHandler()->getMaxIssueId());
    } catch (const KException& e) {
        kmReportError(QString::fromLocal8Bit(e.what()), false);
        RETURN_FALSE;
    }
}

KIF_FUNCTION(kovo_monitor_get_rules_names)
{
    KM_ENTER_OR_RETURN_FALSE();
    KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_get_rules_names";
    try {
        const QList<QByteArray> names = kmUiDbHandler()->getRulesNames();
        kovo_array_init(return_value);
        for (const QByteArray& name : names) {
            KLOG(MON_LOG, KDebug::KDBG3) << "kovo_monitor_get_rules_names-> Rule Name:" << name;
            // The answer is a list without keys of its own, so kmAddString, which needs one,
            // cannot be used and the name is cut at its first NUL here.
            const QByteArray text = kmBytesOf(name.constData(), static_cast<size_t>(name.size()));
            kovo_add_next_index_stringl(return_value, text.constData(), static_cast<size_t>(text.size()));
        }
    } catch (const KException& e) {
        kovo_val_release(return_value);
        kmReportError(QString::fromLocal8Bit(e.what()), true);
        RETURN_FALSE;
    }
}

// Packs the same DATA_ keys as one entry of kovo_monitor_get_issues, but straight into
// return_value instead of under the issue id. Two things differ: the full URL is decoded, and the
// request components are present even when empty.
KIF_FUNCTION(kovo_monitor_get_issue_data)
{
    KM_ENTER_OR_RETURN_FALSE();
    kovo_long issueArg = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "l", &issueArg) == KOVO_FAILURE) {
        kmWrongParameters("kovo_monitor_get_issue_data");
        RETURN_FALSE;
    }
    const qint32 issueId = static_cast<qint32>(issueArg);
    KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_get_issue_data-> issueId =" << issueId;
    try {
        const KMUIDbHandler::Issue issue = kmUiDbHandler()->getIssueData(issueId);
        kovo_array_init(return_value);
        kovo_add_index_long(return_value, KMUIDbHandler::DATA_ISSUE_ID, issue._id);
        kmAddString(return_value, KMUIDbHandler::DATA_AGG_KEY, issue._aggKey);
        kovo_add_index_long(return_value, KMUIDbHandler::DATA_RULE_ID, issue._ruleId);
        kmAddString(return_value, KMUIDbHandler::DATA_RULE_NAME, issue._ruleName);
        kovo_add_index_long(return_value, KMUIDbHandler::DATA_EVENT_TYPE, issue._eventType);
        kovo_add_index_long(return_value, KMUIDbHandler::DATA_SEVERITY, severityOf(issue._severity));
        kmAddString(return_value, KMUIDbHandler::DATA_AGG_HINT, issue._aggHint);
        QByteArray url = issue._fullUrl;
        // php_url_decode rewrites the buffer in place and returns the new length, so resize has to
        // cut off the leftover tail: a%20b has 5 bytes and becomes "a b" with 3. The decoding
        // needs its own copy because issue is const.
        url.resize(static_cast<int>(php_url_decode(url.data(), static_cast<size_t>(url.size()))));
        // The cut at the first NUL comes after decoding, so a %00 in the stored URL ends the text
        // here.
        kmAddString(return_value, KMUIDbHandler::DATA_FULL_URL, url);
        kmAddString(return_value, KMUIDbHandler::DATA_FUNCTION_NAME, issue._functionName);
        kmAddString(return_value, KMUIDbHandler::DATA_FILE_NAME, issue._fileName);
        kovo_add_index_long(return_value, KMUIDbHandler::DATA_LINE, issue._line);
        kovo_add_index_long(return_value, KMUIDbHandler::DATA_REPEATS, issue._repeats);
        kovo_add_index_long(return_value, KMUIDbHandler::DATA_FIRST_TIMESTAMP, issue._firstTime);
        kovo_add_index_long(return_value, KMUIDbHandler::DATA_LAST_TIMESTAMP, issue._lastTime);
        kovo_add_index_long(return_value, KMUIDbHandler::DATA_STATUS, issue._status);
        kovo_add_index_bool(return_value, KMUIDbHandler::DATA_HAS_TRACE_FILES, issue._hasTraceFiles);
        KMUIDbHandler::Attributes_t attributes;
        // The attributes are needed only for the aggregation key, and they are read after the
        // plain fields are packed.
        kmUiDbHandler()->getIssueAttributes(issueId, attributes);
        addRequestComponents(return_value, issue._requestComponents);
        addAggKeyAttributes(return_value, issue._eventType, attributes);
        addAppIds(return_value, issue._appIds);
        KLOG(MON_LOG, KDebug::KDBG3) << "kovo_monitor_get_issue_data-> Issue Fetched and Packed";
    } catch (const KException& e) {
        // When reading the attributes fails, the fields packed so far are released, and the caller
        // gets false instead of half an issue.
        kovo_val_release(return_value);
        kmReportError(QString::fromLocal8Bit(e.what()), true);
        RETURN_FALSE;
    }
}
