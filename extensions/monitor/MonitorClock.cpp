/*
 * Does the arithmetic on microsecond time stamps and probes the processor's rate, first from the
 * cpufreq file in sysfs, then from /proc/cpuinfo. The sysfs handle stays open between probes until
 * kovo_monitor_free_sysfs closes it. The handle, the on/off flag and cpu_freq_khz are plain
 * globals without a lock, and kovo_monitor_set_clock_files resets all three.
 */
#include "MonitorClock.h"

#include "MonitorLog.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

int32_t cpu_freq_khz = 0;

namespace {

bool cpu_scale_is_on = true;
FILE* sysfs_fh = nullptr;
std::string s_scalingFile = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq";
std::string s_cpuinfoFile = "/proc/cpuinfo";

const int LineBufferSize = 255;

} // namespace

kovo_monitor_timestamp kovo_monitor_elapsed(const kovo_monitor_timestamp& start, const kovo_monitor_timestamp& end)
{
    // From 2 s 900000 us to 5 s 100000 us one second is borrowed: 5 - 2 - 1 = 2 s and 100000 -
    // 900000 + 1000000 = 200000 us.
    const int borrow = end.tv_usec < start.tv_usec ? 1 : 0;
    kovo_monitor_timestamp d;
    d.tv_sec = end.tv_sec - start.tv_sec - borrow;
    d.tv_usec = end.tv_usec - start.tv_usec + borrow * 1000000;
    return d;
}

void kovo_monitor_accumulate(kovo_monitor_timestamp* accumulator, const kovo_monitor_timestamp& duration)
{
    // Whole seconds in the sum are carried over: 700000 + 600000 = 1300000 us adds 1 s and leaves
    // 300000 us.
    const int64_t u = int64_t(accumulator->tv_usec) + duration.tv_usec;
    accumulator->tv_sec += duration.tv_sec + u / 1000000;
    accumulator->tv_usec = u % 1000000;
}

int64_t kovo_monitor_to_ms(const kovo_monitor_timestamp& duration)
{
    return int64_t(duration.tv_sec) * 1000 + duration.tv_usec / 1000;
}

int64_t kovo_monitor_to_us(const kovo_monitor_timestamp& duration)
{
    return int64_t(duration.tv_sec) * 1000000 + duration.tv_usec;
}

int32_t kovo_monitor_get_sysfs_cpu_freq()
{
    // A handle left by an earlier call is rewound, so the file is read from its start again.
    if (!sysfs_fh) {
        sysfs_fh = fopen(s_scalingFile.c_str(), "r");
        if (!sysfs_fh) {
            // Turns this source off for later probes until kovo_monitor_set_clock_files turns it
            // on again.
            cpu_scale_is_on = false;
            KLOG(MON_LOG, KDebug::KDBG1) << QByteArray("Opening " + QByteArray(s_scalingFile.c_str()) + ":")
                                         << strerror(errno);
            return -1;
        }
    } else if (fseek(sysfs_fh, 0, SEEK_SET) != 0) {
        KLOG(MON_LOG, KDebug::KERROR) << "fseek: " << strerror(errno);
    }
    char line[LineBufferSize];
    if (!fgets(line, sizeof line, sysfs_fh)) {
        KLOG(MON_LOG, KDebug::KERROR) << QByteArray("reading " + QByteArray(s_scalingFile.c_str()) + ":")
                                      << strerror(errno);
        return -1;
    }
    return int32_t(strtol(line, nullptr, 10));
}

void kovo_monitor_update_khz()
{
    // Once the scaling file has failed to open, a result other than 0, even -1, ends later probes
    // here, so /proc/cpuinfo isn't searched again.
    if (cpu_scale_is_on) {
        cpu_freq_khz = kovo_monitor_get_sysfs_cpu_freq();
        KLOG(MON_LOG, KDebug::KDBG2) << "CPU frequency is" << cpu_freq_khz;
        if (cpu_freq_khz != -1)
            return;
    } else if (cpu_freq_khz != 0) {
        return;
    }
    FILE* f = fopen(s_cpuinfoFile.c_str(), "r");
    if (!f) {
        KLOG(MON_LOG, KDebug::KERROR) << QByteArray("Opening " + QByteArray(s_cpuinfoFile.c_str()) + " failed: ")
                                      << strerror(errno);
        return;
    }
    char line[LineBufferSize];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "cpu MHz", 7) != 0)
            continue;
        const char* colon = strchr(line, ':');
        if (!colon)
            break;
        float mhz = 0;
        // The colon and one blank are skipped; a line that ends at the colon
        // has nothing to parse.
        if (colon[1] != '\0' && sscanf(colon + 2, "%f", &mhz) != 1)
            mhz = 0;
        // The file gives MHz: 2400.5 becomes 2400500 kHz. A value that is 0 or can't be parsed
        // leaves cpu_freq_khz as it was.
        if (mhz > 0)
            cpu_freq_khz = int32_t(mhz * 1000.0f);
        break;
    }
    fclose(f);
}

void kovo_monitor_free_sysfs()
{
    if (sysfs_fh) {
        fclose(sysfs_fh);
        sysfs_fh = nullptr;
    }
}

void kovo_monitor_free_time()
{
    kovo_monitor_free_sysfs();
}

void kovo_monitor_set_clock_files(const char* scalingFile, const char* cpuinfoFile)
{
    kovo_monitor_free_sysfs();
    s_scalingFile = scalingFile;
    s_cpuinfoFile = cpuinfoFile;
    cpu_scale_is_on = true;
    cpu_freq_khz = 0;
}
