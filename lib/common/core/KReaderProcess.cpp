#include "KReaderProcess.h"

#include <cerrno>
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace KReaderProcess
{
void limit()
{
    // No core dump of another user's data, and none to be had by that user:
    // once the reader is that user, it stays out of reach of its debuggers.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit cpu{CpuSeconds, CpuSeconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
#ifndef __SANITIZE_ADDRESS__
    const rlimit space{AddressSpace, AddressSpace};
    setrlimit(RLIMIT_AS, &space);
#endif
}

int become(uid_t uid, gid_t gid)
{
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        return errno != 0 ? errno : -1;
    uid_t real, effective, saved;
    if (::getresuid(&real, &effective, &saved) != 0 || real != uid || effective != uid || saved != uid)
        return -1;
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    return 0;
}
} // namespace KReaderProcess
