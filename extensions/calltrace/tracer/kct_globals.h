#ifndef KCT_GLOBALS_H
#define KCT_GLOBALS_H

/* The tracer's per-process state: directive values, the current request's
 * trace options and its trace buffer. One plain structure, zeroed at module
 * start-up; only the request's own thread (and the crash handler on it)
 * touches it. */

#include "kovo_engine.h"

#include <stdint.h>

/* Option bits of `trace_options`. */
#define KCT_TRACE_TIME 0x1u
#define KCT_TRACE_SOURCE_LINES 0x2u
#define KCT_TRACE_INTERNAL_FUNCTIONS 0x4u
#define KCT_TRACE_USER_FUNCTIONS 0x8u
#define KCT_TRACE_INCLUDES 0x10u
#define KCT_TRACE_ARGUMENTS 0x20u
#define KCT_TRACE_RETURN_VALUES 0x40u
#define KCT_TRACE_EXCEPTIONS 0x80u
#define KCT_TRACE_ARRAYS 0x100u
#define KCT_TRACE_WRITE 0x200u
#define KCT_TRACE_HEADERS 0x400u
#define KCT_TRACE_MEMORY_USAGE 0x800u
#define KCT_TRACE_ERRORS 0x1000u
#define KCT_TRACE_DUMP_SEGV 0x2000u
#define KCT_TRACE_EVENTS 0x4000u
#define KCT_TRACE_ALLOW_FROM_ALL 0x8000u
#define KCT_TRACE_ENABLED 0x40000000u
#define KCT_TRACE_DUMP 0x80000000u

/* Why a dump is written. */
#define KCT_DUMP_REASON_USER 0
#define KCT_DUMP_REASON_EVENT 1
#define KCT_DUMP_REASON_REQUEST 2
#define KCT_DUMP_REASON_SIGNAL 3

/* Function flag of the internal functions chosen for tracing. */
#define KCT_WRAP_MARKER 0x2000000u

/* Bytes at the end of the buffer kept for the closing record. */
#define KCT_BUFFER_RESERVE 64
#define KCT_MIN_BUFFER_SIZE (512 * 1024)

typedef struct _kovo_monitor_checkpoint_hdr kovo_monitor_checkpoint_hdr;

/* What a dump report carries (filled at request start and by the dump). */
typedef struct _kovo_trace_data {
    char *filepath;
    char *trace_id;
    char *host;
    char *orig_url;
    char *final_url;
    uint64_t size;
    int32_t reason;
    uint8_t success;
    int32_t trace_type;
} kovo_trace_data;

typedef struct _kovo_monitor_globals {
    char *reporting_buffer_ptr;
    kovo_monitor_checkpoint_hdr *reporting_buffer_record;
    uint64_t buffer_size;
    uint64_t max_data_size;
    uint64_t max_depth;
    uint64_t max_elements;
    char *reporting_buffer;
    char *reporting_buffer_end;
    int32_t buffer_full;
    char *override_functions;
    char *dump_file;
    int32_t level;
    kovo_monitor_checkpoint_hdr *exit_record;
    uint32_t default_trace_options;
    uint32_t trace_options;
    int64_t dump_format;
    int64_t counter;
    uint8_t install_tracing_callback;
    uint8_t never_install_tracing_callback;
    uint8_t startup_ok;
    uint8_t enabled;
    uint8_t initialized;
    char *dump_name;
    char *dump_base;
    int32_t event_number;
    int32_t dump_reason;
    int64_t max_freq;
    int64_t last_dump;
    char *log_file;
    int64_t log_level;
    int64_t log_rotation_size;
    kovo_trace_data trace_data;
    int32_t max_concurrent_trace_buffers;
    uint8_t use_fast_timestamp;
    char *allowed_hosts;
    uint8_t lite_trace;
} kovo_monitor_globals;

extern kovo_monitor_globals kovo_monitor_globals_data;
#define KMOG(v) (kovo_monitor_globals_data.v)

/* The current request's buffer took a slot of the trace-buffer semaphore. */
extern int32_t use_semaphore;

#endif /* KCT_GLOBALS_H */
