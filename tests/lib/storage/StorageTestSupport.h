#ifndef STORAGETESTSUPPORT_H
#define STORAGETESTSUPPORT_H

#include "ForkedChild.h"

#include <unistd.h>

/// Waits for a forked child at most `ms`; its exit code, or -1 after killing
/// it when it did not end in time (a hung child fails its test, never hangs it).
inline int waitChild(pid_t pid, int ms = 60000)
{
    const int code = ForkedChild::wait(pid, ms);
    return code == ForkedChild::TimedOut ? -1 : code;
}

/// Runs `body` in a forked child; its result is the exit code.
template <typename Body>
pid_t forkChild(Body body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    return pid;
}

#endif // STORAGETESTSUPPORT_H
