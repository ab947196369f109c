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
/* The same for any name under the dump base. */
const char *kct_dump_id_of(const char *name);
/* Sets the request's dump name to base + "." + name (request memory). */
void kct_set_dump_name(const char *name);
/* Releases the request's dump name (request end). */
void kct_release_dump_name(void);

/* Creates the request's dump file under its dump name, exclusively (never
 * over an existing file or through a symbolic link) with mode 0640. A made
 * name that is taken moves on to the next counter value. The descriptor, or
 * -1 with errno set. */
int kct_open_dump_file(void);
/* The same inside the crash handler, without allocation or stdio: a name is
 * made when there is none (kept apart, see kct_crash_dump_name). */
void kct_prepare_crash_dump_name(void);
int kct_open_crash_dump_file(void);
/* The name the crash dump was written under. */
const char *kct_crash_dump_name(void);

/* Reads the platform's time-base frequency (ticks per millisecond, 0 when
 * the platform does not describe one). */
void kovo_time_collector_init(void);
extern int32_t kct_time_base_frequency;

/* The dump driver behind monitor_dump_data: the request's dump in its format,
 * its report, or the failure path. */
void kct_write_dump(void);
/* The failure path: logs "Dump to %s failed, reason: ..." with the error
 * number, notifies the node daemon and marks the dump failed. */
void kovo_monitor_dump_failed(const char *name, int error);

/* The lite profile of the request written under its dump name and reported
 * (request end in lite mode). */
void kct_write_lite_dump(void);

/* The crash dump behind monitor_crash_dump (inside the signal handler), and
 * what follows outside it: the report or the failure notification, sent at
 * request end when the process lives on. A buffer dumped on a crash is not
 * dumped again. */
void kct_crash_dump_write(void);
bool kct_crash_dump_taken(void);
void kct_crash_dump_finish(void);
/* Readies the crash dump at request start (no allocation inside the signal). */
void kct_crash_dump_prepare(void);

/* Writes the request's dump (request end). */
void monitor_dump_data(void);
/* Writes the dump from inside the crash handler: async-signal-safe only. */
void monitor_crash_dump(void);

#endif /* KCT_DUMP_H */
