#ifndef STATISTICSGLOBALS_H
#define STATISTICSGLOBALS_H

#include "KDebug.h"

#include <QtCore/QString>

#include <stdint.h>

struct reqbar_globals_t {
    int enable = 0;
    int collect_options = 0;
    int enable_memory_manager = 0;
    int disable_database_writing = 0;
    int max_backtrace_frames = 0;
    int url_cache_size = 0;
    QString gzip_mode;
    QString deflate_mode;
    QString kovoserver_ui_url;
    int verify_accept_text_html = 0;
    int support_broken_html = 0;
    QString allowed_hosts;
    int max_bound_value_size = 0;
    QString php_character_encoding;
    QString extensions_dir;
    QString attribute_masking_list;
    bool enable_attribute_masking = false;
    QString collect_blacklist;
    bool allow_on_encoded_scripts = false;
    bool enable_extensibility = false;
    bool collect_backtrace_for_errors_and_warnings = false;
    bool collect_backtrace_for_sql_queries = false;
    int max_number_log_entries = 0;
    bool disable_injection = false;
    bool disable_actions = false;
    int reload_oxlen_access_file_interval = 0;
    bool enable_cli = false;
    QString oxlen_port_blacklist;
};

struct url_tracking_globals_t {
    int64_t cleanup_frequency = 0;
    int64_t max_db_size = 0;
    int64_t history_time = 0;
    int64_t cleanup_keep_urls = 0;
};

struct apm_globals_t {
    int64_t enable = 0;
    int64_t log_verbosity_level = 0;
    QString data_dir;
    int64_t log_rotation_size = 0;
    int64_t daily_interval = 0;
    int64_t weekly_interval = 0;
    int64_t monthly_interval = 0;
    int64_t daily_history = 0;
    int64_t weekly_history = 0;
    int64_t monthly_history = 0;
    int64_t oxlen_dumps_interval = 0;
    int64_t oxlen_dumps_probabilty = 0;
    bool oxlen_enable = false;
    bool aggregate_by_route = false;
    bool bytefast_enable = false;
    bool pagecache_enable = false;
    bool datacache_enable = false;
    // Set by the engine's string handler: points into the directive's value.
    char* geo_remote_addr = nullptr;
};

/// The module's process-wide settings. The engine's standard ini handlers
/// write the 64-bit fields and the C strings; the text fields are filled by
/// the directive-file readers.
struct statistics_globals_t {
    int64_t log_verbosity_level = 0;
    int64_t log_rotation_size = 0;
    bool enable_apps_plugins = false;
    bool enable_route = false;
    char* data_dir = nullptr;
    reqbar_globals_t reqbar_globals;
    url_tracking_globals_t url_tracking_globals;
    apm_globals_t apm_globals;
    int64_t enable = 0;
    char* discard_extensions = nullptr;
};

extern statistics_globals_t statistics_globals;

/// The module's log streams ("Statistics Extension", "URL Scope"); the
/// default stream until module start-up registers them.
extern KDebug::StreamId STATS_LOG;
extern KDebug::StreamId APM_LOG;

#endif // STATISTICSGLOBALS_H
