#ifndef STORAGETESTSUPPORT_H
#define STORAGETESTSUPPORT_H

#include <QtCore/QElapsedTimer>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

/// Waits for a forked child at most `ms`; its exit code, or -1 after killing
/// it when it did not end in time (a hung child fails its test, never hangs it).
inline int waitChild(pid_t pid, int ms = 60000)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0)
            return -1;
        if (timer.elapsed() > ms) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::usleep(1000);
    }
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
