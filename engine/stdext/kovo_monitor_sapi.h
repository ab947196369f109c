#ifndef KOVO_MONITOR_SAPI_H
#define KOVO_MONITOR_SAPI_H

/* The monitor's direct uses of the server interface: its output writer, its
 * server variables and the path of the running script. */

#include "kovo_engine.h"

KOVO_BEGIN_C

typedef size_t (*kovo_sapi_write_t)(const char *str, size_t str_length);

/* Installs `new_handler` as the SAPI writer; returns the one it replaces. */
kovo_sapi_write_t kovo_output_replace_handler(kovo_sapi_write_t new_handler);
/* The SAPI's value (owned by the SAPI), or null. */
char *kovo_monitor_getenv(const char *name, size_t len);
/* The absolute path of the current script in a request-allocated buffer of
 * 4097 bytes (efree), or null. */
char *kovo_monitor_script_path(void);

KOVO_END_C

#endif /* KOVO_MONITOR_SAPI_H */
