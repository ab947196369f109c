#include "JqCliProcess.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

JqCliProcess::JqCliProcess(QObject* parent, unsigned int uid, unsigned int gid)
    : QProcess(parent)
    , _uid(uid)
    , _gid(gid)
    , _daemonPid(::getpid())
{
    // The group keeps the first process's id; Qt forgets it at the end.
    QObject::connect(this, &QProcess::started, this, [this] { _group = processId(); });
}

void JqCliProcess::signalGroup(int signal)
{
    if (_group > 0)
        ::kill(pid_t(-_group), signal);
}

void JqCliProcess::setupChildProcess()
{
    // Runs in the child between fork and exec: only async-signal-safe calls.
    ::setsid();
    if (::geteuid() == 0 && _uid != 0) {
        // A child that cannot give up root must not run the job as root.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(_gid)) != 0 || ::setuid(uid_t(_uid)) != 0)
            ::_exit(126);
    }
    // The job dies with the daemon that started it: a daemon that ends
    // without its shutdown leaves its running jobs to be recovered and run
    // again, by itself after a restart or by another node of the cluster,
    // and the job must not then run twice at once. Set after the change of
    // user, which clears it; a daemon already gone by now ends the job too.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != _daemonPid)
        ::_exit(126);
}
