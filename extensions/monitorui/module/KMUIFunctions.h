#ifndef KMUIFUNCTIONS_H
#define KMUIFUNCTIONS_H

/* The issues module's PHP functions and the gate every one of them (but the
 * purges) passes first. */

#include "KMUIDbHandler.h"

#include "kovo_engine.h"

/// The enabled gate and the database-settings check: false (and the WARNING
/// "Monitor UI is disabled.") when the module is disabled.
bool kmEnterFunction();

#define KM_ENTER_OR_RETURN_FALSE() \
    do { \
        if (!kmEnterFunction()) { \
            RETURN_FALSE; \
        } \
    } while (0)

KIF_FUNCTION(kovo_monitor_is_node_running);
KIF_FUNCTION(kovo_monitor_reload_configuration);
KIF_FUNCTION(kovo_monitor_delete_all_events);
KIF_FUNCTION(kovo_monitor_ui_report_event);
KIF_FUNCTION(kovo_monitor_ui_get_gui_host_url);
KIF_FUNCTION(kovo_monitor_delete_issues);
KIF_FUNCTION(kovo_monitor_delete_issues_by_filters);
KIF_FUNCTION(kovo_monitor_change_issues_status);
KIF_FUNCTION(kovo_monitor_delete_old_issues);
KIF_FUNCTION(kovo_monitor_delete_obsolete_issues);
KIF_FUNCTION(kovo_monitor_delete_tracing_data);
KIF_FUNCTION(kovo_monitor_get_cluster_issue_ids_by_trace_files);
KIF_FUNCTION(kovo_monitor_delete_old_traces);
KIF_FUNCTION(kovo_monitor_get_issues);
KIF_FUNCTION(kovo_monitor_get_issues_count);
KIF_FUNCTION(kovo_monitor_get_issues_ids);
KIF_FUNCTION(kovo_monitor_max_issue_id);
KIF_FUNCTION(kovo_monitor_get_rules_names);
KIF_FUNCTION(kovo_monitor_get_issue_data);
KIF_FUNCTION(kovo_monitor_get_issue_event_groups);
KIF_FUNCTION(kovo_monitor_get_issues_last_event_group_data);
KIF_FUNCTION(kovo_monitor_get_event_groups_attributes);
KIF_FUNCTION(kovo_monitor_get_event_group_data);
KIF_FUNCTION(kovo_monitor_get_event_groups_data);
KIF_FUNCTION(kovo_monitor_ui_get_request_summary);
KIF_FUNCTION(kovo_monitor_ui_get_request_summary_2);
KIF_FUNCTION(kovo_monitor_ui_prepare_request_trace);

/// Reads a PHP filter array (KM_FILTER_* keys) into a filter set; unusable
/// elements are skipped, texts are read as UTF-8.
void extractFiltersFromArg(KMUIDbHandler::Filters_t& filters, kval* filtersArg);

/// The manager's query layer.
KMUIDbHandler* kmUiDbHandler();
/// Engine bytes up to the first NUL, as the database and PHP strings end there.
QByteArray kmBytesOf(const char* data, size_t length);
/// Adds the bytes up to their first NUL under the key.
void kmAddString(kval* array, kovo_ulong key, const QByteArray& value);
/// The PHP warning and ERROR line "Wrong parameters passed to <function>() function".
void kmWrongParameters(const char* function);
/// A failure of a PHP function: optionally the module's exception (code
/// KM_EXCEPTION_DB_ERROR), then the PHP warning and the ERROR line.
void kmReportError(const QString& message, bool withException);
/// The elements of a PHP array as texts: integers in decimal, strings as
/// they are, any other element skipped. A value that is no array gives none.
QList<QString> kvalArrayToStringList(kval* array);

/// The numbers of a PHP array in its order: integers as they are, strings
/// read as decimal numbers (0 when not one); other elements are skipped with
/// the DBG3 line and their key.
QList<qint64> kmArrayNumbers(kval* array, const char* skippedLine);
/// Appends the ids of a PHP array: integers (their low 32 bits), strings read
/// as decimal numbers (0 when not one); other elements are skipped.
void extractAggKeysFromArg(kval* array, QList<qint32>& issueIdList);

#endif // KMUIFUNCTIONS_H
