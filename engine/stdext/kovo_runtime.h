#ifndef KOVO_RUNTIME_H
#define KOVO_RUNTIME_H

/* Runtime, SAPI and compatibility utilities of the extension support
 * library: which process an extension runs in, the start-up compatibility
 * check against the engine extensions loaded beside it, engine-string and
 * engine helpers, and the hand-over of statistics records. */

#include "kovo_engine.h"

KOVO_BEGIN_C

typedef const char *ext_id_t;

typedef enum {
    CONFLICT_END_LIST = 0,
    CONFLICT_NOLOAD = 1,      /* the two must not be loaded together */
    CONFLICT_LOAD_AFTER = 2,  /* the product must be loaded after the declaring extension */
    CONFLICT_LOAD_BEFORE = 3  /* the product must be loaded before the declaring extension */
} conflict_type_t;

typedef enum {
    CONFLICT_VERSION_EXACT = 0,
    CONFLICT_VERSION_BELOW = 1,
    CONFLICT_VERSION_EXACT_OR_ABOVE = 2,
    CONFLICT_VERSION_ANY = 3
} conflict_ver_t;

typedef struct _extension_conflict {
    conflict_type_t conflict_type;
    conflict_ver_t version_type;
    int version;
    ext_id_t product;
} kovo_extension_conflict;

/* An extension's declaration of what it can be loaded with; its engine
 * extension record points at it from `reserved8`. */
typedef struct _extension_compat_def {
    unsigned long ext_compat_api;
    ext_id_t whoami;
    int api_version;
    const kovo_extension_conflict *conflicts;
} kovo_extension_compat;

/* The author and name prefix that mark the system's own extensions. */
#define KOVO_EXTENSION_AUTHOR "Kovo Technologies"
#define KOVO_EXTENSION_PRODUCT_WORD "Kovo"

/* Features asked by kovo_is_supported_runtime. */
#define KOVO_FEATURE_MONITOR 3
#define KOVO_FEATURE_DATA_CACHE 4

typedef struct _kovo_stats_record {
    int counter_type;
    int counter_sub_type;
    double counter_value;
    int app_id;
    const char *user_module; /* not sent */
    const char *user_namespace;
    const char *extra_data;
} kovo_stats_record;

extern const char VERSION_TAG[15];

int kovo_is_fpm(void);
int kovo_is_apache_fpm(void);
int kovo_is_traditional_fcgi(void);
int kovo_is_fcgi(void);
int kovo_is_phpdbg(void);
int kovo_check_supported_sapi(void);
int kovo_is_supported_runtime(int feature);
long kovo_get_request_job_id(void);
int kovo_is_jobqueue_job(void);

/* 0 when the extension may be loaded, -1 with a request-allocated message. */
int kovo_check_compatibility(kovo_extension *extension, char **message);
/* 1 when the records conflict (message request-allocated), else 0. */
int kovo_check_conflict(const kovo_extension_compat *new_ext, const kovo_extension_compat *old_ext, char **message);
int kovo_check_api_no(const char *facility, int engine_api_no, unsigned int own_api_no);
int kovo_get_opt_ind(void);

kovo_string *kovo_string_init_three(const char *s1, size_t l1, const char *s2, size_t l2, const char *s3, size_t l3);
kovo_string *kovo_string_append_ex(kovo_string *str, const char *bytes, size_t len);
kovo_string *kovo_string_append(kovo_string *str, kovo_string *tail);
kovo_string *kovo_string_replace(kovo_string *str, kovo_string *search, kovo_string *replacement);
int kovo_string_starts_with(kovo_string *str, const char *prefix, size_t prefix_len);

int kovo_alter_ini_entry_chars_chars(const char *name, const char *value, int modify_type, int stage);
kval *kovo_get_ini_entry_str(const char *name, size_t len);
void kovo_ping_auto_global(const char *name, size_t len);
int kovo_opcache_reset(void);
void *kovo_get_symbol_from_parent_process(const char *symbol, const char *module);
void kovo_override_kovo_open(kovo_stream_open_function_t new_hook, kovo_stream_open_function_t *old_hook);
/* `result` holds 4097 bytes. */
int kovo_get_full_name(const char *path, char *result);
char *get_file_basename(char *path, size_t path_len, const char *suffix, size_t suffix_len);
void kovo_get_backtrace_from_exception(kval *result, int max_frames);
kovo_string *kovo_get_raw_post_data(void);
void kovo_add_statistics(kovo_stats_record record);

/* The crash handler reports the signal on standard error and lets the process
 * die by it; it stops and waits for a debugger only when asked to. */
void print_backtrace(void);
void segvwait(int signal_number);
void install_segv_handler(void);
void kovo_set_crash_wait_for_debugger(int wait);

KOVO_END_C

#endif /* KOVO_RUNTIME_H */
