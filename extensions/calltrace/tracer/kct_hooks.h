#ifndef KCT_HOOKS_H
#define KCT_HOOKS_H

/* The engine hooks of the tracer: execute, internal call, error callback and
 * the crash handler. Each keeps the previous hook and calls it. */

#include "kovo_engine.h"

void monitor_execute_ex(kovo_execute_data *execute_data);
void monitor_execute_internal(kovo_execute_data *execute_data, kval *return_value);
void tracing_error_cb(int type, const char *error_filename, const uint32_t error_lineno, const char *format,
                      va_list args);

void kct_install_error_cb(void);
void kct_install_execute_hooks(void);
/* Puts the previous hooks back (module shutdown). */
void kct_restore_hooks(void);

void calltrace_install_segv_handler(void);
void unix_monitor_handle_crash(int signal_number);

#endif /* KCT_HOOKS_H */
