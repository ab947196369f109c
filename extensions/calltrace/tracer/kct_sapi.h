#ifndef KCT_SAPI_H
#define KCT_SAPI_H

/* The output and header hooks over the server interface's table. */

#include "kovo_engine.h"

void monitor_override_sapi(void);
/* Puts the server's own functions back (module shutdown). */
void monitor_restore_sapi(void);

size_t kovo_monitor_sapi_write(const char *str, size_t length);
void kovo_monitor_sapi_flush(void *server_context);
int kovo_monitor_sapi_header_handler(sapi_header_struct *header, sapi_header_op_enum op, sapi_headers_struct *headers);
int kovo_monitor_sapi_send_headers(sapi_headers_struct *headers);
void kovo_monitor_sapi_send_header(sapi_header_struct *header, void *server_context);

#endif /* KCT_SAPI_H */
