#ifndef KCT_STORE_H
#define KCT_STORE_H

/* The record store: appends records to the request's trace buffer. Records
 * are packed without alignment; a record that does not fit is dropped whole,
 * and once the buffer is full nothing more is written (the closing record
 * aside, which has a reserve of its own). */

#include "KCTDumpFormat.h"
#include "kct_globals.h"

#include <stddef.h>
#include <stdint.h>

/* Record kinds: those of the dump format, which is the buffer's own. */
typedef KCTDump::RecordType kovo_monitor_checkpoint_type;

/* The record header word: type in bits 0-4, the timestamp, memory and line
 * flags in bits 5-7, the size of the rest of the record in bits 8-31. */
struct _kovo_monitor_checkpoint_hdr {
    unsigned char word[4];
};

#define KCT_HDR_TIMESTAMP 0x20u
#define KCT_HDR_MEMORY 0x40u
#define KCT_HDR_LINENO 0x80u

/* Signed seconds and microseconds of the monotonic clock. */
typedef struct _kovo_monitor_timestamp {
    int64_t sec;
    int64_t usec;
} kovo_monitor_timestamp;

kovo_monitor_checkpoint_hdr *kovo_monitor_store_record_start(int type);
void kovo_monitor_store_add(const void *bytes, size_t n);
void kovo_monitor_store_timestamp(void);
void kovo_monitor_store_memory_usage(void);
void kovo_monitor_store_called_from_lineno(kovo_execute_data *frame);
/* A line section with the given file text and line. */
void kovo_monitor_store_lineno(const char *file, int32_t line);
void kovo_monitor_store_pointer(const void *pointer);
void kovo_monitor_store_int32(int32_t value);
/* A cut byte string (no length field): at most max_data_size bytes, the
 * last 7 of them then "**CUT**". */
void kovo_monitor_store_cut_bytes(const char *bytes, size_t length);
void kovo_monitor_store_record_end(void);
/* Changes the type of the record being written. */
void kovo_monitor_store_set_type(kovo_monitor_checkpoint_hdr *hdr, int type);
/* One whole record with timestamp and memory per the options. */
kovo_monitor_checkpoint_hdr *kovo_report_timepoint(int type, const void *bytes, size_t n);
void kovo_monitor_store_kval(kval *value);
void kovo_monitor_store_kval_ex(kval *value, uint64_t start_index, uint64_t depth);
void kovo_monitor_store_object(kovo_object *object);
/* An argument block: the count and each value of an engine array. */
void kovo_monitor_store_args(kval *args);

/* The current time of the monotonic clock (safe inside a signal handler). */
kovo_monitor_timestamp kovo_monitor_now(void);

/* Header fields, read from a record in the buffer. */
uint32_t kovo_monitor_record_word(const kovo_monitor_checkpoint_hdr *hdr);

#endif /* KCT_STORE_H */
