#include "KCheckInterval.h"

#include <sys/time.h>

bool KCheckInterval::due()
{
    if (_intervalUs <= 0)
        return true;
    // The time of day, not a monotonic clock: it is what a process's scripted
    // or adjusted clock moves, and reading it costs no system call.
    struct timeval now;
    gettimeofday(&now, nullptr);
    const qint64 nowUs = qint64(now.tv_sec) * 1000000 + now.tv_usec;
    if (_lastUs != Never && nowUs >= _lastUs && nowUs - _lastUs < _intervalUs)
        return false;
    _lastUs = nowUs;
    return true;
}
