#ifndef KCT_LOG_H
#define KCT_LOG_H

/* The tracer log ("Tracing Log"), the trace-buffer semaphore and the
 * installation information, set up once per process at module start-up. */

#include <stdint.h>

class KovoServerInfo;

/* Log levels (those of the log streams). */
#define KCT_LOG_SYSTEM -1
#define KCT_LOG_ERROR 0
#define KCT_LOG_WARNING 1
#define KCT_LOG_NOTICE 2
#define KCT_LOG_DBG1 3
#define KCT_LOG_DBG2 4
#define KCT_LOG_DBG3 5

void disable_console_log(void);
void kovo_trace_init_nca_db(void);
/* The installation information built at start-up, or null. */
KovoServerInfo *kovo_trace_server_info(void);
void kovo_trace_start_log(const char *path);
void kovo_trace_stop_log(void);
void kovo_trace_log_level(int level);
void kovo_trace_log_rotation_size(int size, unsigned uid, unsigned gid);
/* One line at `level`: the process id, then the message. */
void kovo_trace_log(int level, const char *message);
/* The same with the message formatted first; nothing is formatted when the
 * line would not be written. */
void kovo_trace_logf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Whether a line at `level` would be written. */
bool kovo_trace_log_enabled(int level);

void initializeBufferSemaphore(int count, unsigned uid, unsigned gid);
bool try_lock_semaphore(void);
void release_semaphore(void);
void releaseBufferSemaphore(void);

/* Explicit dump requests that take no slot of the trace-buffer semaphore take
 * one of this small pool instead, so clients cannot hold any number of trace
 * buffers at once. */
#define KCT_DUMP_REQUEST_SLOTS 2
bool try_lock_dump_request_semaphore(void);
void release_dump_request_semaphore(void);

#endif /* KCT_LOG_H */
