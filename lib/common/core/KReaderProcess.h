#ifndef KREADERPROCESS_H
#define KREADERPROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

/// A short-lived process that root starts to read what another user wrote
/// (a database of that user's), with that user's rights and no more: what
/// the file makes its reader do (a view that never ends, a corrupt page, a
/// shared-memory file shrunk under it) costs that process alone, and that
/// user's debuggers cannot reach into it. The node agent's store reader and
/// root's take-back of a database are such processes.
namespace KReaderProcess
{
/// The processor time such a reader has, in seconds.
const rlim_t CpuSeconds = 5;
/// Its address space, but under the sanitizers (which reserve far more
/// than they use).
const rlim_t AddressSpace = rlim_t(1) << 30;

/// No core file, not dumpable, CpuSeconds of processor time (SIGXCPU
/// then, SIGKILL a second later) and AddressSpace at most.
void limit();

/// Becomes `uid` with the group `gid` alone (no supplementary group), as
/// real, effective and saved ids, and not dumpable again (the change of
/// user set it from the system's suid_dumpable). 0, the errno of the step
/// that failed, or -1 when the ids are not all that user's after it.
int become(uid_t uid, gid_t gid);
} // namespace KReaderProcess

#endif // KREADERPROCESS_H
