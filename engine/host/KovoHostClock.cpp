// The process clock of the host: gettimeofday() and time() as every library
// of the process sees them, moved forward by scripted elapsed time so that
// slow requests need no real waiting.

#include "kovo_host.h"

#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace {
kovo_long g_offsetUs = 0;

long long nowUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000 + g_offsetUs;
}
} // namespace

extern "C" {

int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) __THROW
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (g_offsetUs == 0) {
        // The clock as it is (most requests move it on by nothing): the same
        // seconds and microseconds without the divisions.
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = suseconds_t(ts.tv_nsec / 1000);
    } else {
        long long us = (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000 + g_offsetUs;
        tv->tv_sec = time_t(us / 1000000LL);
        tv->tv_usec = suseconds_t(us % 1000000LL);
    }
    if (tz) {
        memset(tz, 0, sizeof(struct timezone));
    }
    return 0;
}

time_t time(time_t *t) __THROW
{
    time_t now;
    if (g_offsetUs == 0) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    } else {
        now = time_t(nowUs() / 1000000LL);
    }
    if (t) {
        *t = now;
    }
    return now;
}

void kovo_host_clock_advance(kovo_long microseconds)
{
    if (microseconds > 0) {
        g_offsetUs += microseconds;
    }
}

kovo_long kovo_host_clock_offset(void)
{
    return g_offsetUs;
}

} // extern "C"
