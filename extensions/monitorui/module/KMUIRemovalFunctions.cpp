// The PHP functions that delete issues and change their status. The module
// writes no issue row here: it turns the GUI's cluster issue ids into
// aggregation keys and has the event daemon change its tables and its cache.

#include "KMUIFunctions.h"

#include "KException.h"
#include "KMonitorUIExtMgr.h"
#include "MonitorLog.h"
#include "MonitorUIGlobals.h"

#include <QtCore/QStringList>

namespace
{
// The two constants bound the accepted statuses, 1 to 5. The upper one also triggers the removal
// from the daemon's cache, so a new status above 5 would need a bound of its own.
const kovo_long FirstStatus = 1;
const kovo_long DeletedStatus = 5;

// Log text only: 3 and 7 give "(3, 7)", an empty list gives "()".
QString idsText(const QList<qint32>& ids)
{
    QStringList texts;
    for (qint32 id : ids)
        texts << QString::number(id);
    return QLatin1Char('(') + texts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// A delete the daemon did not take: the warning and the ERROR line.
void deleteFailed(const char* function)
{
    // One text serves both outputs. It reaches kovo_error() through "%s", so it is never read as a
    // format. The PHP result is left to the caller.
    const QByteArray text = QByteArray(function) + ": the event daemon did not delete every issue";
    kovo_error(E_WARNING, "%s", text.constData());
    KLOG(MON_LOG, KDebug::KERROR) << text;
}
} // namespace

// Accepts integers and strings; other types are logged with their index and left out. Text that is
// not a whole number becomes 0 and stays in the list, so the elements 7, "12", "x" and 2.5 give 7,
// 12, 0.
QList<qint64> kmArrayNumbers(kval* array, const char* skippedLine)
{
    QList<qint64> numbers;
    kovo_ulong index;
    kovo_string* key;
    kval* element;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(array), index, key, element) {
        (void)key;
        // An element may be a PHP reference, which would match neither type test below until it is
        // followed to its value.
        element = kovo_val_deref(element);
        if (KV_IS_LONG(element))
            numbers << static_cast<qint64>(KV_LVAL(element));
        else if (KV_IS_STRING(element))
            numbers << kmBytesOf(KV_STRVAL(element), KV_STRLEN(element)).toLongLong();
        else
            KLOG(MON_LOG, KDebug::KDBG3) << skippedLine << static_cast<qint64>(index);
    } KOVO_HASH_FOREACH_END();
    return numbers;
}

// Yields the GUI's issue ids, not aggregation keys; those come later from
// findClusterIssuesAggKeys(). The numbers are appended, so the caller passes an empty list if it
// wants these alone.
void extractAggKeysFromArg(kval* array, QList<qint32>& issueIdList)
{
    for (qint64 number : kmArrayNumbers(array, "extractAggKeysFromArg-> got unknown value type of key: "))
        issueIdList << static_cast<qint32>(number);
}

KIF_FUNCTION(kovo_monitor_delete_issues)
{
    kval* idsArg = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "a", &idsArg) == KOVO_FAILURE) {
        kovo_error(E_WARNING, "Wrong parameters passed to kovo_monitor_delete_issues() function");
        RETURN_FALSE;
    }
    KM_ENTER_OR_RETURN_FALSE();
    QList<qint32> ids;
    extractAggKeysFromArg(idsArg, ids);
    KLOG(MON_LOG, KDebug::KDBG3) << "kovo_monitor_delete_issues called with ids" << idsText(ids);
    // Nothing to delete counts as success, and is answered before the manager is needed.
    if (ids.isEmpty())
        RETURN_TRUE;
    bool allTaken = true;
    try {
        // deleteIssue() stands to the left of && so that it runs even after allTaken has become
        // false: if 9 fails among 4, 9 and 12, then 12 is still sent and the PHP result is false.
        KMonitorUIExtMgr* manager = KMonitorUIExtMgr::getInstance();
        // A failed id does not stop the others.
        for (qint32 id : ids)
            allTaken = manager->deleteIssue(id) && allTaken;
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KERROR) << "Exception caught:" << e.what();
        // Reached when there is no manager; deleteIssue() itself turns a KException into false.
        allTaken = false;
    }
    if (!allTaken) {
        deleteFailed("kovo_monitor_delete_issues");
        RETURN_FALSE;
    }
    RETURN_TRUE;
}

