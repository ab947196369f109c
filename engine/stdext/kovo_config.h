#ifndef KOVO_CONFIG_H
#define KOVO_CONFIG_H

/* The global directives of the installation (KovoGlobalDirectives.ini and the
 * ini scan directory) as every engine extension sees them: a table of the
 * suite's directives, pushed into the extension's registered ini entries,
 * with one getter per well-known directive. Each extension carries its own
 * copy of this state. Results 0 and -1 mean success and failure. */

#include "kovo_engine.h"

KOVO_BEGIN_C

/* Directory directives that relative paths are resolved against. */
#define KOVO_DIR_INSTALL 0
#define KOVO_DIR_PID 1
#define KOVO_DIR_TEMP 2
#define KOVO_DIR_CONF 3
#define KOVO_DIR_LOG 4
#define KOVO_DIR_DATA 5
#define KOVO_DIR_SCAN 6

typedef struct _kovo_stats_intervals {
    int32_t daily;
    int32_t weekly;
    int32_t monthly;
} kovo_stats_intervals;

kovo_hash_table *kovo_config_hash_get(void);
int kovo_config_hash_init(void);
int kovo_config_parse_ini_files(void);
int kovo_config_hash_init_scandir(const char *dir);
int kovo_config_register_entries(void);
int kovo_config_get_entry(const char *name, size_t name_len, kval *out);
kval *kovo_config_get_entry_kval(const char *name, size_t name_len);
int kovo_cfg_get_string(const char *name, char **out);
void kovo_config_replace_value(const char *name, size_t name_len, const char *value, size_t value_len);
int kovo_config_reload(void);
int kovo_config_reload_directive(const char *name);
void kovo_config_hash_shutdown(void);
const char *kovo_get_ini_opened_path(void);

int kovo_translate_path(char *result, size_t size, const char *path, int dir_index);
int kovo_alloc_translate_path(char **out, const char *path, int dir_index);
const char *kovo_static_translate_path(const char *path, int dir_index);
int kovo_directive_to_bool(const char *text);

unsigned int kovo_get_httpd_uid(void);
unsigned int kovo_get_httpd_gid(void);
const char *kovo_get_pid_dir(void);
const char *kovo_get_logs_dir(void);
const char *kovo_get_install_dir(void);
const char *kovo_get_temp_dir(void);
const char *kovo_get_ui_logs_dir(void);
const char *kovo_get_ui_temp_dir(void);
const char *kovo_get_conf_dir(void);
const char *kovo_get_scan_dir(void);
const char *kovo_get_data_dir(void);
const char *kovo_get_user_name(void);
long kovo_get_node_id(void);
const char *kovo_get_stats_dir(void);
const char *kovo_get_apm_dir(void);
const char *kovo_get_webserver_type(void);
const char *kovo_get_webserver_pid_file(void);
const char *kovo_get_apache_service_name(void);
int kovo_generates_unique_events(void);
int kovo_disable_event_buffering(void);
long kovo_get_stats_enabled(void);
long kovo_get_apd_port(void);
long kovo_get_nca_port(void);
kovo_stats_intervals kovo_get_stats_report_intervals(void);
int32_t kovo_get_stats_base_report_interval(void);
const char *kovo_get_php_x_power_line(void);
const char *kovo_get_stats_discarded_extensions(void);
const char *kovo_get_stats_origin_headers(void);
const char *kovo_get_statsd_connection_string(void);
const char *kovo_get_internal_ports(void);
long kovo_enable_privacy(void);
long kovo_in_docker(void);
long kovo_enable_route(void);
float kovo_route_suggest_interval(void);

KOVO_END_C

#include "KDebug.h"

/* The global directives file is read line by line with the engine's parser
 * when the table is built, and its values checked against their
 * declarations: a value that does not convert to its declared type is then
 * read as the declared default, as in the daemons. This says on `log`, once
 * the extension's log is set up, one warning for each line of the file that
 * the parser refuses (that line alone is not used) or that heads a section,
 * and each value that does not convert or lies outside its declaration,
 * with the value used (or why the file could not be read). Nothing is
 * thrown. */
void kovo_config_check_global_directives(KDebug::StreamId log);

#endif /* KOVO_CONFIG_H */
