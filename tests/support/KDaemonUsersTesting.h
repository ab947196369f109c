#ifndef KDAEMONUSERSTESTING_H
#define KDAEMONUSERSTESTING_H

#include "KDaemonUsers.h"

#include <QtCore/QtGlobal>

#include <sys/types.h>

/// What the tests of KDaemonUsers reach beside its interface: the process's
/// reader (the shared one, once shared) as the product never asks it.
/// Compiled into the tests alone (KovoTestDaemonUsers), through the reader's
/// layout (KDaemonUsersState.h).
class KDaemonUsersTesting
{
public:
    /// How often the reader read a declaration file.
    static quint64 readings();
    /// The monotonic clock (nanoseconds) refresh counts a second on; null
    /// for the system's.
    static void setClock(qint64 (*nanoseconds)());

    /// One reading as the lock-free checks see it, every field of one slot
    /// read as inSet reads its few: never a mix of two readings.
    struct Reading
    {
        bool taken = false;
        bool valid = false;
        uid_t owner = uid_t(-1);
        uid_t declared[KDaemonPeer::ProgramCount];
        Reading()
        {
            for (uid_t& uid : declared)
                uid = uid_t(-1);
        }
    };
    /// Lock-free: usable in a signal handler.
    static Reading reading();
    /// Makes `declaration` the one taken, as a reading of the file would
    /// (taken(), of() and the lock-free checks answer from it), without a
    /// file: for a writer faster than any file. False when nothing is taken.
    static bool publish(const KDaemonUsers::Declaration& declaration);
};

#endif // KDAEMONUSERSTESTING_H
