#include "JqCliProcess.h"

#include <grp.h>
#include <signal.h>
#include <unistd.h>

JqCliProcess::JqCliProcess(QObject* parent, unsigned int uid, unsigned int gid)
    : QProcess(parent)
    , _uid(uid)
    , _gid(gid)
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
    if (::geteuid() != 0 || _uid == 0)
        return;
    // A child that cannot give up root must not run the job as root.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(_gid)) != 0 || ::setuid(uid_t(_uid)) != 0)
        ::_exit(126);
}
