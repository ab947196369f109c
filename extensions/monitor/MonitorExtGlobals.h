#ifndef MONITOREXTGLOBALS_H
#define MONITOREXTGLOBALS_H

// The monitor extension's process-wide state: the values of its directives,
// the master switch, and the stamps and counters of the current request.
// One PHP request runs at a time in a process, so none of it takes a lock.

#include "kovo_engine.h"

#include <sys/time.h>

/// Values of the kovo_monitor.* directives, written by their ini handlers
/// (and, for monitor_enabled, by the reloadable conf.d/monitor.ini).
struct MONITOR_DIRECTIVES_t
{
    kovo_bool monitor_enabled;
    unsigned long log_verbosity;
    unsigned long log_verbosity_kdo;
    unsigned long log_rotation_size;
    unsigned long monitor_shm_size;
    char* network_parameter;
    unsigned long report_super_globals;
    unsigned long max_super_globals_string_len;
    kovo_bool event_request_slow_exec_disabled_on_function_slow_exec_event;
    double event_request_slow_exec_disabled_on_high_load_threshold;
    unsigned long event_request_relative_slow_exec_min_exec_time;
    unsigned long event_request_relative_large_mem_usage_min_mem_usage;
    unsigned long event_request_relative_large_output_size_min_output_size;
    unsigned long event_kovo_error_silence_level;
    unsigned long requests_statistics_warmup_requests;
    unsigned long requests_statistics_request_lifetime;
    char* events_rules_file_name;
    unsigned long aggregation_ttl;
    unsigned long aggregation_max_reporting_interval;
    kovo_bool use_fast_timestamp;
    unsigned long event_tracing_mode;
    kovo_bool agg_key_includes_query_string;
    kovo_bool agg_key_includes_route;
    char* function_error_resolvers;
    kovo_bool send_request_id;
    kovo_bool enable_cli;
    unsigned long event_tracing_duration;
};

/// The bits of kovo_monitor.report_super_globals.
enum MONITOR_REPORT_VARIABLES
{
    REPORT_POST_DATA = 1,
    REPORT_RAW_POST_DATA = 2,
    REPORT_GET_DATA = 4,
    REPORT_COOKIE_DATA = 8,
    REPORT_ENV_DATA = 16,
    REPORT_SERVER_DATA = 32,
    REPORT_SESSION_DATA = 64,
    REPORT_FILES_DATA = 128
};

struct MonitorConfig_t
{
    int event_kovo_error_silence_flag;
    /// Output time is left out of the request's execution time.
    bool discount_writes;
    /// The master switch: while false every hook passes straight through.
    bool monitor_active;
};

struct MonitorRequestContext_t
{
    int at_shutdown;
    struct timeval request_start_time;
    struct timeval last_exec_stamp;
    struct timeval write_time;
    unsigned long output_size;
    unsigned long memory_usage;
    /// 1 while the current request is watched.
    int requestInitialized;
};

extern MONITOR_DIRECTIVES_t gMonitorDirectives;
extern MonitorConfig_t gMonitorConfig;
extern MonitorRequestContext_t gMonitorRequestContext;
/// The reserved slot of op arrays and internal functions that belongs to the
/// monitor; -1 until module start-up takes one.
extern int _monitorResourceId;

/// Scope of a call the monitor makes into PHP itself: what that call does
/// raises no events, since the master switch is off until the scope ends.
class MonitorOwnCallScope
{
public:
    MonitorOwnCallScope() : _active(gMonitorConfig.monitor_active) { gMonitorConfig.monitor_active = false; }
    ~MonitorOwnCallScope() { gMonitorConfig.monitor_active = _active; }

private:
    MonitorOwnCallScope(const MonitorOwnCallScope&) = delete;
    MonitorOwnCallScope& operator=(const MonitorOwnCallScope&) = delete;
    bool _active;
};

#endif // MONITOREXTGLOBALS_H
