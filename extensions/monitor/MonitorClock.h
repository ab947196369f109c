#ifndef MONITORCLOCK_H
#define MONITORCLOCK_H

// The one clock of the monitor's hooks: wall-clock stamps with microseconds,
// the arithmetic on them, and the probe of the processor's clock rate that
// start-up writes to the log (no duration is computed from the rate).

#include <stdint.h>
#include <sys/time.h>

typedef struct timeval kovo_monitor_timestamp;

/// The processor's rate in kHz: 0 until probed, -1 after a probe found none.
extern int32_t cpu_freq_khz;

inline void kovo_monitor_get_time(kovo_monitor_timestamp* ts)
{
    gettimeofday(ts, nullptr);
}

/// `end` - `start`, normalised (microseconds 0 to 999999 for end >= start).
kovo_monitor_timestamp kovo_monitor_elapsed(const kovo_monitor_timestamp& start, const kovo_monitor_timestamp& end);
/// Adds a duration to an accumulator.
void kovo_monitor_accumulate(kovo_monitor_timestamp* accumulator, const kovo_monitor_timestamp& duration);
/// Whole milliseconds (the remainder dropped).
int64_t kovo_monitor_to_ms(const kovo_monitor_timestamp& duration);
int64_t kovo_monitor_to_us(const kovo_monitor_timestamp& duration);

/// Probes the clock rate into cpu_freq_khz and logs it; never fails.
void kovo_monitor_update_khz();
/// The rate read from the scaling file in kHz, or -1.
int32_t kovo_monitor_get_sysfs_cpu_freq();
void kovo_monitor_free_sysfs();
void kovo_monitor_free_time();

/// The files the probe reads (the system's by default); for tests. The
/// probe's state starts afresh.
void kovo_monitor_set_clock_files(const char* scalingFile, const char* cpuinfoFile);

#endif // MONITORCLOCK_H
