#ifndef KOVO_SESSION_H
#define KOVO_SESSION_H

/* The session module: its globals (exported as `ps_globals`), the save
 * handler record that modules register, and the engine's id helpers. */

#include "kovo_types.h"

KOVO_BEGIN_C

typedef enum {
    php_session_disabled = 0,
    php_session_none = 1,
    php_session_active = 2
} php_session_status;

/* A save handler; every operation answers KOVO_SUCCESS (0) or KOVO_FAILURE (-1). */
#define PS_OPEN_ARGS void **mod_data, const char *save_path, const char *session_name
#define PS_CLOSE_ARGS void **mod_data
#define PS_READ_ARGS void **mod_data, kovo_string *key, kovo_string **val, kovo_long maxlifetime
#define PS_WRITE_ARGS void **mod_data, kovo_string *key, kovo_string *val, kovo_long maxlifetime
#define PS_DESTROY_ARGS void **mod_data, kovo_string *key
#define PS_GC_ARGS void **mod_data, kovo_long maxlifetime, int *nrdels
#define PS_CREATE_SID_ARGS void **mod_data
#define PS_VALIDATE_SID_ARGS void **mod_data, kovo_string *key
#define PS_UPDATE_TIMESTAMP_ARGS void **mod_data, kovo_string *key, kovo_string *val, kovo_long maxlifetime

typedef struct ps_module_struct {
    const char *s_name;
    int (*s_open)(PS_OPEN_ARGS);
    int (*s_close)(PS_CLOSE_ARGS);
    int (*s_read)(PS_READ_ARGS);
    int (*s_write)(PS_WRITE_ARGS);
    int (*s_destroy)(PS_DESTROY_ARGS);
    int (*s_gc)(PS_GC_ARGS);
    kovo_string *(*s_create_sid)(PS_CREATE_SID_ARGS);
    int (*s_validate_sid)(PS_VALIDATE_SID_ARGS);
    int (*s_update_timestamp)(PS_UPDATE_TIMESTAMP_ARGS);
} ps_module;

typedef struct _php_ps_globals {
    char *save_path;
    char *session_name;
    kovo_string *id;
    char *save_handler_name;
    void *mod_data;
    php_session_status session_status;
    kovo_bool use_strict_mode;
    kovo_bool use_cookies;
    kovo_bool send_cookie;
    kovo_bool define_sid;
    const ps_module *mod; /* the save handler of the running session */
    kovo_long gc_maxlifetime;
} php_ps_globals;

KOVO_API extern php_ps_globals ps_globals;
#define PS(v) (ps_globals.v)

/* Adds a save handler, selected by `session.save_handler` (its s_name);
 * failure when the table is full or the name is taken. */
KOVO_API int php_session_register_module(const ps_module *ptr);
/* A new random id: `session.sid_length` characters of the alphabet of
 * `session.sid_bits_per_character` (4: 0-9a-f, 5: 0-9a-v, 6: 0-9a-zA-Z,-). */
KOVO_API kovo_string *php_session_create_id(void **mod_data);
/* After a handler replaced PS(id): the client gets the new id (its cookie). */
KOVO_API void php_session_reset_id(void);
/* The defaults for a handler's last two slots: an id is valid when the
 * handler reads data under it; a timestamp update writes the data again. */
KOVO_API int php_session_validate_sid(PS_VALIDATE_SID_ARGS);
KOVO_API int php_session_update_timestamp(PS_UPDATE_TIMESTAMP_ARGS);

KOVO_END_C

#endif /* KOVO_SESSION_H */