// Works in two stages with separate handlers: the filters are parsed and logged first, and the
// database and the daemon are touched only when that succeeded.
KIF_FUNCTION(kovo_monitor_delete_issues_by_filters)
{
    KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_delete_issues_by_filters";
    KM_ENTER_OR_RETURN_FALSE();
    kval* filtersArg = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "a", &filtersArg) == KOVO_FAILURE) {
        kmWrongParameters("kovo_monitor_delete_issues_by_filters");
        RETURN_FALSE;
    }
    KMUIDbHandler::Filters_t filters;
    try {
        extractFiltersFromArg(filters, filtersArg);
        KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_get_issues-> Got the following Params:";
        KLOG(MON_LOG, KDebug::KDBG1) << "\t\t* Filters:";
        for (auto it = filters.constBegin(); it != filters.constEnd(); ++it)
            KLOG(MON_LOG, KDebug::KDBG1) << "\t\t** Filter =" << it.key();
        KLOG(MON_LOG, KDebug::KDBG1) << "\t\t* First Issue = 0 ; Num of Issues = -1";
        KLOG(MON_LOG, KDebug::KDBG1) << "\t\t* Sort by = 43 ASC = true";
    } catch (const KException& e) {
        kmReportError(QString::fromLocal8Bit(e.what()), false);
        RETURN_FALSE;
    }
    try {
        QList<qint32> ids;
        // The ids are collected in full before anything is deleted and then go out in a single
        // command, where kovo_monitor_delete_issues sends one for each id.
        kmUiDbHandler()->getIssuesIds(ids, filters);
        if (!KMonitorUIExtMgr::getInstance()->deleteIssues(ids)) {
            deleteFailed("kovo_monitor_delete_issues_by_filters");
            RETURN_FALSE;
        }
    } catch (const KException& e) {
        // Issues the query could not name were not deleted.
        kmReportError(QStringLiteral("kovo_monitor_delete_issues_by_filters:") + QString::fromLocal8Bit(e.what()),
                      false);
        RETURN_FALSE;
    }
    RETURN_TRUE;
}

KIF_FUNCTION(kovo_monitor_change_issues_status)
{
    KM_ENTER_OR_RETURN_FALSE();
    kval* idsArg = nullptr;
    kovo_long newStatus = 0;
    kval* changed = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "al|z", &idsArg, &newStatus, &changed) == KOVO_FAILURE)
        RETURN_FALSE;
    if (kovo_hash_num_elements(KV_ARR(idsArg)) == 0) {
        kmReportError(QStringLiteral("Empty issues array was passed to kovo_monitor_change_issues_status() function"),
                      false);
        RETURN_FALSE;
    }
    // Both ends are allowed: 1 and 5 pass, 0 and 6 are refused before the database or the daemon
    // is asked.
    if (newStatus < FirstStatus || newStatus > DeletedStatus) {
        kmReportError(QStringLiteral("Invalid status (%1) passed to kovo_monitor_change_issues_status() function")
                          .arg(static_cast<qint64>(newStatus)),
                      false);
        RETURN_FALSE;
    }
    QList<qint32> ids;
    extractAggKeysFromArg(idsArg, ids);
    KLOG(MON_LOG, KDebug::KDBG3) << "calling kovo_monitor_change_issues_status";
    try {
        // Fetched ahead of the lookup, so that without a manager the call ends before any query
        // runs.
        KMonitorUIExtMgr* manager = KMonitorUIExtMgr::getInstance();
        // A lookup that failed is a failure, not an issue list without keys.
        const QList<QByteArray> keys = kmUiDbHandler()->findClusterIssuesAggKeys(ids);
        if (changed) {
            kovo_val_release(changed);
            KVAL_LONG(changed, keys.size());
        }
        manager->changeIssuesStatus(keys, static_cast<qint32>(newStatus));
        // Reached only after the status command got its reply, since changeIssuesStatus() throws
        // otherwise. An empty key list needs no second command.
        if (newStatus == DeletedStatus && !keys.isEmpty()) {
            KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_change_issues_status: removing issues from cache";
            QList<QString> texts;
            for (const QByteArray& key : keys)
                texts << QString::fromLatin1(kmBytesOf(key.constData(), static_cast<size_t>(key.size())));
            // The status has already been sent by now, so a failure here is only logged and the
            // function still returns true. Without this inner handler the outer one would report
            // the whole change as failed.
            try {
                manager->removeIssuesFromCache(texts);
            } catch (const KException& e) {
                KLOG(MON_LOG, KDebug::KWARNING) << "Unable to send monitor node a \"clear cache\" command" << e.what();
            }
        }
    } catch (const KException& e) {
        kmReportError(QString::fromLocal8Bit(e.what()), true);
        RETURN_FALSE;
    }
    RETURN_TRUE;
}
