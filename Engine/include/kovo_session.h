#ifndef KOVO_SESSION_H
#define KOVO_SESSION_H

/* The session module's globals (exported as `ps_globals`). */

#include "kovo_types.h"

KOVO_BEGIN_C

typedef enum {
    php_session_disabled = 0,
    php_session_none = 1,
    php_session_active = 2
} php_session_status;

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
} php_ps_globals;

KOVO_API extern php_ps_globals ps_globals;
#define PS(v) (ps_globals.v)

KOVO_END_C

#endif /* KOVO_SESSION_H */
