#include "kct_dump.h"

#include "kct_globals.h"
#include "kct_log.h"
#include "kovo_config.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int32_t kct_time_base_frequency = 0;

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
    kovo_trace_logf(KCT_LOG_DBG2, "Dump name is %s", name);
    return name;
}

const char *kct_dump_id(void)
{
    const char *name = KMOG(dump_name);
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
}

void kct_release_dump_name(void)
{
    if (KMOG(dump_name)) {
        efree(KMOG(dump_name));
        KMOG(dump_name) = nullptr;
    }
}
