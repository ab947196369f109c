#ifndef KOVO_REQUEST_H
#define KOVO_REQUEST_H

/* Request and application-id helpers of the extension support library: the
 * request's URL and script path, internal-port and debugger tests, request
 * variables, the application id from the deployment information, and the
 * arguments of the executing call. None of them throws. */

#include "kovo_engine.h"
#include "KDebug.h"

KOVO_BEGIN_C

#define KOVO_REQUEST_URL_SIZE 8192

/* The process-wide URL buffer, rebuilt on each call; empty when the SAPI
 * gives no host or the URL would not fit. Never null. */
char *kovo_get_current_request_url(void);
char *kovo_get_current_request_path(void);
int kovo_is_internal_request(void);
int kovo_is_lighttpd(void);
/* Decoded request-allocated copies (efree), or null. */
char *kovo_str_get_variable(const char *text, const char *name, int name_len, char separator);
char *kovo_get_env_variable(const char *name, int name_len, int include_form_body);
int kovo_during_debug_session(void);
int kovo_get_app_id_for_url(const char *url);
int kovo_get_app_id_for_path(const char *path);
int kovo_get_app_id_for_current_path(void);
int kovo_get_app_id_for_current_url(void);
uint32_t kovo_get_function_args_count(kovo_execute_data *execute_data);
kval *kovo_get_function_arg_at(kovo_execute_data *execute_data, uint32_t index, kval *out);
void kovo_get_function_args(kovo_execute_data *execute_data, kval *out);
kovo_string *kovo_get_this_class_name(void);
int kovo_is_empty_op_array(kovo_op_array *op_array);

KOVO_END_C

/* The library's log stream follows the caller's variable; null changes nothing. */
void kovo_std_ext_lib_set_log(KDebug::StreamId *log);

#endif /* KOVO_REQUEST_H */
