#ifndef JOBSLOCKER_H
#define JOBSLOCKER_H

#include "JqDb.h"

#include <QtCore/QMutex>

/// The jobs lock around picking and starting jobs: the database mutex
/// (waited for without limit) for its whole life and, on a MySQL database,
/// the named lock "<schema>.jobqueue.job" that keeps the other daemons of the
/// cluster out of the same section.
class JqDb::JobsLocker
{
public:
    JobsLocker();
    ~JobsLocker();

    /// Takes the cluster part of the lock; KException from the database.
    bool acquire();
    /// Gives the cluster part back early; the database mutex stays held.
    void release();
    bool isLocked() const { return locked; }

    bool locked;

private:
    JobsLocker(const JobsLocker&) = delete;
    JobsLocker& operator=(const JobsLocker&) = delete;

    static bool useSharedLock();
    static bool isSqlite();

    QMutex _ownMutex;
    bool _ownHeld = false;
};

#endif // JOBSLOCKER_H
