#ifndef KCT_DUMP_H
#define KCT_DUMP_H

#include <stdint.h>

/* Dump names and the dump of the request's trace buffer. */

/* The fixed base while no dump base is set. */
#define KCT_FALLBACK_DUMP_BASE "/tmp/kct-dump"

/* The dump base in force (the fallback when none is set). */
const char *kct_dump_base(void);
/* Makes the request's dump name when it has none; returns it. */
const char *monitor_create_dump_name(void);
/* The dump id: the dump name without its base and the dot after it. */
const char *kct_dump_id(void);
/* Sets the request's dump name to base + "." + name (request memory). */
void kct_set_dump_name(const char *name);
/* Releases the request's dump name (request end). */
void kct_release_dump_name(void);

/* Reads the platform's time-base frequency (ticks per millisecond, 0 when
 * the platform does not describe one). */
void kovo_time_collector_init(void);
extern int32_t kct_time_base_frequency;

/* Writes the request's dump (request end). */
void monitor_dump_data(void);
/* Writes the dump from inside the crash handler: async-signal-safe only. */
void monitor_crash_dump(void);

#endif /* KCT_DUMP_H */
