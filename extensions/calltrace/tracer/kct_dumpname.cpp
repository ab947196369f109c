#include "kct_dump.h"

#include "kct_globals.h"
#include "kct_log.h"
#include "kovo_config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int32_t kct_time_base_frequency = 0;

namespace {

// The request's dump name was made here (not given by the script), so a taken
// name may move on to the next counter.
bool g_nameMade = false;

// Room for a made name kept for the crash handler, which cannot allocate.
char g_crashName[4096];

// Decimal digits of v at `out`; the count written.
size_t putDecimal(char *out, long v)
{
    char digits[24];
    size_t n = 0;
    unsigned long u = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
    do {
        digits[n++] = char('0' + u % 10);
        u /= 10;
    } while (u);
    size_t at = 0;
    if (v < 0) {
        out[at++] = '-';
    }
    while (n) {
        out[at++] = digits[--n];
    }
    return at;
}

// "<base>.<node>.<pid>.<counter>" into `out` without allocation or stdio;
// false when it does not fit.
bool formatName(char *out, size_t size, const char *base, long node, long pid, long counter)
{
    const size_t baseLength = strlen(base);
    if (baseLength + 3 * 22 + 1 > size) {
        return false;
    }
    memcpy(out, base, baseLength);
    size_t at = baseLength;
    for (long v : {node, pid, counter}) {
        out[at++] = '.';
        at += putDecimal(out + at, v);
    }
    out[at] = '\0';
    return true;
}

int openExclusive(const char *name)
{
    return open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
}

long g_nodeId = 0;

} // namespace

void kovo_time_collector_init(void)
{
    kct_time_base_frequency = 0;
    FILE *file = fopen("/proc/ppc64/systemcfg", "rb");
    if (!file) {
        return;
    }
    unsigned char record[4096];
    if (fread(record, 1, sizeof record, file) == sizeof record) {
        uint64_t ticksPerSecond;
        memcpy(&ticksPerSecond, record + 56, sizeof ticksPerSecond);
        kct_time_base_frequency = int32_t(ticksPerSecond / 1000);
    }
    fclose(file);
}

const char *kct_dump_base(void)
{
    return KMOG(dump_base) ? KMOG(dump_base) : KCT_FALLBACK_DUMP_BASE;
}

const char *monitor_create_dump_name(void)
{
    if (KMOG(dump_name)) {
        return KMOG(dump_name);
    }
    const char *base = kct_dump_base();
    const size_t size = strlen(base) + 3 * 21 + 4;
    char *name = static_cast<char *>(emalloc(size));
    struct stat st;
    do {
        KMOG(counter)++;
        snprintf(name, size, "%s.%ld.%ld.%ld", base, long(kovo_get_node_id()), long(getpid()), long(KMOG(counter)));
    } while (lstat(name, &st) == 0);
    KMOG(dump_name) = name;
    g_nameMade = true;
    kovo_trace_logf(KCT_LOG_DBG2, "Dump name is %s", name);
    return name;
}

const char *kct_dump_id(void)
{
    return kct_dump_id_of(KMOG(dump_name));
}

const char *kct_dump_id_of(const char *name)
{
    if (!name) {
        return nullptr;
    }
    const size_t baseLength = strlen(kct_dump_base());
    if (strncmp(name, kct_dump_base(), baseLength) == 0 && name[baseLength] == '.') {
        return name + baseLength + 1;
    }
    return name;
}

void kct_set_dump_name(const char *name)
{
    kct_release_dump_name();
    const char *base = kct_dump_base();
    const size_t size = strlen(base) + strlen(name) + 2;
    char *full = static_cast<char *>(emalloc(size));
    snprintf(full, size, "%s.%s", base, name);
    KMOG(dump_name) = full;
    g_nameMade = false;
}

void kct_release_dump_name(void)
{
    if (KMOG(dump_name)) {
        efree(KMOG(dump_name));
        KMOG(dump_name) = nullptr;
    }
    g_nameMade = false;
}

int kct_open_dump_file(void)
{
    const char *name = KMOG(dump_name);
    if (!name) {
        errno = ENOENT;
        return -1;
    }
    for (;;) {
        const int fd = openExclusive(name);
        if (fd >= 0 || errno != EEXIST || !g_nameMade) {
            return fd;
        }
        // Taken meanwhile: the next counter value, never the file that is there.
        const char *base = kct_dump_base();
        const size_t size = strlen(base) + 3 * 22 + 4;
        char *next = static_cast<char *>(emalloc(size));
        KMOG(counter)++;
        snprintf(next, size, "%s.%ld.%ld.%ld", base, long(kovo_get_node_id()), long(getpid()), long(KMOG(counter)));
        efree(KMOG(dump_name));
        KMOG(dump_name) = next;
        name = next;
        kovo_trace_logf(KCT_LOG_DBG2, "Dump name is %s", name);
    }
}

void kct_prepare_crash_dump_name(void)
{
    g_nodeId = kovo_get_node_id();
}

int kct_open_crash_dump_file(void)
{
    g_crashName[0] = '\0';
    const char *name = KMOG(dump_name);
    const bool made = !name || g_nameMade;
    for (;;) {
        if (!name) {
            KMOG(counter)++;
            if (!formatName(g_crashName, sizeof g_crashName, kct_dump_base(), g_nodeId, long(getpid()),
                            long(KMOG(counter)))) {
                errno = ENAMETOOLONG;
                return -1;
            }
            name = g_crashName;
        }
        const int fd = openExclusive(name);
        if (fd >= 0 || errno != EEXIST || !made) {
            return fd;
        }
        name = nullptr;
    }
}

const char *kct_crash_dump_name(void)
{
    return g_crashName[0] ? g_crashName : KMOG(dump_name);
}
