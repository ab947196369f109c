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
KIF_FUNCTION(kovo_monitor_get_issues);
KIF_FUNCTION(kovo_monitor_get_issues_count);
KIF_FUNCTION(kovo_monitor_get_issues_ids);
KIF_FUNCTION(kovo_monitor_max_issue_id);
KIF_FUNCTION(kovo_monitor_get_rules_names);
KIF_FUNCTION(kovo_monitor_get_issue_data);

/// Reads a PHP filter array (KM_FILTER_* keys) into a filter set; unusable
/// elements are skipped, texts are read as UTF-8.
void extractFiltersFromArg(KMUIDbHandler::Filters_t& filters, kval* filtersArg);

#endif // KMUIFUNCTIONS_H
